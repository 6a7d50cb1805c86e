// Black-box tests of the output text: the listing that every completed run
// writes to standard output or to the -o file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "halvorn_version.h"
#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// Closes the expected listings. They are compared as whole vectors, so a program that stops early
// or writes anything after this line fails the test.
const char* const kEnd = "; End of output text";
// option_lines compares whole lines with this text to find where the option block starts. The
// comparison is between std::string and const char*, so it looks at characters, not at pointers.
const char* const kOptionsHeading = "; With the following option(s):";
// The details line naming the version that extracted the archive.
const std::string kExtractedWith =
    std::string("; Extracted with Halvorn version ") + HALVORN_VERSION;

// The line of the date and time as ctime lays it out, behind "; ".
const std::regex kDateLine(
    "; (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");

// Replaces every "{abs}" in `text` by `dir` + "/".
std::string with_abs(std::string text, const std::string& dir) {
    const std::string token = "{abs}";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
        text.replace(at, token.size(), dir + "/");
        // Moves behind the inserted text before searching on, so a directory whose own name held
        // the token would not be expanded again. With "{abs}voices.snd" and the directory
        // "/tmp/a", the text becomes "/tmp/a/voices.snd" and `at` goes from 0 to 7.
        at += dir.size() + 1;
    }
    return text;
}

// The inner call picks the overload above because `l` is a std::string. Lines without the token
// come through unchanged, so expectations with and without absolute paths can share this path.
Lines with_abs(const Lines& lines, const std::string& dir) {
    Lines result;
    for (const std::string& l : lines) result.push_back(with_abs(l, dir));
    return result;
}

// The lines of `text`, with the date line of the extraction details (if any)
// replaced by "<date>" after checking its layout.
Lines lines_masking_date(const std::string& text) {
    Lines lines = th::split_lines(text);
    // The loop variable is a non-const reference because the mask has to land in the vector
    // itself.
    for (std::string& l : lines) {
        // regex_match needs the whole line to fit. A day written "05" instead of " 5", or trailing
        // text, leaves the line as it was, and the later comparison with "<date>" then fails and
        // shows it.
        if (std::regex_match(l, kDateLine)) l = "<date>";
    }
    return lines;
}

// The option lines of the extraction details: from the line after
// "; With the following option(s):" up to the line ";" that closes them.
Lines option_lines(const Lines& lines) {
    Lines result;
    size_t i = 0;
    while (i < lines.size() && lines[i] != kOptionsHeading) ++i;
    // The first ++i steps over the heading. If the heading was not found, `i` already equals the
    // size, the loop does not run and the result is empty. The closing ";" is kept, so a block
    // that lacks it runs on to the end of the listing and differs from the expectation.
    for (++i; i < lines.size(); ++i) {
        result.push_back(lines[i]);
        if (lines[i] == ";") break;
    }
    return result;
}

// Two sounds (0,0) and (0,1), the archive of most tests here.
std::string two_sound_snd(const std::string& comment = std::string()) {
    // Fields not set here keep the defaults of SndLayout, which the tests expect to show as ";
    // ElecbyteSnd 1.0" and "; 2 sounds". With the default empty comment the listing has no comment
    // lines.
    th::SndLayout layout;
    layout.comment = comment;
    return th::make_snd({{0, 0, th::make_wav()}, {0, 1, th::make_wav()}}, layout);
}

// ---- Path forms --------------------------------------------------------------

struct PathFormCase {
    // Becomes the last part of the test's name through the lambda at the instantiation, so it must
    // be unique in the suite and consist of letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // before the SND name
    // Holds the SND line and the entries; the test body appends the closing lines, which are the
    // same in each case.
    Lines expected;                 // "{abs}" stands for the current directory + "/"
};

// A case shows as its name in the test list.
void PrintTo(const PathFormCase& c, std::ostream* out) { *out << c.name; }

// Carries no state of its own. The test body makes a fresh scratch directory per case, so cases
// cannot see one another's files.
class PathFormTest : public ::testing::TestWithParam<PathFormCase> {};

