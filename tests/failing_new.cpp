// For the tests only, preloaded into a run of the tool: the allocation by
// operator new whose number (from 1) the environment variable
// HALVORN_FAIL_ALLOCATION gives fails, as if memory ran out there, and every
// other one succeeds. When HALVORN_COUNT_ALLOCATIONS names a file, the number
// of allocations made is written there as the process ends. A preloaded
// library can only keep its count in the process, so the count is a
// variable of this file.
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

long allocations = 0;

struct CountReport {
    ~CountReport() {
        const char* name = std::getenv("HALVORN_COUNT_ALLOCATIONS");
        if (!name) return;
        if (FILE* f = std::fopen(name, "w")) {
            std::fprintf(f, "%ld\n", allocations);
            std::fclose(f);
        }
    }
} count_report;

// Whether the allocation being made is the one that fails.
bool fails_now() {
    static const long failing = [] {
        const char* n = std::getenv("HALVORN_FAIL_ALLOCATION");
        return n ? std::atol(n) : 0;
    }();
    return ++allocations == failing;
}

void* allocate(std::size_t size) {
    if (fails_now()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
