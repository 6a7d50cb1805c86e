// The preparation of halvorn-pack's entries, on the appending thread or on
// a window of threads ahead of it. See prepare.h.

#include "prepare.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <system_error>

#include "snd_format.h"
#if defined(HALVORN_HAS_CONVERT) && defined(HALVORN_HAS_LEVELS)
#include "loudness.h"
#endif

namespace {

// Slots of the window per preparing thread: each thread has a few entries
// ready while the appending thread takes the one before. Each entry of the
// window holds its file open, a few hundred at most.
constexpr size_t SLOTS_PER_THREAD = 4;

// The WAV file of a path of the listing, relative to `base`: the path as
// written, or with "/" in place of each "\" when `windows`.
std::string wav_path_of(const std::string& base, std::string_view path, bool windows) {
    return windows ? path_in(base, forward_slashes(path)) : path_in(base, path);
}

// The status of the WAV file of a path of the listing, as wav_path_of names
// it: looked up from the listing's directory where it is held open, else by
// that name.
TOsResult wav_status(const TWavLookup& lookup, std::string_view path, bool windows,
                     TFileStatus& st) {
    if (lookup.directory.fd < 0 || path.empty())
        return os_status(wav_path_of(lookup.base, path, windows), st);
    return os_status_from(lookup.directory.fd, windows ? forward_slashes(path) : std::string(path),
                          st);
}

// Opens that file for reading; a FIFO does not block the open.
TOsOpen open_wav(const TWavLookup& lookup, std::string_view path, bool windows) {
    if (lookup.directory.fd < 0 || path.empty())
        return os_open_read(wav_path_of(lookup.base, path, windows));
    return os_open_read_from(lookup.directory.fd,
                             windows ? forward_slashes(path) : std::string(path));
}

// Whether the options change the WAV file of `facts` and `findings`.
bool options_change(const TPackOptions& options, const TWavFacts& facts,
                    const std::vector<TFinding>& findings) {
    const TConvertSettings& settings = options.settings;
    if (options.profile && !findings.empty()) return true;
    if (settings.level || settings.trim) return true;
    if (settings.rate == 0 && !settings.mono && settings.bits == 0) return false;
    // A WAV file without the fields goes to the decoder, which tells what it makes of it.
    if (!facts.has_format) return true;
    if (settings.rate != 0 && facts.sample_rate != settings.rate) return true;
    if (settings.mono && facts.channels != 1) return true;
    return settings.bits != 0 && (facts.sub_format != 1 || facts.bits_per_sample != settings.bits);
}

// The first bytes of the opened regular file of `out`, of `size` bytes, as
// far as they were read: with `writer`, when the file fits in its buffer
// unflushed, the whole file, read there; else PREPARED_HEAD bytes at most,
// into out.wav.head. `read` is false when the read failed.
struct THead {
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    bool read = false;
};

THead read_head(TPrepared& out, uint64_t size, TArchiveWriter* writer) {
    int fd = out.wav.fd.fd;
    if (writer && fits_unflushed(*writer, size)) {
        unsigned char* bytes = writer->buffer.data() + writer->used + SND_SUBHEADER_SIZE;
        TOsTransfer got = os_read_exact(fd, bytes, static_cast<size_t>(size));
        out.wav.read = got.error != 0 ? -1 : static_cast<ssize_t>(got.count);
        if (got.error != 0) {
            out.wav.read_error = got.error;
            return THead();
        }
        return THead{bytes, static_cast<size_t>(got.count), true};
    }
    std::vector<unsigned char>& first = out.wav.head;
    first.resize(static_cast<size_t>(std::min<uint64_t>(size, PREPARED_HEAD)));
    TOsTransfer got = os_read_exact_at(fd, first.data(), first.size(), 0);
    if (got.error != 0) {
        first.clear();
        return THead();
    }
    first.resize(static_cast<size_t>(got.count));
    return THead{first.data(), first.size(), true};
}

// Whether entry `entry`, whose first bytes are `head`, is converted: a sound
// file of another kind always is (or a file that no kind is told of, named
// as one), a WAV file when the options change it. False too when the WAV
// file cannot be checked: its copy reports that.
bool needs_conversion(const TPrepareContext& c, const TListingEntry& entry, const TPrepared& out,
                      const THead& head) {
    TSoundKind kind = sound_kind(head.bytes, std::min(head.length, SOUND_KIND_BYTES));
    if (kind != TSoundKind::wav && kind != TSoundKind::other) return true;
    if (kind == TSoundKind::other && names_sound_file(entry.path)) return true;
    if (!conversion_asked(c.options)) return false;
    TWavFacts facts;
    std::vector<TFinding> findings;
    bool read_whole = out.wav.read.has_value();
    if (!check_wave(out.wav.fd.fd, 0, out.input_bytes, read_whole ? head.bytes : nullptr,
                    read_whole ? head.length : 0, facts, findings)
             .ok())
        return false;
    return options_change(c.options, facts, findings);
}

#ifdef HALVORN_HAS_CONVERT
// The dither's seed of a sound: from its group and sample numbers, so that
// the same listing gives the same archive, run after run.
uint64_t dither_seed(const TListingEntry& entry) {
    return (static_cast<uint64_t>(entry.group) << 32 | entry.sample) ^ 0x68616C766F726Eu;
}
#endif

// Converts the opened file of `out`; a failure leaves its reason in out.reason.
void convert_entry(const TPrepareContext& c, const TListingEntry& entry, TPrepared& out) {
#ifdef HALVORN_HAS_CONVERT
    out.convert = true;
    TConvertJob job;
    job.fd = out.wav.fd.fd;
    job.length = out.input_bytes;
    job.settings = &c.settings;
    job.seed = dither_seed(entry);
    job.spill_directory = c.spill_directory;
    job.library_lock = &c.library_lock;
    job.memory_limited = c.memory_limited;
    if (convert_sound(job, out.sound, out.reason) == TResult::ok) out.reason.clear();
    else if (out.reason.empty()) out.reason = "The conversion failed";
#else
    (void)c;
    (void)entry;
    out.unconvertible = true;
#endif
}

// Opens entry i's file and looks at it, converting it when it needs it.
// `writer` is given on the appending thread alone (see read_head). Whatever
// cannot be looked at here is copied, and its failure reported then.
void prepare_entry(const TPrepareContext& c, size_t i, TPrepared& out, TArchiveWriter* writer) {
    const TListingEntry& entry = c.listing.entries[i];
    TOsOpen opened = open_wav(c.lookup, entry.path, c.windows_paths[i]);
    out.wav.fd = TFd(opened);
    if (!opened.ok()) {
        out.wav.open_error = opened.error;
        return;
    }
    TFileStatus st;
    if (!os_file_status(opened.fd, st).ok()) return;
    out.wav.status = st;
    if (st.kind != TFileKind::regular) return;
    out.input_bytes = st.size;
    THead head = read_head(out, st.size, writer);
    if (!head.read || !needs_conversion(c, entry, out, head)) return;
    convert_entry(c, entry, out);
}

// prepare_entry, with memory that runs out told in the entry.
void prepare_entry_caught(const TPrepareContext& c, size_t i, TPrepared& out,
                          TArchiveWriter* writer) {
    try {
        prepare_entry(c, i, out, writer);
    } catch (const std::bad_alloc&) {
        out = TPrepared();
        out.no_memory = true;
    }
}

// A preparing thread: takes the next entry while the window has room for
// it, prepares it on its own and hands it over in its slot.
void preparer_loop(TPreparers& p) {
    size_t count = p.context.listing.entries.size();
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        p.room.wait(hold,
                    [&] { return p.stop || p.next >= count || p.next < p.appended + p.window; });
        if (p.stop || p.next >= count) return;
        size_t i = p.next++;
        hold.unlock();
        TPrepared prepared;
        prepare_entry_caught(p.context, i, prepared, nullptr);
        hold.lock();
        p.slots[i % p.window] = std::move(prepared);
        p.filled[i % p.window] = true;
        p.ready.notify_one();
    }
}

