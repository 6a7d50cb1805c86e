// A file whose reads really fail: a small file system in user space, spoken
// straight over /dev/fuse (no library), that holds one read-only file and
// answers every read touching a chosen byte range with EIO, as a disk with
// a bad sector would. Mounting needs root; where it cannot be mounted,
// `error` says why and the test skips.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace th {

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
    int fd = -1;  // the /dev/fuse connection
    std::atomic<bool> stop{false};
    std::thread server;

    FaultyMount(const std::string& mountpoint, FaultyFile file);
    ~FaultyMount();
    FaultyMount(const FaultyMount&) = delete;
    FaultyMount& operator=(const FaultyMount&) = delete;
    std::string path() const { return mountpoint + "/" + file.name; }
};

}  // namespace th
