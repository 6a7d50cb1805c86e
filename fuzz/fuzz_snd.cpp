// fuzz_snd: libFuzzer target for the whole run of the engine on one SND
// archive, as the command line would start it.
//
//     fuzz_snd corpus/              (or: bash fuzz/run fuzz_snd 60)
//
// The first byte of an input chooses the options, one bit each:
//
//     bit 0  -i  extract the sounds        bit 4  -e  extraction details
//     bit 1  -d  subdirectory "f"          bit 5  -p  absolute paths
//     bit 2  -s  sort                      bit 6  -o  output text to out.txt
//     bit 3  -f  format descriptions       bit 7  -w  messages to diag.txt
//
// and the rest is the SND file. Every process works in a scratch directory
// of its own: the archive is written there as f.snd, the run extracts there,
// and everything the run created is removed before the next input, so that
// disk use stays bounded. The options record is filled as the command line
// fills it for "halvorn [options] f.snd" run in that directory, and the run
// starts at the entry point the command line's front end calls.
//
// After each run the target checks what must hold for any input, and aborts
// (a crash to libFuzzer) when something does not:
//   - with -w, every message line begins with "Error: ", "Warning: " or
//     "Notice: ", a failed run's last line is an error and a completed run
//     has no error; with -o too, a completed run's messages are exactly
//     those its archive calls for: the version warning, the Notices of its
//     listing, a cut-short warning for each sound whose data runs past the
//     end of the file and for no other, and the warning of a chain that
//     loops or ends on a sub-header with data as the walk's last message;
//   - with -o, a failed run leaves the file empty, a completed run writes a
//     listing of the expected shape: the SND line, one entry per sound with
//     distinct names of the two known forms in the right order, the details,
//     the header summary as stored in the file and the end line;
//   - WAV files appear only under -i, only where -d puts them, and each holds
//     exactly the bytes that follow one sub-header in the archive (its
//     file_length of them, or up to the end of the file), so no WAV file is
//     ever larger than the archive; a completed run with -o extracts exactly
//     the files its listing names.
// Reading or allocating in proportion to a length field shows up as a
// malloc or RSS limit crash (fuzz/run passes -malloc_limit_mb=64).
//
// Corpus and artifact paths given on the command line are made absolute
// before the target leaves the starting directory.

#include <dirent.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_support.h"
#include "halvorn.h"
#include "halvorn_version.h"
#include "snd_format.h"

namespace {

using namespace fuzz_support;

constexpr const char* SND_NAME = "f.snd";
constexpr const char* SUBDIR_NAME = "f";
constexpr const char* OUTPUT_NAME = "out.txt";
constexpr const char* ERROR_NAME = "diag.txt";

enum : unsigned {
    OPT_EXTRACT = 1u << 0,
    OPT_SUBDIR = 1u << 1,
    OPT_SORT = 1u << 2,
    OPT_FORMAT = 1u << 3,
    OPT_DETAILS = 1u << 4,
    OPT_ABSOLUTE = 1u << 5,
    OPT_OUTPUT = 1u << 6,
    OPT_ERROR = 1u << 7,
};

// ---- Checks ----------------------------------------------------------------------------

// True when `wav` is what extraction copies for some sub-header of the
// archive: the bytes that follow it, file_length of them or as many as the
// file still holds. The sub-header lies anywhere in the file, the archive's
// header included.
bool is_sound_copy(const std::string& wav, const uint8_t* snd, size_t size) {
    for (size_t data = SND_SUBHEADER_SIZE; data <= size; ++data) {
        uint64_t length = u32_at(snd + data - 12);
        uint64_t expected = std::min<uint64_t>(length, size - data);
        if (expected == wav.size() && std::memcmp(snd + data, wav.data(), wav.size()) == 0)
            return true;
    }
    return false;
}

void check_messages(const std::string& text, bool completed) {
    if (!text.empty() && text.back() != '\n') fail("diagnostic text does not end with a line feed");
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        bool error = starts_with(line, "Error: ");
        if (!error && !starts_with(line, "Warning: ") && !starts_with(line, "Notice: "))
            fail("diagnostic line without a known prefix", line);
        if (error && (completed || i + 1 != lines.size()))
            fail("an error that did not end the run", line);
    }
    if (!completed && (lines.empty() || !starts_with(lines.back(), "Error: ")))
        fail("failed run without an error message as its last line");
}

bool parse_int32(const std::string& s, int32_t& value) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    if (s != std::to_string(v)) return false;  // no "+", no leading zeros
    value = static_cast<int32_t>(v);
    return true;
}

