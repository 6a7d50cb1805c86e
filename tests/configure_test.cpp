// Configuring the source tree where the tests cannot or shall not be built:
// the configuration succeeds and says, in one line, that the tests are off
// and how to turn them on.
#include <gtest/gtest.h>

#include <ostream>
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

// A case shows as its name in the test list.
void PrintTo(const WithoutTests& c, std::ostream* out) { *out << c.name; }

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

// Sound conversion and the level meter: one status line each when it is on
// or off, a failed configuration when it is asked for and cannot be had.
struct ConvertSetting {
    const char* name;
    std::vector<const char*> options;
    int status;
    const char* says;  // on standard output (status 0) or standard error (else)
    const char* topic = "Sound conversion";  // the start of the status line
};

const ConvertSetting kConvertSettings[] = {
    {"Off",
     {"-DHALVORN_CONVERT=OFF"},
     0,
     "-- Sound conversion off: HALVORN_CONVERT is OFF (configure with -DHALVORN_CONVERT=ON to "
     "build it)"},
    {"AutoWithoutLibraries",
     {"-DHALVORN_CONVERT=AUTO", "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON"},
     0,
     "-- Sound conversion off: pkg-config finds no libsndfile and libsoxr (install pkg-config, "
     "libsndfile1-dev and libsoxr-dev and configure again to build it)"},
    {"OnWithoutLibraries",
     {"-DHALVORN_CONVERT=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON"},
     1,
     "HALVORN_CONVERT is ON, but pkg-config finds no libsndfile and libsoxr"},
    {"NeitherAutoOnNorOff",
     {"-DHALVORN_CONVERT=maybe"},
     1,
     "HALVORN_CONVERT is AUTO, ON or OFF, not maybe"},
    {"LevelsOff",
     {"-DHALVORN_LEVELS=OFF"},
     0,
     "-- Level meter off: HALVORN_LEVELS is OFF (configure with -DHALVORN_LEVELS=ON to build it)",
     "Level meter"},
    {"LevelsAutoWithoutLibrary",
     {"-DHALVORN_LEVELS=AUTO", "-DHALVORN_CONVERT=OFF",
      "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON"},
     0,
     "-- Level meter off: pkg-config finds no libebur128 (install pkg-config and libebur128-dev "
     "and configure again to build it)",
     "Level meter"},
    {"LevelsOnWithoutLibrary",
     {"-DHALVORN_LEVELS=ON", "-DHALVORN_CONVERT=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON"},
     1,
     "HALVORN_LEVELS is ON, but pkg-config finds no libebur128",
     "Level meter"},
    {"LevelsNeitherAutoOnNorOff",
     {"-DHALVORN_LEVELS=maybe"},
     1,
     "HALVORN_LEVELS is AUTO, ON or OFF, not maybe",
     "Level meter"},
};

// A case shows as its name in the test list.
void PrintTo(const ConvertSetting& c, std::ostream* out) { *out << c.name; }

struct ConfigureConvert : ::testing::TestWithParam<ConvertSetting> {};

TEST_P(ConfigureConvert, SaysWhetherPackingConverts) {
    const ConvertSetting& setting = GetParam();
    th::ScratchDir build;
    th::RunOptions options;
    options.cwd = build.path;
    std::vector<std::string> command = {HALVORN_CMAKE_COMMAND,
                                        "-G",
                                        HALVORN_CMAKE_GENERATOR,
                                        "-S",
                                        HALVORN_SOURCE_DIR,
                                        "-B",
                                        build.path,
                                        "-DHALVORN_TESTS=OFF"};
    command.insert(command.end(), setting.options.begin(), setting.options.end());
    th::RunResult r = th::run_program(command, options);
    ASSERT_EQ(r.status, setting.status) << r.out << r.err;
    if (setting.status == 0) {
        std::vector<std::string> about_conversion;
        for (const std::string& line : th::split_lines(r.out))
            if (line.find(setting.topic) != std::string::npos) about_conversion.push_back(line);
        EXPECT_EQ(about_conversion, std::vector<std::string>{setting.says});
    } else {
        // CMake wraps the message's lines; the words are what count.
        std::string words;
        for (const std::string& line : th::split_lines(r.err)) {
            size_t first = line.find_first_not_of(' ');
            if (first == std::string::npos) continue;
            if (!words.empty()) words += ' ';
            words += line.substr(first);
        }
        EXPECT_NE(words.find(setting.says), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Build, ConfigureConvert, ::testing::ValuesIn(kConvertSettings),
                         [](const testing::TestParamInfo<ConvertSetting>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
