// Black-box tests of halvorn-check -L: the row of each sound, the findings
// that its samples show (clipping, a true peak above full scale, silence, a
// DC offset), the summary's median and spread, the codings measured and
// those not, a failed read of the samples; and the comparison with
// ffmpeg's ebur128 filter where ffmpeg is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "faulty_fs.h"
#include "harness.h"

#ifdef HALVORN_HAS_LEVELS

namespace {

using Lines = std::vector<std::string>;
constexpr double PI = 3.14159265358979323846;

// The samples of a sound, full scale 1.0, interleaved.
struct Samples {
    uint16_t channels = 1;
    uint32_t rate = 22050;
    std::vector<double> values;
};

Samples sine(double hz, double dbfs, double seconds, uint32_t rate = 22050, uint16_t channels = 1) {
    Samples s;
    s.rate = rate;
    s.channels = channels;
    double a = std::pow(10.0, dbfs / 20.0);
    size_t frames = static_cast<size_t>(std::lround(seconds * rate));
    for (size_t i = 0; i < frames; ++i)
        for (uint16_t c = 0; c < channels; ++c)
            s.values.push_back(a * std::sin(2 * PI * hz * static_cast<double>(i) / rate));
    return s;
}

Samples& append(Samples& s, double value, size_t frames) {
    s.values.insert(s.values.end(), frames * s.channels, value);
    return s;
}

// The sound as a WAV file of `bits` bits (8 to 32 PCM; -32 and -64 for
// float), under an EXTENSIBLE header when asked.
std::string wav(const Samples& s, int bits = 16, bool extensible = false) {
    std::string data;
    for (double v : s.values) {
        if (bits < 0) {
            if (bits == -32) {
                float f = static_cast<float>(v);
                uint32_t u;
                std::memcpy(&u, &f, 4);
                th::append_u32(data, u);
            } else {
                uint64_t u;
                std::memcpy(&u, &v, 8);
                th::append_u32(data, static_cast<uint32_t>(u));
                th::append_u32(data, static_cast<uint32_t>(u >> 32));
            }
            continue;
        }
        double full = std::ldexp(1.0, bits - 1);
        int64_t code = std::llround(std::min(std::max(v * full, -full), full - 1));
        if (bits == 8) code += 128;
        for (int b = 0; b < bits / 8; ++b) data += static_cast<char>((code >> (8 * b)) & 0xFF);
    }
    th::FmtFields f;
    f.format_code = bits < 0 ? 3 : 1;
    f.channels = s.channels;
    f.sample_rate = s.rate;
    f.bits_per_sample = static_cast<uint16_t>(std::abs(bits));
    if (extensible) {
        f.extensible_sub_format = f.format_code;
        f.format_code = 0xFFFE;
    }
    return th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body(f)) +
                              th::make_chunk("data", data));
}

// The fields of a row.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) return out;
        at = tab + 1;
    }
}

// The rows of an output, by their 11 fields.
std::vector<std::vector<std::string>> rows(const std::string& out) {
    std::vector<std::vector<std::string>> found;
    for (const std::string& line : th::split_lines(out))
        if (fields(line).size() == 11) found.push_back(fields(line));
    return found;
}

Lines findings(const std::string& out) {
    Lines found;
    for (const std::string& line : th::split_lines(out))
        if (line.find(": warning: ") != std::string::npos ||
            line.find(": error: ") != std::string::npos)
            found.push_back(line);
    return found;
}

