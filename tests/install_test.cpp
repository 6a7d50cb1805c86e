// `cmake --install` of the build tree into a scratch prefix: the binary and
// the man page land where users and packagers look for them, and the
// installed binary works on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"

namespace {

struct InstallTest : ::testing::Test {
    th::ScratchDir prefix;
    th::ScratchDir work;

    void SetUp() override {
        th::RunOptions options;
        options.cwd = work.path;
        th::RunResult r = th::run_program(
            {HALVORN_CMAKE_COMMAND, "--install", HALVORN_BUILD_DIR, "--prefix", prefix.path},
            options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

TEST_F(InstallTest, InstalledBinaryPrintsItsVersion) {
    const std::string binary = prefix / "bin/halvorn";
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
    EXPECT_NE(lines[0].find("Halvorn"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("0.1"), std::string::npos) << lines[0];
    EXPECT_EQ(r.err, "");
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

TEST_F(InstallTest, ManPageIsInstalledUnchanged) {
    const std::string page = prefix / "share/man/man1/halvorn.1";
    ASSERT_TRUE(th::exists(page)) << page << " not installed";
    EXPECT_EQ(th::read_file(page),
              th::read_file(std::string(HALVORN_SOURCE_DIR) + "/doc/halvorn.1"));
}

}  // namespace
