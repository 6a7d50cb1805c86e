// Failing environments: the file size limit reached while writing, a
// directory standing where a WAV file must go, standard output on a full
// device, an SND file that cannot be read as a file, and a current directory
// that has been removed. Each ends with its message and status 1, and leaves
// what was already written intact.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Three sounds: a small one, one of 10000 bytes, a small one.
std::vector<th::Sound> three_sounds() {
    return {{0, 1, th::filler(1000, 'a')},
            {0, 2, th::filler(10000, 'b')},
            {0, 3, th::filler(100, 'c')}};
}

// Many sounds, for a listing or a stream of Notices well past 4 KiB.
std::vector<th::Sound> many_sounds(bool same_pair) {
    std::vector<th::Sound> v;
    for (uint32_t i = 0; i < 1000; ++i) v.push_back({7, same_pair ? 7 : i, "x"});
    return v;
}

// ---- File size limit -------------------------------------------------------------------

struct LimitCase {
    const char* name;
    std::vector<th::Sound> sounds;
    std::vector<std::string> args;  // before the SND name
    int status;
    std::string err;                                     // standard error, exactly
    std::string diagnostics;                             // the -w file, when there is one
    std::vector<std::pair<std::string, size_t>> intact;  // WAV path and sound index
    std::vector<std::string> absent;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimitTest, FailedWriteStopsTheRunAndKeepsEarlierFiles) {
    const LimitCase& c = GetParam();
    th::ScratchDir dir;
    const std::string snd = th::make_snd(c.sounds);
    th::write_file(dir / "a.snd", snd);
    th::RunOptions o;
    o.cwd = dir.path;
    o.in_child = [] { th::limit_file_size(4096); };
    std::vector<std::string> args = c.args;
    args.push_back("a.snd");
    th::RunResult r = th::run_halvorn(args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    if (!c.diagnostics.empty()) {
        EXPECT_EQ(th::read_file(dir / "diag.txt"), c.diagnostics);
    }
    for (const auto& [path, index] : c.intact) {
        EXPECT_TRUE(th::read_file(dir / path) == c.sounds[index].data) << path << " was damaged";
    }
    for (const std::string& path : c.absent) EXPECT_FALSE(th::exists(dir / path)) << path;
    EXPECT_TRUE(th::read_file(dir / "a.snd") == snd);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, FileSizeLimitTest,
    ::testing::Values(LimitCase{"WavFile",
                                three_sounds(),
                                {"-i"},
                                1,
                                "Error: Can't write WAV data to 0000000002.wav.\n",
                                "",
                                {{"0000000001.wav", 0}},
                                {"0000000003.wav"}},
                      LimitCase{"WavFileInSubdirectory",
                                three_sounds(),
                                {"-i", "-d"},
                                1,
                                "Error: Can't write WAV data to a/0000000002.wav.\n",
                                "",
                                {{"a/0000000001.wav", 0}},
                                {"a/0000000003.wav"}},
                      LimitCase{"WavFileWithDiagnosticsFile",
                                three_sounds(),
                                {"-i", "-w", "diag.txt"},
                                1,
                                th::kAbort,
                                "Error: Can't write WAV data to 0000000002.wav.\n",
                                {{"0000000001.wav", 0}},
                                {"0000000003.wav"}},
                      LimitCase{"OutputTextFile",
                                many_sounds(false),
                                {"-o", "out.txt"},
                                1,
                                "Error: Can't write output text to out.txt.\n",
                                "",
                                {},
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Notices past the limit of the -w file: the failure is reported on standard
// error with status 1 (whether the abort message follows is not fixed).
TEST(Environment, FileSizeLimitOnTheDiagnosticsFile) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd(many_sounds(true)));
    th::RunOptions o;
    o.cwd = dir.path;
    o.in_child = [] { th::limit_file_size(4096); };
    th::RunResult r = th::run_halvorn({"-w", "diag.txt", "a.snd"}, o);
    EXPECT_EQ(r.status, 1);
    const std::string message = "Error: Can't write diagnostic messages to diag.txt.\n";
    EXPECT_TRUE(r.err == message || r.err == message + th::kAbort) << r.err;
    std::string diag = th::read_file(dir / "diag.txt");
    EXPECT_EQ(diag.rfind("Notice: Extra sound 7,7 saved as: x00002.wav\n", 0), 0u)
        << "the Notices that fitted stay in the file";
}

// ---- A directory where a WAV file must go ------------------------------------------------

TEST(Environment, DirectoryStandingWhereAWavFileGoes) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string blocked;  // the WAV path that is a directory
        std::string first;    // the WAV written before it
    };
    for (const Row& row :
         {Row{"current directory", {"-i"}, "0000000002.wav", "0000000001.wav"},
          Row{"subdirectory", {"-i", "-d"}, "a/0000000002.wav", "a/0000000001.wav"}}) {
        SCOPED_TRACE(row.name);
        th::ScratchDir dir;
        const std::vector<th::Sound> sounds = three_sounds();
        th::write_file(dir / "a.snd", th::make_snd(sounds));
        if (row.blocked.find('/') != std::string::npos) th::make_dir(dir / "a");
        th::make_dir(dir / row.blocked);
        th::write_file(dir / row.blocked + "/inside.txt", "keep");
        std::vector<std::string> args = row.args;
        args.push_back("a.snd");
        th::RunResult r = th::run_halvorn(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Can't create/overwrite " + row.blocked + ".\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(th::read_file(dir / row.first) == sounds[0].data);
        EXPECT_EQ(th::list_dir(dir / row.blocked), std::vector<std::string>{"inside.txt"});
        EXPECT_EQ(th::read_file(dir / row.blocked + "/inside.txt"), "keep");
        EXPECT_FALSE(th::exists(dir / row.first.substr(0, row.first.size() - 5) + "3.wav"));
    }
}

// ---- Standard output on a full device ----------------------------------------------------

TEST(Environment, StandardOutputOnDevFull) {
    struct Row {
        const char* name;
        std::vector<th::Sound> sounds;
        std::string last;  // the WAV file of the last sound
    };
    // A short listing fails only when the stream is flushed; a long one
    // already while it is written.
    for (const Row& row : {Row{"short listing", three_sounds(), "0000000003.wav"},
                           Row{"long listing", many_sounds(false), "0000700999.wav"}}) {
        SCOPED_TRACE(row.name);
        th::ScratchDir dir;
        th::write_file(dir / "a.snd", th::make_snd(row.sounds));
        th::RunOptions o;
        o.cwd = dir.path;
        o.stdout_path = "/dev/full";
        th::RunResult r = th::run_halvorn({"-i", "a.snd"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Can't write output text to standard output.\n");
        // The walk completed before the listing: every WAV file is whole.
        EXPECT_TRUE(th::read_file(dir / row.last) == row.sounds.back().data);
        EXPECT_EQ(th::list_dir(dir.path).size(), 1 + row.sounds.size());
    }
}

TEST(Environment, StandardOutputOnDevFullWithDiagnosticsFile) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd(three_sounds()));
    th::RunOptions o;
    o.cwd = dir.path;
    o.stdout_path = "/dev/full";
    th::RunResult r = th::run_halvorn({"-w", "diag.txt", "a.snd"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(th::read_file(dir / "diag.txt"),
              "Error: Can't write output text to standard output.\n");
    EXPECT_EQ(r.err, th::kAbort);
}

// A reader that has gone away: with SIGPIPE ignored, as some callers leave
// it, the write fails with EPIPE and the run must say so instead of passing.
TEST(Environment, StandardOutputOnAClosedPipe) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd(many_sounds(false)));
    th::RunOptions o;
    o.cwd = dir.path;
    o.in_child = [] {
        signal(SIGPIPE, SIG_IGN);
        int p[2];
        if (pipe(p) != 0) _exit(126);
        close(p[0]);
        dup2(p[1], 1);
        close(p[1]);
    };
    th::RunResult r = th::run_halvorn({"a.snd"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Can't write output text to standard output.\n");
}

// ---- An SND file that is not a readable file ------------------------------------------

// Root reads any file whatever its permissions, so the unreadable SND files
// are a directory and a FIFO with no writer (which must not block the run).
TEST(Environment, SndFileThatCannotBeRead) {
    struct Row {
        const char* name;
        bool fifo;
    };
    for (const Row& row : {Row{"directory", false}, Row{"fifo", true}}) {
        SCOPED_TRACE(row.name);
        th::ScratchDir dir;
        if (row.fifo) {
            ASSERT_EQ(mkfifo((dir / "a.snd").c_str(), 0666), 0);
        } else {
            th::make_dir(dir / "a.snd");
        }
        th::RunOptions o;
        o.cwd = dir.path;
        o.in_child = [] { alarm(15); };  // a run blocked on the FIFO would never end
        th::RunResult r = th::run_halvorn({"-i", "-d", "a.snd"}, o);
        ASSERT_NE(r.status, 128 + SIGALRM) << "the run blocked on the SND file";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Can't open specified input file a.snd.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"a.snd"})
            << "no subdirectory and no WAV file";
    }
}

// ---- The current directory removed -------------------------------------------------------

// The run starts in a directory that has just been removed (the child removes
// it after changing into it), with the SND file named by its absolute path
// elsewhere: every file the run must create in the current directory fails.
// A -w file cannot be lost later in the run: its name holds no "/", so it
// lies in the current directory and is open from the start.
struct GoneCase {
    const char* name;
    std::vector<std::string> args;  // before the SND path
    int status;
    std::string err;
    bool listed;  // the listing comes out
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class CurrentDirectoryGoneTest : public ::testing::TestWithParam<GoneCase> {};

TEST_P(CurrentDirectoryGoneTest, FilesThatCannotBeCreatedAreReported) {
    const GoneCase& c = GetParam();
    th::ScratchDir scratch;
    th::make_dir(scratch / "store");
    th::make_dir(scratch / "gone");
    const std::string snd = th::make_snd({{0, 1, th::filler(50, 'a')}});
    th::write_file(scratch / "store/a.snd", snd);
    const std::string gone = scratch / "gone";
    th::RunOptions o;
    o.cwd = gone;
    o.in_child = [gone] { rmdir(gone.c_str()); };
    std::vector<std::string> args = c.args;
    args.push_back(scratch / "store/a.snd");
    th::RunResult r = th::run_halvorn(args, o);
    EXPECT_FALSE(th::exists(gone));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.listed ? th::make_listing("a.snd", {{"0000000001.wav", 0, 1}}, 1) : "");
    EXPECT_TRUE(th::read_file(scratch / "store/a.snd") == snd);
    EXPECT_EQ(th::list_dir(scratch / "store"), std::vector<std::string>{"a.snd"});
}

INSTANTIATE_TEST_SUITE_P(
    Environment, CurrentDirectoryGoneTest,
    ::testing::Values(
        GoneCase{"ListingOnly", {}, 0, "", true},
        GoneCase{"DiagnosticsFile",
                 {"-w", "diag.txt"},
                 1,
                 std::string("Error: Can't create specified diagnostic messages file diag.txt.\n") +
                     th::kAbort,
                 false},
        GoneCase{"OutputTextFile",
                 {"-o", "out.txt"},
                 1,
                 "Error: Can't create specified output text file out.txt.\n",
                 false},
        GoneCase{"WavFile", {"-i"}, 1, "Error: Can't create/overwrite 0000000001.wav.\n", false},
        GoneCase{"Subdirectory", {"-i", "-d"}, 1, "Error: Can't create a directory.\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
