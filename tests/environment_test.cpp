// Failing environments: the file size limit reached while writing, the
// output text on a full device, a directory standing where a WAV file must
// go, standard output on a closed pipe, an SND file that cannot be read as
// a file, and a current directory that has been removed. Each ends with its
// message and status 1, and leaves what was already written intact.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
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

// Many sounds, for a listing well past 4 KiB.
std::vector<th::Sound> many_sounds() {
    std::vector<th::Sound> v;
    for (uint32_t i = 0; i < 1000; ++i) v.push_back({7, i, "x"});
    return v;
}

// Many sounds of one pair, for a stream of Notices well past 4 KiB.
std::vector<th::Sound> many_copies_of_one_pair() {
    std::vector<th::Sound> v;
    for (uint32_t i = 0; i < 1000; ++i) v.push_back({7, 7, "x"});
    return v;
}

// `n` WAV sounds numbered (0,0), (1,0), ...
std::vector<th::Sound> wav_sounds(size_t n) {
    std::vector<th::Sound> v;
    for (size_t i = 0; i < n; ++i) v.push_back({static_cast<uint32_t>(i), 0, th::make_wav()});
    return v;
}

// Every sound's WAV file, by its name and its index among the sounds (the
// pairs must be distinct and below 100000).
std::vector<std::pair<std::string, size_t>> every_wav(const std::vector<th::Sound>& sounds) {
    std::vector<std::pair<std::string, size_t>> files;
    for (size_t i = 0; i < sounds.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%05u%05u.wav", static_cast<unsigned>(sounds[i].group),
                      static_cast<unsigned>(sounds[i].sample));
        files.push_back({name, i});
    }
    return files;
}

// ---- Writes that fail ----------------------------------------------------------------------

// Where standard output goes.
enum class Stdout { captured, dev_full };
// No file size limit.
constexpr uint64_t kNoLimit = 0;

