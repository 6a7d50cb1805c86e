// Unit tests of the level meter and the sample decoders: EBU Tech 3341's
// kind of signals (1 kHz sines at known levels, mono and stereo, a gated
// programme), a true peak between the samples, a short sound's one-block
// loudness, clipping, silence and DC offset; each decoder's codes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "wav_samples.h"

#ifdef HALVORN_HAS_LEVELS
#include "loudness.h"
#endif

namespace {

constexpr double PI = 3.14159265358979323846;

// ---- The decoders ------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    TSampleCoding coding;
    std::vector<unsigned char> bytes;
    std::vector<float> want;
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Values) {
    const DecodeCase& c = GetParam();
    std::vector<float> got(c.want.size(), 99.0f);
    ASSERT_EQ(c.bytes.size(), c.want.size() * sample_bytes(c.coding));
    decode_samples(c.coding, c.bytes.data(), c.want.size(), got.data());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Codings, DecodeTest,
    ::testing::Values(
        DecodeCase{
            "u8", TSampleCoding::u8, {0x00, 0x80, 0xFF, 0x40}, {-1.0f, 0.0f, 127 / 128.0f, -0.5f}},
        DecodeCase{"s16",
                   TSampleCoding::s16,
                   {0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0x40, 0xFF, 0xFF},
                   {-1.0f, 0.0f, 32767 / 32768.0f, 0.5f, -1 / 32768.0f}},
        DecodeCase{"s24",
                   TSampleCoding::s24,
                   {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF},
                   {-1.0f, 8388607 / 8388608.0f, -0.5f, -1 / 8388608.0f}},
        DecodeCase{"s32",
                   TSampleCoding::s32,
                   {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00},
                   {-1.0f, 0.5f, 0.0f}},
        DecodeCase{"f32",
                   TSampleCoding::f32,
                   {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0xC0, 0x7F},
                   {1.0f, -0.5f, 0.0f}},  // a NaN counts as 0
        DecodeCase{"f64",
                   TSampleCoding::f64,
                   {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0xE0, 0xBF},
                   {1.0f, -0.5f}}),
    [](const auto& info) { return std::string(info.param.name); });

// The coding of a WAV file from its fmt chunk, as the chunk walker read it.
TWavFacts facts(uint16_t code, uint16_t bits, uint16_t channels = 1, int block_align = -1) {
    TWavFacts f;
    f.has_format = f.has_data = true;
    f.format_code = f.sub_format = code;
    f.bits_per_sample = bits;
    f.channels = channels;
    f.sample_rate = 22050;
    f.block_align = static_cast<uint16_t>(block_align >= 0 ? block_align : channels * (bits / 8));
    return f;
}

TEST(SampleCoding, FromTheFmtChunk) {
    EXPECT_EQ(sample_coding(facts(1, 8)), TSampleCoding::u8);
    EXPECT_EQ(sample_coding(facts(1, 16, 2)), TSampleCoding::s16);
    EXPECT_EQ(sample_coding(facts(1, 24)), TSampleCoding::s24);
    EXPECT_EQ(sample_coding(facts(1, 32)), TSampleCoding::s32);
    EXPECT_EQ(sample_coding(facts(3, 32)), TSampleCoding::f32);
    EXPECT_EQ(sample_coding(facts(3, 64)), TSampleCoding::f64);
    TWavFacts extensible = facts(1, 24, 2);
    extensible.format_code = 0xFFFE;
    extensible.extensible = true;
    EXPECT_EQ(sample_coding(extensible), TSampleCoding::s24);
    // Not measured: other codings, other depths, frames that are not whole samples.
    EXPECT_EQ(sample_coding(facts(2, 4, 1, 256)), TSampleCoding::none);  // MS ADPCM
    EXPECT_EQ(sample_coding(facts(7, 8)), TSampleCoding::none);          // mu-law
    EXPECT_EQ(sample_coding(facts(3, 16)), TSampleCoding::none);         // 16-bit float
    EXPECT_EQ(sample_coding(facts(1, 12, 1, 2)), TSampleCoding::none);   // 12 bits
    EXPECT_EQ(sample_coding(facts(1, 16, 2, 2)),
              TSampleCoding::none);  // block_align of one channel
    TWavFacts no_data = facts(1, 16);
    no_data.has_data = false;
    EXPECT_EQ(sample_coding(no_data), TSampleCoding::none);
}

