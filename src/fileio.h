// File helpers of the engines: the descriptor owner, the read window, the
// copy of a range of a file (by the kernel, else through a buffer),
// whole-file reads, the directory sync, the path helpers (canonical path,
// same-file test, directories) and the directory walk. A call that can fail
// returns the error number of its failure in its outcome, as the platform
// layer's calls do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// An owned file descriptor, closed on every path.
struct TFd {
    int fd = -1;
    TFd() = default;
    explicit TFd(int f) : fd(f) {}
    // The descriptor an open gave, -1 when it failed.
    explicit TFd(const TOsOpen& opened) : fd(opened.fd) {}
    TFd(TFd&& other) noexcept : fd(other.release()) {}
    TFd& operator=(TFd&& other) noexcept;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd();
    // Gives the descriptor up without closing it.
    int release() noexcept;
};

// Reads a file by offset, serving small reads from a large window of its
// bytes so that many small reads cost few system calls. The fields belong
// to the window's functions below, which alone write them: a reader asks
// window_read_ahead for the bytes it needs and reads the fields at most.
struct TReadWindow {
    int fd = -1;        // not owned
    uint64_t size = 0;  // file size when opened
    std::vector<unsigned char> window;
    uint64_t window_start = 0;
    size_t window_length = 0;
    int read_error = 0;  // errno of the first read that failed (the data ended there); 0: none
};

// Largest window: reads are served from at most this many bytes.
constexpr size_t READ_WINDOW_SIZE = 1 << 20;

// Sets the window over the open file `fd` (which it does not own) of `size`
// bytes; it holds nothing yet.
void window_open(TReadWindow& w, int fd, uint64_t size);

// What window_read_ahead gives: the window's bytes from the offset asked
// for, and how many it holds from there.
struct TReadAhead {
    const unsigned char* bytes = nullptr;  // null when `available` is 0
    // At least the `min` asked for, unless the file (as large as it was when
    // opened) ends first or a read failed; never past that end.
    uint64_t available = 0;
    // The error of a read that failed before `min` bytes were had (0: none,
    // and fewer bytes then mean the end of the file).
    int error = 0;
};

// The bytes of the file from `offset`, at least `min` of them (`min` at
// most the window's size, READ_WINDOW_SIZE) where the file holds them: from
// the window when it holds them already, else after filling it, which
// reads as far as the file goes from `offset` (for an offset behind the
// window, from half the window's size before it, so that a walk that runs
// backwards refills once a half window). When a read fails, only the `min`
// bytes are read again, so that a bad stretch elsewhere in the file costs
// nothing. The bytes stay valid until the next call on the window. Throws
// std::bad_alloc when the window's memory cannot be had.
TReadAhead window_read_ahead(TReadWindow& w, uint64_t offset, size_t min);

// How a copy ended.
enum class TCopy { done, end_of_input, read_failed, write_failed };

// The outcome of copy_range: how it ended, the error of a failed read or
// write, and the bytes copied.
struct TCopied {
    TCopy end = TCopy::done;
    int error = 0;
    uint64_t count = 0;
};

// Copies `length` bytes of `in` from `offset` to `out` at its file position:
// by the kernel where it can, else (or after the kernel's copy failed, to
// tell a failed read from a failed write) through `buffer` (`buffer_size`
// bytes) in chunks.
TCopied copy_range(int in, uint64_t offset, uint64_t length, int out, unsigned char* buffer,
                   size_t buffer_size);

// Copies `length` bytes of the window's file from `offset` to `out` at its
// file position: from the window where it holds them or they fit in half of
// it, else by copy_range through the window's memory (the window holds
// nothing after that). `end_of_input`: the file ended first.
TCopied window_copy(TReadWindow& w, uint64_t offset, uint64_t length, int out);

// Makes the entries of the directory open as `fd` (os_open_directory)
// durable: the names created, linked, renamed or removed in it survive a
// power cut. A file system that syncs no directory (EINVAL) counts as done.
TOsResult sync_directory(int fd);

// Reads the whole file `name` into `text`; `regular` tells whether it is a
// regular file (else a pipe or a device). Fails with EISDIR for a directory.
TOsResult read_whole_file(const std::string& name, std::string& text, bool& regular);

// The canonical absolute path of `path`, or nothing when it cannot be
// resolved (it does not exist, say). Throws std::bad_alloc when memory runs
// out, as the path helpers below do.
std::optional<std::string> canonical_path(const std::string& path);
// The current directory's absolute path, or nothing when it cannot be
// determined (it was removed, say). Throws std::bad_alloc.
std::optional<std::string> current_directory();
// The canonical path of `path`, or `path` itself when it cannot be resolved.
std::string canonical_path_or_same(const std::string& path);
// Whether two names name the same file: the same identity where both exist
// (hard links, bind mounts; on Windows names in another case too), or the
// same canonical path (the names themselves, where they do not resolve; on
// Windows in any case).
bool same_file(const std::string& a, const std::string& b);

// The place of the last separator in `path` ("/", and on Windows "\" too),
// npos without one.
size_t last_separator(std::string_view path);
// The separator that `path` uses last: "/" without one.
char separator_of(std::string_view path);
// The directory part of `path` (up to its last separator, without it; the
// root, "/" or on Windows "C:\" or "C:", for a file in a root directory;
// "." without a separator).
std::string directory_of(const std::string& path);
// `path` when absolute, else `path` in directory `dir`, joined by the
// separator `dir` uses.
std::string path_in(const std::string& dir, std::string_view path);
// Whether `path` names a file (not "." or "..") whose directory, with every
// link resolved, is `directory` or lies below it. True when that directory
// does not exist: no file can be created there.
bool lies_in_directory(const std::string& path, const std::string& directory);

// ---- Directory walks -------------------------------------------------------------------

// Whether `path` names a directory, symbolic links followed.
bool is_directory(const std::string& path);

// One thing a directory walk found: a file, or a directory it could not read.
struct TFoundFile {
    std::string path;  // the directory walked, "/" and the names below it
    int error = 0;     // 0: a file; else why the directory `path` could not be read (errno)
};

// The files at any depth below the directory `root` whose names `keep`
// accepts, and the directories there (`root` included) that could not be
// read, in the byte order of their paths. Symbolic links to directories are
// not followed, and a directory met twice (through a bind mount) is walked
// once, under the first of its paths; every other entry (a regular file, a link to one, a dangling
// link, a pipe) counts as a file. Throws std::bad_alloc.
std::vector<TFoundFile> find_files(const std::string& root, bool (*keep)(const char* name));
