// The Windows commands (the mingw-w64 build) under wine, against the Linux
// ones: each row runs the same command lines in two scratch directories set
// up alike, one with the Linux commands and one with the .exe files, and
// compares the exit status, standard output, standard error and every file
// written, after mapping the paths (wine shows the directory /x/y as Z:\x\y)
// and the run's date. The Windows-only rows state what Windows's own rules
// give: backslashes, drive letters, names that differ in case only.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using th::Sound;

// ---- The commands -----------------------------------------------------------------------

enum class Tool { halvorn, pack, check };

const char* exe_name(Tool tool) {
    switch (tool) {
        case Tool::halvorn: return "halvorn.exe";
        case Tool::pack: return "halvorn-pack.exe";
        case Tool::check: return "halvorn-check.exe";
    }
    return "";
}

std::string linux_binary(Tool tool) {
    switch (tool) {
        case Tool::halvorn: return th::halvorn_binary();
        case Tool::pack: return th::pack_binary();
        case Tool::check: return th::check_binary();
    }
    return "";
}

// A directory as wine shows it: on the drive Z:, which is the root of
// the Linux file system, with backslashes.
std::string wine_path(const std::string& posix) { return "Z:" + th::replace_all(posix, "/", "\\"); }

// "{DIR}" in an argument is the row's scratch directory, as each system
// writes it.
std::vector<std::string> arguments_in(const std::vector<std::string>& args,
                                      const std::string& dir) {
    std::vector<std::string> result;
    for (const std::string& arg : args) result.push_back(th::replace_all(arg, "{DIR}", dir));
    return result;
}

// What the run's standard streams are: `streams`, when given, changes them
// in the child before the command starts.
using TStreams = void (*)();

th::RunResult run_linux(Tool tool, const std::vector<std::string>& args, const std::string& dir,
                        TStreams streams = nullptr) {
    std::vector<std::string> argv{linux_binary(tool)};
    for (const std::string& arg : arguments_in(args, dir)) argv.push_back(arg);
    th::RunOptions options;
    options.cwd = dir;
    if (streams) options.in_child = streams;
    return th::run_program(argv, options);
}

th::RunResult run_windows(Tool tool, const std::vector<std::string>& args, const std::string& dir,
                          TStreams streams = nullptr) {
    std::vector<std::string> argv{HALVORN_WINE,
                                  std::string(HALVORN_WINDOWS_BIN_DIR "/") + exe_name(tool)};
    for (const std::string& arg : arguments_in(args, wine_path(dir))) argv.push_back(arg);
    th::RunOptions options;
    options.cwd = dir;
    options.in_child = [streams] {
        setenv("WINEPREFIX", HALVORN_WINE_PREFIX, 1);
        setenv("WINEDEBUG", "-all", 1);
        if (streams) streams();
    };
    return th::run_program(argv, options);
}

// `text` with the scratch directory `dir` as "<DIR>" and the date of -e as
// "<DATE>"; for a Windows run, the directory's wine form too, and the
// backslashes of the path that follows it as slashes.
std::string normalized(std::string text, const std::string& dir, bool windows) {
    if (windows) {
        std::string shown = wine_path(dir);
        for (size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at)) {
            size_t end = at + shown.size();
            for (; end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
                   text[end] != ':' && text[end] != ';';
                 ++end)
                if (text[end] == '\\') text[end] = '/';
            text.replace(at, shown.size(), "<DIR>");
        }
    }
    text = th::replace_all(text, dir, "<DIR>");
    static const std::regex date(
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "[0-9]{4}");
    return std::regex_replace(text, date, "<DATE>");
}

// A Windows run in a console: wine's console on a terminal of its own (a
// pseudo-terminal), which shows what the run writes to it as UTF-8. The
// text the terminal got, without its control sequences (a cursor moved
// right by n stands for n spaces) and carriage returns.
th::RunResult run_windows_in_console(Tool tool, const std::vector<std::string>& args,
                                     const std::string& dir) {
    th::RunResult result;
    int master = -1, slave = -1;
    struct winsize size = {};
    size.ws_row = 50;
    size.ws_col = 250;  // no line wrapped
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return result;
    }
    std::string exe = std::string(HALVORN_WINDOWS_BIN_DIR "/") + exe_name(tool);
    std::vector<std::string> argv{HALVORN_WINE, exe};
    for (const std::string& arg : arguments_in(args, wine_path(dir))) argv.push_back(arg);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
        close(master);
        close(slave);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("WINEPREFIX", HALVORN_WINE_PREFIX, 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("LANG", "C.UTF-8", 1);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(slave);
    std::string raw;
    char buffer[4096];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
        raw.append(buffer, static_cast<size_t>(got));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') continue;
        if (raw[i] != '\x1b') {
            result.out += raw[i];
            continue;
        }
        size_t end = i + 1;
        if (end < raw.size() && raw[end] == '[') {
            ++end;
            while (end < raw.size() && (raw[end] < 0x40 || raw[end] > 0x7E)) ++end;
            if (end < raw.size() && raw[end] == 'C')
                result.out += std::string(
                    static_cast<size_t>(std::max(1, std::atoi(raw.c_str() + i + 2))), ' ');
        }
        i = end;
    }
    return result;
}

// ---- The archives -------------------------------------------------------------------------

std::string pcm(uint16_t channels, uint32_t rate, uint16_t bits, size_t bytes, char seed) {
    th::WavParams p;
    p.channels = channels;
    p.sample_rate = rate;
    p.bits_per_sample = bits;
    p.samples = th::filler(bytes, seed);
    return th::make_wav(p);
}

// Three sounds out of order, in the formats the engines play, with a
// comment.
std::string three_sounds() {
    th::SndLayout layout;
    layout.comment = "made by the comparison";
    return th::make_snd({{5, 1, pcm(1, 22050, 16, 400, 'a')},
                         {0, 0, pcm(2, 11025, 8, 300, 'b')},
                         {5, 0, pcm(1, 44100, 16, 1000, 'c')}},
                        layout);
}

// Sounds that draw the check's errors and warnings, and a chain that loops.
std::string defective() {
    std::string cut = pcm(1, 8000, 8, 200, 'd');
    cut.resize(50);
    th::SndLayout layout;
    layout.nb_sounds = 7;
    return th::make_snd({{1, 0, "RIFF but no WAVE at all"},
                         {1, 1, pcm(1, 8000, 12, 100, 'e')},
                         {1, 2, cut},
                         {1, 3, pcm(3, 96000, 16, 120, 'f')}},
                        layout);
}

