// The packing engine: reads a listing, then writes the header and, for each
// entry in listing order, its sub-header and the WAV file's bytes.
//
// A listing is the text halvorn writes. Lines that begin with ";" are
// comments; the first other line names the archive, and the others come in
// threes: a WAV path, a group number, a sample number. After the last entry,
// "; ElecbyteSnd X.Y" and "; N sounds" give the version, and the "; " lines
// that follow, up to "; End of output text", the archive's comment.
//
// The archive is written under no name (or a hidden temporary one) in its
// own directory and named only once it is complete; an existing file is
// never replaced.

#include "pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halvorn.h"

namespace {

// The largest archive: every offset is an unsigned 32-bit number.
constexpr uint64_t MOST_ARCHIVE_BYTES = 0xFFFFFFFFu;
// WAV files up to this size go through the output buffer; longer ones are
// copied by the kernel where it can.
constexpr size_t SMALL_WAV = 1 << 19;
constexpr size_t BUFFER_SIZE = 1 << 20;

constexpr std::string_view VERSION_PREFIX = "; ElecbyteSnd ";
constexpr std::string_view SOUNDS_SUFFIX = " sounds";
constexpr std::string_view END_LINE = "; End of output text";
constexpr std::string_view COMMENT_PREFIX = "; ";

// A line as a message quotes it: at most 60 bytes, control bytes as \xHH.
std::string quoted(std::string_view text) {
    constexpr size_t MOST = 60;
    std::string q = "\"";
    for (size_t i = 0; i < text.size() && i < MOST; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            q += hex;
        } else {
            q += static_cast<char>(c);
        }
    }
    q += text.size() > MOST ? "...\"" : "\"";
    return q;
}

bool fail(TListingError& error, size_t line, std::string message) {
    error.line = line;
    error.message = std::move(message);
    return false;
}

// Parses digits only (no sign) up to `most`. 1, 0 (not digits), -1 (too large).
int parse_digits(std::string_view text, uint64_t most, uint64_t& value) {
    if (text.empty()) return 0;
    uint64_t v = 0;
    bool large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        if (!large) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > most) large = true;
        }
    }
    if (large) return -1;
    value = v;
    return 1;
}

// "; ElecbyteSnd X.Y": 1 with the version, 0 another line, -1 a number
// beyond 65535.
int match_version_line(std::string_view line, uint16_t& high, uint16_t& low) {
    if (line.substr(0, VERSION_PREFIX.size()) != VERSION_PREFIX) return 0;
    std::string_view rest = line.substr(VERSION_PREFIX.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return 0;
    uint64_t h = 0, l = 0;
    int rh = parse_digits(rest.substr(0, dot), 0xFFFF, h);
    int rl = parse_digits(rest.substr(dot + 1), 0xFFFF, l);
    if (rh == 0 || rl == 0) return 0;
    if (rh < 0 || rl < 0) return -1;
    high = static_cast<uint16_t>(h);
    low = static_cast<uint16_t>(l);
    return 1;
}

// "; N sounds": 1, 0 another line, -1 a count beyond 4294967295.
int match_count_line(std::string_view line) {
    if (line.substr(0, COMMENT_PREFIX.size()) != COMMENT_PREFIX ||
        line.size() < COMMENT_PREFIX.size() + SOUNDS_SUFFIX.size() ||
        line.substr(line.size() - SOUNDS_SUFFIX.size()) != SOUNDS_SUFFIX)
        return 0;
    uint64_t n = 0;
    return parse_digits(line.substr(COMMENT_PREFIX.size(),
                                    line.size() - COMMENT_PREFIX.size() - SOUNDS_SUFFIX.size()),
                        MOST_ARCHIVE_BYTES, n);
}

// The line that starts at `position`, without its line feed; moves
// `position` past it.
std::string_view next_line(const std::string& text, size_t& position) {
    const char* start = text.data() + position;
    const void* nl = std::memchr(start, '\n', text.size() - position);
    size_t length =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : text.size() - position;
    position += length + (nl ? 1 : 0);
    return std::string_view(start, length);
}

// A path line names a file: it is not empty, and holds no zero byte (the
// system would read the name only up to it).
bool check_path_line(std::string_view line, size_t number, const char* what, TListingError& error) {
    if (line.empty()) return fail(error, number, std::string("Empty ") + what);
    if (line.find('\0') != std::string_view::npos)
        return fail(error, number, std::string("Zero byte in the ") + what);
    return true;
}

struct TLine {
    std::string_view text;
    size_t number;
};

// The version and comment from the comment lines after the last entry.
bool parse_summary(const std::vector<TLine>& lines, size_t last_number, TListing& listing,
                   TListingError& error) {
    size_t version = lines.size();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        uint16_t high = 0, low = 0;
        int v = match_version_line(lines[i].text, high, low);
        if (v == 0) continue;
        int c = match_count_line(lines[i + 1].text);
        if (c == 0) continue;
        if (v < 0)
            return fail(error, lines[i].number,
                        "Version number out of range (0 to 65535) in " + quoted(lines[i].text));
        if (c < 0)
            return fail(
                error, lines[i + 1].number,
                "Sound count out of range (0 to 4294967295) in " + quoted(lines[i + 1].text));
        listing.version_high = high;
        listing.version_low = low;
        version = i;
        break;
    }
    if (version == lines.size()) return true;  // version 1.0, no comment

    size_t end = lines.size();
    for (size_t j = lines.size(); j-- > version + 2;) {
        if (lines[j].text == END_LINE) {
            end = j;
            break;
        }
    }
    if (end == lines.size())
        return fail(error, last_number + 1,
                    "Missing \"; End of output text\" after the archive comment");

    // Each "; " line is a line of the comment; the lines are joined with line feeds.
    std::string& comment = listing.comment;
    bool first = true;
    for (size_t k = version + 2; k < end; ++k) {
        std::string_view text = lines[k].text;
        if (text.substr(0, COMMENT_PREFIX.size()) != COMMENT_PREFIX) continue;
        text.remove_prefix(COMMENT_PREFIX.size());
        if (text.find('\0') != std::string_view::npos)
            return fail(error, lines[k].number, "Zero byte in the archive comment");
        size_t length = comment.size() + (first ? 0 : 1) + text.size();
        if (length > SND_COMMENT_SIZE)
            return fail(error, lines[k].number,
                        "The archive comment is longer than 488 bytes (" + std::to_string(length) +
                            " bytes up to this line)");
        if (!first) comment += '\n';
        comment.append(text.data(), text.size());
        first = false;
    }
    return true;
}

}  // namespace

