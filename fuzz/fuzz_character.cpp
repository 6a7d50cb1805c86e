// fuzz_character: libFuzzer target for halvorn-check on a character: the
// reading of its state files (CNS and ZSS), the values of the sound
// numbers' expressions, and the findings against its archive and the
// engine's common sounds.
//
//     fuzz_character character_corpus/     (or: bash fuzz/run fuzz_character 60)
//
// The first byte of an input chooses the options, one bit each:
//
//     bit 0  -l  one line per sound and reference     bit 2  -W  warnings count
//     bit 1  -q  errors only
//
// The rest is the character's CNS state file up to its first zero byte, and
// its ZSS state file after it. Each process sets up, in a scratch directory
// of its own, the character chars/c/ (c.def naming c.snd, c.cns and c.zss,
// and an archive of the sounds 0,0 0,1 1,0 11,0) and the engine's
// data/common.snd (5,0 6,1); each input writes the two state files there.
// After each run the target checks what must hold for any state files, and
// aborts (a crash to libFuzzer) when something does not:
//   - every line is the archive's (a finding, its summary, an unplayed
//     sound), a finding of a state file "FILE: error|warning: line N...",
//     a -l line of 13 fields (a sound) or of 9 (a reference: found,
//     missing or not checked), or, last and only without -q, the
//     character's summary;
//   - the summary's counts are those of the lines: references checked and
//     not checked, missing ones (the errors "holds no sound", and under -l
//     the rows "missing"), errors, and warnings (the state files' and the
//     unplayed sounds');
//   - the result is `findings` exactly when an error (or, under -W, a
//     warning) was found, and never `failed`: every file is readable.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check_support.h"