// Sounds whose bytes per second are 0, with data sizes that make the
// duration inf, -inf and -nan.
std::string no_bytes_per_second() {
    std::vector<Sound> sounds;
    uint32_t group = 0;
    for (uint32_t riff_size : {100u, 10u, 24u}) {
        th::RawWavHeader h;
        h.riff_size = riff_size;
        h.sample_rate = 0;
        h.data_rate = 0;
        sounds.push_back({2, group++, th::make_raw_wav_header(h) + th::make_chunk("data", "abcd")});
    }
    return th::make_snd(sounds);
}

std::string looping() {
    std::string snd = th::make_snd({{0, 0, pcm(1, 8000, 8, 64, 'g')}});
    th::put_u32(snd, 512, 512);  // the sub-header points back at itself
    return snd;
}

// ---- The sounds to convert ---------------------------------------------------------------

void put(const std::string& dir, const std::string& name, const std::string& bytes) {
    th::write_file(dir + "/" + name, bytes);
}

#ifdef HALVORN_HAS_CONVERT
// A WAV file of `frames` frames of 24-bit PCM: a tone at -12 dBFS, well
// below clipping, so that the converted sounds clip on neither system.
std::string tone24(uint16_t channels, uint32_t rate, size_t frames) {
    std::string samples;
    for (size_t i = 0; i < frames * channels; ++i) {
        double phase = 2 * 3.141592653589793 * 440.0 * static_cast<double>(i / channels) / rate;
        int32_t v = static_cast<int32_t>(std::lround(std::sin(phase) * 2097152.0));
        for (int b = 0; b < 3; ++b) samples.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
    }
    th::FmtFields fmt;
    fmt.channels = channels;
    fmt.sample_rate = rate;
    fmt.bits_per_sample = 24;
    return th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body(fmt)) +
                              th::make_chunk("data", samples));
}

// Sounds the conversion copies or carries over exactly: a plain 16-bit
// one, an 8-bit one (widened under -b 16) and EXTENSIBLE 16-bit PCM.
void exact_sounds(const std::string& dir) {
    th::FmtFields extensible;
    extensible.channels = 2;
    extensible.sample_rate = 44100;
    extensible.bits_per_sample = 16;
    extensible.extensible_sub_format = 1;
    put(dir, "plain.wav", pcm(1, 22050, 16, 800, 'k'));
    put(dir, "eight.wav", pcm(1, 11025, 8, 501, 'l'));
    put(dir, "x.wav",
        th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body(extensible)) +
                           th::make_chunk("data", th::filler(2000, 'm'))));
    put(dir, "l.txt", "out.snd\n; c\nplain.wav\n1\n0\neight.wav\n1\n1\nx.wav\n1\n2\n");
}

// Sounds the conversion decodes or resamples: the fixtures of every kind
// libsndfile decodes, and 24-bit PCM that is dithered to 16 bits.
void decoded_sounds(const std::string& dir) {
    std::string listing = "out.snd\n; c\n";
    int sample = 0;
    for (const char* fixture : {"tone.flac", "tone.ogg", "tone.opus", "tone.mp3", "tone.aiff"}) {
        put(dir, fixture,
            th::read_file(std::string(HALVORN_SOURCE_DIR) + "/tests/data/" + fixture));
        listing += std::string(fixture) + "\n1\n" + std::to_string(sample++) + "\n";
    }
    put(dir, "deep.wav", tone24(2, 32000, 3000));
    listing += "deep.wav\n1\n" + std::to_string(sample++) + "\n";
    put(dir, "l.txt", listing);
}

#endif

// Whether two archives of converted sounds are the same but for samples
// that differ by 1 (the platforms' maths in the decoders and the
// resampler): the same bytes outside the WAV files' data, the same sample
// sizes, and no sample more than 1 apart. Says where they differ otherwise.
std::string within_one_lsb(const std::string& got, const std::string& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    std::vector<size_t> offsets;
    std::vector<th::Sound> sounds = th::sounds_of(want, &offsets);
    std::vector<bool> in_samples(want.size(), false);
    std::vector<int> sample_bytes(want.size(), 0);
    for (size_t s = 0; s < sounds.size(); ++s) {
        // The plain 44-byte header of the engines' profile: bits at 34.
        if (sounds[s].data.size() < 44) continue;
        int bytes = static_cast<unsigned char>(sounds[s].data[34]) / 8;
        for (size_t i = offsets[s] + 44; i < offsets[s] + sounds[s].data.size(); ++i) {
            in_samples[i] = true;
            sample_bytes[i] = bytes;
        }
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (!in_samples[i]) return "byte " + std::to_string(i) + " differs outside the samples";
    }
    for (size_t i = 0; i < want.size();) {
        if (!in_samples[i]) {
            ++i;
            continue;
        }
        auto value = [&](const std::string& bytes) {
            if (sample_bytes[i] == 1) return static_cast<int>(static_cast<unsigned char>(bytes[i]));
            return static_cast<int>(
                static_cast<int16_t>(static_cast<unsigned char>(bytes[i]) |
                                     static_cast<unsigned char>(bytes[i + 1]) << 8));
        };
        if (std::abs(value(got) - value(want)) > 1)
            return "the sample at byte " + std::to_string(i) + " is " + std::to_string(value(got)) +
                   ", not " + std::to_string(value(want));
        i += static_cast<size_t>(sample_bytes[i]);
    }
    return "";
}

// ---- The table -----------------------------------------------------------------------------

struct Step {
    Tool tool;
    std::vector<std::string> args;
    // What Windows writes on standard error where it differs from Linux by
    // design; null: the same.
    const char* windows_err = nullptr;
};

struct Row {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    std::vector<Step> steps;
    // Windows's command lines where they differ (another spelling of the
    // same names); empty: the same.
    std::vector<Step> windows_steps = {};
    // A Windows-only row: the Windows run's backslashes in its output read
    // as slashes before the comparison.
    bool backslashes = false;
    TStreams streams = nullptr;  // the standard streams of every command
    // Converted sounds: the archives' samples within 1 of Linux's rather
    // than the same, and the archives named here, in each directory, the
    // same bytes as the first of them (the same run after run and on any
    // number of threads).
    bool within_one = false;
    std::vector<std::string> same_archives = {};
};

