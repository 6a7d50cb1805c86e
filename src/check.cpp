// The archive check. It walks the chain of sub-headers by the rules every
// command walks it by (the same guard against a chain that loops back, the
// same ends), checks each sound's WAV file from its chunk headers, and, once
// the walk is complete, the archive as a whole: the stated sound count,
// repeated group and sample numbers, sounds that overlap each other or the
// header, and the bytes no sound covers.
//
// Every finding is printed as soon as it is known. The whole-archive checks
// keep one 16-byte record per sound and sort indexes into them, never the
// sounds' data, which is never read: only chunk headers are.
//
// The engine reads the options and keeps all it changes while checking one
// archive (the file, its read window, the records, the counts) in a run
// record of its own.

#include "check.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "character_check.h"
#include "fileio.h"
#include "result.h"
#ifdef HALVORN_HAS_LEVELS
#include "check_levels.h"
#endif
#include "snd_format.h"
#include "wav_format.h"

namespace {

// Bytes of a sound's start taken from the read window with its sub-header:
// enough for the RIFF header, the fmt chunk and the header of a data chunk
// after a few others. The chunk walker reads any further header itself.
constexpr uint64_t WAV_HEAD = 512;
// What the window must hold of a sound's start, or it is filled from there:
// a plain header (RIFF, fmt and data chunk headers). Where the window ends
// within the rest of WAV_HEAD, the walker reads the few bytes past it
// itself, which costs less than refilling the window.
constexpr uint64_t WAV_PLAIN_HEADER = 44;

// One sound (or the sub-header that ends the chain), as the whole-archive
// checks need it.
struct TSoundRecord {
    uint32_t offset;   // of its sub-header
    uint32_t present;  // bytes of its sound data in the file
    uint32_t group;
    uint32_t sample;
};
static_assert(sizeof(TSoundRecord) == 16, "the records are meant to stay small");

// All that checking one archive changes.
struct TCheckRun {
    const TCheckOptions& options;
    const std::string& name;  // as typed: the start of every line
    TSndArchive archive;
    std::vector<TSoundRecord> sounds;  // in reading order
    bool has_end = false;              // a sub-header with a next offset of 0 ended the chain
    TSoundRecord end{};                // that sub-header
    uint64_t errors = 0;
    uint64_t warnings = 0;
    uint64_t sound_bytes = 0;
    double seconds = 0;
    std::vector<TFinding> wav_findings;  // of the current sound
#ifdef HALVORN_HAS_LEVELS
    TArchiveLevels levels;  // under -L
#endif