// Starts the threads on the entries from `first` on.
void start_threads(TPreparers& p, size_t first) {
    unsigned threads = p.wanted;
    p.wanted = 1;
    if (threads <= 1) return;
    p.window = SLOTS_PER_THREAD * static_cast<size_t>(threads);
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

}  // namespace

TOsResult find_wav(const TWavLookup& lookup, std::string_view path, bool& windows,
                   TFileStatus& st) {
    windows = false;
    TOsResult found = wav_status(lookup, path, false, st);
    if (found.ok() || (found.error != ENOENT && found.error != ENOTDIR) ||
        path.find('\\') == std::string_view::npos)
        return found;
    found = wav_status(lookup, path, true, st);
    windows = found.ok();
    return found;
}

TPreparers::~TPreparers() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
    }
    room.notify_all();
    for (std::thread& t : threads) t.join();
}

void start_preparers(TPreparers& p) {
#ifdef HALVORN_HAS_CONVERT
    // The libraries do not survive a failed allocation in another thread's
    // call: under a limit on the memory, one thread converts.
    const TPackOptions& options = p.context.options;
    unsigned threads = p.context.memory_limited ? 1
                       : options.threads != 0   ? options.threads
                                                : os_usable_processors();
    size_t count = p.context.listing.entries.size();
    if (threads > count) threads = static_cast<unsigned>(count);
#else
    unsigned threads = 1;  // nothing is converted: the entries are only opened
#endif
    p.wanted = std::min(threads, PACK_MOST_THREADS);
}

