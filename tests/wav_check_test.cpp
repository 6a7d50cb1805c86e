// Unit tests of the chunk walker: each WAV payload, checked from its chunk
// headers, gives its exact findings and facts, whether the walker reads the
// file by itself or starts from bytes the caller read already.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "wav_format.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

// Bytes before and after the WAV file in the file that holds it: the
// walker must keep to its offset and length.
const std::string kBefore = "0123456";
// The s suffix keeps the zeros, which a plain literal would end at. The bytes look like the start
// of another WAV file, so a walker that ran past its length would find a plausible chunk name
// there.
const std::string kAfter = "RIFF\x10\0\0\0WAVEdata"s;

// The chunk takes 24 bytes, 8 of header and 16 of body, unless the fields ask for an EXTENSIBLE
// header, whose body has 40.
std::string fmt(const th::FmtFields& f = th::FmtFields()) {
    return th::make_chunk("fmt ", th::make_fmt_body(f));
}
std::string data(size_t bytes) { return th::make_chunk("data", std::string(bytes, '\x80')); }
// The sizes add up to 12 for the RIFF header, 24 for the fmt chunk, 8 for the data header and then
// the data: 144 bytes by default. The expected messages below count on these numbers.
std::string wav(const th::FmtFields& f, size_t bytes = 100) {
    return th::make_riff_wave(fmt(f) + data(bytes));
}
// Block alignment and byte rate are not set here. The clean cases built this way expect no
// finding, so the values that go into the chunk must agree with these three; a test that wants a
// mismatch sets them through edited().
th::FmtFields pcm(uint16_t channels, uint16_t bits, uint32_t rate = 8000) {
    th::FmtFields f;
    f.channels = channels;
    f.bits_per_sample = bits;
    f.sample_rate = rate;
    return f;
}
// One channel at 8000 Hz, as pcm() gives it, with just the format code replaced.
th::FmtFields coded(uint16_t code, uint16_t bits = 16) {
    th::FmtFields f = pcm(1, bits);
    f.format_code = code;
    return f;
}
th::FmtFields extensible(int32_t sub_format, uint16_t bits = 16) {
    th::FmtFields f = pcm(1, bits);
    f.extensible_sub_format = sub_format;
    return f;
}
template <typename Edit>
th::FmtFields edited(th::FmtFields f, Edit edit) {
    // Works on its own copy, so a table row can change one field of a valid set in place and leave
    // the others as they were.
    edit(f);
    return f;
}

// The findings as "level: message" lines.
Lines lines_of(const std::vector<TFinding>& findings) {
    // The order of the findings is kept, and the tests compare whole lists, so a change in the
    // order of the walker's checks fails them as well.
    Lines lines;
    for (const TFinding& f : findings)
        lines.push_back((f.level == TFindingLevel::error ? "error: " : "warning: ") + f.message);
    return lines;
}

// What one call gave: ok is the return value and tells whether the reading worked, not whether the
// sound is good. A payload full of errors still has ok set.
struct Checked {
    bool ok = false;
    TWavFacts facts;
    Lines findings;
};

// Checks `wave` stored between kBefore and kAfter, with the first
// `head_length` bytes handed over as already read.
Checked check(const std::string& wave, size_t head_length = 0) {
    th::ScratchDir dir;
    th::write_file(dir / "w", kBefore + wave + kAfter);
    int fd = open((dir / "w").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Checked c;
    std::vector<TFinding> findings;
    const unsigned char* head = reinterpret_cast<const unsigned char*>(wave.data());
    c.ok = (head_length == 0
                ? check_wave(fd, kBefore.size(), wave.size(), c.facts, findings)
                : check_wave(fd, kBefore.size(), wave.size(), head, head_length, c.facts, findings))
               .ok();
    close(fd);
    c.findings = lines_of(findings);
    return c;
}

// ---- The table of payloads ------------------------------------------------------------

struct WaveCase {
    const char* name;
    std::string wave;
    Lines findings;
};

// A case stands for itself by its name in the test list, not by its bytes.
void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name; }

