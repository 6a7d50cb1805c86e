// Black-box tests of halvorn-check: archives built in memory, each with its
// exact finding lines, summary and exit status; several archives in one run;
// the options; the command line.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "faulty_fs.h"
#include "halvorn_version.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// A WAV file of 800 one-byte samples at 8000 Hz: 844 bytes, 0.1 seconds.
// Sound k (from 0) of an archive made by make_snd lies at 512 + 860k.
const std::string kWav = th::make_wav(th::WavParams{1, 1, 8000, 8, std::string(800, '\x80')});

// Builds an archive of n copies of kWav, in group 0 with sample numbers 0 to n - 1, so no two
// sounds share their numbers and no repeat warning arises. A sound takes 16 bytes of sub-header
// and 844 of WAV data: sounds(1) is 512 + 860 = 1372 bytes long and sounds(2) is 2232. The offsets
// written into edited archives and expected in the findings rest on these sizes, so a change to
// kWav shifts them.
std::string sounds(size_t n) {
    std::vector<th::Sound> list;
    for (size_t i = 0; i < n; ++i) list.push_back({0, static_cast<uint32_t>(i), kWav});
    return th::make_snd(list);
}

// The archive, with `edit` applied to its bytes.
template <typename Edit>
std::string edited(std::string archive, Edit edit) {
    // The archive came in by value, so the edit works on a copy of its own, and a plain lambda
    // that takes a std::string reference is enough.
    edit(archive);
    return archive;
}

// The next offset comes first and counts from the start of the archive. It is given by hand, so a
// case can make it disagree with the data that follows. A last sound whose next offset equals the
// file's length ends the chain without a finding: 512 + 16 + 844 = 1372 for one kWav.
std::string sub(uint32_t next, uint32_t length, uint32_t group, uint32_t sample) {
    return th::make_subheader(next, length, group, sample);
}

// Runs halvorn-check in `dir` and returns its standard output as lines.
th::RunResult check(const th::ScratchDir& dir, const std::vector<std::string>& args) {
    // The directory is the working directory of the run, which lets the arguments be bare names
    // such as "a.snd" and the expected lines begin with the same short name instead of a scratch
    // path. Tests that must also redirect output or prepare the child process call th::run_check
    // with RunOptions instead.
    return th::run_check(args, dir.path);
}

// ---- The table of archives -------------------------------------------------------------

struct ArchiveCase {
    // Used as the test's name as well, through case_name, so it has to be unique within its suite
    // and made of letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // The bytes of the file itself, not a path; the test writes them to a.snd.
    std::string archive;
    // Compared as a whole list, so a missing line, an additional one or a changed order fails the
    // case.
    Lines out;  // the whole standard output, summary line included
    // 1 as soon as the archive has an error, 0 when it has warnings alone, since these cases run
    // without -W.
    int status;
};

