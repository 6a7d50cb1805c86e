// halvorn-pack -n and -t through the built command: every sound brought to
// the target (or held by the peak ceiling, and counted), the median of the
// listing as a target, gain and nothing else, the silence cut at either
// end with the bytes saved, the same archive on any number of threads and
// when the result is packed again, and the parameters refused. The levels
// are read back with halvorn-check -L.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string listing_of(const std::vector<std::string>& files) {
    std::vector<th::Listed> entries;
    for (size_t i = 0; i < files.size(); ++i)
        entries.push_back({files[i], 1, static_cast<uint32_t>(i + 1)});
    return th::make_listing("out.snd", entries, static_cast<uint32_t>(files.size()));
}

#if defined(HALVORN_HAS_CONVERT) && defined(HALVORN_HAS_LEVELS)

constexpr double PI = 3.14159265358979323846;

// A sound of `seconds` at `rate`: a sine of `hz` at `dbfs` (its peak), with
// a burst of 1 ms at -2 dBFS in its middle when `burst`, between `lead` and
// `trail` seconds of silence; 8 or 16 bits.
struct Tone {
    double hz = 440;
    double dbfs = -20;
    double seconds = 1.0;
    uint32_t rate = 22050;
    uint16_t channels = 1;
    uint16_t bits = 16;
    double lead = 0;
    double trail = 0;
    bool burst = false;
};

std::string tone_wav(const Tone& t) {
    std::string data;
    double a = std::pow(10.0, t.dbfs / 20.0);
    size_t lead = static_cast<size_t>(t.lead * t.rate),
           body = static_cast<size_t>(t.seconds * t.rate);
    size_t all = lead + body + static_cast<size_t>(t.trail * t.rate);
    for (size_t i = 0; i < all; ++i) {
        double x = 0;
        if (i >= lead && i < lead + body) {
            double phase = 2 * PI * t.hz * static_cast<double>(i - lead) / t.rate;
            bool loud = t.burst && i - lead >= body / 2 && i - lead < body / 2 + t.rate / 1000;
            x = (loud ? std::pow(10.0, -2 / 20.0) : a) * std::sin(phase);
        }
        for (uint16_t c = 0; c < t.channels; ++c) {
            if (t.bits == 8) {
                data += static_cast<char>(std::lround(std::clamp(x * 128, -128.0, 127.0)) + 128);
            } else {
                long v = std::lround(std::clamp(x * 32768, -32768.0, 32767.0));
                data += static_cast<char>(v & 0xFF);
                data += static_cast<char>((v >> 8) & 0xFF);
            }
        }
    }
    return th::make_wav(th::WavParams{1, t.channels, t.rate, t.bits, data});
}

// Each sound's row of halvorn-check -L: loudness, sample peak, true peak,
// leading and trailing silence.
struct Row {
    double lufs, peak, true_peak, lead_ms, trail_ms;
};

std::vector<Row> levels_of(const th::ScratchDir& dir, const std::string& archive) {
    th::RunResult r = th::run_check({"-L", "-q", archive}, dir.path);
    std::vector<Row> rows;
    for (const std::string& line : th::split_lines(r.out)) {
        std::vector<std::string> f;
        size_t at = 0;
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        if (f.size() != 11) continue;
        auto n = [](const std::string& s) { return std::strtod(s.c_str(), nullptr); };
        rows.push_back({n(f[4]), n(f[6]), n(f[7]), n(f[9]), n(f[10])});
    }
    return rows;
}

// The sounds of the runs below: quiet and loud, 8 and 16 bits, mono and
// stereo, short and gated, and one whose crest the peak ceiling holds.
struct Sounds {
    th::ScratchDir dir;
    std::vector<std::string> files;
    Sounds() {
        const Tone tones[] = {
            {440, -30, 1.0, 22050, 1, 16},
            {1000, -6, 0.2, 11025, 1, 8},
            {300, -12, 2.0, 44100, 2, 16},
            {2000, -25, 0.6, 22050, 1, 8},
            {440, -30, 0.8, 22050, 1, 16, 0, 0, true},
        };
        for (const Tone& t : tones) {
            files.push_back("s" + std::to_string(files.size()) + ".wav");
            th::write_file(dir / files.back(), tone_wav(t));
        }
        th::write_file(dir / "list.txt", listing_of(files));
    }
};