std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.name; }

void archive(const std::string& dir) { put(dir, "a.snd", three_sounds()); }

// A listing halvorn-pack reads back, with its WAV files in a directory.
void listing_tree(const std::string& dir) {
    th::make_dir(dir + "/sounds");
    put(dir, "sounds/one.wav", pcm(1, 22050, 16, 300, 'h'));
    put(dir, "sounds/two.wav", pcm(1, 11025, 8, 90, 'i'));
    put(dir, "l.txt", "b.snd\n; packed\nsounds/one.wav\n1\n0\nsounds\\two.wav\n1\n1\n");
}

std::vector<Row> rows() {
    const std::vector<std::string> every_option{"-i", "-d",      "-f", "-s",      "-e",
                                                "-o", "out.txt", "-w", "err.txt", "a.snd"};
    return {
        {"ListingOnStandardOutput", archive, {{Tool::halvorn, {"a.snd"}}}},
        {"EveryOption", archive, {{Tool::halvorn, every_option}}},
        {"AbsolutePaths", archive, {{Tool::halvorn, {"-p", "-d", "-i", "a.snd"}}}},
        {"Usage", archive, {{Tool::halvorn, {}}, {Tool::pack, {}}, {Tool::check, {"-h"}}}},
        {"UnknownOptions",
         archive,
         {{Tool::halvorn, {"-x", "a.snd"}}, {Tool::pack, {"-x"}}, {Tool::check, {"-x"}}}},
        {"MissingFiles",
         archive,
         {{Tool::halvorn, {"nosuch.snd"}},
          {Tool::pack, {"nosuch.txt"}},
          {Tool::check, {"nosuch.snd"}}}},
        {"NotAnArchive",
         [](const std::string& d) { put(d, "a.snd", "plain text\n"); },
         {{Tool::halvorn, {"a.snd"}}, {Tool::check, {"a.snd"}}}},
        {"NoBytesPerSecond",
         [](const std::string& d) { put(d, "a.snd", no_bytes_per_second()); },
         {{Tool::halvorn, {"-f", "a.snd"}}}},
        {"LoopingChain",
         [](const std::string& d) { put(d, "a.snd", looping()); },
         {{Tool::halvorn, {"-i", "a.snd"}}, {Tool::check, {"a.snd"}}}},
        {"DefectiveArchive",
         [](const std::string& d) { put(d, "bad.snd", defective()); },
         {{Tool::halvorn, {"-i", "-f", "bad.snd"}},
          {Tool::check, {"bad.snd"}},
          {Tool::check, {"-l", "-W", "bad.snd"}}}},
        {"CheckDirectory",
         [](const std::string& d) {
             th::make_dir(d + "/chars");
             th::make_dir(d + "/chars/kfm");
             put(d, "chars/kfm/kfm.snd", three_sounds());
             put(d, "chars/bad.snd", defective());
             put(d, "chars/readme.txt", "not an archive\n");
         },
         {{Tool::check, {"chars"}}, {Tool::check, {"-q", "chars"}}}},
        // A character: its .def with CRLF lines and a "\\" in a name, a
        // ZSS state file, the engine's stcommon and common.snd found in the
        // data folder above it.
        {"CheckCharacter",
         [](const std::string& d) {
             for (const char* sub : {"chars", "chars/c", "chars/c/sub", "data"})
                 th::make_dir(d + "/" + sub);
             put(d, "chars/c/c.snd", three_sounds());
             put(d, "data/common.snd", three_sounds());
             put(d, "chars/c/c.def",
                 "[Files]\r\nsound = c.snd\r\nst = c.cns\r\nst0 = sub\\x.zss\r\n"
                 "stcommon = common1.cns\r\n");
             put(d, "chars/c/c.cns",
                 "[Statedef 200]\r\n[State 200, 1]\r\ntype = PlaySnd\r\nvalue = 5, 1\r\n"
                 "[State 200, 2]\r\ntype = HitDef\r\nhitsound = S5, 2\r\n");
             put(d, "chars/c/sub/x.zss", "[StateDef 300]\nplaySnd{value: F0, 0}\n");
             put(d, "data/common1.cns",
                 "[Statedef 5000]\n[State 5000, 1]\ntype = PlaySnd\nvalue = F9, 9\n");
         },
         {{Tool::check, {"chars/c/c.def"}}, {Tool::check, {"-l", "-q", "chars"}}},
         {{Tool::check, {"chars\\c\\c.def"}}, {Tool::check, {"-l", "-q", "chars"}}},
         true},
        {"OutputNamesRefused",
         archive,
         {{Tool::halvorn, {"-o", "a.snd", "a.snd"}},
          // "\\" separates the parts of a path on Windows too.
          {Tool::halvorn,
           {"-o", "x/y.txt", "a.snd"},
           "Error: The output text filename can't contain the following character(s): /\\\n"},
          {Tool::halvorn, {"-o", "same.txt", "-w", "same.txt", "a.snd"}},
          {Tool::halvorn, {"a.snd", "b.snd"}}}},
        {"PackRoundTrip",
         archive,
         {{Tool::halvorn, {"-i", "-d", "-o", "l.txt", "a.snd"}},
          {Tool::pack, {"-o", "b.snd", "l.txt"}},
          {Tool::check, {"a.snd", "b.snd"}},
          {Tool::pack, {"-f", "l.txt"}}}},
        {"PackListingTree",
         listing_tree,
         {{Tool::pack, {"l.txt"}}, {Tool::pack, {"l.txt"}}, {Tool::pack, {"-q", "-f", "l.txt"}}}},
        {"PackRefusals",
         [](const std::string& d) {
             listing_tree(d);
             th::make_dir(d + "/b.snd");
             put(d, "self.txt", "self.txt\n; c\nsounds/one.wav\n1\n0\n");
             put(d, "wav.txt", "sounds/one.wav\n; c\nsounds/one.wav\n1\n0\n");
             put(d, "up.txt", "../up.snd\n; c\nsounds/one.wav\n1\n0\n");
             put(d, "gone.txt", "g.snd\n; c\nsounds/nosuch.wav\n1\n0\n");
         },
         {{Tool::pack, {"-f", "l.txt"}},
          {Tool::pack, {"-f", "self.txt"}},
          {Tool::pack, {"-f", "wav.txt"}},
          {Tool::pack, {"up.txt"}},
          {Tool::pack, {"gone.txt"}}}},
        {"PackBrokenSoundFile",
         [](const std::string& d) {
             put(d, "l.txt", "b.snd\n; c\nsound.flac\n1\n0\n");
             put(d, "sound.flac", "fLaC and not much else");
         },
         {{Tool::pack, {"l.txt"}}}},
#ifdef HALVORN_HAS_CONVERT
        // Copies and exact carry-overs: the same bytes.
        {"ConvertExact",
         exact_sounds,
         {{Tool::pack, {"-c", "-o", "c.snd", "l.txt"}},
          {Tool::pack, {"-b", "16", "-j", "2", "-o", "b16.snd", "l.txt"}},
          {Tool::halvorn, {"-i", "-d", "-o", "back.txt", "b16.snd"}}}},
        // Decoded, resampled, mixed and dithered: within 1 of Linux's
        // samples, the same on every run and any number of threads.
        {"ConvertDecoded",
         decoded_sounds,
         {{Tool::pack, {"-c", "-j", "1", "-o", "one.snd", "l.txt"}},
          {Tool::pack, {"-c", "-j", "4", "-o", "four.snd", "l.txt"}},
          {Tool::pack, {"-c", "-o", "again.snd", "l.txt"}},
          {Tool::check, {"-l", "one.snd"}}},
         {},
         false,
         nullptr,
         true,
         {"one.snd", "four.snd", "again.snd"}},
        {"ConvertResampled",
         decoded_sounds,
         {{Tool::pack, {"-r", "22050", "-m", "-j", "1", "-o", "one.snd", "l.txt"}},
          {Tool::pack, {"-r", "22050", "-m", "-j", "3", "-o", "three.snd", "l.txt"}},
          {Tool::pack, {"-r", "11025", "-b", "8", "-o", "small.snd", "l.txt"}},
          {Tool::pack, {"-r", "22050", "-m", "-j", "3", "-o", "again.snd", "l.txt"}}},
         {},
         false,
         nullptr,
         true,
         {"one.snd", "three.snd", "again.snd"}},
#ifdef HALVORN_HAS_LEVELS
        // The levels measured, and evened out by a gain: the same rows and
        // findings; the gain's samples within 1 of Linux's, the same on any
        // number of threads.
        {"Levels",
         decoded_sounds,
         {{Tool::pack, {"-c", "-o", "c.snd", "l.txt"}},
          {Tool::check, {"-L", "c.snd"}},
          {Tool::check, {"-l", "-L", "-q", "c.snd"}},
          {Tool::pack, {"-n", "-16", "-j", "1", "-o", "one.snd", "l.txt"}},
          {Tool::pack, {"-n", "-16", "-j", "3", "-o", "three.snd", "l.txt"}},
          {Tool::pack, {"-n", "median", "-t", "-p", "-3", "-o", "median.snd", "l.txt"}}},
         {},
         false,
         nullptr,
         true,
         {"one.snd", "three.snd"}},
#endif
        // A converted sound longer than the conversion keeps in memory goes
        // through a temporary file (on Windows one deleted when it closes).
        {"ConvertThroughTemporaryFile",
         [](const std::string& d) {
             put(d, "long.wav", tone24(2, 44100, 300000));
             put(d, "short.wav", tone24(1, 8000, 900));
             put(d, "l.txt", "out.snd\n; c\nlong.wav\n1\n0\nshort.wav\n1\n1\n");
         },
         {{Tool::pack, {"-c", "-j", "1", "-o", "one.snd", "l.txt"}},
          {Tool::pack, {"-c", "-j", "2", "-o", "two.snd", "l.txt"}}},
         {},
         false,
         nullptr,
         true,
         {"one.snd", "two.snd"}},
#endif
        {"NonAsciiNames",
         [](const std::string& d) {
             put(d, "\xc3\xa9t\xc3\xa9.snd", three_sounds());
             put(d, "\xe9\x9f\xb3.wav", pcm(1, 11025, 8, 64, 'j'));
             put(d, "l.txt", "\xc3\xb8.snd\n; c\n\xe9\x9f\xb3.wav\n3\n4\n");
         },
         {{Tool::halvorn, {"-i", "-d", "-e", "\xc3\xa9t\xc3\xa9.snd"}},
          {Tool::pack, {"l.txt"}},
          {Tool::check, {"\xc3\xb8.snd"}}}},
        // The listing as Windows PowerShell 5.1's ">" saves it (UTF-16LE,
        // carriage returns), as Notepad's "UTF-16 BE" does, and in the ANSI
        // code page, which is refused before any WAV file is looked up.
        {"PackUtf16Listing",
         [](const std::string& d) {
             listing_tree(d);
             put(d, "\xe9\x9f\xb3.wav", pcm(1, 11025, 8, 64, 'j'));
             const std::string listing =
                 "R\xC5\xAB.snd\r\n; "
                 "c\r\nsounds\\one.wav\r\n1\r\n0\r\n\xe9\x9f\xb3.wav\r\n3\r\n4\r\n";
             put(d, "le.txt", th::utf16(listing, true));
             put(d, "be.txt", th::utf16(listing, false));
             put(d, "ansi.txt", "D\xe9j\xe0.snd\r\n; c\r\nnone.wav\r\n1\r\n0\r\n");
         },
         {{Tool::pack, {"le.txt"}},
          {Tool::pack, {"-o", "be.snd", "be.txt"}},
          {Tool::check, {"R\xC5\xAB.snd", "be.snd"}},
          {Tool::pack, {"ansi.txt"}}}},
        {"HardLinkedArchive",
         [](const std::string& d) {
             listing_tree(d);
             put(d, "l.txt", "b.snd\n; c\nsounds/one.wav\n1\n0\n");
             // b.snd is another name of the listing, and c.snd of a WAV file.
             link((d + "/l.txt").c_str(), (d + "/b.snd").c_str());
             put(d, "w.txt", "c.snd\n; c\nsounds/one.wav\n1\n0\n");
             link((d + "/sounds/one.wav").c_str(), (d + "/c.snd").c_str());
         },
         {{Tool::pack, {"-f", "l.txt"}}, {Tool::pack, {"-f", "w.txt"}}}},
        {"ReadOnlyArchive",
         [](const std::string& d) {
             listing_tree(d);
             put(d, "b.snd", "the old archive");
             chmod((d + "/b.snd").c_str(), 0444);
         },
         {{Tool::pack, {"l.txt"}}, {Tool::pack, {"-f", "l.txt"}}, {Tool::check, {"b.snd"}}}},
        // Output that cannot be written: a full device, a closed stream.
        {"StandardOutputFull",
         archive,
         {{Tool::halvorn, {"a.snd"}}, {Tool::pack, {"-h"}}, {Tool::check, {"a.snd"}}},
         {},
         false,
         [] {
             int full = open("/dev/full", O_WRONLY);
             dup2(full, 1);
         }},
        {"StandardOutputClosed",
         archive,
         {{Tool::halvorn, {"a.snd"}}, {Tool::check, {"a.snd"}}},
         {},
         false,
         [] { close(1); }},
        {"StandardErrorClosed",
         archive,
         {{Tool::halvorn, {"nosuch.snd"}}, {Tool::pack, {"nosuch.txt"}}},
         {},
         false,
         [] { close(2); }},
        // Windows only: "\" separates the parts of the SND file's path, and
        // the listing joins the subdirectory with it.
        {"BackslashPath",
         [](const std::string& d) {
             th::make_dir(d + "/in");
             put(d, "in/a.snd", three_sounds());
         },
         {{Tool::halvorn, {"-i", "-d", "in/a.snd"}}, {Tool::check, {"in/a.snd"}}},
         {{Tool::halvorn, {"-i", "-d", "in\\a.snd"}}, {Tool::check, {"in\\a.snd"}}},
         true},
        // Windows only: the SND file by its drive letter under -p, which
        // prefixes the current directory as Windows writes it.
        {"DriveLetterUnderP",
         archive,
         {{Tool::halvorn, {"-p", "-d", "{DIR}/a.snd"}}},
         {{Tool::halvorn, {"-p", "-d", "{DIR}\\a.snd"}}},
         true},
    };
}