// A case stands for itself by its name in the test list, not by its bytes.
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own: each case gets its archive through GetParam and its own scratch
// directory, so the cases don't depend on the order they run in.
class ArchiveTest : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveTest, FindingsAndSummary) {
    const ArchiveCase& c = GetParam();
    th::ScratchDir dir;
    // The name has to stay a.snd, because the expected lines of the cases begin with it.
    th::write_file(dir / "a.snd", c.archive);
    th::RunResult r = check(dir, {"a.snd"});
    EXPECT_EQ(th::split_lines(r.out), c.out);
    // Findings belong on standard output even when the file is no SND archive at all. Standard
    // error is kept for files that can't be read and for wrong command lines, so it must stay
    // empty here.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

// Without this function GoogleTest would number the cases, and a failure would show an index
// instead of a name such as "loop_back".
std::string case_name(const ::testing::TestParamInfo<ArchiveCase>& info) { return info.param.name; }

// Archives without findings. Three sounds give 3 x 844 = 2532 bytes and 3 x 800 samples at 8000
// Hz, hence 0.300 seconds. The last case ends its chain with an empty sub-header, which must count
// neither as a second sound nor as trailing data.
INSTANTIATE_TEST_SUITE_P(
    Clean, ArchiveTest,
    ::testing::Values(
        ArchiveCase{"three_sounds",
                    sounds(3),
                    {"a.snd: 3 sounds, 2532 bytes of sound data, 0.300 seconds; 0 errors, 0 "
                     "warnings"},
                    0},
        ArchiveCase{"no_sound",
                    sounds(0),
                    {"a.snd: 0 sounds, 0 bytes of sound data, 0.000 seconds; 0 errors, 0 warnings"},
                    0},
        ArchiveCase{"ended_by_an_empty_sub_header",
                    th::make_snd({{0, 0, kWav}}, th::SndLayout{1, 0, -1, "", true}),
                    {"a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 0 "
                     "warnings"},
                    0}),
    case_name);

// Offsets follow from 512 plus 860 per sound: in repeated_numbers, sounds 3, 4 and 5 start at
// 2232, 3092 and 3952. In overlap, the data of sound 1 runs from 528 to 1372 but its next offset
// is 1352, so sound 2 covers its last 20 bytes. In overlap_with_the_header the sub-header starts
// at 500, 12 bytes before the header's 512 bytes end. In gap, the next offset 1382 skips 10 bytes
// after 1372. In trailing_data the empty sub-header takes 1372 to 1387, so the stray bytes lie at
// 1388.
INSTANTIATE_TEST_SUITE_P(
    Container, ArchiveTest,
    ::testing::Values(
        ArchiveCase{"not_snd",
                    "RIFF" + std::string(600, 'x'),
                    {"a.snd: error: header: not an SND file: no ElecbyteSnd signature",
                     "a.snd: 0 sounds, 0 bytes of sound data, 0.000 seconds; 1 error, 0 warnings"},
                    1},
        ArchiveCase{"signature_without_its_zero_byte",
                    edited(sounds(1), [](std::string& s) { s[11] = 'X'; }),
                    {"a.snd: error: header: not an SND file: no ElecbyteSnd signature",
                     "a.snd: 0 sounds, 0 bytes of sound data, 0.000 seconds; 1 error, 0 warnings"},
                    1},
        ArchiveCase{"header_cut_short",
                    th::make_snd_header(24).substr(0, 24),
                    {"a.snd: error: header: the header is cut short: 24 of 512 bytes",
                     "a.snd: 0 sounds, 0 bytes of sound data, 0.000 seconds; 1 error, 0 warnings"},
                    1},
        ArchiveCase{"offset_start_beyond_the_end",
                    th::make_snd_header(10000),
                    {"a.snd: error: header: the offset of the first sub-header, 10000, is beyond "
                     "the end of the file "
                     "(512 bytes)",
                     "a.snd: 0 sounds, 0 bytes of sound data, 0.000 seconds; 1 error, 0 warnings"},
                    1},
        ArchiveCase{"offset_next_beyond_the_end",
                    edited(sounds(1), [](std::string& s) { th::put_u32(s, 512, 5000); }),
                    {"a.snd: error: sound 1 (0,0) at offset 512: the offset of the next "
                     "sub-header, 5000, is beyond the "
                     "end of the file (1372 bytes)",
                     "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 1 error, 0 "
                     "warnings"},
                    1},
        ArchiveCase{"sub_header_cut_short",
                    sounds(1) + "abcdefgh",
                    {"a.snd: error: sound 1 (0,0) at offset 512: the sub-header at offset 1372 is "
                     "cut short: 8 of 16 bytes",
                     "a.snd: warning: sound 1 (0,0) at offset 512: 8 bytes at offset 1372 that no "
                     "sound covers (trailing data)",
                     "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 1 error, 1 "
                     "warning"},
                    1},
        ArchiveCase{"loop_back",
                    edited(sounds(2), [](std::string& s) { th::put_u32(s, 1372, 512); }),
                    {"a.snd: error: sound 2 (0,1) at offset 1372: the offset of the next "
                     "sub-header, 512, leads back to "
                     "sound 1 (0,0) at offset 512; the rest of the chain is ignored",
                     "a.snd: 2 sounds, 1688 bytes of sound data, 0.200 seconds; 1 error, 0 "
                     "warnings"},
                    1},
        ArchiveCase{"loop_to_itself",
                    edited(sounds(1), [](std::string& s) { th::put_u32(s, 512, 512); }),
                    {"a.snd: error: sound 1 (0,0) at offset 512: the offset of the next "
                     "sub-header, 512, leads back to "
                     "sound 1 (0,0) at offset 512; the rest of the chain is ignored",
                     "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 1 error, 0 "
                     "warnings"},
                    1},
        ArchiveCase{"sound_data_cut_short",
                    th::make_snd_header(512, 1) + sub(1372, 1000, 0, 0) + kWav,
                    {"a.snd: error: sound 1 (0,0) at offset 512: the sub-header claims 1000 bytes "
                     "of sound data; 844 follow before the end of the file",
                     "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 1 error, 0 "
                     "warnings"},
                    1},
        ArchiveCase{
            "chain_ended_by_a_sub_header_with_data",
            th::make_snd_header(512, 1) + sub(1372, 844, 0, 0) + kWav + sub(0, 844, 7, 7) + kWav,
            {"a.snd: warning: sound 1 (0,0) at offset 512: the sub-header at offset 1372 "
             "(7,7) ends the chain with a next offset of 0 and holds 844 bytes of sound data, "
             "which halvorn does not extract",
             "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 1 "
             "warning"},
            0},
        ArchiveCase{"count_differs",
                    th::make_snd({{0, 0, kWav}, {0, 1, kWav}}, th::SndLayout{1, 0, 5, ""}),
                    {"a.snd: warning: header: the header states 5 sounds; the chain holds 2",
                     "a.snd: 2 sounds, 1688 bytes of sound data, 0.200 seconds; 0 errors, 1 "
                     "warning"},
                    0},
        ArchiveCase{"repeated_numbers",
                    th::make_snd({{1, 1, kWav},
                                  {2, 2, kWav},
                                  {1, 1, kWav},
                                  {0xFFFFFFFF, 0, kWav},
                                  {0xFFFFFFFF, 0, kWav}}),
                    {"a.snd: warning: sound 3 (1,1) at offset 2232: repeats the group and sample "
                     "of sound 1 at offset 512: only one of them can be reached by its numbers",
                     "a.snd: warning: sound 5 (-1,0) at offset 3952: repeats the group and sample "
                     "of sound 4 at offset 3092: only one of them can be reached by its numbers",
                     "a.snd: 5 sounds, 4220 bytes of sound data, 0.500 seconds; 0 errors, 2 "
                     "warnings"},
                    0},
        ArchiveCase{
            "overlap",
            edited(th::make_snd_header(512, 2) + sub(1352, 844, 0, 0) + kWav,
                   [](std::string& s) { th::put_bytes(s, 1352, sub(2212, 844, 0, 1) + kWav); }),
            {"a.snd: warning: sound 2 (0,1) at offset 1352: overlaps sound 1 (0,0) at "
             "offset 512 by 20 bytes",
             "a.snd: 2 sounds, 1688 bytes of sound data, 0.200 seconds; 0 errors, 1 "
             "warning"},
            0},
        ArchiveCase{"overlap_with_the_header",
                    th::make_snd_header(500, 1).substr(0, 500) + sub(1360, 844, 0, 0) + kWav,
                    {"a.snd: warning: sound 1 (0,0) at offset 500: overlaps the header by 12 bytes",
                     "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 1 "
                     "warning"},
                    0},
        ArchiveCase{"gap",
                    th::make_snd_header(512, 2) + sub(1382, 844, 0, 0) + kWav + "0123456789" +
                        sub(2242, 844, 0, 1) + kWav,
                    {"a.snd: warning: sound 1 (0,0) at offset 512: 10 bytes at offset 1372 that "
                     "no sound covers (a gap)",
                     "a.snd: 2 sounds, 1688 bytes of sound data, 0.200 seconds; 0 errors, 1 "
                     "warning"},
                    0},
        ArchiveCase{
            "gap_after_the_header",
            th::make_snd_header(600, 1) + std::string(88, '\0') + sub(1460, 844, 0, 0) + kWav,
            {"a.snd: warning: header: 88 bytes at offset 512 that no sound covers (a gap)",
             "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 1 "
             "warning"},
            0},
        ArchiveCase{"trailing_data",
                    th::make_snd({{0, 0, kWav}}, th::SndLayout{1, 0, -1, "", true}) + "xyz",
                    {"a.snd: warning: sound 1 (0,0) at offset 512: 3 bytes at offset 1388 that no "
                     "sound covers (trailing data)",
                     "a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 1 "
                     "warning"},
                    0}),
    case_name);

// The WAV checks themselves are the chunk walker's; these rows show that
// its findings reach the lines with their sound.
const std::string kCutWav =
    th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body()) +
                           th::make_chunk("data", std::string(5200, 'x'), 6000),
                       6036);

