// The Debian package of the build tree, made by cpack into a scratch
// directory: what it holds, its copyright file and changelog, its control
// fields, and what lintian says of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

th::RunResult run_in(const std::string& cwd, const std::vector<std::string>& argv) {
    th::RunOptions options;
    options.cwd = cwd;
    return th::run_program(argv, options);
}

// The value of a cache entry of the build tree ("NAME:TYPE=value").
std::string cache_value(const std::string& name) {
    const std::string cache = th::read_file(std::string(HALVORN_BUILD_DIR) + "/CMakeCache.txt");
    for (const std::string& line : th::split_lines(cache)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        return line.substr(line.find('=') + 1);
    }
    ADD_FAILURE() << name << " is not in the cache";
    return "";
}

struct PackageTest : ::testing::Test {
    th::ScratchDir out;
    std::string deb;       // the package file
    std::string unpacked;  // its files, unpacked
    std::string dpkg_deb;

    void SetUp() override {
        dpkg_deb = th::find_in_path("dpkg-deb");
        if (dpkg_deb.empty()) GTEST_SKIP() << "dpkg-deb is not installed";
        th::RunResult r = run_in(
            out.path, {HALVORN_CPACK_COMMAND, "-G", "DEB", "--config",
                       std::string(HALVORN_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& name : th::list_dir(out.path))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) deb = out / name;
        ASSERT_FALSE(deb.empty()) << "cpack made no .deb: " << r.out;
        unpacked = out / "root";
        r = run_in(out.path, {dpkg_deb, "-x", deb, unpacked});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string field(const std::string& name) {
        th::RunResult r = run_in(out.path, {dpkg_deb, "-f", deb, name});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(PackageTest, HoldsTheCommandsTheirManPagesCompletionsAndTheDocuments) {
    const char* const paths[] = {
        "usr/bin/halvorn",
        "usr/bin/halvorn-pack",
        "usr/bin/halvorn-check",
        "usr/share/man/man1/halvorn.1.gz",
        "usr/share/man/man1/halvorn-pack.1.gz",
        "usr/share/man/man1/halvorn-check.1.gz",
        "usr/share/bash-completion/completions/halvorn",
        "usr/share/bash-completion/completions/halvorn-pack",
        "usr/share/bash-completion/completions/halvorn-check",
        "usr/share/doc/halvorn/copyright",
        "usr/share/doc/halvorn/changelog.gz",
    };
    for (const char* path : paths) EXPECT_TRUE(th::exists(unpacked + "/" + path)) << path;
    // Compressed, not also left uncompressed.
    EXPECT_FALSE(th::exists(unpacked + "/usr/share/doc/halvorn/changelog"));
    EXPECT_FALSE(th::exists(unpacked + "/usr/share/man/man1/halvorn.1"));
}

// The machine-readable copyright format: a header paragraph, a Files
// paragraph, and the licence's terms as a stand-alone paragraph whose text,
// without its one-space indent and " ." empty lines, is that of LICENSE.
TEST_F(PackageTest, CopyrightFileIsMachineReadableAndCarriesTheLicence) {
    const std::string copyright = th::read_file(unpacked + "/usr/share/doc/halvorn/copyright");
    const std::vector<std::string> lines = th::split_lines(copyright);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_NE(copyright.find("\n\nFiles: *\nCopyright: 2026 the halvorn authors\nLicense: Expat\n"),
              std::string::npos)
        << copyright;

    const std::string head = "\n\nLicense: Expat\n";
    const size_t at = copyright.find(head);
    ASSERT_NE(at, std::string::npos) << copyright;
    std::string terms;
    for (const std::string& line : th::split_lines(copyright.substr(at + head.size()))) {
        ASSERT_FALSE(line.empty()) << "an empty line inside the licence paragraph";
        ASSERT_EQ(line[0], ' ') << line;
        terms += (line == " ." ? "" : line.substr(1)) + "\n";
    }
    const std::string licence = th::read_file(std::string(HALVORN_SOURCE_DIR) + "/LICENSE");
    EXPECT_EQ(licence.rfind("MIT License\n\nCopyright (c) 2026 the halvorn authors\n\n", 0), 0u);
    const size_t permission = licence.find("Permission is hereby granted");
    ASSERT_NE(permission, std::string::npos);
    EXPECT_EQ(terms, licence.substr(permission));
}

TEST_F(PackageTest, ChangelogBeginsWithThePackageVersion) {
    th::RunResult r = run_in(out.path, {th::find_in_path("gzip"), "-dc",
                                        unpacked + "/usr/share/doc/halvorn/changelog.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = th::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    std::string version = field("Version");
    if (!version.empty() && version.back() == '\n') version.pop_back();
    EXPECT_EQ(lines[0].rfind("halvorn (" + version + ") ", 0), 0u) << lines[0];
    // The last line of an entry: " -- name <address>  date".
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n -- [^\n]+ <[^>\n]+>  [^\n]+\n"))) << r.out;
}

// The synopsis and every line of the extended description fit in 80
// columns; the extended lines begin with a space, an empty one is " .".
// The maintainer is the cache entry's.
TEST_F(PackageTest, ControlFieldsAreWrappedAndNameTheMaintainer) {
    const std::vector<std::string> description = th::split_lines(field("Description"));
    ASSERT_GT(description.size(), 2u);
    for (const std::string& line : description) EXPECT_LE(line.size(), 80u) << line;
    for (size_t i = 1; i < description.size(); ++i) {
        ASSERT_FALSE(description[i].empty());
        EXPECT_EQ(description[i][0], ' ') << description[i];
        EXPECT_NE(description[i], " ") << "an empty line must be \" .\"";
    }
    EXPECT_EQ(field("Maintainer"), cache_value("HALVORN_MAINTAINER") + "\n");
}

// The package names in a Depends field: "a (>= 1), b | c" -> a, b, c.
std::vector<std::string> depends_names(const std::string& depends) {
    std::vector<std::string> names;
    std::smatch m;
    const std::regex name("(^|[,|])\\s*([a-z0-9][a-z0-9+.-]*)");
    for (auto it = depends.cbegin(); std::regex_search(it, depends.cend(), m, name);
         it = m[0].second)
        names.push_back(m[2]);
    return names;
}

// The package that installed the library at `path` (as the loader found
// it, maybe through the /lib symbolic link to /usr/lib), or "".
std::string package_of(const std::string& dpkg_query, const std::string& path) {
    for (const std::string& candidate : {path, "/usr" + path}) {
        th::RunResult r = run_in("/", {dpkg_query, "-S", candidate});
        if (r.status == 0 && r.out.find(':') != std::string::npos)
            return r.out.substr(0, r.out.find(':'));
    }
    return "";
}

// Every library a command of the package loads by name (its NEEDED entries)
// comes from a package that Depends names, whatever libraries the build
// linked (the conversion's included): the field is derived from the
// binaries, so that it cannot fall behind them.
TEST_F(PackageTest, DependsNamesThePackageOfEveryLibraryTheCommandsLoad) {
    const std::string readelf = th::find_in_path("readelf");
    const std::string ldd = th::find_in_path("ldd");
    const std::string dpkg_query = th::find_in_path("dpkg-query");
    if (readelf.empty() || ldd.empty() || dpkg_query.empty())
        GTEST_SKIP() << "readelf, ldd or dpkg-query is not installed";
    const std::vector<std::string> depends = depends_names(field("Depends"));
    for (const char* command : {"halvorn", "halvorn-pack", "halvorn-check"}) {
        SCOPED_TRACE(command);
        // The libraries the loader finds for the built binary.
        const std::string built = std::string(HALVORN_BUILD_DIR) + "/" + command;
        th::RunResult r = run_in("/", {ldd, built});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> found;
        const std::regex resolved("^\\s*(\\S+) => (/\\S+) \\(");
        std::smatch m;
        for (const std::string& line : th::split_lines(r.out))
            if (std::regex_search(line, m, resolved)) found[m[1]] = m[2];

        r = run_in("/", {readelf, "-d", unpacked + "/usr/bin/" + command});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::regex needed("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]");
        size_t count = 0;
        for (const std::string& line : th::split_lines(r.out)) {
            if (!std::regex_search(line, m, needed)) continue;
            ++count;
            const std::string soname = m[1];
            ASSERT_TRUE(found.count(soname)) << soname << " not found by ldd";
            const std::string package = package_of(dpkg_query, found[soname]);
            ASSERT_FALSE(package.empty()) << "no package installed " << found[soname];
            EXPECT_NE(std::find(depends.begin(), depends.end(), package), depends.end())
                << soname << " comes from " << package
                << ", which Depends does not name: " << field("Depends");
        }
        EXPECT_GT(count, 0u) << "no NEEDED entry in " << command;
    }
}

// Without dpkg-shlibdeps the configuration names the dependencies itself:
// the C and C++ runtime, and with sound conversion and the level meter the
// packages that hold the libraries they link, as dpkg-query finds them.
TEST(PackageConfiguration, WithoutDpkgShlibdepsDependsNamesTheConversionLibraries) {
    if (th::find_in_path("dpkg-query").empty()) GTEST_SKIP() << "dpkg-query is not installed";
    th::ScratchDir build;
    th::RunResult r = run_in(
        build.path, {HALVORN_CMAKE_COMMAND, "-G", HALVORN_CMAKE_GENERATOR, "-S", HALVORN_SOURCE_DIR,
                     "-B", build.path, "-DHALVORN_TESTS=OFF", "-DHALVORN_DPKG_SHLIBDEPS=OFF"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const bool convert = r.out.find("-- Sound conversion on") != std::string::npos;
    const bool levels = r.out.find("-- Level meter on") != std::string::npos;
    const std::string config = th::read_file(build / "CPackConfig.cmake");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(config, m,
                                  std::regex("set\\(CPACK_DEBIAN_PACKAGE_DEPENDS \"([^\"]*)\"\\)")))
        << config;
    std::vector<std::string> want = {"libc6", "libgcc-s1", "libstdc++6"};
    if (convert) {
        want.push_back("libsndfile1");
        want.push_back("libsoxr0");
    }
    if (levels) want.push_back("libebur128-1");
    EXPECT_EQ(depends_names(m[1]), want) << m[1];
    EXPECT_EQ(config.find("CPACK_DEBIAN_PACKAGE_SHLIBDEPS"), std::string::npos);
}

// lintian is installed when missing and possible (as root, with apt-get).
std::string lintian_program() {
    std::string lintian = th::find_in_path("lintian");
    const std::string apt_get = th::find_in_path("apt-get");
    if (!lintian.empty() || geteuid() != 0 || apt_get.empty()) return lintian;
    th::RunOptions options;
    options.cwd = "/";
    options.in_child = [] { setenv("DEBIAN_FRONTEND", "noninteractive", 1); };
    const std::vector<std::string> install = {
        apt_get, "install", "-y", "-q", "--no-install-recommends", "lintian"};
    if (th::run_program(install, options).status != 0) {
        th::run_program({apt_get, "update", "-q"}, options);
        th::run_program(install, options);
    }
    return th::find_in_path("lintian");
}

TEST_F(PackageTest, LintianFindsNoErrors) {
    const std::string lintian = lintian_program();
    if (lintian.empty()) GTEST_SKIP() << "lintian is not installed and cannot be installed here";
    th::RunResult r = run_in(out.path, {lintian, "--fail-on", "error", deb});
    std::cout << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& line : th::split_lines(r.out))
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

}  // namespace