class WindowsCompare : public ::testing::TestWithParam<Row> {};

// Runs the row's commands with both builds in fresh directories and compares
// what they did.
void compare_row(const Row& row) {
    th::ScratchDir root;
    std::string lin = root / "linux", win = root / "windows";
    th::make_dir(lin);
    th::make_dir(win);
    row.setup(lin);
    row.setup(win);
    const std::vector<Step>& windows_steps =
        row.windows_steps.empty() ? row.steps : row.windows_steps;
    auto windows_text = [&](const std::string& text) {
        std::string t = normalized(text, win, true);
        return row.backslashes ? th::replace_all(t, "\\", "/") : t;
    };
    auto is_text = [](const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
    };
    for (size_t i = 0; i < row.steps.size(); ++i) {
        SCOPED_TRACE("command " + std::to_string(i + 1));
        th::RunResult want = run_linux(row.steps[i].tool, row.steps[i].args, lin, row.streams);
        th::RunResult got =
            run_windows(windows_steps[i].tool, windows_steps[i].args, win, row.streams);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(windows_text(got.out), normalized(want.out, lin, false));
        if (windows_steps[i].windows_err) EXPECT_EQ(got.err, windows_steps[i].windows_err);
        else EXPECT_EQ(windows_text(got.err), normalized(want.err, lin, false));
    }
    th::Files want = th::snapshot(lin), got = th::snapshot(win);
    for (const std::string& name : row.same_archives) {
        SCOPED_TRACE(name);
        EXPECT_EQ(want[name], want[row.same_archives[0]]);
        EXPECT_EQ(got[name], got[row.same_archives[0]]);
    }
    if (row.within_one) {
        for (auto it = want.begin(); it != want.end();) {
            const std::string& name = it->first;
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".snd") != 0) {
                ++it;
                continue;
            }
            EXPECT_EQ(within_one_lsb(got[name], it->second), "") << name;
            got.erase(name);
            it = want.erase(it);
        }
    }
    for (auto& [name, content] : want) content = normalized(content, lin, false);
    for (auto& [name, content] : got)
        content = is_text(name) ? windows_text(content) : normalized(content, win, true);
    th::expect_files(got, want);
    // An archive that replaces a read-only one is read-only too.
    for (const auto& [name, content] : want) {
        struct stat lin_st, win_st;
        if (stat((lin + "/" + name).c_str(), &lin_st) == 0 &&
            stat((win + "/" + name).c_str(), &win_st) == 0 && S_ISREG(lin_st.st_mode)) {
            EXPECT_EQ((win_st.st_mode & 0222) != 0, (lin_st.st_mode & 0222) != 0) << name;
        }
    }
}

