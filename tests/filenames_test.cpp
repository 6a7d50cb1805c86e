// Black-box tests of file-name preparation: the SND base name, the
// subdirectory name under -d, the directory printed under -p, the refused
// -o/-w names and the order in which they are checked, and runs from the
// SND file's directory, from another directory, through symbolic links and
// with paths longer than 255 characters.
//
// The names are observed through the listing's first two lines (the SND
// line and the first sound's path, whose form shows the base name, the
// subdirectory and the -p directory) and through what the run creates on
// disk: each case states every file the run adds under the scratch root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using th::cannot_open;
using th::Files;
using th::kDiagIsSnd;
using th::kDiagSlash;
using th::kDirectory;
using th::kNoExtension;
using th::kOutIsDiag;
using th::kOutIsSnd;
using th::kOutSlash;
using th::replace_all;
using th::snapshot;

std::string canonical(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string result = real ? real : path;
    std::free(real);
    return result;
}

// ---- Archives and listings ---------------------------------------------------

const std::string kWav = th::make_wav();
// Every archive of these tests holds one sound, (1,2); a decoy holds (7,7).
const std::string kSnd = th::make_snd({{1, 2, kWav}});
const std::string kDecoySnd = th::make_snd({{7, 7, th::make_wav()}});

// The listing of kSnd with the given SND line and the given directory
// before the WAV file's name.
std::string listing(const std::string& snd_line, const std::string& wav_dir) {
    return th::make_listing(snd_line, {{wav_dir + "0000100002.wav", 1, 2}}, 1);
}

// ---- Scratch layouts -------------------------------------------------------------

enum class Kind { Dir, Snd, Decoy, Text, Link };

struct Entry {
    Kind kind;
    std::string path;    // relative to the scratch root; parents are created
    std::string target;  // Link: the link's contents
};

const std::string kText = "keep me\n";

void make_parents(const std::string& root, const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = root + "/" + path.substr(0, slash);
        if (!th::exists(dir)) th::make_dir(dir);
    }
}

void lay_out(const std::string& root, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        make_parents(root, e.path);
        std::string full = root + "/" + e.path;
        switch (e.kind) {
            case Kind::Dir: th::make_dir(full); break;
            case Kind::Snd: th::write_file(full, kSnd); break;
            case Kind::Decoy: th::write_file(full, kDecoySnd); break;
            case Kind::Text: th::write_file(full, kText); break;
            case Kind::Link: ASSERT_EQ(symlink(e.target.c_str(), full.c_str()), 0) << full; break;
        }
    }
}

// ---- One run and what it must give ----------------------------------------------------

// In `args`, "{root}" stands for the scratch root; in `out`, `err` and the
// contents of `created`, "{cwd}" stands for the canonical current directory
// followed by "/".
struct NameCase {
    const char* name;
    std::vector<Entry> layout;
    std::string cwd;  // relative to the scratch root; empty: the root itself
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    Files created;  // relative to the scratch root
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }

std::string case_name(const testing::TestParamInfo<NameCase>& info) { return info.param.name; }

struct FilenameRun : testing::TestWithParam<NameCase> {
    th::ScratchDir dir;
};

TEST_P(FilenameRun, StatusStreamsAndFiles) {
    const NameCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(lay_out(dir.path, c.layout));
    std::string cwd = c.cwd.empty() ? dir.path : dir / c.cwd;
    std::string cwd_prefix = canonical(cwd) + "/";

    Files expected = snapshot(dir.path);
    for (const auto& [path, content] : c.created)
        expected[path] = replace_all(content, "{cwd}", cwd_prefix);

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(replace_all(a, "{root}", dir.path));
    th::RunResult r = th::run_halvorn(args, cwd);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, replace_all(c.out, "{cwd}", cwd_prefix));
    EXPECT_EQ(r.err, replace_all(c.err, "{cwd}", cwd_prefix));
    EXPECT_EQ(snapshot(dir.path), expected);
}