class WaveTest : public ::testing::TestWithParam<WaveCase> {};

TEST_P(WaveTest, Findings) {
    const WaveCase& c = GetParam();
    Checked alone = check(c.wave);
    EXPECT_TRUE(alone.ok);
    EXPECT_EQ(alone.findings, c.findings);
    // The same with the bytes up to a chunk's middle read beforehand, and
    // with all of them.
    for (size_t head : {size_t{20}, c.wave.size()}) {
        // For the empty payload the second length is 0, which check() would take as no head at all
        // and so repeat the first run.
        if (head == 0) continue;
        Checked given = check(c.wave, head);
        EXPECT_TRUE(given.ok);
        EXPECT_EQ(given.findings, c.findings) << "with " << head << " bytes read beforehand";
    }
}

// Shared by the four tables below. The names are plain lower-case words joined by underscores,
// which GoogleTest accepts.
std::string case_name(const ::testing::TestParamInfo<WaveCase>& info) { return info.param.name; }

// The usual valid pair of chunks: 24 bytes here and 108 for the data chunk. In a RIFF file they
// make 144 bytes, with a RIFF size of 4 + 24 + 108 = 136, as that size leaves out its own first 8
// bytes.
const std::string kFmt = fmt();
const std::string kData = data(100);

// Payloads that must give no finding. The three-byte LIST chunk has a pad byte that the walker
// must step over to find the next chunk. With 101 data bytes and no pad the file has 145 bytes: a
// RIFF size of 138 claims 146 and one of 137 claims 145, and both pass. One zero byte behind a
// RIFF size that claims 144 of 145 passes too. The rates 8000 and 48000 lie inside the range, and
// 44 + 84 = 128 bytes is just long enough.
INSTANTIATE_TEST_SUITE_P(
    Clean, WaveTest,
    ::testing::Values(
        WaveCase{"plain", wav(pcm(1, 8)), {}},
        WaveCase{"stereo_16_bits_44100", wav(pcm(2, 16, 44100), 400), {}},
        WaveCase{"rates_at_the_limits", wav(pcm(1, 8, 48000)), {}},
        WaveCase{"other_chunks_before_and_between",
                 th::make_riff_wave(th::make_chunk("LIST", "odd") + kFmt +
                                    th::make_chunk("fact", "1234") + kData),
                 {}},
        // An odd data chunk at the end whose pad byte is missing, with a
        // RIFF size that counts it, and one that does not.
        WaveCase{"missing_final_pad_byte_counted",
                 th::make_riff_wave(kFmt + th::make_chunk("data", std::string(101, 'x'), -1, false),
                                    4 + 24 + 8 + 102),
                 {}},
        WaveCase{
            "missing_final_pad_byte_not_counted",
            th::make_riff_wave(kFmt + th::make_chunk("data", std::string(101, 'x'), -1, false)),
            {}},
        WaveCase{"riff_size_one_short_of_a_pad_byte_after",
                 th::make_riff_wave(kFmt + kData) + std::string(1, '\0'),
                 {}},
        WaveCase{"exactly_128_bytes", wav(pcm(1, 8), 84), {}}),
    case_name);

