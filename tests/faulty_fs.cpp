// The FUSE protocol from the kernel's side of <linux/fuse.h>: the kernel
// writes one request per read of /dev/fuse, a header and the operation's
// arguments; the server answers with one write of a header (the request's
// number and 0 or a negative errno) and the operation's result. Only what a
// reader of one file needs is answered; everything else gets ENOSYS (the
// kernel then stops asking) or EROFS.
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
#include <vector>

namespace th {

namespace {

constexpr uint64_t FILE_NODE = 2;
// Room for the largest request the kernel sends (it checks this at each read).
constexpr size_t REQUEST_BUFFER = (1 << 20) + 8192;

void fill_attr(const FaultyFile& file, uint64_t node, fuse_attr& attr) {
    std::memset(&attr, 0, sizeof attr);
    attr.ino = node;
    if (node == FUSE_ROOT_ID) {
        attr.mode = S_IFDIR | 0755;
        attr.nlink = 2;
    } else {
        attr.mode = S_IFREG | 0444;
        attr.nlink = 1;
        attr.size = file.content.size();
        attr.blocks = (file.content.size() + 511) / 512;
    }
    attr.blksize = 4096;
}

void reply(int fd, uint64_t unique, int error, const void* data = nullptr, size_t size = 0) {
    std::vector<char> message(sizeof(fuse_out_header) + size);
    fuse_out_header header{static_cast<uint32_t>(message.size()), -error, unique};
    std::memcpy(message.data(), &header, sizeof header);
    if (size > 0) std::memcpy(message.data() + sizeof header, data, size);
    // A request interrupted meanwhile makes the write fail with ENOENT: nothing to do.
    ssize_t written = write(fd, message.data(), message.size());
    (void)written;
}

void answer(int fd, const FaultyFile& file, const char* request) {
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    const char* args = request + sizeof in;
    switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memcpy(&init, args, std::min(sizeof init, in.len - sizeof in));
            fuse_init_out out;
            std::memset(&out, 0, sizeof out);
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            out.max_background = 1;
            out.congestion_threshold = 1;
            out.time_gran = 1;
            reply(fd, in.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_LOOKUP: {
            if (in.nodeid != FUSE_ROOT_ID || file.name != args) return reply(fd, in.unique, ENOENT);
            fuse_entry_out out;
            std::memset(&out, 0, sizeof out);
            out.nodeid = FILE_NODE;
            out.generation = 1;
            fill_attr(file, FILE_NODE, out.attr);
            return reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out;
            std::memset(&out, 0, sizeof out);
            fill_attr(file, in.nodeid, out.attr);
            return reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_in open_in;
            std::memcpy(&open_in, args, sizeof open_in);
            if ((open_in.flags & O_ACCMODE) != O_RDONLY) return reply(fd, in.unique, EROFS);
            fuse_open_out out;
            std::memset(&out, 0, sizeof out);
            // Every read reaches the server, whatever was read before.
            if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
            return reply(fd, in.unique, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            fuse_read_in read_in;
            std::memcpy(&read_in, args, sizeof read_in);
            uint64_t size = file.content.size();
            uint64_t from = std::min<uint64_t>(read_in.offset, size);
            uint64_t to = std::min<uint64_t>(from + read_in.size, size);
            if (from < file.bad_to && to > file.bad_from) return reply(fd, in.unique, EIO);
            return reply(fd, in.unique, 0, file.content.data() + from, to - from);
        }
        case FUSE_READDIR: return reply(fd, in.unique, 0);
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_ACCESS: return reply(fd, in.unique, 0);
        case FUSE_STATFS: {
            fuse_statfs_out out;
            std::memset(&out, 0, sizeof out);
            out.st.bsize = 4096;
            out.st.namelen = 255;
            return reply(fd, in.unique, 0, &out, sizeof out);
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
        case FUSE_LINK: return reply(fd, in.unique, EROFS);
        default: return reply(fd, in.unique, ENOSYS);
    }
}

void serve(FaultyMount* mount) {
    std::vector<char> buffer(REQUEST_BUFFER);
    while (!mount->stop) {
        pollfd p{mount->fd, POLLIN, 0};
        int ready = poll(&p, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = read(mount->fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
        answer(mount->fd, mount->file, buffer.data());
    }
}

}  // namespace

FaultyMount::FaultyMount(const std::string& where, FaultyFile served)
    : mountpoint(where), file(std::move(served)) {
    fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return;
    }
    std::string data = "fd=" + std::to_string(fd) +
                       ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                       ",group_id=" + std::to_string(getgid());
    if (mount("halvorn-test", mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV | MS_RDONLY,
              data.c_str()) != 0) {
        error = std::string("a FUSE file system cannot be mounted here (") + std::strerror(errno) +
                "; it needs root)";
        close(fd);
        fd = -1;
        return;
    }
    server = std::thread(serve, this);
}

FaultyMount::~FaultyMount() {
    if (fd < 0) return;
    // The kernel sends no request at the unmount of such a file system, and
    // the server ends at the next turn of its loop.
    umount2(mountpoint.c_str(), MNT_DETACH);
    stop = true;
    server.join();
    close(fd);
}

}  // namespace th