// kCutWav holds 12 + 24 + 8 + 5200 = 5244 bytes, while its RIFF size of 6036 plus 8 claims 6044,
// so both the RIFF header and the data chunk are reported. Its playing time counts the bytes
// present: 5200 / 8000 = 0.650, and with three kWav 0.950 seconds. The float sound has 800 / 4 =
// 200 frames, or 0.025 seconds, and a coding other than PCM is a warning, not an error. "hello" is
// shorter than the 12 bytes of a RIFF/WAVE start, so the walker stops there.
INSTANTIATE_TEST_SUITE_P(
    Sounds, ArchiveTest,
    ::testing::Values(
        ArchiveCase{"data_chunk_cut_short",
                    th::make_snd({{0, 0, kWav}, {0, 1, kWav}, {0, 2, kWav}, {0, 3, kCutWav}}),
                    {"a.snd: error: sound 4 (0,3) at offset 3092: the RIFF header claims 6044 "
                     "bytes; the sound has 5244",
                     "a.snd: error: sound 4 (0,3) at offset 3092: the data chunk claims 6000 "
                     "bytes; 5200 follow",
                     "a.snd: 4 sounds, 7776 bytes of sound data, 0.950 seconds; 2 errors, 0 "
                     "warnings"},
                    1},
        ArchiveCase{"float_sound",
                    th::make_snd(
                        {{0, 0, th::make_wav(th::WavParams{3, 1, 8000, 32, std::string(800, 0)})}}),
                    {"a.snd: warning: sound 1 (0,0) at offset 512: IEEE float data (format code "
                     "3): not PCM",
                     "a.snd: 1 sound, 844 bytes of sound data, 0.025 seconds; 0 errors, 1 "
                     "warning"},
                    0},
        ArchiveCase{"not_a_wav",
                    th::make_snd({{0, 0, "hello"}}),
                    {"a.snd: error: sound 1 (0,0) at offset 512: not a RIFF/WAVE file: only 5 "
                     "bytes",
                     "a.snd: 1 sound, 5 bytes of sound data, 0.000 seconds; 1 error, 0 warnings"},
                    1}),
    case_name);

// The counts of the summary and of the header's sound count: the singular
// for one, the plural otherwise.
TEST(CheckSummary, OneIsSingular) {
    // The sounds are too short to be WAV files on purpose, so byte counts of 1 and 2 appear both
    // in the findings and in the summary. In the second archive, sound 2 starts at 512 + 16 + 2 =
    // 530. The order matters too: findings on the WAV data come first, then the header's sound
    // count, then repeated numbers. Zero takes the plural.
    const std::pair<std::string, Lines> rows[] = {
        {th::make_snd({{0, 0, "x"}}, th::SndLayout{1, 0, 2, ""}),
         {"a.snd: error: sound 1 (0,0) at offset 512: not a RIFF/WAVE file: only 1 byte",
          "a.snd: warning: header: the header states 2 sounds; the chain holds 1",
          "a.snd: 1 sound, 1 byte of sound data, 0.000 seconds; 1 error, 1 warning"}},
        {th::make_snd({{0, 0, "xy"}, {0, 0, "z"}}, th::SndLayout{1, 0, 1, ""}),
         {"a.snd: error: sound 1 (0,0) at offset 512: not a RIFF/WAVE file: only 2 bytes",
          "a.snd: error: sound 2 (0,0) at offset 530: not a RIFF/WAVE file: only 1 byte",
          "a.snd: warning: header: the header states 1 sound; the chain holds 2",
          "a.snd: warning: sound 2 (0,0) at offset 530: repeats the group and sample of sound 1 "
          "at offset 512: only one of them can be reached by its numbers",
          "a.snd: 2 sounds, 3 bytes of sound data, 0.000 seconds; 2 errors, 2 warnings"}},
        {sounds(0),
         {"a.snd: 0 sounds, 0 bytes of sound data, 0.000 seconds; 0 errors, 0 warnings"}},
    };
    // One directory serves every row; a.snd is written anew before each run.
    th::ScratchDir dir;
    for (const auto& [archive, out] : rows) {
        // The summary line tells the rows apart in a failure message, as the archives have no
        // names here.
        SCOPED_TRACE(out.back());
        th::write_file(dir / "a.snd", archive);
        EXPECT_EQ(th::split_lines(check(dir, {"a.snd"}).out), out);
    }
}