TPrepared take_prepared(TPreparers& p, size_t i, TArchiveWriter& writer,
                        const std::function<void(size_t)>& waiting) {
    TPrepared prepared;
    if (p.threads.empty()) {
        prepare_entry_caught(p.context, i, prepared, &writer);
        if (prepared.convert && p.wanted > 1) start_threads(p, i + 1);
        return prepared;
    }
    std::unique_lock<std::mutex> hold(p.lock);
    while (!p.filled[i % p.window]) {
        p.ready.wait_for(hold, std::chrono::milliseconds(100));
        waiting(i);
    }
    prepared = std::move(p.slots[i % p.window]);
    p.slots[i % p.window] = TPrepared();
    p.filled[i % p.window] = false;
    p.appended = i + 1;
    hold.unlock();
    p.room.notify_one();
    return prepared;
}

std::optional<double> median_loudness(const TPrepareContext& c) {
#if defined(HALVORN_HAS_CONVERT) && defined(HALVORN_HAS_LEVELS)
    std::vector<double> loudness;
    for (size_t i = 0; i < c.listing.entries.size(); ++i) {
        TOsOpen opened = open_wav(c.lookup, c.listing.entries[i].path, c.windows_paths[i]);
        TFd fd(opened);
        TFileStatus st;
        if (!opened.ok() || !os_file_status(fd.fd, st).ok() || st.kind != TFileKind::regular)
            continue;
        TConvertJob job;
        job.fd = fd.fd;
        job.length = st.size;
        job.settings = &c.settings;
        job.library_lock = &c.library_lock;
        job.memory_limited = c.memory_limited;
        double lufs = 0, peak = 0;
        std::string reason;
        if (measure_sound(job, lufs, peak, reason) == TResult::ok && std::isfinite(lufs))
            loudness.push_back(lufs);
    }
    if (loudness.empty()) return std::nullopt;
    std::sort(loudness.begin(), loudness.end());
    return percentile(loudness, 50);
#else
    (void)c;
    return std::nullopt;
#endif
}