// Without a RIFF/WAVE header the sole finding is that one, but a wrong RIFF size is reported and
// the walk goes on. The short-sound warning comes before those about chunks. A cut chunk counts as
// found, so a cut data chunk brings no second error about a missing one, while a chunk hidden
// behind a cut one does count as missing. In the last case the name is split into two literals
// because a hex escape would swallow the letters a and b; the message escapes the control byte and
// drops the trailing space.
INSTANTIATE_TEST_SUITE_P(
    Structure, WaveTest,
    ::testing::Values(
        WaveCase{"empty", "", {"error: not a RIFF/WAVE file: only 0 bytes"}},
        WaveCase{"shorter_than_a_riff_header",
                 "RIFF\x04\0\0\0WAV"s,
                 {"error: not a RIFF/WAVE file: only 11 bytes"}},
        WaveCase{"rifx", "RIFX" + wav(pcm(1, 8)).substr(4), {"error: not a RIFF/WAVE file"}},
        WaveCase{"not_wave", "RIFF\x04\0\0\0AVI "s, {"error: not a RIFF/WAVE file"}},
        WaveCase{"riff_size_two_more",
                 th::make_riff_wave(kFmt + kData, 4 + 24 + 108 + 2),
                 {"error: the RIFF header claims 146 bytes; the sound has 144"}},
        WaveCase{"riff_size_two_less",
                 th::make_riff_wave(kFmt + kData, 4 + 24 + 108 - 2),
                 {"error: the RIFF header claims 142 bytes; the sound has 144"}},
        WaveCase{"one_byte", "R", {"error: not a RIFF/WAVE file: only 1 byte"}},
        WaveCase{"chunk_of_one_byte_cut_short",
                 th::make_riff_wave(kFmt + th::make_chunk("data", "", 1)),
                 {"warning: the sound has 44 bytes, fewer than 128: some engines refuse it",
                  "error: the data chunk claims 1 byte; 0 follow"}},
        WaveCase{"no_fmt_chunk",
                 th::make_riff_wave(kData),
                 {"warning: the sound has 120 bytes, fewer than 128: some engines refuse it",
                  "error: no fmt chunk"}},
        WaveCase{"no_data_chunk",
                 th::make_riff_wave(kFmt),
                 {"warning: the sound has 36 bytes, fewer than 128: some engines refuse it",
                  "error: no data chunk"}},
        WaveCase{"no_chunk_at_all",
                 th::make_riff_wave(""),
                 {"warning: the sound has 12 bytes, fewer than 128: some engines refuse it",
                  "error: no fmt chunk", "error: no data chunk"}},
        WaveCase{
            "short_fmt_chunk",
            th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body().substr(0, 14)) + kData),
            {"error: the fmt chunk has 14 bytes, fewer than 16"}},
        WaveCase{"data_cut_short",
                 th::make_riff_wave(kFmt + th::make_chunk("data", std::string(5100, 'x'), 6000),
                                    4 + 24 + 8 + 6000),
                 {"error: the RIFF header claims 6044 bytes; the sound has 5144",
                  "error: the data chunk claims 6000 bytes; 5100 follow"}},
        // The chunk walk stops at a chunk cut short: what lies behind it is not looked for.
        WaveCase{"fmt_cut_short",
                 th::make_riff_wave(kData + kFmt.substr(0, 18)),
                 {"error: the fmt chunk claims 16 bytes; 10 follow",
                  "warning: the data chunk comes before the fmt chunk: some engines refuse it"}},
        // A chunk header that the end cuts short, within the RIFF size; with
        // all its 8 bytes it is a chunk that runs past the end.
        WaveCase{"chunk_header_cut_short",
                 th::make_riff_wave(kFmt + kData + "LIST\xff\xff\xff"),
                 {"error: a chunk header cut short by the end of the sound: 7 of 8 bytes"}},
        WaveCase{"one_byte_of_a_chunk_header",
                 th::make_riff_wave(kFmt + kData + "L"),
                 {"error: a chunk header cut short by the end of the sound: 1 of 8 bytes"}},
        WaveCase{"whole_chunk_header_at_the_end",
                 th::make_riff_wave(kFmt + kData + "LIST\xff\xff\xff\xff"),
                 {"error: the LIST chunk claims 4294967295 bytes; 0 follow"}},
        // Past the RIFF size only the pad byte is welcome.
        WaveCase{"bytes_after_the_riff_size",
                 th::make_riff_wave(kFmt + kData, 4 + 24 + 108) + "abc",
                 {"error: the RIFF header claims 144 bytes; the sound has 147"}},
        WaveCase{
            "unknown_chunk_cut_short_before_data",
            th::make_riff_wave(kFmt +
                               th::make_chunk("\x01"
                                              "ab ",
                                              "", 1000) +
                               kData),
            {"error: the \\x01ab chunk claims 1000 bytes; 108 follow", "error: no data chunk"}}),
    case_name);