// Every scratch directory holds a.snd and full.txt, a symbolic link to
// /dev/full.
struct WriteFailureCase {
    const char* name;
    std::vector<th::Sound> sounds;
    std::vector<std::string> args;  // before the SND name
    Stdout stdout_to;
    uint64_t file_limit;                      // the largest size a file may grow to, or kNoLimit
    std::string err;                          // standard error, exactly
    std::string diagnostics = std::string();  // the -w file, when there is one
    std::vector<std::pair<std::string, size_t>> intact = {};  // WAV path and sound index
    std::vector<std::string> absent = {};
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class WriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

// The failed write ends the run with status 1 and its message, and what was
// written before it stays intact.
TEST_P(WriteFailureTest, ReportedAndEarlierFilesKept) {
    const WriteFailureCase& c = GetParam();
    th::ScratchDir dir;
    const std::string snd = th::make_snd(c.sounds);
    th::write_file(dir / "a.snd", snd);
    ASSERT_EQ(symlink("/dev/full", (dir / "full.txt").c_str()), 0);
    th::RunOptions o;
    o.cwd = dir.path;
    if (c.stdout_to == Stdout::dev_full) o.stdout_path = "/dev/full";
    const uint64_t limit = c.file_limit;
    if (limit != kNoLimit) o.in_child = [limit] { th::limit_file_size(limit); };
    std::vector<std::string> args = c.args;
    args.push_back("a.snd");
    th::RunResult r = th::run_halvorn(args, o);
    EXPECT_EQ(r.status, 1);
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

const char* const kCantWriteStdout = "Error: Can't write output text to standard output.\n";

// A short listing fails only when its stream is flushed, a long one already
// while it is written. Under -i on a full standard output the walk has
// completed before the listing: every WAV file is whole.
INSTANTIATE_TEST_SUITE_P(Environment, WriteFailureTest,
                         ::testing::Values(
                             // Files that reach the file size limit.
                             WriteFailureCase{"WavFile",
                                              three_sounds(),
                                              {"-i"},
                                              Stdout::captured,
                                              4096,
                                              "Error: Can't write WAV data to 0000000002.wav.\n",
                                              "",
                                              {{"0000000001.wav", 0}},
                                              {"0000000003.wav"}},
                             WriteFailureCase{"WavFileInSubdirectory",
                                              three_sounds(),
                                              {"-i", "-d"},
                                              Stdout::captured,
                                              4096,
                                              "Error: Can't write WAV data to a/0000000002.wav.\n",
                                              "",
                                              {{"a/0000000001.wav", 0}},
                                              {"a/0000000003.wav"}},
                             WriteFailureCase{"WavFileWithDiagnosticsFile",
                                              three_sounds(),
                                              {"-i", "-w", "diag.txt"},
                                              Stdout::captured,
                                              4096,
                                              th::kAbort,
                                              "Error: Can't write WAV data to 0000000002.wav.\n",
                                              {{"0000000001.wav", 0}},
                                              {"0000000003.wav"}},
                             WriteFailureCase{"OutputTextFile",
                                              many_sounds(),
                                              {"-o", "out.txt"},
                                              Stdout::captured,
                                              4096,
                                              "Error: Can't write output text to out.txt.\n"},
                             WriteFailureCase{"OutputTextFileShortListing",
                                              wav_sounds(4),
                                              {"-o", "out.txt"},
                                              Stdout::captured,
                                              64,
                                              "Error: Can't write output text to out.txt.\n"},
                             WriteFailureCase{"OutputTextFileLongListing",
                                              wav_sounds(3000),
                                              {"-o", "out.txt"},
                                              Stdout::captured,
                                              64,
                                              "Error: Can't write output text to out.txt.\n"},
                             // An output text file on a full device.
                             WriteFailureCase{"OutputTextFileOnDevFullShortListing",
                                              wav_sounds(2),
                                              {"-o", "full.txt"},
                                              Stdout::captured,
                                              kNoLimit,
                                              "Error: Can't write output text to full.txt.\n"},
                             WriteFailureCase{"OutputTextFileOnDevFullLongListing",
                                              wav_sounds(3000),
                                              {"-o", "full.txt"},
                                              Stdout::captured,
                                              kNoLimit,
                                              "Error: Can't write output text to full.txt.\n"},
                             // Standard output on a full device.
                             WriteFailureCase{"StandardOutputShortListing",
                                              wav_sounds(2),
                                              {},
                                              Stdout::dev_full,
                                              kNoLimit,
                                              kCantWriteStdout},
                             WriteFailureCase{"StandardOutputLongListing",
                                              wav_sounds(3000),
                                              {},
                                              Stdout::dev_full,
                                              kNoLimit,
                                              kCantWriteStdout},
                             WriteFailureCase{"StandardOutputShortListingAfterExtraction",
                                              three_sounds(),
                                              {"-i"},
                                              Stdout::dev_full,
                                              kNoLimit,
                                              kCantWriteStdout,
                                              "",
                                              every_wav(three_sounds())},
                             WriteFailureCase{"StandardOutputLongListingAfterExtraction",
                                              many_sounds(),
                                              {"-i"},
                                              Stdout::dev_full,
                                              kNoLimit,
                                              kCantWriteStdout,
                                              "",
                                              every_wav(many_sounds())},
                             WriteFailureCase{"StandardOutputWithDiagnosticsFile",
                                              three_sounds(),
                                              {"-w", "diag.txt"},
                                              Stdout::dev_full,
                                              kNoLimit,
                                              th::kAbort,
                                              kCantWriteStdout}),
                         [](const auto& info) { return std::string(info.param.name); });

// Notices past the limit of the -w file: the failure is reported on standard
// error with status 1 (whether the abort message follows is not fixed).
TEST(Environment, FileSizeLimitOnTheDiagnosticsFile) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd(many_copies_of_one_pair()));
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

// A Notice that cannot be written fully: not even the first fits.
TEST(Environment, FileSizeLimitOnTheDiagnosticsFileBeforeTheFirstNotice) {
    th::ScratchDir dir;
    th::write_file(
        dir / "voices.snd",
        th::make_snd({{0, 0, th::make_wav()}, {0, 0, th::make_wav()}, {0, 0, th::make_wav()}}));
    th::RunOptions o;
    o.cwd = dir.path;
    o.in_child = [] { th::limit_file_size(20); };
    th::RunResult r = th::run_halvorn({"-w", "diag.txt", "voices.snd"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Can't write diagnostic messages to diag.txt.\n"),
              std::string::npos)
        << r.err;
}

// The file size limit with SIGXFSZ at its default, as a shell leaves it:
// each command ignores the signal itself, so that a write past the limit
// fails and is reported, where the kernel would otherwise kill the process
// with no word (status 153).
TEST(Environment, FileSizeLimitWithTheSignalAtItsDefault) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd(three_sounds()));
    th::write_file(dir / "many.snd", th::make_snd(many_sounds()));
    th::write_file(dir / "w.wav", th::filler(10000, 'w'));
    th::write_file(dir / "list.txt", th::make_listing("new.snd", {{"w.wav", 1, 1}}, 1));
    struct Row {
        const char* name;
        std::string (*binary)();
        std::vector<std::string> args;
        const char* stdout_file;  // under the scratch directory; none: a pipe
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"ExtractedWav",
         th::halvorn_binary,
         {"-i", "a.snd"},
         "out.txt",
         1,
         "Error: Can't write WAV data to 0000000002.wav.\n"},
        {"OutputText",
         th::halvorn_binary,
         {"-o", "listing.txt", "many.snd"},
         nullptr,
         1,
         "Error: Can't write output text to listing.txt.\n"},
        {"CheckLines",
         th::check_binary,
         {"-l", "many.snd"},
         "out.txt",
         2,
         "Error: Can't write to standard output.\n"},
        {"PackedArchive",
         th::pack_binary,
         {"-q", "-o", "new.snd", "list.txt"},
         nullptr,
         1,
         "Error: Can't write archive new.snd: File too large.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        th::RunOptions o;
        o.cwd = dir.path;
        if (row.stdout_file) o.stdout_path = dir / row.stdout_file;
        o.in_child = [] {
            struct rlimit no_core = {0, 0};
            struct rlimit size = {4096, 4096};
            signal(SIGXFSZ, SIG_DFL);
            if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &size) != 0)
                _exit(th::kNoSetup);
        };
        std::vector<std::string> argv = {row.binary()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        th::RunResult r = th::run_program(argv, o);
        if (r.status == th::kNoSetup) GTEST_SKIP() << "cannot set up the child";
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(r.err == row.err || r.err == row.err + th::kAbort) << r.err;
    }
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

