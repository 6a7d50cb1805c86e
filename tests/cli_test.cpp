// Black-box tests of halvorn's command line: the options and the order in
// which arguments are read, every command-line error with its message, the
// version banner and the usage text, the exit statuses, and where -o and -w
// send the output text and the diagnostic messages.
//
// Every run happens in a scratch directory that holds a few archives; each
// case states the exit status, both standard streams and every file the run
// adds to the directory (with its contents), so a stray or missing file
// fails the case as surely as a wrong message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "halvorn_version.h"
#include "harness.h"

namespace {

using th::cannot_open;
using th::Files;
using th::kDirectory;
using th::replace_all;
using th::snapshot;

// ---- The scratch directory's archives and what the tool makes of them ----------

const std::string kWav = th::make_wav();

// file.snd: two sounds, (1,2) and (3,4).
std::string file_snd() { return th::make_snd({{1, 2, kWav}, {3, 4, kWav}}); }
// other.snd: one sound, (5,6).
std::string other_snd() { return th::make_snd({{5, 6, kWav}}); }
// warn.snd: version fields 256 and 256, which draw a warning; one sound, (7,8).
std::string warn_snd() {
    th::SndLayout layout;
    layout.version_high = 256;
    layout.version_low = 256;
    return th::make_snd({{7, 8, kWav}}, layout);
}

// Listings; `prefix` is "{cwd}" under -p.
std::string file_listing(const std::string& prefix = "") {
    return th::make_listing(prefix + "file.snd",
                            {{prefix + "0000100002.wav", 1, 2}, {prefix + "0000300004.wav", 3, 4}},
                            2);
}
const std::string kOtherListing = th::make_listing("other.snd", {{"0000500006.wav", 5, 6}}, 1);
std::string warn_listing() {
    th::ListingFrame frame;
    frame.snd_line = "warn.snd";
    frame.nb_sounds = 1;
    frame.version_high = 256;
    frame.version_low = 256;
    return th::make_listing({{"0000700008.wav", 7, 8}}, frame);
}
const std::string kWarnListing = warn_listing();

const std::string kWarning = "Warning: Incorrect number version in the SND header. Ignoring.\n";
using th::kAbort;

std::string unknown(const std::string& arg) { return "Error: Unknown option '" + arg + "'.\n\n"; }
std::string missing(const std::string& opt) {
    return "Error: Missing parameter for the " + opt + " option.\n";
}
std::string incorrect(const std::string& opt) {
    return "Error: Incorrect parameter for the " + opt + " option.\n";
}
std::string cannot_create_output(const std::string& name) {
    return "Error: Can't create specified output text file " + name + ".\n";
}
std::string cannot_create_diag(const std::string& name) {
    return "Error: Can't create specified diagnostic messages file " + name + ".\n";
}

// ---- One run and what it must give ------------------------------------------------

// In `out`, `err` and the contents of `created`: "{cwd}" stands for the
// scratch directory followed by "/", "{banner}" for what -v prints.
struct RunCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    Files created;           // files the run adds to the scratch directory
    std::string argv0 = "";  // the program name the tool sees; empty: its path
};

std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.name; }

std::string case_name(const testing::TestParamInfo<RunCase>& info) { return info.param.name; }

struct CliRun : testing::TestWithParam<RunCase> {
    th::ScratchDir dir;

    void SetUp() override {
        th::write_file(dir / "file.snd", file_snd());
        th::write_file(dir / "other.snd", other_snd());
        th::write_file(dir / "warn.snd", warn_snd());
        th::write_file(dir / "notsnd.snd", "no archive here, only text\n");
        th::make_dir(dir / "adir");
    }

    std::string banner() { return th::run_halvorn({"-v"}, dir.path).out; }

    std::string fill(const std::string& text) {
        std::string t = replace_all(text, "{cwd}", dir.path + "/");
        if (t.find("{banner}") != std::string::npos) t = replace_all(t, "{banner}", banner());
        return t;
    }
};

TEST_P(CliRun, StatusStreamsAndFiles) {
    const RunCase& c = GetParam();
    Files expected = snapshot(dir.path);
    for (const auto& [path, content] : c.created) expected[path] = fill(content);

    th::RunOptions options;
    options.cwd = dir.path;
    options.argv0 = c.argv0;
    th::RunResult r = th::run_halvorn(c.args, options);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, fill(c.out));
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(snapshot(dir.path), expected);
}