// Each payload is sound except for one field and must give exactly one error: a zero in one field
// must not bring on complaints about the values derived from it. Two channels of 16 bits need 2 *
// 16 / 8 = 4 bytes a frame, one of 8 bits at 8000 Hz needs 8000 bytes a second, and 102 data bytes
// leave 2 over after 25 frames of 4.
INSTANTIATE_TEST_SUITE_P(
    Fields, WaveTest,
    ::testing::Values(
        WaveCase{"no_channels", wav(pcm(0, 8)), {"error: the fmt chunk gives 0 channels"}},
        WaveCase{"no_sample_rate",
                 wav(pcm(1, 8, 0)),
                 {"error: the fmt chunk gives a sample rate of 0 Hz"}},
        WaveCase{"no_bits", wav(pcm(1, 0)), {"error: the fmt chunk gives 0 bits per sample"}},
        WaveCase{"block_align",
                 wav(edited(pcm(2, 16), [](th::FmtFields& f) { f.block_align = 2; })),
                 {"error: block_align is 2; 2 channel(s) of 16 bits need 4"}},
        WaveCase{"byte_rate",
                 wav(edited(pcm(1, 8), [](th::FmtFields& f) { f.byte_rate = 1000; })),
                 {"error: the byte rate is 1000; 8000 Hz with 1-byte frames need 8000"}},
        WaveCase{"partial_frame",
                 wav(pcm(2, 16), 102),
                 {"error: the data chunk's 102 bytes are not a whole number of 4-byte frames"}}),
    case_name);

