// A file whose reads really fail: a small file system in user space, spoken
// straight over /dev/fuse (no library), that holds one read-only file and
// answers every read touching a chosen byte range with EIO, as a disk with
// a bad sector would. Mounting needs root; where it cannot be mounted,
// `error` says why and the test skips.
//
// The connection itself (the mount, the thread that answers the kernel's
// requests, the replies) is shared with the other test file systems.
#pragma once

#include <linux/fuse.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace th {

// A FUSE file system mounted on a directory, whose requests a thread of the
// test process answers.
struct FuseServer {
    int fd = -1;  // the /dev/fuse connection
    std::string mountpoint;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Mounts a FUSE file system on `mountpoint` (an empty directory), read-only
// unless `writable`; empty when mounted, else why it cannot be (it needs
// root).
std::string fuse_mount(FuseServer& server, const std::string& mountpoint, bool writable);
// Starts the thread that passes each request the kernel sends (its header
// and arguments) to `answer`, until the file system is unmounted.
void fuse_serve(FuseServer& server, std::function<void(const char* request)> answer);
// Unmounts the file system and ends the thread (nothing when not mounted).
void fuse_unmount(FuseServer& server);
// Answers the kernel's first request, FUSE_INIT: the protocol's version,
// writes of at most 4096 bytes, no optional features.
void fuse_reply_init(int fd, const char* request);
// Answers request `unique` with 0 or an errno and `size` bytes of result.
void fuse_reply(int fd, uint64_t unique, int error, const void* data = nullptr, size_t size = 0);
// Answers the requests that both file systems answer alike (closing,
// flushing, access tests, an empty directory listing, the file system's
// sizes with `free_blocks` of 4096 bytes free); false for any other.
bool fuse_reply_common(int fd, const fuse_in_header& in, uint64_t free_blocks);

struct FaultyFile {
    std::string name;     // the file's name in the file system's root
    std::string content;  // its bytes
    uint64_t bad_from = 0;
    uint64_t bad_to = 0;  // reads of any byte in [bad_from, bad_to) fail
};

// Mounts the file system on `mountpoint` (an empty directory) for the
// object's lifetime; the server answers from a thread of the test process.
struct FaultyMount {
    std::string mountpoint;
    std::string error;  // empty when mounted
    FaultyFile file;
    FuseServer server;

    FaultyMount(const std::string& mountpoint, FaultyFile file);
    ~FaultyMount();
    FaultyMount(const FaultyMount&) = delete;
    FaultyMount& operator=(const FaultyMount&) = delete;
    std::string path() const { return mountpoint + "/" + file.name; }
};

}  // namespace th
