// Black-box tests of the runs that must not cost the user a file, abort or
// pass in silence: the -o file kept until the output text replaces it, the
// -o/-w name checks that run without the SND file, files that are one file
// through a hard link, the warnings about a damaged archive and about
// ignored arguments, -d and -p that must not point elsewhere, standard
// output checked on every path, and closed standard descriptors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using th::cannot_open;
using th::Files;
using th::kDiagIsSnd;
using th::kDiagSlash;
using th::kNoExtension;
using th::kOutIsDiag;
using th::kOutIsSnd;
using th::kOutSlash;
using th::snapshot;

const std::string kWav = th::make_wav();
// The archive of most tests: one sound, (1,2).
const std::string kSnd = th::make_snd({{1, 2, kWav}});
const std::string kListing =
    "v.snd\n0000100002.wav\n1\n2\n; ElecbyteSnd 1.0\n; 1 sounds\n; End of output text\n";
// Two sounds with the same numbers: the second draws a Notice.
const std::string kRepeatedSnd = th::make_snd({{7, 7, kWav}, {7, 7, kWav}});
const std::string kRepeatedNotice = "Notice: Extra sound 7,7 saved as: x00002.wav\n";
const std::string kRepeatedListing =
    "v.snd\n0000700007.wav\n7\n7\nx00002.wav\n7\n7\n; ElecbyteSnd 1.0\n; 2 sounds\n"
    "; End of output text\n";

const std::string kOldText = "notes of the user\nthat must survive a failed run\n";

const std::string kAbort = th::kAbort;
const std::string kStdoutFailed = "Error: Can't write output text to standard output.\n";

void make_hard_link(const std::string& from, const std::string& to) {
    ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
}

// ---- Runs and what they leave -------------------------------------------------------------

// A scratch directory laid out by `prepare`, one run of halvorn in it, and
// every file of the directory afterwards: `changed` lists the files the run
// creates or changes, with their contents; all others must be as before.
struct RunCase {
    const char* name;
    std::function<void(const th::ScratchDir&)> prepare;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    Files changed;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<RunCase>& info) { return info.param.name; }

void check_run(const RunCase& c) {
    th::ScratchDir dir;
    if (c.prepare) {
        ASSERT_NO_FATAL_FAILURE(c.prepare(dir));
    }
    Files expected = snapshot(dir.path);
    for (const auto& [path, content] : c.changed) expected[path] = content;
    th::RunResult r = th::run_halvorn(c.args, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(dir.path), expected);
}

// Each case: the exact status and streams, the files it creates or changes,
// and every other file as it was.
struct SafetyRun : testing::TestWithParam<RunCase> {};

TEST_P(SafetyRun, StatusStreamsAndFiles) { check_run(GetParam()); }

// The usual layout: the archive v.snd, and list.txt holding the user's text.
void snd_and_old_listing(const th::ScratchDir& dir) {
    th::write_file(dir / "v.snd", kSnd);
    th::write_file(dir / "list.txt", kOldText);
}

// ---- A failed run keeps the -o file ---------------------------------------------------------