#ifdef HALVORN_HAS_LEVELS

// ---- The meter -------------------------------------------------------------------------

// Interleaved samples of a sound, built piece by piece.
struct Signal {
    uint16_t channels = 1;
    uint32_t rate = 48000;
    std::vector<float> samples;
};

// Appends `seconds` of a sine of `hz` at `dbfs` (its peak) to every channel.
void sine(Signal& s, double hz, double dbfs, double seconds, double phase = 0) {
    double amplitude = std::pow(10.0, dbfs / 20.0);
    size_t frames = static_cast<size_t>(std::lround(seconds * s.rate));
    for (size_t i = 0; i < frames; ++i) {
        float x = static_cast<float>(
            amplitude * std::sin(2 * PI * hz * static_cast<double>(i) / s.rate + phase));
        for (uint16_t c = 0; c < s.channels; ++c) s.samples.push_back(x);
    }
}

void constant(Signal& s, float value, size_t frames) {
    s.samples.insert(s.samples.end(), frames * s.channels, value);
}

TLevels measure(const Signal& s, TSampleCoding coding = TSampleCoding::f32) {
    TLevelMeter meter;
    meter_start(meter, s.channels, s.rate, coding);
    // In uneven blocks, as a reader hands them over.
    size_t frames = s.samples.size() / s.channels;
    size_t at = 0, block = 1000;
    while (at < frames) {
        size_t n = std::min(block, frames - at);
        meter_add(meter, s.samples.data() + at * s.channels, n);
        at += n;
        block = block * 3 % 7919 + 1;
    }
    return meter_finish(meter);
}

struct LevelCase {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    double dbfs;  // the sine's peak in each channel
    double lufs;  // its loudness
};

std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << c.name; }

class SineTest : public ::testing::TestWithParam<LevelCase> {};