// The banner and the usage text, and the arguments that stop a run at them.
std::vector<RunCase> screen_cases() {
    const std::string both = std::string("{banner}") + th::kUsage;
    return {
        {"NoArguments", {}, 0, both, "", {}},
        {"Help", {"-h"}, 0, both, "", {}},
        {"HelpBeforeLaterError", {"-h", "-x"}, 0, both, "", {}},
        {"HelpAfterSndFile", {"-i", "file.snd", "-h"}, 0, both, "", {}},
        {"HelpBeforeVersion", {"-h", "-v"}, 0, both, "", {}},
        {"VersionBeforeHelp", {"-v", "-h"}, 0, "{banner}", "", {}},
        {"VersionBeforeUnknownOption", {"-v", "-x"}, 0, "{banner}", "", {}},
        {"VersionBeforeMissingParameter", {"-v", "-o"}, 0, "{banner}", "", {}},
        {"VersionAfterSndFile", {"file.snd", "-v"}, 0, "{banner}", "", {}},
        {"VersionStopsExtraction", {"-i", "-d", "file.snd", "-v"}, 0, "{banner}", "", {}},
        {"VersionAfterOutputFile", {"-o", "a.txt", "-v", "file.snd"}, 0, "{banner}", "", {}},
        // Without an SND file there is nothing to process: no -o file either.
        {"OptionsWithoutSndFile", {"-i", "-d", "-s", "-e", "-f", "-p"}, 0, both, "", {}},
        {"OutputFileWithoutSndFile", {"-o", "a.txt", "-w", "b.txt"}, 0, both, "", {}},
        {"OnlyParameterOfOutputOption", {"-o", "file.snd"}, 0, both, "", {}},
    };
}
INSTANTIATE_TEST_SUITE_P(Screens, CliRun, testing::ValuesIn(screen_cases()), case_name);

// Command-line errors: nothing is created, the first offending argument
// decides the message, and only an unknown option adds the usage text.
std::vector<RunCase> error_cases() {
    const std::string usage = th::kUsage;
    return {
        {"UnknownLetter", {"-x", "file.snd"}, 1, usage, unknown("-x"), {}},
        {"UnusedLetter", {"-a", "file.snd"}, 1, usage, unknown("-a"), {}},
        {"UpperCaseLetter", {"-I", "file.snd"}, 1, usage, unknown("-I"), {}},
        {"UpperCaseVersion", {"-V"}, 1, usage, unknown("-V"), {}},
        {"UpperCaseHelp", {"-H"}, 1, usage, unknown("-H"), {}},
        {"Digit", {"-1", "file.snd"}, 1, usage, unknown("-1"), {}},
        {"LoneDash", {"-"}, 1, usage, unknown("-"), {}},
        {"DoubleDash", {"--", "file.snd"}, 1, usage, unknown("--"), {}},
        {"LongOption", {"--help"}, 1, usage, unknown("--help"), {}},
        {"GroupedFlags", {"-io", "file.snd"}, 1, usage, unknown("-io"), {}},
        {"KnownLetterWithTail", {"-vx"}, 1, usage, unknown("-vx"), {}},
        {"AfterSndFile", {"file.snd", "-i", "-x"}, 1, usage, unknown("-x"), {}},
        {"FirstOfTwoUnknown", {"-x", "-y"}, 1, usage, unknown("-x"), {}},
        {"UnknownBeforeVersion", {"-x", "-v"}, 1, usage, unknown("-x"), {}},
        {"UnknownBeforeHelp", {"-i", "-q", "-h"}, 1, usage, unknown("-q"), {}},
        {"UnknownBeforeMissingParameter", {"-x", "-o"}, 1, usage, unknown("-x"), {}},
        {"UnknownAfterOutputFile",
         {"-o", "a.txt", "-oo", "file.snd"},
         1,
         usage,
         unknown("-oo"),
         {}},
        {"OutputLast", {"-o"}, 1, "", missing("-o"), {}},
        {"OutputLastAfterSndFile", {"file.snd", "-o"}, 1, "", missing("-o"), {}},
        {"DiagnosticsLast", {"-i", "file.snd", "-w"}, 1, "", missing("-w"), {}},
        {"DiagnosticsLastAfterOutput", {"-o", "a.txt", "-w"}, 1, "", missing("-w"), {}},
        {"OutputThenOption", {"-o", "-i", "file.snd"}, 1, "", incorrect("-o"), {}},
        {"OutputThenUnknownOption", {"-o", "-x", "file.snd"}, 1, "", incorrect("-o"), {}},
        {"OutputThenVersion", {"-o", "-v"}, 1, "", incorrect("-o"), {}},
        {"OutputThenLoneDash", {"-o", "-", "file.snd"}, 1, "", incorrect("-o"), {}},
        {"OutputThenOutput", {"-o", "-o", "a.txt", "file.snd"}, 1, "", incorrect("-o"), {}},
        {"DiagnosticsThenUnknownOption", {"-w", "-x", "file.snd"}, 1, "", incorrect("-w"), {}},
        {"OutputThenDiagnostics",
         {"-w", "d.txt", "-o", "-w", "file.snd"},
         1,
         "",
         incorrect("-o"),
         {}},
    };
}
INSTANTIATE_TEST_SUITE_P(CommandLineErrors, CliRun, testing::ValuesIn(error_cases()), case_name);