std::vector<RunCase> keep_output_cases() {
    return {
        {"MissingSndFile",
         [](const th::ScratchDir& dir) { th::write_file(dir / "list.txt", kOldText); },
         {"-o", "list.txt", "typo.snd"},
         1,
         "",
         cannot_open("typo.snd"),
         {}},
        {"NotAnSndFile",
         [](const th::ScratchDir& dir) {
             th::write_file(dir / "v.snd", "RIFF and not an archive");
             th::write_file(dir / "list.txt", kOldText);
         },
         {"-o", "list.txt", "v.snd"},
         1,
         "",
         "Error: The file v.snd is not a Mugen SND file.\n",
         {}},
        {"WavFileCannotBeCreated",
         [](const th::ScratchDir& dir) {
             snd_and_old_listing(dir);
             th::make_dir(dir / "0000100002.wav");
         },
         {"-i", "-o", "list.txt", "v.snd"},
         1,
         "",
         "Error: Can't create/overwrite 0000100002.wav.\n",
         {}},
        {"DiagnosticsFileCannotBeCreated",
         [](const th::ScratchDir& dir) {
             snd_and_old_listing(dir);
             th::make_dir(dir / "diag");
         },
         {"-o", "list.txt", "-w", "diag", "v.snd"},
         1,
         "",
         "Error: Can't create specified diagnostic messages file diag.\n" + kAbort,
         {}},
        {"FailureReportedInDiagnosticsFile",
         [](const th::ScratchDir& dir) {
             th::write_file(dir / "list.txt", kOldText);
             th::write_file(dir / "diag.txt", "an earlier run's log\n");
         },
         {"-o", "list.txt", "-w", "diag.txt", "typo.snd"},
         1,
         "",
         kAbort,
         {{"diag.txt", cannot_open("typo.snd")}}},
        // A file that did not exist is created at the usual step, and stays empty.
        {"NewFileStaysEmpty",
         nullptr,
         {"-o", "new.txt", "typo.snd"},
         1,
         "",
         cannot_open("typo.snd"),
         {{"new.txt", ""}}},
        // A completed run replaces the whole old text, however long it was;
        // the -w file is this run's log and starts empty.
        {"CompletedRunReplacesLongerText",
         [](const th::ScratchDir& dir) {
             th::write_file(dir / "v.snd", kSnd);
             th::write_file(dir / "list.txt", std::string(5000, 'o'));
             th::write_file(dir / "diag.txt", "an earlier run's log\n");
         },
         {"-o", "list.txt", "-w", "diag.txt", "v.snd"},
         0,
         "",
         "",
         {{"list.txt", kListing}, {"diag.txt", ""}}},
    };
}
INSTANTIATE_TEST_SUITE_P(KeepOutputFile, SafetyRun, testing::ValuesIn(keep_output_cases()),
                         case_name);