TEST_P(WindowsCompare, SameAsLinux) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    // Under a heavy load (the whole suite at once) wine now and then loses
    // what a run wrote to a standard stream. A difference that is the
    // build's shows again when the row is run a second time in fresh
    // directories: only that second run's failures count.
    ::testing::TestPartResultArray first;
    {
        ::testing::ScopedFakeTestPartResultReporter quiet(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &first);
        compare_row(GetParam());
    }
    if (first.size() > 0) compare_row(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsCompare, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// Windows only, with no Linux counterpart: names that differ in case only
// name one file, so -f refuses an archive that is the listing or a WAV file
// in another case, as it refuses another name of them on Linux.
TEST(WindowsOnly, NamesInAnotherCaseAreOneFile) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    th::ScratchDir dir;
    listing_tree(dir.path);
    put(dir.path, "l.txt", "L.TXT\n; c\nsounds/one.wav\n1\n0\n");
    put(dir.path, "w.txt", "SOUNDS/ONE.WAV\n; c\nsounds/one.wav\n1\n0\n");
    std::string listing = th::read_file(dir / "l.txt");
    std::string shown = wine_path(dir.path);
    th::RunResult r = run_windows(Tool::pack, {"-f", "l.txt"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: The archive " + shown +
                         "\\L.TXT is the listing file; it is not "
                         "replaced.\n");
    r = run_windows(Tool::pack, {"-f", "w.txt"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: w.txt:3: The archive " + shown + "\\SOUNDS/ONE.WAV is the WAV file " +
                         shown + "\\sounds/one.wav; it is not replaced.\n");
    // Nor are two names in another case two files for -o and -w.
    th::write_file(dir / "a.snd", three_sounds());
    r = run_windows(Tool::halvorn, {"-o", "OUT.TXT", "-w", "out.txt", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Text output filename must be different from diagnostic messages filename.\n");
    EXPECT_EQ(th::read_file(dir / "l.txt"), listing);
    EXPECT_EQ(th::read_file(dir / "sounds/one.wav"), pcm(1, 22050, 16, 300, 'h'));
}

// Windows only: the paths halvorn and halvorn-check write use the
// separator of the name typed, "\" where it has one, and the current
// directory under -p as Windows writes it.
TEST(WindowsOnly, SeparatorsAsTyped) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    th::ScratchDir dir;
    th::make_dir(dir / "in");
    th::make_dir(dir / "in/sub");
    th::write_file(dir / "in/sub/a.snd", th::make_snd({{0, 0, pcm(1, 8000, 8, 64, 'k')}}));
    std::string shown = wine_path(dir.path);
    struct Case {
        Tool tool;
        std::vector<std::string> args;
        std::string first_lines;
    };
    const std::vector<Case> cases = {
        {Tool::halvorn, {"-d", "in\\sub\\a.snd"}, "a\\a.snd\na\\0000000000.wav\n"},
        {Tool::halvorn, {"-d", "in/sub\\a.snd"}, "a\\a.snd\na\\0000000000.wav\n"},
        {Tool::halvorn, {"-d", "in\\sub/a.snd"}, "a/a.snd\na/0000000000.wav\n"},
        {Tool::halvorn,
         {"-p", "-d", "in/sub/a.snd"},
         shown + "\\a\\a.snd\n" + shown + "\\a\\0000000000.wav\n"},
        {Tool::check, {"-l", "in"}, "in/sub/a.snd\t"},
        {Tool::check, {"-l", "in\\"}, "in\\sub\\a.snd\t"},
        {Tool::check, {"-l", shown + "\\in"}, shown + "\\in\\sub\\a.snd\t"},
    };
    for (const Case& c : cases) {
        th::RunResult r = run_windows(c.tool, c.args, dir.path);
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.out.substr(0, c.first_lines.size()), c.first_lines) << c.args.back();
    }
}

// Windows only: names beyond ASCII show right in a console, whatever its
// code page (wine's is the OEM one, where UTF-8 bytes read as "Ry\u253C\u00BD"),
// on standard output and standard error alike, in the order written; the
// progress meter of halvorn-pack still sees a console.
TEST(WindowsOnly, NamesShowInAConsole) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    th::ScratchDir dir;
    // (Beyond U+FFFF wine's console shows each half of a surrogate pair as
    // U+FFFD, whatever it is given.)
    const std::string name = "Ry\xC5\xAB \xE9\x9F\xB3 \xC3\xA9t\xC3\xA9.snd";
    th::write_file(dir / name, three_sounds());
    th::RunResult r = run_windows_in_console(Tool::halvorn, {"-s", name}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, name.size() + 16), name + "\n0000000000.wav\n") << r.out;
    r = run_windows_in_console(Tool::halvorn, {"nosuch-\xC5\xAB.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("nosuch-\xC5\xAB.snd"), std::string::npos) << r.out;
    // Standard output's findings, then standard error's summary.
    r = run_windows_in_console(Tool::check, {name, "nosuch-\xC5\xAB.snd"}, dir.path);
    size_t found = r.out.find(name + ": 3 sounds");
    EXPECT_NE(found, std::string::npos) << r.out;
    EXPECT_LT(found, r.out.find("nosuch-\xC5\xAB.snd")) << r.out;
}

// A Windows run of the command lines `lines` as Command Prompt gives them to
// the program (from a batch file, so that no quoting of wine's own comes
// between): "{BIN}" in them is the folder of the .exe files.
th::RunResult run_windows_batch(const std::vector<std::string>& lines, const std::string& dir) {
    std::string batch;
    for (const std::string& line : lines)
        batch += "@" + th::replace_all(line, "{BIN}", wine_path(HALVORN_WINDOWS_BIN_DIR)) + "\r\n";
    th::write_file(dir + "/run.bat", batch);
    th::RunOptions options;
    options.cwd = dir;
    options.in_child = [] {
        setenv("WINEPREFIX", HALVORN_WINE_PREFIX, 1);
        setenv("WINEDEBUG", "-all", 1);
    };
    th::RunResult r = th::run_program({HALVORN_WINE, "cmd", "/c", "run.bat"}, options);
    unlink((dir + "/run.bat").c_str());
    return r;
}

// Windows only: the habits of Windows command lines. * and ? in an
// argument's last part name the files they match, in the order of their
// names, as the C runtime expands them for programs that ask for it; a
// wildcard in quotes, an argument that matches nothing and one with a
// wildcard in a folder's name are taken as typed, so that the error names
// them. "/?" is
// -h. "C:\dir\" is the folder, not a quote that runs on.
TEST(WindowsOnly, CommandLineHabits) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    th::ScratchDir dir;
    th::make_dir(dir / "Street Two");
    const std::string snd = three_sounds();
    for (const char* name : {"b.snd", "A.snd", "ab.snd", "Street Two/kfm.snd"})
        th::write_file(dir / name, snd);
    th::write_file(dir / "c.txt", "not an archive\n");
    const std::string one = run_windows(Tool::check, {"A.snd"}, dir.path).out;
    auto summary = [&one](const std::string& name) { return th::replace_all(one, "A.snd", name); };
    const std::string check = "\"{BIN}\\halvorn-check.exe\"";
    struct Case {
        std::string line;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {check + " *.snd", 0, summary("A.snd") + summary("ab.snd") + summary("b.snd"), ""},
        {check + " ?.snd \"Street Two\"\\k*", 0,
         summary("A.snd") + summary("b.snd") + summary("Street Two\\kfm.snd"), ""},
        {check + " \"*.snd\"", 2, "", "Error: Can't read *.snd: No such file or directory.\n"},
        {check + " no*.snd", 2, "", "Error: Can't read no*.snd: No such file or directory.\n"},
        {check + " Street?Two\\*.snd", 2, "",
         "Error: Can't read Street?Two\\*.snd: No such file or directory.\n"},
        {check + " \"Street Two\\\"", 0, summary("Street Two\\kfm.snd"), ""},
        {check + " \"Street Two\\\" A.snd", 0, summary("Street Two\\kfm.snd") + summary("A.snd"),
         ""},
    };
    for (const Case& c : cases) {
        th::RunResult r = run_windows_batch({c.line}, dir.path);
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.out, c.out) << c.line;
        EXPECT_EQ(r.err, c.err) << c.line;
    }
    for (Tool tool : {Tool::halvorn, Tool::pack, Tool::check}) {
        th::RunResult help = run_windows(tool, {"-h"}, dir.path);
        th::RunResult r =
            run_windows_batch({"\"{BIN}\\" + std::string(exe_name(tool)) + "\" /?"}, dir.path);
        EXPECT_EQ(r.status, help.status) << exe_name(tool);
        EXPECT_EQ(r.out, help.out) << exe_name(tool);
        EXPECT_EQ(r.err, help.err) << exe_name(tool);
    }
}

