// The preparation of halvorn-pack's entries: each entry's WAV file is found,
// opened and looked at before it is appended, and a sound that needs
// converting is converted then, on one of the run's threads, while the
// entries before it are appended in listing order.
//
//     TPrepareContext context{options, listing, windows_paths, lookup, directory,
//                             memory_limited, library_lock};
//     TPreparers preparers(context);
//     start_preparers(preparers);
//     for (size_t i = 0; i < listing.entries.size(); ++i) {
//         TPrepared prepared = take_prepared(preparers, i, writer, show_progress);
//         ... append it ...
//     }
//
// The threads read the context, which no one changes while they run, and
// each writes only the entry it prepares; they hand it over in the slot of
// its number under the preparers' lock. The appending thread keeps its own
// state (the archive's writer, the progress line, the counts).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive_writer.h"
#include "convert.h"
#include "listing.h"
#include "pack.h"

// The first bytes of an entry that the preparation reads: enough to tell
// its kind, and the whole of most sounds of a game, which are then read
// once.
constexpr uint64_t PREPARED_HEAD = 4096;

// Where the WAV files of a listing are looked up: relative paths are taken
// relative to `base`, which is held open as `directory` where it can be, so
// that each lookup walks only the path's own parts.
struct TWavLookup {
    std::string base;
    TFd directory;  // -1: the paths are looked up by name
};

// Finds the WAV file that a path of the listing names: the path as written
// when it names a file, else, for a path that holds "\", the path with "/"
// in place of each "\" (a listing saved on Windows); `windows` tells which.
// `st` receives its status. Fails with the error of the last path tried
// when neither names a file.
TOsResult find_wav(const TWavLookup& lookup, std::string_view path, bool& windows, TFileStatus& st);

// What the preparing threads read, shared by all of them and changed by
// none while they run.
struct TPrepareContext {
    const TPackOptions& options;
    const TListing& listing;
    const std::vector<bool>& windows_paths;  // per entry: its path is a Windows one (find_wav)
    const TWavLookup& lookup;
    const std::string& spill_directory;  // where a long converted sound spills (convert.h)
    bool memory_limited;                 // the process's memory is limited (convert.h)
    // Held while libsndfile opens a sound and while a resampler starts.
    std::mutex& library_lock;
    // The conversion's settings: the options', with the target of -n median.
    const TConvertSettings& settings;
};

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

// The threads that prepare the entries ahead of the one being appended, at
// most a window of them, each in the slot of its number. They start with
// the first entry that is converted: until then the appending thread
// prepares each entry itself, so that a listing of WAV files packed as they
// are costs no hand-over between threads (one an entry, far more than
// opening the file).
struct TPreparers {
    const TPrepareContext& context;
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

    explicit TPreparers(const TPrepareContext& c) : context(c) {}
    TPreparers(const TPreparers&) = delete;
    TPreparers& operator=(const TPreparers&) = delete;
    // Stops the threads and waits for them.
    ~TPreparers();
};

// Under -n median: the median loudness (LUFS) of the listing's sounds as
// they will be converted, before their gain, measured one after the other
// on this thread; nothing when no sound has one. A sound that cannot be
// measured (its conversion fails, and then reports it) or that is silent
// does not count.
std::optional<double> median_loudness(const TPrepareContext& c);

// Decides how many threads will prepare: -j, else the CPUs this process may
// use, at most PACK_MOST_THREADS and no more than there are entries; one
// under a limit on the memory or without conversion. None starts yet.
void start_preparers(TPreparers& p);

// Entry i, prepared: by the threads, or here on the appending thread while
// there are none. Here a small file is read whole into `writer`'s buffer
// where its bytes go, when they fit there unflushed (fits_unflushed), so
// that a WAV file copied as it is costs one read. While it waits for the
// threads, it calls `waiting` with i every 100 ms (for the progress line).
TPrepared take_prepared(TPreparers& p, size_t i, TArchiveWriter& writer,
                        const std::function<void(size_t)>& waiting);
