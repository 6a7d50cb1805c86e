// File helpers: descriptors, the read window, copies, paths and directory walks.

#include "fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "platform.h"

// ---- Descriptors ---------------------------------------------------------------------------

TFd& TFd::operator=(TFd&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) os_close(fd);
        fd = other.release();
    }
    return *this;
}

TFd::~TFd() {
    if (fd >= 0) os_close(fd);
}

int TFd::release() noexcept {
    int f = fd;
    fd = -1;
    return f;
}

// ---- The read window -----------------------------------------------------------------------

void window_open(TReadWindow& w, int fd, uint64_t size) {
    w.fd = fd;
    w.size = size;
    w.window_start = 0;
    w.window_length = 0;
    w.read_error = 0;
}

namespace {

// Obtains the window's memory: as large as the file, up to READ_WINDOW_SIZE.
// Throws std::bad_alloc.
void window_reserve(TReadWindow& w) {
    // An empty vector is the sign that no memory was obtained yet, so later calls cost nothing.
    // The lower bound of 1 keeps that true for an empty file: size 0 gives 1 byte, 5000 gives
    // 5000, and 3 MiB gives 1 MiB.
    if (w.window.empty())
        w.window.resize(static_cast<size_t>(std::clamp<uint64_t>(w.size, 1, READ_WINDOW_SIZE)));
}

// How many bytes the window holds from `offset`: 0 when `offset` lies
// outside it.
uint64_t window_has(const TReadWindow& w, uint64_t offset) {
    if (offset < w.window_start || offset - w.window_start > w.window_length) return 0;
    return w.window_length - (offset - w.window_start);
}

// Reads into the window from `start`, up to `limit` bytes and as far as the
// file goes; false when a read failed (the data then ends there).
bool fill_from(TReadWindow& w, uint64_t start, size_t limit) {
    w.window_start = start;
    limit = std::min(limit, w.window.size());
    TOsTransfer got = os_read_exact_at(w.fd, w.window.data(), limit, start);
    w.window_length = static_cast<size_t>(got.count);
    if (got.error == 0) return true;
    if (w.read_error == 0) w.read_error = got.error;
    return false;
}

// Fills the window for the `need` bytes at `offset` (which the file holds),
// as window_read_ahead tells.
void window_fill(TReadWindow& w, uint64_t offset, size_t need) {
    window_reserve(w);
    uint64_t half = w.window.size() / 2;
    uint64_t start = offset;
    if (w.window_length > 0 && offset < w.window_start) start = offset > half ? offset - half : 0;
    if (fill_from(w, start, w.window.size())) return;
    if (window_has(w, offset) < need) fill_from(w, offset, need);
}

}  // namespace

TReadAhead window_read_ahead(TReadWindow& w, uint64_t offset, size_t min) {
    uint64_t in_file = offset < w.size ? w.size - offset : 0;
    uint64_t present = std::min<uint64_t>(min, in_file);
    if (window_has(w, offset) < present) window_fill(w, offset, static_cast<size_t>(present));
    TReadAhead ahead;
    ahead.available = std::min(window_has(w, offset), in_file);
    if (ahead.available > 0) ahead.bytes = w.window.data() + (offset - w.window_start);
    if (ahead.available < present) ahead.error = w.read_error;
    return ahead;
}

// ---- Reads, writes and copies --------------------------------------------------------------

namespace {

// Copies the rest of a copy_range that the kernel did not take, from `in`
// at `offset` + copied.count, through `buffer`. The reads and writes by
// hand tell a failed read from a failed write, which the kernel's copy does
// not.
void copy_by_hand(int in, uint64_t offset, uint64_t length, int out, unsigned char* buffer,
                  size_t buffer_size, TCopied& copied) {
    while (copied.count < length) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(length - copied.count, buffer_size));
        TOsTransfer got = os_read_exact_at(in, buffer, step, offset + copied.count);
        TOsResult written = os_write_all(out, buffer, static_cast<size_t>(got.count));
        if (!written.ok()) {
            copied = TCopied{TCopy::write_failed, written.error, copied.count};
            return;
        }
        copied.count += got.count;
        if (got.error != 0) {
            copied = TCopied{TCopy::read_failed, got.error, copied.count};
            return;
        }
        if (got.count < step) {
            copied.end = TCopy::end_of_input;
            return;
        }
    }
}

}  // namespace

