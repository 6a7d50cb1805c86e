// fuzz_check: libFuzzer target for halvorn-check's run on one SND archive:
// the container checks and the WAV chunk walker.
//
//     fuzz_check corpus/            (or: bash fuzz/run fuzz_check 60)
//
// The first byte of an input chooses the options and the mode, one bit each:
//
//     bit 0  -l  one line per sound        bit 2  -W  warnings count
//     bit 1  -q  errors only               bit 3  build a clean archive
//     bit 4  -L  each sound's levels (in a build with the level meter)
//
// Without bit 3 the rest of the input is the SND file. With it, the rest is
// a recipe for an archive in the usual layout, built here: four bytes a
// sound (group, then the coding's channels, bits and rate, then the number
// of frames), each sound a plain PCM WAV file of its own numbers.
//
// Every process works in a scratch directory of its own: the archive is
// written there as f.snd, and the run's standard output goes to a file
// there. After each run the target checks what must hold for any input,
// and aborts (a crash to libFuzzer) when something does not:
//   - every line is a finding "f.snd: error: WHERE: MESSAGE" or "f.snd:
//     warning: WHERE: MESSAGE", WHERE "header" or "sound N (G,S) at offset
//     O" with N a sound already counted, a -l line of 13 tab-separated
//     fields, "f.snd" then 1, 2, 3, ... in order, or, last and only without -q,
//     the summary line, whose counts are those of the lines before it (with
//     -q only errors, and warnings under -W, are printed);
//   - under -l, the summary's sound count is the number of -l lines;
//   - under -L, one row of 11 tab-separated fields a sound, "f.snd", its
//     position (that of the -l line before it), its numbers, a measure of
//     "gated", "block" or "not measured" and numbers or "-" in the others;
//     the summary ends with the median and the spread, or with no loudness
//     measured when no row has one; a built archive draws no finding but
//     those of the levels;
//   - the result is `findings` exactly when an error (or, under -W, a
//     warning) was found, and never `failed`: the file is readable;
//   - a clean archive built from a recipe draws no finding, and its summary
//     gives its sounds, bytes and seconds.
// Reading or allocating in proportion to a length field shows up as a
// malloc or RSS limit crash (fuzz/run passes -malloc_limit_mb=64).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check_support.h"

namespace {

using namespace fuzz_support;

constexpr const char* SND_NAME = "f.snd";
constexpr const char* OUT_NAME = "out.txt";

enum : unsigned {
    OPT_RECIPE = 1u << 3,  // after the options of check_support.h
};

void put_u16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// What a clean archive built from a recipe must be summarized as.
struct TBuilt {
    std::string archive;
    size_t sounds = 0;
    uint64_t bytes = 0;
    double seconds = 0;
};

// An archive in the usual layout: the header with the right count, each
// sub-header followed by its WAV file, the last next offset the file's size.
TBuilt build_archive(const uint8_t* recipe, size_t size) {
    static const uint32_t RATES[] = {8000, 11025, 22050, 32000, 44100, 48000};
    std::vector<std::string> wavs;
    TBuilt b;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint16_t channels = static_cast<uint16_t>(1 + (recipe[i + 1] & 1));
        uint16_t bits = (recipe[i + 1] & 2) ? 16 : 8;
        uint32_t rate = RATES[(recipe[i + 1] >> 2) % 6];
        // 84 frames at least: a WAV file of 128 bytes or more, as some
        // engines need.
        uint32_t frames = 84u + recipe[i + 2] + 256u * (recipe[i + 3] & 0x0F);
        uint32_t align = channels * bits / 8u;
        uint32_t data = frames * align;
        std::string w = "RIFF";
        put_u32(w, 36 + data + (data & 1));
        w += "WAVEfmt ";
        put_u32(w, 16);
        put_u16(w, 1);
        put_u16(w, channels);
        put_u32(w, rate);
        put_u32(w, rate * align);
        put_u16(w, static_cast<uint16_t>(align));
        put_u16(w, bits);
        w += "data";
        put_u32(w, data);
        w += std::string(data + (data & 1), '\0');
        wavs.push_back(w);
        b.bytes += w.size();
        b.seconds += static_cast<double>(frames) / rate;
    }
    b.sounds = wavs.size();
    std::string& a = b.archive;
    a = "ElecbyteSnd";
    a += '\0';
    put_u16(a, 1);
    put_u16(a, 0);
    put_u32(a, static_cast<uint32_t>(wavs.size()));
    put_u32(a, 512);
    a.resize(512, '\0');
    uint64_t total = 512;
    for (const std::string& w : wavs) total += 16 + w.size();
    for (size_t i = 0; i < wavs.size(); ++i) {
        uint64_t next = i + 1 == wavs.size() ? total : a.size() + 16 + wavs[i].size();
        put_u32(a, static_cast<uint32_t>(next));
        put_u32(a, static_cast<uint32_t>(wavs[i].size()));
        put_u32(a, recipe[4 * i]);  // the group
        put_u32(a, static_cast<uint32_t>(i));
        a += wavs[i];
    }
    return b;
}

