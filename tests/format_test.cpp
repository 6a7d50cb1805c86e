// Black-box tests of the format descriptions that -f puts before each entry
// of the output text, built from the first 60 bytes of a sound's data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

const char* const kNotWav = "Not a valid WAV file";

// A sound's data: the header given field by field, `extra` bytes of the fmt
// chunk beyond its 16 standard ones, then a data chunk of 100 bytes.
std::string wav_data(const th::RawWavHeader& h, const std::string& extra = std::string()) {
    std::string w = th::make_raw_wav_header(h) + extra + "data";
    th::append_u32(w, 100);
    return w + std::string(100, '\x80');
}

// The listing of a one-sound archive, as a run with -f must print it.
std::string one_sound_listing(const std::string& description) {
    return th::make_listing("a.snd", {{"0000000000.wav", 0, 0, description}}, 1);
}

// Runs -f on a one-sound archive and returns the output text.
std::string describe_one(const std::string& data) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd({{0, 0, data}}));
    th::RunResult r = th::run_halvorn({"-f", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
}

// What printf's "%.3f" makes of 0.0 / 0.0 computed at run time on this
// machine: "-nan" on x86-64, whose division yields a NaN with the sign bit
// set; "nan" where the division yields a positive one.
std::string printed_zero_by_zero() {
    volatile double zero = 0.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", zero / zero);
    return buf;
}

TEST(FormatNan, ZeroByZeroPrintsAsThisMachinesPrintfDoes) {
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(printed_zero_by_zero(), "-nan");
#else
    EXPECT_TRUE(printed_zero_by_zero() == "nan" || printed_zero_by_zero() == "-nan");
#endif
}

// ---- The table of headers --------------------------------------------------------------

struct HeaderCase {
    const char* name;
    th::RawWavHeader header;
    std::string extra;        // fmt bytes beyond the standard 16
    std::string description;  // "{nan}": what printf prints for 0.0 / 0.0
};

th::RawWavHeader code(uint16_t format_code) {
    th::RawWavHeader h;
    h.format_code = format_code;
    return h;
}

th::RawWavHeader fields(uint32_t riff_size, uint32_t fmt_size, uint16_t channels, uint16_t bits,
                        uint32_t rate) {
    th::RawWavHeader h;
    h.riff_size = riff_size;
    h.fmt_size = fmt_size;
    h.channels = channels;
    h.bits_per_sample = bits;
    h.sample_rate = rate;
    return h;
}

std::string pcm(const std::string& head) { return head + ", PCM/uncompressed"; }

// A case shows as its name in the test list.
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, DescriptionLine) {
    const HeaderCase& c = GetParam();
    std::string expected = c.description;
    const std::string token = "{nan}";
    if (size_t at = expected.find(token); at != std::string::npos)
        expected.replace(at, token.size(), printed_zero_by_zero());
    EXPECT_EQ(describe_one(wav_data(c.header, c.extra)), one_sound_listing(expected));
}

const char* const kOneSecond = "~1.000 second(s), 1 channel(s), 8 bits, 100 Hz, ";