int parse_number(std::string_view text, uint32_t& value) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    uint64_t v = 0;
    int r = parse_digits(text, negative ? 0x80000000u : MOST_ARCHIVE_BYTES, v);
    if (r <= 0) return r;
    value = negative ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
    return 1;
}

bool parse_listing(TListing& listing, TListingError& error) {
    const std::string& text = listing.text;
    listing.entries.clear();
    listing.version_high = 1;
    listing.version_low = 0;
    listing.comment.clear();

    enum class TWant { archive, path, group, sample };
    TWant want = TWant::archive;
    TListingEntry entry;
    size_t position = 0;
    size_t number = 0;
    size_t after_entries = 0;  // where the lines after the last entry begin
    size_t entries_end_number = 0;
    size_t end_line = 0;  // the last "; End of output text" so far
    while (position < text.size()) {
        std::string_view line = next_line(text, position);
        ++number;
        if (!line.empty() && line[0] == ';') {
            if (line == END_LINE) end_line = number;
            continue;
        }
        // An entry after the end of a listing would leave the version and
        // comment before it unread.
        if (end_line != 0)
            return fail(error, number,
                        "A line after \"; End of output text\" (line " + std::to_string(end_line) +
                            "); entries belong before the \"; ElecbyteSnd\" line");

        switch (want) {
            case TWant::archive:
                if (!check_path_line(line, number, "archive name", error)) return false;
                listing.archive = line;
                listing.archive_line = number;
                want = TWant::path;
                break;
            case TWant::path:
                if (!check_path_line(line, number, "WAV path", error)) return false;
                entry.path = line;
                entry.line = number;
                want = TWant::group;
                break;
            case TWant::group:
            case TWant::sample: {
                const char* what = want == TWant::group ? "group" : "sample";
                uint32_t value = 0;
                int r = parse_number(line, value);
                if (r == 0)
                    return fail(error, number,
                                std::string("Malformed ") + what + " number " + quoted(line) +
                                    " (a decimal number is expected)");
                if (r < 0)
                    return fail(error, number,
                                std::string(want == TWant::group ? "Group" : "Sample") +
                                    " number " + quoted(line) +
                                    " out of range (-2147483648 to 4294967295)");
                if (want == TWant::group) {
                    entry.group = value;
                    want = TWant::sample;
                } else {
                    entry.sample = value;
                    listing.entries.push_back(entry);
                    want = TWant::path;
                }
                break;
            }
        }
        after_entries = position;
        entries_end_number = number;
    }

    switch (want) {
        case TWant::archive: return fail(error, number + 1, "Missing archive name");
        case TWant::group:
            return fail(
                error, number + 1,
                "Missing group number of the WAV file of line " + std::to_string(entry.line));
        case TWant::sample:
            return fail(
                error, number + 1,
                "Missing sample number of the WAV file of line " + std::to_string(entry.line));
        case TWant::path: break;
    }

    // The comment lines after the last entry.
    std::vector<TLine> lines;
    size_t line_number = entries_end_number;
    position = after_entries;
    while (position < text.size()) lines.push_back({next_line(text, position), ++line_number});
    return parse_summary(lines, number, listing, error);
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string path_in(const std::string& dir, std::string_view path) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    std::string joined = dir;
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined.append(path.data(), path.size());
    return joined;
}