    TCheckRun(const TCheckOptions& o, const std::string& n) : options(o), name(n) {}
};

// ---- Findings --------------------------------------------------------------------------

void print_finding(TCheckRun& run, TFindingLevel level, const char* where, const char* message) {
    bool error = level == TFindingLevel::error;
    if (error) ++run.errors;
    else ++run.warnings;
    if (run.options.quiet && !error && !run.options.warnings_as_errors) return;
    printf("%s: %s: %s: %s\n", run.name.c_str(), error ? "error" : "warning", where, message);
}

void finding(TCheckRun& run, TFindingLevel level, const char* where, const char* format, ...)
    HALVORN_PRINTF(4, 5);
void finding(TCheckRun& run, TFindingLevel level, const char* where, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    print_finding(run, level, where, text);
}

constexpr TFindingLevel ERROR = TFindingLevel::error;
constexpr TFindingLevel WARNING = TFindingLevel::warning;

// The WHERE of a finding.
struct TWhere {
    char text[80];
};

// "sound N (G,S) at offset O", N counted from 1 in reading order.
TWhere where_sound(size_t position, const TSoundRecord& r) {
    TWhere w;
    snprintf(w.text, sizeof w.text, "sound %zu (%d,%d) at offset %" PRIu32, position,
             static_cast<int32_t>(r.group), static_cast<int32_t>(r.sample), r.offset);
    return w;
}

TWhere where_header() {
    TWhere w;
    snprintf(w.text, sizeof w.text, "header");
    return w;
}

// Where a record is named: a sound by its position; the sub-header that
// ended the chain by the sound (or the header) whose offset leads to it.
TWhere where_record(const TCheckRun& run, size_t index) {
    if (index < run.sounds.size()) return where_sound(index + 1, run.sounds[index]);
    if (run.sounds.empty()) return where_header();
    return where_sound(run.sounds.size(), run.sounds.back());
}

// The -l line of a sound: 13 tab-separated fields, the archive's name first,
// "-" for what its WAV file does not tell.
void print_listing_line(const std::string& archive, size_t position, const TSoundRecord& r,
                        const TWavFacts& f) {
    char code[8] = "-", channels[8] = "-", bits[8] = "-", rate[16] = "-", frames[24] = "-",
         seconds[48] = "-";
    std::string name = "-";
    if (f.has_format) {
        snprintf(code, sizeof code, "%u", f.format_code);
        name = f.extensible ? std::string("Extensible/") + f.format_name : f.format_name;
        snprintf(channels, sizeof channels, "%u", f.channels);
        snprintf(bits, sizeof bits, "%u", f.bits_per_sample);
        snprintf(rate, sizeof rate, "%" PRIu32, f.sample_rate);
    }
    if (f.has_format && f.has_data) {
        snprintf(frames, sizeof frames, "%" PRIu64, f.frames);
        snprintf(seconds, sizeof seconds, "%.3f", f.seconds);
    }
    printf("%s\t%zu\t%d\t%d\t%" PRIu32 "\t%" PRIu32 "\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n",
           archive.c_str(), position, static_cast<int32_t>(r.group), static_cast<int32_t>(r.sample),
           r.offset, r.present, code, name.c_str(), channels, bits, rate, frames, seconds);
}

// ---- The walk --------------------------------------------------------------------------

// Bytes of sound data after the sub-header at `offset` that the file holds,
// of the `claimed` ones.
uint32_t present_bytes(const TCheckRun& run, uint32_t offset, uint32_t claimed) {
    uint64_t start = static_cast<uint64_t>(offset) + SND_SUBHEADER_SIZE;
    uint64_t left = start < run.archive.snd.size ? run.archive.snd.size - start : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(claimed, left));
}

// Ends the check of an archive whose read failed with `reason`, after the
// findings so far.
void report_read_failure(const TCheckRun& run, const char* reason) {
    fflush(stdout);  // the findings so far come first
    fprintf(stderr, "Error: Can't read %s: %s.\n", run.name.c_str(), reason);
}

TResult read_failure(const TCheckRun& run, int error) {
    report_read_failure(run, os_error_text(error));
    return TResult::failed;
}

// Checks the sound of the sub-header `sub` read at `offset`; fails, with
// its message written, when a read failed.
TResult check_sound(TCheckRun& run, uint32_t offset, const TSndSubHeader& sub) {
    uint32_t present = present_bytes(run, offset, sub.file_length);
    TSoundRecord record{offset, present, sub.group, sub.sample};
    run.sounds.push_back(record);
    size_t position = run.sounds.size();

    // The sound's first bytes come from the read window, which usually holds
    // them already with the sub-header.
    uint64_t start = static_cast<uint64_t>(offset) + SND_SUBHEADER_SIZE;
    uint64_t head_length = std::min<uint64_t>(present, WAV_HEAD);
    uint64_t plain = std::min(head_length, WAV_PLAIN_HEADER);
    TReadAhead ahead = window_read_ahead(run.archive.snd, start, static_cast<size_t>(plain));
    if (ahead.error != 0) return read_failure(run, ahead.error);
    const unsigned char* head = ahead.bytes;
    head_length = std::min(head_length, ahead.available);
    TWavFacts facts;
    run.wav_findings.clear();
    TOsResult checked = check_wave(run.archive.snd.fd, start, present, head,
                                   static_cast<size_t>(head_length), facts, run.wav_findings);
    if (!checked.ok()) return read_failure(run, checked.error);
    if (run.options.list) print_listing_line(run.name, position, record, facts);
#ifdef HALVORN_HAS_LEVELS
    TLevelsSound sound{run.archive.snd.fd,
                       start,
                       facts,
                       run.name,
                       position,
                       static_cast<int32_t>(sub.group),
                       static_cast<int32_t>(sub.sample)};
    if (run.options.levels) {
        TOsResult levels = check_levels(sound, run.levels, run.wav_findings);
        if (!levels.ok()) return read_failure(run, levels.error);
    }
#endif

    TWhere where = where_sound(position, record);
    if (present < sub.file_length)
        finding(run, ERROR, where.text,
                "the sub-header claims %" PRIu32 " bytes of sound data; %" PRIu32
                " follow before the end of the file",
                sub.file_length, present);
    for (const TFinding& f : run.wav_findings)
        print_finding(run, f.level, where.text, f.message.c_str());
    run.sound_bytes += present;
    run.seconds += facts.seconds;
    return TResult::ok;
}

