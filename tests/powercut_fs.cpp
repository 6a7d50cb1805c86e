// The file system that loses power: one root directory of regular files,
// each a node of `nodes` with what it holds now and what survives a cut.
// The kernel is told to cache no name and no attribute and to send every
// read and write straight here, so that each run sees the state as it is.
#include "powercut_fs.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace th {

namespace {

// The arguments of a request of `size` bytes at `args`, read as `T`; the
// bytes the kernel did not send are zero.
template <typename T>
T arguments(const char* args, size_t size) {
    // Copying into a local value avoids reading a struct through a pointer that may not be aligned
    // for it. The smaller of the two sizes is copied, so a short request is not read past its end.
    T value;
    std::memset(&value, 0, sizeof value);
    std::memcpy(&value, args, std::min(sizeof value, size));
    return value;
}

// The root has no entry in `nodes`, so it is answered from constants before the lookup. For other
// ids `at` throws when the node is unknown.
void fill_attr(const PowerCutMount& fs, uint64_t node, fuse_attr& attr) {
    std::memset(&attr, 0, sizeof attr);
    attr.ino = node;
    attr.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        attr.mode = S_IFDIR | 0755;
        attr.nlink = 2;
        return;
    }
    const PowerCutNode& n = fs.nodes.at(node);
    attr.mode = S_IFREG | n.now.mode;
    attr.nlink = n.links;
    attr.size = n.now.content.size();
    // Blocks count 512 bytes, rounded up: a file of 3000 bytes gives 3511 / 512 = 6 blocks, an
    // empty one 0.
    attr.blocks = (attr.size + 511) / 512;
}

// The validity times stay zero from the memset, which is what keeps the kernel from caching the
// name or its attributes. One fixed generation is enough because node ids are not reused.
void reply_entry(int fd, const PowerCutMount& fs, uint64_t unique, uint64_t node) {
    fuse_entry_out out;
    std::memset(&out, 0, sizeof out);
    out.nodeid = node;
    out.generation = 1;
    fill_attr(fs, node, out.attr);
    fuse_reply(fd, unique, 0, &out, sizeof out);
}

// The answer to a create or an O_TMPFILE open: the new file and its handle.
void reply_created(int fd, const PowerCutMount& fs, uint64_t unique, uint64_t node) {
    // The kernel expects the two structs back to back in one reply. The file handle stays zero,
    // since later requests are resolved by node id alone.
    struct {
        fuse_entry_out entry;
        fuse_open_out open;
    } out;
    std::memset(&out, 0, sizeof out);
    out.entry.nodeid = node;
    out.entry.generation = 1;
    fill_attr(fs, node, out.entry.attr);
    // Direct I/O bypasses the page cache, so each write arrives here as a request of its own and
    // can be counted and cut.
    out.open.open_flags = FOPEN_DIRECT_IO;
    fuse_reply(fd, unique, 0, &out, sizeof out);
}

void reply_attr(int fd, const PowerCutMount& fs, uint64_t unique, uint64_t node) {
    fuse_attr_out out;
    std::memset(&out, 0, sizeof out);
    fill_attr(fs, node, out.attr);
    fuse_reply(fd, unique, 0, &out, sizeof out);
}

// The root directory's durable entries with the first `applied` of the
// changes since its last fsync, and each file's durable content.
StoredFiles durable_state(const PowerCutMount& fs, size_t applied) {
    // Replays a prefix of `changes` on a copy, so the live maps are untouched. Contents come from
    // `durable`, not `now`: for a file created as t, written, then renamed to y with no fsync,
    // applying both changes gives y with no bytes.
    std::map<std::string, uint64_t> entries = fs.durable_entries;
    for (size_t i = 0; i < applied; ++i) {
        const PowerCutEntryChange& c = fs.changes[i];
        switch (c.kind) {
            case PowerCutEntryChange::add: entries[c.name] = c.node; break;
            case PowerCutEntryChange::remove: entries.erase(c.name); break;
            case PowerCutEntryChange::rename: {
                auto from = entries.find(c.name);
                if (from == entries.end()) break;
                // The node is copied out before the erase invalidates the iterator. Assigning to
                // the new name replaces whatever file held it.
                uint64_t node = from->second;
                entries.erase(from);
                entries[c.to] = node;
                break;
            }
        }
    }
    StoredFiles files;
    // Nodes of unlinked files stay in `nodes` until the next reset, so a prefix that ends before
    // the unlink still finds its file here.
    for (const auto& [name, node] : entries) files[name] = fs.nodes.at(node).durable;
    return files;
}

