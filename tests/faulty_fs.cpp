// The FUSE protocol from the kernel's side of <linux/fuse.h>: the kernel
// writes one request per read of /dev/fuse, a header and the operation's
// arguments; the server answers with one write of a header (the request's
// number and 0 or a negative errno) and the operation's result. The file
// whose reads fail answers only what a reader of one file needs; everything
// else gets ENOSYS (the kernel then stops asking) or EROFS.
#include "faulty_fs.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace th {

namespace {

// The root is FUSE_ROOT_ID (1), so the single file takes the next number. LOOKUP hands it to the
// kernel, which sends it back as the node of later requests, and it doubles as the inode number.
constexpr uint64_t FILE_NODE = 2;
// Room for the largest request the kernel sends (it checks this at each read).
constexpr size_t REQUEST_BUFFER = (1 << 20) + 8192;

// A node other than the root is described as the file, without a check that it is FILE_NODE.
void fill_attr(const FaultyFile& file, uint64_t node, fuse_attr& attr) {
    // The fields not set below stay 0, so both nodes belong to user and group 0 and carry the
    // epoch as their times.
    std::memset(&attr, 0, sizeof attr);
    attr.ino = node;
    if (node == FUSE_ROOT_ID) {
        attr.mode = S_IFDIR | 0755;
        attr.nlink = 2;
    } else {
        attr.mode = S_IFREG | 0444;
        attr.nlink = 1;
        attr.size = file.content.size();
        // Counted in units of 512 bytes, rounded up: 512 bytes give 1023 / 512 = 1, 513 give 1024
        // / 512 = 2, and an empty file gives 0.
        attr.blocks = (file.content.size() + 511) / 512;
    }
    attr.blksize = 4096;
}

// Runs on the server's thread. A request gets at most one reply, so each case either returns its
// reply or leaves the request unanswered on purpose. Structures are copied out with memcpy because
// the buffer is plain bytes.
void answer(int fd, const FaultyFile& file, const char* request) {
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    const char* args = request + sizeof in;
    switch (in.opcode) {
        case FUSE_INIT: return fuse_reply_init(fd, request);
        case FUSE_LOOKUP: {
            // The argument of a LOOKUP is the name as a NUL-terminated string right after the
            // header, so it compares directly.
            if (in.nodeid != FUSE_ROOT_ID || file.name != args)
                return fuse_reply(fd, in.unique, ENOENT);
            fuse_entry_out out;
            // The validity times stay 0, so the kernel does not rely on a cached name or
            // attributes and asks again.
            std::memset(&out, 0, sizeof out);
            out.nodeid = FILE_NODE;
            out.generation = 1;
            fill_attr(file, FILE_NODE, out.attr);
            return fuse_reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out;
            std::memset(&out, 0, sizeof out);
            fill_attr(file, in.nodeid, out.attr);
            return fuse_reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_in open_in;
            std::memcpy(&open_in, args, sizeof open_in);
            // The access mode is a two-bit value, not a set of flags, so it is masked out and
            // compared; O_WRONLY and O_RDWR are both refused.
            if ((open_in.flags & O_ACCMODE) != O_RDONLY) return fuse_reply(fd, in.unique, EROFS);
            fuse_open_out out;
            std::memset(&out, 0, sizeof out);
            // Every read reaches the server, whatever was read before.
            if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
            return fuse_reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            fuse_read_in read_in;
            std::memcpy(&read_in, args, sizeof read_in);
            uint64_t size = file.content.size();
            // Clamped to the content: with 10000 bytes, a read of 4096 at 8192 gives from = 8192,
            // to = 10000 and returns 1808 bytes. A read starting past the end gets from = to and
            // returns none, which means end of file.
            uint64_t from = std::min<uint64_t>(read_in.offset, size);
            uint64_t to = std::min<uint64_t>(from + read_in.size, size);
            // Two half-open ranges overlap. With [4096, 8192) bad, a read of [0, 4096) succeeds
            // since to > bad_from is false, while [0, 4097) fails as a whole. The default 0, 0
            // fails nothing.
            if (from < file.bad_to && to > file.bad_from) return fuse_reply(fd, in.unique, EIO);
            return fuse_reply(fd, in.unique, 0, file.content.data() + from, to - from);
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: return;  // no answer expected
        case FUSE_SETATTR:
        case FUSE_CREATE:
        case FUSE_MKNOD:
        case FUSE_MKDIR:
        case FUSE_UNLINK:
        case FUSE_RMDIR:
        case FUSE_RENAME:
        case FUSE_RENAME2:
        case FUSE_WRITE:
        case FUSE_SYMLINK:
        case FUSE_LINK: return fuse_reply(fd, in.unique, EROFS);
        default:
            // fuse_reply_common has already replied when it returns true, so ENOSYS is sent only
            // on false; otherwise one request would be answered twice.
            if (!fuse_reply_common(fd, in, 0)) fuse_reply(fd, in.unique, ENOSYS);
            return;
    }
}

}  // namespace

// ---- The connection ---------------------------------------------------------------------

void fuse_reply_init(int fd, const char* request) {
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    fuse_init_in init;
    std::memset(&init, 0, sizeof init);
    // The length of this structure depends on the kernel's protocol version. A shorter one leaves
    // the rest 0, a longer one is cut; in.len includes the header, hence the subtraction.
    std::memcpy(&init, request + sizeof in, std::min<size_t>(sizeof init, in.len - sizeof in));
    fuse_init_out out;
    std::memset(&out, 0, sizeof out);
    out.major = FUSE_KERNEL_VERSION;
    // Both sides then speak the lower of the two minor versions.
    out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    out.max_readahead = init.max_readahead;
    out.max_write = 4096;
    out.max_background = 1;
    out.congestion_threshold = 1;
    out.time_gran = 1;
    fuse_reply(fd, in.unique, 0, &out, sizeof out);
}

void fuse_reply(int fd, uint64_t unique, int error, const void* data, size_t size) {
    std::vector<char> message(sizeof(fuse_out_header) + size);
    // The length covers the header too: 100 bytes of result give 116. The caller passes a positive
    // errno, negated here as the protocol wants.
    fuse_out_header header{static_cast<uint32_t>(message.size()), -error, unique};
    std::memcpy(message.data(), &header, sizeof header);
    // Without a result `data` may be null, which memcpy must not be given even for 0 bytes.
    if (size > 0) std::memcpy(message.data() + sizeof header, data, size);
    // A request interrupted meanwhile makes the write fail with ENOENT: nothing to do.
    ssize_t written = write(fd, message.data(), message.size());
    (void)written;
}

bool fuse_reply_common(int fd, const fuse_in_header& in, uint64_t free_blocks) {
    switch (in.opcode) {
        case FUSE_READDIR:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        // A reply without a result means success, and for READDIR the end of the directory.
        case FUSE_ACCESS: fuse_reply(fd, in.unique, 0); return true;
        case FUSE_STATFS: {
            fuse_statfs_out out;
            std::memset(&out, 0, sizeof out);
            out.st.bsize = 4096;
            out.st.namelen = 255;
            out.st.blocks = out.st.bfree = out.st.bavail = free_blocks;
            fuse_reply(fd, in.unique, 0, &out, sizeof out);
            return true;
        }
        default: return false;
    }
}

std::string fuse_mount(FuseServer& server, const std::string& mountpoint, bool writable) {
    server.mountpoint = mountpoint;
    server.fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (server.fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    // The kernel finds the connection by this descriptor's number. The root's mode is in octal:
    // 40000 is S_IFDIR.
    std::string data = "fd=" + std::to_string(server.fd) +
                       ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                       ",group_id=" + std::to_string(getgid());
    unsigned long flags = MS_NOSUID | MS_NODEV | (writable ? 0 : MS_RDONLY);
    if (mount("halvorn-test", mountpoint.c_str(), "fuse", flags, data.c_str()) != 0) {
        // The text is built before close, which could change errno.
        std::string error = std::string("a FUSE file system cannot be mounted here (") +
                            std::strerror(errno) + "; it needs root)";
        close(server.fd);
        // Marks the server as not mounted, so that fuse_unmount does nothing.
        server.fd = -1;
        return error;
    }
    return "";
}

void fuse_serve(FuseServer& server, std::function<void(const char* request)> answer) {
    // The thread holds a reference to `server`, which must stay in place until fuse_unmount has
    // joined it.
    server.thread = std::thread([&server, answer = std::move(answer)] {
        // One buffer serves all requests, so the pointer given to `answer` is good only during
        // that call.
        std::vector<char> buffer(REQUEST_BUFFER);
        while (!server.stop) {
            pollfd p{server.fd, POLLIN, 0};
            // The wait ends after 50 ms even without a request, so that `stop` is noticed.
            int ready = poll(&p, 1, 50);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            ssize_t n = read(server.fd, buffer.data(), buffer.size());
            // ENOENT means the request was withdrawn before it could be read; the connection is
            // still good.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            // The cast keeps the comparison signed; otherwise a result of -1 would count as a huge
            // size and pass.
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
            answer(buffer.data());
        }
    });
}

void fuse_unmount(FuseServer& server) {
    if (server.fd < 0) return;
    // The kernel sends no request at the unmount of such a file system, and
    // the server ends at the next turn of its loop.
    umount2(server.mountpoint.c_str(), MNT_DETACH);
    server.stop = true;
    // The thread may be absent if nothing was served after the mount. Joining comes before close
    // because the loop still uses the descriptor, whose number could otherwise go to another open
    // file.
    if (server.thread.joinable()) server.thread.join();
    close(server.fd);
    server.fd = -1;
}

// ---- The file whose reads fail -----------------------------------------------------------

FaultyMount::FaultyMount(const std::string& where, FaultyFile served)
    : mountpoint(where), file(std::move(served)) {
    error = fuse_mount(server, mountpoint, false);
    // No thread has started and server.fd is -1, so the destructor has nothing to undo.
    if (!error.empty()) return;
    // The thread uses this object's `file` and `server` through `this`, which holds because the
    // object cannot be copied.
    fuse_serve(server, [this](const char* request) { answer(server.fd, file, request); });
}

// The thread is joined here, before the members it reads are destroyed.
FaultyMount::~FaultyMount() { fuse_unmount(server); }

}  // namespace th