// Runs the program inside the scratch directory with the SND file given by its bare name, so a
// prefix in the listing can come from the options alone.
TEST_P(PathFormTest, SndLineAndEntriesUseTheForm) {
    const PathFormCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "voices.snd", two_sound_snd());
    std::vector<std::string> args = c.args;
    args.push_back("voices.snd");
    th::RunResult r = th::run_halvorn(args, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The comparison is textual, so dir.path has to be spelled the way the program prints its
    // current directory.
    Lines expected = with_abs(c.expected, dir.path);
    // No case here passes -e and the archive has no comment, so these three lines follow the last
    // entry directly.
    for (const char* tail : {"; ElecbyteSnd 1.0", "; 2 sounds", kEnd}) expected.push_back(tail);
    EXPECT_EQ(th::split_lines(r.out), expected);
}

// A sound takes three lines: path, group and sample. The file name joins group and sample padded
// to five digits, so (0,1) gives 0000000001.wav. The -d option puts "voices/" in front, taken from
// voices.snd. The extracting cases expect the same lines as their counterparts without -i, and
// they also vary the order of -p and -d.
INSTANTIATE_TEST_SUITE_P(
    Output, PathFormTest,
    ::testing::Values(
        PathFormCase{
            "plain", {}, {"voices.snd", "0000000000.wav", "0", "0", "0000000001.wav", "0", "1"}},
        PathFormCase{"subdir",
                     {"-d"},
                     {"voices/voices.snd", "voices/0000000000.wav", "0", "0",
                      "voices/0000000001.wav", "0", "1"}},
        PathFormCase{
            "absolute",
            {"-p"},
            {"{abs}voices.snd", "{abs}0000000000.wav", "0", "0", "{abs}0000000001.wav", "0", "1"}},
        PathFormCase{"subdir_absolute",
                     {"-d", "-p"},
                     {"{abs}voices/voices.snd", "{abs}voices/0000000000.wav", "0", "0",
                      "{abs}voices/0000000001.wav", "0", "1"}},
        PathFormCase{"subdir_absolute_extracting",
                     {"-p", "-i", "-d"},
                     {"{abs}voices/voices.snd", "{abs}voices/0000000000.wav", "0", "0",
                      "{abs}voices/0000000001.wav", "0", "1"}},
        PathFormCase{"plain_extracting",
                     {"-i"},
                     {"voices.snd", "0000000000.wav", "0", "0", "0000000001.wav", "0", "1"}}),
    [](const ::testing::TestParamInfo<PathFormCase>& info) { return info.param.name; });

// The listing's paths lie in the current directory, so under -p they carry the
// current directory also when the SND file is elsewhere; the details name the
// file that was read.
TEST(OutputPaths, FromAnotherDirectoryAbsolutePathIsTheCurrentDirectory) {
    th::ScratchDir dir;
    th::make_dir(dir / "data");
    th::make_dir(dir / "work");
    th::write_file(dir / "data/voices.snd", two_sound_snd());
    // The program runs in "work" and reaches the archive through "..", which keeps the current
    // directory and the archive's directory apart. If both were the same, a mix-up of the two
    // would go unnoticed.
    th::RunResult r = th::run_halvorn({"-p", "-d", "-e", "../data/voices.snd"}, dir / "work");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Prefix for the listing's paths, while the details line below starts with dir.path + "/data".
    // That line has no ".." in it although the argument did, so the path is expected in resolved
    // form.
    const std::string work = dir / "work";
    Lines expected = {work + "/voices/voices.snd",
                      work + "/voices/0000000000.wav",
                      "0",
                      "0",
                      work + "/voices/0000000001.wav",
                      "0",
                      "1",
                      "; " + dir.path + "/data/voices.snd",
                      kExtractedWith,
                      "<date>",
                      kOptionsHeading,
                      ";\t- Create subdirectory for WAV files",
                      ";\t- Use absolute paths",
                      ";\t- Display extraction details in output text",
                      ";",
                      "; ElecbyteSnd 1.0",
                      "; 2 sounds",
                      kEnd};
    EXPECT_EQ(lines_masking_date(r.out), expected);
}