// The four path forms and how the canonical SND path splits into directory,
// file name and extension. No -i: nothing is created, even under -d.
std::vector<NameCase> base_name_cases() {
    const std::vector<Entry> voices = {{Kind::Snd, "voices.snd", ""}};
    const std::vector<Entry> dotted = {{Kind::Snd, "old.dir/sounds", ""}};
    return {
        {"BaseName", voices, "", {"voices.snd"}, 0, listing("voices.snd", ""), "", {}},
        {"Subdir",
         voices,
         "",
         {"-d", "voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         {}},
        {"AbsolutePaths",
         voices,
         "",
         {"-p", "voices.snd"},
         0,
         listing("{cwd}voices.snd", "{cwd}"),
         "",
         {}},
        {"SubdirAndAbsolutePaths",
         voices,
         "",
         {"-d", "-p", "voices.snd"},
         0,
         listing("{cwd}voices/voices.snd", "{cwd}voices/"),
         "",
         {}},
        {"DotSlashArgument",
         voices,
         "",
         {"-d", "./voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         {}},
        {"AbsoluteArgument",
         voices,
         "",
         {"-d", "{root}/voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         {}},
        {"DotDotArgument",
         {{Kind::Snd, "voices.snd", ""}, {Kind::Dir, "sub", ""}},
         "",
         {"-d", "sub/../voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         {}},
        {"TwoExtensions",
         {{Kind::Snd, "voices.tar.snd", ""}},
         "",
         {"-d", "voices.tar.snd"},
         0,
         listing("voices.tar/voices.tar.snd", "voices.tar/"),
         "",
         {}},
        {"NoExtension",
         {{Kind::Snd, "voices", ""}},
         "",
         {"voices"},
         0,
         listing("voices", ""),
         "",
         {}},
        {"TrailingDot",
         {{Kind::Snd, "voices.", ""}},
         "",
         {"-d", "voices."},
         0,
         listing("voices/voices.", "voices/"),
         "",
         {}},
        {"HiddenWithExtension",
         {{Kind::Snd, ".hidden.snd", ""}},
         "",
         {"-d", ".hidden.snd"},
         0,
         listing(".hidden/.hidden.snd", ".hidden/"),
         "",
         {}},
        // A last component that is its extension alone: empty file name and subdirectory.
        {"OnlyExtension", {{Kind::Snd, ".snd", ""}}, "", {".snd"}, 0, listing(".snd", ""), "", {}},
        // Under -d its subdirectory would have no name: refused.
        {"OnlyExtensionSubdir",
         {{Kind::Snd, ".snd", ""}},
         "",
         {"-d", ".snd"},
         1,
         "",
         kNoExtension,
         {}},
        // A "." in a directory name is no extension of the file.
        {"DotInDirectoryName",
         {{Kind::Snd, "old.dir/voices.snd", ""}},
         "old.dir",
         {"-d", "voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         {}},
        {"DotInDirectoryNameOnly", dotted, "old.dir", {"sounds"}, 0, listing("sounds", ""), "", {}},
        {"DotInDirectoryNameOnlyAbsolutePaths",
         dotted,
         "old.dir",
         {"-p", "sounds"},
         0,
         listing("{cwd}sounds", "{cwd}"),
         "",
         {}},
    };
}
INSTANTIATE_TEST_SUITE_P(BaseNames, FilenameRun, testing::ValuesIn(base_name_cases()), case_name);

// -d with -i creates the subdirectory, named after the SND file, in the
// current directory and fills it.
std::vector<NameCase> subdir_cases() {
    const Files voices_dir = {{"voices", kDirectory}, {"voices/0000100002.wav", kWav}};
    return {
        {"Created",
         {{Kind::Snd, "voices.snd", ""}},
         "",
         {"-i", "-d", "voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         voices_dir},
        {"AlreadyThere",
         {{Kind::Snd, "voices.snd", ""}, {Kind::Dir, "voices", ""}},
         "",
         {"-i", "-d", "voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         {{"voices/0000100002.wav", kWav}}},
        {"TwoExtensions",
         {{Kind::Snd, "voices.tar.snd", ""}},
         "",
         {"-i", "-d", "voices.tar.snd"},
         0,
         listing("voices.tar/voices.tar.snd", "voices.tar/"),
         "",
         {{"voices.tar", kDirectory}, {"voices.tar/0000100002.wav", kWav}}},
        {"DotInDirectoryName",
         {{Kind::Snd, "old.dir/voices.snd", ""}},
         "",
         {"-i", "-d", "old.dir/voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         voices_dir},
        // ".snd" would give the subdirectory no name: refused before anything is made.
        {"EmptyName", {{Kind::Snd, ".snd", ""}}, "", {"-i", "-d", ".snd"}, 1, "", kNoExtension, {}},
    };
}
INSTANTIATE_TEST_SUITE_P(Subdir, FilenameRun, testing::ValuesIn(subdir_cases()), case_name);

// Refused names: one message, the first failing test in the fixed order
// (-o, then -w, then -o against -w, then -d), status 1, nothing created.
std::vector<NameCase> refusal_cases() {
    const std::vector<Entry> layout = {
        {Kind::Snd, "voices.snd", ""},          {Kind::Snd, "plain", ""},
        {Kind::Text, "existing.txt", ""},       {Kind::Dir, "out", ""},
        {Kind::Link, "link.snd", "voices.snd"}, {Kind::Link, "alias.txt", "existing.txt"},
        {Kind::Link, "thing.snd", "plain"},     {Kind::Snd, "old.dir/sounds", ""},
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"OutputInDirectory", {"-o", "out/list.txt", "voices.snd"}, kOutSlash},
        {"OutputDotSlash", {"-o", "./list.txt", "voices.snd"}, kOutSlash},
        {"OutputAbsolute", {"-o", "{root}/list.txt", "voices.snd"}, kOutSlash},
        {"DiagnosticsInDirectory", {"-w", "out/diag.txt", "voices.snd"}, kDiagSlash},
        {"OutputIsSnd", {"-o", "voices.snd", "voices.snd"}, kOutIsSnd},
        {"OutputIsSndThroughLink", {"-o", "link.snd", "voices.snd"}, kOutIsSnd},
        {"OutputIsSndGivenThroughLink", {"-o", "voices.snd", "link.snd"}, kOutIsSnd},
        {"OutputIsSndGivenAbsolute", {"-o", "voices.snd", "{root}/voices.snd"}, kOutIsSnd},
        {"DiagnosticsIsSnd", {"-w", "voices.snd", "voices.snd"}, kDiagIsSnd},
        {"DiagnosticsIsSndThroughLink", {"-w", "link.snd", "voices.snd"}, kDiagIsSnd},
        {"OutputIsDiagnostics", {"-o", "a.txt", "-w", "a.txt", "voices.snd"}, kOutIsDiag},
        {"OutputIsExistingDiagnostics",
         {"-o", "existing.txt", "-w", "existing.txt", "voices.snd"},
         kOutIsDiag},
        {"OutputIsDiagnosticsThroughLink",
         {"-o", "existing.txt", "-w", "alias.txt", "voices.snd"},
         kOutIsDiag},
        {"SubdirWithoutExtension", {"-d", "plain"}, kNoExtension},
        {"SubdirWithoutExtensionExtracting", {"-i", "-d", "plain"}, kNoExtension},
        {"SubdirWithoutExtensionThroughLink", {"-i", "-d", "thing.snd"}, kNoExtension},
        {"SubdirDotInDirectoryName", {"-i", "-d", "old.dir/sounds"}, kNoExtension},
        // Order of the tests.
        {"SlashBeforeSnd", {"-o", "./voices.snd", "voices.snd"}, kOutSlash},
        {"OutputSlashBeforeDiagnosticsSnd",
         {"-o", "x/y", "-w", "voices.snd", "voices.snd"},
         kOutSlash},
        {"OutputSndBeforeDiagnosticsSlash",
         {"-o", "voices.snd", "-w", "x/y", "voices.snd"},
         kOutIsSnd},
        {"OutputBeforeDiagnosticsWhateverArgumentOrder",
         {"-w", "x/y", "-o", "voices.snd", "voices.snd"},
         kOutIsSnd},
        {"DiagnosticsSlashAfterGoodOutput", {"-o", "a.txt", "-w", "x/y", "voices.snd"}, kDiagSlash},
        {"OutputSndBeforeOutputIsDiagnostics",
         {"-o", "voices.snd", "-w", "voices.snd", "voices.snd"},
         kOutIsSnd},
        {"DiagnosticsSndBeforeOutputIsDiagnostics",
         {"-o", "a.txt", "-w", "voices.snd", "voices.snd"},
         kDiagIsSnd},
        {"OutputIsDiagnosticsBeforeSubdir",
         {"-i", "-d", "-o", "a.txt", "-w", "a.txt", "plain"},
         kOutIsDiag},
        {"OutputSlashBeforeSubdir", {"-i", "-d", "-o", "x/y", "plain"}, kOutSlash},
        {"DiagnosticsSndBeforeSubdir", {"-i", "-d", "-w", "plain", "plain"}, kDiagIsSnd},
    };
    std::vector<NameCase> cases;
    for (const Row& row : rows)
        cases.push_back({row.name, layout, "", row.args, 1, "", row.err, {}});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Refusals, FilenameRun, testing::ValuesIn(refusal_cases()), case_name);

// A name that cannot be resolved stays as typed; the -o/-w tests that need
// no SND file still run, and the run then fails when it opens the file.
std::vector<NameCase> nonexistent_cases() {
    return {
        {"OutputInMissingDirectory", {}, "", {"-o", "x/y", "nothere.snd"}, 1, "", kOutSlash, {}},
        {"OutputInExistingDirectory",
         {{Kind::Dir, "x", ""}},
         "",
         {"-o", "x/y", "nothere.snd"},
         1,
         "",
         kOutSlash,
         {}},
        {"SubdirWithoutExtension",
         {},
         "",
         {"-i", "-d", "nothere"},
         1,
         "",
         cannot_open("nothere"),
         {}},
        {"NameAsTyped",
         {{Kind::Dir, "sub", ""}},
         "",
         {"-d", "-p", "sub/nothere.snd"},
         1,
         "",
         cannot_open("sub/nothere.snd"),
         {}},
        {"AbsoluteNameAsTyped",
         {},
         "",
         {"-p", "{root}/nothere.snd"},
         1,
         "",
         "Error: Can't open specified input file {cwd}nothere.snd.\n",
         {}},
        {"DanglingLink",
         {{Kind::Link, "dangling.snd", "missing.snd"}},
         "",
         {"-i", "-d", "dangling.snd"},
         1,
         "",
         cannot_open("dangling.snd"),
         {}},
    };
}
INSTANTIATE_TEST_SUITE_P(NonexistentSnd, FilenameRun, testing::ValuesIn(nonexistent_cases()),
                         case_name);

// The SND file named on the command line is the one read, from wherever the
// tool runs; everything the run writes lands in the current directory, and
// -p prints the current directory.
std::vector<NameCase> location_cases() {
    const std::vector<std::string> opts = {"-i", "-d", "-p", "-o", "list.txt"};
    auto with = [&](const std::string& snd) {
        std::vector<std::string> a = opts;
        a.push_back(snd);
        return a;
    };
    auto made_in = [](const std::string& dir) {
        return Files{{dir + "/list.txt", listing("{cwd}voices/voices.snd", "{cwd}voices/")},
                     {dir + "/voices", kDirectory},
                     {dir + "/voices/0000100002.wav", kWav}};
    };
    const Entry data = {Kind::Snd, "data/voices.snd", ""};
    const Entry run = {Kind::Dir, "run", ""};
    Files named_like_snd = made_in("run");
    named_like_snd.erase("run/list.txt");
    named_like_snd["run/voices.snd"] = listing("{cwd}voices/voices.snd", "{cwd}voices/");
    return {
        {"SndDirectory", {data}, "data", with("voices.snd"), 0, "", "", made_in("data")},
        {"OtherDirectoryRelative",
         {data, run},
         "run",
         with("../data/voices.snd"),
         0,
         "",
         "",
         made_in("run")},
        {"OtherDirectoryAbsolute",
         {data, run},
         "run",
         with("{root}/data/voices.snd"),
         0,
         "",
         "",
         made_in("run")},
        {"OtherDirectoryHoldingSameName",
         {data, {Kind::Decoy, "run/voices.snd", ""}},
         "run",
         with("../data/voices.snd"),
         0,
         "",
         "",
         made_in("run")},
        {"LinkInCurrentDirectory",
         {data, {Kind::Link, "run/link.snd", "../data/voices.snd"}},
         "run",
         with("link.snd"),
         0,
         "",
         "",
         made_in("run")},
        {"LinkWithoutExtension",
         {data, {Kind::Link, "run/alias", "../data/voices.snd"}},
         "run",
         with("alias"),
         0,
         "",
         "",
         made_in("run")},
        {"LinkBesideTarget",
         {data, {Kind::Link, "data/link.snd", "voices.snd"}},
         "data",
         with("link.snd"),
         0,
         "",
         "",
         made_in("data")},
        {"LinkedDirectory",
         {data, {Kind::Link, "run/dlink", "../data"}},
         "run",
         with("dlink/voices.snd"),
         0,
         "",
         "",
         made_in("run")},
        {"CurrentDirectoryThroughLink",
         {data, {Kind::Link, "here", "data"}},
         "here",
         with("voices.snd"),
         0,
         "",
         "",
         made_in("data")},
        // Not the SND file: a file of the same name in the current directory.
        {"OutputNamedLikeSnd",
         {data, run},
         "run",
         {"-i", "-d", "-p", "-o", "voices.snd", "../data/voices.snd"},
         0,
         "",
         "",
         named_like_snd},
    };
}
INSTANTIATE_TEST_SUITE_P(Locations, FilenameRun, testing::ValuesIn(location_cases()), case_name);

// Paths longer than 255 characters, in the directory part and in the name.
std::vector<NameCase> long_path_cases() {
    const std::string deep =
        std::string(90, 'a') + "/" + std::string(90, 'b') + "/" + std::string(90, 'c');
    const std::string dotted_deep =
        std::string(90, 'a') + ".dir/" + std::string(90, 'b') + "/" + std::string(90, 'c');
    const std::string stem = std::string(240, 'n');
    const std::string name = stem + ".snd";
    return {
        {"DeepDirectory",
         {{Kind::Snd, deep + "/voices.snd", ""}},
         deep,
         {"-i", "-d", "-p", "voices.snd"},
         0,
         listing("{cwd}voices/voices.snd", "{cwd}voices/"),
         "",
         {{deep + "/voices", kDirectory}, {deep + "/voices/0000100002.wav", kWav}}},
        {"DeepRelativeArgument",
         {{Kind::Snd, deep + "/voices.snd", ""}},
         "",
         {"-i", "-d", deep + "/voices.snd"},
         0,
         listing("voices/voices.snd", "voices/"),
         "",
         {{"voices", kDirectory}, {"voices/0000100002.wav", kWav}}},
        {"LongName",
         {{Kind::Snd, name, ""}},
         "",
         {"-i", "-d", name},
         0,
         listing(stem + "/" + name, stem + "/"),
         "",
         {{stem, kDirectory}, {stem + "/0000100002.wav", kWav}}},
        {"LongNameInDeepDirectory",
         {{Kind::Snd, deep + "/" + name, ""}},
         deep,
         {"-d", "-p", name},
         0,
         listing("{cwd}" + stem + "/" + name, "{cwd}" + stem + "/"),
         "",
         {}},
        {"DeepDottedDirectory",
         {{Kind::Snd, dotted_deep + "/sounds", ""}},
         dotted_deep,
         {"-p", "sounds"},
         0,
         listing("{cwd}sounds", "{cwd}"),
         "",
         {}},
        {"DeepDottedDirectorySubdir",
         {{Kind::Snd, dotted_deep + "/sounds", ""}},
         dotted_deep,
         {"-i", "-d", "sounds"},
         1,
         "",
         kNoExtension,
         {}},
    };
}
INSTANTIATE_TEST_SUITE_P(LongPaths, FilenameRun, testing::ValuesIn(long_path_cases()), case_name);

// Under -p in the root directory the printed directory is "/" alone. Without
// -i and -o the run writes nothing there.
TEST(FilenamesRootDirectory, AbsolutePathIsSlash) {
    th::ScratchDir dir;
    th::write_file(dir / "voices.snd", kSnd);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-p", dir / "voices.snd"}, listing("/voices.snd", "/")},
        {{"-p", "-d", dir / "voices.snd"}, listing("/voices/voices.snd", "/voices/")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        th::RunResult r = th::run_halvorn(c.args, "/");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
}

// Without an SND file no name is checked: banner and usage, nothing created.
TEST(FilenamesNoSndFile, NoNameChecked) {
    th::ScratchDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"-o", "x/y"}, {"-w", "x/y"}, {"-o", "a.txt", "-w", "a.txt"}, {"-d"}, {"-i", "-d", "-p"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
        th::RunResult r = th::run_halvorn(args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_GE(r.out.size(), std::string(th::kUsage).size());
        EXPECT_EQ(r.out.substr(r.out.size() - std::string(th::kUsage).size()), th::kUsage);
        EXPECT_NE(r.out.find("Halvorn"), std::string::npos);
        EXPECT_TRUE(th::list_dir(dir.path).empty());
    }
}

}  // namespace
