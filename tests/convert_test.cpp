// halvorn-pack's sound conversion, through the built command: what each
// option makes of a sound's format fields and length, the files other than
// WAV files (tests/data), the sounds copied unchanged, the same archive on
// any number of threads, every converted archive clean under
// halvorn-check, and the sounds that cannot be converted.
//
// The WAV codings are written here with libsndfile itself. A build without
// conversion runs only the test of its one message.
#include <gtest/gtest.h>

#ifdef HALVORN_HAS_CONVERT
#include <sndfile.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "harness.h"

namespace {

const std::string kData = std::string(HALVORN_SOURCE_DIR) + "/tests/data/";

std::string listing_of(const std::vector<std::string>& files) {
    std::vector<th::Listed> entries;
    for (size_t i = 0; i < files.size(); ++i)
        entries.push_back({files[i], 1, static_cast<uint32_t>(i + 1)});
    return th::make_listing("out.snd", entries, static_cast<uint32_t>(files.size()));
}

#ifndef HALVORN_HAS_CONVERT

// Without conversion (whose options the usage text leaves out: see
// pack_test), each option that asks for it and each file that is no WAV
// file ends the run, before any archive, with a message that names the
// option (the first one given) or the listing's line.
TEST(ConvertBuiltWithout, MessagesNameTheOptionOrTheLine) {
    th::ScratchDir dir;
    th::write_file(dir / "a.wav", th::make_wav());
    th::write_file(dir / "b.flac", th::read_file(kData + "tone.flac"));
    th::write_file(dir / "wav.txt", listing_of({"a.wav"}));
    th::write_file(dir / "flac.txt", listing_of({"a.wav", "b.flac"}));
    const th::Files before = th::snapshot(dir.path);
    const std::string without = "Error: This halvorn-pack was built without sound conversion";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } runs[] = {
        {{"-c", "wav.txt"}, without + ", which -c needs.\n"},
        {{"-r", "22050", "wav.txt"}, without + ", which -r needs.\n"},
        {{"-m", "wav.txt"}, without + ", which -m needs.\n"},
        {{"-b", "8", "wav.txt"}, without + ", which -b needs.\n"},
        {{"-j", "2", "wav.txt"}, without + ", which -j needs.\n"},
        {{"-f", "wav.txt", "-j", "2", "-c"}, without + ", which -j needs.\n"},
        {{"flac.txt"},
         "Error: flac.txt:5: " + dir / "b.flac" +
             " needs converting to a WAV file, and this halvorn-pack was built without sound "
             "conversion.\n"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args[0]);
        th::RunResult r = th::run_pack(run.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, run.err);
        th::expect_files(th::snapshot(dir.path), before);
    }
}

#else

// The fields of a WAV file in the engines' profile, read from the fixed
// places of its plain 44-byte header.
struct PlainWav {
    bool plain = false;  // RIFF, a 16-byte fmt chunk of format 1, data at 36, sizes that agree
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint32_t data_bytes = 0;
    uint64_t frames = 0;
};

PlainWav plain_wav(const std::string& wav) {
    PlainWav w;
    if (wav.size() < 44) return w;
    auto u16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<unsigned char>(wav[at]) |
                                     static_cast<unsigned char>(wav[at + 1]) << 8);
    };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
    w.channels = u16(22);
    w.rate = u32(24);
    w.bits = u16(34);
    w.data_bytes = u32(40);
    uint32_t frame = w.channels * (w.bits / 8u);
    w.plain = wav.compare(0, 4, "RIFF") == 0 && wav.compare(8, 8, "WAVEfmt ") == 0 &&
              u32(16) == 16 && u16(20) == 1 && wav.compare(36, 4, "data") == 0 &&
              u32(4) == wav.size() - 8 && w.data_bytes == wav.size() - 44 &&
              u32(28) == w.rate * frame && u16(32) == frame;
    w.frames = frame != 0 ? w.data_bytes / frame : 0;
    return w;
}