// Walks the chain from the header's first offset, checking each sound and
// how the chain ends; fails, with its message written, when a read failed.
TResult check_chain(TCheckRun& run, const TSndHeader& header) {
    size_t expected = snd_expected_sounds(run.archive);
    reserve_expected(run.sounds, expected);
    TSndChain chain;
    chain_start(chain, header, expected);
    for (;;) {
        // A finding about the chain names the header or the sound whose
        // offset leads on.
        TWhere where = where_record(run, run.sounds.size());
        const char* field = run.sounds.empty() ? "the offset of the first sub-header"
                                               : "the offset of the next sub-header";
        switch (chain_step(chain, run.archive.snd)) {
            case TChainStep::read_failed: return read_failure(run, run.archive.snd.read_error);
            case TChainStep::sound:
                if (check_sound(run, chain.offset, chain.sub) != TResult::ok)
                    return TResult::failed;
                break;
            case TChainStep::loops_back: {
                size_t i = 0;
                while (i < run.sounds.size() && run.sounds[i].offset != chain.offset) ++i;
                TWhere target = where_record(run, i);
                finding(run, ERROR, where.text,
                        "%s, %" PRIu32 ", leads back to %s; the rest of the chain is ignored",
                        field, chain.offset,
                        i < run.sounds.size() ? target.text : "a sub-header read before");
                return TResult::ok;
            }
            case TChainStep::end:
                if (chain.offset > run.archive.snd.size)
                    finding(run, ERROR, where.text,
                            "%s, %" PRIu32 ", is beyond the end of the file (%" PRIu64 " bytes)",
                            field, chain.offset, run.archive.snd.size);
                else if (chain.got > 0)
                    finding(run, ERROR, where.text,
                            "the sub-header at offset %" PRIu32 " is cut short: %zu of 16 bytes",
                            chain.offset, chain.got);
                return TResult::ok;
            case TChainStep::last: {
                const TSndSubHeader& sub = chain.sub;
                run.has_end = true;
                run.end =
                    TSoundRecord{chain.offset, present_bytes(run, chain.offset, sub.file_length),
                                 sub.group, sub.sample};
                if (sub.file_length > 0)
                    finding(run, WARNING, where.text,
                            "the sub-header at offset %" PRIu32
                            " (%d,%d) ends the chain with a next offset of 0 and holds %" PRIu32
                            " bytes of sound data, which halvorn does not extract",
                            chain.offset, static_cast<int32_t>(sub.group),
                            static_cast<int32_t>(sub.sample), sub.file_length);
                return TResult::ok;
            }
        }
    }
}

// ---- The whole archive -----------------------------------------------------------------

// Repeated group and sample numbers: each later sound is named with the first.
void check_repeats(TCheckRun& run, std::vector<uint32_t>& order) {
    const std::vector<TSoundRecord>& s = run.sounds;
    auto key = [&](uint32_t i) { return (static_cast<uint64_t>(s[i].group) << 32) | s[i].sample; };
    bool ascending = true;
    for (size_t i = 1; i < s.size() && ascending; ++i)
        ascending = key(static_cast<uint32_t>(i - 1)) < key(static_cast<uint32_t>(i));
    if (ascending) return;  // the usual layout: all distinct, known in one pass
    order.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return key(a) != key(b) ? key(a) < key(b) : a < b; });
    size_t first = 0;
    for (size_t i = 1; i < order.size(); ++i) {
        if (key(order[i]) != key(order[first])) {
            first = i;
            continue;
        }
        TWhere where = where_sound(order[i] + size_t{1}, s[order[i]]);
        finding(run, WARNING, where.text,
                "repeats the group and sample of sound %" PRIu32 " at offset %" PRIu32
                ": only one of them can be reached by its numbers",
                order[first] + 1, s[order[first]].offset);
    }
}