TCopied copy_range(int in, uint64_t offset, uint64_t length, int out, unsigned char* buffer,
                   size_t buffer_size) {
    TOsTransfer kernel = os_copy_file_range(in, offset, out, length);
    TCopied copied{TCopy::done, 0, kernel.count};
    // A failure of the kernel's copy, or its absence, sends the rest through
    // the buffer, which finds out which side failed.
    if (kernel.error != 0) copy_by_hand(in, offset, length, out, buffer, buffer_size, copied);
    else if (copied.count < length) copied.end = TCopy::end_of_input;
    return copied;
}

TCopied window_copy(TReadWindow& w, uint64_t offset, uint64_t length, int out) {
    if (length <= READ_WINDOW_SIZE / 2 || window_has(w, offset) >= length) {
        TReadAhead ahead = window_read_ahead(w, offset, static_cast<size_t>(length));
        uint64_t got = std::min(ahead.available, length);
        TOsResult written = os_write_all(out, ahead.bytes, static_cast<size_t>(got));
        if (!written.ok()) return TCopied{TCopy::write_failed, written.error, 0};
        if (ahead.error != 0) return TCopied{TCopy::read_failed, ahead.error, got};
        return TCopied{got < length ? TCopy::end_of_input : TCopy::done, 0, got};
    }
    // A long sound: the kernel copies it, or it goes through the window's
    // memory in chunks, after which the window holds nothing.
    window_reserve(w);
    TCopied copied = copy_range(w.fd, offset, length, out, w.window.data(), w.window.size());
    w.window_start = 0;
    w.window_length = 0;
    return copied;
}

// ---- Syncs ---------------------------------------------------------------------------------

TOsResult sync_directory(int fd) {
    TOsResult synced = os_sync_directory(fd);
    return synced.error == EINVAL ? TOsResult{} : synced;
}

// ---- Whole files ---------------------------------------------------------------------------

TOsResult read_whole_file(const std::string& name, std::string& text, bool& regular) {
    TOsOpen opened = os_open_read(name, true);
    if (!opened.ok()) return TOsResult{opened.error};
    TFd fd(opened.fd);
    TFileStatus st;
    TOsResult statused = os_file_status(fd.fd, st);
    if (!statused.ok()) return statused;
    if (st.kind == TFileKind::directory) return TOsResult{EISDIR};
    regular = st.kind == TFileKind::regular;
    if (regular) text.reserve(static_cast<size_t>(st.size));
    char chunk[1 << 16];
    for (;;) {
        TOsTransfer got = os_read_exact(fd.fd, chunk, sizeof chunk);
        text.append(chunk, static_cast<size_t>(got.count));
        if (got.error != 0) return TOsResult{got.error};
        if (got.count < sizeof chunk) return TOsResult{};
    }
}

// ---- Paths ---------------------------------------------------------------------------------

namespace {

// The path of `found`, or nothing when it failed.
std::optional<std::string> path_or_nothing(TOsPath found) {
    if (!found.ok()) return std::nullopt;
    return std::move(found.path);
}

}  // namespace

std::optional<std::string> canonical_path(const std::string& path) {
    return path_or_nothing(os_canonical_path(path));
}

std::optional<std::string> current_directory() { return path_or_nothing(os_current_directory()); }

std::string canonical_path_or_same(const std::string& path) {
    std::optional<std::string> resolved = canonical_path(path);
    return resolved ? *resolved : path;
}

bool same_file(const std::string& a, const std::string& b) {
    TFileStatus sa, sb;
    if (os_status(a, sa).ok() && os_status(b, sb).ok() && os_same_identity(sa, sb)) return true;
    return os_same_name(canonical_path_or_same(a), canonical_path_or_same(b));
}

size_t last_separator(std::string_view path) {
    // `i` is one past the place tested, so the unsigned counter stops at 0 without wrapping and an
    // empty path skips the loop. For "a/b/c" the match comes at i = 4, which returns 3.
    for (size_t i = path.size(); i > 0; --i)
        if (os_is_separator(path[i - 1])) return i - 1;
    return std::string_view::npos;
}