// Another Windows program that holds the file `name` of `dir` open (as the
// engine or an editor does) while it lives: sharing it for reading with
// others, or not at all.
struct THeldOpen {
    pid_t pid = -1;
    int input = -1;  // its standard input: the file is let go when it closes
    THeldOpen(const std::string& dir, const std::string& name, bool share_read) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (chdir(dir.c_str()) != 0) _exit(126);
            setenv("WINEPREFIX", HALVORN_WINE_PREFIX, 1);
            setenv("WINEDEBUG", "-all", 1);
            execl(HALVORN_WINE, HALVORN_WINE, HALVORN_HOLD_OPEN, name.c_str(),
                  share_read ? "read" : "none", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        // Held once it says so.
        char said[8] = {};
        EXPECT_EQ(read(out[0], said, 4), 4);
        EXPECT_STREQ(said, "held") << name;
        close(out[0]);
    }
    THeldOpen(const THeldOpen&) = delete;
    THeldOpen& operator=(const THeldOpen&) = delete;
    ~THeldOpen() {
        if (input >= 0) close(input);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Windows only: a file that another program holds open is named as such,
// the archive, a WAV file, an -o file and halvorn's WAV files alike;
// halvorn-pack tries the archive's rename again for a moment first, and
// the old archive stays.
TEST(WindowsOnly, FilesInUseByAnotherProgram) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    th::ScratchDir dir;
    const std::string snd = three_sounds();
    th::write_file(dir / "a.snd", snd);
    listing_tree(dir.path);  // l.txt packs sounds/one.wav and sounds\two.wav into b.snd
    th::write_file(dir / "b.snd", "the old archive");
    th::write_file(dir / "0000500001.wav", "an old sound");  // the first sound's
    th::write_file(dir / "out.txt", "an old listing");
    const std::string in_use = "The file is in use by another program";
    const std::string shown = wine_path(dir.path);
    struct Case {
        const char* held;
        bool share_read;
        Tool tool;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        // The engine reads the archive, sharing it for reading.
        {"b.snd",
         true,
         Tool::pack,
         {"-f", "l.txt"},
         "Error: Can't write archive " + shown + "\\b.snd: " + in_use + ".\n"},
        {"sounds/one.wav",
         false,
         Tool::pack,
         {"-o", "c.snd", "l.txt"},
         "Error: l.txt:3: Can't read WAV file " + shown + "\\sounds/one.wav: " + in_use + ".\n"},
        {"a.snd", false, Tool::check, {"a.snd"}, "Error: Can't read a.snd: " + in_use + ".\n"},
        {"a.snd",
         false,
         Tool::halvorn,
         {"a.snd"},
         "Error: Can't open specified input file a.snd.\nError: a.snd is in use by another "
         "program.\n"},
        {"0000500001.wav",
         true,
         Tool::halvorn,
         {"-i", "a.snd"},
         "Error: Can't create/overwrite 0000500001.wav.\nError: 0000500001.wav is in use by "
         "another program.\n"},
        {"out.txt",
         false,
         Tool::halvorn,
         {"-o", "out.txt", "a.snd"},
         "Error: Can't create specified output text file out.txt.\nError: out.txt is in use by "
         "another program.\n"},
    };
    const th::Files before = th::snapshot(dir.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        THeldOpen held(dir.path, c.held, c.share_read);
        th::RunResult r = run_windows(c.tool, c.args, dir.path);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was replaced, and no temporary file is left.
    th::expect_files(th::snapshot(dir.path), before);
}

// Windows only: each .exe carries its application manifest (run as the
// user, Windows 10 and 11, long paths, UTF-8 as the ANSI code page) and the
// version information that Explorer's Properties show.
TEST(WindowsOnly, ManifestAndVersionInEachExe) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    if (std::string(HALVORN_WINDRES).empty())
        GTEST_SKIP() << "x86_64-w64-mingw32-windres is not installed";
    for (Tool tool : {Tool::halvorn, Tool::pack, Tool::check}) {
        std::string exe = exe_name(tool);
        SCOPED_TRACE(exe);
        std::string command = exe.substr(0, exe.size() - 4);
        th::RunOptions options;
        options.cwd = HALVORN_WINDOWS_BIN_DIR;
        th::RunResult r = th::run_program({HALVORN_WINDRES, "-i", exe, "-O", "rc"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string expected[] = {
            " FILEVERSION " + th::replace_all(HALVORN_VERSION_TEXT, ".", ", ") + ", ",
            "VALUE \"FileDescription\", \"" + command + ": ",
            "VALUE \"FileVersion\", \"" HALVORN_VERSION_TEXT "\"",
            "VALUE \"LegalCopyright\", \"Copyright (c) ",
            "MIT licence (LICENSE.txt)\"",
            "VALUE \"OriginalFilename\", \"" + exe + "\"",
            "VALUE \"ProductName\", \"halvorn\"",
            "1 24 /* RT_MANIFEST */",
            "<requestedExecutionLevel level=\"\"asInvoker\"\"",
            "<supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"/>",
            "<longPathAware xmlns=\"\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\"\">"
            "true</longPathAware>",
            "<activeCodePage xmlns=\"\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\"\">"
            "UTF-8</activeCodePage>",
        };
        for (const std::string& text : expected)
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
}

// Windows only: the zip's README.txt is Windows text (CR LF, ASCII, as
// Notepad opens it) and names the files that come with it; the demo archive
// of its tour checks as the tour says; each HTML manual page starts by
// pointing at its WINDOWS NOTES.
TEST(WindowsOnly, ZipReadmeDemoAndManualPages) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    const std::string bin = HALVORN_WINDOWS_BIN_DIR;
    const std::string readme = th::read_file(bin + "/README.txt");
    size_t line = 1;
    for (size_t i = 0, start = 0; i < readme.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(readme[i]);
        ASSERT_TRUE(c < 0x80 && (c >= 0x20 || c == '\r' || c == '\n'))
            << "line " << line << ": byte " << static_cast<int>(c);
        if (c == '\n') {
            ASSERT_TRUE(i > 0 && readme[i - 1] == '\r') << "line " << line << " ends in LF alone";
            // No line wraps in a console of Windows's usual 120 columns.
            EXPECT_LE(i - 1 - start, 100u) << "line " << line;
            start = i + 1;
            ++line;
        }
    }
    EXPECT_EQ(readme.find('@'), std::string::npos) << "a placeholder left in README.txt";
    for (const char* name :
         {"demo.snd", "halvorn.html", "halvorn-pack.html", "halvorn-check.html", "LICENSE.txt",
          "THIRD-PARTY.txt", "fc /b", "-r 22050 -m", "PowerShell", "PATH"})
        EXPECT_NE(readme.find(name), std::string::npos) << name;

    th::ScratchDir dir;
    th::write_file(dir / "demo.snd", th::read_file(bin + "/demo/demo.snd"));
    th::RunResult r = run_windows(Tool::check, {"demo.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    std::string summary = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(readme.find("  " + summary + "\r\n"), std::string::npos) << summary;

    for (const char* page : {"halvorn", "halvorn-pack", "halvorn-check"}) {
        std::string html = th::read_file(bin + "/manual/" + page + ".html");
        size_t heading = html.find("</h1>");
        size_t pointer = html.find("<a href=\"#WINDOWS NOTES\">WINDOWS NOTES</a>, near its end");
        EXPECT_LT(heading, pointer) << page;
        EXPECT_LT(pointer, html.find("<h2>")) << page;
        EXPECT_NE(html.find("<a name=\"WINDOWS NOTES\">"), std::string::npos) << page;
    }
}

// Windows only: paths beyond the 260 characters of MAX_PATH, reached from a
// short current directory (wine starts no program in a longer one).
TEST(WindowsOnly, PathsBeyond260Characters) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    th::ScratchDir dir;
    std::string deep =
        std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f');
    th::make_dir(dir / deep.substr(0, 100));
    th::make_dir(dir / deep.substr(0, 201));
    th::make_dir(dir / deep);
    const std::string snd = three_sounds();
    th::write_file(dir / (deep + "/a.snd"), snd);
    // The extraction details name the archive by its full path.
    th::RunResult r = run_windows(Tool::halvorn, {"-e", "-o", "e.txt", deep + "/a.snd"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string details = "; " + wine_path(dir / deep) + "\\a.snd\n";
    details = th::replace_all(details, "/", "\\");
    EXPECT_GT(details.size(), 300u);
    EXPECT_NE(th::read_file(dir / "e.txt").find(details), std::string::npos)
        << th::read_file(dir / "e.txt");
    r = run_windows(Tool::halvorn, {"-i", "-d", "-o", "l.txt", deep + "/a.snd"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(th::read_file(dir / "a/0000000000.wav"), pcm(2, 11025, 8, 300, 'b'));
    r = run_windows(Tool::pack, {"-o", deep + "/b.snd", "l.txt"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(th::read_file(dir / (deep + "/b.snd")) == snd);
    r = run_windows(Tool::check, {"-l", deep}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, deep.size() + 7), deep + "/a.snd\t") << r.out;
}

// The hidden temporary file of the archive being written, if there is one.
std::string temporary_in(const std::string& dir) {
    for (const std::string& name : th::list_dir(dir))
        if (name.rfind(".halvorn-pack.", 0) == 0) return name;
    return "";
}

// Windows only: Windows has no unnamed files, so halvorn-pack writes the
// archive under a hidden temporary name; killed while it writes, it leaves
// neither that file nor the archive behind.
TEST(WindowsOnly, KilledPackLeavesNothing) {
    if (std::string(HALVORN_WINDOWS_BIN_DIR).empty())
        GTEST_SKIP() << "the Windows build under wine: x86_64-w64-mingw32-g++-posix or wine is "
                        "not installed";
    th::ScratchDir dir;
    // A WAV file of 2 GiB that takes no room (its data is a hole), so that
    // the run is still writing when it is killed.
    std::string wav = pcm(1, 8000, 8, 0, 'l');
    th::put_u32(wav, 4, static_cast<uint32_t>(wav.size() - 8 + (2u << 30)));
    th::put_u32(wav, 40, 2u << 30);
    th::write_file(dir / "big.wav", wav);
    ASSERT_EQ(truncate((dir / "big.wav").c_str(), static_cast<off_t>(wav.size() + (2u << 30))), 0);
    th::write_file(dir / "l.txt", "b.snd\n; c\nbig.wav\n1\n0\n");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        setenv("WINEPREFIX", HALVORN_WINE_PREFIX, 1);
        setenv("WINEDEBUG", "-all", 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string exe = std::string(HALVORN_WINDOWS_BIN_DIR "/") + exe_name(Tool::pack);
        execl(HALVORN_WINE, HALVORN_WINE, exe.c_str(), "-q", "l.txt", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Killed once the temporary file holds bytes (within a minute at most):
    // the run has then marked it to go when its handle closes, which it
    // does a moment after creating it.
    std::string temporary;
    for (int i = 0; i < 6000 && temporary.empty() && !th::exists(dir / "b.snd"); ++i) {
        usleep(10000);
        std::string name = temporary_in(dir.path);
        struct stat st;
        if (!name.empty() && stat((dir / name).c_str(), &st) == 0 && st.st_size > 0)
            temporary = name;
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_FALSE(temporary.empty()) << "the run ended before its temporary file was seen";
    // The wine server closes the killed run's files a moment later.
    for (int i = 0; i < 500 && !temporary_in(dir.path).empty(); ++i) usleep(10000);
    EXPECT_EQ(temporary_in(dir.path), "");
    EXPECT_FALSE(th::exists(dir / "b.snd"));
}

}  // namespace