std::vector<StoredFiles> durable_states(const PowerCutMount& fs) {
    std::vector<StoredFiles> states;
    // Both ends count: 0 is a cut where no change reached the disk, `changes.size()` one where all
    // did. With t created and then renamed to y in an empty directory, the states are nothing, t,
    // and y.
    for (size_t applied = 0; applied <= fs.changes.size(); ++applied) {
        StoredFiles state = durable_state(fs, applied);
        if (std::find(states.begin(), states.end(), state) == states.end())
            states.push_back(std::move(state));
    }
    return states;
}

// Adds no name: the caller enters the node in `entries` and records the change, or leaves it
// unnamed. The mask drops the file type bits, which fill_attr puts back.
uint64_t new_node(PowerCutMount& fs, uint32_t mode, uint32_t links) {
    uint64_t node = fs.next_node++;
    PowerCutNode& n = fs.nodes[node];
    n.now.mode = mode & 07777;
    n.links = links;
    // A file never synced survives empty, with the mode it was created with.
    n.durable.mode = n.now.mode;
    return node;
}

// Must list the same opcodes as the switch in operate(). One listed here without a case there
// would get no reply, and its caller would wait for it.
bool is_operation(uint32_t opcode) {
    switch (opcode) {
        case FUSE_CREATE:
        case FUSE_TMPFILE:
        case FUSE_MKNOD:
        case FUSE_WRITE:
        case FUSE_SETATTR:
        case FUSE_LINK:
        case FUSE_UNLINK:
        case FUSE_RENAME:
        case FUSE_RENAME2:
        case FUSE_FSYNC:
        case FUSE_FSYNCDIR: return true;
        default: return false;
    }
}