double number(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

// ---- Rows and findings ---------------------------------------------------------------------

// One sound of each kind: its row's fields, its findings.
TEST(CheckLevels, RowsAndFindings) {
    th::ScratchDir dir;
    Samples voice = sine(1000, -20, 1.0);           // -23 LUFS, gated
    Samples hit = sine(1000, -10, 0.2, 11025);      // -13 LUFS, one block
    Samples loud = sine(1000, -20, 2.0, 44100, 2);  // stereo, -20 LUFS
    Samples clipped = sine(50, 3, 0.5);             // clipped at full scale
    Samples quiet;  // 8-bit steps next to the centre: silent, though not without a loudness
    quiet.rate = 8000;
    for (int i = 0; i < 4000; ++i) quiet.values.push_back(i % 2 ? 1 / 128.0 : 0.0);
    Samples offset = sine(1000, -20, 0.5);
    for (double& v : offset.values) v += 0.05;
    Samples padded = sine(1000, -20, 0.5, 8000);
    append(padded, 0, 800);
    padded.values.insert(padded.values.begin(), 400, 0.0);
    std::string mulaw = th::make_wav(th::WavParams{7, 1, 8000, 8, std::string(400, '\x7F')});
    std::vector<th::Sound> sounds = {{1, 0, wav(voice)},          {1, 1, wav(hit, 8)},
                                     {2, 0, wav(loud, 24, true)}, {3, 0, wav(clipped)},
                                     {4, 0, wav(quiet, 8)},       {5, 0, wav(offset, -32)},
                                     {6, 0, wav(padded, 32)},     {7, 0, mulaw}};
    th::write_file(dir / "a.snd", th::make_snd(sounds));
    th::RunResult r = th::run_check({"-L", "a.snd"}, dir.path);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto got = rows(r.out);
    ASSERT_EQ(got.size(), 8u) << r.out;
    struct Want {
        double lufs;  // 0: not compared
        const char* measure;
        double peak;
        double leading_ms, trailing_ms;
    };
    const Want want[] = {
        {-23.0, "gated", -20.0, 0, 0},    {-13.0, "block", -10.0, 0, 0},
        {-20.0, "gated", -20.0, 0, 0},    {0, "gated", 0.0, 0, 0},
        {0, "gated", -42.14, 500, 0},     {-23.0, "gated", -16.5, 0, 0},
        {-23.3, "gated", -20.0, 50, 100},
    };
    SCOPED_TRACE(r.out);
    for (size_t i = 0; i < std::size(want); ++i) {
        const auto& row = got[i];
        EXPECT_EQ(row[0], "a.snd");
        EXPECT_EQ(row[1], std::to_string(i + 1));
        EXPECT_EQ(row[2], std::to_string(sounds[i].group));
        EXPECT_EQ(row[3], std::to_string(sounds[i].sample));
        EXPECT_EQ(row[5], want[i].measure) << i;
        if (want[i].lufs != 0) {
            EXPECT_NEAR(number(row[4]), want[i].lufs, 0.1) << i;
        }
        EXPECT_NEAR(number(row[6]), want[i].peak, 0.1) << i;
        EXPECT_GE(number(row[7]), number(row[6]) - 0.005) << i;
        EXPECT_NEAR(number(row[9]), want[i].leading_ms, 0.2) << i;
        EXPECT_NEAR(number(row[10]), want[i].trailing_ms, 0.5) << i;
        if (i != 3) {
            EXPECT_EQ(row[8], "0") << i;
        }
    }
    EXPECT_EQ(got[7], (std::vector<std::string>{"a.snd", "8", "7", "0", "-", "not measured", "-",
                                                "-", "-", "-", "-"}));
    // The findings of the levels, after those of the chunk walker.
    std::vector<uint64_t> at = th::subheader_offsets(sounds);
    auto where = [&](size_t i) {
        return "a.snd: warning: sound " + std::to_string(i + 1) + " (" +
               std::to_string(sounds[i].group) + ",0) at offset " + std::to_string(at[i]) + ": ";
    };
    Lines levels_findings;
    for (const std::string& line : findings(r.out))
        if (line.find("not PCM") == std::string::npos &&
            line.find("bits per sample") == std::string::npos &&
            line.find("EXTENSIBLE") == std::string::npos)
            levels_findings.push_back(line);
    EXPECT_EQ(
        levels_findings,
        (Lines{where(3) + "clipped: " + got[3][8] +
                   " runs of 3 or more samples in a row at full scale",
               where(3) + "a true peak of +" + got[3][7] +
                   " dBTP, above full scale: the sound clips when it is resampled",
               where(4) + "a silent sound: no sample rises above the silence level (-60 dBFS)",
               where(5) + "a DC offset of +5.00 % of full scale in channel 1 (beyond 2 %)"}));
    EXPECT_GE(number(got[3][8]), 20) << "runs in each half wave";
    // The summary: the median and the spread of the sounds with a loudness.
    std::vector<double> loudness;
    for (const auto& row : got)
        if (row[4] != "-" && row[4] != "-inf") loudness.push_back(number(row[4]));
    ASSERT_EQ(loudness.size(), 7u);
    std::smatch m;
    const std::string last = th::split_lines(r.out).back();
    ASSERT_TRUE(std::regex_match(last, m,
                                 std::regex("a\\.snd: 8 sounds, [0-9]+ bytes of sound data, "
                                            "[0-9.]+ seconds; 0 errors, 9 warnings; median "
                                            "loudness (-?[0-9.]+) LUFS, spread ([0-9.]+) LU")))
        << last;
    std::sort(loudness.begin(), loudness.end());
    EXPECT_NEAR(number(m[1]), loudness[3], 0.01);
    // The 10th and 90th percentiles of seven: 0.6 of the way from the first
    // to the second, and from the sixth to the seventh.
    double p10 = loudness[0] + 0.6 * (loudness[1] - loudness[0]);
    double p90 = loudness[5] + 0.4 * (loudness[6] - loudness[5]);
    EXPECT_NEAR(number(m[2]), p90 - p10, 0.02);
}

// -L with the other options: its rows under -q too (with the errors
// alone), its warnings counted under -W; an archive with no loudness says
// so in its summary; without -L nothing of it.
TEST(CheckLevels, WithTheOtherOptions) {
    th::ScratchDir dir;
    Samples zeros;
    append(zeros, 0, 2000);
    th::write_file(dir / "silent.snd", th::make_snd({{0, 0, wav(zeros)}}));
    th::write_file(dir / "tone.snd", th::make_snd({{0, 0, wav(sine(440, -12, 0.5))}}));

    th::RunResult r = th::run_check({"-L", "silent.snd"}, dir.path);
    Lines lines = th::split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "silent.snd\t1\t0\t0\t-inf\tblock\t-inf\t-inf\t0\t90.7\t0.0");
    EXPECT_EQ(lines[2],
              "silent.snd: 1 sound, 4044 bytes of sound data, 0.091 seconds; 0 errors, 1 "
              "warning; no loudness measured");
    EXPECT_EQ(r.status, 0);
    r = th::run_check({"-L", "-W", "silent.snd", "tone.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    r = th::run_check({"-q", "-L", "silent.snd", "tone.snd"}, dir.path);
    lines = th::split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("silent.snd\t1\t", 0), 0u);
    EXPECT_EQ(lines[1].rfind("tone.snd\t1\t0\t0\t-", 0), 0u);
    EXPECT_EQ(r.status, 0);
    // With -l: its row, then the levels', then the findings.
    r = th::run_check({"-l", "-L", "tone.snd"}, dir.path);
    lines = th::split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(fields(lines[0]).size(), 13u);
    EXPECT_EQ(fields(lines[1]).size(), 11u);
    EXPECT_NE(lines[2].find("; median loudness "), std::string::npos);
    r = th::run_check({"tone.snd"}, dir.path);
    EXPECT_EQ(r.out,
              "tone.snd: 1 sound, 22094 bytes of sound data, 0.500 seconds; 0 errors, 0 "
              "warnings\n");
}

// A read of the samples that fails stops the archive's check as any failed
// read does; without -L the samples are not read, and the check is clean.
TEST(CheckLevels, AFailedReadOfTheSamples) {
    th::ScratchDir dir;
    th::make_dir(dir / "mnt");
    th::FaultyFile file;
    file.name = "a.snd";
    file.content = th::make_snd({{0, 0, wav(sine(440, -12, 1.0))}});
    file.bad_from = 512 + 16 + 44 + 20000;
    file.bad_to = file.bad_from + 512;
    th::FaultyMount mount(dir / "mnt", file);
    if (!mount.error.empty()) GTEST_SKIP() << mount.error;
    th::RunResult r = th::run_check({"-L", mount.path()}, dir.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Can't read " + mount.path() + ": Input/output error.\n");
    EXPECT_EQ(r.status, 2);
    r = th::run_check({mount.path()}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---- Against ffmpeg's ebur128 filter -------------------------------------------------------

// ffmpeg's EBU R128 scanner on a WAV file: the integrated loudness and the
// true peak of its summary, or false when it did not run.
bool ffmpeg_levels(const std::string& ffmpeg, const th::ScratchDir& dir, const std::string& name,
                   double& lufs, double& true_peak) {
    th::RunOptions options;
    options.cwd = dir.path;
    th::RunResult r = th::run_program({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-i", name,
                                       "-af", "ebur128=peak=true", "-f", "null", "-"},
                                      options);
    size_t summary = r.err.rfind("Summary:");
    if (r.status != 0 || summary == std::string::npos) return false;
    const std::string text = r.err.substr(summary);
    std::smatch i, p;
    if (!std::regex_search(text, i, std::regex("I: +(-?[0-9.]+) LUFS")) ||
        !std::regex_search(text, p, std::regex("True peak:\\s+Peak: +(-?[0-9.]+) dBFS")))
        return false;
    lufs = number(i[1]);
    true_peak = number(p[1]);
    return true;
}

// Sounds of 3 s and more, measured by halvorn-check -L and by ffmpeg:
// within 0.1 LU and 0.2 dB. ffmpeg has two faults of its own, which its
// inputs avoid: at 11,025 Hz it skips the first 400 ms block unless 1,100
// frames of silence come first (its loudness is read from the sound so
// padded), and its true peak misses the last frame's (read from the sound
// with silence after it). The signals stay well below the Nyquist
// frequency, where its true peak overshoots.
TEST(CheckLevels, AgreesWithFfmpeg) {
    const std::string ffmpeg = th::find_in_path("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Signal {
        const char* name;
        Samples samples;
        int bits;
    };
    Samples burst = sine(1000, -30, 1.0, 11025);
    for (Samples s : {sine(1000, -8, 2.0, 11025), sine(1000, -30, 1.0, 11025)})
        burst.values.insert(burst.values.end(), s.values.begin(), s.values.end());
    Samples chord = sine(300, -14, 4.0, 44100, 2);
    Samples over = sine(2300, -18, 4.0, 44100, 2);
    for (size_t k = 0; k < chord.values.size(); ++k) chord.values[k] += over.values[k];
    // A voice: noise low-passed well below 11 kHz, in a fading envelope,
    // 3.5 s at 22,050 Hz.
    Samples voice;
    uint32_t seed = 12345;
    double low = 0, lower = 0;
    for (int i = 0; i < 77175; ++i) {
        seed = seed * 1103515245u + 12345u;
        double noise = static_cast<double>((seed >> 8) & 0xFFFF) / 32768.0 - 1.0;
        low += 0.3 * (noise - low);
        lower += 0.3 * (low - lower);
        voice.values.push_back(1.5 * lower * std::exp(-i / 30000.0));
    }
    const Signal signals[] = {
        {"stereo_48000", sine(1000, -23, 4.0, 48000, 2), 16},
        {"mono_22050", sine(1000, -20, 3.0), 16},
        {"burst_11025", burst, 8},
        {"chord_44100", chord, 24},
        {"voice_22050", voice, 16},
    };
    th::ScratchDir dir;
    std::vector<th::Sound> sounds;
    for (const Signal& s : signals) {
        sounds.push_back({0, static_cast<uint32_t>(sounds.size()), wav(s.samples, s.bits)});
        Samples padded = s.samples;
        if (s.samples.rate == 11025)
            padded.values.insert(padded.values.begin(), 1100 * s.samples.channels, 0.0);
        th::write_file(dir / (std::string(s.name) + ".wav"), wav(padded, s.bits));
        append(padded, 0, 1100);
        th::write_file(dir / (std::string(s.name) + "_end.wav"), wav(padded, s.bits));
    }
    th::write_file(dir / "a.snd", th::make_snd(sounds));
    th::RunResult r = th::run_check({"-L", "a.snd"}, dir.path);
    auto got = rows(r.out);
    ASSERT_EQ(got.size(), std::size(signals)) << r.out;
    for (size_t i = 0; i < std::size(signals); ++i) {
        double lufs = 0, true_peak = 0, unused = 0;
        const std::string name = signals[i].name;
        ASSERT_TRUE(ffmpeg_levels(ffmpeg, dir, name + ".wav", lufs, unused)) << name;
        ASSERT_TRUE(ffmpeg_levels(ffmpeg, dir, name + "_end.wav", unused, true_peak)) << name;
        EXPECT_EQ(got[i][5], "gated");
        EXPECT_NEAR(number(got[i][4]), lufs, 0.1) << signals[i].name;
        EXPECT_NEAR(number(got[i][7]), true_peak, 0.2) << signals[i].name;
    }
}

}  // namespace

#endif  // HALVORN_HAS_LEVELS