// Overlaps, gaps and trailing data, in the order of the file.
void check_coverage(TCheckRun& run, std::vector<uint32_t>& order) {
    const std::vector<TSoundRecord>& s = run.sounds;
    size_t n = s.size() + (run.has_end ? 1 : 0);
    auto record = [&](size_t i) -> const TSoundRecord& { return i < s.size() ? s[i] : run.end; };
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    auto before = [&](uint32_t a, uint32_t b) { return record(a).offset < record(b).offset; };
    if (!std::is_sorted(order.begin(), order.end(), before))
        std::stable_sort(order.begin(), order.end(), before);

    // What covers the bytes before `covered`: the header, or the record `owner`.
    constexpr size_t HEADER = SIZE_MAX;
    uint64_t covered = std::min<uint64_t>(SND_HEADER_SIZE, run.archive.snd.size);
    size_t owner = HEADER;
    auto name = [&](size_t i, char* text, size_t size) {
        if (i == HEADER) snprintf(text, size, "the header");
        else if (i < s.size()) snprintf(text, size, "%s", where_sound(i + 1, s[i]).text);
        else
            snprintf(text, size, "the sub-header at offset %" PRIu32 " that ends the chain",
                     run.end.offset);
    };
    auto where_of = [&](size_t i) { return i == HEADER ? where_header() : where_record(run, i); };
    for (uint32_t i : order) {
        const TSoundRecord& r = record(i);
        uint64_t end = static_cast<uint64_t>(r.offset) + SND_SUBHEADER_SIZE + r.present;
        if (r.offset < covered) {
            char other[128];
            name(owner, other, sizeof other);
            uint64_t shared = std::min(end, covered) - r.offset;
            TWhere where = where_record(run, i);
            if (i < s.size())
                finding(run, WARNING, where.text, "overlaps %s by %" PRIu64 " bytes", other,
                        shared);
            else
                finding(run, WARNING, where.text,
                        "the sub-header at offset %" PRIu32
                        " that ends the chain overlaps %s by %" PRIu64 " bytes",
                        r.offset, other, shared);
        } else if (r.offset > covered) {
            finding(run, WARNING, where_of(owner).text,
                    "%" PRIu64 " bytes at offset %" PRIu64 " that no sound covers (a gap)",
                    r.offset - covered, covered);
        }
        if (end > covered) {
            covered = end;
            owner = i;
        }
    }
    if (covered < run.archive.snd.size)
        finding(run, WARNING, where_of(owner).text,
                "%" PRIu64 " bytes at offset %" PRIu64 " that no sound covers (trailing data)",
                run.archive.snd.size - covered, covered);
}

// ---- One archive -----------------------------------------------------------------------

TCheckResult read_failed(const TCheckRun& run, const char* reason) {
    report_read_failure(run, reason);
    return TCheckResult::failed;
}

TCheckResult check_archive(TCheckRun& run) {
    TSndOpened opened = snd_open(run.archive, run.name);
    switch (opened.end) {
        case TSndOpen::opened: break;
        case TSndOpen::failed:
        case TSndOpen::read_failed: return read_failed(run, os_error_text(opened.error));
        case TSndOpen::not_regular: return read_failed(run, "not a regular file");
    }
    const TSndHeader& header = run.archive.header;
    if (!has_snd_signature(header)) {
        finding(run, ERROR, "header", "not an SND file: no ElecbyteSnd signature");
    } else {
        if (run.archive.header_got < SND_HEADER_SIZE)
            finding(run, ERROR, "header", "the header is cut short: %zu of 512 bytes",
                    run.archive.header_got);
        if (check_chain(run, header) != TResult::ok) return TCheckResult::failed;
        if (header.nb_sounds != run.sounds.size())
            finding(run, WARNING, "header",
                    "the header states %" PRIu32 " sound%s; the chain holds %zu", header.nb_sounds,
                    plural(header.nb_sounds), run.sounds.size());
        std::vector<uint32_t> order;
        check_repeats(run, order);
        check_coverage(run, order);
    }
    std::string levels;
#ifdef HALVORN_HAS_LEVELS
    if (run.options.levels) levels = levels_summary(run.levels);
#endif
    if (!run.options.quiet)
        printf("%s: %zu sound%s, %" PRIu64 " byte%s of sound data, %.3f seconds; %" PRIu64
               " error%s, %" PRIu64 " warning%s%s\n",
               run.name.c_str(), run.sounds.size(), plural(run.sounds.size()), run.sound_bytes,
               plural(run.sound_bytes), run.seconds, run.errors, plural(run.errors), run.warnings,
               plural(run.warnings), levels.c_str());
    bool counted = run.errors > 0 || (run.options.warnings_as_errors && run.warnings > 0);
    return counted ? TCheckResult::findings : TCheckResult::clean;
}