// ---- Several archives, read failures, exit status -----------------------------------------

const std::string kWarned = th::make_snd({{0, 0, kWav}}, th::SndLayout{1, 0, 3, ""});
// The header states 3 sounds for a chain of 1. That is a warning and nothing else, which makes
// w.snd the archive whose exit status depends on -W.
const std::string kWarnedLine =
    "w.snd: warning: header: the header states 3 sounds; the chain holds 1";
const std::string kWarnedSummary =
    "w.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 1 warning";
// A bare 512-byte header whose first sub-header would lie at 10000. It gives exactly one error and
// no sound, so b.snd stands for status 1 in the runs below.
const std::string kBroken = th::make_snd_header(10000);
const std::string kBrokenLine =
    "b.snd: error: header: the offset of the first sub-header, 10000, is beyond the end of the "
    "file (512 bytes)";
const std::string kBrokenSummary =
    "b.snd: 0 sounds, 0 bytes of sound data, 0.000 seconds; 1 error, 0 warnings";
// Belongs to c.snd, which holds sounds(1). The tests put it after a bad archive to show that the
// run went on.
const std::string kCleanSummary =
    "c.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 0 warnings";

// Gives each test its own directory with one archive per outcome: c.snd is clean, w.snd has a
// warning, b.snd an error. The names must match the prefixes in the expected lines above.
class CheckRun : public ::testing::Test {
protected:
    th::ScratchDir dir;
    void SetUp() override {
        th::write_file(dir / "c.snd", sounds(1));
        th::write_file(dir / "w.snd", kWarned);
        th::write_file(dir / "b.snd", kBroken);
        th::make_dir(dir / "sub");
    }
};

TEST_F(CheckRun, EveryArchiveInOrder) {
    th::RunResult r = check(dir, {"c.snd", "w.snd", "b.snd"});
    // Each archive's summary follows its own findings before the next archive begins; the clean
    // one prints its summary alone.
    EXPECT_EQ(th::split_lines(r.out),
              (Lines{kCleanSummary, kWarnedLine, kWarnedSummary, kBrokenLine, kBrokenSummary}));
    EXPECT_EQ(r.err, "");
    // One archive with an error is enough for status 1, whatever the others gave.
    EXPECT_EQ(r.status, 1);
}

// A file that cannot be read is reported on standard error with its reason,
// the archives after it are still checked, and status 2 wins over 1.
TEST_F(CheckRun, UnreadableFilesWinOverFindings) {
    // The missing file stands between the other two, so the output shows both that the earlier
    // findings are kept and that the later archive is still checked. b.snd alone would give status
    // 1.
    th::RunResult r = check(dir, {"b.snd", "missing.snd", "c.snd"});
    EXPECT_EQ(th::split_lines(r.out), (Lines{kBrokenLine, kBrokenSummary, kCleanSummary}));
    EXPECT_EQ(r.err, "Error: Can't read missing.snd: No such file or directory.\n");
    EXPECT_EQ(r.status, 2);
}

TEST_F(CheckRun, AFifoIsNoRegularFile) {
    // Nothing ever writes to this pipe. An ordinary open for reading would wait for a writer, so a
    // check that opened it that way would hang here instead of failing.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    th::RunResult r = check(dir, {"fifo", "c.snd"});
    EXPECT_EQ(th::split_lines(r.out), Lines{kCleanSummary});
    EXPECT_EQ(r.err, "Error: Can't read fifo: not a regular file.\n");
    EXPECT_EQ(r.status, 2);
}

TEST_F(CheckRun, StatusByOptions) {
    struct Row {
        std::vector<std::string> args;
        Lines out;
        int status;
    };
    // The same archive runs with and without -W to show that the option changes the status and not
    // the lines: w.snd gives 0, then 1. c.snd followed by -W shows that options may come after
    // files. With -q the warning of w.snd disappears, but -q with -W brings it back, so that a
    // status of 1 doesn't come without a printed reason.
    const Row rows[] = {
        {{"c.snd"}, {kCleanSummary}, 0},
        {{"w.snd"}, {kWarnedLine, kWarnedSummary}, 0},
        {{"-W", "w.snd"}, {kWarnedLine, kWarnedSummary}, 1},
        {{"c.snd", "-W"}, {kCleanSummary}, 0},
        // -q: errors only, no summary; under -W the warnings that count too.
        {{"-q", "c.snd", "w.snd", "b.snd"}, {kBrokenLine}, 1},
        {{"-q", "-W", "w.snd"}, {kWarnedLine}, 1},
        {{"-q", "w.snd"}, {}, 0},
    };
    for (const Row& row : rows) {
        // The rows run in a loop within one test, so the arguments are needed to tell which of
        // them failed.
        SCOPED_TRACE(::testing::PrintToString(row.args));
        th::RunResult r = check(dir, row.args);
        EXPECT_EQ(th::split_lines(r.out), row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, row.status);
    }
}

TEST_F(CheckRun, AFullStandardOutputFails) {
    th::RunOptions options;
    options.cwd = dir.path;
    // On Linux each write to /dev/full fails with ENOSPC. Output is usually buffered, so the
    // failure may show up only when the buffer is flushed, and a program that ignores that result
    // would end with 0 here.
    options.stdout_path = "/dev/full";
    th::RunResult r = th::run_check({"c.snd"}, options);
    EXPECT_EQ(r.err, "Error: Can't write to standard output.\n");
    // c.snd is clean and would give 0; losing its output must not look like success.
    EXPECT_EQ(r.status, 2);
}