// Which argument names the SND file, which names the output text file, and
// that options take effect wherever they stand.
std::vector<RunCase> parsing_cases() {
    const Files wavs = {{"0000100002.wav", kWav}, {"0000300004.wav", kWav}};
    Files a_and_wavs = wavs;
    a_and_wavs["a.txt"] = file_listing();
    return {
        {"OneSndFile", {"file.snd"}, 0, file_listing(), "", {}},
        {"FurtherFreeArgumentsIgnored",
         {"file.snd", "other.snd", "nothere.snd"},
         0,
         file_listing(),
         th::ignored_warning("other.snd") + th::ignored_warning("nothere.snd"),
         {}},
        {"FirstFreeArgumentWins",
         {"other.snd", "file.snd"},
         0,
         kOtherListing,
         th::ignored_warning("file.snd"),
         {}},
        {"EmptyArgumentAfterSndFile",
         {"file.snd", ""},
         0,
         file_listing(),
         th::ignored_warning(""),
         {}},
        {"OptionAfterSndFile", {"file.snd", "-i"}, 0, file_listing(), "", wavs},
        {"OutputOptionAfterSndFile",
         {"file.snd", "-o", "a.txt"},
         0,
         "",
         "",
         {{"a.txt", file_listing()}}},
        {"RepeatedFlags", {"-i", "-s", "-i", "-s", "file.snd"}, 0, file_listing(), "", wavs},
        {"RepeatedOutputKeepsFirst",
         {"-o", "a.txt", "-o", "b.txt", "file.snd"},
         0,
         "",
         "",
         {{"a.txt", file_listing()}}},
        {"RepeatedOutputSkipsNextFreeArgument",
         {"-o", "a.txt", "-o", "file.snd", "other.snd"},
         0,
         "",
         "",
         {{"a.txt", kOtherListing}}},
        {"OptionAfterRepeatedOutput",
         {"-o", "a.txt", "-o", "-i", "file.snd"},
         0,
         "",
         "",
         a_and_wavs},
        {"RepeatedOutputLast",
         {"-o", "a.txt", "file.snd", "-o"},
         0,
         "",
         "",
         {{"a.txt", file_listing()}}},
        {"FlagEndsOutputParameter",
         {"-o", "out.txt", "-p", "file.snd"},
         0,
         "",
         "",
         {{"out.txt", file_listing("{cwd}")}}},
        {"RepeatedDiagnosticsKeepsFirst",
         {"-w", "d.txt", "-w", "e.txt", "file.snd"},
         0,
         file_listing(),
         "",
         {{"d.txt", ""}}},
    };
}
INSTANTIATE_TEST_SUITE_P(Parsing, CliRun, testing::ValuesIn(parsing_cases()), case_name);

// -o and -w: the output text and the diagnostic messages each go to the
// standard stream or to their file, independently.
std::vector<RunCase> stream_cases() {
    return {
        {"StandardStreams", {"warn.snd"}, 0, kWarnListing, kWarning, {}},
        {"OutputFile", {"-o", "out.txt", "warn.snd"}, 0, "", kWarning, {{"out.txt", kWarnListing}}},
        {"DiagnosticsFile",
         {"-w", "diag.txt", "warn.snd"},
         0,
         kWarnListing,
         "",
         {{"diag.txt", kWarning}}},
        {"BothFiles",
         {"-w", "diag.txt", "-o", "out.txt", "warn.snd"},
         0,
         "",
         "",
         {{"out.txt", kWarnListing}, {"diag.txt", kWarning}}},
        {"DiagnosticsFileWithoutMessages",
         {"-w", "diag.txt", "file.snd"},
         0,
         file_listing(),
         "",
         {{"diag.txt", ""}}},
    };
}
INSTANTIATE_TEST_SUITE_P(Streams, CliRun, testing::ValuesIn(stream_cases()), case_name);