char separator_of(std::string_view path) {
    size_t at = last_separator(path);
    return at == std::string_view::npos ? '/' : path[at];
}

std::string directory_of(const std::string& path) {
    size_t root = os_root_length(path);
    size_t slash = last_separator(path);
    // A separator inside the root does not split off a file name: "/a.snd" gives "/", "x/a.snd"
    // gives "x" and "a.snd" gives ".".
    if (slash == std::string::npos || slash < root) return root > 0 ? path.substr(0, root) : ".";
    return path.substr(0, std::max(slash, root));
}

std::string path_in(const std::string& dir, std::string_view path) {
    // An absolute path stands alone, and `dir` is ignored.
    if (os_root_length(path) > 0) return std::string(path);
    std::string joined = dir;
    if (joined.empty() || !os_is_separator(joined.back())) joined += separator_of(dir);
    joined.append(path.data(), path.size());
    return joined;
}

bool lies_in_directory(const std::string& path, const std::string& directory) {
    size_t slash = last_separator(path);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    // A directory that does not exist holds no file, nor can one be created in it.
    TOsPath resolved = os_canonical_path(directory_of(path));
    if (!resolved.ok()) return resolved.error == ENOENT || resolved.error == ENOTDIR;
    const std::string& dir = resolved.path;
    std::string top = canonical_path_or_same(directory);
    if (os_root_length(top) == top.size()) return dir.compare(0, top.size(), top) == 0;
    return dir == top || (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0 &&
                          os_is_separator(dir[top.size()]));
}

// ---- Directory walks -------------------------------------------------------------------

bool is_directory(const std::string& path) {
    TFileStatus st;
    return os_status(path, st).ok() && st.kind == TFileKind::directory;
}

namespace {

// What a directory entry is to the walk, from its kind where the directory
// tells it, else from its status.
enum class TEntryKind { directory, file, skipped };

TEntryKind entry_kind(const std::string& path, const TDirectoryEntry& entry) {
    TFileStatus st;
    TFileKind kind = entry.kind;
    if (!entry.kind_known) {
        if (!os_link_status(path, st).ok()) return TEntryKind::file;  // the check will say why
        kind = st.kind;
    }
    if (kind == TFileKind::directory) return TEntryKind::directory;
    if (kind == TFileKind::symlink && os_status(path, st).ok() && st.kind == TFileKind::directory)
        return TEntryKind::skipped;  // a link to a directory is not followed
    return TEntryKind::file;
}

}  // namespace

std::vector<TFoundFile> find_files(const std::string& root, bool (*keep)(const char* name)) {
    std::vector<TFoundFile> found;
    // The directories are walked in the byte order of their paths, each
    // path longer than the one that led to it: a directory met twice is
    // walked under the first of its paths.
    std::set<std::string> pending{root};
    std::set<std::pair<uint64_t, uint64_t>> walked;
    while (!pending.empty()) {
        std::string dir = std::move(pending.extract(pending.begin()).value());
        TFileStatus st;
        std::vector<TDirectoryEntry> entries;
        TOsListing listed = os_list_directory(dir, st, entries);
        if (!listed.opened) {
            found.push_back(TFoundFile{std::move(dir), listed.error});
            continue;
        }
        if (!walked.insert({st.device, st.index}).second) continue;
        std::string prefix =
            dir.empty() || os_is_separator(dir.back()) ? dir : dir + separator_of(dir);
        for (const TDirectoryEntry& entry : entries) {
            std::string path = prefix + entry.name;
            switch (entry_kind(path, entry)) {
                case TEntryKind::directory: pending.insert(std::move(path)); break;
                case TEntryKind::file:
                    if (keep(entry.name.c_str())) found.push_back(TFoundFile{std::move(path), 0});
                    break;
                case TEntryKind::skipped: break;
            }
        }
        if (listed.error != 0) found.push_back(TFoundFile{dir, listed.error});
    }
    std::sort(found.begin(), found.end(),
              [](const TFoundFile& a, const TFoundFile& b) { return a.path < b.path; });
    return found;
}