// The banner and the usage text are checked too, and fail as a wrong
// command line does.
TEST_F(CheckRun, ScreensOnAFullStandardOutputFail) {
    th::RunOptions options;
    options.cwd = dir.path;
    options.stdout_path = "/dev/full";
    const std::string failed = "Error: Can't write output text to standard output.\n";
    // -v and --help normally end with 0, so their rows show that the failed write changes the
    // status. The empty command line and -x end with 2 anyway, and there the message is what
    // counts. For -x the complaint about the option comes first, as it goes to standard error, and
    // the usage text then fails on standard output.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"-v"}, failed},
        {{"--help"}, failed},
        {{}, failed},
        {{"-x"}, "Error: Unknown option '-x'.\n\n" + failed},
    };
    for (const auto& [args, err] : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        th::RunResult r = th::run_check(args, options);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, 2);
    }
}

// An archive larger than the read window: sounds whose headers straddle
// the window's end are read partly from the window and partly from the
// file, and still check clean.
TEST(CheckLarge, SoundsAcrossTheReadWindowCheckClean) {
    th::ScratchDir dir;
    std::vector<th::Sound> list;
    // The numbers i / 100 and i % 100 keep each pair of group and sample unique, so no repeat
    // warning arises. The length varies with i % 7, which moves the sub-headers to changing
    // distances, so they don't fall on a regular grid. The WAV files with odd data have no pad
    // byte: for 801 samples the walker steps to 846 in a file of 845 bytes and ends without a
    // finding.
    for (uint32_t i = 0; i < 3000; ++i)
        list.push_back({i / 100, i % 100,
                        th::make_wav(th::WavParams{1, 1, 8000, 8, std::string(800 + i % 7, 0)})});
    th::write_file(dir / "a.snd", th::make_snd(list));
    th::RunResult r = check(dir, {"a.snd"});
    EXPECT_EQ(th::split_lines(r.out),
              Lines{"a.snd: 3000 sounds, 2540994 bytes of sound data, 301.124 seconds; 0 errors, 0 "
                    "warnings"});
    EXPECT_EQ(r.status, 0);
}

// ---- Reads that fail ----------------------------------------------------------------------

// An archive on a file system whose reads of a chosen byte range fail with
// EIO: a failed read of bytes the check needs (the header, a sub-header, a
// sound's chunk headers) is a read failure, reported with its reason, and
// the next archive is still checked; bad sample data, never read, costs
// nothing.
struct ReadErrorCase {
    // Also the test's name in the list, so letters and digits only.
    const char* name;
    uint64_t bad_from;  // from the offset of the second sub-header, 1372
    // The range starts at bad_from and spans this many bytes: 4 from 1376 on covers 1376 to 1379.
    uint64_t bad_length;
    // True when the range touches bytes the check depends on. The archive then counts as
    // unreadable, with no summary of its own.
    bool fails;
};

// Prints the name, as for ArchiveCase, instead of a dump of the struct's bytes.
void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

// Each case builds the same four-sound archive and differs only in which of its bytes can't be
// read.
class CheckReadError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(CheckReadError, OnlyBytesTheCheckNeeds) {
    const ReadErrorCase& c = GetParam();
    // Sound 2 has 3000 bytes of samples; sound 3 lies past the first read
    // window.
    const std::string mid = th::make_wav(th::WavParams{1, 1, 8000, 8, std::string(3000, 1)});
    // 700 << 10 is 716,800 samples, 89.6 seconds at 8000 Hz.
    const std::string huge = th::make_wav(th::WavParams{1, 1, 8000, 8, std::string(700 << 10, 2)});
    th::ScratchDir dir;
    th::make_dir(dir / "mnt");
    th::FaultyFile file;
    file.name = "a.snd";
    // Sound 1 is kWav so that the second sub-header stays at 512 + 860 = 1372, the base of the
    // ranges in the table below. With 3044 bytes of WAV data, sound 2 ends at 4432.
    file.content = th::make_snd({{0, 0, kWav}, {0, 1, mid}, {0, 2, huge}, {0, 3, kWav}});
    file.bad_from = c.bad_from;
    file.bad_to = c.bad_from + c.bad_length;
    th::FaultyMount mount(dir / "mnt", file);
    // The faulty file system can't be mounted on every machine. The test is skipped with the
    // reason then, since without the mount it would prove nothing.
    if (!mount.error.empty()) GTEST_SKIP() << mount.error;
    // Lies outside the mount, so it stays readable whatever range is bad.
    th::write_file(dir / "c.snd", sounds(1));

