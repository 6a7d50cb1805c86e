// The packing engine: reads a listing (listing.h), then writes the header
// and, for each entry in listing order, its sub-header and the WAV file's
// bytes.
//
// The archive is written under no name (or a hidden temporary one) in its
// own directory and named only once it is complete; an existing file is
// replaced only under -f, and then in one rename, so that a run that fails
// or is killed leaves the old archive as it was.

#include "pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "fileio.h"
#include "listing.h"
#include "snd_format.h"
#include "wav_format.h"

namespace {

// WAV files up to this size go through the output buffer; longer ones are
// copied by the kernel where it can.
constexpr size_t SMALL_WAV = 1 << 19;
constexpr size_t BUFFER_SIZE = 1 << 20;

// ---- The archive file ----------------------------------------------------------------

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

constexpr const char* TEMPORARY_TEMPLATE = ".halvorn-pack.XXXXXX";

// Gives the unnamed file a hidden name in its directory, from which a
// rename can put it in the place of an existing file.
bool name_unnamed(TArchiveFile& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkostemp picks a free name; the link takes it once it is free again.
        std::string name = path_in(file.directory, TEMPORARY_TEMPLATE);
        Fd reserved(mkostemp(name.data(), O_CLOEXEC));
        if (reserved.fd < 0 || unlink(name.c_str()) != 0) return false;
        if (linkat(AT_FDCWD, fd_link(file.fd.fd).c_str(), AT_FDCWD, name.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
            file.temporary = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool archive_create(TArchiveFile& file, const std::string& archive, bool allow_unnamed) {
    file.directory = directory_of(archive);
    file.temporary.clear();
    if (allow_unnamed) {
        // An unnamed file is given its name through /proc; without /proc
        // (or unnamed files), a named temporary file does.
        file.fd = Fd(open(file.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (file.fd.fd >= 0) {
            if (access(fd_link(file.fd.fd).c_str(), F_OK) == 0) return true;
            file.fd = Fd();
        }
    }
    std::string name = path_in(file.directory, TEMPORARY_TEMPLATE);
    file.fd = Fd(mkostemp(name.data(), O_CLOEXEC));
    if (file.fd.fd < 0) return false;
    file.temporary = name;
    // mkostemp creates the file for its owner only; give it the mode a new file gets.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.fd.fd, 0666 & ~mask) != 0) {
        int saved = errno;
        archive_discard(file);
        errno = saved;
        return false;
    }
    return true;
}

namespace {

// Commits an unnamed file: links it to `archive`, which must be free, and
// closes it. False (errno set) when either fails; after a failed close the
// link is removed again.
bool link_unnamed(TArchiveFile& file, const std::string& archive) {
    if (linkat(AT_FDCWD, fd_link(file.fd.fd).c_str(), AT_FDCWD, archive.c_str(),
               AT_SYMLINK_FOLLOW) != 0)
        return false;
    if (close(file.fd.release()) != 0) {
        int saved = errno;
        unlink(archive.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// Commits a named temporary file: closes it and renames it to `archive`,
// over the file of that name under `replace`, else only to a free name.
// False (errno set) when that fails.
bool rename_temporary(TArchiveFile& file, const std::string& archive, bool replace) {
    if (close(file.fd.release()) != 0) return false;
    if (replace) return rename(file.temporary.c_str(), archive.c_str()) == 0;
    if (renameat2(AT_FDCWD, file.temporary.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) ==
        0)
        return true;
    // Without renameat2 here, a hard link refuses an existing name as well.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    return link(file.temporary.c_str(), archive.c_str()) == 0 &&
           (unlink(file.temporary.c_str()) == 0 || errno == ENOENT);
}

}  // namespace

bool archive_commit(TArchiveFile& file, const std::string& archive, bool replace) {
    // An unnamed file can only be linked to a free name: to replace a file,
    // it is given a hidden name first, and renamed from there.
    bool committed = false;
    if (file.temporary.empty() && !replace) committed = link_unnamed(file, archive);
    else if (!file.temporary.empty() || name_unnamed(file))
        committed = rename_temporary(file, archive, replace);
    if (committed) {
        file.temporary.clear();
        return true;
    }
    int saved = errno;
    archive_discard(file);
    errno = saved;
    return false;
}

void archive_discard(TArchiveFile& file) {
    file.fd = Fd();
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

void listing_message(const std::string& listing, size_t line, const std::string& text) {
    fprintf(stderr, "Error: %s:%zu: %s.\n", listing.c_str(), line, text.c_str());
}

// What went wrong with one WAV file.
enum class TWavFailure { none, read, not_regular, changed, too_large, write };

// Whether a WAV file of status `st` can follow `size` bytes of archive;
// `next` receives the archive's size with it.
TWavFailure check_wav_stat(const struct stat& st, uint64_t size, uint64_t& next) {
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return TWavFailure::read;
    }
    if (!S_ISREG(st.st_mode)) return TWavFailure::not_regular;
    uint64_t length = static_cast<uint64_t>(st.st_size);
    next = size + SND_SUBHEADER_SIZE + length;
    if (length > SND_MOST_BYTES || next > SND_MOST_BYTES) return TWavFailure::too_large;
    return TWavFailure::none;
}

// Appends one entry: its sub-header and the WAV file's bytes. With
// `findings`, the WAV file's chunks are checked too, from the bytes just
// read when they are at hand; the problems go to `findings`.
TWavFailure append_wav(TArchiveWriter& w, const TListingEntry& entry, int wav,
                       std::vector<TFinding>* findings) {
    struct stat st;
    if (fstat(wav, &st) != 0) return TWavFailure::read;
    uint64_t next = 0;
    TWavFailure checked = check_wav_stat(st, w.size, next);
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
        unsigned char* bytes = w.buffer.data() + w.used;
        ssize_t n = read_full(wav, bytes, static_cast<size_t>(length));
        if (n < 0) return TWavFailure::read;
        if (static_cast<uint64_t>(n) < length) return TWavFailure::changed;
        w.used += static_cast<size_t>(length);
        TWavFacts facts;
        if (findings &&
            !check_wave(wav, 0, length, bytes, static_cast<size_t>(length), facts, *findings))
            return TWavFailure::read;
    } else {
        if (!writer_flush(w)) return TWavFailure::write;
        uint64_t copied = 0;
        switch (copy_range(wav, 0, length, w.fd, w.buffer.data(), w.buffer.size(), copied)) {
            case TCopy::done: break;
            case TCopy::end_of_input: return TWavFailure::changed;
            case TCopy::read_failed: return TWavFailure::read;
            case TCopy::write_failed: return TWavFailure::write;
        }
        TWavFacts facts;
        if (findings && !check_wave(wav, 0, length, facts, *findings)) return TWavFailure::read;
    }
    w.size = next;
    return TWavFailure::none;
}

// A WAV path of the listing as messages show it: a relative one behind the
// directory it is taken relative to (the listing's), so that the message
// says where the file was looked for.
std::string shown_wav(const std::string& base, const TListingEntry& entry) {
    return path_in(base, entry.path);
}

// Warns of each problem of the WAV file of `entry` that makes it no sound
// an engine can play; the file is packed as it is.
void report_wav_errors(const std::string& listing, const std::string& base,
                       const TListingEntry& entry, const std::vector<TFinding>& findings) {
    for (const TFinding& finding : findings) {
        if (finding.level != TFindingLevel::error) continue;
        fprintf(stderr, "Warning: %s:%zu: %s: %s\n", listing.c_str(), entry.line,
                shown_wav(base, entry).c_str(), finding.message.c_str());
    }
}

// Reports a failure of the WAV file of `entry`; the run's result.
TResult report_wav_failure(const std::string& listing, const std::string& base,
                           const TListingEntry& entry, TWavFailure failure, int error) {
    std::string shown = shown_wav(base, entry);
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
    return TResult::failed;
}

// The archive's name is taken (before the run, or by the time it ends).
TResult report_existing_archive(const std::string& archive) {
    fprintf(stderr, "Error: The archive %s exists already; it is not overwritten.\n",
            archive.c_str());
    return TResult::failed;
}

// The file of the archive's name is not one that -f replaces.
TResult report_kept_archive(const std::string& archive, const char* what) {
    fprintf(stderr, "Error: The archive %s %s; it is not replaced.\n", archive.c_str(), what);
    return TResult::failed;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The WAV file of a path of the listing, relative to `base`: the path as
// written, or with "/" in place of each "\" when `windows`.
std::string wav_path_of(const std::string& base, std::string_view path, bool windows) {
    return windows ? path_in(base, forward_slashes(path)) : path_in(base, path);
}

// Finds the WAV file that a path of the listing names: the path as written
// when it names a file, else, for a path that holds "\", the path with "/"
// in place of each "\" (a listing saved on Windows); `windows` tells which.
// `st` receives its status; false (errno set, by the last path tried)
// when neither names a file.
bool find_wav(const std::string& base, std::string_view path, bool& windows, struct stat& st) {
    windows = false;
    if (stat(wav_path_of(base, path, false).c_str(), &st) == 0) return true;
    if ((errno != ENOENT && errno != ENOTDIR) || path.find('\\') == std::string_view::npos)
        return false;
    if (stat(wav_path_of(base, path, true).c_str(), &st) != 0) return false;
    windows = true;
    return true;
}

// ---- The run record ------------------------------------------------------------------

// All that one run changes.
struct TPackRun {
    const TPackOptions& options;
    const std::string& listing_name;  // the listing file, as typed
    TListing listing;
    bool regular = true;  // the listing is a regular file
    // Relative paths of the listing are relative to this directory.
    std::string base;
    std::string archive;  // the archive's path
    std::string shown;    // the archive as messages name it
    // The file that -f replaces, when there is one.
    std::optional<struct stat> old_archive;
    std::vector<bool> windows_paths;  // per entry: its WAV file's path is a Windows one
    TArchiveFile file;
    TArchiveWriter writer;
    // The problems of the current WAV file that make it no sound an engine can play.
    std::vector<TFinding> findings;

    explicit TPackRun(const TPackOptions& o) : options(o), listing_name(*o.listing) {}
};

// ---- The steps of a run ----------------------------------------------------------------

// The end of the messages about a file that is no listing.
constexpr const char* WHAT_A_LISTING_IS =
    "a listing is the text that halvorn prints for an SND archive.";

// Reads and parses the listing file.
TResult read_listing(TPackRun& run) {
    if (!read_whole_file(run.listing_name, run.listing.text, run.regular)) {
        fprintf(stderr, "Error: Can't read listing file %s: %s.\n", run.listing_name.c_str(),
                strerror(errno));
        return TResult::failed;
    }
    const char* name = run.listing_name.c_str();
    switch (listing_kind(run.listing.text)) {
        case TListingKind::text: break;
        case TListingKind::snd_archive:
            fprintf(stderr,
                    "Error: %s is an SND archive, not a listing; halvorn %s prints its listing.\n",
                    name, name);
            return TResult::failed;
        case TListingKind::wav_file:
            fprintf(stderr, "Error: %s is a WAV file, not a listing; %s\n", name,
                    WHAT_A_LISTING_IS);
            return TResult::failed;
        case TListingKind::binary:
            fprintf(stderr,
                    "Error: %s is a binary file (a zero byte in line 1), not a listing; %s\n", name,
                    WHAT_A_LISTING_IS);
            return TResult::failed;
    }
    TListingError error;
    if (!parse_listing(run.listing, error)) {
        listing_message(run.listing_name, error.line, error.message);
        return TResult::failed;
    }
    return TResult::ok;
}

// Warns of each sound whose group and sample numbers an earlier sound of the
// listing has (unless -q): the archive holds both, an engine plays only the
// first.
TResult warn_of_repeats(TPackRun& run) {
    if (run.options.quiet) return TResult::ok;
    const std::vector<TListingEntry>& entries = run.listing.entries;
    for (const TListingRepeat& repeat : repeated_numbers(run.listing)) {
        const TListingEntry& entry = entries[repeat.entry];
        fprintf(stderr,
                "Warning: %s:%zu: Group %d, sample %d is already the sound of line %zu; the "
                "engines play only the first.\n",
                run.listing_name.c_str(), entry.line, static_cast<int32_t>(entry.group),
                static_cast<int32_t>(entry.sample), entries[repeat.first].line);
    }
    return TResult::ok;
}

// Decides where the archive goes and checks the file of that name, if any.
TResult place_archive(TPackRun& run) {
    const TPackOptions& options = run.options;
    // Relative paths of the listing are relative to its own directory; those
    // of a listing read from a pipe (/dev/stdin, say) to the current one.
    run.base =
        run.regular ? directory_of(canonical_path_or_same(run.listing_name)) : std::string(".");
    run.archive =
        options.output ? *options.output : path_in(run.base, archive_path_of(run.listing.archive));
    // Messages name the archive as the listing writes it.
    run.shown = options.output ? *options.output : path_in(run.base, run.listing.archive);
    // A listing may come from anyone: the archive it names is only created
    // in its own directory or below; elsewhere the user names it with -o.
    if (!options.output && !lies_in_directory(run.archive, run.base)) {
        listing_message(
            run.listing_name, run.listing.archive_line,
            "The archive name " + quoted(run.listing.archive) +
                " does not name a file in the listing's directory or below; name the archive with "
                "-o");
        return TResult::failed;
    }

    // The file that -f replaces: a regular file, or a link to one, that is
    // neither the listing nor one of its WAV files.
    struct stat st;
    if (lstat(run.archive.c_str(), &st) == 0) {
        if (!options.replace) return report_existing_archive(run.shown);
        if (stat(run.archive.c_str(), &st) == 0) {  // else a dangling link, replaced
            if (S_ISDIR(st.st_mode)) return report_kept_archive(run.shown, "is a directory");
            if (!S_ISREG(st.st_mode))
                return report_kept_archive(run.shown, "is not a regular file");
            struct stat listing_st;
            if (run.regular && stat(run.listing_name.c_str(), &listing_st) == 0 &&
                same_inode(st, listing_st))
                return report_kept_archive(run.shown, "is the listing file");
            run.old_archive = st;
        }
    }
    return TResult::ok;
}

// Looks at every WAV file before anything is written, so that a missing one
// or an archive too large for its offsets is refused at once.
TResult survey_wavs(TPackRun& run) {
    const std::vector<TListingEntry>& entries = run.listing.entries;
    run.windows_paths.assign(entries.size(), false);
    uint64_t size = SND_HEADER_SIZE;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TListingEntry& entry = entries[i];
        struct stat wav_st;
        bool windows = false;
        bool found = find_wav(run.base, entry.path, windows, wav_st);
        run.windows_paths[i] = windows;
        TWavFailure failure = !found ? TWavFailure::read : check_wav_stat(wav_st, size, size);
        if (failure != TWavFailure::none)
            return report_wav_failure(run.listing_name, run.base, entry, failure, errno);
        if (run.old_archive && same_inode(wav_st, *run.old_archive)) {
            listing_message(run.listing_name, entry.line,
                            "The archive " + run.shown + " is the WAV file " +
                                shown_wav(run.base, entry) + "; it is not replaced");
            return TResult::failed;
        }
    }
    return TResult::ok;
}

TResult write_failed(const TPackRun& run) {
    fprintf(stderr, "Error: Can't write archive %s: %s.\n", run.shown.c_str(), strerror(errno));
    return TResult::failed;
}

// Creates the archive file and puts the header in the writer's buffer.
TResult start_archive(TPackRun& run) {
    if (run.archive.empty()) errno = ENOENT;  // no file has that name
    if (run.archive.empty() || !archive_create(run.file, run.archive)) {
        fprintf(stderr, "Error: Can't create archive %s: %s.\n", run.shown.c_str(),
                strerror(errno));
        return TResult::failed;
    }
    // An archive that replaces another keeps its permissions.
    if (run.old_archive && fchmod(run.file.fd.fd, run.old_archive->st_mode & 07777) != 0)
        return write_failed(run);

    TArchiveWriter& w = run.writer;
    w.fd = run.file.fd.fd;
    w.buffer.resize(BUFFER_SIZE);

    TSndHeader header;
    std::memcpy(header.signature, SND_SIGNATURE, SND_SIGNATURE_SIZE);
    header.version_high = run.listing.version_high;
    header.version_low = run.listing.version_low;
    header.nb_sounds =
        static_cast<uint32_t>(std::min<size_t>(run.listing.entries.size(), SND_MOST_BYTES));
    header.offset_start = SND_HEADER_SIZE;
    std::memcpy(header.comment, run.listing.comment.data(), run.listing.comment.size());
    encode_snd_header(header, w.buffer.data());
    w.used = SND_HEADER_SIZE;
    w.size = SND_HEADER_SIZE;
    return TResult::ok;
}

// Appends each entry, in listing order. Each WAV file that is no sound an
// engine can play draws a warning, unless -q; its bytes are packed as they are.
TResult append_entries(TPackRun& run) {
    std::vector<TFinding>* checked_findings = run.options.quiet ? nullptr : &run.findings;
    for (size_t i = 0; i < run.listing.entries.size(); ++i) {
        const TListingEntry& entry = run.listing.entries[i];
        // O_NONBLOCK: a FIFO named by the listing must not block the open.
        Fd wav(open(wav_path_of(run.base, entry.path, run.windows_paths[i]).c_str(),
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        run.findings.clear();
        TWavFailure failure = wav.fd < 0 ? TWavFailure::read
                                         : append_wav(run.writer, entry, wav.fd, checked_findings);
        if (failure == TWavFailure::write) return write_failed(run);
        if (failure != TWavFailure::none)
            return report_wav_failure(run.listing_name, run.base, entry, failure, errno);
        report_wav_errors(run.listing_name, run.base, entry, run.findings);
    }
    return TResult::ok;
}

// Writes what the buffer holds and gives the archive its name.
TResult finish_archive(TPackRun& run) {
    if (!writer_flush(run.writer)) return write_failed(run);
    if (!archive_commit(run.file, run.archive, run.options.replace)) {
        if (errno == EEXIST) return report_existing_archive(run.shown);
        return write_failed(run);
    }
    return TResult::ok;
}

}  // namespace

TResult pack_archive(const TPackOptions& options) {
    for (const std::string& argument : options.ignored)
        fprintf(stderr, "Warning: Only one listing is processed per run; %s is ignored.\n",
                argument.c_str());
    // Memory that no message of its own is for: the listing's text and
    // entries, the archive's buffer, the paths.
    try {
        TPackRun run(options);
        // However the run ends, an archive file that was not committed goes.
        ArchiveGuard guard{run.file};
        using Step = TResult (*)(TPackRun&);
        for (Step step : {read_listing, warn_of_repeats, place_archive, survey_wavs, start_archive,
                          append_entries, finish_archive})
            if (step(run) != TResult::ok) return TResult::failed;
        return TResult::ok;
    } catch (const std::bad_alloc&) {
        fputs(OUT_OF_MEMORY_MESSAGE, stderr);
        return TResult::failed;
    }
}
