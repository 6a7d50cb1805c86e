// The packing engine: reads a listing (listing.h), then writes the header
// and, for each entry in listing order, its sub-header and the WAV file's
// bytes.
//
// The archive is written under no name (or a hidden temporary one) in its
// own directory and named only once it is complete; an existing file is
// replaced only under -f, and then in one rename, so that a run that fails
// or is killed leaves the old archive as it was. The file is synced before it
// is named and the directory after, so that a power cut does so too.

#include "pack.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fileio.h"
#include "listing.h"
#include "snd_format.h"
#include "wav_format.h"

namespace {

// The packer's steps below still read a failure's error number from errno:
// these two put the error of an outcome of the platform layer there. (A
// success leaves errno 0.)
bool worked(const TOsResult& result) {
    errno = result.error;
    return result.ok();
}
int opened_fd(const TOsOpen& opened) {
    errno = opened.error;
    return opened.fd;
}

// ---- The archive file ----------------------------------------------------------------

constexpr const char* TEMPORARY_TEMPLATE = ".halvorn-pack.XXXXXX";

// Gives the unnamed file a hidden name in its directory, from which a
// rename can put it in the place of an existing file.
bool name_unnamed(TArchiveFile& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A temporary file picks a free name; the link takes it once it is free again.
        std::string name = path_in(file.directory, TEMPORARY_TEMPLATE);
        Fd reserved(opened_fd(os_create_temporary(name)));
        if (reserved.fd < 0 || !worked(os_remove(name))) return false;
        if (worked(os_link_unnamed(file.fd.fd, name))) {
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
    // Opened before anything is written, so that a directory that cannot be
    // synced costs no run.
    file.directory_fd = Fd(opened_fd(os_open_directory(file.directory)));
    if (file.directory_fd.fd < 0) return false;
    // Where the system has no unnamed files, a named temporary file.
    if (allow_unnamed) {
        file.fd = Fd(opened_fd(os_create_unnamed(file.directory)));
        if (file.fd.fd >= 0) return true;
    }
    std::string name = path_in(file.directory, TEMPORARY_TEMPLATE);
    file.fd = Fd(opened_fd(os_create_temporary(name)));
    if (file.fd.fd < 0) return false;
    file.temporary = name;
    return true;
}

namespace {

// Commits an unnamed file: links it to `archive`, which must be free, and
// closes it. False (errno set) when either fails; after a failed close the
// link is removed again.
bool link_unnamed(TArchiveFile& file, const std::string& archive) {
    if (!worked(os_link_unnamed(file.fd.fd, archive))) return false;
    if (!worked(os_close(file.fd.release()))) {
        int saved = errno;
        os_remove(archive);
        errno = saved;
        return false;
    }
    return true;
}

// Commits a named temporary file: closes it and renames it to `archive`,
// over the file of that name under `replace`, else only to a free name.
// False (errno set) when that fails.
bool rename_temporary(TArchiveFile& file, const std::string& archive, bool replace) {
    if (!worked(os_close_temporary(file.fd.release()))) return false;
    return worked(os_rename(file.temporary, archive, replace));
}

}  // namespace

TCommit archive_commit(TArchiveFile& file, const std::string& archive, bool replace) {
    // The bytes reach the disk before any name does: a power cut after the
    // name, or after the rename over the old archive, finds them there.
    if (!worked(os_sync_file(file.fd.fd))) {
        int saved = errno;
        archive_discard(file);
        errno = saved;
        return TCommit::sync_failed;
    }
    // An unnamed file can only be linked to a free name: to replace a file,
    // it is given a hidden name first, and renamed from there.
    bool committed = false;
    if (file.temporary.empty() && !replace) committed = link_unnamed(file, archive);
    else if (!file.temporary.empty() || name_unnamed(file))
        committed = rename_temporary(file, archive, replace);
    if (!committed) {
        int saved = errno;
        archive_discard(file);
        errno = saved;
        return TCommit::failed;
    }
    file.temporary.clear();
    // The name survives a power cut once the directory's entries are on the disk.
    bool synced = worked(sync_directory(file.directory_fd.fd));
    int saved = errno;
    file.directory_fd = Fd();
    errno = saved;
    return synced ? TCommit::done : TCommit::directory_failed;
}

void archive_discard(TArchiveFile& file) {
    file.fd = Fd();
    file.directory_fd = Fd();
    if (!file.temporary.empty()) os_remove(file.temporary);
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
    bool ok = worked(os_write_all(w.fd, w.buffer.data(), w.used));
    // The archive is synced before it is named: its bytes start for the disk now.
    if (ok && w.used != 0) os_start_writeback(w.fd, w.size - w.used, w.used);
    w.used = 0;
    return ok;
}

void listing_message(const std::string& listing, size_t line, const std::string& text,
                     FILE* out = stderr) {
    fprintf(out, "Error: %s:%zu: %s.\n", listing.c_str(), line, text.c_str());
}

// What went wrong with one WAV file.
enum class TWavFailure { none, read, not_regular, changed, too_large, write };

// Whether a WAV file of status `st` can follow `size` bytes of archive;
// `next` receives the archive's size with it.
TWavFailure check_wav_stat(const TFileStatus& st, uint64_t size, uint64_t& next) {
    if (st.kind == TFileKind::directory) {
        errno = EISDIR;
        return TWavFailure::read;
    }
    if (st.kind != TFileKind::regular) return TWavFailure::not_regular;
    uint64_t length = st.size;
    next = size + SND_SUBHEADER_SIZE + length;
    if (length > SND_MOST_BYTES || next > SND_MOST_BYTES) return TWavFailure::too_large;
    return TWavFailure::none;
}

// The first bytes of an entry that a preparing thread reads: enough to
// tell its kind, and the whole of most sounds of a game, which are then
// read once.
constexpr uint64_t PREPARED_HEAD = 4096;

// A WAV file of the listing, opened, and what was learnt of it on the way.
struct TOpenedWav {
    Fd fd;                              // -1 when it could not be opened
    int open_error = 0;                 // then errno
    std::optional<TFileStatus> status;  // its status, once taken
    // A small regular file read whole already, into the archive's buffer
    // where its bytes go (behind the room for its sub-header): the bytes that
    // came, -1 when the read failed (errno in read_error).
    std::optional<ssize_t> read;
    int read_error = 0;
    // Else its first bytes (PREPARED_HEAD at most) when they were read: the
    // whole of a small file, which is then read only once.
    std::vector<unsigned char> head;
};

// Whether `length` bytes of a WAV file fit in the writer's buffer behind
// the sub-header, as they are appended without flushing it first.
bool fits_unflushed(const TArchiveWriter& w, uint64_t length) {
    return length <= PACK_SMALL_WAV && w.buffer.size() - w.used >= SND_SUBHEADER_SIZE + length;
}

// Appends one entry: its sub-header and the WAV file's bytes. With
// `findings`, the WAV file's chunks are checked too, from the bytes just
// read when they are at hand; the problems go to `findings`.
TWavFailure append_wav(TArchiveWriter& w, const TListingEntry& entry, const TOpenedWav& wav,
                       std::vector<TFinding>* findings) {
    TFileStatus st;
    if (wav.status) st = *wav.status;
    else if (!worked(os_file_status(wav.fd.fd, st))) return TWavFailure::read;
    uint64_t next = 0;
    TWavFailure checked = check_wav_stat(st, w.size, next);
    if (checked != TWavFailure::none) return checked;
    uint64_t length = st.size;

    TSndSubHeader sub;
    sub.offset_next = static_cast<uint32_t>(next);
    sub.file_length = static_cast<uint32_t>(length);
    sub.group = entry.group;
    sub.sample = entry.sample;

    if (w.buffer.size() - w.used <
            SND_SUBHEADER_SIZE + std::min<uint64_t>(length, PACK_SMALL_WAV) &&
        !writer_flush(w))
        return TWavFailure::write;
    encode_snd_subheader(sub, w.buffer.data() + w.used);
    w.used += SND_SUBHEADER_SIZE;

    if (length <= PACK_SMALL_WAV) {
        unsigned char* bytes = w.buffer.data() + w.used;
        if (wav.read) {
            // Read already, in place: the buffer was not flushed since.
            if (*wav.read < 0) {
                errno = wav.read_error;
                return TWavFailure::read;
            }
            if (static_cast<uint64_t>(*wav.read) < length) return TWavFailure::changed;
        } else if (wav.head.size() == length) {
            if (length > 0) std::memcpy(bytes, wav.head.data(), wav.head.size());
        } else {
            TOsTransfer got = os_read_exact(wav.fd.fd, bytes, static_cast<size_t>(length));
            errno = got.error;
            if (got.error != 0) return TWavFailure::read;
            if (got.count < length) return TWavFailure::changed;
        }
        w.used += static_cast<size_t>(length);
        TWavFacts facts;
        if (findings && !worked(check_wave(wav.fd.fd, 0, length, bytes, static_cast<size_t>(length),
                                           facts, *findings)))
            return TWavFailure::read;
    } else {
        if (!writer_flush(w)) return TWavFailure::write;
        TCopied copied = copy_range(wav.fd.fd, 0, length, w.fd, w.buffer.data(), w.buffer.size());
        errno = copied.error;
        switch (copied.end) {
            case TCopy::done: break;
            case TCopy::end_of_input: return TWavFailure::changed;
            case TCopy::read_failed: return TWavFailure::read;
            case TCopy::write_failed: return TWavFailure::write;
        }
        TWavFacts facts;
        if (findings && !worked(check_wave(wav.fd.fd, 0, length, facts, *findings)))
            return TWavFailure::read;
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
                       const TListingEntry& entry, const std::vector<TFinding>& findings,
                       FILE* out) {
    for (const TFinding& finding : findings) {
        if (finding.level != TFindingLevel::error) continue;
        fprintf(out, "Warning: %s:%zu: %s: %s\n", listing.c_str(), entry.line,
                shown_wav(base, entry).c_str(), finding.message.c_str());
    }
}

// Reports a failure of the WAV file of `entry`; the run's result.
TResult report_wav_failure(const std::string& listing, const std::string& base,
                           const TListingEntry& entry, TWavFailure failure, int error,
                           FILE* out = stderr) {
    std::string shown = shown_wav(base, entry);
    switch (failure) {
        case TWavFailure::read:
            listing_message(listing, entry.line,
                            "Can't read WAV file " + shown + ": " + strerror(error), out);
            break;
        case TWavFailure::not_regular:
            listing_message(listing, entry.line,
                            "Can't read WAV file " + shown + ": Not a regular file", out);
            break;
        case TWavFailure::changed:
            listing_message(listing, entry.line,
                            "The WAV file " + shown + " changed while it was read", out);
            break;
        case TWavFailure::too_large:
            listing_message(listing, entry.line,
                            "With the WAV file " + shown +
                                ", the archive would exceed 4294967295 bytes, the most "
                                "that its 32-bit offsets can address",
                            out);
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

// The WAV file of a path of the listing, relative to `base`: the path as
// written, or with "/" in place of each "\" when `windows`.
std::string wav_path_of(const std::string& base, std::string_view path, bool windows) {
    return windows ? path_in(base, forward_slashes(path)) : path_in(base, path);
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
    Fd base_directory;    // it, held open for the lookups; -1 when it is not
    std::string archive;  // the archive's path
    std::string shown;    // the archive as messages name it
    // The file that -f replaces, when there is one.
    std::optional<TFileStatus> old_archive;
    std::vector<bool> windows_paths;  // per entry: its WAV file's path is a Windows one
    TArchiveFile file;
    TArchiveWriter writer;
    // The problems of the current WAV file that make it no sound an engine can play.
    std::vector<TFinding> findings;
    bool memory_limited = false;  // the process's memory is limited: see convert.h
    // Held while libsndfile opens a sound and while a resampler starts.
    std::mutex library_lock;
    // What the conversions did, for the summary.
    size_t converted = 0;
    uint64_t bytes_before = 0;
    uint64_t bytes_after = 0;
    // The progress line on a terminal: when the entries began, whether it shows.
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point shown_at;
    bool progress_shown = false;
    bool terminal = false;  // standard error is one
    // Where the run's messages go: standard error, or, while sounds are
    // decoded, a stream of its own (the libraries' chatter goes nowhere).
    FILE* err = stderr;
    bool messages_lost = false;  // a message to that stream was lost

    explicit TPackRun(const TPackOptions& o) : options(o), listing_name(*o.listing) {}
};

// The WAV file of a path of the listing, as wav_path_of names it: looked up
// from the listing's directory where it is held open, so that each lookup
// walks only the path's own parts, else by that name.
bool wav_status(const TPackRun& run, std::string_view path, bool windows, TFileStatus& st) {
    if (run.base_directory.fd < 0 || path.empty())
        return worked(os_status(wav_path_of(run.base, path, windows), st));
    return worked(os_status_from(run.base_directory.fd,
                                 windows ? forward_slashes(path) : std::string(path), st));
}

// Opens that file for reading; a FIFO does not block the open.
int open_wav(const TPackRun& run, std::string_view path, bool windows) {
    if (run.base_directory.fd < 0 || path.empty())
        return opened_fd(os_open_read(wav_path_of(run.base, path, windows)));
    return opened_fd(os_open_read_from(run.base_directory.fd,
                                       windows ? forward_slashes(path) : std::string(path)));
}

// Finds the WAV file that a path of the listing names: the path as written
// when it names a file, else, for a path that holds "\", the path with "/"
// in place of each "\" (a listing saved on Windows); `windows` tells which.
// `st` receives its status; false (errno set, by the last path tried)
// when neither names a file.
bool find_wav(const TPackRun& run, std::string_view path, bool& windows, TFileStatus& st) {
    windows = false;
    if (wav_status(run, path, false, st)) return true;
    if ((errno != ENOENT && errno != ENOTDIR) || path.find('\\') == std::string_view::npos)
        return false;
    if (!wav_status(run, path, true, st)) return false;
    windows = true;
    return true;
}

// Ends the progress line, if it shows.
void clear_progress(TPackRun& run) {
    if (!run.progress_shown) return;
    fputs("\r\033[K", run.err);
    run.progress_shown = false;
}

// Where a message of the run goes now, the progress line ended first.
FILE* messages(TPackRun& run) {
    clear_progress(run);
    return run.err;
}

TResult write_failed(TPackRun& run) {
    fprintf(messages(run), "Error: Can't write archive %s: %s.\n", run.shown.c_str(),
            strerror(errno));
    return TResult::failed;
}

// ---- Preparing an entry ----------------------------------------------------------------
//
// Each entry's file is opened and looked at before it is appended: a sound
// that needs converting is converted then, on one of the run's threads,
// while the entries before it are appended in listing order.

// Whether the options change the WAV file of `facts` and `findings`.
bool options_change(const TPackOptions& options, const TWavFacts& facts,
                    const std::vector<TFinding>& findings) {
    const TConvertSettings& settings = options.settings;
    if (options.profile && !findings.empty()) return true;
    if (settings.rate == 0 && !settings.mono && settings.bits == 0) return false;
    // A WAV file without the fields goes to the decoder, which tells what it makes of it.
    if (!facts.has_format) return true;
    if (settings.rate != 0 && facts.sample_rate != settings.rate) return true;
    if (settings.mono && facts.channels != 1) return true;
    return settings.bits != 0 && (facts.sub_format != 1 || facts.bits_per_sample != settings.bits);
}

// An entry, opened and looked at (and converted when it needs it).
struct TPrepared {
    TOpenedWav wav;
    bool convert = false;        // converted, not copied
    bool unconvertible = false;  // needs converting, in a build without conversion
    bool no_memory = false;      // memory ran out on the way
    uint64_t input_bytes = 0;
    TConvertedSound sound;
    std::string reason;  // why the conversion failed; empty when it did not
};

#ifdef HALVORN_HAS_CONVERT
// The dither's seed of a sound: from its group and sample numbers, so that
// the same listing gives the same archive, run after run.
uint64_t dither_seed(const TListingEntry& entry) {
    return (static_cast<uint64_t>(entry.group) << 32 | entry.sample) ^ 0x68616C766F726Eu;
}
#endif

// Opens entry i's file and looks at it, converting it when it needs it.
// With `writer` (on the appending thread, the next entry to be appended),
// a small file is read whole into the writer's buffer where its bytes go,
// and its kind told from them: a WAV file copied as it is costs one read.
void prepare_entry(TPackRun& run, size_t i, TPrepared& out, TArchiveWriter* writer) {
    const TListingEntry& entry = run.listing.entries[i];
    int fd = open_wav(run, entry.path, run.windows_paths[i]);
    out.wav.fd = Fd(fd);
    if (fd < 0) {
        out.wav.open_error = errno;
        return;
    }
    // Whatever cannot be looked at here is copied, and its failure reported there.
    TFileStatus st;
    if (!os_file_status(fd, st).ok()) return;
    out.wav.status = st;
    if (st.kind != TFileKind::regular) return;
    out.input_bytes = st.size;
    const unsigned char* head = nullptr;
    size_t have = 0;
    if (writer && fits_unflushed(*writer, st.size)) {
        unsigned char* bytes = writer->buffer.data() + writer->used + SND_SUBHEADER_SIZE;
        TOsTransfer got = os_read_exact(fd, bytes, static_cast<size_t>(st.size));
        out.wav.read = got.error != 0 ? -1 : static_cast<ssize_t>(got.count);
        if (got.error != 0) {
            out.wav.read_error = got.error;
            return;
        }
        head = bytes;
        have = static_cast<size_t>(got.count);
    } else {
        std::vector<unsigned char>& first = out.wav.head;
        first.resize(static_cast<size_t>(std::min<uint64_t>(st.size, PREPARED_HEAD)));
        TOsTransfer got = os_read_exact_at(fd, first.data(), first.size(), 0);
        if (got.error != 0) {
            first.clear();
            return;
        }
        first.resize(static_cast<size_t>(got.count));
        head = first.data();
        have = first.size();
    }
    TSoundKind kind = sound_kind(head, std::min(have, SOUND_KIND_BYTES));
    bool convert = kind != TSoundKind::wav && kind != TSoundKind::other;
    if (kind == TSoundKind::other && names_sound_file(entry.path)) convert = true;
    if (!convert && conversion_asked(run.options)) {
        TWavFacts facts;
        std::vector<TFinding> findings;
        bool read_whole = out.wav.read.has_value();
        if (!check_wave(fd, 0, out.input_bytes, read_whole ? head : nullptr, read_whole ? have : 0,
                        facts, findings)
                 .ok())
            return;
        convert = options_change(run.options, facts, findings);
    }
    if (!convert) return;
#ifdef HALVORN_HAS_CONVERT
    out.convert = true;
    TConvertJob job;
    job.fd = fd;
    job.length = out.input_bytes;
    job.settings = &run.options.settings;
    job.seed = dither_seed(entry);
    job.spill_directory = run.file.directory;
    job.library_lock = &run.library_lock;
    job.memory_limited = run.memory_limited;
    if (convert_sound(job, out.sound, out.reason) == TResult::ok) out.reason.clear();
    else if (out.reason.empty()) out.reason = "The conversion failed";
#else
    out.unconvertible = true;
#endif
}

void prepare_entry_caught(TPackRun& run, size_t i, TPrepared& out,
                          TArchiveWriter* writer = nullptr) {
    try {
        prepare_entry(run, i, out, writer);
    } catch (const std::bad_alloc&) {
        out = TPrepared();
        out.no_memory = true;
    }
}

// The threads that prepare the entries ahead of the one being appended,
// at most a window of them, each in the slot of its number. They start
// with the first entry that is converted: until then the appending thread
// prepares each entry itself, so that a listing of WAV files packed as they
// are costs no hand-over between threads (one an entry, far more than
// opening the file).
struct TPreparers {
    TPackRun& run;
    unsigned wanted = 1;  // the threads to start
    size_t window = 0;
    std::mutex lock;
    std::condition_variable room;   // a slot freed, or the run stops: for the threads
    std::condition_variable ready;  // an entry prepared: for the appending thread
    std::vector<TPrepared> slots;   // entry i in slot i % window
    std::vector<bool> filled;       // per slot: it holds its entry
    size_t next = 0;                // the next entry to prepare
    size_t appended = 0;            // entries taken by the appending thread
    bool stop = false;
    std::vector<std::thread> threads;

    explicit TPreparers(TPackRun& r) : run(r) {}
    TPreparers(const TPreparers&) = delete;
    TPreparers& operator=(const TPreparers&) = delete;
    ~TPreparers() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        room.notify_all();
        for (std::thread& t : threads) t.join();
    }
};

void preparer_loop(TPreparers& p) {
    size_t count = p.run.listing.entries.size();
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        p.room.wait(hold,
                    [&] { return p.stop || p.next >= count || p.next < p.appended + p.window; });
        if (p.stop || p.next >= count) return;
        size_t i = p.next++;
        hold.unlock();
        TPrepared prepared;
        prepare_entry_caught(p.run, i, prepared);
        hold.lock();
        p.slots[i % p.window] = std::move(prepared);
        p.filled[i % p.window] = true;
        p.ready.notify_one();
    }
}

// The threads the run converts on: -j, else the CPUs this process may use.
unsigned thread_count(const TPackOptions& options) {
#ifdef HALVORN_HAS_CONVERT
    // The libraries do not survive a failed allocation in another thread's
    // call: under a limit on the memory, one thread converts.
    if (os_memory_limited()) return 1;
#endif
    if (options.threads != 0) return options.threads;
    return os_usable_processors();
}

// Says how many threads to start; with one (or none that could be
// started), the appending thread prepares each entry itself.
void start_preparers(TPreparers& p, unsigned threads) {
#ifdef HALVORN_HAS_CONVERT
    size_t count = p.run.listing.entries.size();
    if (threads > count) threads = static_cast<unsigned>(count);
#else
    threads = 1;  // nothing is converted: the entries are only opened
#endif
    p.wanted = std::min(threads, PACK_MOST_THREADS);
}

// Starts the threads on the entries from `first` on.
void start_threads(TPreparers& p, size_t first) {
    unsigned threads = p.wanted;
    p.wanted = 1;
    if (threads <= 1) return;
    p.window = 4 * static_cast<size_t>(threads);
    p.slots.resize(p.window);
    p.filled.assign(p.window, false);
    p.next = first;
    p.appended = first;
    for (unsigned t = 0; t < threads; ++t) {
        try {
            p.threads.emplace_back(preparer_loop, std::ref(p));
        } catch (const std::system_error&) {
            break;  // the threads started do the work
        }
    }
}

// Shows how far the run is, on a terminal, once it has taken a second.
void show_progress(TPackRun& run, size_t done) {
    if (run.options.quiet || run.converted == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - run.started < std::chrono::seconds(1)) return;
    if (run.progress_shown && now - run.shown_at < std::chrono::milliseconds(100)) return;
    if (!run.terminal) return;
    fprintf(run.err, "\rConverting sounds: %zu of %zu entries", done, run.listing.entries.size());
    fflush(run.err);
    run.progress_shown = true;
    run.shown_at = now;
}

// Entry i, prepared: by the threads, or here when there are none.
TPrepared take_prepared(TPreparers& p, size_t i) {
    TPrepared prepared;
    if (p.threads.empty()) {
        prepare_entry_caught(p.run, i, prepared, &p.run.writer);
        if (prepared.convert && p.wanted > 1) start_threads(p, i + 1);
        return prepared;
    }
    std::unique_lock<std::mutex> hold(p.lock);
    while (!p.filled[i % p.window]) {
        p.ready.wait_for(hold, std::chrono::milliseconds(100));
        show_progress(p.run, i);
    }
    prepared = std::move(p.slots[i % p.window]);
    p.slots[i % p.window] = TPrepared();
    p.filled[i % p.window] = false;
    p.appended = i + 1;
    hold.unlock();
    p.room.notify_one();
    return prepared;
}

// Appends a converted sound: its sub-header and its WAV file.
TWavFailure append_converted(TArchiveWriter& w, const TListingEntry& entry,
                             const TConvertedSound& sound) {
    uint64_t next = w.size + SND_SUBHEADER_SIZE + sound.size;
    if (next > SND_MOST_BYTES) return TWavFailure::too_large;
    TSndSubHeader sub;
    sub.offset_next = static_cast<uint32_t>(next);
    sub.file_length = static_cast<uint32_t>(sound.size);
    sub.group = entry.group;
    sub.sample = entry.sample;
    if (w.buffer.size() - w.used < SND_SUBHEADER_SIZE + sound.bytes.size() && !writer_flush(w))
        return TWavFailure::write;
    encode_snd_subheader(sub, w.buffer.data() + w.used);
    w.used += SND_SUBHEADER_SIZE;
    if (sound.spill.fd < 0) {
        std::memcpy(w.buffer.data() + w.used, sound.bytes.data(), sound.bytes.size());
        w.used += sound.bytes.size();
    } else {
        if (!writer_flush(w)) return TWavFailure::write;
        TCopied copied =
            copy_range(sound.spill.fd, 0, sound.size, w.fd, w.buffer.data(), w.buffer.size());
        errno = copied.error;
        switch (copied.end) {
            case TCopy::done: break;
            case TCopy::end_of_input:
            case TCopy::read_failed: return TWavFailure::read;
            case TCopy::write_failed: return TWavFailure::write;
        }
    }
    w.size = next;
    return TWavFailure::none;
}

// The failure of a sound's conversion; the run's result.
TResult report_conversion_failure(TPackRun& run, const TListingEntry& entry,
                                  const std::string& reason) {
    listing_message(run.listing_name, entry.line,
                    "Can't convert " + shown_wav(run.base, entry) + ": " + reason, messages(run));
    return TResult::failed;
}

// Appends an entry that was converted; the damage its file showed and its
// clipped samples draw warnings, unless -q.
TResult append_conversion(TPackRun& run, const TListingEntry& entry, TPrepared& prepared) {
    if (prepared.sound.write_error != 0) {
        // The temporary file in the archive's directory is written as the archive is.
        errno = prepared.sound.write_error;
        return write_failed(run);
    }
    if (!prepared.reason.empty()) return report_conversion_failure(run, entry, prepared.reason);
    switch (append_converted(run.writer, entry, prepared.sound)) {
        case TWavFailure::none: break;
        case TWavFailure::write: return write_failed(run);
        case TWavFailure::too_large:
            return report_conversion_failure(
                run, entry,
                "The archive would exceed 4294967295 bytes, the most that its 32-bit offsets can "
                "address");
        default:
            return report_conversion_failure(
                run, entry, std::string("Can't read its temporary file: ") + strerror(errno));
    }
    ++run.converted;
    run.bytes_before += prepared.input_bytes;
    run.bytes_after += prepared.sound.size;
    if (!run.options.quiet)
        for (const std::string& warning : prepared.sound.warnings)
            fprintf(messages(run), "Warning: %s:%zu: %s: %s\n", run.listing_name.c_str(),
                    entry.line, shown_wav(run.base, entry).c_str(), warning.c_str());
    uint64_t clipped = prepared.sound.clipped;
    if (clipped != 0 && !run.options.quiet)
        fprintf(messages(run), "Warning: %s:%zu: %s: %llu %s clipped in the conversion\n",
                run.listing_name.c_str(), entry.line, shown_wav(run.base, entry).c_str(),
                static_cast<unsigned long long>(clipped), clipped == 1 ? "sample" : "samples");
    return TResult::ok;
}

// ---- The steps of a run ----------------------------------------------------------------

// The end of the messages about a file that is no listing.
constexpr const char* WHAT_A_LISTING_IS =
    "a listing is the text that halvorn prints for an SND archive.";

// Reads and parses the listing file.
TResult read_listing(TPackRun& run) {
    if (!worked(read_whole_file(run.listing_name, run.listing.text, run.regular))) {
        fprintf(stderr, "Error: Can't read listing file %s: %s.\n", run.listing_name.c_str(),
                strerror(errno));
        return TResult::failed;
    }
    const char* name = run.listing_name.c_str();
    TListingError error;
    // A listing that Windows saved as UTF-16 reads as its UTF-8 text.
    if (!decode_listing_text(run.listing.text, error)) {
        listing_message(run.listing_name, error.line, error.message);
        return TResult::failed;
    }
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
    TFileStatus st;
    if (os_link_status(run.archive, st).ok()) {
        if (!options.replace) return report_existing_archive(run.shown);
        if (os_status(run.archive, st).ok()) {  // else a dangling link, replaced
            if (st.kind == TFileKind::directory)
                return report_kept_archive(run.shown, "is a directory");
            if (st.kind != TFileKind::regular)
                return report_kept_archive(run.shown, "is not a regular file");
            TFileStatus listing_st;
            if (run.regular && os_status(run.listing_name, listing_st).ok() &&
                os_same_identity(st, listing_st))
                return report_kept_archive(run.shown, "is the listing file");
            run.old_archive = st;
        }
    }
    return TResult::ok;
}

// Looks at every WAV file before anything is written, so that a missing one
// or an archive too large for its offsets is refused at once. (Under the
// conversion options, the sizes are known once the sounds are converted.)
TResult survey_wavs(TPackRun& run) {
    const std::vector<TListingEntry>& entries = run.listing.entries;
    run.windows_paths.assign(entries.size(), false);
    // Where the directory cannot be held open, the paths are looked up by name.
    run.base_directory = Fd(os_open_lookup_directory(run.base));
    uint64_t size = SND_HEADER_SIZE;
    bool sizes_known = !conversion_asked(run.options);
    for (size_t i = 0; i < entries.size(); ++i) {
        const TListingEntry& entry = entries[i];
        TFileStatus wav_st;
        bool windows = false;
        bool found = find_wav(run, entry.path, windows, wav_st);
        run.windows_paths[i] = windows;
        if (!sizes_known) size = SND_HEADER_SIZE;
        TWavFailure failure = !found ? TWavFailure::read : check_wav_stat(wav_st, size, size);
        if (failure != TWavFailure::none)
            return report_wav_failure(run.listing_name, run.base, entry, failure, errno);
        if (run.old_archive && os_same_identity(wav_st, *run.old_archive)) {
            listing_message(run.listing_name, entry.line,
                            "The archive " + run.shown + " is the WAV file " +
                                shown_wav(run.base, entry) + "; it is not replaced");
            return TResult::failed;
        }
    }
    return TResult::ok;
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
    if (run.old_archive && !worked(os_set_mode(run.file.fd.fd, run.old_archive->mode)))
        return write_failed(run);

    TArchiveWriter& w = run.writer;
    w.fd = run.file.fd.fd;
    w.buffer.resize(PACK_BUFFER_SIZE);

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

// Appends one entry as it was prepared: converted, or copied.
TResult append_entry(TPackRun& run, const TListingEntry& entry, TPrepared& prepared) {
    if (prepared.no_memory) throw std::bad_alloc();
    if (prepared.unconvertible) {
        listing_message(run.listing_name, entry.line,
                        shown_wav(run.base, entry) +
                            " needs converting to a WAV file, and this halvorn-pack was built "
                            "without sound conversion",
                        messages(run));
        return TResult::failed;
    }
    if (prepared.convert) return append_conversion(run, entry, prepared);
    std::vector<TFinding>* checked_findings = run.options.quiet ? nullptr : &run.findings;
    run.findings.clear();
    errno = prepared.wav.open_error;
    TWavFailure failure = prepared.wav.fd.fd < 0
                              ? TWavFailure::read
                              : append_wav(run.writer, entry, prepared.wav, checked_findings);
    if (failure == TWavFailure::write) return write_failed(run);
    if (failure != TWavFailure::none)
        return report_wav_failure(run.listing_name, run.base, entry, failure, errno, messages(run));
    if (!run.findings.empty())
        report_wav_errors(run.listing_name, run.base, entry, run.findings, messages(run));
    return TResult::ok;
}

// While the entries are appended, standard error leads to /dev/null, so
// that a decoding library's own messages (libmpg123 prints its notes about
// a damaged stream there) do not reach the user; the run's messages go to
// the real one through a stream of their own.
struct TQuietLibraries {
    TPackRun& run;
    int saved = -1;
    explicit TQuietLibraries(TPackRun& r) : run(r) {
#ifdef HALVORN_HAS_CONVERT
        fflush(stderr);
        saved = os_duplicate(fileno(stderr)).fd;
        Fd nowhere(os_open_null());
        FILE* own = saved >= 0 && nowhere.fd >= 0 ? fdopen(saved, "wb") : nullptr;
        if (!own || !os_replace_descriptor(nowhere.fd, fileno(stderr)).ok()) {
            if (own) fclose(own);
            else if (saved >= 0) os_close(saved);
            saved = -1;
            return;
        }
        setvbuf(own, nullptr, _IONBF, 0);
        run.err = own;
#endif
    }
    TQuietLibraries(const TQuietLibraries&) = delete;
    TQuietLibraries& operator=(const TQuietLibraries&) = delete;
    ~TQuietLibraries() {
        clear_progress(run);
        if (run.err == stderr) return;
        os_replace_descriptor(fileno(run.err), fileno(stderr));
        // A message that could not be written makes the run's end fail, as on stderr.
        run.messages_lost = ferror(run.err) != 0;
        fclose(run.err);
        run.err = stderr;
    }
};

// Appends each entry, in listing order. Each WAV file that is no sound an
// engine can play draws a warning, unless -q; its bytes are packed as they
// are, unless the options or its kind have it converted.
TResult append_entries(TPackRun& run) {
    run.started = std::chrono::steady_clock::now();
#ifdef HALVORN_HAS_CONVERT
    run.memory_limited = os_memory_limited();
#endif
    run.terminal = os_is_terminal(fileno(stderr));
    TQuietLibraries quiet(run);
    TPreparers preparers(run);
    start_preparers(preparers, thread_count(run.options));
    for (size_t i = 0; i < run.listing.entries.size(); ++i) {
        TPrepared prepared = take_prepared(preparers, i);
        if (append_entry(run, run.listing.entries[i], prepared) != TResult::ok)
            return TResult::failed;
        show_progress(run, i + 1);
    }
    return TResult::ok;
}

// Says what the conversions did, unless -q.
TResult report_conversions(TPackRun& run) {
    if (run.messages_lost) return TResult::failed;
    if (run.converted == 0 || run.options.quiet) return TResult::ok;
    fprintf(stderr, "Converted %zu %s: %llu bytes of sound data before, %llu after.\n",
            run.converted, run.converted == 1 ? "sound" : "sounds",
            static_cast<unsigned long long>(run.bytes_before),
            static_cast<unsigned long long>(run.bytes_after));
    return TResult::ok;
}

// Writes what the buffer holds and gives the archive its name.
TResult finish_archive(TPackRun& run) {
    if (!writer_flush(run.writer)) return write_failed(run);
    switch (archive_commit(run.file, run.archive, run.options.replace)) {
        case TCommit::done: return TResult::ok;
        case TCommit::sync_failed:
            fprintf(stderr, "Error: Can't sync archive %s: %s.\n", run.shown.c_str(),
                    strerror(errno));
            return TResult::failed;
        case TCommit::failed:
            if (errno == EEXIST) return report_existing_archive(run.shown);
            return write_failed(run);
        case TCommit::directory_failed:
            fprintf(stderr, "Error: Can't sync the directory of archive %s: %s.\n",
                    run.shown.c_str(), strerror(errno));
            return TResult::failed;
    }
    return TResult::failed;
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
                          append_entries, finish_archive, report_conversions})
            if (step(run) != TResult::ok) return TResult::failed;
        return TResult::ok;
    } catch (const std::bad_alloc&) {
        fputs(OUT_OF_MEMORY_MESSAGE, stderr);
        return TResult::failed;
    }
}

bool pack_converts() {
#ifdef HALVORN_HAS_CONVERT
    return true;
#else
    return false;
#endif
}

bool conversion_asked(const TPackOptions& options) {
    const TConvertSettings& settings = options.settings;
    return options.profile || settings.rate != 0 || settings.mono || settings.bits != 0;
}