bool lies_in_directory(const std::string& path, const std::string& directory) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    // A directory that does not exist holds no file, nor can one be created in it.
    char* resolved = canonicalize_file_name(directory_of(path).c_str());
    if (!resolved) return errno == ENOENT || errno == ENOTDIR;
    std::string dir(resolved);
    std::free(resolved);
    std::string top = canonical_path_or_same(directory);
    if (top == "/") return true;
    return dir == top || dir.compare(0, top.size() + 1, top + "/") == 0;
}

// ---- The archive file ----------------------------------------------------------------

namespace {

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool archive_create(TArchiveFile& file, const std::string& archive, bool allow_unnamed) {
    file.directory = directory_of(archive);
    file.temporary.clear();
    if (allow_unnamed) {
        // An unnamed file is given its name through /proc; without /proc
        // (or unnamed files), a named temporary file does.
        file.fd = open(file.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (file.fd >= 0) {
            if (access(fd_link(file.fd).c_str(), F_OK) == 0) return true;
            close(file.fd);
            file.fd = -1;
        }
    }
    std::string name = path_in(file.directory, ".halvorn-pack.XXXXXX");
    file.fd = mkostemp(name.data(), O_CLOEXEC);
    if (file.fd < 0) return false;
    file.temporary = name;
    // mkostemp creates the file for its owner only; give it the mode a new file gets.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.fd, 0666 & ~mask) != 0) {
        int saved = errno;
        archive_discard(file);
        errno = saved;
        return false;
    }
    return true;
}

bool archive_commit(TArchiveFile& file, const std::string& archive) {
    int saved = 0;
    if (file.temporary.empty()) {
        if (linkat(AT_FDCWD, fd_link(file.fd).c_str(), AT_FDCWD, archive.c_str(),
                   AT_SYMLINK_FOLLOW) != 0) {
            saved = errno;
            archive_discard(file);
            errno = saved;
            return false;
        }
        int fd = file.fd;
        file.fd = -1;
        if (close(fd) != 0) {
            saved = errno;
            unlink(archive.c_str());
            errno = saved;
            return false;
        }
        return true;
    }

    int fd = file.fd;
    file.fd = -1;
    bool ok = close(fd) == 0;
    if (ok && renameat2(AT_FDCWD, file.temporary.c_str(), AT_FDCWD, archive.c_str(),
                        RENAME_NOREPLACE) != 0) {
        // Without renameat2 here, a hard link refuses an existing name as well.
        ok = (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
             link(file.temporary.c_str(), archive.c_str()) == 0;
        if (ok) ok = unlink(file.temporary.c_str()) == 0 || errno == ENOENT;
        if (ok) {
            file.temporary.clear();
            return true;
        }
    } else if (ok) {
        file.temporary.clear();
        return true;
    }
    saved = errno;
    archive_discard(file);
    errno = saved;
    return false;
}

void archive_discard(TArchiveFile& file) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    if (!file.temporary.empty()) unlink(file.temporary.c_str());
    file.temporary.clear();
}

// ---- Packing -------------------------------------------------------------------------

namespace {

// Discards the archive file unless it was committed.
struct ArchiveGuard {
    TArchiveFile& file;
    ~ArchiveGuard() { archive_discard(file); }
};

// The archive's bytes on their way out: small records and WAV files gather
// in the buffer, which is written when full.
struct TArchiveWriter {
    int fd = -1;
    std::vector<unsigned char> buffer;
    size_t used = 0;
    uint64_t size = 0;  // bytes of the archive so far, buffered ones included
};

bool writer_flush(TArchiveWriter& w) {
    bool ok = write_all(w.fd, w.buffer.data(), w.used);
    w.used = 0;
    return ok;
}

// Reads up to `length` bytes; the count read, or -1 on an error.
ssize_t read_full(int fd, unsigned char* dst, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, dst + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Reads the whole listing; `regular` tells whether it is a file (else a
// pipe or a device).
bool read_listing(const std::string& name, std::string& text, bool& regular) {
    Fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return false;
    struct stat st;
    if (fstat(fd.fd, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    regular = S_ISREG(st.st_mode);
    if (regular) text.reserve(static_cast<size_t>(st.st_size));
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = read(fd.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(chunk, static_cast<size_t>(n));
    }
}

void listing_message(const std::string& listing, size_t line, const std::string& text) {
    fprintf(stderr, "Error: %s:%zu: %s.\n", listing.c_str(), line, text.c_str());
}

// What went wrong with one WAV file.
enum class TWavFailure { none, read, not_regular, changed, too_large, write };

// Whether a WAV file of status `st` can follow `size` bytes of archive;
// `next` receives the archive's size with it.
TWavFailure check_wav(const struct stat& st, uint64_t size, uint64_t& next) {
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return TWavFailure::read;
    }
    if (!S_ISREG(st.st_mode)) return TWavFailure::not_regular;
    uint64_t length = static_cast<uint64_t>(st.st_size);
    next = size + SND_SUBHEADER_SIZE + length;
    if (length > MOST_ARCHIVE_BYTES || next > MOST_ARCHIVE_BYTES) return TWavFailure::too_large;
    return TWavFailure::none;
}

// Appends one entry: its sub-header and the WAV file's bytes.
TWavFailure append_wav(TArchiveWriter& w, const TListingEntry& entry, int wav) {
    struct stat st;
    if (fstat(wav, &st) != 0) return TWavFailure::read;
    uint64_t next = 0;
    TWavFailure checked = check_wav(st, w.size, next);
    if (checked != TWavFailure::none) return checked;
    uint64_t length = static_cast<uint64_t>(st.st_size);

    TSndSubHeader sub;
    sub.offset_next = static_cast<uint32_t>(next);
    sub.file_length = static_cast<uint32_t>(length);
    sub.group = entry.group;
    sub.sample = entry.sample;

    if (w.buffer.size() - w.used < SND_SUBHEADER_SIZE + std::min<uint64_t>(length, SMALL_WAV) &&
        !writer_flush(w))
        return TWavFailure::write;
    encode_snd_subheader(sub, w.buffer.data() + w.used);
    w.used += SND_SUBHEADER_SIZE;

    if (length <= SMALL_WAV) {
        ssize_t n = read_full(wav, w.buffer.data() + w.used, static_cast<size_t>(length));
        if (n < 0) return TWavFailure::read;
        if (static_cast<uint64_t>(n) < length) return TWavFailure::changed;
        w.used += static_cast<size_t>(length);
    } else {
        if (!writer_flush(w)) return TWavFailure::write;
        uint64_t at = 0;
        uint64_t left = length;
        switch (kernel_copy(wav, at, left, w.fd)) {
            case TKernelCopy::done: break;
            case TKernelCopy::end_of_input: return TWavFailure::changed;
            case TKernelCopy::failed: return TWavFailure::write;
            case TKernelCopy::unsupported:
                if (lseek(wav, static_cast<off_t>(at), SEEK_SET) < 0) return TWavFailure::read;
                while (left > 0) {
                    size_t step = static_cast<size_t>(std::min<uint64_t>(left, w.buffer.size()));
                    ssize_t n = read_full(wav, w.buffer.data(), step);
                    if (n < 0) return TWavFailure::read;
                    if (static_cast<size_t>(n) < step) return TWavFailure::changed;
                    w.used = step;
                    if (!writer_flush(w)) return TWavFailure::write;
                    left -= step;
                }
                break;
        }
    }
    w.size = next;
    return TWavFailure::none;
}

// Reports a failure of the WAV file of `entry`; 1, the run's status.
int report_wav_failure(const std::string& listing, const TListingEntry& entry, TWavFailure failure,
                       int error) {
    std::string shown(entry.path);
    switch (failure) {
        case TWavFailure::read:
            listing_message(listing, entry.line,
                            "Can't read WAV file " + shown + ": " + strerror(error));
            break;
        case TWavFailure::not_regular:
            listing_message(listing, entry.line,
                            "Can't read WAV file " + shown + ": Not a regular file");
            break;
        case TWavFailure::changed:
            listing_message(listing, entry.line,
                            "The WAV file " + shown + " changed while it was read");
            break;
        case TWavFailure::too_large:
            listing_message(listing, entry.line,
                            "With the WAV file " + shown +
                                ", the archive would exceed 4294967295 bytes, the most "
                                "that its 32-bit offsets can address");
            break;
        case TWavFailure::none:
        case TWavFailure::write: break;
    }
    return 1;
}

// The archive's name is taken (before the run, or by the time it ends); 1.
int report_existing_archive(const std::string& archive) {
    fprintf(stderr, "Error: The archive %s exists already; it is not overwritten.\n",
            archive.c_str());
    return 1;
}

}  // namespace

int pack_archive(const TPackOptions& options) {
    const std::string& listing_name = *options.listing;
    TListing listing;
    bool regular = true;
    if (!read_listing(listing_name, listing.text, regular)) {
        fprintf(stderr, "Error: Can't read listing file %s: %s.\n", listing_name.c_str(),
                strerror(errno));
        return 1;
    }
    TListingError error;
    if (!parse_listing(listing, error)) {
        listing_message(listing_name, error.line, error.message);
        return 1;
    }

    // Relative paths of the listing are relative to its own directory; those
    // of a listing read from a pipe (/dev/stdin, say) to the current one.
    std::string base =
        regular ? directory_of(canonical_path_or_same(listing_name)) : std::string(".");
    std::string archive = options.output ? *options.output : path_in(base, listing.archive);
    // A listing may come from anyone: the archive it names is only created
    // in its own directory or below; elsewhere the user names it with -o.
    if (!options.output && !lies_in_directory(archive, base)) {
        listing_message(
            listing_name, listing.archive_line,
            "The archive name " + quoted(listing.archive) +
                " does not name a file in the listing's directory or below; name the archive with "
                "-o");
        return 1;
    }

    struct stat st;
    if (lstat(archive.c_str(), &st) == 0) return report_existing_archive(archive);
    // Every WAV file is looked at before anything is written, so that a
    // missing one or an archive too large for its offsets is refused at once.
    std::string wav_path;
    uint64_t size = SND_HEADER_SIZE;
    for (const TListingEntry& entry : listing.entries) {
        wav_path = path_in(base, entry.path);
        struct stat wav_st;
        TWavFailure failure = stat(wav_path.c_str(), &wav_st) != 0 ? TWavFailure::read
                                                                   : check_wav(wav_st, size, size);
        if (failure != TWavFailure::none)
            return report_wav_failure(listing_name, entry, failure, errno);
    }

    TArchiveFile file;
    if (archive.empty()) errno = ENOENT;  // no file has that name
    if (archive.empty() || !archive_create(file, archive)) {
        fprintf(stderr, "Error: Can't create archive %s: %s.\n", archive.c_str(), strerror(errno));
        return 1;
    }
    ArchiveGuard guard{file};

    TArchiveWriter w;
    w.fd = file.fd;
    w.buffer.resize(BUFFER_SIZE);

    TSndHeader header;
    std::memcpy(header.signature, SND_SIGNATURE, std::strlen(SND_SIGNATURE) + 1);
    header.version_high = listing.version_high;
    header.version_low = listing.version_low;
    header.nb_sounds =
        static_cast<uint32_t>(std::min<size_t>(listing.entries.size(), MOST_ARCHIVE_BYTES));
    header.offset_start = SND_HEADER_SIZE;
    std::memcpy(header.comment, listing.comment.data(), listing.comment.size());
    encode_snd_header(header, w.buffer.data());
    w.used = SND_HEADER_SIZE;
    w.size = SND_HEADER_SIZE;

    auto write_failed = [&]() {
        fprintf(stderr, "Error: Can't write archive %s: %s.\n", archive.c_str(), strerror(errno));
        return 1;
    };

    for (const TListingEntry& entry : listing.entries) {
        wav_path = path_in(base, entry.path);
        // O_NONBLOCK: a FIFO named by the listing must not block the open.
        Fd wav(open(wav_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        TWavFailure failure = wav.fd < 0 ? TWavFailure::read : append_wav(w, entry, wav.fd);
        if (failure == TWavFailure::write) return write_failed();
        if (failure != TWavFailure::none)
            return report_wav_failure(listing_name, entry, failure, errno);
    }
    if (!writer_flush(w)) return write_failed();

    if (!archive_commit(file, archive)) {
        if (errno == EEXIST) return report_existing_archive(archive);
        return write_failed();
    }
    return 0;
}