// Coded data is not held to the PCM rules: 100 bytes are no whole number of 256-byte ADPCM blocks,
// and float has 32 bits, yet neither adds a finding. The unknown GUID keeps 30 of the 40 body
// bytes, which includes the sub-format's number 1, so the rest of the GUID must be compared as
// well. In the last case six channels of 32 bits make 24-byte frames, and 96000 * 24 = 2304000.
// The length warning leads there, then the field error, then the other warnings.
INSTANTIATE_TEST_SUITE_P(
    Warnings, WaveTest,
    ::testing::Values(
        WaveCase{"adpcm",
                 wav(edited(coded(2, 4), [](th::FmtFields& f) { f.block_align = 256; })),
                 {"warning: Microsoft ADPCM data (format code 2): not PCM"}},
        WaveCase{"float", wav(coded(3, 32)), {"warning: IEEE float data (format code 3): not PCM"}},
        WaveCase{
            "a_law", wav(coded(6, 8)), {"warning: ITU G.711 a-law data (format code 6): not PCM"}},
        WaveCase{"mu_law",
                 wav(coded(7, 8)),
                 {"warning: ITU G.711 \xC2\xB5-law data (format code 7): not PCM"}},
        WaveCase{"unknown_code",
                 wav(coded(85)),
                 {"warning: an unknown coding (format code 85): not PCM"}},
        WaveCase{"bits_24",
                 wav(pcm(1, 24), 99),
                 {"warning: 24 bits per sample: engines play 8 and 16 bits"}},
        WaveCase{"bits_32",
                 wav(pcm(1, 32)),
                 {"warning: 32 bits per sample: engines play 8 and 16 bits"}},
        WaveCase{"extensible_pcm",
                 wav(extensible(1)),
                 {"warning: a WAVE_FORMAT_EXTENSIBLE header (sub-format PCM/uncompressed): some "
                  "engines do not read it"}},
        WaveCase{"extensible_float",
                 wav(extensible(3, 32)),
                 {"warning: IEEE float data (format code 3): not PCM",
                  "warning: a WAVE_FORMAT_EXTENSIBLE header (sub-format IEEE float): some "
                  "engines do not read it"}},
        WaveCase{"extensible_unknown_guid",
                 th::make_riff_wave(th::make_chunk("fmt ",
                                                   th::make_fmt_body(extensible(1)).substr(0, 30) +
                                                       std::string(10, 'g')) +
                                    kData),
                 {"warning: an unknown coding (EXTENSIBLE sub-format): not PCM",
                  "warning: a WAVE_FORMAT_EXTENSIBLE header (sub-format unknown): some engines "
                  "do not read it"}},
        WaveCase{"extensible_fmt_too_short",
                 th::make_riff_wave(th::make_chunk("fmt ",
                                                   th::make_fmt_body(extensible(1)).substr(0, 18)) +
                                    kData),
                 {"error: the fmt chunk of an EXTENSIBLE header has 18 bytes, fewer than 40",
                  "warning: an unknown coding (EXTENSIBLE sub-format): not PCM",
                  "warning: a WAVE_FORMAT_EXTENSIBLE header (sub-format unknown): some engines "
                  "do not read it"}},
        WaveCase{"six_channels",
                 wav(pcm(6, 8), 120),
                 {"warning: 6 channels: engines play mono and stereo"}},
        WaveCase{"rate_too_low",
                 wav(pcm(1, 8, 7999)),
                 {"warning: a sample rate of 7999 Hz: outside 8000 to 48000 Hz"}},
        WaveCase{"rate_too_high",
                 wav(pcm(1, 8, 96000)),
                 {"warning: a sample rate of 96000 Hz: outside 8000 to 48000 Hz"}},
        WaveCase{"empty_data",
                 wav(pcm(1, 8), 0),
                 {"warning: the sound has 44 bytes, fewer than 128: some engines refuse it",
                  "warning: no sample data: the data chunk is empty"}},
        // What an engine refuses, though others play it.
        WaveCase{"under_128_bytes",
                 wav(pcm(1, 8), 80),
                 {"warning: the sound has 124 bytes, fewer than 128: some engines refuse it"}},
        WaveCase{"data_before_fmt",
                 th::make_riff_wave(kData + kFmt),
                 {"warning: the data chunk comes before the fmt chunk: some engines refuse it"}},
        WaveCase{"data_before_fmt_after_another_chunk",
                 th::make_riff_wave(th::make_chunk("LIST", "info") + kData + kFmt),
                 {"warning: the data chunk comes before the fmt chunk: some engines refuse it"}},
        // Several at once, errors of the fields before the warnings.
        WaveCase{"all_of_them",
                 wav(edited(pcm(6, 32, 96000), [](th::FmtFields& f) { f.byte_rate = 1; }), 0),
                 {"warning: the sound has 44 bytes, fewer than 128: some engines refuse it",
                  "error: the byte rate is 1; 96000 Hz with 24-byte frames need 2304000",
                  "warning: 32 bits per sample: engines play 8 and 16 bits",
                  "warning: 6 channels: engines play mono and stereo",
                  "warning: a sample rate of 96000 Hz: outside 8000 to 48000 Hz",
                  "warning: no sample data: the data chunk is empty"}}),
    case_name);

// ---- Facts -------------------------------------------------------------------------------

TEST(WaveFacts, PlainPcm) {
    // The numbers are chosen to give one second: 88200 bytes in frames of 2 * 16 / 8 = 4 bytes are
    // 22050 frames, played at 22050 Hz.
    Checked c = check(wav(pcm(2, 16, 22050), 88200));
    EXPECT_TRUE(c.facts.riff);
    EXPECT_TRUE(c.facts.has_format);
    EXPECT_TRUE(c.facts.has_data);
    EXPECT_EQ(c.facts.format_code, 1);
    // The name is a C string, so its text is compared; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(c.facts.format_name, "PCM/uncompressed");
    EXPECT_EQ(c.facts.channels, 2);
    EXPECT_EQ(c.facts.bits_per_sample, 16);
    EXPECT_EQ(c.facts.sample_rate, 22050u);
    EXPECT_EQ(c.facts.data_bytes, 88200u);
    EXPECT_EQ(c.facts.frames, 22050u);
    EXPECT_DOUBLE_EQ(c.facts.seconds, 1.0);
}