// Checks the archive `name`, a file named on the command line or found in a
// directory. An archive too large for the memory at hand fails alone: its
// run record is gone once the exception leaves it, and the next archive
// starts afresh.
// A character's check gives `keep`, which receives the archive's sounds.
TCheckResult check_file(const TCheckOptions& options, const std::string& name,
                        TArchiveSounds* keep = nullptr) {
    try {
        TCheckRun run(options, name);
        TCheckResult result = check_archive(run);
        if (keep && result != TCheckResult::failed && has_snd_signature(run.archive.header)) {
            keep->walked = true;
            for (const TSoundRecord& r : run.sounds)
                keep->sounds.push_back({r.offset, r.present, r.group, r.sample});
        }
        return result;
    } catch (const std::bad_alloc&) {
        fflush(stdout);
        fprintf(stderr, "Error: Can't allocate memory to check %s.\n", name.c_str());
        return TCheckResult::failed;
    }
}

// Checks the character of the .def file `name`: its archive (unless the
// run has checked it already), then its states.
TCheckResult check_character_file(const TCheckOptions& options, const std::string& name,
                                  TCheckedArchives& checked) {
    try {
        TCharacterCheck c;
        TCheckResult worst = character_start(name, c);
        if (const TArchiveSounds* before =
                c.archive.empty() ? nullptr : checked_before(checked, c.archive)) {
            c.sounds = *before;
        } else if (!c.archive.empty()) {
            worst = std::max(worst, check_file(options, c.archive, &c.sounds));
            remember_archive(checked, c.archive, c.sounds);
        }
        return std::max(worst, character_finish(options, c));
    } catch (const std::bad_alloc&) {
        fflush(stdout);
        fprintf(stderr, "Error: Can't allocate memory to check %s.\n", name.c_str());
        return TCheckResult::failed;
    }
}

// Whether a file found in a directory is taken for an archive: its name
// ends in ".snd", in any case.
bool has_snd_extension(const char* name) {
    size_t length = std::strlen(name);
    if (length < 4) return false;
    const char* end = name + length - 4;
    for (size_t i = 0; i < 4; ++i) {
        char c = end[i] >= 'A' && end[i] <= 'Z' ? static_cast<char>(end[i] - 'A' + 'a') : end[i];
        if (c != ".snd"[i]) return false;
    }
    return true;
}

// Whether a file found in a directory is read: an archive, or a .def file
// that may be a character's.
bool is_checked_name(const char* name) {
    return has_snd_extension(name) || has_extension(name, ".def");
}

}  // namespace

TCheckResult check_archives(const TCheckOptions& options) {
    TCheckResult worst = TCheckResult::clean;
    TCheckedArchives checked;
    for (const std::string& name : options.inputs) {
        if (!is_directory(name)) {
            worst = std::max(worst, has_extension(name, ".def")
                                        ? check_character_file(options, name, checked)
                                        : check_file(options, name));
            continue;
        }
        std::vector<TFoundFile> found;
        std::vector<TFoundRole> roles;
        try {
            found = find_files(name, is_checked_name);
            roles = found_roles(found);
        } catch (const std::bad_alloc&) {
            fflush(stdout);
            fprintf(stderr, "Error: Can't allocate memory to check %s.\n", name.c_str());
            worst = TCheckResult::failed;
            continue;
        }
        if (std::count(roles.begin(), roles.end(), TFoundRole::skipped) ==
                static_cast<std::ptrdiff_t>(roles.size()) &&
            !options.quiet) {
            fflush(stdout);
            fprintf(stderr, "Warning: No file whose name ends in .snd in %s.\n", name.c_str());
        }
        for (size_t i = 0; i < found.size(); ++i) {
            const TFoundFile& file = found[i];
            if (file.error == 0) {
                if (roles[i] == TFoundRole::character)
                    worst = std::max(worst, check_character_file(options, file.path, checked));
                else if (roles[i] == TFoundRole::archive)
                    worst = std::max(worst, check_file(options, file.path));
                continue;
            }
            fflush(stdout);
            fprintf(stderr, "Error: Can't read %s: %s.\n", file.path.c_str(),
                    os_error_text(file.error));
            worst = TCheckResult::failed;
        }
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs("Error: Can't write to standard output.\n", stderr);
        worst = TCheckResult::failed;
    }
    return worst;
}