namespace {

using namespace fuzz_support;

constexpr const char* OUT_NAME = "out.txt";
const std::string DEF = "chars/c/c.def";
const std::string SND = "chars/c/c.snd";

void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An archive in the usual layout of small 8-bit mono WAV files, one for
// each pair of numbers.
std::string archive_of(const std::vector<std::pair<uint32_t, uint32_t>>& numbers) {
    std::string wav = "RIFF";
    put_u32(wav, 36 + 200);
    wav += "WAVEfmt ";
    put_u32(wav, 16);
    wav += std::string("\x01\x00\x01\x00", 4);
    put_u32(wav, 8000);
    put_u32(wav, 8000);
    wav += std::string("\x01\x00\x08\x00", 4);
    wav += "data";
    put_u32(wav, 200);
    wav += std::string(200, '\x80');
    std::string a = "ElecbyteSnd";
    a += '\0';
    a += std::string("\x01\x00\x00\x00", 4);
    put_u32(a, static_cast<uint32_t>(numbers.size()));
    put_u32(a, 512);
    a.resize(512, '\0');
    for (const auto& [group, sample] : numbers) {
        put_u32(a, static_cast<uint32_t>(a.size() + 16 + wav.size()));
        put_u32(a, static_cast<uint32_t>(wav.size()));
        put_u32(a, group);
        put_u32(a, sample);
        a += wav;
    }
    return a;
}

// The numbers after `head` in `line` ("12 references: 3 checked, ..."), as
// sscanf reads them: false when the line is not of that form.
bool character_summary(const std::string& line, unsigned long long (&n)[6], bool& told) {
    const std::string head = DEF + ": ";
    if (!starts_with(line, head)) return false;
    std::string rest = line.substr(head.size());
    int used = 0;
    if (sscanf(rest.c_str(), "%llu %*s %llu checked, %llu not checked, %llu missing; %n", &n[0],
               &n[1], &n[2], &n[3], &used) != 4)
        return false;
    std::string tail = rest.substr(static_cast<size_t>(used));
    told = !starts_with(tail, "unplayed sounds not told: ");
    size_t semicolon = tail.find("; ");
    if (semicolon == std::string::npos) return false;
    int used2 = 0;
    if (sscanf(tail.c_str() + semicolon + 2, "%llu %*s %llu %*s%n", &n[4], &n[5], &used2) != 2 ||
        semicolon + 2 + static_cast<size_t>(used2) != tail.size())
        return false;
    return true;
}

void check_output(const std::string& text, unsigned opts, TCheckResult result) {
    if (!text.empty() && text.back() != '\n') fail("output does not end with a line feed");
    size_t errors = 0, warnings = 0, missing = 0, missing_rows = 0, rows = 0;
    size_t archive_errors = 0, archive_warnings = 0;
    bool summary = false;
    for (const std::string& line : split_lines(text)) {
        if (summary) fail("a line after the character's summary", line);
        std::vector<std::string> fields;
        for (size_t start = 0;;) {
            size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() > 1) {
            if (!(opts & OPT_LIST)) fail("a row without -l", line);
            if (fields.size() == 13 && fields[0] == SND) continue;
            if (fields.size() != 9) fail("a row of neither 13 nor 9 fields", line);
            if (fields[0] != "chars/c/c.cns" && fields[0] != "chars/c/c.zss")
                fail("a reference's row names no state file", line);
            const std::string& status = fields[8];
            if (status != "found" && status != "missing" && status != "not checked")
                fail("a reference's row of another status", line);
            missing_rows += status == "missing";
            ++rows;
            continue;
        }
        unsigned long long n[6] = {};
        bool told = false;
        if (character_summary(line, n, told)) {
            if (opts & OPT_QUIET) fail("a summary under -q", line);
            if (n[0] != n[1] + n[2]) fail("references are not checked and not checked", line);
            if (n[3] != missing) fail("missing count differs from the errors", line);
            if (n[4] != errors || n[5] != warnings)
                fail("summary counts differ from the lines", line);
            if ((opts & OPT_LIST) && n[3] != missing_rows)
                fail("missing count differs from the rows", line);
            summary = true;
            continue;
        }
        bool finding = false;
        for (const char* file : {"chars/c/c.cns: ", "chars/c/c.zss: ", "chars/c/c.def: "}) {
            if (!starts_with(line, file)) continue;
            std::string rest = line.substr(strlen(file));
            bool error = starts_with(rest, "error: line ");
            if (!error && !starts_with(rest, "warning: line ")) fail("a finding's form", line);
            if (!error && (opts & OPT_QUIET) && !(opts & OPT_WARNINGS))
                fail("a warning under -q", line);
            (error ? errors : warnings)++;
            if (error && rest.find(" holds no sound ") == std::string::npos)
                fail("an error of a state file that is no missing sound", line);
            missing += error;
            finding = true;
        }
        if (finding) continue;
        if (!starts_with(line, SND + ": ")) fail("a line of no file", line);
        std::string rest = line.substr(SND.size() + 2);
        if (starts_with(rest, "warning: sound ") && ends_with(rest, ")") &&
            rest.find(": no state plays it (") != std::string::npos) {
            ++warnings;
        } else if (starts_with(rest, "error: ")) {
            ++archive_errors;
        } else if (starts_with(rest, "warning: ")) {
            ++archive_warnings;
        } else if (!starts_with(rest, "4 sounds, ")) {
            fail("an archive's line", line);
        }
    }
    if (archive_errors + archive_warnings > 0) fail("a finding of the clean archive");
    if (!(opts & OPT_QUIET) && !summary) fail("no character summary");
    (void)rows;
    bool counted = errors > 0 || ((opts & OPT_WARNINGS) && warnings > 0);
    if (result == TCheckResult::failed) fail("a readable character failed");
    if ((result == TCheckResult::findings) != counted) fail("result and findings disagree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    enter_scratch_directory(argc, argv, "fuzz_character");
    for (const char* dir : {"chars", "chars/c", "data"})
        if (mkdir(dir, 0700) != 0) fail("cannot make the character's folders");
    std::string own = archive_of({{0, 0}, {0, 1}, {1, 0}, {11, 0}});
    std::string common = archive_of({{5, 0}, {6, 1}});
    std::string def = "[Files]\nsound = c.snd\nst = c.cns\nst0 = c.zss\n";
    write_whole(SND, own.data(), own.size());
    write_whole("data/common.snd", common.data(), common.size());
    write_whole(DEF, def.data(), def.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // -l, -q and -W only: the archive is a clean one of silent sounds, on
    // which -L would warn (fuzz_check fuzzes -L).
    unsigned opts = data[0] & (OPT_LIST | OPT_QUIET | OPT_WARNINGS);
    const uint8_t* rest = data + 1;
    size_t left = size - 1;
    const void* zero = memchr(rest, 0, left);
    size_t cns = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - rest) : left;
    write_whole("chars/c/c.cns", rest, cns);
    write_whole("chars/c/c.zss", rest + cns + (zero ? 1 : 0), left - cns - (zero ? 1 : 0));

    std::string text;
    TCheckResult result = check_with_output(DEF, opts, OUT_NAME, text);
    check_output(text, opts, result);
    return 0;
}
