// The operating system's calls on Linux and other POSIX systems.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>

#include "platform.h"
#include "platform_transfer.h"

namespace {

// The outcome of a POSIX call that returned 0 (or another value not
// negative) when it worked, else -1 with errno set.
TOsResult outcome(int returned) { return TOsResult{returned < 0 ? errno : 0}; }

// The outcome of a POSIX call that returned a new descriptor, or -1 with
// errno set.
TOsOpen opened(int fd) { return TOsOpen{fd, fd < 0 ? errno : 0}; }

}  // namespace

// ---- Start of a command ------------------------------------------------------------------

TArguments os_arguments(int argc, char** argv) {
    TArguments arguments;
    arguments.text.assign(argv, argv + argc);
    // The pointers are taken only once `text` is complete: a later push could move the strings,
    // and a short string keeps its characters inside its own object. Moving the struct keeps the
    // pointers valid, since the vector's buffer changes owner without moving.
    for (std::string& argument : arguments.text) arguments.pointers.push_back(argument.data());
    arguments.pointers.push_back(nullptr);
    return arguments;
}

void os_prepare_standard_streams() {
    signal(SIGXFSZ, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is `fd` itself, the lower ones being open.
        int null_fd = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

const char* os_error_text(int error) { return strerror(error); }

// A terminal takes the UTF-8 bytes as they are.
TConsoleText os_console_text() { return TConsoleText(); }

void TConsoleEnd::operator()(TConsoleForward*) const {}

// ---- Paths -------------------------------------------------------------------------------

bool os_is_separator(char c) { return c == '/'; }

const char* os_separators() { return "/"; }

// One leading slash is the whole root, so "/usr" and "//usr" both give 1, and an empty path gives
// 0.
size_t os_root_length(std::string_view path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

bool os_same_name(const std::string& a, const std::string& b) { return a == b; }

namespace {

// A string of the C library's, freed on every path.
struct TFreeString {
    void operator()(char* p) const { std::free(p); }
};
using TCString = std::unique_ptr<char, TFreeString>;

// The text of `owned`, or the error when it is null (errno set); a null
// result for want of memory throws.
TOsPath path_of(const TCString& owned) {
    if (!owned && errno == ENOMEM) throw std::bad_alloc();
    if (!owned) return TOsPath{std::string(), errno};
    return TOsPath{std::string(owned.get()), 0};
}

}  // namespace

TOsPath os_canonical_path(const std::string& path) {
    return path_of(TCString(canonicalize_file_name(path.c_str())));
}

TOsPath os_current_directory() { return path_of(TCString(getcwd(nullptr, 0))); }

// ---- File status -------------------------------------------------------------------------

namespace {

// The status `st` as halvorn keeps it, when `returned` (the stat call's
// result) says that the call worked.
TOsResult fill_status(int returned, const struct stat& st, TFileStatus& status) {
    if (returned != 0) return TOsResult{errno};
    status.kind = S_ISREG(st.st_mode)   ? TFileKind::regular
                  : S_ISDIR(st.st_mode) ? TFileKind::directory
                  : S_ISLNK(st.st_mode) ? TFileKind::symlink
                                        : TFileKind::other;
    status.size = static_cast<uint64_t>(st.st_size);
    status.device = static_cast<uint64_t>(st.st_dev);
    status.index = static_cast<uint64_t>(st.st_ino);
    status.mode = static_cast<unsigned>(st.st_mode & 07777);
    return TOsResult{};
}

}  // namespace

TOsResult os_status(const std::string& path, TFileStatus& status) {
    struct stat st;
    return fill_status(stat(path.c_str(), &st), st, status);
}

TOsResult os_link_status(const std::string& path, TFileStatus& status) {
    struct stat st;
    return fill_status(lstat(path.c_str(), &st), st, status);
}

TOsResult os_file_status(int fd, TFileStatus& status) {
    struct stat st;
    return fill_status(fstat(fd, &st), st, status);
}

bool os_same_identity(const TFileStatus& a, const TFileStatus& b) {
    // An inode number is unique only within its device, so both must match.
    return a.device == b.device && a.index == b.index;
}

// ---- Names looked up from a directory -----------------------------------------------------

TOsOpen os_open_lookup_directory(const std::string& path) {
    return opened(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

TOsResult os_status_from(int directory, const std::string& path, TFileStatus& status) {
    struct stat st;
    return fill_status(fstatat(directory, path.c_str(), &st, 0), st, status);
}

TOsOpen os_open_read_from(int directory, const std::string& path, bool blocking) {
    return opened(
        openat(directory, path.c_str(), O_RDONLY | O_CLOEXEC | (blocking ? 0 : O_NONBLOCK)));
}

// ---- Opening, reading and writing ----------------------------------------------------------

TOsOpen os_open_read(const std::string& path, bool blocking) {
    return opened(open(path.c_str(), O_RDONLY | O_CLOEXEC | (blocking ? 0 : O_NONBLOCK)));
}

TOsOpen os_create(const std::string& path, bool truncate) {
    return opened(
        open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666));
}

TOsResult os_close(int fd) { return outcome(close(fd)); }

TOsTransfer os_read_exact_at(int fd, void* dst, size_t length, uint64_t offset) {
    unsigned char* bytes = static_cast<unsigned char*>(dst);
    return transfer_all(length, [&](uint64_t done, uint64_t left) {
        return pread(fd, bytes + done, static_cast<size_t>(left),
                     static_cast<off_t>(offset + done));
    });
}

TOsTransfer os_read_exact(int fd, void* dst, size_t length) {
    unsigned char* bytes = static_cast<unsigned char*>(dst);
    return transfer_all(length, [&](uint64_t done, uint64_t left) {
        return read(fd, bytes + done, static_cast<size_t>(left));
    });
}

TOsResult os_write_all(int fd, const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return written_all(transfer_all(length,
                                    [&](uint64_t done, uint64_t left) {
                                        return write(fd, bytes + done, static_cast<size_t>(left));
                                    }),
                       length);
}

TOsResult os_write_all_at(int fd, const void* data, size_t length, uint64_t offset) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return written_all(transfer_all(length,
                                    [&](uint64_t done, uint64_t left) {
                                        return pwrite(fd, bytes + done, static_cast<size_t>(left),
                                                      static_cast<off_t>(offset + done));
                                    }),
                       length);
}

TOsResult os_truncate(int fd) { return outcome(ftruncate(fd, 0)); }

TOsTransfer os_copy_file_range(int in, uint64_t in_offset, int out, uint64_t length) {
    return transfer_all(length, [&](uint64_t done, uint64_t left) {
        // At most 1 GiB a step: the kernel copies at most about 2 GiB in one call.
        loff_t from = static_cast<loff_t>(in_offset + done);
        return copy_file_range(in, &from, out, nullptr,
                               static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)), 0);
    });
}

TOsOpen os_create_scratch(const std::string& directory) {
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return TOsOpen{fd, 0};
    // Without unnamed files: a hidden name, removed as soon as the file is open.
    std::string name = directory;
    if (name.empty() || name.back() != '/') name += '/';
    name += ".halvorn-pack-sound.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return TOsOpen{-1, errno};
    unlink(name.c_str());
    return TOsOpen{fd, 0};
}

TOsOpen os_duplicate(int fd) { return opened(fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

TOsOpen os_open_null() { return opened(open("/dev/null", O_WRONLY | O_CLOEXEC)); }

TOsResult os_replace_descriptor(int from, int to) { return outcome(dup2(from, to)); }

bool os_is_terminal(int fd) { return isatty(fd) == 1; }

// ---- Durability --------------------------------------------------------------------------

namespace {

// fsync, tried again when a signal interrupted it.
TOsResult sync_descriptor(int fd) {
    while (fsync(fd) != 0)
        if (errno != EINTR) return TOsResult{errno};
    return TOsResult{};
}

}  // namespace

TOsResult os_sync_file(int fd) { return sync_descriptor(fd); }

void os_start_writeback(int fd, uint64_t offset, uint64_t length) {
    sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

TOsOpen os_open_directory(const std::string& path) {
    return opened(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TOsResult os_sync_directory(int fd) { return sync_descriptor(fd); }

// ---- Directories -------------------------------------------------------------------------

TOsResult os_make_directory(const std::string& path) { return outcome(mkdir(path.c_str(), 0777)); }

namespace {

struct TDirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using TDir = std::unique_ptr<DIR, TDirCloser>;

}  // namespace

TOsListing os_list_directory(const std::string& path, TFileStatus& status,
                             std::vector<TDirectoryEntry>& entries) {
    TDir d(opendir(path.c_str()));
    if (!d) return TOsListing{false, errno};
    TOsResult statused = os_file_status(dirfd(d.get()), status);
    if (!statused.ok()) return TOsListing{false, statused.error};
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d.get());
        if (!e) return TOsListing{true, errno};
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        TDirectoryEntry entry;
        entry.name = e->d_name;
        switch (e->d_type) {
            case DT_REG: entry.kind = TFileKind::regular; break;
            case DT_DIR: entry.kind = TFileKind::directory; break;
            case DT_LNK: entry.kind = TFileKind::symlink; break;
            case DT_UNKNOWN: entry.kind_known = false; break;
            default: entry.kind = TFileKind::other; break;
        }
        entries.push_back(std::move(entry));
    }
}

// ---- Replacing a file in one step ----------------------------------------------------------

namespace {

// The name of an open file in /proc, through which it can be linked.
std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

TOsOpen os_create_unnamed(const std::string& directory) {
    int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return TOsOpen{-1, errno};
    // The file is given its name through /proc: without /proc, it cannot be.
    if (access(fd_link(fd).c_str(), F_OK) != 0) {
        close(fd);
        return TOsOpen{-1, EOPNOTSUPP};
    }
    return TOsOpen{fd, 0};
}

TOsResult os_link_unnamed(int fd, const std::string& path) {
    return outcome(
        linkat(AT_FDCWD, fd_link(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW));
}

TOsOpen os_create_temporary(std::string& name) {
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return TOsOpen{-1, errno};
    // mkostemp creates the file for its owner only; give it the mode a new file gets.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        TOsOpen failure{-1, errno};
        close(fd);
        unlink(name.c_str());
        return failure;
    }
    return TOsOpen{fd, 0};
}

TOsResult os_close_temporary(int fd) { return outcome(close(fd)); }

TOsResult os_rename(const std::string& from, const std::string& to, bool replace) {
    if (replace) return outcome(rename(from.c_str(), to.c_str()));
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return TOsResult{};
    // Without renameat2 here, a hard link refuses an existing name as well.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return TOsResult{errno};
    if (link(from.c_str(), to.c_str()) != 0) return TOsResult{errno};
    return unlink(from.c_str()) == 0 || errno == ENOENT ? TOsResult{} : TOsResult{errno};
}

TOsResult os_remove(const std::string& path) { return outcome(unlink(path.c_str())); }

TOsResult os_set_mode(int fd, unsigned mode) {
    return outcome(fchmod(fd, static_cast<mode_t>(mode)));
}

// ---- Memory ------------------------------------------------------------------------------

bool os_memory_limited() {
    struct rlimit address_space, data;
    return (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) ||
           (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
}

// ---- Processors --------------------------------------------------------------------------

unsigned os_usable_processors() {
    cpu_set_t set;
    // The call fails when the kernel's processor mask is larger than `cpu_set_t`; the count then
    // comes from the C++ library, which may answer 0 for unknown, hence the minimum of 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Time --------------------------------------------------------------------------------

std::string os_date() {
    time_t now = time(nullptr);
    // ctime_r writes 26 bytes for a four-digit year, the line feed and final null included, so 64
    // leaves room to spare.
    char date[64] = {};
    if (!ctime_r(&now, date)) return "\n";
    return date;
}
