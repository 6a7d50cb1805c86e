// The packing engine: reads a listing (listing.h), then writes the header
// and, for each entry in listing order, its sub-header and the WAV file's
// bytes. pack_archive at the end of this file is the run's table of
// contents: each of its steps is a function of its own. The entries are
// prepared (opened, looked at, converted) by prepare.h, appended by
// archive_writer.h, and the archive appears whole under its name through
// archive_file.h: an existing file is replaced only under -f, and then in
// one rename, so that a run that fails or is killed leaves the old archive
// as it was.

#include "pack.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "archive_file.h"
#include "archive_writer.h"
#include "fileio.h"
#include "listing.h"
#include "prepare.h"
#include "snd_format.h"
#include "wav_format.h"

namespace {

// An error about line `line` of the listing, written to `out`.
void listing_message(const std::string& listing, size_t line, const std::string& text, FILE* out) {
    fprintf(out, "Error: %s:%zu: %s.\n", listing.c_str(), line, text.c_str());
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

// Reports a failure of the WAV file of `entry` to `out`; returns failed.
TResult report_wav_failure(const std::string& listing, const std::string& base,
                           const TListingEntry& entry, const TWavOutcome& outcome, FILE* out) {
    std::string shown = shown_wav(base, entry);
    switch (outcome.failure) {
        case TWavFailure::read:
            listing_message(listing, entry.line,
                            "Can't read WAV file " + shown + ": " + os_error_text(outcome.error),
                            out);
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

// ---- The run record ------------------------------------------------------------------

// All that one run changes, on the appending thread: the preparing threads
// see only the TPrepareContext made from it.
struct TPackRun {
    const TPackOptions& options;
    const std::string& listing_name;  // the listing file, as typed
    TListing listing;
    bool regular = true;  // the listing is a regular file
    // Where its WAV files are looked up: relative paths of the listing are
    // relative to lookup.base.
    TWavLookup lookup;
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
    // The conversion's settings: the options', with the target of -n median.
    TConvertSettings settings;
    // What the conversions did, for the summary.
    size_t converted = 0;
    size_t levelled = 0;  // -n: sounds given a gain, and those the peak ceiling held
    size_t held = 0;
    size_t trimmed = 0;  // -t: sounds cut, and the bytes of samples cut
    uint64_t trimmed_bytes = 0;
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

    explicit TPackRun(const TPackOptions& o)
        : options(o), listing_name(*o.listing), settings(o.settings) {}
};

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

// Reports that a write to the archive failed with `error`; returns failed.
TResult write_failed(TPackRun& run, int error) {
    fprintf(messages(run), "Error: Can't write archive %s: %s.\n", run.shown.c_str(),
            os_error_text(error));
    return TResult::failed;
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

// Reports why a sound's conversion failed; returns failed.
TResult report_conversion_failure(TPackRun& run, const TListingEntry& entry,
                                  const std::string& reason) {
    listing_message(run.listing_name, entry.line,
                    "Can't convert " + shown_wav(run.lookup.base, entry) + ": " + reason,
                    messages(run));
    return TResult::failed;
}

// Appends an entry that was converted; the damage its file showed and its
// clipped samples draw warnings, unless -q.
TResult append_conversion(TPackRun& run, const TListingEntry& entry, TPrepared& prepared) {
    if (prepared.sound.write_error != 0) {
        // The temporary file in the archive's directory is written as the archive is.
        return write_failed(run, prepared.sound.write_error);
    }
    if (!prepared.reason.empty()) return report_conversion_failure(run, entry, prepared.reason);
    TWavOutcome appended = append_converted(run.writer, entry, prepared.sound);
    switch (appended.failure) {
        case TWavFailure::none: break;
        case TWavFailure::write: return write_failed(run, appended.error);
        case TWavFailure::too_large:
            return report_conversion_failure(
                run, entry,
                "The archive would exceed 4294967295 bytes, the most that its 32-bit offsets can "
                "address");
        default:
            return report_conversion_failure(
                run, entry,
                std::string("Can't read its temporary file: ") + os_error_text(appended.error));
    }
    ++run.converted;
    run.bytes_before += prepared.input_bytes;
    run.bytes_after += prepared.sound.size;
    if (prepared.sound.gain != 0) ++run.levelled;
    if (prepared.sound.held) ++run.held;
    if (prepared.sound.trimmed_bytes != 0) ++run.trimmed;
    run.trimmed_bytes += prepared.sound.trimmed_bytes;
    if (!run.options.quiet)
        for (const std::string& warning : prepared.sound.warnings)
            fprintf(messages(run), "Warning: %s:%zu: %s: %s\n", run.listing_name.c_str(),
                    entry.line, shown_wav(run.lookup.base, entry).c_str(), warning.c_str());
    uint64_t clipped = prepared.sound.clipped;
    if (clipped != 0 && !run.options.quiet)
        fprintf(messages(run), "Warning: %s:%zu: %s: %llu %s clipped in the conversion\n",
                run.listing_name.c_str(), entry.line, shown_wav(run.lookup.base, entry).c_str(),
                static_cast<unsigned long long>(clipped), clipped == 1 ? "sample" : "samples");
    return TResult::ok;
}

// ---- The steps of a run ----------------------------------------------------------------

// The end of the messages about a file that is no listing.
constexpr const char* WHAT_A_LISTING_IS =
    "a listing is the text that halvorn prints for an SND archive.";

// Reads and parses the listing file.
TResult read_listing(TPackRun& run) {
    TOsResult read = read_whole_file(run.listing_name, run.listing.text, run.regular);
    if (!read.ok()) {
        fprintf(stderr, "Error: Can't read listing file %s: %s.\n", run.listing_name.c_str(),
                os_error_text(read.error));
        return TResult::failed;
    }
    const char* name = run.listing_name.c_str();
    TListingError error;
    // A listing that Windows saved as UTF-16 reads as its UTF-8 text.
    if (!decode_listing_text(run.listing.text, error)) {
        listing_message(run.listing_name, error.line, error.message, stderr);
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
        listing_message(run.listing_name, error.line, error.message, stderr);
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
    run.lookup.base =
        run.regular ? directory_of(canonical_path_or_same(run.listing_name)) : std::string(".");
    run.archive = options.output ? *options.output
                                 : path_in(run.lookup.base, archive_path_of(run.listing.archive));
    // Messages name the archive as the listing writes it.
    run.shown = options.output ? *options.output : path_in(run.lookup.base, run.listing.archive);
    // A listing may come from anyone: the archive it names is only created
    // in its own directory or below; elsewhere the user names it with -o.
    if (!options.output && !lies_in_directory(run.archive, run.lookup.base)) {
        listing_message(
            run.listing_name, run.listing.archive_line,
            "The archive name " + quoted(run.listing.archive) +
                " does not name a file in the listing's directory or below; name the archive with "
                "-o",
            stderr);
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
    run.lookup.directory = TFd(os_open_lookup_directory(run.lookup.base));
    uint64_t size = SND_HEADER_SIZE;
    bool sizes_known = !conversion_asked(run.options);
    for (size_t i = 0; i < entries.size(); ++i) {
        const TListingEntry& entry = entries[i];
        TFileStatus wav_st;
        bool windows = false;
        TOsResult found = find_wav(run.lookup, entry.path, windows, wav_st);
        run.windows_paths[i] = windows;
        if (!sizes_known) size = SND_HEADER_SIZE;
        TWavOutcome outcome = !found.ok() ? TWavOutcome{TWavFailure::read, found.error}
                                          : check_wav_stat(wav_st, size, size);
        if (!outcome.ok())
            return report_wav_failure(run.listing_name, run.lookup.base, entry, outcome, stderr);
        if (run.old_archive && os_same_identity(wav_st, *run.old_archive)) {
            listing_message(run.listing_name, entry.line,
                            "The archive " + run.shown + " is the WAV file " +
                                shown_wav(run.lookup.base, entry) + "; it is not replaced",
                            stderr);
            return TResult::failed;
        }
    }
    return TResult::ok;
}

// Creates the archive file and puts the header in the writer's buffer.
TResult start_archive(TPackRun& run) {
    // No file has an empty name.
    TOsResult created =
        run.archive.empty() ? TOsResult{ENOENT} : archive_create(run.file, run.archive, true);
    if (!created.ok()) {
        fprintf(stderr, "Error: Can't create archive %s: %s.\n", run.shown.c_str(),
                os_error_text(created.error));
        return TResult::failed;
    }
    // An archive that replaces another keeps its permissions.
    if (run.old_archive) {
        TOsResult kept = os_set_mode(run.file.fd.fd, run.old_archive->mode);
        if (!kept.ok()) return write_failed(run, kept.error);
    }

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
                        shown_wav(run.lookup.base, entry) +
                            " needs converting to a WAV file, and this halvorn-pack was built "
                            "without sound conversion",
                        messages(run));
        return TResult::failed;
    }
    if (prepared.convert) return append_conversion(run, entry, prepared);
    std::vector<TFinding>* checked_findings = run.options.quiet ? nullptr : &run.findings;
    run.findings.clear();
    TWavOutcome appended = prepared.wav.fd.fd < 0
                               ? TWavOutcome{TWavFailure::read, prepared.wav.open_error}
                               : append_wav(run.writer, entry, prepared.wav, checked_findings);
    if (appended.failure == TWavFailure::write) return write_failed(run, appended.error);
    if (!appended.ok())
        return report_wav_failure(run.listing_name, run.lookup.base, entry, appended,
                                  messages(run));
    if (!run.findings.empty())
        report_wav_errors(run.listing_name, run.lookup.base, entry, run.findings, messages(run));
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
        TFd nowhere(os_open_null());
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
    const TPrepareContext context{run.options,      run.listing,        run.windows_paths,
                                  run.lookup,       run.file.directory, run.memory_limited,
                                  run.library_lock, run.settings};
    // -n median: the target, before any sound is converted.
    if (run.settings.level && run.options.level_median) {
        std::optional<double> median = median_loudness(context);
        if (median) run.settings.loudness = *median;
        else run.settings.level = false;  // no sound has a loudness: none gets a gain
    }
    TPreparers preparers(context);
    start_preparers(preparers);
    auto waiting = [&run](size_t done) { show_progress(run, done); };
    for (size_t i = 0; i < run.listing.entries.size(); ++i) {
        TPrepared prepared = take_prepared(preparers, i, run.writer, waiting);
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
    if (run.settings.level)
        fprintf(stderr,
                "Levelled %zu %s to %.2f LUFS%s; the %.1f dBTP peak ceiling held %zu below it.\n",
                run.levelled, run.levelled == 1 ? "sound" : "sounds", run.settings.loudness,
                run.options.level_median ? " (the listing's median)" : "",
                run.settings.peak_ceiling, run.held);
    if (run.settings.trim)
        fprintf(stderr, "Trimmed the silence of %zu %s: %llu bytes of sound data saved.\n",
                run.trimmed, run.trimmed == 1 ? "sound" : "sounds",
                static_cast<unsigned long long>(run.trimmed_bytes));
    return TResult::ok;
}

// Writes what the buffer holds and gives the archive its name.
TResult finish_archive(TPackRun& run) {
    TOsResult flushed = writer_flush(run.writer);
    if (!flushed.ok()) return write_failed(run, flushed.error);
    TCommitted committed = archive_commit(run.file, run.archive, run.options.replace);
    switch (committed.end) {
        case TCommit::done: return TResult::ok;
        case TCommit::sync_failed:
            fprintf(stderr, "Error: Can't sync archive %s: %s.\n", run.shown.c_str(),
                    os_error_text(committed.error));
            return TResult::failed;
        case TCommit::failed:
            if (committed.error == EEXIST) return report_existing_archive(run.shown);
            return write_failed(run, committed.error);
        case TCommit::directory_failed:
            fprintf(stderr, "Error: Can't sync the directory of archive %s: %s.\n",
                    run.shown.c_str(), os_error_text(committed.error));
            return TResult::failed;
    }
    return TResult::failed;
}

}  // namespace

TResult pack_archive(const TPackOptions& options) {
    for (const std::string& argument : options.ignored)
        fprintf(stderr, "Warning: Only one listing is processed per run; %s is ignored.\n",
                argument.c_str());
    // Memory that runs out anywhere in the run (the listing's text and
    // entries, the archive's buffer, the paths) ends it with the one
    // allocation message; the steps write no message of their own for it.
    try {
        TPackRun run(options);
        // However the run ends, an archive file that was not committed goes.
        TArchiveGuard guard{run.file};
        using TStep = TResult (*)(TPackRun&);
        for (TStep step : {read_listing, warn_of_repeats, place_archive, survey_wavs, start_archive,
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
    return options.profile || settings.rate != 0 || settings.mono || settings.bits != 0 ||
           settings.level || settings.trim;
}

bool pack_measures() {
#if defined(HALVORN_HAS_CONVERT) && defined(HALVORN_HAS_LEVELS)
    return true;
#else
    return false;
#endif
}