// The position in an "x%05d.wav" name, or 0 for any other name.
size_t extra_position(const std::string& name) {
    if (name.size() < 6 || name[0] != 'x' || !ends_with(name, ".wav") || name.size() > 15) return 0;
    std::string digits = name.substr(1, name.size() - 5);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    size_t position = std::stoul(digits);
    char canonical[32];
    snprintf(canonical, sizeof canonical, "x%05zu.wav", position);
    return name == canonical ? position : 0;
}

bool is_format_line(const std::string& line) {
    return starts_with(line, "; ~") || line == "; Not a valid WAV file";
}

struct TListedSound {
    std::string name;  // WAV file name, without directory
    uint32_t group = 0;
    uint32_t sample = 0;
};

// Checks the listing of a completed run and returns the sounds it lists.
std::vector<TListedSound> check_listing(const std::string& text, unsigned opts,
                                        const std::string& cwd, const uint8_t* snd, size_t size) {
    if (text.empty() || text.back() != '\n') fail("listing does not end with a line feed");
    std::vector<std::string> lines = split_lines(text);
    std::string prefix = (opts & OPT_ABSOLUTE) ? cwd + "/" : std::string();
    if (opts & OPT_SUBDIR) prefix += std::string(SUBDIR_NAME) + "/";
    if (lines[0] != prefix + SND_NAME) fail("SND line", lines[0]);

    std::vector<TListedSound> sounds;
    size_t i = 1;
    for (;;) {
        if (opts & OPT_FORMAT) {
            if (i >= lines.size() || !is_format_line(lines[i])) break;
            ++i;
        } else if (i >= lines.size() || starts_with(lines[i], ";")) {
            break;
        }
        if (i + 3 > lines.size()) fail("entry cut short");
        TListedSound s;
        if (!starts_with(lines[i], prefix)) fail("entry path without its prefix", lines[i]);
        s.name = lines[i].substr(prefix.size());
        int32_t group, sample;
        if (!parse_int32(lines[i + 1], group)) fail("group line", lines[i + 1]);
        if (!parse_int32(lines[i + 2], sample)) fail("sample line", lines[i + 2]);
        s.group = static_cast<uint32_t>(group);
        s.sample = static_cast<uint32_t>(sample);
        sounds.push_back(s);
        i += 3;
    }

    // Names: "%05d%05d.wav" of the sound's own numbers, or "x%05d.wav" with
    // a position in reading order; never the same name twice.
    std::unordered_set<std::string> names;
    std::unordered_set<uint64_t> plain_pairs;
    for (const TListedSound& s : sounds) {
        if (!names.insert(s.name).second) fail("two sounds listed under one name", s.name);
        char plain[32];
        snprintf(plain, sizeof plain, "%05d%05d.wav", static_cast<int32_t>(s.group),
                 static_cast<int32_t>(s.sample));
        if (s.name == plain) {
            if (!plain_pairs.insert((static_cast<uint64_t>(s.group) << 32) | s.sample).second)
                fail("a repeated sound under its plain name", s.name);
            continue;
        }
        size_t position = extra_position(s.name);
        if (position < 1 || position > sounds.size()) fail("WAV name of neither form", s.name);
    }
    if (opts & OPT_SORT) {
        for (size_t k = 1; k < sounds.size(); ++k) {
            const TListedSound& a = sounds[k - 1];
            const TListedSound& b = sounds[k];
            if (a.group > b.group || (a.group == b.group && a.sample > b.sample))
                fail("sorted listing out of order", b.name);
        }
    }

    if (opts & OPT_DETAILS) {
        std::vector<std::string> expected = {
            "; " + cwd + "/" + SND_NAME,
            std::string("; Extracted with Halvorn version ") + HALVORN_VERSION};
        for (const std::string& line : expected) {
            if (i >= lines.size() || lines[i] != line)
                fail("extraction details", i < lines.size() ? lines[i] : "(end)");
            ++i;
        }
        if (i >= lines.size() || lines[i].size() != 26 || !starts_with(lines[i], "; "))
            fail("date line", i < lines.size() ? lines[i] : "(end)");
        ++i;
        expected = {"; With the following option(s):"};
        if (opts & OPT_EXTRACT) expected.push_back(";\t- Create WAV files");
        if (opts & OPT_SUBDIR) expected.push_back(";\t- Create subdirectory for WAV files");
        if (opts & OPT_OUTPUT)
            expected.push_back(";\t- Save output text into " + cwd + "/" + OUTPUT_NAME);
        if (opts & OPT_ERROR)
            expected.push_back(";\t- Save diagnostic messages into " + cwd + "/" + ERROR_NAME);
        if (opts & OPT_ABSOLUTE) expected.push_back(";\t- Use absolute paths");
        if (opts & OPT_FORMAT) expected.push_back(";\t- Display sound format in output text");
        if (opts & OPT_SORT) expected.push_back(";\t- Sort WAV files in output text");
        expected.push_back(";\t- Display extraction details in output text");
        expected.push_back(";");
        for (const std::string& line : expected) {
            if (i >= lines.size() || lines[i] != line)
                fail("extraction details", i < lines.size() ? lines[i] : "(end)");
            ++i;
        }
    }

    // The header summary, as stored (a short file counts as zero-filled).
    uint8_t header[SND_HEADER_SIZE] = {};
    std::memcpy(header, snd, std::min(size, SND_HEADER_SIZE));
    char summary[64];
    snprintf(summary, sizeof summary, "; ElecbyteSnd %u.%u",
             static_cast<unsigned>(u16_at(header + 12)),
             static_cast<unsigned>(u16_at(header + 14)));
    if (i >= lines.size() || lines[i] != summary)
        fail("header summary", i < lines.size() ? lines[i] : "(end)");
    snprintf(summary, sizeof summary, "; %" PRIu32 " sounds", u32_at(header + 16));
    if (i + 1 >= lines.size() || lines[i + 1] != summary)
        fail("sound count", i + 1 < lines.size() ? lines[i + 1] : "(end)");
    for (i += 2; i + 1 < lines.size(); ++i)
        if (!starts_with(lines[i], "; ")) fail("comment line", lines[i]);
    if (lines.back() != "; End of output text") fail("end line", lines.back());
    return sounds;
}

