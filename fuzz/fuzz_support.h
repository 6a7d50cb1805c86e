// What both fuzz targets need around the code they test: a report of a
// broken invariant, independent little-endian readers, and a scratch
// directory of their own with the files a run leaves in it.
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/lines_and_dirs.h"

namespace fuzz_support {

// Reports a broken invariant and crashes. The text goes where the
// sanitizers report, which stays visible when libFuzzer discards the
// target's own standard error (-close_fd_mask).
[[noreturn]] inline void fail(const char* what, const std::string& detail = std::string()) {
    std::string text = std::string(program_invocation_short_name) + ": invariant broken: " + what;
    if (!detail.empty()) text += ": " + detail;
    __sanitizer_report_error_summary(text.c_str());
    abort();
}

inline bool starts_with(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Little-endian fields, read here rather than by the code under test.
inline uint32_t u32_at(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint16_t u16_at(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline std::string current_dir() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) fail("getcwd failed");
    return buf;
}

// ---- Files of the scratch directory ------------------------------------------------------

// The names in a directory and the lines of a text, as the tests take them.
using th::dir_entries;
using th::split_lines;

inline bool is_dir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline void remove_all(const std::string& path) {
    if (is_dir(path)) {
        for (const std::string& name : dir_entries(path)) remove_all(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Empties the current directory.
inline void clean_scratch() {
    for (const std::string& name : dir_entries(".")) remove_all(name);
}

inline bool read_whole(const std::string& path, std::string& data) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    data.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    fclose(f);
    return true;
}

inline void write_whole(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) fail("cannot write a scratch file", path);
    if (size > 0 && fwrite(data, 1, size, f) != size) fail("cannot write a scratch file", path);
    if (fclose(f) != 0) fail("cannot write a scratch file", path);
}

// Calls `run` with standard output going to the file `path`, and gives
// what it wrote there in `text`.
template <typename Run>
void with_output_in(const char* path, std::string& text, Run run) {
    fflush(stdout);
    int saved = dup(1);
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || out < 0 || dup2(out, 1) < 0) fail("cannot redirect standard output");
    close(out);
    run();
    fflush(stdout);
    if (dup2(saved, 1) < 0) fail("cannot restore standard output");
    close(saved);
    if (!read_whole(path, text)) fail("cannot read the output");
}

// For LLVMFuzzerInitialize: makes the corpus and artifact paths of the
// command line absolute, then moves into a fresh scratch directory
// "<TMPDIR>/<name>-XXXXXX", removed on a normal end (after a crash it
// stays for inspection).
inline void enter_scratch_directory(int* argc, char*** argv, const char* name) {
    std::string start = current_dir();
    // libFuzzer reads the arguments after this returns, and until the
    // process ends: they are kept in texts that are never destroyed.
    static std::vector<std::string>* texts = new std::vector<std::string>();
    static std::vector<char*>* args = new std::vector<char*>();
    bool has_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && !a.empty() && a[0] != '-' && a[0] != '/') a = start + "/" + a;
        if (starts_with(a, "-artifact_prefix=") || starts_with(a, "-exact_artifact_path="))
            has_prefix = true;
        texts->push_back(a);
    }
    if (!has_prefix) texts->push_back("-artifact_prefix=" + start + "/");
    for (std::string& t : *texts) args->push_back(&t[0]);
    args->push_back(nullptr);
    *argc = static_cast<int>(args->size() - 1);
    *argv = args->data();

    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()) || chdir(buf.data()) != 0) fail("cannot make the scratch directory");
    atexit([] {
        std::string dir = current_dir();
        if (chdir("/") == 0) remove_all(dir);
    });
}

}  // namespace fuzz_support