    th::RunResult r = check(dir, {mount.path(), "c.snd"});
    if (c.fails) {
        // Nothing may be printed on standard output for the archive that failed, neither findings
        // nor a summary of the sounds read before the failure.
        EXPECT_EQ(r.out, kCleanSummary + "\n");
        EXPECT_EQ(r.err, "Error: Can't read " + mount.path() + ": Input/output error.\n");
        // A read failure outranks the clean result of c.snd.
        EXPECT_EQ(r.status, 2);
    } else {
        // kWav counts twice, as sounds 1 and 4. The time adds up from 0.1 + 0.375 + 89.6 + 0.1 =
        // 90.175 seconds, so a sound that was dropped because of the bad range would show.
        EXPECT_EQ(th::split_lines(r.out),
                  (Lines{mount.path() + ": 4 sounds, " +
                             std::to_string(2 * kWav.size() + mid.size() + huge.size()) +
                             " bytes of sound data, 90.175 seconds; 0 errors, 0 warnings",
                         kCleanSummary}));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The WAV data of sound 2 begins at 1372 + 16 = 1388. Byte 20 of it starts the body of the fmt
// chunk and byte 36 the header of the data chunk, both needed by the walker. Its samples run from
// 1388 + 44 = 1432 to 4431, so the 512 bad bytes from 2388 on lie wholly among them and must not
// matter.
INSTANTIATE_TEST_SUITE_P(
    ReadErrors, CheckReadError,
    ::testing::Values(ReadErrorCase{"Header", 100, 1, true},
                      ReadErrorCase{"SubHeader", 1372 + 4, 4, true},
                      ReadErrorCase{"ChunkHeaders", 1372 + 16 + 20, 8, true},
                      ReadErrorCase{"DataChunkHeader", 1372 + 16 + 36, 8, true},
                      ReadErrorCase{"SampleData", 1372 + 16 + 1000, 512, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- -l -----------------------------------------------------------------------------------

TEST(CheckList, OneLineOfThirteenFieldsBeforeEachSoundsFindings) {
    th::ScratchDir dir;
    // 88,200 bytes in frames of 2 x 2 = 4 bytes are 22,050 frames, exactly one second at 22,050
    // Hz. With its 44-byte header the file has 88,244 bytes.
    std::string stereo = th::make_wav(th::WavParams{1, 2, 22050, 16, std::string(88200, 0)});
    th::FmtFields extensible;
    extensible.bits_per_sample = 32;
    extensible.sample_rate = 48000;
    // Code 3, IEEE float, goes into the sub-format, while the fmt chunk's own code becomes 0xFFFE.
    // The row shows that code as 65534 and names both parts, "Extensible/IEEE float".
    extensible.extensible_sub_format = 3;
    std::string ext = th::make_riff_wave(th::make_chunk("fmt ", th::make_fmt_body(extensible)) +
                                         th::make_chunk("data", std::string(4800, 0)));
    // The second sound is no WAV file, so its fields from the format code on are dashes: the
    // number of fields stays at thirteen for a reader that splits on tabs. Offsets follow from the
    // lengths: 512 + 16 + 88244 = 88772, then 88772 + 16 + 4 = 88792. The third file has a 40-byte
    // fmt body, hence 12 + 48 + 8 + 4800 = 4868 bytes, and 4800 / 4 = 1200 frames.
    th::write_file(dir / "a.snd",
                   th::make_snd({{3, 7, stereo}, {0xFFFFFFFF, 2, "junk"}, {1, 1, ext}}));
    th::RunResult r = check(dir, {"-l", "a.snd"});
    EXPECT_EQ(th::split_lines(r.out),
              (Lines{"a.snd\t1\t3\t7\t512\t88244\t1\tPCM/uncompressed\t2\t16\t22050\t22050\t1.000",
                     "a.snd\t2\t-1\t2\t88772\t4\t-\t-\t-\t-\t-\t-\t-",
                     "a.snd: error: sound 2 (-1,2) at offset 88772: not a RIFF/WAVE file: only 4 "
                     "bytes",
                     "a.snd\t3\t1\t1\t88792\t4868\t65534\tExtensible/IEEE "
                     "float\t1\t32\t48000\t1200\t0.025",
                     "a.snd: warning: sound 3 (1,1) at offset 88792: IEEE float data (format code "
                     "3): not PCM",
                     "a.snd: warning: sound 3 (1,1) at offset 88792: a WAVE_FORMAT_EXTENSIBLE "
                     "header (sub-format IEEE float): some engines do not read it",
                     "a.snd: 3 sounds, 93116 bytes of sound data, 1.025 seconds; 1 error, 2 "
                     "warnings"}));
    // The status comes from the error of the second sound; -l doesn't change it.
    EXPECT_EQ(r.status, 1);
}

// Under -q, with no summary to follow, the rows of several archives are
// told apart by their first field: the archive's path as printed in the
// findings, as typed or as found in a directory.
TEST(CheckList, EachRowNamesItsArchive) {
    th::ScratchDir dir;
    th::make_dir(dir / "d");
    th::write_file(dir / "a.snd", sounds(1));
    th::write_file(dir / "d/b.snd", sounds(2));
    th::RunResult r = check(dir, {"-l", "-q", "a.snd", "d"});
    // The part of a row that is the same for each kWav: length, format code, name, channels, bits,
    // rate, frames and seconds. Archive, sound number, group, sample and offset come before it.
    const std::string row = "\t844\t1\tPCM/uncompressed\t1\t8\t8000\t800\t0.100";
    // -q drops the summaries but keeps the rows of -l.
    EXPECT_EQ(th::split_lines(r.out),
              (Lines{"a.snd\t1\t0\t0\t512" + row, "d/b.snd\t1\t0\t0\t512" + row,
                     "d/b.snd\t2\t0\t1\t1372" + row}));
    EXPECT_EQ(r.status, 0);
}

// ---- Directories ----------------------------------------------------------------------------

// A directory is searched at any depth for files whose names end in
// ".snd" in any case, checked in the byte order of their whole paths (so
// "b-c.snd" and "b.snd" come before "b/x.snd", "KFM2" before "kfm"); links
// to directories below it are not followed, links to files are; a file
// named on the command line is checked whatever its name.
class CheckDirectory : public ::testing::Test {
protected:
    th::ScratchDir dir;
    void SetUp() override {
        // Parents come before their children, as each call makes one directory. chars/dir.snd is a
        // directory despite its name: it must be searched, not opened as an archive.
        for (const char* d :
             {"chars", "chars/b", "chars/kfm", "chars/empty", "chars/dir.snd", "other"})
            th::make_dir(dir / d);
        for (const char* f : {"chars/b.snd", "chars/b-c.Snd", "chars/b/x.snd", "chars/kfm/kfm.snd",
                              "chars/kfm/KFM2.SND", "chars/dir.snd/y.snd", "other/o.snd"})
            th::write_file(dir / f, sounds(1));
        // This file and the .wav below must be passed over by a search; FilesFoundInOrder names
        // them directly to show that they are checked then.
        th::write_file(dir / "chars/notes.txt", "notes");
        th::write_file(dir / "chars/kfm/0000000000.wav", kWav);
        // A relative target is resolved from the directory that holds the link, so ../other leads
        // from chars to the directory beside it. The link is there to be left alone by a search of
        // chars, while alias.snd, a link to a file, must be checked.
        ASSERT_EQ(symlink("../other", (dir / "chars/link").c_str()), 0);
        ASSERT_EQ(symlink("../other/o.snd", (dir / "chars/alias.snd").c_str()), 0);
    }
};

// Fits any path that holds sounds(1), as each .snd file of this fixture does.
std::string clean_summary(const std::string& path) {
    return path + ": 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 0 warnings";
}

TEST_F(CheckDirectory, FilesFoundInOrder) {
    // In byte order "-" (0x2D) comes before "." (0x2E) and "." before "/" (0x2F), which puts
    // b-c.Snd, b.snd and b/x.snd in this order. Sorting directory by directory would give another
    // result. chars/link/o.snd is absent because the link isn't followed.
    const Lines tree = {clean_summary("chars/alias.snd"),     clean_summary("chars/b-c.Snd"),
                        clean_summary("chars/b.snd"),         clean_summary("chars/b/x.snd"),
                        clean_summary("chars/dir.snd/y.snd"), clean_summary("chars/kfm/KFM2.SND"),
                        clean_summary("chars/kfm/kfm.snd")};
    // A warning on standard error, not a finding: the status stays 0, and -q silences it.
    const std::string no_snd = "Warning: No file whose name ends in .snd in chars/empty.\n";
    struct Row {
        std::vector<std::string> args;
        Lines out;
        std::string err;
        int status;
    };
    // "chars/" must give the same paths as "chars", without a doubled slash. The text file and the
    // WAV file are named directly, so their extension doesn't spare them and they fail on the
    // missing signature.
    const Row rows[] = {
        {{"chars"}, tree, "", 0},
        {{"chars/"}, tree, "", 0},
        // Named on the command line, a link to a directory is followed.
        {{"chars/link"}, {clean_summary("chars/link/o.snd")}, "", 0},
        // The arguments in their order, each directory's files in theirs.
        {{"chars/kfm", "chars/b.snd"},
         {clean_summary("chars/kfm/KFM2.SND"), clean_summary("chars/kfm/kfm.snd"),
          clean_summary("chars/b.snd")},
         "",
         0},
        {{"chars/notes.txt"},
         {"chars/notes.txt: error: header: not an SND file: no ElecbyteSnd signature",
          "chars/notes.txt: 0 sounds, 0 bytes of sound data, 0.000 seconds; 1 error, 0 "
          "warnings"},
         "",
         1},
        {{"chars/empty"}, {}, no_snd, 0},
        {{"-q", "chars/empty"}, {}, "", 0},
        {{"chars/kfm/0000000000.wav"},
         {"chars/kfm/0000000000.wav: error: header: not an SND file: no ElecbyteSnd signature",
          "chars/kfm/0000000000.wav: 0 sounds, 0 bytes of sound data, 0.000 seconds; 1 error, 0 "
          "warnings"},
         "",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        th::RunResult r = check(dir, row.args);
        EXPECT_EQ(th::split_lines(r.out), row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
    }
}

// An absolute path is kept as typed, each name below it joined by one "/".
TEST_F(CheckDirectory, AbsolutePaths) {
    // The argument ends in a slash already; the expected path shows that no second one is added.
    th::RunResult r = check(dir, {dir / "chars/b/"});
    EXPECT_EQ(th::split_lines(r.out), Lines{clean_summary(dir / "chars/b/x.snd")});
    EXPECT_EQ(r.status, 0);
}

// A directory met twice, here through a bind mount, is searched once, under
// the first of its paths.
TEST_F(CheckDirectory, ADirectoryMetTwiceIsSearchedOnce) {
    // "chars/bind" sorts before "chars/kfm", so the two files must appear under bind and not again
    // under kfm.
    th::make_dir(dir / "chars/bind");
    th::RunOptions options;
    options.cwd = dir.path;
    const std::string from = dir / "chars/kfm", to = dir / "chars/bind";
    // The setup runs in the child, in a mount namespace of its own, so the bind mount never shows
    // in the test's process. Making the whole tree private first keeps the mount from spreading
    // back where mounts are shared. The paths are captured by value, and _exit leaves at once with
    // a status that the test recognizes as a failed setup.
    options.in_child = [from, to] {
        if (!th::own_mount_namespace() ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(th::kNoSetup);
    };
    th::RunResult r = th::run_check({"chars"}, options);
    // Creating a mount namespace usually needs privileges, so a refusal skips the test instead of
    // failing it.
    if (r.status == th::kNoSetup) GTEST_SKIP() << "no mount namespace to bind a directory in";
    EXPECT_EQ(th::split_lines(r.out),
              (Lines{clean_summary("chars/alias.snd"), clean_summary("chars/b-c.Snd"),
                     clean_summary("chars/b.snd"), clean_summary("chars/b/x.snd"),
                     clean_summary("chars/bind/KFM2.SND"), clean_summary("chars/bind/kfm.snd"),
                     clean_summary("chars/dir.snd/y.snd")}));
    EXPECT_EQ(r.status, 0);
}

// A file found that cannot be read (a dangling link, a pipe) is reported
// as one named on the command line is, and the walk goes on.
TEST_F(CheckDirectory, FilesFoundThatCannotBeRead) {
    // The target doesn't exist in chars/b, so following the link gives "No such file or
    // directory". Both bad names end in .snd, otherwise the search would pass them over silently.
    ASSERT_EQ(symlink("nowhere.snd", (dir / "chars/b/dangling.snd").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "chars/b/fifo.snd").c_str(), 0600), 0);
    th::RunResult r = check(dir, {"chars/b"});
    EXPECT_EQ(th::split_lines(r.out), Lines{clean_summary("chars/b/x.snd")});
    EXPECT_EQ(r.err,
              "Error: Can't read chars/b/dangling.snd: No such file or directory.\n"
              "Error: Can't read chars/b/fifo.snd: not a regular file.\n");
    EXPECT_EQ(r.status, 2);
}

// A directory that cannot be read, below the one named or named itself, is
// reported with its reason and the rest is still checked: status 2. Root
// reads every directory: then the check runs as nobody.
TEST_F(CheckDirectory, UnreadableDirectories) {
    th::make_dir(dir / "chars/locked");
    th::write_file(dir / "chars/locked/z.snd", sounds(1));
    // With mode 0 neither listing the directory nor reaching z.snd in it is possible for an
    // ordinary user.
    ASSERT_EQ(chmod((dir / "chars/locked").c_str(), 0), 0);
    th::RunOptions options;
    options.cwd = dir.path;
    if (geteuid() == 0) {
        // The scratch directory may be closed to others, and nobody has to pass through it to
        // reach the archives.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        options.in_child = [] {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. Keeping root's groups could leave it access that the test means to take
            // away.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(th::kNoSetup);
        };
    }
    th::RunResult r = th::run_check({"chars/kfm", "chars", "chars/locked"}, options);
    // 127 is the customary status when a program can't be started, for example when nobody has no
    // access to its directory.
    if (r.status == th::kNoSetup || r.status == 127) GTEST_SKIP() << "cannot run as nobody";
    // These two files are expected twice, from chars/kfm and again as part of chars: a directory
    // is searched once within an argument, but a later argument starts afresh. chars/locked is
    // likewise reported twice, first as met below chars and then as named itself.
    const Lines kfm = {clean_summary("chars/kfm/KFM2.SND"), clean_summary("chars/kfm/kfm.snd")};
    Lines out = kfm;
    for (const char* f : {"chars/alias.snd", "chars/b-c.Snd", "chars/b.snd", "chars/b/x.snd",
                          "chars/dir.snd/y.snd"})
        out.push_back(clean_summary(f));
    out.insert(out.end(), kfm.begin(), kfm.end());
    EXPECT_EQ(th::split_lines(r.out), out);
    EXPECT_EQ(r.err,
              "Error: Can't read chars/locked: Permission denied.\n"
              "Error: Can't read chars/locked: Permission denied.\n");
    EXPECT_EQ(r.status, 2);
}

// ---- The command line -----------------------------------------------------------------------

const std::string kBanner = std::string("Halvorn-check version ") + HALVORN_VERSION +
                            " - checks Mugen SND archives for sounds the engines will not play\n";
const char* const kCheckUsage =
    "Usage:\thalvorn-check [options] snd_file|def_file|directory...\n"
    "where options can be :\n"
    "\t-l: list every sound, and every sound a character plays, on a line of tab-separated "
    "fields\n"
    "\t-L: measure every sound's loudness and peaks, on a line of tab-separated fields\n"
    "\t-q: print errors only, and no summary\n"
    "\t-W: count warnings as errors for the exit status\n"
    "\t-c filename: the engine's common.snd, for the F sounds of a character (default: "
    "data/common.snd above it)\n"
    "\t-v: display program version (also --version)\n"
    "\t-h: display this help screen (also --help)\n";

TEST(CheckCommandLine, Screens) {
    struct Row {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const std::string both = kBanner + kCheckUsage;
    // The same screen ends with 0 when asked for and with 2 when no file was given, even if
    // options were. The version wins over files on either side of it. An unknown option prints its
    // message on standard error, with an empty line after it, and the usage without the banner.
    // "-lq" shows that short options can't be joined.
    const Row rows[] = {
        {{}, both, "", 2},
        {{"-l", "-q"}, both, "", 2},
        {{"-h"}, both, "", 0},
        {{"--help"}, both, "", 0},
        {{"-v"}, kBanner, "", 0},
        {{"--version", "a.snd"}, kBanner, "", 0},
        {{"a.snd", "-v"}, kBanner, "", 0},
        {{"-x", "a.snd"}, kCheckUsage, "Error: Unknown option '-x'.\n\n", 2},
        {{"-lq", "a.snd"}, kCheckUsage, "Error: Unknown option '-lq'.\n\n", 2},
        {{"--list", "a.snd"}, kCheckUsage, "Error: Unknown option '--list'.\n\n", 2},
    };
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", sounds(1));
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        th::RunResult r = check(dir, row.args);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
    }
}

// The archive is read, never written.
TEST(CheckCommandLine, ChangesNoFile) {
    th::ScratchDir dir;
    // The second sub-header points back to the first, so the run meets a damaged chain, where a
    // tool might be tempted to repair something.
    const std::string archive =
        edited(sounds(2), [](std::string& s) { th::put_u32(s, 1372, 512); });
    th::write_file(dir / "a.snd", archive);
    // Taken after the archive is written and before the run. It covers the whole directory, so a
    // file left behind by the check would show as well.
    th::Files before = th::snapshot(dir.path);
    th::RunResult r = check(dir, {"-l", "a.snd"});
    // Proves that the check did run and found the loop; an early failure would leave the files
    // unchanged too.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(th::snapshot(dir.path), before);
}

}  // namespace