INSTANTIATE_TEST_SUITE_P(
    Codings, HeaderTest,
    ::testing::Values(
        HeaderCase{"pcm", code(1), "", std::string(kOneSecond) + "PCM/uncompressed"},
        HeaderCase{"ms_adpcm", code(2), "", std::string(kOneSecond) + "Microsoft ADPCM"},
        HeaderCase{"ieee_float", code(3), "", std::string(kOneSecond) + "IEEE float"},
        HeaderCase{"a_law", code(6), "", std::string(kOneSecond) + "ITU G.711 a-law"},
        HeaderCase{"mu_law", code(7), "", std::string(kOneSecond) + "ITU G.711 \xC2\xB5-law"},
        HeaderCase{"ima_adpcm", code(17), "", std::string(kOneSecond) + "IMA ADPCM"},
        HeaderCase{"g723", code(20), "", std::string(kOneSecond) + "ITU G.723 ADPCM (Yamaha)"},
        HeaderCase{"gsm", code(49), "", std::string(kOneSecond) + "GSM 6.10"},
        HeaderCase{"g721", code(64), "", std::string(kOneSecond) + "ITU G.721 ADPCM"},
        HeaderCase{"mpeg", code(80), "", std::string(kOneSecond) + "MPEG"},
        HeaderCase{"code_0", code(0), "", std::string(kOneSecond) + "Unknown"},
        HeaderCase{"code_4", code(4), "", std::string(kOneSecond) + "Unknown"},
        HeaderCase{"code_5", code(5), "", std::string(kOneSecond) + "Unknown"},
        HeaderCase{"code_81", code(81), "", std::string(kOneSecond) + "Unknown"},
        HeaderCase{"code_85", code(85), "", std::string(kOneSecond) + "Unknown"},
        // Only the whole 16-bit code counts, not its low byte.
        HeaderCase{"code_257", code(257), "", std::string(kOneSecond) + "Unknown"},
        HeaderCase{"code_minus_1", code(0xFFFF), "", std::string(kOneSecond) + "Unknown"},
        HeaderCase{"code_minus_255", code(0xFF01), "", std::string(kOneSecond) + "Unknown"},
        HeaderCase{"code_minus_32768", code(0x8000), "", std::string(kOneSecond) + "Unknown"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Durations, HeaderTest,
    ::testing::Values(
        HeaderCase{"one_second", fields(124, 16, 1, 8, 100), "",
                   pcm("~1.000 second(s), 1 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"one_and_a_half", fields(174, 16, 1, 8, 100), "",
                   pcm("~1.500 second(s), 1 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"cd_stereo", fields(176424, 16, 2, 16, 44100), "",
                   pcm("~1.000 second(s), 2 channel(s), 16 bits, 44100 Hz")},
        HeaderCase{"rounded_to_three_places", fields(26, 16, 1, 8, 3), "",
                   pcm("~0.667 second(s), 1 channel(s), 8 bits, 3 Hz")},
        HeaderCase{"riff_smaller_than_fmt", fields(0, 16, 1, 8, 100), "",
                   pcm("~-0.240 second(s), 1 channel(s), 8 bits, 100 Hz")},
        // Numerator: RIFF size - fmt size - 8 wraps modulo 2^32 and is signed.
        HeaderCase{"numerator_wraps_negative", fields(0xFFFFFFFF, 16, 1, 8, 100), "",
                   pcm("~-0.250 second(s), 1 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"numerator_largest_positive", fields(0x7FFFFFFF, 16, 1, 8, 100), "",
                   pcm("~21474836.230 second(s), 1 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"numerator_with_negative_fmt_size", fields(124, 0x80000000, 1, 8, 100), "",
                   pcm("~-21474835.320 second(s), 1 channel(s), 8 bits, 100 Hz")},
        // Divisor: bits * rate * channels wraps modulo 2^32, is signed, then
        // divided by 8 toward zero.
        HeaderCase{"divisor_product_wraps", fields(124, 16, 2, 16, 0x08000019), "",
                   pcm("~1.000 second(s), 2 channel(s), 16 bits, 134217753 Hz")},
        // The page's example: 16 x 536870913 wraps to 16, 2 bytes per second.
        HeaderCase{"divisor_wraps_as_the_page_shows", fields(436, 16, 1, 16, 536870913), "",
                   pcm("~206.000 second(s), 1 channel(s), 16 bits, 536870913 Hz")},
        HeaderCase{"divisor_wraps_negative", fields(124, 16, 1, 8, 0x10000000), "",
                   pcm("~-0.000 second(s), 1 channel(s), 8 bits, 268435456 Hz")},
        HeaderCase{"divisor_truncated_to_zero", fields(124, 16, 1, 1, 7), "",
                   pcm("~inf second(s), 1 channel(s), 1 bits, 7 Hz")},
        HeaderCase{"negative_divisor_truncated_toward_zero", fields(124, 16, 1, 0xFFFF, 15), "",
                   pcm("~-100.000 second(s), 1 channel(s), 4294967295 bits, 15 Hz")},
        HeaderCase{"small_negative_divisor_truncated_to_zero", fields(124, 16, 1, 0xFFFF, 7), "",
                   pcm("~inf second(s), 1 channel(s), 4294967295 bits, 7 Hz")}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    FieldValues, HeaderTest,
    ::testing::Values(
        // A zero divisor is not reported; the value prints as printf prints it.
        HeaderCase{"zero_channels_positive_numerator", fields(124, 16, 0, 8, 100), "",
                   pcm("~inf second(s), 0 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"zero_channels_zero_numerator", fields(24, 16, 0, 8, 100), "",
                   pcm("~{nan} second(s), 0 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"zero_channels_negative_numerator", fields(20, 16, 0, 8, 100), "",
                   pcm("~-inf second(s), 0 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"zero_bits", fields(124, 16, 1, 0, 100), "",
                   pcm("~inf second(s), 1 channel(s), 0 bits, 100 Hz")},
        HeaderCase{"zero_rate", fields(124, 16, 1, 8, 0), "",
                   pcm("~inf second(s), 1 channel(s), 8 bits, 0 Hz")},
        // The 16-bit fields are sign-extended, then printed unsigned.
        HeaderCase{"channels_ffff", fields(124, 16, 0xFFFF, 8, 100), "",
                   pcm("~-1.000 second(s), 4294967295 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"channels_8000", fields(124, 16, 0x8000, 8, 100), "",
                   pcm("~-0.000 second(s), 4294934528 channel(s), 8 bits, 100 Hz")},
        // The sample rate prints as its 32 bits stand.
        HeaderCase{"rate_top_bit_wraps_to_100", fields(124, 16, 1, 8, 0x80000064), "",
                   pcm("~1.000 second(s), 1 channel(s), 8 bits, 2147483748 Hz")},
        HeaderCase{"rate_top_bit_only", fields(124, 16, 1, 8, 0x80000000), "",
                   pcm("~inf second(s), 1 channel(s), 8 bits, 2147483648 Hz")},
        HeaderCase{"rate_minus_100", fields(124, 16, 1, 8, 0xFFFFFF9C), "",
                   pcm("~-1.000 second(s), 1 channel(s), 8 bits, 4294967196 Hz")},
        // Longer fmt chunks: their size enters the numerator.
        HeaderCase{"fmt_18", fields(126, 18, 1, 8, 100), std::string(2, '\0'),
                   pcm("~1.000 second(s), 1 channel(s), 8 bits, 100 Hz")},
        HeaderCase{"fmt_40_extensible",
                   [] {
                       th::RawWavHeader h = fields(148, 40, 2, 16, 25);
                       h.format_code = 0xFFFE;
                       return h;
                   }(),
                   std::string("\x16\0\x10\0\x03\0\0\0", 8) + std::string(16, '\x5A'),
                   "~1.000 second(s), 2 channel(s), 16 bits, 25 Hz, Unknown"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// ---- Data that is no RIFF/WAVE header -------------------------------------------------

struct NotWavCase {
    const char* name;
    std::string data;
};

th::RawWavHeader tags(const std::string& riff, const std::string& wave, const std::string& fmt) {
    th::RawWavHeader h;
    h.riff_id = riff;
    h.wave_id = wave;
    h.fmt_id = fmt;
    return h;
}

// A case shows as its name in the test list.
void PrintTo(const NotWavCase& c, std::ostream* out) { *out << c.name; }

class NotWavTest : public ::testing::TestWithParam<NotWavCase> {};

TEST_P(NotWavTest, DescribedAsNotAValidWavFile) {
    EXPECT_EQ(describe_one(GetParam().data), one_sound_listing(kNotWav));
}

INSTANTIATE_TEST_SUITE_P(
    Format, NotWavTest,
    ::testing::Values(NotWavCase{"rifx", wav_data(tags("RIFX", "WAVE", "fmt "))},
                      NotWavCase{"lower_case_riff", wav_data(tags("riff", "WAVE", "fmt "))},
                      NotWavCase{"avi_instead_of_wave", wav_data(tags("RIFF", "AVI ", "fmt "))},
                      NotWavCase{"list_chunk_before_fmt", wav_data(tags("RIFF", "WAVE", "LIST"))},
                      NotWavCase{"upper_case_fmt", wav_data(tags("RIFF", "WAVE", "FMT "))},
                      NotWavCase{"fmt_without_space",
                                 wav_data(tags("RIFF", "WAVE", std::string("fmt\0", 4)))},
                      NotWavCase{"text", "hello, this is no sound at all"}, NotWavCase{"empty", ""},
                      NotWavCase{"riff_tag_alone", "RIFF"},
                      NotWavCase{"riff_wave_without_fmt", std::string("RIFF\x04\0\0\0WAVE", 12)}),
    [](const ::testing::TestParamInfo<NotWavCase>& info) { return info.param.name; });

// ---- Where the 60 bytes come from ----------------------------------------------------

// Lays out two sounds by hand: `parts` (sub-headers and data) are appended
// after the 512-byte header, whose offset_start is 512.
std::string snd_of(const std::vector<std::string>& parts) {
    std::string f = th::make_snd_header(512, 2);
    for (const std::string& p : parts) f += p;
    return f;
}

// A sound of 20 bytes whose header goes on in the bytes that follow it, up to
// the next sub-header: the description reads them, extraction copies 20 bytes.
TEST(FormatShortSound, FieldsCompletedByTheBytesThatFollow) {
    th::ScratchDir dir;
    std::string header = th::make_raw_wav_header(th::RawWavHeader());
    header += std::string(60 - header.size(), '\x11');
    std::string second = th::make_wav();
    const uint32_t second_at = 512 + 16 + 60;
    const uint32_t end = second_at + 16 + static_cast<uint32_t>(second.size());
    th::write_file(
        dir / "a.snd",
        snd_of({th::make_subheader(second_at, 20, 0, 0), header,
                th::make_subheader(end, static_cast<uint32_t>(second.size()), 0, 1), second}));
    th::RunResult r = th::run_halvorn({"-f", "-i", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "a.snd\n"
              "; ~1.000 second(s), 1 channel(s), 8 bits, 100 Hz, PCM/uncompressed\n"
              "0000000000.wav\n0\n0\n"
              "; ~0.014 second(s), 1 channel(s), 8 bits, 8000 Hz, PCM/uncompressed\n"
              "0000000001.wav\n0\n1\n"
              "; ElecbyteSnd 1.0\n; 2 sounds\n; End of output text\n");
    EXPECT_EQ(th::read_file(dir / "0000000000.wav"), header.substr(0, 20));
    EXPECT_EQ(th::read_file(dir / "0000000001.wav"), second);
}

// A sound of 32 bytes right before the next sub-header: its block_align and
// bits_per_sample are read from that sub-header's offset_next (0x00080001,
// beyond the end of the file, so the chain ends after the second sound).
TEST(FormatShortSound, FieldsCompletedByTheNextSubHeader) {
    th::ScratchDir dir;
    std::string first = th::make_raw_wav_header(th::RawWavHeader()).substr(0, 32);
    std::string second = th::make_wav();
    th::write_file(
        dir / "a.snd",
        snd_of({th::make_subheader(512 + 16 + 32, 32, 0, 0), first,
                th::make_subheader(0x00080001, static_cast<uint32_t>(second.size()), 0, 1),
                second}));
    th::RunResult r = th::run_halvorn({"-f", "-i", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Lines lines = th::split_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "; ~1.000 second(s), 1 channel(s), 8 bits, 100 Hz, PCM/uncompressed");
    EXPECT_EQ(th::read_file(dir / "0000000000.wav"), first);
    EXPECT_EQ(th::read_file(dir / "0000000001.wav"), second);
}

// The last sound of the file: what lies past the end of the file reads as zeros.
struct EndOfFileCase {
    const char* name;
    size_t kept;           // bytes of the header present before the end of the file
    uint32_t file_length;  // as the sub-header states it
    std::string description;
};

// A case shows as its name in the test list.
void PrintTo(const EndOfFileCase& c, std::ostream* out) { *out << c.name; }

class EndOfFileTest : public ::testing::TestWithParam<EndOfFileCase> {};

TEST_P(EndOfFileTest, MissingBytesAreZeros) {
    const EndOfFileCase& c = GetParam();
    th::ScratchDir dir;
    std::string data = wav_data(th::RawWavHeader()).substr(0, c.kept);
    std::string first = th::make_wav();
    // A whole sound comes first, so that the short one is read after others.
    const uint32_t short_at = 512 + 16 + static_cast<uint32_t>(first.size());
    th::write_file(
        dir / "a.snd",
        snd_of({th::make_subheader(short_at, static_cast<uint32_t>(first.size()), 0, 0), first,
                th::make_subheader(short_at + 16 + c.file_length, c.file_length, 0, 1), data}));
    th::RunResult r = th::run_halvorn({"-f", "-i", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    // A file_length beyond the end of the file draws its warning.
    EXPECT_EQ(r.err,
              c.file_length <= c.kept ? "" : th::cut_short_warning(0, 1, c.kept, c.file_length));
    Lines lines = th::split_lines(r.out);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[5], "; " + c.description);
    EXPECT_EQ(lines[6], "0000000001.wav");
    EXPECT_EQ(th::read_file(dir / "0000000001.wav"), data);
}

INSTANTIATE_TEST_SUITE_P(
    Format, EndOfFileTest,
    ::testing::Values(EndOfFileCase{"whole_fmt_chunk", 36, 36,
                                    pcm("~1.000 second(s), 1 channel(s), 8 bits, 100 Hz")},
                      EndOfFileCase{"whole_fmt_chunk_length_says_more", 36, 200,
                                    pcm("~1.000 second(s), 1 channel(s), 8 bits, 100 Hz")},
                      EndOfFileCase{"ends_after_sample_rate", 28, 60,
                                    pcm("~inf second(s), 1 channel(s), 0 bits, 100 Hz")},
                      EndOfFileCase{"ends_after_channels", 24, 24,
                                    pcm("~inf second(s), 1 channel(s), 0 bits, 0 Hz")},
                      EndOfFileCase{"ends_after_fmt_tag", 16, 16,
                                    "~inf second(s), 0 channel(s), 0 bits, 0 Hz, Unknown"},
                      EndOfFileCase{"ends_inside_wave_tag", 10, 10, kNotWav},
                      EndOfFileCase{"no_data", 0, 0, kNotWav}),
    [](const ::testing::TestParamInfo<EndOfFileCase>& info) { return info.param.name; });

// ---- The descriptions leave the sound data untouched ----------------------------------

TEST(FormatExtraction, EverySoundIsCopiedUnchanged) {
    th::WavParams long_float_wav;
    long_float_wav.format_code = 3;
    long_float_wav.channels = 2;
    long_float_wav.bits_per_sample = 16;
    long_float_wav.sample_rate = 4000;
    long_float_wav.samples = std::string(64000, '\0');
    for (size_t i = 0; i < long_float_wav.samples.size(); ++i)
        long_float_wav.samples[i] = static_cast<char>(i * 7 + 3);
    const std::vector<th::Sound> sounds = {
        {5, 0, th::make_wav()},
        {1, 2, wav_data(tags("RIFX", "WAVE", "fmt "))},
        {3, 3, "short"},
        {2, 0, ""},
        {1, 1, th::make_wav(long_float_wav)},
        {4, 4, th::make_raw_wav_header(th::RawWavHeader())},
    };
    const std::string names[] = {"0000500000.wav", "0000100002.wav", "0000300003.wav",
                                 "0000200000.wav", "0000100001.wav", "0000400004.wav"};
    const std::string descriptions[] = {
        "~0.014 second(s), 1 channel(s), 8 bits, 8000 Hz, PCM/uncompressed",
        kNotWav,
        kNotWav,
        kNotWav,
        "~4.001 second(s), 2 channel(s), 16 bits, 4000 Hz, IEEE float",
        "~1.000 second(s), 1 channel(s), 8 bits, 100 Hz, PCM/uncompressed"};

    struct Run {
        const char* name;
        std::vector<std::string> args;
        std::string subdir;
    };
    for (const Run& run : {Run{"in_order", {"-f", "-i", "a.snd"}, ""},
                           Run{"sorted_into_subdir", {"-f", "-s", "-i", "-d", "a.snd"}, "a/"}}) {
        SCOPED_TRACE(run.name);
        th::ScratchDir dir;
        th::write_file(dir / "a.snd", th::make_snd(sounds));
        th::RunResult r = th::run_halvorn(run.args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Lines lines = th::split_lines(r.out);
        for (size_t i = 0; i < sounds.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(th::read_file(dir / (run.subdir + names[i])), sounds[i].data);
            // Each description line stands right before its sound's path.
            auto at = std::find(lines.begin(), lines.end(), run.subdir + names[i]);
            ASSERT_NE(at, lines.end());
            ASSERT_NE(at, lines.begin());
            EXPECT_EQ(*(at - 1), "; " + descriptions[i]);
        }
    }
}

// Each description stands right before its own sound's entry, also when -s
// reorders the sounds.
TEST(FormatListing, DescriptionsTravelWithTheirSoundsWhenSorted) {
    th::WavParams float_wav;
    float_wav.format_code = 3;
    th::ScratchDir dir;
    th::write_file(
        dir / "a.snd",
        th::make_snd({{2, 0, th::make_wav()}, {1, 0, th::make_wav(float_wav)}, {1, 0, "RIFX"}}));
    th::RunResult r = th::run_halvorn({"-f", "-s", "-p", "-d", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Notice: Extra sound 1,0 saved as: x00003.wav\n");
    const std::string abs = dir.path + "/a/";
    EXPECT_EQ(r.out, dir.path +
                         "/a/a.snd\n"
                         "; ~0.014 second(s), 1 channel(s), 8 bits, 8000 Hz, IEEE float\n" +
                         abs +
                         "0000100000.wav\n1\n0\n"
                         "; Not a valid WAV file\n" +
                         abs +
                         "x00003.wav\n1\n0\n"
                         "; ~0.014 second(s), 1 channel(s), 8 bits, 8000 Hz, PCM/uncompressed\n" +
                         abs +
                         "0000200000.wav\n2\n0\n"
                         "; ElecbyteSnd 1.0\n; 3 sounds\n; End of output text\n");
}

// Without -f no description line is written.
TEST(FormatListing, NoDescriptionsWithoutTheOption) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd({{0, 0, th::make_wav()}, {0, 1, "RIFX"}}));
    th::RunResult r = th::run_halvorn({"a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "a.snd\n0000000000.wav\n0\n0\n0000000001.wav\n0\n1\n"
              "; ElecbyteSnd 1.0\n; 2 sounds\n; End of output text\n");
}

}  // namespace
