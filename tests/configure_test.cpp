// Configuring the source tree where the tests cannot or shall not be built:
// the configuration succeeds and says, in one line, that the tests are off
// and how to turn them on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

struct WithoutTests {
    const char* name;
    const char* option;   // the cache setting that keeps the tests out
    const char* message;  // the status line, without CMake's "-- "
};

const WithoutTests kWithoutTests[] = {
    {"NoGoogleTest", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
     "Tests off: GoogleTest not found (install libgtest-dev and configure again to build them)"},
    {"TestsOff", "-DHALVORN_TESTS=OFF",
     "Tests off: HALVORN_TESTS is OFF (configure with -DHALVORN_TESTS=ON to build them)"},
};

struct Configure : ::testing::TestWithParam<WithoutTests> {};

TEST_P(Configure, SucceedsWithOneLineSayingTheTestsAreOff) {
    th::ScratchDir build;
    th::RunOptions options;
    options.cwd = build.path;
    th::RunResult r = th::run_program({HALVORN_CMAKE_COMMAND, "-G", HALVORN_CMAKE_GENERATOR, "-S",
                                       HALVORN_SOURCE_DIR, "-B", build.path, GetParam().option},
                                      options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> about_tests;
    for (const std::string& line : th::split_lines(r.out))
        if (line.find("Tests off") != std::string::npos || line.find("GTest") != std::string::npos)
            about_tests.push_back(line);
    EXPECT_EQ(about_tests, std::vector<std::string>{std::string("-- ") + GetParam().message});
    // The commands are still there to build; the suite is not.
    r = th::run_program({HALVORN_CMAKE_COMMAND, "--build", build.path, "--target", "help"},
                        options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("halvorn-pack"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("halvorn_tests"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Build, Configure, ::testing::ValuesIn(kWithoutTests),
                         [](const testing::TestParamInfo<WithoutTests>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