// The warnings the walk of the archive must give, found by following its
// chain here: one for each sound whose data runs past the end of the file,
// in chain order, and at most one last warning, for a chain that loops back
// or that ends on a sub-header of next offset 0 with sound data.
struct TWalkWarnings {
    std::vector<std::string> cut_short;
    std::string last;
};

TWalkWarnings expected_walk_warnings(const uint8_t* snd, size_t size) {
    TWalkWarnings w;
    uint8_t header[SND_HEADER_SIZE] = {};
    std::memcpy(header, snd, std::min(size, SND_HEADER_SIZE));
    std::unordered_set<uint32_t> visited;
    char text[200];
    for (uint32_t offset = u32_at(header + 20);;) {
        if (!visited.insert(offset).second) {
            snprintf(text, sizeof text,
                     "Warning: The chain of sub-headers loops back to offset %" PRIu32
                     ". Ignoring the rest of the chain.",
                     offset);
            w.last = text;
            break;
        }
        if (static_cast<uint64_t>(offset) + SND_SUBHEADER_SIZE > size) break;
        const uint8_t* sub = snd + offset;
        uint32_t next = u32_at(sub), length = u32_at(sub + 4);
        if (next == 0) {
            if (length != 0) {
                snprintf(text, sizeof text,
                         "Warning: The sub-header at offset %" PRIu32
                         " ends the chain and its %" PRIu32
                         " bytes of sound data are not extracted.",
                         offset, length);
                w.last = text;
            }
            break;
        }
        uint64_t present = size - (static_cast<uint64_t>(offset) + SND_SUBHEADER_SIZE);
        if (present < length) {
            snprintf(
                text, sizeof text,
                "Warning: The data of sound %d,%d is cut short by the end of the file (%" PRIu64
                " of %" PRIu32 " bytes).",
                static_cast<int32_t>(u32_at(sub + 8)), static_cast<int32_t>(u32_at(sub + 12)),
                present, length);
            w.cut_short.push_back(text);
        }
        offset = next;
    }
    return w;
}

// The messages of a completed run, against its listing: the version warning
// exactly when the header's version fields are both 256, one Notice for
// each sound saved under an "x" name (and none else), among them a warning
// for each sound whose data the end of the file cuts short (and none else),
// and last the warning of a chain that loops or ends on a sub-header with
// data, when it does.
void check_messages_of_run(const std::string& text, const std::vector<TListedSound>& listed,
                           const uint8_t* snd, size_t size) {
    std::vector<std::string> lines = split_lines(text);
    size_t i = 0;
    bool bad_version = size >= 16 && u16_at(snd + 12) == 0x0100 && u16_at(snd + 14) == 0x0100;
    if (bad_version) {
        if (lines.empty() ||
            lines[0] != "Warning: Incorrect number version in the SND header. Ignoring.")
            fail("no warning for version 256.256");
        ++i;
    }
    std::unordered_set<std::string> notices;
    for (const TListedSound& s : listed) {
        if (s.name[0] != 'x') continue;
        notices.insert("Notice: Extra sound " + std::to_string(static_cast<int32_t>(s.group)) +
                       "," + std::to_string(static_cast<int32_t>(s.sample)) +
                       " saved as: " + s.name);
    }
    TWalkWarnings expected = expected_walk_warnings(snd, size);
    size_t notice_count = 0;
    size_t cut_short_count = 0;
    for (; i < lines.size(); ++i) {
        if (starts_with(lines[i], "Notice: ")) {
            if (!notices.count(lines[i])) fail("Notice of no extra sound", lines[i]);
            ++notice_count;
        } else if (starts_with(lines[i], "Warning: The data of sound ")) {
            if (cut_short_count >= expected.cut_short.size() ||
                lines[i] != expected.cut_short[cut_short_count])
                fail("cut-short warning of no such sound", lines[i]);
            ++cut_short_count;
        } else {
            break;
        }
    }
    if (notice_count != notices.size()) fail("extra sounds without their Notice");
    if (cut_short_count != expected.cut_short.size())
        fail("a sound cut short by the end of the file without its warning");
    if (!expected.last.empty()) {
        if (i >= lines.size() || lines[i] != expected.last)
            fail("missing last warning of the walk", expected.last);
        ++i;
    }
    if (i != lines.size()) fail("unexpected message", lines[i]);
}