// The output text is written into the file that was there: its inode, its
// other names and its mode stay.
TEST(SafetyOutputFile, ReplacedInPlace) {
    th::ScratchDir dir;
    th::write_file(dir / "v.snd", kSnd);
    th::write_file(dir / "list.txt", std::string(3000, 'o'));
    ASSERT_EQ(chmod((dir / "list.txt").c_str(), 0640), 0);
    make_hard_link(dir / "list.txt", dir / "other-name.txt");
    struct stat before;
    ASSERT_EQ(stat((dir / "list.txt").c_str(), &before), 0);

    th::RunResult r = th::run_halvorn({"-o", "list.txt", "v.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat after;
    ASSERT_EQ(stat((dir / "list.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(th::read_file(dir / "other-name.txt"), kListing);
}

// ---- Refused -o and -w names --------------------------------------------------------------

// The checks that need no SND file run when its name does not resolve; one
// file under two names (a hard link) is the same file. A refused run
// touches nothing: x/y lies outside the current directory's own files.
std::vector<RunCase> refused_name_cases() {
    auto layout = [](const th::ScratchDir& dir) {
        th::make_dir(dir / "x");
        th::write_file(dir / "x/y", kOldText);
        th::write_file(dir / "a.txt", kOldText);
        make_hard_link(dir / "a.txt", dir / "b.txt");
        th::write_file(dir / "v.snd", kSnd);
        make_hard_link(dir / "v.snd", dir / "hard.txt");
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"OutputInDirectory", {"-o", "x/y", "missing.snd"}, kOutSlash},
        {"DiagnosticsInDirectory", {"-w", "x/y", "missing.snd"}, kDiagSlash},
        {"OutputIsDiagnostics", {"-o", "new.txt", "-w", "new.txt", "missing.snd"}, kOutIsDiag},
        {"OutputIsDiagnosticsThroughHardLink",
         {"-o", "a.txt", "-w", "b.txt", "missing.snd"},
         kOutIsDiag},
        // The order of the checks is the usual one.
        {"OutputBeforeDiagnostics", {"-w", "x/y", "-o", "x/y", "missing.snd"}, kOutSlash},
        {"DiagnosticsAfterGoodOutput", {"-o", "a.txt", "-w", "x/y", "missing.snd"}, kDiagSlash},
        {"SlashBeforeSameName", {"-o", "x/y", "-w", "x/y", "missing.snd"}, kOutSlash},
        // With an SND file that resolves.
        {"OutputIsSndThroughHardLink", {"-o", "hard.txt", "v.snd"}, kOutIsSnd},
        {"OutputIsSndGivenByItsOtherName", {"-o", "v.snd", "hard.txt"}, kOutIsSnd},
        {"DiagnosticsIsSndThroughHardLink", {"-w", "hard.txt", "v.snd"}, kDiagIsSnd},
        {"OutputIsDiagnosticsWithSnd", {"-o", "a.txt", "-w", "b.txt", "v.snd"}, kOutIsDiag},
        {"OutputIsSndBeforeDiagnostics", {"-o", "hard.txt", "-w", "hard.txt", "v.snd"}, kOutIsSnd},
    };
    std::vector<RunCase> cases;
    for (const Row& row : rows) cases.push_back({row.name, layout, row.args, 1, "", row.err, {}});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(RefusedNames, SafetyRun, testing::ValuesIn(refused_name_cases()),
                         case_name);

// ---- A damaged archive ----------------------------------------------------------------------

// Sound (1,2) followed by (3,-4) whose data the file holds only in part: the
// second sub-header claims `claimed` bytes and `present` of them follow it.
std::string cut_archive(uint32_t claimed, size_t present) {
    std::string snd = th::make_snd_header(512, 2);
    snd += th::make_subheader(static_cast<uint32_t>(512 + 16 + kWav.size()),
                              static_cast<uint32_t>(kWav.size()), 1, 2);
    snd += kWav;
    snd += th::make_subheader(0xFFFFFFF0u, claimed, 3, static_cast<uint32_t>(-4));
    snd += kWav.substr(0, present);
    return snd;
}

const std::string kCutListing =
    "v.snd\n0000100002.wav\n1\n2\n00003-0004.wav\n3\n-4\n; ElecbyteSnd 1.0\n; 2 sounds\n"
    "; End of output text\n";

std::vector<RunCase> damaged_cases() {
    auto with = [](const std::string& snd) {
        return [snd](const th::ScratchDir& dir) { th::write_file(dir / "v.snd", snd); };
    };
    const std::string cut = cut_archive(1000, 40);
    // The sub-header of a repeated pair ends the file, and its data with it.
    std::string repeated_at_end = th::make_snd_header(512, 2);
    repeated_at_end += th::make_subheader(512 + 16 + 10, 10, 5, 5) + std::string(10, 'a');
    repeated_at_end += th::make_subheader(9999, 77, 5, 5);
    // A chain whose last sub-header has offset_next 0 and sound data.
    std::string last_zero = th::make_snd_header(512, 2);
    last_zero += th::make_subheader(512 + 16 + 10, 10, 1, 1) + std::string(10, 'a');
    last_zero += th::make_subheader(0, 20, 1, 2) + std::string(20, 'b');
    std::string first_zero = th::make_snd_header(600, 1) + std::string(88, '\0');
    first_zero += th::make_subheader(0, 20, 1, 1) + std::string(20, 'b');
    const std::string zero_listing_head = "v.snd\n0000100001.wav\n1\n1\n";
    return {
        {"CutShortListed",
         with(cut),
         {"v.snd"},
         0,
         kCutListing,
         th::cut_short_warning(3, static_cast<uint32_t>(-4), 40, 1000),
         {}},
        {"CutShortExtracted",
         with(cut),
         {"-i", "v.snd"},
         0,
         kCutListing,
         th::cut_short_warning(3, static_cast<uint32_t>(-4), 40, 1000),
         {{"0000100002.wav", kWav}, {"00003-0004.wav", kWav.substr(0, 40)}}},
        {"CutShortInDiagnosticsFile",
         with(cut),
         {"-w", "diag.txt", "-o", "list.txt", "v.snd"},
         0,
         "",
         "",
         {{"diag.txt", th::cut_short_warning(3, static_cast<uint32_t>(-4), 40, 1000)},
          {"list.txt", kCutListing}}},
        {"CutShortByOneByte",
         with(cut_archive(static_cast<uint32_t>(kWav.size()), kWav.size() - 1)),
         {"v.snd"},
         0,
         kCutListing,
         th::cut_short_warning(3, static_cast<uint32_t>(-4), static_cast<unsigned>(kWav.size() - 1),
                               static_cast<unsigned>(kWav.size())),
         {}},
        {"WholeDataIsNotCutShort",
         with(cut_archive(static_cast<uint32_t>(kWav.size()), kWav.size())),
         {"v.snd"},
         0,
         kCutListing,
         "",
         {}},
        {"LargestLength",
         with(cut_archive(0xFFFFFFFFu, 3)),
         {"v.snd"},
         0,
         kCutListing,
         th::cut_short_warning(3, static_cast<uint32_t>(-4), 3, 0xFFFFFFFFu),
         {}},
        {"AfterTheNoticeOfItsSound",
         with(repeated_at_end),
         {"-i", "v.snd"},
         0,
         "v.snd\n0000500005.wav\n5\n5\nx00002.wav\n5\n5\n; ElecbyteSnd 1.0\n; 2 sounds\n"
         "; End of output text\n",
         "Notice: Extra sound 5,5 saved as: x00002.wav\n" + th::cut_short_warning(5, 5, 0, 77),
         {{"0000500005.wav", std::string(10, 'a')}, {"x00002.wav", ""}}},
        {"NextOffsetZeroWithData",
         with(last_zero),
         {"-i", "v.snd"},
         0,
         zero_listing_head + "; ElecbyteSnd 1.0\n; 2 sounds\n; End of output text\n",
         th::chain_end_warning(538, 20),
         {{"0000100001.wav", std::string(10, 'a')}}},
        {"FirstSubheaderEndsTheChain",
         with(first_zero),
         {"-i", "v.snd"},
         0,
         "v.snd\n; ElecbyteSnd 1.0\n; 1 sounds\n; End of output text\n",
         th::chain_end_warning(600, 20),
         {}},
    };
}
INSTANTIATE_TEST_SUITE_P(DamagedArchive, SafetyRun, testing::ValuesIn(damaged_cases()), case_name);

// ---- Further SND file names ------------------------------------------------------------------

std::vector<RunCase> ignored_cases() {
    auto archives = [](const th::ScratchDir& dir) {
        th::write_file(dir / "v.snd", kSnd);
        th::write_file(dir / "w.snd", kRepeatedSnd);
    };
    return {
        {"SecondArchive",
         archives,
         {"v.snd", "w.snd"},
         0,
         kListing,
         th::ignored_warning("w.snd"),
         {}},
        {"InCommandLineOrder",
         archives,
         {"-i", "-d", "v.snd", "w.snd", "v.snd", "later"},
         0,
         "v/v.snd\nv/0000100002.wav\n1\n2\n; ElecbyteSnd 1.0\n; 1 sounds\n"
         "; End of output text\n",
         th::ignored_warning("w.snd") + th::ignored_warning("v.snd") + th::ignored_warning("later"),
         {{"v", th::kDirectory}, {"v/0000100002.wav", kWav}}},
        {"EmptyArgument", archives, {"v.snd", ""}, 0, kListing, th::ignored_warning(""), {}},
        // The parameters of -o and -w, repeated ones included, are no SND names.
        {"ParametersOfRepeatedOptions",
         archives,
         {"-o", "list.txt", "v.snd", "-o", "again.txt", "-w", "diag.txt", "-w", "more.txt"},
         0,
         "",
         "",
         {{"list.txt", kListing}, {"diag.txt", ""}}},
        // Before the SND file is opened, and into the -w file.
        {"BeforeTheOpenError",
         archives,
         {"-w", "diag.txt", "typo.snd", "v.snd"},
         1,
         "",
         kAbort,
         {{"diag.txt", th::ignored_warning("v.snd") + cannot_open("typo.snd")}}},
        // Before the Notices of the archive.
        {"BeforeTheNotices",
         archives,
         {"w.snd", "v.snd"},
         0,
         "w.snd\n0000700007.wav\n7\n7\nx00002.wav\n7\n7\n; ElecbyteSnd 1.0\n; 2 sounds\n"
         "; End of output text\n",
         th::ignored_warning("v.snd") + kRepeatedNotice,
         {}},
        // Not before the diagnostic stream is open.
        {"NotWhenTheOutputFileCannotBeCreated",
         [](const th::ScratchDir& dir) {
             th::write_file(dir / "v.snd", kSnd);
             th::make_dir(dir / "sub");
         },
         {"-o", "sub", "v.snd", "w.snd"},
         1,
         "",
         "Error: Can't create specified output text file sub.\n",
         {}},
    };
}
INSTANTIATE_TEST_SUITE_P(IgnoredArguments, SafetyRun, testing::ValuesIn(ignored_cases()),
                         case_name);

// ---- -d and -p stay in the current directory ---------------------------------------------------

std::vector<RunCase> subdir_name_cases() {
    auto layout = [](const th::ScratchDir& dir) {
        th::write_file(dir / ".snd", kSnd);
        th::write_file(dir / "..snd", kSnd);
        th::write_file(dir / "...snd", kSnd);
        th::make_dir(dir / "data");
        th::write_file(dir / "data/.snd", kSnd);
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"OnlyExtension", {"-d", ".snd"}},
        {"OnlyExtensionExtracting", {"-i", "-d", ".snd"}},
        {"OnlyExtensionInDirectory", {"-i", "-d", "data/.snd"}},
        {"NameIsDot", {"-i", "-d", "..snd"}},
        {"NameIsDotDot", {"-i", "-d", "...snd"}},
        {"NameIsDotDotListing", {"-d", "-p", "...snd"}},
    };
    std::vector<RunCase> cases;
    for (const Row& row : rows)
        cases.push_back({row.name, layout, row.args, 1, "", kNoExtension, {}});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(SubdirName, SafetyRun, testing::ValuesIn(subdir_name_cases()), case_name);

// The run starts in a directory that has just been removed, with the SND
// file named by its absolute path: under -p no directory can be printed.
TEST(SafetyAbsolutePaths, CurrentDirectoryRemoved) {
    th::ScratchDir scratch;
    th::make_dir(scratch / "store");
    th::write_file(scratch / "store/v.snd", kSnd);
    const std::string gone = scratch / "gone";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", scratch / "store/v.snd"},
          std::vector<std::string>{"-p", "-i", "-d", "-o", "list.txt", scratch / "store/v.snd"}}) {
        SCOPED_TRACE(args.size());
        th::make_dir(gone);
        th::RunOptions o;
        o.cwd = gone;
        o.in_child = [gone] { rmdir(gone.c_str()); };
        th::RunResult r = th::run_halvorn(args, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: Can't determine the current directory for absolute paths.\n");
        EXPECT_EQ(th::list_dir(scratch.path), (std::vector<std::string>{"store"}));
        EXPECT_EQ(th::list_dir(scratch / "store"), std::vector<std::string>{"v.snd"});
    }
}

// ---- Standard output and closed standard descriptors ------------------------------------------

enum class Tool { halvorn, pack };

// How the run's standard descriptors are changed before it starts.
enum class Streams { stdout_full, close_stdin, close_stdout, close_stderr };

struct StreamCase {
    const char* name;
    Tool tool;
    Streams streams;
    std::function<void(const th::ScratchDir&)> prepare;
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, exactly (empty when it is closed)
    Files changed;    // as in RunCase
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

struct StandardStreams : testing::TestWithParam<StreamCase> {};

TEST_P(StandardStreams, StatusStreamsAndFiles) {
    const StreamCase& c = GetParam();
    th::ScratchDir dir;
    if (c.prepare) {
        ASSERT_NO_FATAL_FAILURE(c.prepare(dir));
    }
    Files expected = snapshot(dir.path);
    for (const auto& [path, content] : c.changed) expected[path] = content;
    th::RunOptions o;
    o.cwd = dir.path;
    switch (c.streams) {
        case Streams::stdout_full: o.stdout_path = "/dev/full"; break;
        case Streams::close_stdin: o.in_child = [] { close(0); }; break;
        case Streams::close_stdout: o.in_child = [] { close(1); }; break;
        case Streams::close_stderr: o.in_child = [] { close(2); }; break;
    }
    th::RunResult r =
        c.tool == Tool::halvorn ? th::run_halvorn(c.args, o) : th::run_pack(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(dir.path), expected);
}

std::string stream_case_name(const testing::TestParamInfo<StreamCase>& info) {
    return info.param.name;
}

// The banner, the usage text and a run without an SND file on a full device.
std::vector<StreamCase> screen_cases() {
    std::vector<StreamCase> cases;
    struct Row {
        const char* name;
        Tool tool;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"Version", Tool::halvorn, {"-v"}, kStdoutFailed},
        {"Help", Tool::halvorn, {"-h"}, kStdoutFailed},
        {"NoArguments", Tool::halvorn, {}, kStdoutFailed},
        {"NoSndFile", Tool::halvorn, {"-i", "-d", "-o", "list.txt"}, kStdoutFailed},
        {"UnknownOption", Tool::halvorn, {"-x"}, "Error: Unknown option '-x'.\n\n" + kStdoutFailed},
        {"PackVersion", Tool::pack, {"-v"}, kStdoutFailed},
        {"PackHelp", Tool::pack, {"-h"}, kStdoutFailed},
        {"PackNoArguments", Tool::pack, {}, kStdoutFailed},
        {"PackNoListing", Tool::pack, {"-o", "new.snd"}, kStdoutFailed},
        {"PackUnknownOption",
         Tool::pack,
         {"-x"},
         "Error: Unknown option '-x'.\n\n" + kStdoutFailed},
    };
    for (const Row& row : rows)
        cases.push_back(
            {row.name, row.tool, Streams::stdout_full, nullptr, row.args, 1, row.err, {}});
    // A closed standard output fails the same way.
    cases.push_back({"VersionToClosedStdout",
                     Tool::halvorn,
                     Streams::close_stdout,
                     nullptr,
                     {"-v"},
                     1,
                     kStdoutFailed,
                     {}});
    cases.push_back({"PackVersionToClosedStdout",
                     Tool::pack,
                     Streams::close_stdout,
                     nullptr,
                     {"-v"},
                     1,
                     kStdoutFailed,
                     {}});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Screens, StandardStreams, testing::ValuesIn(screen_cases()),
                         stream_case_name);

// Runs with a standard descriptor closed: no file of the run takes its place.
std::vector<StreamCase> closed_cases() {
    auto snd = [](const std::string& data) {
        return [data](const th::ScratchDir& dir) { th::write_file(dir / "v.snd", data); };
    };
    // A listing for halvorn-pack, with its WAV file.
    auto listing = [](const th::ScratchDir& dir) {
        th::write_file(dir / "list.txt", kListing);
        th::write_file(dir / "0000100002.wav", kWav);
    };
    std::vector<StreamCase> cases = {
        // The Notice cannot be written: the run says so by its status alone.
        {"NoticeToClosedStderr",
         Tool::halvorn,
         Streams::close_stderr,
         snd(kRepeatedSnd),
         {"-o", "list.txt", "v.snd"},
         1,
         "",
         {{"list.txt", kRepeatedListing}}},
        {"NoMessageToClosedStderr",
         Tool::halvorn,
         Streams::close_stderr,
         snd(kSnd),
         {"-i", "-o", "list.txt", "v.snd"},
         0,
         "",
         {{"list.txt", kListing}, {"0000100002.wav", kWav}}},
        {"ListingToClosedStdout",
         Tool::halvorn,
         Streams::close_stdout,
         snd(kSnd),
         {"-w", "diag.txt", "v.snd"},
         1,
         kAbort,
         {{"diag.txt", kStdoutFailed}}},
        {"ClosedStdin",
         Tool::halvorn,
         Streams::close_stdin,
         snd(kRepeatedSnd),
         {"-i", "-o", "list.txt", "-w", "diag.txt", "v.snd"},
         0,
         "",
         {{"list.txt", kRepeatedListing},
          {"diag.txt", kRepeatedNotice},
          {"0000700007.wav", kWav},
          {"x00002.wav", kWav}}},
        {"PackErrorToClosedStderr",
         Tool::pack,
         Streams::close_stderr,
         [](const th::ScratchDir& dir) { th::write_file(dir / "list.txt", kListing); },
         {"-o", "new.snd", "list.txt"},
         1,
         "",
         {}},
    };
    // halvorn-pack with each descriptor closed writes its archive, and only there.
    const std::pair<const char*, Streams> pack_rows[] = {
        {"PackWithClosedStdin", Streams::close_stdin},
        {"PackWithClosedStdout", Streams::close_stdout},
        {"PackWithClosedStderr", Streams::close_stderr},
    };
    for (const auto& [name, streams] : pack_rows)
        cases.push_back({name,
                         Tool::pack,
                         streams,
                         listing,
                         {"-o", "new.snd", "list.txt"},
                         0,
                         "",
                         {{"new.snd", kSnd}}});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(ClosedDescriptors, StandardStreams, testing::ValuesIn(closed_cases()),
                         stream_case_name);

}  // namespace