// Whether `text` is a decimal number as printf's %u or %d prints it.
bool is_number(const std::string& text, bool sign) {
    size_t start = sign && !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == start || text.size() - start > 20) return false;
    if (text[start] == '0' && text.size() > start + 1) return false;
    return text.find_first_not_of("0123456789", start) == std::string::npos;
}

// Checks a WHERE against the sounds counted so far.
void check_where(const std::string& where, size_t sounds) {
    if (where == "header") return;
    unsigned long long n = 0, offset = 0;
    int group = 0, sample = 0, used = 0;
    if (sscanf(where.c_str(), "sound %llu (%d,%d) at offset %llu%n", &n, &group, &sample, &offset,
               &used) != 4 ||
        static_cast<size_t>(used) != where.size())
        fail("WHERE", where);
    char again[96];
    snprintf(again, sizeof again, "sound %llu (%d,%d) at offset %llu", n, group, sample, offset);
    if (where != again || offset > 0xFFFFFFFFull) fail("WHERE", where);
    if (n == 0 || n > sounds) fail("WHERE names a sound not counted", where);
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// The summary after "FILE: ", counts in the singular for one.
std::string summary_text(unsigned long long sounds, unsigned long long bytes, double seconds,
                         unsigned long long errors, unsigned long long warnings) {
    auto s = [](unsigned long long n) { return n == 1 ? "" : "s"; };
    char text[200];
    snprintf(text, sizeof text,
             "%llu sound%s, %llu byte%s of sound data, %.3f seconds; %llu error%s, %llu warning%s",
             sounds, s(sounds), bytes, s(bytes), seconds, errors, s(errors), warnings, s(warnings));
    return text;
}

// A -L row: the archive, the position `position`, the numbers, the measure
// and the levels, each a number, "-inf" or, not measured, "-".
void check_levels_row(const std::vector<std::string>& f, size_t position, const std::string& line) {
    if (f[0] != SND_NAME) fail("-L row without the archive's name", line);
    if (f[1] != std::to_string(position)) fail("-L row out of order", line);
    if (!is_number(f[2], true) || !is_number(f[3], true)) fail("-L numbers", line);
    bool measured = f[5] == "gated" || f[5] == "block";
    if (!measured && f[5] != "not measured") fail("-L measure", line);
    for (size_t i = 4; i < 11; ++i) {
        if (i == 5) continue;
        if (!measured) {
            if (f[i] != "-") fail("-L field of a sound not measured", line);
            continue;
        }
        char* end = nullptr;
        double value = std::strtod(f[i].c_str(), &end);
        if (f[i].empty() || *end != '\0' || std::isnan(value)) fail("-L field", line);
        if (i >= 8 && !(value >= 0)) fail("-L count or milliseconds", line);
    }
}

// Whether a warning's message is one of -L's.
bool is_levels_finding(const std::string& message) {
    return starts_with(message, "clipped: ") || starts_with(message, "a true peak of +") ||
           starts_with(message, "a silent sound: ") || starts_with(message, "a DC offset of ");
}

// Checks the run's standard output against the options, the result and,
// for an archive built from a recipe, what it holds.
void check_output(const std::string& text, unsigned opts, TCheckResult result,
                  const TBuilt* built) {
    if (!text.empty() && text.back() != '\n') fail("output does not end with a line feed");
    const std::string prefix = std::string(SND_NAME) + ": ";
    std::vector<std::string> lines = split_lines(text);
    size_t listed = 0, errors = 0, warnings = 0;
#ifdef HALVORN_HAS_LEVELS
    const bool levels = (opts & OPT_LEVELS) != 0;
#else
    const bool levels = false;
#endif
    size_t levels_rows = 0, levels_findings = 0;
    bool measured = false;  // a row has a loudness
    // Sounds are numbered in reading order; a finding may name any sound up
    // to the last one read, and -l lines only the next one.
    size_t most_sound = 0;
    bool summary = false;
    for (const std::string& line : lines) {
        if (summary) fail("a line after the summary", line);
        if (!starts_with(line, prefix) && levels && fields_of(line).size() == 11) {
            check_levels_row(fields_of(line), (opts & OPT_LIST) ? listed : levels_rows + 1, line);
            ++levels_rows;
            if (!(opts & OPT_LIST)) most_sound = levels_rows;
            measured = measured || (fields_of(line)[4] != "-" && fields_of(line)[4] != "-inf");
            continue;
        }
        if (!starts_with(line, prefix)) {
            if (!(opts & OPT_LIST)) fail("a line that is no finding", line);
            std::vector<std::string> f = fields_of(line);
            if (f.size() != 13) fail("-l line without 13 fields", line);
            if (f[0] != SND_NAME) fail("-l line without the archive's name", line);
            if (f[1] != std::to_string(listed + 1)) fail("-l line out of order", line);
            for (int i : {2, 3}) {
                if (!is_number(f[static_cast<size_t>(i)], true)) fail("-l number", line);
            }
            for (int i : {4, 5}) {
                if (!is_number(f[static_cast<size_t>(i)], false)) fail("-l number", line);
            }
            ++listed;
            most_sound = listed;
            continue;
        }
        std::string rest = line.substr(prefix.size());
        bool error = starts_with(rest, "error: ");
        bool warning = starts_with(rest, "warning: ");
        if (error || warning) {
            rest = rest.substr(error ? 7 : 9);
            size_t colon = rest.find(": ");
            if (colon == std::string::npos || colon + 2 >= rest.size())
                fail("finding without WHERE and MESSAGE", line);
            // Without -l or -L the sounds are not numbered by lines: any position
            // the archive can hold is taken.
            check_where(rest.substr(0, colon), (opts & OPT_LIST) || levels ? most_sound : SIZE_MAX);
            if (rest.find('\n') != std::string::npos) fail("finding over two lines", line);
            if (warning && (opts & OPT_QUIET) && !(opts & OPT_WARNINGS))
                fail("a warning under -q", line);
            (error ? errors : warnings)++;
            if (levels && warning && is_levels_finding(rest.substr(colon + 2))) ++levels_findings;
            continue;
        }
        // The summary, with its end under -L.
        if (opts & OPT_QUIET) fail("a summary under -q", line);
        if (levels) {
            size_t tail = rest.rfind("; ");
            std::string end = tail == std::string::npos ? "" : rest.substr(tail);
            double median = 0, spread = -1;
            int got = 0;
            if (end == "; no loudness measured") {
                if (measured) fail("no loudness measured, but a row has one", line);
            } else if (sscanf(end.c_str(), "; median loudness %lf LUFS, spread %lf LU%n", &median,
                              &spread, &got) != 2 ||
                       static_cast<size_t>(got) != end.size() || !measured || spread < 0) {
                fail("the summary's end under -L", line);
            }
            rest = rest.substr(0, tail);
        }
        unsigned long long n = 0, bytes = 0, e = 0, w = 0;
        double seconds = 0;
        int used = 0;
        // The nouns are read as words here; printed again, the line must
        // be the same.
        if (sscanf(rest.c_str(),
                   "%llu %*s %llu %*s of sound data, %lf seconds; %llu %*s %llu %*s%n", &n, &bytes,
                   &seconds, &e, &w, &used) != 5 ||
            static_cast<size_t>(used) != rest.size())
            fail("summary line", line);
        if (rest != summary_text(n, bytes, seconds, e, w)) fail("summary line", line);
        if (e != errors || w != warnings) fail("summary counts differ from the lines", line);
        if ((opts & OPT_LIST) && n != listed) fail("summary count differs from the -l lines", line);
        // Under -L a built archive's sounds may draw the levels' warnings.
        if (built &&
            rest != summary_text(built->sounds, built->bytes, built->seconds, 0, levels ? w : 0))
            fail("summary of a clean archive", line);
        summary = true;
    }
    if (!(opts & OPT_QUIET) && !summary) fail("no summary line");
    if (built && errors + warnings > levels_findings) fail("a finding for a clean archive");
    if (levels && (opts & OPT_LIST) && levels_rows != listed) fail("a -l line without its -L row");
    bool counted = errors > 0 || ((opts & OPT_WARNINGS) && warnings > 0);
    // Under -q without -W the warnings go unprinted, but then they do not
    // count either: the lines printed always tell the result.
    if (result == TCheckResult::failed) fail("a readable archive failed");
    if ((result == TCheckResult::findings) != counted) fail("result and findings disagree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    enter_scratch_directory(argc, argv, "fuzz_check");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned opts = data[0];
    clean_scratch();
    TBuilt built;
    if (opts & OPT_RECIPE) {
        built = build_archive(data + 1, std::min<size_t>(size - 1, 4 * 64));
        write_whole(SND_NAME, built.archive.data(), built.archive.size());
    } else {
        write_whole(SND_NAME, data + 1, size - 1);
    }

    // Standard output goes to a file for the run.
    std::string text;
    TCheckResult result = check_with_output(SND_NAME, opts, OUT_NAME, text);
    check_output(text, opts, result, (opts & OPT_RECIPE) ? &built : nullptr);
    return 0;
}