TEST(WaveFacts, CutDataCountsTheBytesPresent) {
    // The header claims 6000 data bytes and 5100 are there. With one-byte frames the frame count
    // follows the bytes present, so an overstated length does not lengthen the sound.
    Checked c = check(
        th::make_riff_wave(kFmt + th::make_chunk("data", std::string(5100, 'x'), 6000), 6036));
    EXPECT_EQ(c.facts.data_bytes, 5100u);
    EXPECT_EQ(c.facts.frames, 5100u);
}

TEST(WaveFacts, CompressedSecondsFromTheByteRate) {
    // A frame is one block here: 2048 / 256 = 8. The length comes from the byte rate, 2048 / 4000
    // = 0.512 seconds, because 8 blocks divided by the sample rate would give a thousandth of a
    // second.
    Checked c = check(
        wav(edited(coded(2, 4), [](th::FmtFields& f) { f.byte_rate = 4000, f.block_align = 256; }),
            2048));
    EXPECT_STREQ(c.facts.format_name, "Microsoft ADPCM");
    EXPECT_EQ(c.facts.frames, 8u);
    EXPECT_DOUBLE_EQ(c.facts.seconds, 0.512);
}

TEST(WaveFacts, ExtensibleNamesItsSubFormat) {
    Checked c = check(wav(extensible(3, 32)));
    // The outer format code stays as read from the header; the code of the actual data goes to
    // sub_format, and the name is taken from that one.
    EXPECT_EQ(c.facts.format_code, 0xFFFE);
    EXPECT_TRUE(c.facts.extensible);
    EXPECT_EQ(c.facts.sub_format, 3);
    EXPECT_STREQ(c.facts.format_name, "IEEE float");
}

TEST(WaveFacts, NothingKnownOfAFileThatIsNoWav) {
    // Everything behind the first four bytes is a valid WAV file, so facts filled in before the
    // signature check would show up here.
    Checked c = check("RIFX" + wav(pcm(1, 8)).substr(4));
    EXPECT_FALSE(c.facts.riff);
    EXPECT_FALSE(c.facts.has_format);
    EXPECT_FALSE(c.facts.has_data);
    // An empty string and not a null pointer, so the name can be printed without a check.
    EXPECT_STREQ(c.facts.format_name, "");
}

// ---- Reads that fail -----------------------------------------------------------------------

TEST(WaveReads, ABadDescriptorFails) {
    TWavFacts facts;
    std::vector<TFinding> findings;
    EXPECT_EQ(check_wave(-1, 0, 1000, facts, findings).error, EBADF);
}

TEST(WaveReads, AFileShorterThanTheLengthFails) {
    th::ScratchDir dir;
    std::string wave = wav(pcm(1, 8));
    th::write_file(dir / "w", wave.substr(0, 30));
    int fd = open((dir / "w").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TWavFacts facts;
    std::vector<TFinding> findings;
    EXPECT_EQ(check_wave(fd, 0, wave.size(), facts, findings).error, EIO);
    close(fd);
}

// Bytes handed over are used instead of the file's: a caller that read the
// head once pays no second read for it.
TEST(WaveReads, HeadBytesStandForTheFile) {
    std::string wave = wav(pcm(1, 8));
    TWavFacts facts;
    std::vector<TFinding> findings;
    const unsigned char* head = reinterpret_cast<const unsigned char*>(wave.data());
    EXPECT_TRUE(check_wave(-1, 0, wave.size(), head, 44, facts, findings).ok());
    EXPECT_EQ(lines_of(findings), Lines{});
    EXPECT_EQ(facts.data_bytes, 100u);
}

}  // namespace
