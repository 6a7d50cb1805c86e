// A disk that loses power: a small writable file system in user space (on
// the connection of faulty_fs.h) that keeps, besides what its files and its
// root directory hold, what would survive a power cut, and can cut the power
// after any operation of a run. Mounting needs root; where it cannot be
// mounted, `error` says why and the test skips.
//
// Durability is modelled as a cautious disk gives it:
// - a file's bytes (and its size) survive as of its last fsync or
//   fdatasync, its mode as of its last fsync; bytes never synced are lost;
// - the root directory's entries survive as of its last fsync; of the
//   changes made to them since (a file created, linked, unlinked, renamed),
//   any first few may have reached the disk too, in the order they were made,
//   as a journal that commits them early does.
// A power cut thus leaves one of several states; the file system gives
// every one of them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "faulty_fs.h"

namespace th {

// A file as found in the root directory: its bytes and permission bits.
struct StoredFile {
    std::string content;
    uint32_t mode = 0644;
    bool operator==(const StoredFile& other) const {
        return content == other.content && mode == other.mode;
    }
};
// The root directory: its files by name.
using StoredFiles = std::map<std::string, StoredFile>;

// One file of the file system, under any number of names (none, for a file
// created by O_TMPFILE or unlinked).
struct PowerCutNode {
    StoredFile now;      // as it is
    StoredFile durable;  // as a power cut leaves it
    uint32_t links = 0;
};

// A change to the root directory's entries, not yet known to be durable.
struct PowerCutEntryChange {
    enum Kind { add, remove, rename } kind;
    std::string name;
    std::string to;     // rename: the new name
    uint64_t node = 0;  // add: the file
};

// Mounts the file system on `mountpoint` (an empty directory) for the
// object's lifetime.
struct PowerCutMount {
    std::string mountpoint;
    std::string error;  // empty when mounted
    // Whether O_TMPFILE is offered; else it fails with EOPNOTSUPP, as on a
    // file system without unnamed files.
    bool unnamed_files = true;

    // Starts over with `files`, all of them durable, and no other; the
    // power is cut after operation `cut_after` (counted from 1; 0: never).
    // An operation is a request that changes or syncs something: a create,
    // a write, a change of attributes, a link, an unlink, a rename, an
    // fsync. Once the power is cut, every request fails with EIO.
    void reset(const StoredFiles& files, uint64_t cut_after);
    // From now on every request `opcode` (a FUSE_ opcode) fails with `error`,
    // as from a disk that refuses it; 0: none.
    void fail(uint32_t opcode, int error);
    // The operations served since the reset, one line each ("write
    // 512+4096 to 3").
    std::vector<std::string> operations();
    // The states of the root directory a power cut leaves: at the cut, or
    // now if the power was not cut.
    std::vector<StoredFiles> durable_states();
    // The root directory as it is now.
    StoredFiles current();

    PowerCutMount(const std::string& mountpoint, bool unnamed_files);
    ~PowerCutMount();
    PowerCutMount(const PowerCutMount&) = delete;
    PowerCutMount& operator=(const PowerCutMount&) = delete;

    // The server's state, guarded by `lock`.
    std::mutex lock;
    std::map<uint64_t, PowerCutNode> nodes;
    std::map<std::string, uint64_t> entries;          // the root directory now
    std::map<std::string, uint64_t> durable_entries;  // as of its last fsync
    std::vector<PowerCutEntryChange> changes;         // since then
    uint64_t next_node = 2;  // never reused, so that the kernel's old nodes stay apart
    uint64_t cut_after = 0;
    bool cut = false;
    uint32_t failing_opcode = 0;
    int failing_error = 0;
    std::vector<StoredFiles> states_at_cut;
    std::vector<std::string> log;
    FuseServer server;
};

}  // namespace th