// Checks the WAV files the run left and returns their names.
std::unordered_set<std::string> check_wav_files(unsigned opts, const uint8_t* snd, size_t size) {
    std::unordered_set<std::string> found;
    bool in_subdir = (opts & OPT_SUBDIR) != 0;
    for (const std::string& name : dir_entries(".")) {
        if (name == SND_NAME || name == OUTPUT_NAME || name == ERROR_NAME) continue;
        if (name == SUBDIR_NAME && is_dir(name) && in_subdir && (opts & OPT_EXTRACT)) continue;
        if (ends_with(name, ".wav") && !in_subdir && (opts & OPT_EXTRACT)) continue;
        fail("unexpected file in the working directory", name);
    }
    if (!(opts & OPT_EXTRACT)) return found;
    std::string dir = in_subdir ? SUBDIR_NAME : ".";
    std::string wav;
    for (const std::string& name : dir_entries(dir)) {
        if (dir == "." && (name == SND_NAME || name == OUTPUT_NAME || name == ERROR_NAME)) continue;
        if (!ends_with(name, ".wav")) fail("extracted file without .wav", name);
        std::string path = dir + "/" + name;
        if (!read_whole(path, wav)) fail("unreadable WAV file", path);
        if (wav.size() > size) fail("WAV file larger than the archive", path);
        if (!is_sound_copy(wav, snd, size)) fail("WAV file is no sound of the archive", path);
        found.insert(name);
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::enter_scratch_directory(argc, argv, "fuzz_snd");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned opts = data[0];
    const uint8_t* snd = data + 1;
    size_t snd_size = size - 1;

    clean_scratch();
    write_whole(SND_NAME, snd, snd_size);
    std::string cwd = current_dir();

    // The options of "halvorn [options] f.snd" run in that directory, as the
    // command line fills them.
    TOptions options;
    options.input = SND_NAME;
    options.extract = (opts & OPT_EXTRACT) != 0;
    options.use_subdir = (opts & OPT_SUBDIR) != 0;
    options.sort = (opts & OPT_SORT) != 0;
    options.format = (opts & OPT_FORMAT) != 0;
    options.details = (opts & OPT_DETAILS) != 0;
    options.use_absolute_paths = (opts & OPT_ABSOLUTE) != 0;
    if (opts & OPT_OUTPUT) options.output = OUTPUT_NAME;
    if (opts & OPT_ERROR) options.error = ERROR_NAME;

    bool completed = run_extraction(options) == TResult::ok;

    std::string text;
    std::string messages;
    if (opts & OPT_ERROR) {
        if (!read_whole(ERROR_NAME, messages)) fail("no diagnostic messages file");
        check_messages(messages, completed);
    }
    std::vector<TListedSound> listed;
    bool have_listing = false;
    if (opts & OPT_OUTPUT) {
        if (!read_whole(OUTPUT_NAME, text)) fail("no output text file");
        if (!completed && !text.empty()) fail("failed run wrote output text");
        if (completed) {
            listed = check_listing(text, opts, cwd, snd, snd_size);
            have_listing = true;
        }
    }
    std::unordered_set<std::string> wavs = check_wav_files(opts, snd, snd_size);
    if (have_listing && (opts & OPT_EXTRACT)) {
        if (wavs.size() != listed.size()) fail("extracted files differ from the listing");
        for (const TListedSound& s : listed)
            if (!wavs.count(s.name)) fail("listed sound not extracted", s.name);
    }
    if (have_listing && (opts & OPT_ERROR)) check_messages_of_run(messages, listed, snd, snd_size);

    clean_scratch();
    return 0;
}