// ---- Standard output on a closed pipe ---------------------------------------------------

// A reader that has gone away: with SIGPIPE ignored, as some callers leave
// it, the write fails with EPIPE and the run must say so instead of passing.
TEST(Environment, StandardOutputOnAClosedPipe) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", th::make_snd(many_sounds()));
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
    enum class Kind { directory, fifo };
    struct Row {
        const char* name;
        Kind kind;
    };
    for (const Row& row : {Row{"directory", Kind::directory}, Row{"fifo", Kind::fifo}}) {
        SCOPED_TRACE(row.name);
        th::ScratchDir dir;
        if (row.kind == Kind::fifo) {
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
enum class Listing { none, written };

struct GoneCase {
    const char* name;
    std::vector<std::string> args;  // before the SND path
    int status;
    std::string err;
    Listing listing;  // on standard output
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
    EXPECT_EQ(r.out, c.listing == Listing::written
                         ? th::make_listing("a.snd", {{"0000000001.wav", 0, 1}}, 1)
                         : "");
    EXPECT_TRUE(th::read_file(scratch / "store/a.snd") == snd);
    EXPECT_EQ(th::list_dir(scratch / "store"), std::vector<std::string>{"a.snd"});
}

INSTANTIATE_TEST_SUITE_P(
    Environment, CurrentDirectoryGoneTest,
    ::testing::Values(
        GoneCase{"ListingOnly", {}, 0, "", Listing::written},
        GoneCase{"DiagnosticsFile",
                 {"-w", "diag.txt"},
                 1,
                 std::string("Error: Can't create specified diagnostic messages file diag.txt.\n") +
                     th::kAbort,
                 Listing::none},
        GoneCase{"OutputTextFile",
                 {"-o", "out.txt"},
                 1,
                 "Error: Can't create specified output text file out.txt.\n",
                 Listing::none},
        GoneCase{
            "WavFile", {"-i"}, 1, "Error: Can't create/overwrite 0000000001.wav.\n", Listing::none},
        GoneCase{
            "Subdirectory", {"-i", "-d"}, 1, "Error: Can't create a directory.\n", Listing::none}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
