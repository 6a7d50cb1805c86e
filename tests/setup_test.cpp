// tools/setup, the quick start's set-up, run in a copy of its place in the
// tree with every program it calls replaced by a stand-in that records its
// command line: which packages it installs and how (as root, through sudo,
// or not at all), what it builds and runs, and when it stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct SetupCase {
    const char* name;
    const char* argument;  // demo or tests
    const char* missing;   // packages the stand-in dpkg-query does not know
    const char* uid;       // what the stand-in id prints
    bool sudo;             // whether a sudo is on the path
    const char* flags;     // HALVORN_CMAKE_FLAGS, or null
    const char* failing;   // the stand-in that fails, or ""
    int status;
    const char* log;    // the commands run, in order, one a line
    const char* error;  // a text standard error holds
};

void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

constexpr const char* kDemoBuild =
    "cmake -S . -B build\n"
    "cmake --build build --target commands make_demo_snd\n"
    "make_demo_snd demo.snd\n"
    "halvorn -i -d -f demo.snd\n";
constexpr const char* kTestsBuild =
    "cmake -S . -B build\n"
    "cmake --build build\n"
    "ctest --test-dir build --output-on-failure --no-tests=error\n";

const SetupCase kSetupCases[] = {
    {"DemoWithAllInstalled", "demo", "", "1000", true, nullptr, "", 0, kDemoBuild, ""},
    {"TestsWithAllInstalled", "tests", "", "0", false, nullptr, "", 0, kTestsBuild, ""},
    {"AsRootAptGetItself", "demo", "g++ libsoxr-dev libebur128-dev", "0", true, nullptr, "", 0,
     "apt-get update\n"
     "apt-get install -y --no-install-recommends g++ libsoxr-dev libebur128-dev\n"
     "cmake -S . -B build\n"
     "cmake --build build --target commands make_demo_snd\n"
     "make_demo_snd demo.snd\n"
     "halvorn -i -d -f demo.snd\n",
     ""},
    {"AsUserThroughSudo", "tests", "make libgtest-dev lintian", "1000", true, nullptr, "", 0,
     "sudo env DEBIAN_FRONTEND=noninteractive apt-get update\n"
     "apt-get update\n"
     "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends make "
     "libgtest-dev lintian\n"
     "apt-get install -y --no-install-recommends make libgtest-dev lintian\n"
     "cmake -S . -B build\n"
     "cmake --build build\n"
     "ctest --test-dir build --output-on-failure --no-tests=error\n",
     ""},
    {"AsUserWithoutSudo", "demo", "cmake", "1000", false, nullptr, "", 1, "",
     "apt-get update && apt-get install cmake"},
    {"TestPackagesNotForTheDemo", "demo", "libgtest-dev groff", "0", false, nullptr, "", 0,
     kDemoBuild, ""},
    {"FlagsForCMake", "tests", "", "0", false, "-DHALVORN_WERROR=ON -DHALVORN_CONVERT=ON", "", 0,
     "cmake -S . -B build -DHALVORN_WERROR=ON -DHALVORN_CONVERT=ON\n"
     "cmake --build build\n"
     "ctest --test-dir build --output-on-failure --no-tests=error\n",
     ""},
    {"FailedInstallStops", "demo", "make", "0", false, nullptr, "apt-get", 1, "apt-get update\n",
     ""},
    {"FailedBuildStops", "tests", "", "0", false, nullptr, "cmake", 1, "cmake -S . -B build\n", ""},
    {"FailedTestsFail", "tests", "", "0", false, nullptr, "ctest", 1, kTestsBuild, ""},
    {"WindowsZip", "windows", "g++-mingw-w64-x86-64-posix patch", "0", false, nullptr, "", 0,
     "apt-get update\n"
     "apt-get install -y --no-install-recommends g++-mingw-w64-x86-64-posix patch\n"
     "cmake -S . -B build-win --toolchain cmake/mingw-w64.cmake\n"
     "cmake --build build-win\n"
     "cmake --build build-win --target package relink_kit\n",
     ""},
    {"UnknownArgument", "test", "", "0", false, nullptr, "", 2, "",
     "Usage: sh tools/setup demo|tests|windows"},
};

class SetupScript : public ::testing::TestWithParam<SetupCase> {};

// A stand-in program: records its name and arguments in $SETUP_LOG, fails
// when it is $SETUP_FAILING; sudo then runs its arguments.
void write_stand_in(const std::string& path, const std::string& tail) {
    const std::string name = path.substr(path.rfind('/') + 1);
    th::write_file(path, "#!/bin/sh\necho \"" + name + " $*\" >> \"$SETUP_LOG\"\n" +
                             "[ \"$SETUP_FAILING\" != " + name + " ] || exit 1\n" + tail);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST_P(SetupScript, InstallsWhatIsMissingThenBuilds) {
    const SetupCase& c = GetParam();
    const std::string sh = th::find_in_path("sh");
    if (sh.empty()) GTEST_SKIP() << "sh is not installed";
    th::ScratchDir dir;
    const std::string tree = dir / "tree";
    const std::string bin = dir / "bin";
    th::make_dir(tree);
    th::make_dir(tree + "/tools");
    th::make_dir(tree + "/build");
    th::make_dir(bin);
    th::write_file(tree + "/tools/setup",
                   th::read_file(std::string(HALVORN_SOURCE_DIR) + "/tools/setup"));

    // The real programs it needs besides the stand-ins, alone on the path.
    for (const char* program : {"dirname", "env", "nproc"}) {
        const std::string real = th::find_in_path(program);
        if (real.empty()) GTEST_SKIP() << program << " is not installed";
        ASSERT_EQ(symlink(real.c_str(), (bin + "/" + program).c_str()), 0);
    }
    write_stand_in(bin + "/dpkg-query",
                   "for package in $SETUP_MISSING; do [ \"$package\" != \"$3\" ] || exit 1; done\n"
                   "printf 'install ok installed'\n");
    write_stand_in(bin + "/id", "echo \"$SETUP_UID\"\n");
    if (c.sudo) write_stand_in(bin + "/sudo", "exec \"$@\"\n");
    for (const char* program : {"apt-get", "cmake", "ctest"})
        write_stand_in(bin + "/" + program, "");
    for (const char* program : {"make_demo_snd", "halvorn"})
        write_stand_in(tree + "/build/" + program, "");
    const std::string log = dir / "log";
    th::write_file(log, "");

    th::RunOptions options;
    options.cwd = dir.path;
    options.in_child = [&] {
        setenv("PATH", bin.c_str(), 1);
        setenv("SETUP_LOG", log.c_str(), 1);
        setenv("SETUP_MISSING", c.missing, 1);
        setenv("SETUP_UID", c.uid, 1);
        setenv("SETUP_FAILING", c.failing, 1);
        if (c.flags) setenv("HALVORN_CMAKE_FLAGS", c.flags, 1);
        else unsetenv("HALVORN_CMAKE_FLAGS");
    };
    th::RunResult r = th::run_program({sh, tree + "/tools/setup", c.argument}, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The commands of the set-up, without its questions to id and dpkg-query.
    std::string commands;
    for (const std::string& line : th::split_lines(th::read_file(log)))
        if (line.rfind("id ", 0) != 0 && line.rfind("dpkg-query ", 0) != 0) commands += line + "\n";
    EXPECT_EQ(commands, c.log);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupScript, ::testing::ValuesIn(kSetupCases),
                         [](const ::testing::TestParamInfo<SetupCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
