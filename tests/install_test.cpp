// `cmake --install` of the build tree into a scratch prefix: the binaries,
// the man pages and the bash completions land where users and packagers look
// for them, and the installed binaries work on their own and with each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "halvorn_version.h"
#include "harness.h"

namespace {

// The build tree is installed once for the suite. ctest runs each test in a
// process of its own, and every install rewrites the build tree's
// install_manifest.txt: a lock on a file beside it keeps two processes from
// installing at the same time.
struct InstallTest : ::testing::Test {
    static inline std::unique_ptr<th::ScratchDir> installed;  // the prefix
    static inline th::RunResult install;
    const th::ScratchDir& prefix = *installed;
    th::ScratchDir work;

    static void SetUpTestSuite() {
        installed = std::make_unique<th::ScratchDir>();
        const std::string lock_path = std::string(HALVORN_BUILD_DIR) + "/install_test.lock";
        const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock >= 0) flock(lock, LOCK_EX);
        th::RunOptions options;
        options.cwd = installed->path;
        install = th::run_program(
            {HALVORN_CMAKE_COMMAND, "--install", HALVORN_BUILD_DIR, "--prefix", installed->path},
            options);
        if (lock >= 0) close(lock);
    }

    static void TearDownTestSuite() { installed.reset(); }

    void SetUp() override { ASSERT_EQ(install.status, 0) << install.out << install.err; }
};

// The installed commands, by the name of their binary, with the words their
// version banner begins with.
struct Command {
    const char* name;
    const char* banner;
};
constexpr Command kCommands[] = {{"halvorn", "Halvorn version"},
                                 {"halvorn-pack", "Halvorn-pack version"},
                                 {"halvorn-check", "Halvorn-check version"}};

TEST_F(InstallTest, InstalledBinariesPrintTheirVersions) {
    for (const Command& command : kCommands) {
        SCOPED_TRACE(command.name);
        const std::string binary = prefix / (std::string("bin/") + command.name);
        struct stat st;
        ASSERT_EQ(stat(binary.c_str(), &st), 0) << binary << " not installed";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(st.st_mode & S_IXUSR, 0u) << binary << " is not executable";

        th::RunOptions options;
        options.cwd = work.path;
        th::RunResult r = th::run_program({binary, "-v"}, options);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> lines = th::split_lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind(command.banner, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(HALVORN_VERSION), std::string::npos) << lines[0];
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(InstallTest, InstalledBinaryExtractsAnArchive) {
    const std::string wav = th::make_wav();
    th::write_file(work / "voices.snd", th::make_snd({{1, 23, wav}}));

    th::RunOptions options;
    options.cwd = work.path;
    th::RunResult r = th::run_program({prefix / "bin/halvorn", "-i", "-d", "voices.snd"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(th::read_file(work / "voices/0000100023.wav"), wav);
    EXPECT_EQ(r.out,
              "voices/voices.snd\nvoices/0000100023.wav\n1\n23\n"
              "; ElecbyteSnd 1.0\n; 1 sounds\n; End of output text\n");
}

// The installed halvorn extracts, the installed halvorn-pack packs the
// listing back: unedited, into the very same archive; with one WAV file
// replaced, into the archive that holds the new sound in its place.
TEST_F(InstallTest, InstalledPackRebuildsWhatInstalledHalvornExtracted) {
    th::WavParams loud;
    loud.bits_per_sample = 16;
    loud.samples = std::string(300, '\x7F');
    const std::string first = th::make_wav();
    const std::string second = th::make_wav(loud);
    th::SndLayout header;
    header.version_high = 2;
    header.version_low = 7;
    header.comment = "Made for testing\nSecond line";
    const std::string original = th::make_snd({{1, 23, first}, {0, 5, second}}, header);
    th::write_file(work / "voices.snd", original);

    th::RunOptions options;
    options.cwd = work.path;
    th::RunResult r = th::run_program(
        {prefix / "bin/halvorn", "-i", "-d", "-o", "list.txt", "voices.snd"}, options);
    ASSERT_EQ(r.status, 0) << r.err;

    r = th::run_program({prefix / "bin/halvorn-pack", "-o", "same.snd", "list.txt"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(th::read_file(work / "same.snd"), original);

    th::write_file(work / "voices/0000100023.wav", second);
    r = th::run_program({prefix / "bin/halvorn-pack", "-o", "edited.snd", "list.txt"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(th::read_file(work / "edited.snd"),
              th::make_snd({{1, 23, second}, {0, 5, second}}, header));
}

TEST_F(InstallTest, ManPagesAndCompletionsAreInstalledUnchanged) {
    for (const Command& command : kCommands) {
        const std::string name = command.name;
        const std::pair<std::string, std::string> files[] = {
            {"share/man/man1/" + name + ".1", "doc/" + name + ".1"},
            {"share/bash-completion/completions/" + name, "completion/" + name}};
        for (const auto& file : files) {
            SCOPED_TRACE(file.first);
            const std::string installed = prefix / file.first;
            ASSERT_TRUE(th::exists(installed)) << installed << " not installed";
            EXPECT_EQ(th::read_file(installed),
                      th::read_file(std::string(HALVORN_SOURCE_DIR) + "/" + file.second));
        }
    }
}

}  // namespace