// A 1 kHz sine, 5 s long: BS.1770's integrated loudness within 0.1 LU. In
// stereo each channel adds its power (EBU Tech 3341: -23 dBFS in both is
// -23 LUFS); a mono sound is one channel, 3 dB less.
TEST_P(SineTest, IntegratedLoudness) {
    const LevelCase& c = GetParam();
    Signal s;
    s.channels = c.channels;
    s.rate = c.rate;
    sine(s, 1000, c.dbfs, 5.0);
    TLevels l = measure(s);
    EXPECT_TRUE(l.gated);
    EXPECT_NEAR(l.loudness, c.lufs, 0.1);
    EXPECT_NEAR(l.sample_peak, c.dbfs, 0.01);
    EXPECT_NEAR(l.true_peak, c.dbfs, 0.2);
    EXPECT_EQ(l.clipped_runs, 0u);
    EXPECT_FALSE(l.silent);
    EXPECT_NEAR(l.dc_offset, 0.0, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Tech3341, SineTest,
                         ::testing::Values(LevelCase{"stereo_48000", 2, 48000, -23, -23},
                                           LevelCase{"stereo_44100", 2, 44100, -23, -23},
                                           LevelCase{"stereo_minus33", 2, 48000, -33, -33},
                                           LevelCase{"mono_48000", 1, 48000, -20, -23},
                                           LevelCase{"mono_22050", 1, 22050, -20, -23},
                                           LevelCase{"mono_11025", 1, 11025, -20, -23},
                                           LevelCase{"mono_8000", 1, 8000, -23, -26}),
                         [](const auto& info) { return std::string(info.param.name); });

// The gates: quiet stretches below the relative gate (10 LU under the
// programme) and the absolute one (-70 LUFS) do not pull the loudness
// down (Tech 3341's case 3, and an end below the absolute gate).
TEST(Meter, GatingLeavesQuietStretchesOut) {
    Signal s;
    s.channels = 2;
    s.rate = 16000;
    sine(s, 1000, -36, 10);
    sine(s, 1000, -23, 60);
    sine(s, 1000, -36, 10);
    sine(s, 1000, -80, 10);
    TLevels l = measure(s);
    EXPECT_TRUE(l.gated);
    EXPECT_NEAR(l.loudness, -23, 0.1);
}

// A sine at a quarter of the rate, 45 degrees out of phase with the
// samples: each sample is 3 dB below the wave's crest, which the true peak
// finds between them.
TEST(Meter, TruePeakBetweenTheSamples) {
    Signal s;
    s.rate = 44100;
    sine(s, 44100 / 4.0, -6, 1.0, PI / 4);
    TLevels l = measure(s);
    EXPECT_NEAR(l.sample_peak, -9.03, 0.05);
    EXPECT_NEAR(l.true_peak, -6.0, 0.2);
}

// A peak in the very last sample counts too.
TEST(Meter, TruePeakOfTheLastSample) {
    Signal s;
    s.rate = 22050;
    sine(s, 500, -30, 1.0);
    constant(s, 0.5f, 1);
    TLevels l = measure(s);
    EXPECT_NEAR(l.sample_peak, -6.02, 0.01);
    EXPECT_GE(l.true_peak, -6.03);
}

// A sound shorter than a 400 ms block: its K-weighted mean square over
// all of it, which for a sine is the level of a long one, whatever the
// rate and length; a longer one is gated.
TEST(Meter, ShortSoundIsOneBlock) {
    for (uint32_t rate : {8000u, 11025u, 22050u, 44100u}) {
        for (double seconds : {0.05, 0.2, 0.399}) {
            Signal s;
            s.rate = rate;
            sine(s, 1000, -20, seconds);
            TLevels l = measure(s);
            EXPECT_FALSE(l.gated) << rate << " Hz, " << seconds << " s";
            EXPECT_NEAR(l.loudness, -23, 0.1) << rate << " Hz, " << seconds << " s";
        }
    }
    // The same hit padded with silence to twice its length is 3 LU quieter.
    Signal hit, padded;
    sine(hit, 1000, -20, 0.1);
    sine(padded, 1000, -20, 0.1);
    constant(padded, 0, 4800);
    EXPECT_NEAR(measure(hit).loudness - measure(padded).loudness, 3.01, 0.05);
    // The frames of the first block make a gated sound.
    Signal block;
    block.rate = 11025;
    sine(block, 1000, -20, 4412.0 / 11025);
    EXPECT_TRUE(measure(block).gated);
    EXPECT_NEAR(measure(block).loudness, -23, 0.1);
}

// Runs of 3 or more full-scale samples are clipped runs; shorter ones are
// not, nor are samples near full scale. The coding's own full scale counts.
TEST(Meter, ClippedRuns) {
    Signal s;
    s.rate = 8000;
    constant(s, 0.1f, 100);
    constant(s, 127 / 128.0f, 3);  // a run
    constant(s, 0.1f, 10);
    constant(s, -1.0f, 2);  // too short
    constant(s, 0.1f, 10);
    constant(s, -1.0f, 50);  // a run
    constant(s, 0.9f, 50);
    TLevels l = measure(s, TSampleCoding::u8);
    EXPECT_EQ(l.clipped_runs, 2u);
    EXPECT_NEAR(l.sample_peak, 0.0, 0.001);
    // In 16 bits, 127/128 is not full scale.
    s.samples[101] = s.samples[102] = s.samples[103] = 32767 / 32768.0f;
    EXPECT_EQ(measure(s, TSampleCoding::s16).clipped_runs, 2u);
    EXPECT_EQ(measure(s, TSampleCoding::s24).clipped_runs, 1u);
    // Each channel has its own runs.
    Signal stereo;
    stereo.channels = 2;
    stereo.rate = 8000;
    for (int i = 0; i < 6; ++i) {
        stereo.samples.push_back(i % 2 ? 1.0f : 0.0f);
        stereo.samples.push_back(i < 4 ? -1.0f : 0.0f);
    }
    EXPECT_EQ(measure(stereo).clipped_runs, 1u);
}

// Leading and trailing silence: frames below -60 dBFS (in 8 bits, within
// one step of the centre) at either end.
TEST(Meter, SilenceAtTheEnds) {
    Signal s;
    s.rate = 8000;
    constant(s, 0.0009f, 800);
    sine(s, 440, -20, 0.5, PI / 2);
    constant(s, 0, 400);
    TLevels l = measure(s);
    EXPECT_FALSE(l.silent);
    EXPECT_EQ(l.leading_silence, 800u);
    EXPECT_GE(l.trailing_silence, 400u);
    EXPECT_LE(l.trailing_silence, 402u);  // the sine's last samples are near 0

    Signal quiet;
    quiet.rate = 8000;
    for (int i = 0; i < 8000; ++i) quiet.samples.push_back(i % 3 == 0 ? 1 / 128.0f : 0.0f);
    TLevels eight = measure(quiet, TSampleCoding::u8);
    EXPECT_TRUE(eight.silent);
    EXPECT_EQ(eight.leading_silence, 8000u);
    EXPECT_EQ(eight.trailing_silence, 0u);
    EXPECT_FALSE(measure(quiet, TSampleCoding::s16).silent);

    Signal zeros;
    zeros.rate = 8000;
    constant(zeros, 0, 1000);
    TLevels z = measure(zeros);
    EXPECT_TRUE(z.silent);
    EXPECT_EQ(z.loudness, NO_LEVEL);
    EXPECT_EQ(z.sample_peak, NO_LEVEL);
    EXPECT_EQ(z.true_peak, NO_LEVEL);
    Signal empty;
    TLevels e = measure(empty);
    EXPECT_EQ(e.frames, 0u);
    EXPECT_EQ(e.loudness, NO_LEVEL);
}

// The DC offset: the mean of the channel farthest from 0.
TEST(Meter, DcOffset) {
    Signal s;
    s.channels = 2;
    s.rate = 8000;
    sine(s, 440, -10, 1.0);
    for (size_t i = 1; i < s.samples.size(); i += 2) s.samples[i] -= 0.03f;
    TLevels l = measure(s);
    EXPECT_NEAR(l.dc_offset, -0.03, 1e-4);
    EXPECT_EQ(l.dc_channel, 1);
}

TEST(Meter, WhatCanBeMeasured) {
    EXPECT_TRUE(can_measure(TSampleCoding::u8, 1, 8000));
    EXPECT_TRUE(can_measure(TSampleCoding::f64, 64, 768000));
    EXPECT_FALSE(can_measure(TSampleCoding::none, 1, 8000));
    EXPECT_FALSE(can_measure(TSampleCoding::s16, 0, 8000));
    EXPECT_FALSE(can_measure(TSampleCoding::s16, 65, 8000));
    EXPECT_FALSE(can_measure(TSampleCoding::s16, 1, 3999));
    EXPECT_FALSE(can_measure(TSampleCoding::s16, 1, 768001));
}

TEST(Percentile, InterpolatesBetweenRanks) {
    std::vector<double> one = {-20};
    EXPECT_EQ(percentile(one, 50), -20);
    EXPECT_EQ(percentile(one, 10), -20);
    std::vector<double> even = {-30, -20, -18, -10};
    EXPECT_DOUBLE_EQ(percentile(even, 50), -19);
    EXPECT_DOUBLE_EQ(percentile(even, 0), -30);
    EXPECT_DOUBLE_EQ(percentile(even, 100), -10);
    EXPECT_DOUBLE_EQ(percentile(even, 10), -27);
    EXPECT_DOUBLE_EQ(percentile(even, 90), -12.4);
}

#endif  // HALVORN_HAS_LEVELS

}  // namespace