// -n: each sound at the target within 0.1 LU, but those whose true peak
// would pass the ceiling, which stay at it and are counted; the summary
// says so. A gain, nothing more: each 16-bit sound keeps its crest (true
// peak over loudness).
TEST(PackLevels, TargetAndPeakCeiling) {
    Sounds s;
    ASSERT_EQ(th::run_pack({"-o", "plain.snd", "list.txt"}, s.dir.path).status, 0);
    std::vector<Row> before = levels_of(s.dir, "plain.snd");
    ASSERT_EQ(before.size(), 5u);
    for (double ceiling : {-1.0, -10.0}) {
        SCOPED_TRACE(ceiling);
        std::vector<std::string> args = {"-n", "-16", "-o", "out.snd", "-f", "list.txt"};
        char text[16];
        snprintf(text, sizeof text, "%.0f", ceiling);
        if (ceiling != -1.0) args.insert(args.end(), {"-p", text});
        th::RunResult r = th::run_pack(args, s.dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Row> after = levels_of(s.dir, "out.snd");
        ASSERT_EQ(after.size(), 5u);
        size_t held = 0;
        for (size_t i = 0; i < after.size(); ++i) {
            bool holds = before[i].true_peak + (-16 - before[i].lufs) > ceiling;
            EXPECT_LE(after[i].true_peak, ceiling + 0.05) << i;
            if (holds) {
                ++held;
                EXPECT_NEAR(after[i].true_peak, ceiling, 0.1) << i;
                EXPECT_LT(after[i].lufs, -16.05) << i;
            } else {
                EXPECT_NEAR(after[i].lufs, -16, 0.1) << i;
            }
            if (i % 2 == 0) {
                EXPECT_NEAR(after[i].true_peak - after[i].lufs,
                            before[i].true_peak - before[i].lufs, 0.1)
                    << i;
            }
        }
        EXPECT_GE(held, 1u);
        EXPECT_NE(r.err.find("Converted 5 sounds: "), std::string::npos) << r.err;
        char summary[128];
        snprintf(summary, sizeof summary,
                 "\nLevelled 5 sounds to -16.00 LUFS; the %.1f dBTP peak ceiling held %zu below "
                 "it.\n",
                 ceiling, held);
        EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
    }
}

// -n median: the target is the median of the sounds' loudness, so the
// archive keeps its level; the same archive on 1 and 4 threads; the result
// packed again with the same -n is the same, byte for byte, and no sound
// moves by more than 0.1 LU.
TEST(PackLevels, MedianSameOnAnyThreadsAndAgain) {
    Sounds s;
    ASSERT_EQ(th::run_pack({"-o", "plain.snd", "list.txt"}, s.dir.path).status, 0);
    std::vector<Row> plain = levels_of(s.dir, "plain.snd");
    std::vector<double> sorted;
    for (const Row& row : plain) sorted.push_back(row.lufs);
    std::sort(sorted.begin(), sorted.end());
    th::RunResult one =
        th::run_pack({"-j", "1", "-n", "median", "-o", "one.snd", "list.txt"}, s.dir.path);
    th::RunResult four =
        th::run_pack({"-j", "4", "-n", "median", "-o", "four.snd", "list.txt"}, s.dir.path);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(four.status, 0) << four.err;
    EXPECT_EQ(th::read_file(s.dir / "one.snd"), th::read_file(s.dir / "four.snd"));
    char median[64];
    snprintf(median, sizeof median, "to %.2f LUFS (the listing's median)", sorted[2]);
    EXPECT_NE(one.err.find(median), std::string::npos) << one.err << sorted[2];
    std::vector<Row> levelled = levels_of(s.dir, "one.snd");
    ASSERT_EQ(levelled.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(levelled[i].lufs, sorted[2], 0.1) << i;

    for (const char* target : {"median", "-20"}) {
        SCOPED_TRACE(target);
        th::ScratchDir again;
        th::write_file(again / "first.snd", th::read_file(s.dir / "one.snd"));
        th::RunResult r =
            th::run_pack({"-n", target, "-f", "-o", "first.snd", "list.txt"}, s.dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        th::write_file(again / "first.snd", th::read_file(s.dir / "first.snd"));
        ASSERT_EQ(th::run_halvorn({"-i", "-d", "-o", "first.txt", "first.snd"}, again.path).status,
                  0);
        r = th::run_pack({"-n", target, "-o", "second.snd", "first.txt"}, again.path);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Row> first = levels_of(again, "first.snd");
        std::vector<Row> second = levels_of(again, "second.snd");
        ASSERT_EQ(first.size(), second.size());
        for (size_t i = 0; i < first.size(); ++i)
            EXPECT_NEAR(first[i].lufs, second[i].lufs, 0.1) << i;
        EXPECT_EQ(th::read_file(again / "first.snd"), th::read_file(again / "second.snd"));
    }
}

// -t: the silence at either end cut down to 10 ms, the bytes saved told; a
// sound without silence at its ends, and one of nothing but silence, are
// left whole. With -n, the silence is judged as the sound comes out.
TEST(PackLevels, TrimSilence) {
    th::ScratchDir dir;
    Tone padded{440, -12, 0.5, 22050, 1, 16, 0.3, 0.2};
    Tone bare{440, -12, 0.5, 22050, 1, 16};
    Tone eight{440, -12, 0.5, 11025, 1, 8, 0.1, 0.1};
    Tone silent{440, -200, 0.5, 22050, 1, 16};
    th::write_file(dir / "a.wav", tone_wav(padded));
    th::write_file(dir / "b.wav", tone_wav(bare));
    th::write_file(dir / "c.wav", tone_wav(eight));
    th::write_file(dir / "d.wav", tone_wav(silent));
    th::write_file(dir / "list.txt", listing_of({"a.wav", "b.wav", "c.wav", "d.wav"}));
    th::RunResult r = th::run_pack({"-t", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Row> rows = levels_of(dir, "out.snd");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NEAR(rows[0].lead_ms, 10, 0.1);
    EXPECT_NEAR(rows[0].trail_ms, 10, 0.1);
    EXPECT_NEAR(rows[2].lead_ms, 10, 0.2);
    EXPECT_NEAR(rows[2].trail_ms, 10, 0.2);
    // Saved: 0.29 s and 0.19 s of 16-bit samples at 22050 Hz, 0.09 s twice of
    // 8-bit at 11025 Hz, give or take the samples of the sine that are 0.
    const std::string trimmed = "\nTrimmed the silence of 2 sounds: ";
    size_t at = r.err.find(trimmed);
    ASSERT_NE(at, std::string::npos) << r.err;
    double saved = std::strtod(r.err.c_str() + at + trimmed.size(), nullptr);
    EXPECT_NEAR(saved, 2 * (6395 + 4190) + 2 * 992, 8) << r.err;
    EXPECT_NE(r.err.find(" bytes of sound data saved.\n", at), std::string::npos) << r.err;
    std::string archive = th::read_file(dir / "out.snd");
    EXPECT_NE(archive.find(tone_wav(bare)), std::string::npos) << "copied as it is";
    EXPECT_NE(archive.find(tone_wav(silent)), std::string::npos) << "left whole";
    // A sound made 20 dB louder keeps the tail that rises above -60 dBFS.
    Tone tail{440, -20, 0.5, 22050, 1, 16, 0, 0};
    std::string quiet_tail = tone_wav(tail);
    for (int i = 0; i < 2205; ++i) quiet_tail += std::string("\x10\x00", 2);  // 16 (-66 dBFS)
    th::put_u32(quiet_tail, 4, static_cast<uint32_t>(quiet_tail.size() - 8));
    th::put_u32(quiet_tail, 40, static_cast<uint32_t>(quiet_tail.size() - 44));
    th::write_file(dir / "e.wav", quiet_tail);
    th::write_file(dir / "tail.txt", listing_of({"e.wav"}));
    ASSERT_EQ(th::run_pack({"-t", "-o", "t.snd", "tail.txt"}, dir.path).status, 0);
    r = th::run_pack({"-t", "-n", "-3", "-p", "0", "-o", "n.snd", "tail.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(levels_of(dir, "t.snd")[0].trail_ms, 10, 0.1);
    EXPECT_NE(r.err.find("\nTrimmed the silence of 0 sounds: 0 bytes of sound data saved.\n"),
              std::string::npos)
        << r.err;
}

#endif

// The parameters of -n and -p are checked before anything is read; -p
// needs -n.
TEST(PackLevelsOptions, IncorrectParameters) {
    th::ScratchDir dir;
    th::write_file(dir / "list.txt", listing_of({"a.wav"}));
#if defined(HALVORN_HAS_CONVERT) && defined(HALVORN_HAS_LEVELS)
    const std::string loudness =
        "Error: Incorrect parameter for the -n option: a loudness from -70 to 0 LUFS, or median.\n";
    const std::string peak =
        "Error: Incorrect parameter for the -p option: a true peak from -20 to 0 dBTP.\n";
    struct {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"-n", "5"}, loudness},
        {{"-n", "-70.5"}, loudness},
        {{"-n", "loud"}, loudness},
        {{"-n", "-1e1"}, loudness},
        {{"-n", "-16."}, loudness},
        {{"-n", "Median"}, loudness},
        {{"-n"}, "Error: Missing parameter for the -n option.\n"},
        {{"-n", "-16", "-p", "1"}, peak},
        {{"-n", "-16", "-p", "-20.01"}, peak},
        {{"-p", "-2"}, "Error: The -p option sets the peak ceiling of -n, which is not given.\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"list.txt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        th::RunResult r = th::run_pack(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"list.txt"});
    }
    // A repeated -n keeps its first target and skips the level after it.
    th::RunResult r = th::run_pack({"list.txt", "-n", "-16", "-n", "-20"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Unknown option"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a.wav"), std::string::npos) << r.err;
#else
#ifdef HALVORN_HAS_CONVERT
    const bool pack_converts_here = true;
#else
    const bool pack_converts_here = false;
#endif
    for (const char* option : {"-n", "-t"}) {
        std::vector<std::string> args = {option};
        if (option[1] == 'n') args.push_back("-16");
        args.push_back("list.txt");
        th::RunResult r = th::run_pack(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  std::string("Error: This halvorn-pack was built without ") +
                      (pack_converts_here ? "the level meter (libebur128)" : "sound conversion") +
                      ", which " + option + " needs.\n");
        EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"list.txt"});
    }
#endif
}

}  // namespace
