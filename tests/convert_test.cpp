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
    for (const char* threads : {"1", "3", "16", "3"}) {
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

// ---- Sounds that cannot be converted --------------------------------------------------

// A WAV file of the given fmt fields and data.
std::string wav_of(const th::FmtFields& fmt, const std::string& extra_fmt,
                   const std::string& data) {
    return th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body(fmt) + extra_fmt) +
                              th::make_chunk("data", data));
}

std::string u16le(uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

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
    {"NoFrames",
     "empty.wav",
     [] { return wav_of(th::FmtFields(), "", ""); },
     {"-c"},
     "No frame decoded: the file holds no sound",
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
         "Error: Incorrect parameter for the -j option: a number of threads from 1 to 1024.\n"},
        {{"-j", "+2"},
         "Error: Incorrect parameter for the -j option: a number of threads from 1 to 1024.\n"},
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