// Answers one operation on the root directory or a file; the log line it
// adds says what it did.
void operate(int fd, PowerCutMount& fs, const fuse_in_header& in, const char* args, size_t size) {
    auto node_of = [&fs](uint64_t id) { return fs.nodes.find(id); };
    auto logged = [&fs](const std::string& line) { fs.log.push_back(line); };
    switch (in.opcode) {
        case FUSE_CREATE:
        case FUSE_MKNOD: {
            uint32_t mode = in.opcode == FUSE_CREATE ? arguments<fuse_create_in>(args, size).mode
                                                     : arguments<fuse_mknod_in>(args, size).mode;
            // The name follows the fixed struct as a NUL-terminated string, and the two opcodes
            // have structs of different sizes.
            std::string name =
                args + (in.opcode == FUSE_CREATE ? sizeof(fuse_create_in) : sizeof(fuse_mknod_in));
            if (in.nodeid != FUSE_ROOT_ID || !S_ISREG(mode))
                return fuse_reply(fd, in.unique, EPERM);
            if (fs.entries.count(name)) return fuse_reply(fd, in.unique, EEXIST);
            uint64_t node = new_node(fs, mode, 1);
            fs.entries[name] = node;
            fs.changes.push_back({PowerCutEntryChange::add, name, "", node});
            logged("create " + name + " as " + std::to_string(node));
            // A mknod expects the entry alone, a create also the opened file.
            if (in.opcode == FUSE_MKNOD) return reply_entry(fd, fs, in.unique, node);
            return reply_created(fd, fs, in.unique, node);
        }
        case FUSE_TMPFILE: {
            if (!fs.unnamed_files) return fuse_reply(fd, in.unique, EOPNOTSUPP);
            // The kernel counts one link less for a file of no name.
            uint64_t node = new_node(fs, arguments<fuse_create_in>(args, size).mode, 1);
            fs.nodes[node].links = 1;
            logged("create an unnamed file as " + std::to_string(node));
            reply_created(fd, fs, in.unique, node);
            // Back to no links once the reply is sent, so that a later FUSE_LINK brings the count
            // to 1. No change is recorded here, as the directory has not gained a name.
            fs.nodes[node].links = 0;
            return;
        }
        case FUSE_WRITE: {
            auto n = node_of(in.nodeid);
            if (n == fs.nodes.end()) return fuse_reply(fd, in.unique, EIO);
            fuse_write_in w = arguments<fuse_write_in>(args, size);
            std::string& content = n->second.now.content;
            // Grows the file when the write ends past its end, with zeros in any gap; a write
            // inside it keeps the length. Writing 4096+4096 to a file of 4096 bytes makes it 8192.
            // The durable copy stays as it was until an fsync.
            if (content.size() < w.offset + w.size) content.resize(w.offset + w.size);
            content.replace(w.offset, w.size, args + sizeof w, w.size);
            logged("write " + std::to_string(w.offset) + "+" + std::to_string(w.size) + " to " +
                   std::to_string(in.nodeid));
            fuse_write_out out;
            std::memset(&out, 0, sizeof out);
            out.size = w.size;
            return fuse_reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_SETATTR: {
            fuse_setattr_in a = arguments<fuse_setattr_in>(args, size);
            auto n = node_of(in.nodeid);
            if (n == fs.nodes.end()) return reply_attr(fd, fs, in.unique, in.nodeid);  // the root
            std::string line = "setattr of " + std::to_string(in.nodeid);
            // Mode and size are the attributes that are stored; a request for others, such as
            // times, still succeeds and counts as an operation. A new mode is not durable before a
            // full fsync.
            if (a.valid & FATTR_MODE) {
                n->second.now.mode = a.mode & 07777;
                char octal[8];
                snprintf(octal, sizeof octal, "%04o", a.mode & 07777);
                line += std::string(": mode ") + octal;
            }
            if (a.valid & FATTR_SIZE) {
                n->second.now.content.resize(a.size);
                line += ": size " + std::to_string(a.size);
            }
            logged(line);
            return reply_attr(fd, fs, in.unique, in.nodeid);
        }
        case FUSE_LINK: {
            // The header's node is the directory that gets the name; the file to link is named in
            // the arguments. This is also how an unnamed file gets its first name.
            uint64_t from = arguments<fuse_link_in>(args, size).oldnodeid;
            std::string name = args + sizeof(fuse_link_in);
            auto n = node_of(from);
            if (in.nodeid != FUSE_ROOT_ID || n == fs.nodes.end())
                return fuse_reply(fd, in.unique, ENOENT);
            if (fs.entries.count(name)) return fuse_reply(fd, in.unique, EEXIST);
            fs.entries[name] = from;
            ++n->second.links;
            fs.changes.push_back({PowerCutEntryChange::add, name, "", from});
            logged("link " + name + " to " + std::to_string(from));
            return reply_entry(fd, fs, in.unique, from);
        }
        case FUSE_UNLINK: {
            std::string name = args;
            auto e = fs.entries.find(name);
            if (e == fs.entries.end()) return fuse_reply(fd, in.unique, ENOENT);
            // Only the link count drops. The node stays, so a descriptor still open on the file
            // can go on reading and writing it.
            --fs.nodes.at(e->second).links;
            fs.entries.erase(e);
            fs.changes.push_back({PowerCutEntryChange::remove, name, "", 0});
            logged("unlink " + name);
            return fuse_reply(fd, in.unique, 0);
        }
        case FUSE_RENAME:
        case FUSE_RENAME2: {
            uint32_t flags = 0;
            size_t fixed = sizeof(fuse_rename_in);
            if (in.opcode == FUSE_RENAME2) {
                flags = arguments<fuse_rename2_in>(args, size).flags;
                fixed = sizeof(fuse_rename2_in);
            }
            std::string from = args + fixed;
            // The two names follow each other, each ending in NUL. If the old name is "t.tmp", 5
            // bytes long, the new one starts 6 bytes after it.
            std::string to = args + fixed + from.size() + 1;
            if (flags & ~static_cast<uint32_t>(RENAME_NOREPLACE))
                return fuse_reply(fd, in.unique, EINVAL);
            auto e = fs.entries.find(from);
            if (e == fs.entries.end()) return fuse_reply(fd, in.unique, ENOENT);
            auto old = fs.entries.find(to);
            if (old != fs.entries.end()) {
                if (flags & RENAME_NOREPLACE) return fuse_reply(fd, in.unique, EEXIST);
                // The replaced file loses a link, unless both names already lead to the same node,
                // which keeps its file.
                if (old->second != e->second) --fs.nodes.at(old->second).links;
            }
            // Saved before the erase, which invalidates `e`. Erasing before assigning also keeps
            // the entry when both names are equal.
            uint64_t node = e->second;
            fs.entries.erase(e);
            fs.entries[to] = node;
            fs.changes.push_back({PowerCutEntryChange::rename, from, to, 0});
            logged("rename " + from + " to " + to);
            return fuse_reply(fd, in.unique, 0);
        }
        case FUSE_FSYNC: {
            auto n = node_of(in.nodeid);
            if (n == fs.nodes.end()) return fuse_reply(fd, in.unique, EIO);
            bool data_only =
                arguments<fuse_fsync_in>(args, size).fsync_flags & FUSE_FSYNC_FDATASYNC;
            // Makes the file durable but not its name: entries and pending changes are left alone,
            // so a file just created can still vanish in a cut until the directory is synced.
            n->second.durable.content = n->second.now.content;
            if (!data_only) n->second.durable.mode = n->second.now.mode;
            logged((data_only ? "fdatasync " : "fsync ") + std::to_string(in.nodeid));
            return fuse_reply(fd, in.unique, 0);
        }
        case FUSE_FSYNCDIR: {
            // With no pending changes left, durable_states() yields a single state until the next
            // change. File contents are not synced by this.
            fs.durable_entries = fs.entries;
            fs.changes.clear();
            logged("fsync the directory");
            return fuse_reply(fd, in.unique, 0);
        }
    }
}

void answer(int fd, PowerCutMount& fs, const char* request) {
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    const char* args = request + sizeof in;
    size_t size = in.len - sizeof in;
    // Answered before the lock and the checks below, so neither a cut nor a failing opcode affects
    // the handshake.
    if (in.opcode == FUSE_INIT) return fuse_reply_init(fd, request);
    if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT)
        return;  // no answer expected
    // Held until the reply is sent and any cut is recorded, so the next request cannot slip in
    // between an operation and the cut after it.
    std::lock_guard<std::mutex> guard(fs.lock);
    if (fs.cut) return fuse_reply(fd, in.unique, EIO);
    // Refused before anything is done: the state does not change, and nothing is logged or
    // counted.
    if (in.opcode == fs.failing_opcode) return fuse_reply(fd, in.unique, fs.failing_error);
    if (is_operation(in.opcode)) {
        operate(fd, fs, in, args, size);
        // The operation that reaches the count still succeeds. With `cut_after` 2, the second
        // logged operation is answered normally and the request after it gets EIO.
        if (fs.cut_after != 0 && fs.log.size() >= fs.cut_after) {
            fs.states_at_cut = durable_states(fs);
            fs.cut = true;
        }
        return;
    }
    switch (in.opcode) {
        case FUSE_LOOKUP: {
            auto e = fs.entries.find(args);
            if (in.nodeid != FUSE_ROOT_ID || e == fs.entries.end())
                return fuse_reply(fd, in.unique, ENOENT);
            return reply_entry(fd, fs, in.unique, e->second);
        }
        case FUSE_GETATTR:
            // Checked here because fill_attr would throw for an unknown node.
            if (in.nodeid != FUSE_ROOT_ID && !fs.nodes.count(in.nodeid))
                return fuse_reply(fd, in.unique, ENOENT);
            return reply_attr(fd, fs, in.unique, in.nodeid);
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out;
            std::memset(&out, 0, sizeof out);
            if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
            return fuse_reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            auto n = fs.nodes.find(in.nodeid);
            if (n == fs.nodes.end()) return fuse_reply(fd, in.unique, EIO);
            fuse_read_in r = arguments<fuse_read_in>(args, size);
            const std::string& content = n->second.now.content;
            // Both ends are clamped to the file, so a read at or past the end returns no bytes.
            // For 3000 bytes, a read of 4096 at 2048 gives 2048 to 3000, that is 952 bytes.
            uint64_t from = std::min<uint64_t>(r.offset, content.size());
            uint64_t to = std::min<uint64_t>(from + r.size, content.size());
            return fuse_reply(fd, in.unique, 0, content.data() + from, to - from);
        }
        case FUSE_SYMLINK:
        case FUSE_MKDIR:
        case FUSE_RMDIR: return fuse_reply(fd, in.unique, EPERM);
        default:
            // Whatever the shared helper does not answer gets ENOSYS, so that no caller is left
            // waiting.
            if (!fuse_reply_common(fd, in, 1 << 20)) fuse_reply(fd, in.unique, ENOSYS);
            return;
    }
}

}  // namespace