// A failed run ends with status 1, with or without -w; with -w the abort
// notice follows on standard error.
std::vector<RunCase> failure_cases() {
    const std::string not_snd = "Error: The file notsnd.snd is not a Mugen SND file.\n";
    return {
        {"NonexistentSndFile", {"nothere.snd"}, 1, "", cannot_open("nothere.snd"), {}},
        {"NonexistentSndFileWithDiagnosticsFile",
         {"-w", "diag.txt", "nothere.snd"},
         1,
         "",
         kAbort,
         {{"diag.txt", cannot_open("nothere.snd")}}},
        {"NonexistentSndFileLeavesEmptyOutputFile",
         {"-o", "out.txt", "nothere.snd"},
         1,
         "",
         cannot_open("nothere.snd"),
         {{"out.txt", ""}}},
        {"NotAnSndFile", {"notsnd.snd"}, 1, "", not_snd, {}},
        {"NotAnSndFileWithDiagnosticsFile",
         {"-w", "diag.txt", "notsnd.snd"},
         1,
         "",
         kAbort,
         {{"diag.txt", not_snd}}},
        {"EmptyArgumentIsSndFile",
         {"", "file.snd"},
         1,
         "",
         th::ignored_warning("file.snd") + cannot_open(""),
         {}},
        {"EmptyOutputFileName", {"-o", "", "file.snd"}, 1, "", cannot_create_output(""), {}},
        // An empty -w name still counts as a requested file: the abort notice follows.
        {"EmptyDiagnosticsFileName",
         {"-w", "", "file.snd"},
         1,
         "",
         cannot_create_diag("") + kAbort,
         {}},
        {"OutputFileIsDirectory",
         {"-o", "adir", "file.snd"},
         1,
         "",
         cannot_create_output("adir"),
         {}},
        // The -w file is opened after the -o file, so it is never created here.
        {"OutputFileIsDirectoryWithDiagnosticsFile",
         {"-o", "adir", "-w", "diag.txt", "file.snd"},
         1,
         "",
         cannot_create_output("adir") + kAbort,
         {}},
        {"DiagnosticsFileIsDirectory",
         {"-w", "adir", "file.snd"},
         1,
         "",
         cannot_create_diag("adir") + kAbort,
         {}},
        {"DiagnosticsFileIsDirectoryAfterOutputFile",
         {"-o", "out.txt", "-w", "adir", "file.snd"},
         1,
         "",
         cannot_create_diag("adir") + kAbort,
         {{"out.txt", ""}}},
    };
}
INSTANTIATE_TEST_SUITE_P(Failures, CliRun, testing::ValuesIn(failure_cases()), case_name);

// The program name (position 0) is read like any other argument, except that
// it never names the SND file.
std::vector<RunCase> program_name_cases() {
    const std::string both = std::string("{banner}") + th::kUsage;
    const std::string usage = th::kUsage;
    return {
        {"DashName", {}, 1, usage, unknown("-halvorn"), {}, "-halvorn"},
        {"DashNameBeforeVersion", {"-v"}, 1, usage, unknown("-halvorn"), {}, "-halvorn"},
        {"LoneDashName", {"file.snd"}, 1, usage, unknown("-"), {}, "-"},
        {"NameIsNeverSndFile", {}, 0, both, "", {}, "file.snd"},
        {"NameBeforeSndFile", {"other.snd"}, 0, kOtherListing, "", {}, "file.snd"},
        {"NameIsVersionOption", {"file.snd"}, 0, "{banner}", "", {}, "-v"},
        {"NameIsExtractOption",
         {"file.snd"},
         0,
         file_listing(),
         "",
         {{"0000100002.wav", kWav}, {"0000300004.wav", kWav}},
         "-i"},
        {"NameIsOutputOption",
         {"list.txt", "file.snd"},
         0,
         "",
         "",
         {{"list.txt", file_listing()}},
         "-o"},
        {"NameIsOutputOptionWithoutParameter", {}, 1, "", missing("-o"), {}, "-o"},
    };
}
INSTANTIATE_TEST_SUITE_P(ProgramName, CliRun, testing::ValuesIn(program_name_cases()), case_name);

// The banner itself: its wording is free beyond the name and the version.
TEST(CliBanner, FirstLineNamesToolAndVersion) {
    th::ScratchDir dir;
    th::RunResult r = th::run_halvorn({"-v"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = th::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Halvorn"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(HALVORN_VERSION), std::string::npos) << lines[0];
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos)
        << "the banner alone, without the usage text";
}

TEST(CliBanner, HelpIsBannerThenUsageText) {
    th::ScratchDir dir;
    th::RunResult version = th::run_halvorn({"-v"}, dir.path);
    th::RunResult help = th::run_halvorn({"-h"}, dir.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(version.out.empty());
    EXPECT_EQ(help.out, version.out + th::kUsage);
}

}  // namespace