// What a run of halvorn-check says of an archive: clean, or its report.
void expect_clean(const std::string& dir, const std::string& archive) {
    th::RunResult r = th::run_check({archive}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0 errors, 0 warnings"), std::string::npos) << r.out;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// ---- Sounds written with libsndfile ---------------------------------------------------

// A sound to write: its coding, channels, rate and frames of a tone at
// `level` of full scale (above 1 clips).
struct Tone {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int channels = 2;
    int rate = 44100;
    int frames = 4410;
    double level = 0.5;
};

// Writes the tone to `path` with libsndfile: channel c at 440 + 110 c Hz.
void write_tone(const std::string& path, const Tone& tone) {
    SF_INFO info = {};
    info.format = tone.format;
    info.channels = tone.channels;
    info.samplerate = tone.rate;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Float files keep samples past full scale; the others would clip here.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    std::vector<double> samples(static_cast<size_t>(tone.frames) *
                                static_cast<size_t>(tone.channels));
    for (int n = 0; n < tone.frames; ++n)
        for (int c = 0; c < tone.channels; ++c)
            samples[static_cast<size_t>(n * tone.channels + c)] =
                tone.level * std::sin(2 * M_PI * (440.0 + 110.0 * c) * n / tone.rate);
    EXPECT_EQ(sf_writef_double(f, samples.data(), tone.frames), tone.frames);
    sf_close(f);
}

// ---- What each option makes of a sound ------------------------------------------------

struct FormatCase {
    const char* name;
    Tone tone;  // the sound, unless `fixture` names one in tests/data
    const char* fixture;
    std::vector<std::string> options;
    uint16_t channels, bits;
    uint32_t rate;
    uint64_t frames;  // of a fixture's output, within one frame (a tone's: its own scaled)
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

constexpr int WAV = SF_FORMAT_WAV;

const FormatCase kFormatCases[] = {
    {"Rate", {}, nullptr, {"-r", "22050"}, 2, 16, 22050, 0},
    {"Mono", {}, nullptr, {"-m"}, 1, 16, 44100, 4410},
    {"EightBits", {}, nullptr, {"-b", "8"}, 2, 8, 44100, 4410},
    {"AllThree", {}, nullptr, {"-r", "11025", "-m", "-b", "8"}, 1, 8, 11025, 1103},
    {"UpToTheTopRate", {}, nullptr, {"-r", "48000"}, 2, 16, 48000, 4800},
    {"EightBitPcmStaysEightUnderRate",
     {WAV | SF_FORMAT_PCM_U8, 1, 11025, 1000},
     nullptr,
     {"-r", "8000"},
     1,
     8,
     8000,
     726},
    {"EightToSixteen",
     {WAV | SF_FORMAT_PCM_U8, 1, 11025, 1000},
     nullptr,
     {"-b", "16"},
     1,
     16,
     11025,
     1000},
    // Converted WAV files around the size of the archive's buffer (1 MiB):
    // one that fits in it behind its sub-header, one as large as the buffer
    // (still held in memory), one a frame larger (in a temporary file).
    {"FitsTheBufferWithItsSubHeader",
     {WAV | SF_FORMAT_PCM_24, 1, 22050, 524258},
     nullptr,
     {"-c"},
     1,
     16,
     22050,
     524258},
    {"AsLargeAsTheBuffer",
     {WAV | SF_FORMAT_PCM_24, 1, 22050, 524266},
     nullptr,
     {"-c"},
     1,
     16,
     22050,
     524266},
    {"OneFrameLargerThanTheBuffer",
     {WAV | SF_FORMAT_PCM_24, 1, 22050, 524267},
     nullptr,
     {"-c"},
     1,
     16,
     22050,
     524267},
    {"ProfileTwentyFourBitsSixChannelsHighRate",
     {WAV | SF_FORMAT_PCM_24, 6, 96000, 9600},
     nullptr,
     {"-c"},
     2,
     16,
     48000,
     4800},
    {"ProfileFloatLowRate",
     {WAV | SF_FORMAT_FLOAT, 1, 4000, 400},
     nullptr,
     {"-c"},
     1,
     16,
     8000,
     800},
    {"ProfileLowestRate",
     {WAV | SF_FORMAT_PCM_16, 1, 1000, 100},
     nullptr,
     {"-c"},
     1,
     16,
     8000,
     800},
    {"ProfileImaAdpcm",
     {WAV | SF_FORMAT_IMA_ADPCM, 1, 22050, 2041},
     nullptr,
     {"-c"},
     1,
     16,
     22050,
     2041},
    {"ProfileMsAdpcm",
     {WAV | SF_FORMAT_MS_ADPCM, 2, 22050, 2036},
     nullptr,
     {"-c"},
     2,
     16,
     22050,
     2036},
    {"ProfileMuLaw", {WAV | SF_FORMAT_ULAW, 1, 8000, 800}, nullptr, {"-c"}, 1, 16, 8000, 800},
    {"ProfileALaw", {WAV | SF_FORMAT_ALAW, 1, 8000, 800}, nullptr, {"-c"}, 1, 16, 8000, 800},
    {"ProfileExtensible",
     {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 44100, 441},
     nullptr,
     {"-c"},
     2,
     16,
     44100,
     441},
    {"ProfileShortSoundPadded",
     {WAV | SF_FORMAT_PCM_16, 1, 8000, 10},
     nullptr,
     {"-c"},
     1,
     16,
     8000,
     42},
    {"MonoOfSixChannels",
     {WAV | SF_FORMAT_PCM_16, 6, 48000, 480},
     nullptr,
     {"-m"},
     1,
     16,
     48000,
     480},
    // Opus decoded at 16000 Hz, its granule positions counting at 48000.
    {"OpusAt16000",
     {SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 16000, 16000},
     nullptr,
     {},
     1,
     16,
     16000,
     0},
    {"Flac", {}, "tone.flac", {}, 2, 16, 22050, 4410},
    {"OggVorbis", {}, "tone.ogg", {}, 2, 16, 44100, 8820},
    {"Opus", {}, "tone.opus", {}, 2, 16, 48000, 9600},
    {"Mp3WithItsDelayTrimmed", {}, "tone.mp3", {}, 2, 16, 24000, 4800},
    {"Aiff", {}, "tone.aiff", {}, 1, 16, 8000, 1600},
    {"FlacMonoAtARate", {}, "tone.flac", {"-m", "-r", "44100"}, 1, 16, 44100, 8820},
};

struct ConvertFormat : ::testing::TestWithParam<FormatCase> {};

// Each sound comes out in the profile with the fields asked for, its
// length the input's scaled by the rate ratio, and the archive is clean.
TEST_P(ConvertFormat, GivesTheFieldsAndTheLengthAskedFor) {
    const FormatCase& c = GetParam();
    th::ScratchDir dir;
    // A name that says nothing: the content tells the kind.
    if (c.fixture) th::write_file(dir / "in.snd-sound", th::read_file(kData + c.fixture));
    else write_tone(dir / "in.snd-sound", c.tone);
    th::write_file(dir / "list.txt", listing_of({"in.snd-sound"}));
    th::RunResult r = th::run_pack(with(c.options, {"-q", "list.txt"}), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<th::Sound> sounds = th::sounds_of(th::read_file(dir / "out.snd"));
    ASSERT_EQ(sounds.size(), 1u);
    PlainWav w = plain_wav(sounds[0].data);
    EXPECT_TRUE(w.plain);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.bits, c.bits);
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.data_bytes % 2, 0u);
    EXPECT_GE(sounds[0].data.size(), 128u);
    // A tone's frames as libsndfile reads them back, scaled by the rates;
    // padding to 128 bytes adds silence (the short sound's 10 frames are 42).
    uint64_t frames = c.frames;
    if (!c.fixture) {
        SF_INFO info = {};
        SNDFILE* f = sf_open((dir / "in.snd-sound").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        sf_close(f);
        frames = static_cast<uint64_t>(
            std::llround(static_cast<double>(info.frames) * c.rate / c.tone.rate));
        frames = std::max<uint64_t>(frames, 84u / (c.channels * c.bits / 8u));
    }
    EXPECT_LE(w.frames, frames + 1);
    EXPECT_GE(w.frames + 1, frames);
    expect_clean(dir.path, "out.snd");
}

INSTANTIATE_TEST_SUITE_P(Convert, ConvertFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Copied or carried over exactly ---------------------------------------------------

// Sounds that need nothing are copied byte for byte: -c on clean WAV files,
// -r of their own rate, -m on mono ones, -b of their own size, whatever -j.
TEST(ConvertPassThrough, SoundsThatNeedNothingAreCopied) {
    th::ScratchDir dir;
    write_tone(dir / "a.wav", {WAV | SF_FORMAT_PCM_16, 1, 22050, 3000});
    write_tone(dir / "b.wav", {WAV | SF_FORMAT_PCM_U8, 1, 22050, 2001});
    th::write_file(dir / "list.txt", listing_of({"a.wav", "b.wav"}));
    th::RunResult r = th::run_pack({"-o", "plain.snd", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string plain = th::read_file(dir / "plain.snd");
    std::vector<th::Sound> sounds = th::sounds_of(plain);
    ASSERT_EQ(sounds.size(), 2u);
    EXPECT_EQ(sounds[0].data, th::read_file(dir / "a.wav"));
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string> >{
             {"-c"}, {"-r", "22050"}, {"-m"}, {"-c", "-m", "-r", "22050", "-j", "3"}}) {
        SCOPED_TRACE(options[0]);
        r = th::run_pack(with(options, {"-f", "-o", "again.snd", "list.txt"}), dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // nothing converted: no summary
        EXPECT_EQ(th::read_file(dir / "again.snd"), plain);
    }
}

// Samples that need no processing carry over exactly, without dither:
// EXTENSIBLE 16-bit PCM under -c, and 8-bit PCM widened to 16 bits.
TEST(ConvertPassThrough, SamplesCarryOverExactly) {
    th::ScratchDir dir;
    write_tone(dir / "x.wav", {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 44100, 500});
    write_tone(dir / "plain.wav", {WAV | SF_FORMAT_PCM_16, 2, 44100, 500});
    write_tone(dir / "u8.wav", {WAV | SF_FORMAT_PCM_U8, 1, 8000, 500});
    th::write_file(dir / "list.txt", listing_of({"x.wav", "u8.wav"}));
    th::RunResult r = th::run_pack({"-c", "-b", "16", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<th::Sound> sounds = th::sounds_of(th::read_file(dir / "out.snd"));
    ASSERT_EQ(sounds.size(), 2u);
    // The same samples as libsndfile's own plain 16-bit file of the tone.
    const std::string plain = th::read_file(dir / "plain.wav");
    EXPECT_EQ(sounds[0].data.substr(44), plain.substr(plain.size() - 2000));
    const std::string u8 = th::read_file(dir / "u8.wav");
    const std::string eight = u8.substr(u8.size() - 500);
    const std::string wide = sounds[1].data.substr(44);
    ASSERT_EQ(wide.size(), 1000u);
    for (size_t i = 0; i < eight.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wide[2 * i], 0);
        EXPECT_EQ(static_cast<unsigned char>(wide[2 * i + 1]),
                  static_cast<unsigned char>(eight[i] ^ 0x80));
    }
}

// ---- The same archive whatever the threads -------------------------------------------

// Many sounds of every kind, one long enough to go through a temporary
// file: the archive is the same on 1, 3 and 16 threads and run after run,
// and clean under halvorn-check.
TEST(ConvertThreads, SameArchiveOnAnyNumberOfThreads) {
    th::ScratchDir dir;
    std::vector<std::string> files;
    for (const char* fixture : {"tone.flac", "tone.ogg", "tone.opus", "tone.mp3", "tone.aiff"}) {
        files.push_back(fixture);
        th::write_file(dir / fixture, th::read_file(kData + fixture));
    }
    for (int i = 0; i < 12; ++i) {
        std::string name = "t" + std::to_string(i) + ".wav";
        write_tone(dir / name, {WAV | (i % 2 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT), 1 + i % 3,
                                8000 + 4000 * i, 500 + 300 * i});
        files.push_back(name);
    }
    // 20 s at 48 kHz in stereo: 3.8 MB of WAV file.
    write_tone(dir / "long.wav", {WAV | SF_FORMAT_PCM_24, 2, 48000, 960000});
    files.push_back("long.wav");
    th::write_file(dir / "list.txt", listing_of(files));
    const std::vector<std::string> before = th::list_dir(dir.path);

    std::string first;
    for (const char* threads : {"1", "3", "16", "3", "64"}) {
        SCOPED_TRACE(threads);
        th::RunResult r = th::run_pack({"-c", "-f", "-j", threads, "list.txt"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string archive = th::read_file(dir / "out.snd");
        if (first.empty()) first = archive;
        EXPECT_TRUE(archive == first) << th::difference(archive, first);
        // The temporary file of the long sound is gone.
        std::vector<std::string> now = th::list_dir(dir.path);
        now.erase(std::remove(now.begin(), now.end(), "out.snd"), now.end());
        EXPECT_EQ(now, before);
    }
    std::vector<th::Sound> sounds = th::sounds_of(first);
    ASSERT_EQ(sounds.size(), files.size());
    EXPECT_EQ(plain_wav(sounds.back().data).frames, 960000u);
    expect_clean(dir.path, "out.snd");
}

// ---- What the user sees ---------------------------------------------------------------

// A sound that clips draws a warning, the run a summary of what it
// converted; -q silences both.
TEST(ConvertMessages, ClippingWarningAndSummary) {
    th::ScratchDir dir;
    write_tone(dir / "loud.wav", {WAV | SF_FORMAT_FLOAT, 1, 8000, 800, 2.0});
    th::write_file(dir / "quiet.flac", th::read_file(kData + "tone.flac"));
    th::write_file(dir / "list.txt", listing_of({"loud.wav", "quiet.flac"}));
    th::RunResult r = th::run_pack({"-c", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<th::Sound> sounds = th::sounds_of(th::read_file(dir / "out.snd"));
    ASSERT_EQ(sounds.size(), 2u);
    const std::string clipped = "Warning: list.txt:2: " + dir.path + "/loud.wav: ";
    ASSERT_EQ(r.err.compare(0, clipped.size(), clipped), 0) << r.err;
    std::vector<std::string> lines = th::split_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find(" samples clipped in the conversion"), std::string::npos) << r.err;
    uint64_t before =
        th::read_file(dir / "loud.wav").size() + th::read_file(dir / "quiet.flac").size();
    uint64_t after = sounds[0].data.size() + sounds[1].data.size();
    EXPECT_EQ(lines[1], "Converted 2 sounds: " + std::to_string(before) +
                            " bytes of sound data before, " + std::to_string(after) + " after.");

    r = th::run_pack({"-c", "-q", "-f", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// ---- Damaged and unusual sounds --------------------------------------------------------

// A WAV file of the given fmt fields and data.
std::string wav_of(const th::FmtFields& fmt, const std::string& extra_fmt,
                   const std::string& data) {
    return th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body(fmt) + extra_fmt) +
                              th::make_chunk("data", data));
}

std::string u16le(uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

std::string u32le_text(uint32_t v) {
    return u16le(static_cast<uint16_t>(v)) + u16le(static_cast<uint16_t>(v >> 16));
}

// The one sound of the archive a run wrote.
std::string only_sound(const th::ScratchDir& dir) {
    std::vector<th::Sound> sounds = th::sounds_of(th::read_file(dir / "out.snd"));
    EXPECT_EQ(sounds.size(), 1u);
    return sounds.empty() ? std::string() : sounds[0].data;
}

// The 16-bit samples of channel `c` of a plain WAV file.
std::vector<double> channel_of(const std::string& wav, size_t c) {
    PlainWav w = plain_wav(wav);
    std::vector<double> x;
    for (uint64_t f = 0; f < w.frames; ++f) {
        size_t at = 44 + static_cast<size_t>(f * w.channels + c) * 2;
        x.push_back(static_cast<int16_t>(
                        read_u16le(reinterpret_cast<const unsigned char*>(wav.data() + at))) /
                    32768.0);
    }
    return x;
}

// The level in dB of full scale of the sine of `hz` in `x` at `rate` Hz,
// over whole periods of every tone used here (the first 0.2 s skipped).
double tone_db(const std::vector<double>& x, double hz, double rate) {
    size_t from = static_cast<size_t>(rate / 5), n = static_cast<size_t>(rate / 5);
    if (x.size() < from + n) return -999;
    double s = 0, c = 0;
    for (size_t i = from; i < from + n; ++i) {
        s += x[i] * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate);
        c += x[i] * std::cos(2 * M_PI * hz * static_cast<double>(i) / rate);
    }
    return 20 * std::log10(2 * std::hypot(s, c) / static_cast<double>(n) + 1e-12);
}

// Six channels at 48 kHz (1 s; the fixture's 0.5 s), channel c a sine of
// kSurroundHz[c] at -20 dBFS,
// written by libsndfile in `format`: WAV and FLAC hold them in the order
// FL FR FC LFE BL BR, Ogg Vorbis and Opus in FL FC FR BL BR LFE.
constexpr double kSurroundHz[6] = {200, 300, 400, 50, 600, 700};

void write_surround(const std::string& path, int format) {
    SF_INFO info = {};
    info.format = format;
    info.channels = 6;
    info.samplerate = 48000;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const int frames = 48000;
    std::vector<double> samples(static_cast<size_t>(frames) * 6);
    for (int n = 0; n < frames; ++n)
        for (int c = 0; c < 6; ++c)
            samples[static_cast<size_t>(n * 6 + c)] =
                0.1 * std::sin(2 * M_PI * kSurroundHz[c] * n / 48000.0);
    EXPECT_EQ(sf_writef_double(f, samples.data(), frames), frames);
    sf_close(f);
}

struct SurroundCase {
    const char* name;
    int format;           // written by libsndfile, unless
    const char* fixture;  // a file of tests/data made by oggenc from sox's 5.1 WAV file
    // The file's channels that stand front left, front right, centre, LFE
    // and the two surrounds.
    int fl, fr, fc, lfe, sl, sr;
};

void PrintTo(const SurroundCase& c, std::ostream* os) { *os << c.name; }

// (libvorbisenc leaks the set-up of a 5.1 stream, which the sanitizers
// report of the test itself: the Ogg Vorbis file is oggenc's, which puts
// the WAV file's channels in the Vorbis order, FL FC FR BL BR LFE.)
const SurroundCase kSurroundCases[] = {
    {"Wav", WAV | SF_FORMAT_PCM_16, nullptr, 0, 1, 2, 3, 4, 5},
    {"Flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, nullptr, 0, 1, 2, 3, 4, 5},
    {"OggVorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "surround.ogg", 0, 1, 2, 3, 4, 5},
    {"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, nullptr, 0, 2, 1, 5, 3, 4},
};

struct ConvertSurround : ::testing::TestWithParam<SurroundCase> {};

// -c keeps the front left and right of a 5.1 sound whatever the order of
// its kind; -m mixes by the downmix of ITU-R BS.775: the fronts at 0.5
// each (-6 dB), the centre at 0.707 (-3 dB), the surrounds at 0.354 (-9
// dB), the LFE left out.
TEST_P(ConvertSurround, FrontsKeptAndTheStandardDownmix) {
    const SurroundCase& c = GetParam();
    th::ScratchDir dir;
    if (c.fixture) th::write_file(dir / "in.sound", th::read_file(kData + c.fixture));
    else write_surround(dir / "in.sound", c.format);
    th::write_file(dir / "list.txt", listing_of({"in.sound"}));
    const double tone = 20 * std::log10(0.1);
    const bool lossy = (c.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16;
    const double tolerance = lossy ? 0.5 : 0.1;

    th::RunResult r = th::run_pack({"-q", "-c", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string wav = only_sound(dir);
    ASSERT_EQ(plain_wav(wav).channels, 2u);
    EXPECT_NEAR(tone_db(channel_of(wav, 0), kSurroundHz[c.fl], 48000), tone, tolerance);
    EXPECT_NEAR(tone_db(channel_of(wav, 1), kSurroundHz[c.fr], 48000), tone, tolerance);
    EXPECT_LT(tone_db(channel_of(wav, 1), kSurroundHz[c.fc], 48000), tone - 30);

    r = th::run_pack({"-q", "-f", "-m", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<double> mono = channel_of(only_sound(dir), 0);
    const double half = 20 * std::log10(0.5), centre = 20 * std::log10(M_SQRT1_2),
                 surround = 20 * std::log10(0.5 * M_SQRT1_2);
    EXPECT_NEAR(tone_db(mono, kSurroundHz[c.fl], 48000), tone + half, tolerance);
    EXPECT_NEAR(tone_db(mono, kSurroundHz[c.fr], 48000), tone + half, tolerance);
    EXPECT_NEAR(tone_db(mono, kSurroundHz[c.fc], 48000), tone + centre, tolerance);
    EXPECT_NEAR(tone_db(mono, kSurroundHz[c.sl], 48000), tone + surround, tolerance);
    EXPECT_NEAR(tone_db(mono, kSurroundHz[c.sr], 48000), tone + surround, tolerance);
    EXPECT_LT(tone_db(mono, kSurroundHz[c.lfe], 48000), tone - 40);
}

INSTANTIATE_TEST_SUITE_P(Convert, ConvertSurround, ::testing::ValuesIn(kSurroundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FLAC stream's bytes with no frame count in STREAMINFO, as an encoder
// that streams writes it.
std::string uncounted(std::string flac) {
    flac[21] = static_cast<char>(flac[21] & 0xF0);
    flac.replace(22, 4, std::string(4, '\0'));
    return flac;
}

// A tone of 2 s in `format`, written by libsndfile (a FLAC stream without
// its frame count when `no_count`), with 8 bytes of 0xFF written over it at
// `part` sixteenths of its length.
std::string damaged_at(const th::ScratchDir& dir, int format, bool no_count, int part) {
    write_tone(dir / "whole.sound", {format, 2, 48000, 96000, 0.5});
    std::string bytes = th::read_file(dir / "whole.sound");
    if (no_count) bytes = uncounted(bytes);
    size_t at = bytes.size() * static_cast<size_t>(part) / 16;
    bytes.replace(at, 8, std::string(8, '\xFF'));
    return bytes;
}

struct DamageCase {
    const char* name;
    int format;
    bool no_count;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

struct ConvertDamaged : ::testing::TestWithParam<DamageCase> {};

// A sound damaged anywhere in its audio is refused, never packed with a
// gap: at each of 15 places the run fails with the sound's message (FLAC:
// the decoder's report of the frame; Ogg: the page's checksum).
TEST_P(ConvertDamaged, RefusedWhereverTheDamageLies) {
    const DamageCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "list.txt", listing_of({"in.sound"}));
    for (int part = 1; part < 16; ++part) {
        SCOPED_TRACE(part);
        th::write_file(dir / "in.sound", damaged_at(dir, c.format, c.no_count, part));
        th::RunResult r = th::run_pack({"-f", "list.txt"}, dir.path);
        EXPECT_EQ(r.status, 1);
        const std::string start = "Error: list.txt:2: Can't convert " + dir.path + "/in.sound: ";
        EXPECT_EQ(r.err.compare(0, start.size(), start), 0) << r.err;
        EXPECT_FALSE(th::exists(dir / "out.snd"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Convert, ConvertDamaged,
    ::testing::Values(DamageCase{"Flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},
                      DamageCase{"FlacWithoutItsCount", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
                      DamageCase{"OggVorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
                      DamageCase{"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A FLAC stream whose STREAMINFO counts no frames (libsndfile then says it
// has the most it counts) converts whole.
TEST(ConvertFlac, AStreamWithoutItsCount) {
    th::ScratchDir dir;
    th::write_file(dir / "in.flac", uncounted(th::read_file(kData + "tone.flac")));
    th::write_file(dir / "list.txt", listing_of({"in.flac"}));
    th::RunResult r = th::run_pack({"-q", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plain_wav(only_sound(dir)).frames, 4410u);
}

// The header of an MPEG frame overwritten: the frames after it are out of
// step, and the sound is refused.
TEST(ConvertDamagedMp3, AFrameHeaderOverwritten) {
    th::ScratchDir dir;
    std::string mp3 = th::read_file(kData + "tone.mp3");
    // The third frame header: 0xFF and the sync bits after the first two.
    size_t at = 0;
    for (int found = 0; found < 3; ++at)
        if (static_cast<unsigned char>(mp3[at]) == 0xFF &&
            (static_cast<unsigned char>(mp3[at + 1]) & 0xE0) == 0xE0)
            ++found, at += 100;
    at -= 101;
    mp3.replace(at, 4, "junk");
    th::write_file(dir / "in.mp3", mp3);
    th::write_file(dir / "list.txt", listing_of({"in.mp3"}));
    th::RunResult r = th::run_pack({"list.txt"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": It is damaged (no MPEG frame begins at byte "), std::string::npos)
        << r.err;
}

// Bytes after the last frame or page that no frame or page follows are no
// damage: an MP3 file and an Ogg file with zeros after their end convert
// whole, without a word.
TEST(ConvertJunk, AfterTheEndOfTheStream) {
    th::ScratchDir dir;
    struct Row {
        const char* file;
        uint64_t frames;
    } const rows[] = {{"tone.mp3", 4800}, {"tone.ogg", 8820}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        th::write_file(dir / row.file, th::read_file(kData + row.file) + std::string(1000, '\0'));
        th::write_file(dir / "list.txt", listing_of({row.file}));
        th::RunResult r = th::run_pack({"-f", "list.txt"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(th::split_lines(r.err).size(), 1u) << r.err;  // the summary
        EXPECT_EQ(plain_wav(only_sound(dir)).frames, row.frames);
    }
}

// A sound's data cut to whole blocks of its coding: GSM 6.10 as sox writes
// it (a pad byte after its one block of 320 samples), IMA and MS ADPCM with
// a pad byte after one block of 256 bytes (505 and 500 samples).
TEST(ConvertBlocks, ARestShorterThanABlockIsNoBlock) {
    th::ScratchDir dir;
    th::write_file(dir / "gsm.wav", th::read_file(kData + "pad_gsm.wav"));
    struct Row {
        const char* file;
        int format;
        uint64_t frames;
    } const rows[] = {
        {"gsm.wav", 0, 320},
        {"ima.wav", WAV | SF_FORMAT_IMA_ADPCM, 505},
        {"ms.wav", WAV | SF_FORMAT_MS_ADPCM, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        if (row.format != 0) {
            write_tone(dir / row.file, {row.format, 1, 8000, static_cast<int>(row.frames), 0.1});
            std::string wav = th::read_file(dir / row.file);
            size_t data = wav.find("data");
            ASSERT_NE(data, std::string::npos);
            const unsigned char* p = reinterpret_cast<const unsigned char*>(wav.data());
            uint32_t size = read_u32le(p + data + 4);
            ASSERT_EQ(size, 256u);
            wav.insert(data + 8 + size, 1, '\x77');
            wav.replace(data + 4, 4, u32le_text(size + 1));
            wav.replace(4, 4, u32le_text(static_cast<uint32_t>(wav.size() - 8)));
            th::write_file(dir / row.file, wav);
        }
        th::write_file(dir / "list.txt", listing_of({row.file}));
        th::RunResult r = th::run_pack({"-q", "-f", "-c", "list.txt"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(plain_wav(only_sound(dir)).frames, row.frames);
    }
}

// A sound cut short converts to what the file holds, with a warning that
// says so, as a WAV file does without conversion.
TEST(ConvertCutShort, WarnedOfAndConverted) {
    th::ScratchDir dir;
    write_tone(dir / "long.wav", {WAV | SF_FORMAT_PCM_16, 2, 22050, 4000, 0.5});
    const std::string wav = th::read_file(dir / "long.wav");
    th::write_file(dir / "cut.wav", wav.substr(0, 8044));
    th::write_file(dir / "list.txt", listing_of({"cut.wav"}));
    th::RunResult plain = th::run_pack({"-o", "plain.snd", "list.txt"}, dir.path);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(th::split_lines(plain.err).size(), 2u) << plain.err;
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string> >{{"-c"}, {"-r", "8000"}, {"-m"}}) {
        SCOPED_TRACE(options[0]);
        th::RunResult r = th::run_pack(with(options, {"-f", "list.txt"}), dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = th::split_lines(r.err);
        ASSERT_EQ(lines.size(), 3u) << r.err;
        EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", plain.err);
    }

    write_tone(dir / "long.ogg", {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, 88200, 0.5});
    write_tone(dir / "long.mp3", {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, 88200, 0.5});
    const std::string aiff = th::read_file(kData + "tone.aiff");
    struct Row {
        const char* file;
        std::string bytes;
        const char* warning;  // its beginning
    } const rows[] = {
        {"cut.ogg", th::read_file(dir / "long.ogg").substr(0, 9000), "it ends inside Ogg page "},
        {"cut.mp3", th::read_file(dir / "long.mp3").substr(0, 10000),
         "its last MPEG frame, at byte "},
        {"cut.aiff", aiff.substr(0, aiff.size() / 2), "the SSND chunk claims "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        th::write_file(dir / row.file, row.bytes);
        th::write_file(dir / "list.txt", listing_of({row.file}));
        th::RunResult r = th::run_pack({"-f", "list.txt"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = th::split_lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        const std::string start =
            "Warning: list.txt:2: " + dir.path + "/" + row.file + ": " + row.warning;
        EXPECT_EQ(lines[0].compare(0, start.size(), start), 0) << lines[0];
        EXPECT_GT(plain_wav(only_sound(dir)).frames, 100u);
        r = th::run_pack({"-f", "-q", "list.txt"}, dir.path);
        EXPECT_EQ(r.err, "");
    }
}

// A WAV file of no frame, as sox and ffmpeg write one, packs under the
// options as the profile's shortest sound, silence, with a warning.
TEST(ConvertNoFrames, PackedAsTheShortestSilence) {
    th::ScratchDir dir;
    th::FmtFields stereo;
    stereo.channels = 2;
    stereo.bits_per_sample = 16;
    stereo.block_align = 4;
    stereo.byte_rate = 32000;
    th::write_file(dir / "empty.wav", wav_of(stereo, "", ""));
    th::write_file(dir / "list.txt", listing_of({"empty.wav"}));
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string> >{{"-c"}, {"-r", "22050"}, {"-m"}}) {
        SCOPED_TRACE(options[0]);
        th::RunResult r = th::run_pack(with(options, {"-f", "list.txt"}), dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(th::split_lines(r.err).front(),
                  "Warning: list.txt:2: " + dir.path +
                      "/empty.wav: it holds no frame: packed as the shortest silence");
        std::string wav = only_sound(dir);
        EXPECT_TRUE(plain_wav(wav).plain);
        EXPECT_EQ(wav.size(), 128u);
        EXPECT_EQ(wav.substr(44).find_first_not_of(plain_wav(wav).bits == 8 ? '\x80' : '\0'),
                  std::string::npos);
        expect_clean(dir.path, "out.snd");
    }
}

// A WAV file whose data chunk comes before its fmt chunk converts under -c,
// its samples carried over as they are.
TEST(ConvertChunkOrder, DataBeforeFmt) {
    th::ScratchDir dir;
    std::string samples;
    for (int i = 0; i < 800; ++i)
        samples += u16le(static_cast<uint16_t>(
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 8000.0))));
    th::FmtFields fmt;
    fmt.bits_per_sample = 16;
    fmt.block_align = 2;
    fmt.byte_rate = 16000;
    th::write_file(dir / "odd.wav",
                   th::make_riff_wave(th::make_chunk("data", samples) +
                                      th::make_chunk("fmt ", th::make_fmt_body(fmt))));
    th::write_file(dir / "list.txt", listing_of({"odd.wav"}));
    th::RunResult r = th::run_pack({"-c", "list.txt"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string wav = only_sound(dir);
    EXPECT_EQ(wav.substr(44), samples);
    expect_clean(dir.path, "out.snd");
}

// The temporary file of a long converted sound, in the archive's directory,
// meets the file size limit as the archive would: the run says so, in the
// archive's message.
TEST(ConvertFileSizeLimit, TheTemporaryFileReportedAsTheArchive) {
    th::ScratchDir dir;
    write_tone(dir / "long.wav", {WAV | SF_FORMAT_FLOAT, 1, 8000, 600000, 0.5});
    th::write_file(dir / "list.txt", listing_of({"long.wav"}));
    th::RunOptions o;
    o.cwd = dir.path;
    o.in_child = [] { th::limit_file_size(64 * 1024); };
    th::RunResult r = th::run_pack({"-c", "list.txt"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Can't write archive " + dir.path + "/out.snd: File too large.\n");
    EXPECT_FALSE(th::exists(dir / "out.snd"));
}

// ---- Sounds that cannot be converted --------------------------------------------------

struct BadCase {
    const char* name;
    const char* file;  // as the listing names it
    std::string (*content)();
    std::vector<std::string> options;
    const char* reason;  // the message's reason, or its beginning when `prefix`
    bool prefix;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

const BadCase kBadCases[] = {
    {"TruncatedFlac",
     "cut.flac",
     [] { return th::read_file(kData + "tone.flac").substr(0, 1800); },
     {},
     "Decoding stopped after 0 frames: ",
     true},
    {"GarbageNamedOgg",
     "noise.ogg",
     [] { return th::filler(3000, 'g'); },
     {},
     "Not a sound file that libsndfile reads: ",
     true},
    {"OggOfGarbage",
     "noise.ogg",
     [] { return "OggS" + th::filler(3000, 'o'); },
     {},
     "Not a sound file that libsndfile reads: ",
     true},
    {"DamagedMp3",
     "bad.mp3",
     [] {
         std::string mp3 = th::read_file(kData + "tone.mp3");
         return mp3.substr(0, 900) + th::filler(3000, 'm') + mp3.substr(900);
     },
     {},
     "Decoding stopped after ",
     true},
    {"WavHeaderRefused",
     "odd.wav",
     [] {
         th::FmtFields fmt;
         fmt.format_code = 0x4242;
         return wav_of(fmt, "", std::string(400, 'x'));
     },
     {"-c"},
     "Not a sound file that libsndfile reads: ",
     true},
    // Vorbis's headers and no audio page: no sound at all.
    {"OggOfHeadersAlone",
     "headers.ogg",
     [] { return th::read_file(kData + "tone.ogg").substr(0, 4500); },
     {},
     "No frame decoded: the file holds no sound",
     false},
    // A cut MP3 names what is wrong with it, not libsndfile's "File does
    // not exist or is not a regular file".
    {"Mp3OfNoWholeFrame",
     "cut.mp3",
     [] { return th::read_file(kData + "tone.mp3").substr(0, 250); },
     {},
     "No whole MPEG frame in it: the file is cut short (its last MPEG frame, at byte ",
     true},
    {"Mp3OfATagAlone",
     "tag.mp3",
     [] { return std::string("ID3\x04\0\0\0\0\0\x10", 10) + std::string(300, '\0'); },
     {},
     "No MPEG audio frame that libsndfile decodes in it",
     false},
    {"Flac12Bits",
     "12.flac",
     [] { return th::read_file(kData + "tone12.flac"); },
     {},
     "Its FLAC stream has 12 bits per sample; libsndfile decodes FLAC of 8, 16 and 24 bits only",
     false},
    {"Flac20Bits",
     "20.flac",
     [] { return th::read_file(kData + "tone20.flac"); },
     {},
     "Its FLAC stream has 20 bits per sample; libsndfile decodes FLAC of 8, 16 and 24 bits only",
     false},
    {"Flac32Bits",
     "32.flac",
     [] { return th::read_file(kData + "tone32.flac"); },
     {},
     "Its FLAC stream has 32 bits per sample; libsndfile decodes FLAC of 8, 16 and 24 bits only",
     false},
    {"TooManyChannels",
     "many.wav",
     [] {
         th::FmtFields fmt;
         fmt.channels = 65;
         fmt.bits_per_sample = 16;
         return wav_of(fmt, "", std::string(65 * 2 * 20, '\0'));
     },
     {"-c"},
     "It has 65 channels; 1 to 64 are converted",
     false},
    {"NoChannels",
     "none.wav",
     [] {
         th::FmtFields fmt;
         fmt.channels = 0;
         fmt.block_align = 1;
         return wav_of(fmt, "", std::string(400, '\x80'));
     },
     {"-c"},
     "It has 0 channels; 1 to 64 are converted",
     false},
    {"RateZero",
     "still.wav",
     [] {
         th::FmtFields fmt;
         fmt.sample_rate = 0;
         return wav_of(fmt, "", std::string(400, '\x80'));
     },
     {"-c"},
     "Its sample rate is 0 Hz; 1000 to 768000 Hz are converted",
     false},
    {"RateBelowTheFloor",
     "slow.wav",
     [] {
         th::FmtFields fmt;
         fmt.sample_rate = 999;
         return wav_of(fmt, "", std::string(4000, '\x80'));
     },
     {"-c"},
     "Its sample rate is 999 Hz; 1000 to 768000 Hz are converted",
     false},
    // The fuzzer's AIFF file: an 80-bit rate whose exponent lies far below
    // any rate's, which libsndfile reads as 1 Hz.
    {"AiffOfARateFarOutOfRange",
     "slow.aiff",
     [] {
         // 2 channels, 2205 frames, 16 bits, the rate.
         const std::string comm(
             "\x00\x02"
             "\x00\x00\x08\x9d"
             "\x00\x10"
             "\x0e\x40\xac\x44\x00\x00\x00\x00\x00\x00",
             18);
         std::string ssnd = std::string(8, '\0') + th::filler(2205 * 4, 's');
         auto chunk = [](const std::string& id, const std::string& body) {
             uint32_t n = static_cast<uint32_t>(body.size());
             return id +
                    std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)} +
                    body;
         };
         return chunk("FORM", "AIFF" + chunk("COMM", comm) + chunk("SSND", ssnd));
     },
     {},
     "Its sample rate is 1 Hz; 1000 to 768000 Hz are converted",
     false},
    {"RateTooHigh",
     "fast.wav",
     [] {
         th::FmtFields fmt;
         fmt.sample_rate = 800000;
         return wav_of(fmt, "", std::string(400, '\x80'));
     },
     {"-c"},
     "Its sample rate is 800000 Hz; 1000 to 768000 Hz are converted",
     false},
    // The shape of libsndfile's overflow: samples per block times blocks
    // past 32 bits, in a file of 200 KB.
    {"ImaAdpcmFrameCountOverflow",
     "ima.wav",
     [] {
         th::FmtFields fmt;
         fmt.format_code = 0x11;
         fmt.bits_per_sample = 4;
         fmt.block_align = 5;
         fmt.byte_rate = 4055;
         // cbSize 2, then the samples per block: 65535 where 3 fit.
         return wav_of(fmt, u16le(2) + u16le(65535), std::string(200000, '\x11'));
     },
     {"-c"},
     "Its IMA ADPCM header gives 65535 samples per block; blocks of 5 bytes hold 3",
     false},
    {"MsAdpcmBlockTooSmall",
     "ms.wav",
     [] {
         th::FmtFields fmt;
         fmt.format_code = 2;
         fmt.bits_per_sample = 4;
         fmt.block_align = 7;
         fmt.byte_rate = 4055;
         return wav_of(fmt, u16le(4) + u16le(2) + u16le(0), std::string(700, '\x11'));
     },
     {"-c"},
     "Its MS ADPCM header gives 1 channel(s) of 4 bits in blocks of 7 bytes, which libsndfile "
     "does not decode",
     false},
};

struct ConvertBad : ::testing::TestWithParam<BadCase> {};

// The run ends with the sound's message and status 1, before the archive
// is named: no archive, and under -f the old one as it was; nothing else
// on standard error (the decoders' own notes included).
TEST_P(ConvertBad, EndsTheRunAndLosesNothing) {
    const BadCase& c = GetParam();
    th::ScratchDir dir;
    write_tone(dir / "good.wav", {WAV | SF_FORMAT_FLOAT, 1, 8000, 800});
    th::write_file(dir / c.file, c.content());
    th::write_file(dir / "list.txt", listing_of({"good.wav", c.file}));
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "-f" : "new");
        if (replace) th::write_file(dir / "out.snd", "the old archive");
        const th::Files before = th::snapshot(dir.path);
        std::vector<std::string> args = c.options;
        if (replace) args.push_back("-f");
        args.push_back("list.txt");
        th::RunResult r = th::run_pack(args, dir.path);
        EXPECT_EQ(r.status, 1);
        const std::string start =
            "Error: list.txt:5: Can't convert " + dir.path + "/" + c.file + ": " + c.reason;
        if (c.prefix) {
            EXPECT_EQ(r.err.compare(0, start.size(), start), 0) << r.err;
            EXPECT_EQ(th::split_lines(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - 2), ".\n") << r.err;
        } else {
            EXPECT_EQ(r.err, start + ".\n");
        }
        th::expect_files(th::snapshot(dir.path), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Convert, ConvertBad, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameters of the conversion options are checked before anything is read.
TEST(ConvertOptions, IncorrectParameters) {
    th::ScratchDir dir;
    th::write_file(dir / "list.txt", listing_of({"a.wav"}));
    struct {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{"-r", "7999"},
         "Error: Incorrect parameter for the -r option: a rate from 8000 to 48000 Hz.\n"},
        {{"-r", "48001"},
         "Error: Incorrect parameter for the -r option: a rate from 8000 to 48000 Hz.\n"},
        {{"-r", "22050Hz"},
         "Error: Incorrect parameter for the -r option: a rate from 8000 to 48000 Hz.\n"},
        {{"-b", "24"}, "Error: Incorrect parameter for the -b option: 8 or 16 bits.\n"},
        {{"-b", "12"}, "Error: Incorrect parameter for the -b option: 8 or 16 bits.\n"},
        {{"-j", "0"},
         "Error: Incorrect parameter for the -j option: a number of threads from 1 to 64.\n"},
        {{"-j", "65"},
         "Error: Incorrect parameter for the -j option: a number of threads from 1 to 64.\n"},
        {{"-j", "+2"},
         "Error: Incorrect parameter for the -j option: a number of threads from 1 to 64.\n"},
        {{"-r"}, "Error: Missing parameter for the -r option.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        th::RunResult r = th::run_pack(with({"list.txt"}, c.args), dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"list.txt"});
    }
}

#endif

}  // namespace