TEST(OutputPaths, ThroughASymbolicLinkTheTargetIsNamed) {
    th::ScratchDir dir;
    th::make_dir(dir / "data");
    th::write_file(dir / "data/real.snd", two_sound_snd());
    // The target is relative, so it is resolved from the directory that holds the link. ASSERT
    // ends the test here on failure, since the run would have no archive to read.
    ASSERT_EQ(symlink("data/real.snd", (dir / "link.snd").c_str()), 0);
    th::RunResult r = th::run_halvorn({"-e", "link.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Lines lines = lines_masking_date(r.out);
    // Guards the indexing below: without it, a short listing would be read past its end instead of
    // being reported as a failure.
    ASSERT_GE(lines.size(), 9u);
    // The name comes from the link's target, not from the argument "link.snd". It has no directory
    // because neither -d nor -p is given.
    EXPECT_EQ(lines[0], "real.snd");
    // Index 7 is the first details line: one SND line plus two sounds of three lines each take
    // indexes 0 to 6.
    EXPECT_EQ(lines[7], "; " + dir.path + "/data/real.snd");
}

TEST(OutputPaths, SubdirWithoutExtractionStillShapesThePaths) {
    th::ScratchDir dir;
    th::write_file(dir / "voices.snd", two_sound_snd());
    th::RunResult r = th::run_halvorn({"-d", "-e", "voices.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The option block has no line for creating WAV files, since -i is absent, yet the paths above
    // it already carry "voices/".
    Lines expected = {"voices/voices.snd",
                      "voices/0000000000.wav",
                      "0",
                      "0",
                      "voices/0000000001.wav",
                      "0",
                      "1",
                      "; " + dir.path + "/voices.snd",
                      kExtractedWith,
                      "<date>",
                      kOptionsHeading,
                      ";\t- Create subdirectory for WAV files",
                      ";\t- Display extraction details in output text",
                      ";",
                      "; ElecbyteSnd 1.0",
                      "; 2 sounds",
                      kEnd};
    EXPECT_EQ(lines_masking_date(r.out), expected);
    // Nothing was created: no directory, no WAV file.
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"voices.snd"});
}

// ---- Empty chain --------------------------------------------------------------

TEST(OutputEmptyChain, WithoutDetailsOnlyTheFrame) {
    th::ScratchDir dir;
    th::SndLayout layout;
    layout.comment = "hello";
    th::write_file(dir / "empty.snd", th::make_snd({}, layout));
    th::RunResult r = th::run_halvorn({"empty.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compared as one raw string rather than as split lines, so the line feeds, including the last
    // one, are part of the check.
    EXPECT_EQ(r.out, "empty.snd\n; ElecbyteSnd 1.0\n; 0 sounds\n; hello\n; End of output text\n");
}

TEST(OutputEmptyChain, DetailsStandBetweenSndLineAndSummary) {
    th::ScratchDir dir;
    th::SndLayout layout;
    layout.comment = "hello";
    th::write_file(dir / "empty.snd", th::make_snd({}, layout));
    th::RunResult r = th::run_halvorn({"-e", "empty.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // With no entries the details move up directly behind the SND line, so the archive's path
    // stands at index 1 here instead of index 7 as with two sounds.
    Lines expected = {"empty.snd",
                      "; " + dir.path + "/empty.snd",
                      kExtractedWith,
                      "<date>",
                      kOptionsHeading,
                      ";\t- Display extraction details in output text",
                      ";",
                      "; ElecbyteSnd 1.0",
                      "; 0 sounds",
                      "; hello",
                      kEnd};
    EXPECT_EQ(lines_masking_date(r.out), expected);
}

// ---- Extraction details: option lines ------------------------------------------------

struct DetailsCase {
    const char* name;
    std::vector<std::string> args;  // -e and the SND name are added
    // Must name the same file as the -o in `args`, because the test reads the listing back from
    // there. Null means that the listing is taken from standard output.
    const char* output;             // the -o file the listing goes to, or null
    Lines expected;                 // option lines; "{abs}": the current directory + "/"
};

// A case shows as its name in the test list.
void PrintTo(const DetailsCase& c, std::ostream* out) { *out << c.name; }

// An empty fixture that ties the test body to the DetailsCase parameter.
class DetailsOptionsTest : public ::testing::TestWithParam<DetailsCase> {};

TEST_P(DetailsOptionsTest, OneLinePerOptionInFixedOrder) {
    const DetailsCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "voices.snd", two_sound_snd());
    std::vector<std::string> args = c.args;
    args.push_back("-e");
    args.push_back("voices.snd");
    th::RunResult r = th::run_halvorn(args, dir.path);
    // The messages are attached to the failure output but not compared, so a wrong status can be
    // explained from the test log.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = r.out;
    if (c.output) {
        // With -o the listing must go to the file instead of standard output, not to both.
        EXPECT_EQ(r.out, "");
        text = th::read_file(dir / c.output);
    }
    // The date needs no masking here: it stands before the options heading, and option_lines drops
    // everything up to and including that heading.
    EXPECT_EQ(option_lines(th::split_lines(text)), with_abs(c.expected, dir.path));
}

// These constants serve the tests from here on, while the full listings above and the worked
// example spell the same texts out. A change of wording in the program has to be made in both
// places.
const char* const kOptI = ";\t- Create WAV files";
const char* const kOptD = ";\t- Create subdirectory for WAV files";
const char* const kOptP = ";\t- Use absolute paths";
const char* const kOptF = ";\t- Display sound format in output text";
const char* const kOptS = ";\t- Sort WAV files in output text";
const char* const kOptE = ";\t- Display extraction details in output text";

// The option lines follow a fixed order whatever the command line says: -i, -d, -o, -w, -p, -f,
// -s, -e. The scrambled case shows it: -s is given first but its line comes next to last, and -i
// is given last of `args` but its line comes first.
INSTANTIATE_TEST_SUITE_P(
    Output, DetailsOptionsTest,
    ::testing::Values(DetailsCase{"details_only", {}, nullptr, {kOptE, ";"}},
                      DetailsCase{"extract", {"-i"}, nullptr, {kOptI, kOptE, ";"}},
                      DetailsCase{"subdir_without_extract", {"-d"}, nullptr, {kOptD, kOptE, ";"}},
                      DetailsCase{
                          "extract_subdir", {"-d", "-i"}, nullptr, {kOptI, kOptD, kOptE, ";"}},
                      DetailsCase{"output_file",
                                  {"-o", "out.txt"},
                                  "out.txt",
                                  {";\t- Save output text into {abs}out.txt", kOptE, ";"}},
                      DetailsCase{"messages_file",
                                  {"-w", "diag.txt"},
                                  nullptr,
                                  {";\t- Save diagnostic messages into {abs}diag.txt", kOptE, ";"}},
                      DetailsCase{"absolute", {"-p"}, nullptr, {kOptP, kOptE, ";"}},
                      DetailsCase{"format", {"-f"}, nullptr, {kOptF, kOptE, ";"}},
                      DetailsCase{"sort", {"-s"}, nullptr, {kOptS, kOptE, ";"}},
                      DetailsCase{"all_in_scrambled_order",
                                  {"-s", "-w", "diag.txt", "-f", "-p", "-o", "out.txt", "-d", "-i"},
                                  "out.txt",
                                  {kOptI, kOptD, ";\t- Save output text into {abs}out.txt",
                                   ";\t- Save diagnostic messages into {abs}diag.txt", kOptP, kOptF,
                                   kOptS, kOptE, ";"}}),
    [](const ::testing::TestParamInfo<DetailsCase>& info) { return info.param.name; });

// The -o and -w lines name the files' canonical paths: through a symbolic
// link, the file the link leads to.
TEST(OutputDetails, OutputAndMessagesFilesThroughLinksAreNamedCanonically) {
    th::ScratchDir dir;
    th::write_file(dir / "voices.snd", two_sound_snd());
    th::make_dir(dir / "real");
    // The targets exist beforehand with other content, so the run has to overwrite existing files
    // through their links.
    th::write_file(dir / "real/out.txt", "old");
    th::write_file(dir / "real/diag.txt", "old");
    ASSERT_EQ(symlink("real/out.txt", (dir / "out.lnk").c_str()), 0);
    ASSERT_EQ(symlink("real/diag.txt", (dir / "diag.lnk").c_str()), 0);
    th::RunResult r =
        th::run_halvorn({"-o", "out.lnk", "-w", "diag.lnk", "-e", "voices.snd"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // Reads the link's target directly. If the program replaced out.lnk by a new file,
    // real/out.txt would still hold "old" and option_lines would return nothing. The parentheses
    // around the Lines value keep the macro from splitting it at the commas inside the braces.
    EXPECT_EQ(
        option_lines(th::split_lines(th::read_file(dir / "real/out.txt"))),
        (Lines{";\t- Save output text into " + dir.path + "/real/out.txt",
               ";\t- Save diagnostic messages into " + dir.path + "/real/diag.txt", kOptE, ";"}));
}

// ---- Extraction details: the date line --------------------------------------------------

TEST(OutputDetails, DateLineHasTheCtimeLayoutAndTheCurrentTime) {
    th::ScratchDir dir;
    th::write_file(dir / "voices.snd", two_sound_snd());
    // Taken before and after the run, these two times bracket the moment at which the program can
    // have made its stamp.
    std::time_t before = std::time(nullptr);
    th::RunResult r = th::run_halvorn({"-e", "voices.snd"}, dir.path);
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0);
    // Split without masking, because this test needs the date line's real text.
    Lines lines = th::split_lines(r.out);
    // Index 10 is the highest one read below. The entries fill 0 to 6, the archive's path is 7,
    // then come version, date and heading.
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[8], kExtractedWith);
    EXPECT_EQ(lines[10], kOptionsHeading);
    const std::string date_line = lines[9];
    ASSERT_TRUE(std::regex_match(date_line, kDateLine)) << "[" << date_line << "]";
    // Drops the leading "; " so that the bare ctime text remains.
    const std::string stamp = date_line.substr(2);
    EXPECT_EQ(stamp.size() + 1, 25u);  // ctime's 24 characters and its line feed

    // Zeroed first because strptime sets just the fields its format names and leaves the rest as
    // they were.
    std::tm tm{};
    // strptime returns null when the text does not fit and otherwise the first character it did
    // not use. A zero byte there means that the whole stamp was read.
    const char* end = strptime(stamp.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(*end, '\0');
    // A negative value makes mktime work out whether daylight saving time applies. The zero left
    // by the initialisation would claim standard time and put a summer stamp an hour off.
    tm.tm_isdst = -1;
    std::time_t stamped = std::mktime(&tm);
    // mktime reads the fields as local time, so in a zone away from UTC a stamp written in UTC
    // would miss this window. The minute of slack on either side keeps small clock differences
    // from failing the test.
    EXPECT_GE(stamped, before - 60);
    EXPECT_LE(stamped, after + 60);
    // Local time in the ctime layout, the day padded with a space.
    char again[64];
    // mktime has recomputed the weekday from the date, so a stamp with a wrong day name differs
    // from this text. %e pads a single-digit day with a space, as in " 5", where %d would write
    // "05".
    std::strftime(again, sizeof again, "%a %b %e %H:%M:%S %Y", &tm);
    EXPECT_EQ(stamp, again);
}

// ---- The worked example -------------------------------------------------------------

TEST(OutputExample, ExtractIntoSubdirWithDetails) {
    th::ScratchDir dir;
    th::SndLayout layout;
    layout.comment = "Made for testing\nSecond line";
    th::write_file(dir / "voices.snd",
                   th::make_snd({{0, 0, th::make_wav()}, {0, 1, th::make_wav()}}, layout));
    th::RunResult r = th::run_halvorn({"-i", "-d", "-e", "voices.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Lines lines = th::split_lines(r.out);
    // The count is 7 for the SND line and two sounds, 4 for path, version, date and heading, 4 for
    // the options with their closing ";", 2 for the summary, 2 for the comment and 1 for the end.
    // ASSERT is needed because lines[9] is read and overwritten next.
    ASSERT_EQ(lines.size(), 20u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[9], kDateLine)) << lines[9];
    lines[9] = "<date>";
    Lines expected = {"voices/voices.snd",
                      "voices/0000000000.wav",
                      "0",
                      "0",
                      "voices/0000000001.wav",
                      "0",
                      "1",
                      "; " + dir.path + "/voices.snd",
                      kExtractedWith,
                      "<date>",
                      "; With the following option(s):",
                      ";\t- Create WAV files",
                      ";\t- Create subdirectory for WAV files",
                      ";\t- Display extraction details in output text",
                      ";",
                      "; ElecbyteSnd 1.0",
                      "; 2 sounds",
                      "; Made for testing",
                      "; Second line",
                      "; End of output text"};
    EXPECT_EQ(lines, expected);
    // The subdirectory receives the WAV files alone. The listing's first line names
    // voices/voices.snd, but the archive is not copied there.
    EXPECT_EQ(th::list_dir(dir / "voices"),
              (std::vector<std::string>{"0000000000.wav", "0000000001.wav"}));
}

// ---- The SND comment -----------------------------------------------------------------

struct CommentCase {
    const char* name;
    // A std::string can carry zero bytes, but a literal passed without a length stops at the first
    // one, so the cases with embedded zeros give the length explicitly.
    std::string field;  // the comment field's bytes (the rest of the 488 is zero)
    Lines expected;     // the comment lines, without their "; "
};

// A case shows as its name in the test list.
void PrintTo(const CommentCase& c, std::ostream* out) { *out << c.name; }

class CommentTest : public ::testing::TestWithParam<CommentCase> {};

// Gives the program an archive without sounds, so the lines between the summary and the end line
// come from the comment field alone.
TEST_P(CommentTest, CommentLines) {
    const CommentCase& c = GetParam();
    th::ScratchDir dir;
    // The header is followed by bytes that would show if the field were read
    // past its end, then by a sub-header that ends the chain.
    std::string snd =
        th::make_snd_header(516, 0, 1, 0, c.field) + "MORE" + th::make_subheader(0, 0, 0, 0);
    th::write_file(dir / "c.snd", snd);
    th::RunResult r = th::run_halvorn({"c.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected = "c.snd\n; ElecbyteSnd 1.0\n; 0 sounds\n";
    // An empty `expected` adds nothing, so a comment that counts as absent must leave no line at
    // all, not even a bare "; ".
    for (const std::string& l : c.expected) expected += "; " + l + "\n";
    expected += "; End of output text\n";
    EXPECT_EQ(r.out, expected);
}

// 480 letters, one line feed and the 7 letters of "lastone" make exactly 488 bytes. The field then
// has no closing zero, and the last piece must still end at the field's edge instead of running
// into "MORE".
std::string full_field_with_line_feed() {
    std::string f(480, 'y');
    f += "\nlastone";
    return f;
}

// The text ends at the first zero byte, is split at line feeds, and empty pieces are dropped. A
// piece holding just "\r" is not empty and stays. A field of 488 spaces counts as absent, yet
// three spaces followed by zeros give a line of three spaces, and 487 spaces plus a letter are
// kept whole. Bytes that are not UTF-8 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Output, CommentTest,
    ::testing::Values(
        CommentCase{"absent", "", {}},
        CommentCase{"first_byte_zero", std::string("\0hidden", 7), {}},
        CommentCase{"all_spaces", std::string(488, ' '), {}},
        CommentCase{"three_spaces", "   ", {"   "}},
        CommentCase{
            "spaces_then_one_letter", std::string(487, ' ') + "x", {std::string(487, ' ') + "x"}},
        CommentCase{"leading_spaces_kept", "   indented\n  two", {"   indented", "  two"}},
        CommentCase{"one_line", "Made for testing", {"Made for testing"}},
        CommentCase{"empty_pieces_dropped", "\n\nfirst\n\n\nsecond\n\n", {"first", "second"}},
        CommentCase{"only_line_feeds", "\n\n\n", {}},
        CommentCase{"carriage_returns_kept", "a\r\nb\r\n\r\n", {"a\r", "b\r", "\r"}},
        CommentCase{"ends_at_zero_byte", std::string("text\0after", 10), {"text"}},
        CommentCase{"tab_kept", "a\tb", {"a\tb"}},
        CommentCase{"not_utf8", "caf\xe9 \xff\xfe\x80 \xc3", {"caf\xe9 \xff\xfe\x80 \xc3"}},
        CommentCase{"full_field", std::string(488, 'x'), {std::string(488, 'x')}},
        CommentCase{"full_field_two_lines",
                    full_field_with_line_feed(),
                    {std::string(480, 'y'), "lastone"}},
        CommentCase{"full_field_ending_in_line_feed",
                    std::string(487, 'z') + "\n",
                    {std::string(487, 'z')}}),
    [](const ::testing::TestParamInfo<CommentCase>& info) { return info.param.name; });

// ---- Numbers -------------------------------------------------------------------------

TEST(OutputNumbers, GroupAndSampleOfTwoToThe31AndMorePrintNegative) {
    th::ScratchDir dir;
    th::SndLayout layout;
    layout.version_high = 65535;
    layout.version_low = 65534;
    layout.nb_sounds = 4294967295LL;
    // Read as signed 32-bit numbers, 4294967295 becomes -1 and 2147483648 becomes -2147483648,
    // while 2147483647 is the largest value that stays positive. The fourth sound repeats the
    // first one's pair to show how a duplicate is named.
    th::write_file(dir / "n.snd", th::make_snd({{4294967295u, 0, th::make_wav()},
                                                {2147483648u, 2147483647u, th::make_wav()},
                                                {0, 4294967295u, th::make_wav()},
                                                {4294967295u, 0, th::make_wav()}},
                                               layout));
    th::RunResult r = th::run_halvorn({"n.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    // The duplicate is reported with the signed numbers and gets the name x00004.wav, being the
    // fourth sound. The notice comes even though -i is not given.
    EXPECT_EQ(r.err, "Notice: Extra sound -1,0 saved as: x00004.wav\n");
    // The sign counts towards the width of five, so -1 and 0 give "-0001" and "00000". Numbers
    // wider than five characters are written in full, which makes the second name
    // -21474836482147483647.wav.
    EXPECT_EQ(r.out,
              "n.snd\n"
              "-000100000.wav\n-1\n0\n"
              "-21474836482147483647.wav\n-2147483648\n2147483647\n"
              "00000-0001.wav\n0\n-1\n"
              "x00004.wav\n-1\n0\n"
              // The header's numbers are unsigned.
              "; ElecbyteSnd 65535.65534\n; 4294967295 sounds\n; End of output text\n");
}

TEST(OutputNumbers, SoundCountIsTheHeadersNotTheChains) {
    th::ScratchDir dir;
    th::SndLayout layout;
    // The chain made below holds one sound, so the 7 in the summary can come from the header
    // alone. The mismatch is not treated as an error: the run still ends with status 0.
    layout.nb_sounds = 7;
    th::write_file(dir / "n.snd", th::make_snd({{3, 4, th::make_wav()}}, layout));
    th::RunResult r = th::run_halvorn({"n.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "n.snd\n0000300004.wav\n3\n4\n; ElecbyteSnd 1.0\n; 7 sounds\n; End of output text\n");
}

// ---- Failures -------------------------------------------------------------------------

// A failed walk writes no output text at all.
TEST(OutputFailure, NothingIsWrittenWhenTheWalkFails) {
    th::ScratchDir dir;
    th::write_file(dir / "voices.snd", two_sound_snd("a comment"));
    th::make_dir(dir / "0000000001.wav");  // the second WAV file cannot be created
    // Without -d the WAV files go straight into the current directory, where a directory already
    // occupies the second sound's name. The walk can therefore get past the first sound before it
    // fails.
    th::RunResult r = th::run_halvorn({"-i", "-o", "out.txt", "voices.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Can't create/overwrite 0000000001.wav.\n");
    // Neither destination may hold a partial listing, although the first entry was already known
    // when the second file failed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(th::read_file(dir / "out.txt"), "");
}

}  // namespace