PowerCutMount::PowerCutMount(const std::string& where, bool unnamed)
    : mountpoint(where), unnamed_files(unnamed) {
    error = fuse_mount(server, mountpoint, true);
    if (!error.empty()) return;
    // The handler keeps `this`, so the object must stay at its address while it serves; copying is
    // deleted for the same reason.
    fuse_serve(server, [this](const char* request) { answer(server.fd, *this, request); });
}

PowerCutMount::~PowerCutMount() { fuse_unmount(server); }

// Node ids go on from the last run instead of restarting at 2. A failure set by fail() is not
// cleared here and stays in force for the next run.
void PowerCutMount::reset(const StoredFiles& files, uint64_t cut) {
    std::lock_guard<std::mutex> guard(lock);
    nodes.clear();
    entries.clear();
    changes.clear();
    log.clear();
    states_at_cut.clear();
    for (const auto& [name, file] : files) {
        uint64_t node = next_node++;
        // Both copies start equal and there are no pending changes, so a cut before the first
        // change leaves exactly `files`.
        nodes[node] = PowerCutNode{file, file, 1};
        entries[name] = node;
    }
    durable_entries = entries;
    cut_after = cut;
    this->cut = false;
}

void PowerCutMount::fail(uint32_t opcode, int error) {
    std::lock_guard<std::mutex> guard(lock);
    failing_opcode = opcode;
    failing_error = error;
}

std::vector<std::string> PowerCutMount::operations() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

std::vector<StoredFiles> PowerCutMount::durable_states() {
    std::lock_guard<std::mutex> guard(lock);
    // The free function takes no lock, because answer() calls it with the lock already held; here
    // the guard above covers it. The qualifier is needed since the member's name hides it.
    return cut ? states_at_cut : th::durable_states(*this);
}

StoredFiles PowerCutMount::current() {
    std::lock_guard<std::mutex> guard(lock);
    StoredFiles files;
    // Reads `now`, so bytes not yet synced are included, unlike in durable_states().
    for (const auto& [name, node] : entries) files[name] = nodes.at(node).now;
    return files;
}

}  // namespace th
