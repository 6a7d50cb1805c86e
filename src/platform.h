// The operating system's calls behind the file helpers (fileio.h) and the
// engines: one interface, with a POSIX implementation (platform_posix.cpp)
// and a Windows one (platform_win.cpp); the build compiles the one for its
// system. Names are UTF-8 on both: the Windows side converts them to and
// from the system's wide characters.
//
// A call that can fail returns an outcome that carries the error number of
// its failure (TOsResult, TOsTransfer, TOsOpen, TOsPath, TOsListing): an
// errno value such as ENOENT, on Windows the one nearest to the system's
// error. The caller reads the error from the outcome, never from errno, so
// that nothing between the failure and its message (a close, a removal on
// the way out) can change it.
//
// Files are C runtime descriptors on both systems, in binary mode on
// Windows, so that the bytes written are the bytes given (line feeds, never
// carriage returns and line feeds).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The format check of a function that formats as printf does. The Windows
// build formats with mingw-w64's own printf, which knows C99's formats
// (%zu), and is checked against those; the one platform test outside the
// implementations.
#if defined(_WIN32)
#define HALVORN_PRINTF(format_index, first_argument) \
    __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define HALVORN_PRINTF(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#endif

// ---- Outcomes ----------------------------------------------------------------------------

// The outcome of a call that does one thing: 0 when it worked, else the
// error number of its failure.
struct TOsResult {
    int error = 0;
    bool ok() const { return error == 0; }
};

// The outcome of a read, a write or a copy: how many bytes it moved, and
// the error that stopped it (0: none).
struct TOsTransfer {
    uint64_t count = 0;
    int error = 0;
};

// The outcome of a call that opens a file: its descriptor (the caller owns
// it), or -1 and the error.
struct TOsOpen {
    int fd = -1;
    int error = 0;
    bool ok() const { return fd >= 0; }
};

// The outcome of a call that gives a path: the path, or the error.
struct TOsPath {
    std::string path;
    int error = 0;
    bool ok() const { return error == 0; }
};

// ---- Start of a command ------------------------------------------------------------------

// The command line in UTF-8: `argv` itself on POSIX, the wide-character
// command line converted on Windows (not the ANSI code page, which cannot
// hold every name).
struct TArguments {
    std::vector<std::string> text;
    std::vector<char*> pointers;  // into `text`, then a null pointer
    int count() const { return static_cast<int>(text.size()); }
    char** values() { return pointers.data(); }
};
// Throws std::bad_alloc.
TArguments os_arguments(int argc, char** argv);

// Makes the standard streams fit for the run: each of the descriptors 0, 1
// and 2 that is closed is opened on /dev/null (NUL on Windows), in the mode
// that makes its use fail (read-only for 1 and 2, write-only for 0), so that
// no file opened later takes a standard stream's number; on Windows the three
// are put in binary mode too. On POSIX systems SIGXFSZ is ignored too, so
// that a write past the file-size limit fails with EFBIG, which the run
// reports ("File too large"), instead of killing the process.
void os_prepare_standard_streams();

// The description of the error number `error` that messages give after a
// file's name: strerror's; on Windows, a file that another program holds
// open or has locked (a sharing or lock violation, EBUSY here) is "The file
// is in use by another program", not a refusal to go looking at.
const char* os_error_text(int error);

// Text for a console. While the record lives, what the run writes to
// standard output or standard error where that is a console reaches the
// console in whole characters: on Windows as UTF-16 through the console's
// wide-character call (WriteConsoleW), so that names beyond ASCII show right
// whatever the console's code page; a stream that is no console gets the
// bytes as they are, as on POSIX, where a terminal takes UTF-8 and the
// record holds nothing. Its end flushes both streams and waits until the
// console has everything. Made by `main` after os_prepare_standard_streams
// and kept to its end.
struct TConsoleForward;  // the Windows side's own record
struct TConsoleEnd {
    void operator()(TConsoleForward* forward) const;
};
using TConsoleText = std::unique_ptr<TConsoleForward, TConsoleEnd>;
TConsoleText os_console_text();

// ---- Paths -------------------------------------------------------------------------------

// Whether `c` separates the parts of a path: "/", and on Windows "\" too.
bool os_is_separator(char c);
// The characters that separate the parts of a path, as a string.
const char* os_separators();
// The length of the root that starts `path`: "/" on POSIX; on Windows a
// drive ("C:", "C:\"), a root ("\") or a server's share ("\\server\share\").
// 0 for a relative path.
size_t os_root_length(std::string_view path);

// Whether the two paths, as they are written, name one file: the same bytes;
// on Windows, where names are not case-sensitive, the same in any case.
bool os_same_name(const std::string& a, const std::string& b);
// The canonical absolute path of `path` (every link resolved, on Windows
// with the drive and the names' case as the system writes them), or the
// error when it cannot be resolved. Throws std::bad_alloc.
TOsPath os_canonical_path(const std::string& path);
// The current directory as the system writes it ("/home/me", "C:\Users\me"),
// or the error. Throws std::bad_alloc.
TOsPath os_current_directory();

// ---- File status -------------------------------------------------------------------------

enum class TFileKind { regular, directory, symlink, other };

// What halvorn needs of a file's status.
struct TFileStatus {
    TFileKind kind = TFileKind::other;
    uint64_t size = 0;
    // The file's identity: device and inode on POSIX, volume serial number
    // and file index on Windows. Two names with the same identity name the
    // same file (hard links, other spellings, other case).
    uint64_t device = 0;
    uint64_t index = 0;
    unsigned mode = 0;  // permission bits (on Windows 0444 for a read-only file, else 0666)
};

// The status of the file `path` names, links followed.
TOsResult os_status(const std::string& path, TFileStatus& status);
// The status of `path` itself: a symbolic link is TFileKind::symlink.
TOsResult os_link_status(const std::string& path, TFileStatus& status);
// The status of the open file `fd`.
TOsResult os_file_status(int fd, TFileStatus& status);
// Whether two statuses are of the same file.
bool os_same_identity(const TFileStatus& a, const TFileStatus& b);

// ---- Names looked up from a directory -----------------------------------------------------

// Holds the directory `path` open for the lookups below, each of which then
// walks only its name's own parts (O_PATH). Fails on Windows (ENOSYS),
// where the caller puts the names behind the path instead.
TOsOpen os_open_lookup_directory(const std::string& path);
// As os_status and os_open_read, with a relative `path` looked up from the
// directory open as `directory` (from os_open_lookup_directory); an absolute
// one stands for itself.
TOsResult os_status_from(int directory, const std::string& path, TFileStatus& status);
TOsOpen os_open_read_from(int directory, const std::string& path, bool blocking = false);

// ---- Opening, reading and writing ----------------------------------------------------------

// Opens `path` for reading; a directory opens too (its status tells).
// Without `blocking`, the open of a FIFO does not wait for a writer, nor do
// its reads (for callers that read regular files only).
TOsOpen os_open_read(const std::string& path, bool blocking = false);
// Opens `path` for writing, creating it (permissions 0666 less the umask)
// when it does not exist and emptying it under `truncate`.
TOsOpen os_create(const std::string& path, bool truncate);
// Closes `fd`; a failure says that written bytes may be lost.
TOsResult os_close(int fd);

// The reads and writes below go on where the system stops short (an
// interrupted call, a partial transfer), so that a caller sees the whole
// transfer succeed, stop at the end of the file, or fail.

// Reads `length` bytes at `offset` without moving the file position. The
// count is less than `length` only at the end of the file or when a read
// failed (`error` set).
TOsTransfer os_read_exact_at(int fd, void* dst, size_t length, uint64_t offset);
// Reads `length` bytes at the file position and moves it on: less only at
// the end of the file or on a failure, as os_read_exact_at.
TOsTransfer os_read_exact(int fd, void* dst, size_t length);
// Writes all `length` bytes at the file position.
TOsResult os_write_all(int fd, const void* data, size_t length);
// Writes all `length` bytes at `offset` without moving the file position.
TOsResult os_write_all_at(int fd, const void* data, size_t length, uint64_t offset);
// Empties the file.
TOsResult os_truncate(int fd);
// Copies `length` bytes from `in` at `in_offset` to `out` at its file
// position inside the kernel (copy_file_range). The count is less than
// `length` at the end of `in` or when a step failed (`error` set). Where
// the system has no such copy, or not between these files, the error says
// so (ENOSYS, EXDEV, EINVAL, ...) and the caller copies by hand.
TOsTransfer os_copy_file_range(int in, uint64_t in_offset, int out, uint64_t length);

// Creates a scratch file in `directory`, open for reading and writing, that
// no other program sees by name and that disappears when it is closed (or
// the process ends): an unnamed file (O_TMPFILE) where the file system has
// them, else a hidden name removed at once; on Windows a hidden name that
// the system deletes when the file is closed.
TOsOpen os_create_scratch(const std::string& directory);

// A new descriptor (above 2, closed on exec) of the file open as `fd`.
TOsOpen os_duplicate(int fd);
// Opens the null device for writing ("/dev/null", on Windows "NUL").
TOsOpen os_open_null();
// Makes the descriptor `to` a descriptor of the file open as `from` (dup2).
TOsResult os_replace_descriptor(int from, int to);
// Whether `fd` is a terminal (on Windows: a console, or the stream that
// os_console_text forwards to one).
bool os_is_terminal(int fd);

// ---- Durability --------------------------------------------------------------------------

// Makes what was written to `fd` durable (fsync, tried again when
// interrupted; FlushFileBuffers on Windows).
TOsResult os_sync_file(int fd);
// Has the system start writing the `length` bytes at `offset` of `fd` to
// the disk, without waiting for them (sync_file_range), so that a sync
// later finds less left to write. A hint: on Windows a no-op.
void os_start_writeback(int fd, uint64_t offset, uint64_t length);
// Opens the directory `path` for os_sync_directory.
TOsOpen os_open_directory(const std::string& path);
// Makes the names created, renamed or removed in the directory open as `fd`
// durable (tried again when interrupted). EINVAL: the file system syncs no
// directory. On Windows a no-op:
// the renames are written through (MOVEFILE_WRITE_THROUGH).
TOsResult os_sync_directory(int fd);

// ---- Directories -------------------------------------------------------------------------

// Creates the directory `path` (permissions 0777 less the umask). EEXIST
// when the name exists.
TOsResult os_make_directory(const std::string& path);

// One entry of a directory, as its listing tells it.
struct TDirectoryEntry {
    std::string name;
    TFileKind kind = TFileKind::other;
    bool kind_known = true;  // false: the listing does not say; ask os_link_status
};

// The outcome of a directory's listing: whether the directory could be
// opened, and the error of the failure (0: none). A directory opened with
// an error was listed in part: the listing ended early.
struct TOsListing {
    bool opened = false;
    int error = 0;
};

// Lists the directory `path`: its status in `status`, its entries (without
// "." and "..") in `entries`, in no particular order; after an error in the
// middle, `entries` holds what was read.
TOsListing os_list_directory(const std::string& path, TFileStatus& status,
                             std::vector<TDirectoryEntry>& entries);

// ---- Replacing a file in one step ----------------------------------------------------------

// Creates a file with no name in `directory`, which os_link_unnamed names
// later; fails where the system or the file system has no such files (on
// Windows always, with EOPNOTSUPP).
TOsOpen os_create_unnamed(const std::string& directory);
// Gives the unnamed file `fd` the name `path`, which must be free (EEXIST).
TOsResult os_link_unnamed(int fd, const std::string& path);
// Creates a new file of a name that is free: `name` ends in "XXXXXX", which
// is replaced by the name's unique part. Its permissions are a new file's.
TOsOpen os_create_temporary(std::string& name);
// Closes a file that os_create_temporary made, keeping it. On Windows,
// where the file is deleted when it is closed otherwise (so that a run that
// is killed leaves nothing behind), the only close that keeps it.
TOsResult os_close_temporary(int fd);
// Renames the closed file `from` to `to` in one step: over the file named
// `to` (a link itself, not its target) under `replace`, else only when no
// file has that name (EEXIST). On Windows the rename is written through
// before it returns, and a read-only file of the name `to` is replaced too,
// as POSIX's rename does.
TOsResult os_rename(const std::string& from, const std::string& to, bool replace);
// Removes the file `path`.
TOsResult os_remove(const std::string& path);
// Gives the open file `fd` the permission bits `mode` (on Windows: read-only
// when `mode` lets nobody write).
TOsResult os_set_mode(int fd, unsigned mode);

// ---- Memory ------------------------------------------------------------------------------

// Whether a limit on the process's memory holds it, so that an allocation can
// fail before the machine runs out: a limit on the address space or the data
// segment (setrlimit) on POSIX, a job object's memory limit on Windows.
bool os_memory_limited();

// ---- Processors --------------------------------------------------------------------------

// The processors this process may run on (its affinity on Linux), at least 1.
unsigned os_usable_processors();

// ---- Time --------------------------------------------------------------------------------

// The local date and time as ctime writes it ("Tue Dec 22 11:10:17 2026\n");
// "\n" when it cannot be had.
std::string os_date();
