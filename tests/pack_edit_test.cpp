// Tests of halvorn-pack in its users' edit loop: listings saved on Windows
// (line endings and backslashes), -f over the archive of the last round,
// and an SND archive named where the listing belongs.
//
// Black-box runs of the built tools in scratch directories: a refused run
// must end with its one message and status 1 and leave its directory as it
// was, and a replacing run that fails or is killed must leave the old
// archive as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "listing.h"

namespace {

using namespace std::string_literals;
using th::expect_files;
using th::filled_wav;
using th::filler;
using th::guarded_pack;
using th::kNoSetup;
using th::Temporary;

// Runs halvorn-pack with `args` in `dir` and expects its status, its
// messages and no output, and the directory's files to be `expected` after.
void expect_pack_run(const std::vector<std::string>& args, const std::string& dir, int status,
                     const std::string& err, const th::Files& expected) {
    th::RunResult r = guarded_pack(args, dir);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    expect_files(th::snapshot(dir), expected);
}

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// The listing as Notepad saves it: a carriage return before each line feed.
std::string with_crlf(const std::string& text) { return th::replace_all(text, "\n", "\r\n"); }
// The paths as Windows writes them.
std::string with_backslashes(const std::string& text) { return th::replace_all(text, "/", "\\"); }

// ---- Listings saved on Windows pack into the same bytes -------------------------------

struct WindowsCase {
    const char* name;
    std::vector<std::string> halvorn_args;  // before "-o list.txt x.snd"
};

std::ostream& operator<<(std::ostream& os, const WindowsCase& c) { return os << c.name; }

// How Windows saved the listing: its line endings, its separators and its
// encoding (PowerShell 5.1's ">" writes UTF-16LE with a byte order mark,
// Notepad offers UTF-16BE and UTF-8 with one).
enum class Endings { crlf, backslashes, both, utf16_le, utf16_be, utf8_bom };

const char* endings_name(Endings e) {
    switch (e) {
        case Endings::crlf: return "Crlf";
        case Endings::backslashes: return "Backslashes";
        case Endings::both: return "CrlfAndBackslashes";
        case Endings::utf16_le: return "Utf16LeCrlfAndBackslashes";
        case Endings::utf16_be: return "Utf16Be";
        case Endings::utf8_bom: return "Utf8WithByteOrderMark";
    }
    return "";
}

// The listing `text` as Windows saved it.
std::string saved_as(const std::string& text, Endings e) {
    switch (e) {
        case Endings::crlf: return with_crlf(text);
        case Endings::backslashes: return with_backslashes(text);
        case Endings::both: return with_crlf(with_backslashes(text));
        case Endings::utf16_le: return th::utf16(with_crlf(with_backslashes(text)), true);
        case Endings::utf16_be: return th::utf16(text, false);
        case Endings::utf8_bom: return "\xEF\xBB\xBF" + with_crlf(text);
    }
    return text;
}

// The endings show as their name in the test list.
void PrintTo(Endings e, std::ostream* out) { *out << endings_name(e); }

class PackWindowsListing : public testing::TestWithParam<std::tuple<WindowsCase, Endings>> {};

// halvorn's listing, turned into a Windows one, packs into the archive it
// was extracted from, as the listing itself does (-q: some of its sounds
// are no WAV files).
TEST_P(PackWindowsListing, PacksLikeTheLinuxListing) {
    const WindowsCase& c = std::get<0>(GetParam());
    const Endings endings = std::get<1>(GetParam());
    th::ScratchDir dir;
    th::SndLayout header;
    header.version_high = 4;
    header.comment = "Made on Windows\nby Ry\xC5\xAB \xF0\x9F\x8E\xB5";
    const std::string snd = th::make_snd({{0, 0, filled_wav(300, 'a')},
                                          {0, 1, filled_wav(20, 'b')},
                                          {0, 1, filled_wav(40, 'c')},
                                          {0xFFFFFFFFu, 7, ""},
                                          {5, 3, filler(600 * KiB, 'd')}},
                                         header);
    th::write_file(dir / "x.snd", snd);
    std::vector<std::string> args = c.halvorn_args;
    args.insert(args.end(), {"-o", "list.txt", "x.snd"});
    th::RunResult h = th::run_halvorn(args, dir.path);
    ASSERT_EQ(h.status, 0) << h.err;

    th::write_file(dir / "win.txt", saved_as(th::read_file(dir / "list.txt"), endings));

    th::RunResult linux_run = guarded_pack({"-q", "-o", "linux.snd", "list.txt"}, dir.path);
    th::RunResult windows_run = guarded_pack({"-q", "-o", "windows.snd", "win.txt"}, dir.path);
    ASSERT_EQ(linux_run.status, 0) << linux_run.err;
    EXPECT_EQ(windows_run.status, 0);
    EXPECT_EQ(windows_run.err, "");
    EXPECT_EQ(windows_run.out, "");
    std::string linux_snd = th::read_file(dir / "linux.snd");
    std::string windows_snd = th::read_file(dir / "windows.snd");
    EXPECT_TRUE(linux_snd == snd) << th::difference(linux_snd, snd);
    EXPECT_TRUE(windows_snd == snd) << th::difference(windows_snd, snd);
}

INSTANTIATE_TEST_SUITE_P(
    Pack, PackWindowsListing,
    testing::Combine(testing::Values(WindowsCase{"NoSubdirectory", {"-i"}},
                                     WindowsCase{"Subdirectory", {"-i", "-d"}},
                                     WindowsCase{"AbsolutePaths", {"-i", "-d", "-p"}},
                                     WindowsCase{"FormatsAndDetails", {"-i", "-d", "-f", "-e"}}),
                     testing::Values(Endings::crlf, Endings::backslashes, Endings::both,
                                     Endings::utf16_le, Endings::utf16_be, Endings::utf8_bom)),
    [](const testing::TestParamInfo<PackWindowsListing::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               endings_name(std::get<1>(info.param));
    });

// A listing in the shape the engine maker's sound tool reads, written by
// hand on Windows: the archive line, comments, one line per path and number,
// no summary. Without -o the archive goes where its first line says.
TEST(PackWindowsListingByHand, EngineMakersShape) {
    th::ScratchDir dir;
    th::make_dir(dir / "sounds");
    th::make_dir(dir / "sounds/hits");
    th::make_dir(dir / "out");
    const std::vector<th::Sound> sounds = {
        {0, 0, filled_wav(100, 'a')}, {5, 1, filled_wav(200, 'b')}, {5, 2, filled_wav(50, 'c')}};
    th::write_file(dir / "sounds/start.wav", sounds[0].data);
    th::write_file(dir / "sounds/hits/light.wav", sounds[1].data);
    th::write_file(dir / "sounds/hits/strong.wav", sounds[2].data);
    const std::string listing =
        "; kfm's sounds\n"
        "out\\kfm.snd\n"
        "; the round starts\n"
        "sounds\\start.wav\n0\n0\n"
        ";\n"
        "sounds\\hits\\light.wav\n5\n1\n"
        "sounds\\hits\\strong.wav\n5\n2\n";
    th::write_file(dir / "windows.txt", with_crlf(listing));
    th::write_file(dir / "linux.txt", th::replace_all(listing, "\\", "/"));

    const std::string expected = th::make_snd(sounds);
    th::RunResult r = guarded_pack({"windows.txt"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string got = th::read_file(dir / "out/kfm.snd");
    EXPECT_TRUE(got == expected) << th::difference(got, expected);
    r = guarded_pack({"-o", "linux.snd", "linux.txt"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    got = th::read_file(dir / "linux.snd");
    EXPECT_TRUE(got == expected) << th::difference(got, expected);
}

// ---- Line endings and backslashes, one rule at a time ----------------------------------

// The scratch directory holds a.wav, d/a.wav, d/e/a.wav and the directory
// d/sub; the listing is list.txt, packed with the arguments given ("{dir}"
// is the scratch directory). A refused run leaves the directory unchanged.
struct RuleCase {
    const char* name;
    std::string listing;
    std::vector<std::string> args;
    int status;
    std::string err;                     // "{dir}" as above
    std::string archive;                 // the archive created, from the scratch directory
    std::vector<th::Sound> sounds = {};  // what it holds (version 1.0, no comment)
    void (*setup)(const std::string& dir) = nullptr;
    th::SndLayout header = {};
};

std::ostream& operator<<(std::ostream& os, const RuleCase& c) { return os << c.name; }

const std::string kRootWav = filled_wav(10, 'r');
const std::string kSubWav = filled_wav(20, 's');
const std::string kDeepWav = filled_wav(30, 't');
const std::string kOddWav = filled_wav(40, 'o');
const std::vector<std::string> kToY = {"-o", "y.snd", "list.txt"};
const std::vector<std::string> kArchiveLine = {"list.txt"};

std::string error_at(size_t line, const std::string& message) {
    return "Error: list.txt:" + std::to_string(line) + ": " + message + ".\n";
}

th::SndLayout version_and_comment(uint16_t high, const std::string& comment) {
    th::SndLayout header;
    header.version_high = high;
    header.comment = comment;
    return header;
}

// A file whose name holds a backslash, beside d/a.wav.
void backslash_file(const std::string& dir) { th::write_file(dir + "/d\\a.wav", kOddWav); }

const std::vector<RuleCase> kRuleCases = {
    // Line endings.
    {"CrlfEverywhere",
     "; top\r\ny.snd\r\n; between\r\na.wav\r\n1\r\n-1\r\n; ElecbyteSnd 4.0\r\n; 1 sounds\r\n"
     "; two\r\n; lines\r\n; End of output text\r\n",
     kToY,
     0,
     "",
     "y.snd",
     {{1, 0xFFFFFFFFu, kRootWav}},
     nullptr,
     version_and_comment(4, "two\nlines")},
    {"MixedLineEndings", "y.snd\na.wav\r\n1\n2\r\n", kToY, 0, "", "y.snd", {{1, 2, kRootWav}}},
    {"CrlfArchiveLine",
     "y.snd\r\na.wav\r\n1\r\n2\r\n",
     kArchiveLine,
     0,
     "",
     "y.snd",
     {{1, 2, kRootWav}}},
    {"NoLineFeedAfterTheLastLine",
     "y.snd\r\na.wav\r\n1\r\n2",
     kToY,
     0,
     "",
     "y.snd",
     {{1, 2, kRootWav}}},
    {"LoneCarriageReturnInANumber", "y.snd\r\na.wav\r\n1\r2\r\n3\r\n", kToY, 1,
     error_at(3, "Malformed group number \"1\\x0D2\" (a decimal number is expected)"), ""},
    {"CarriageReturnWithoutLineFeedAtTheEnd", "y.snd\r\na.wav\r\n1\r\n2\r", kToY, 1,
     error_at(4, "Malformed sample number \"2\\x0D\" (a decimal number is expected)"), ""},
    {"CrlfEmptyLineCarriesNothing",
     "y.snd\r\n\r\na.wav\r\n1\r\n2\r\n",
     kToY,
     0,
     "",
     "y.snd",
     {{1, 2, kRootWav}}},
    {"CrlfBlankLineCarriesNothing",
     "y.snd\r\n \t\r\na.wav\r\n1 \r\n\t2\r\n\r\n",
     kToY,
     0,
     "",
     "y.snd",
     {{1, 2, kRootWav}}},
    {"CrlfEndLineEndsTheListing", "y.snd\r\n; End of output text\r\na.wav\r\n1\r\n2\r\n", kToY, 1,
     error_at(3,
              "A line after \"; End of output text\" (line 2); entries belong before the \"; "
              "ElecbyteSnd\" line"),
     ""},
    {"CrlfCommentTooLong",
     "y.snd\r\na.wav\r\n1\r\n2\r\n; ElecbyteSnd 1.0\r\n; 1 sounds\r\n; " + std::string(488, 'c') +
         "\r\n; x\r\n; End of output text\r\n",
     kToY, 1,
     error_at(8, "The archive comment is longer than 488 bytes (490 bytes up to this line)"), ""},
    // WAV paths with backslashes.
    {"BackslashPath", "y.snd\nd\\a.wav\n1\n2\n", kToY, 0, "", "y.snd", {{1, 2, kSubWav}}},
    {"BackslashPathWithCrlf",
     "y.snd\r\nd\\e\\a.wav\r\n1\r\n2\r\n",
     kToY,
     0,
     "",
     "y.snd",
     {{1, 2, kDeepWav}}},
    {"MixedSeparators", "y.snd\nd/e\\a.wav\n1\n2\n", kToY, 0, "", "y.snd", {{1, 2, kDeepWav}}},
    {"AbsoluteBackslashPath",
     "y.snd\n{windows-dir}\\d\\a.wav\n1\n2\n",
     kToY,
     0,
     "",
     "y.snd",
     {{1, 2, kSubWav}}},
    {"PathThatExistsAsWrittenIsTakenAsWritten",
     "y.snd\nd\\a.wav\n1\n2\nd/a.wav\n3\n4\n",
     kToY,
     0,
     "",
     "y.snd",
     {{1, 2, kOddWav}, {3, 4, kSubWav}},
     backslash_file},
    {"BackslashPathMissing", "y.snd\na.wav\n1\n2\nd\\none.wav\n3\n4\n", kToY, 1,
     error_at(5, "Can't read WAV file {dir}/d\\none.wav: No such file or directory"), ""},
    {"BackslashPathMissingWithCrlf", "y.snd\r\nd\\none.wav\r\n3\r\n4\r\n", kToY, 1,
     error_at(2, "Can't read WAV file {dir}/d\\none.wav: No such file or directory"), ""},
    {"BackslashPathNamesADirectory", "y.snd\nd\\sub\n1\n2\n", kToY, 1,
     error_at(2, "Can't read WAV file {dir}/d\\sub: Is a directory"), ""},
    // The reason is that of the path with "/", the path shown as written
    // behind the listing's directory.
    {"BackslashPathUnderAFile", "y.snd\na.wav\\x.wav\n1\n2\n", kToY, 1,
     error_at(2, "Can't read WAV file {dir}/a.wav\\x.wav: Not a directory"), ""},
    // The archive line.
    {"BackslashArchiveLine",
     "d\\y.snd\na.wav\n1\n2\n",
     kArchiveLine,
     0,
     "",
     "d/y.snd",
     {{1, 2, kRootWav}}},
    {"BackslashArchiveLineWithCrlf",
     "d\\e\\y.snd\r\nd\\a.wav\r\n1\r\n2\r\n",
     kArchiveLine,
     0,
     "",
     "d/e/y.snd",
     {{1, 2, kSubWav}}},
    // With a "/" the name is read as written: the directory "d\e" holds it.
    {"ArchiveLineWithBothSeparators",
     "d\\e/y.snd\na.wav\n1\n2\n",
     kArchiveLine,
     0,
     "",
     "d\\e/y.snd",
     {{1, 2, kRootWav}},
     [](const std::string& dir) { th::make_dir(dir + "/d\\e"); }},
    {"BackslashArchiveLineLeavesTheDirectory", "..\\y.snd\na.wav\n1\n2\n", kArchiveLine, 1,
     error_at(1,
              "The archive name \"..\\x5Cy.snd\" does not name a file in the listing's directory "
              "or below; name the archive with -o"),
     ""},
    {"BackslashArchiveLineDirectoryMissing", "nodir\\y.snd\na.wav\n1\n2\n", kArchiveLine, 1,
     "Error: Can't create archive {dir}/nodir\\y.snd: No such file or directory.\n", ""},
    {"BackslashArchiveLineExists", "d\\a.wav\na.wav\n1\n2\n", kArchiveLine, 1,
     "Error: The archive {dir}/d\\a.wav exists already; it is not overwritten.\n", ""},
};

class PackListingRules : public testing::TestWithParam<RuleCase> {};

TEST_P(PackListingRules, ArchiveOrMessage) {
    const RuleCase& c = GetParam();
    th::ScratchDir dir;
    auto fill = [&dir](const std::string& text) {
        return th::replace_all(th::replace_all(text, "{windows-dir}", with_backslashes(dir.path)),
                               "{dir}", dir.path);
    };
    th::write_file(dir / "a.wav", kRootWav);
    th::make_dir(dir / "d");
    th::make_dir(dir / "d/e");
    th::make_dir(dir / "d/sub");
    th::write_file(dir / "d/a.wav", kSubWav);
    th::write_file(dir / "d/e/a.wav", kDeepWav);
    th::write_file(dir / "list.txt", fill(c.listing));
    if (c.setup) c.setup(dir.path);

    th::Files expected = th::snapshot(dir.path);
    if (!c.archive.empty()) expected[c.archive] = th::make_snd(c.sounds, c.header);
    expect_pack_run(c.args, dir.path, c.status, fill(c.err), expected);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackListingRules, testing::ValuesIn(kRuleCases),
                         [](const testing::TestParamInfo<RuleCase>& info) {
                             return std::string(info.param.name);
                         });

// The archive line's rule on its own: "\" becomes "/" only in a name
// without "/".
TEST(PackListingArchivePath, BackslashesOnlyWithoutSlashes) {
    struct Case {
        const char* line;
        const char* path;
    };
    const Case cases[] = {
        {"y.snd", "y.snd"},         {"d\\y.snd", "d/y.snd"},      {"\\d\\y.snd", "/d/y.snd"},
        {"d\\\\y.snd", "d//y.snd"}, {"d\\e/y.snd", "d\\e/y.snd"}, {"/d\\y.snd", "/d\\y.snd"},
        {"C:\\y.snd", "C:/y.snd"},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_path_of(c.line), c.path) << c.line;
}

// What the parser makes of a listing with Windows line endings: the same
// as of the listing with line feeds, lines counted alike; a carriage return
// that ends no line stays in its line.
TEST(PackListingCrlf, ReadsAsWithLineFeeds) {
    const std::string text =
        "; top\nx.snd\n; between\n sp ace.wav\n-1\n7\na\rb.wav\n4294967295\n0\n"
        "; ElecbyteSnd 2.1\n; 2 sounds\n; first\n; \n; a\rb\n; End of output text\n";
    TListing unix_listing, windows_listing;
    unix_listing.text = text;
    windows_listing.text = with_crlf(text);
    TListingError error;
    ASSERT_TRUE(parse_listing(unix_listing, error)) << error.line << ": " << error.message;
    ASSERT_TRUE(parse_listing(windows_listing, error)) << error.line << ": " << error.message;
    for (const TListing* l : {&unix_listing, &windows_listing}) {
        SCOPED_TRACE(l == &unix_listing ? "line feeds" : "carriage returns and line feeds");
        EXPECT_EQ(l->archive, "x.snd");
        EXPECT_EQ(l->archive_line, 2u);
        ASSERT_EQ(l->entries.size(), 2u);
        EXPECT_EQ(l->entries[0].path, " sp ace.wav");
        EXPECT_EQ(l->entries[0].line, 4u);
        EXPECT_EQ(l->entries[0].group, 0xFFFFFFFFu);
        EXPECT_EQ(l->entries[0].sample, 7u);
        EXPECT_EQ(l->entries[1].path, "a\rb.wav");
        EXPECT_EQ(l->entries[1].line, 7u);
        EXPECT_EQ(l->version_high, 2);
        EXPECT_EQ(l->version_low, 1);
        EXPECT_EQ(l->comment, "first\n\na\rb");
    }
}

// ---- Hand edits of halvorn's listing -------------------------------------------------------

// The listing to edit: halvorn -i -d -e of an archive whose comment has a
// line of spaces only and one that begins with a tab. Its lines 1 to 10:
//
//     x/x.snd  x/0000000000.wav 0 0  x/0000000001.wav 0 1  x/0000500003.wav 5 3
//
// then the extraction details, the summary, the comment and the end line.
struct HandEditCase {
    const char* name;
    std::string (*edit)(const std::string& listing);
    // The message of a refused edit, from the line of the end line; none:
    // the edited listing packs into the original archive.
    std::string (*refusal)(size_t end_line);
};

std::ostream& operator<<(std::ostream& os, const HandEditCase& c) { return os << c.name; }

// `text` with line `n` (from 1) replaced by what `edit` makes of it.
std::string edit_line(const std::string& text, size_t n, std::string (*edit)(std::string line)) {
    size_t start = 0;
    for (size_t i = 1; i < n; ++i) start = text.find('\n', start) + 1;
    size_t end = text.find('\n', start);
    return text.substr(0, start) + edit(text.substr(start, end - start)) + text.substr(end);
}

std::string replace_once(const std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
}

const std::vector<HandEditCase> kHandEditCases = {
    // Blank lines (empty, or spaces and tabs only) carry nothing, wherever they stand.
    {"EmptyLineAfterTheEndLine", [](const std::string& t) { return t + "\n"; }, nullptr},
    {"BlankLinesAfterTheEndLine", [](const std::string& t) { return t + " \n\t\n \t \n\n"; },
     nullptr},
    {"BlanksWithoutLineFeedAtTheEnd", [](const std::string& t) { return t + "\n  \t"; }, nullptr},
    {"EmptyLinesBeforeTheArchiveLine", [](const std::string& t) { return "\n \n" + t; }, nullptr},
    {"EmptyLineBetweenEntries",
     [](const std::string& t) { return edit_line(t, 4, [](std::string l) { return l + "\n"; }); },
     nullptr},
    {"BlankLinesInsideAnEntry",
     [](const std::string& t) {
         return edit_line(t, 6, [](std::string l) { return " \n" + l + "\n\t\n"; });
     },
     nullptr},
    {"EmptyLineBeforeTheSummary",
     [](const std::string& t) { return replace_once(t, "; ElecbyteSnd", "\n; ElecbyteSnd"); },
     nullptr},
    {"EmptyLineInsideTheSummaryPair",
     [](const std::string& t) { return replace_once(t, "; 3 sounds", "\n; 3 sounds"); }, nullptr},
    {"EmptyLinesAroundTheCommentLines",
     [](const std::string& t) { return replace_once(t, "; \tindented\n", "\n; \tindented\n \n"); },
     nullptr},
    {"CrlfAndBlankLines",
     [](const std::string& t) {
         return with_crlf(replace_once(t, "x/0000000001", "\t\nx/0000000001") + " \n");
     },
     nullptr},
    // Blanks around a number.
    {"TrailingBlankAfterAGroupNumber",
     [](const std::string& t) { return edit_line(t, 3, [](std::string l) { return l + " "; }); },
     nullptr},
    {"BlanksAroundEveryNumber",
     [](const std::string& t) {
         std::string text = t;
         for (size_t n : {3u, 4u, 6u, 7u, 9u, 10u})
             text = edit_line(text, n, [](std::string l) { return " \t" + l + "\t "; });
         return text;
     },
     nullptr},
    {"BlanksAroundANumberWithCrlf",
     [](const std::string& t) {
         return with_crlf(edit_line(t, 10, [](std::string l) { return "  " + l + " "; }));
     },
     nullptr},
    // Still refused: data after the end line, blanks inside a number, and a
    // blank line in place of a number, since it holds no place.
    {"DataLineAfterTheEndLine", [](const std::string& t) { return t + "x/0000000001.wav\n"; },
     [](size_t end) {
         return error_at(end + 1, "A line after \"; End of output text\" (line " +
                                      std::to_string(end) +
                                      "); entries belong before the \"; ElecbyteSnd\" line");
     }},
    {"DataLineAfterBlankLinesAfterTheEndLine",
     [](const std::string& t) { return t + "\n \n; a note\nmore\n"; },
     [](size_t end) {
         return error_at(end + 4, "A line after \"; End of output text\" (line " +
                                      std::to_string(end) +
                                      "); entries belong before the \"; ElecbyteSnd\" line");
     }},
    {"BlankInsideANumber",
     [](const std::string& t) { return edit_line(t, 3, [](std::string) { return " 0 0"s; }); },
     [](size_t) {
         return error_at(3, "Malformed group number \" 0 0\" (a decimal number is expected)");
     }},
    {"EmptyLineInPlaceOfANumber",
     [](const std::string& t) { return edit_line(t, 4, [](std::string) { return ""s; }); },
     [](size_t) {
         return error_at(
             5, "Malformed sample number \"x/0000000001.wav\" (a decimal number is expected)");
     }},
};

class PackHandEdits : public testing::TestWithParam<HandEditCase> {};

TEST_P(PackHandEdits, PackIntoTheOriginalOrRefused) {
    const HandEditCase& c = GetParam();
    th::ScratchDir dir;
    const std::string snd = th::make_snd(
        {{0, 0, filled_wav(300, 'a')}, {0, 1, filled_wav(20, 'b')}, {5, 3, filled_wav(40, 'c')}},
        version_and_comment(2, "   \n\tindented"));
    th::write_file(dir / "x.snd", snd);
    th::RunResult h = th::run_halvorn({"-i", "-d", "-e", "-o", "list.txt", "x.snd"}, dir.path);
    ASSERT_EQ(h.status, 0) << h.err;
    const std::string listing = th::read_file(dir / "list.txt");
    ASSERT_NE(listing.find(";    \n; \tindented\n; End of output text\n"), std::string::npos)
        << listing;
    const size_t end_line = static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n'));
    th::write_file(dir / "list.txt", c.edit(listing));

    th::Files expected = th::snapshot(dir.path);
    th::RunResult r = guarded_pack(kToY, dir.path);
    EXPECT_EQ(r.status, c.refusal ? 1 : 0);
    EXPECT_EQ(r.err, c.refusal ? c.refusal(end_line) : "");
    EXPECT_EQ(r.out, "");
    if (!c.refusal) expected["y.snd"] = snd;
    expect_files(th::snapshot(dir.path), expected);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackHandEdits, testing::ValuesIn(kHandEditCases),
                         [](const testing::TestParamInfo<HandEditCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- -f: replace the archive of the last round --------------------------------------------

// The scratch directory holds a.wav, b.wav, the directory adir/ and
// list.txt, which names y.snd and packs a.wav then b.wav; y.snd holds an
// older archive.
const std::string kWavA = filled_wav(100, 'a');
const std::string kWavB = filled_wav(60, 'b');
const std::string kOldArchive = th::make_snd({{9, 9, filled_wav(5, 'z')}});
const std::string kListing = "y.snd\na.wav\n1\n2\nb.wav\n3\n4\n";

struct ReplaceCase {
    const char* name;
    std::vector<std::string> args;
    void (*setup)(const std::string& dir);
    int status;
    std::string err;
    std::string archive;  // the file that holds the new archive (empty: none)
};

std::ostream& operator<<(std::ostream& os, const ReplaceCase& c) { return os << c.name; }

void keep(const std::string&) {}
void make_link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << std::strerror(errno);
}

const std::vector<ReplaceCase> kReplaceCases = {
    {"ReplacesTheArchive", {"-f", "-o", "y.snd", "list.txt"}, keep, 0, "", "y.snd"},
    {"OptionAfterTheListing", {"-o", "y.snd", "list.txt", "-f"}, keep, 0, "", "y.snd"},
    {"ReplacesTheArchiveOfTheListing", {"-f", "list.txt"}, keep, 0, "", "y.snd"},
    {"ReplacesAnEmptyFile",
     {"-f", "-o", "empty.snd", "list.txt"},
     [](const std::string& dir) { th::write_file(dir + "/empty.snd", ""); },
     0,
     "",
     "empty.snd"},
    // A link is replaced, not the file it points to.
    {"ReplacesALinkNotItsTarget",
     {"-f", "-o", "l.snd", "list.txt"},
     [](const std::string& dir) { make_link("y.snd", dir + "/l.snd"); },
     0,
     "",
     "l.snd"},
    {"ReplacesADanglingLink",
     {"-f", "-o", "l.snd", "list.txt"},
     [](const std::string& dir) { make_link("none.snd", dir + "/l.snd"); },
     0,
     "",
     "l.snd"},
    {"WithoutTheOptionNothingIsReplaced",
     {"-o", "y.snd", "list.txt"},
     keep,
     1,
     "Error: The archive y.snd exists already; it is not overwritten.\n",
     ""},
    {"RefusesADirectory",
     {"-f", "-o", "adir", "list.txt"},
     keep,
     1,
     "Error: The archive adir is a directory; it is not replaced.\n",
     ""},
    {"RefusesALinkToADirectory",
     {"-f", "-o", "l.snd", "list.txt"},
     [](const std::string& dir) { make_link("adir", dir + "/l.snd"); },
     1,
     "Error: The archive l.snd is a directory; it is not replaced.\n",
     ""},
    {"RefusesTheFirstWavFile",
     {"-f", "-o", "a.wav", "list.txt"},
     keep,
     1,
     "Error: list.txt:2: The archive a.wav is the WAV file {dir}/a.wav; it is not replaced.\n",
     ""},
    {"RefusesTheLastWavFileByAnotherPath",
     {"-f", "-o", "adir/../b.wav", "list.txt"},
     keep,
     1,
     "Error: list.txt:5: The archive adir/../b.wav is the WAV file {dir}/b.wav; it is not "
     "replaced.\n",
     ""},
    {"RefusesAHardLinkToAWavFile",
     {"-f", "-o", "hard.snd", "list.txt"},
     [](const std::string& dir) {
         ASSERT_EQ(::link((dir + "/b.wav").c_str(), (dir + "/hard.snd").c_str()), 0);
     },
     1,
     "Error: list.txt:5: The archive hard.snd is the WAV file {dir}/b.wav; it is not replaced.\n",
     ""},
    {"RefusesALinkToAWavFile",
     {"-f", "-o", "l.snd", "list.txt"},
     [](const std::string& dir) { make_link("a.wav", dir + "/l.snd"); },
     1,
     "Error: list.txt:2: The archive l.snd is the WAV file {dir}/a.wav; it is not replaced.\n",
     ""},
    {"RefusesTheListing",
     {"-f", "-o", "list.txt", "list.txt"},
     keep,
     1,
     "Error: The archive list.txt is the listing file; it is not replaced.\n",
     ""},
    {"RefusesADevice",
     {"-f", "-o", "/dev/null", "list.txt"},
     keep,
     1,
     "Error: The archive /dev/null is not a regular file; it is not replaced.\n",
     ""},
    // A refusal that comes later still comes before anything is written.
    {"MissingWavFile",
     {"-f", "-o", "y.snd", "list.txt"},
     [](const std::string& dir) { ASSERT_EQ(unlink((dir + "/b.wav").c_str()), 0); },
     1,
     "Error: list.txt:5: Can't read WAV file {dir}/b.wav: No such file or directory.\n",
     ""},
};

class PackReplace : public testing::TestWithParam<std::tuple<ReplaceCase, Temporary>> {};

TEST_P(PackReplace, ReplacedOrRefusedBeforeAnythingIsWritten) {
    const ReplaceCase& c = std::get<0>(GetParam());
    th::ScratchDir dir;
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(dir / "b.wav", kWavB);
    th::make_dir(dir / "adir");
    th::write_file(dir / "list.txt", kListing);
    th::write_file(dir / "y.snd", kOldArchive);
    c.setup(dir.path);

    th::Files expected = th::snapshot(dir.path);
    if (!c.archive.empty()) expected[c.archive] = th::make_snd({{1, 2, kWavA}, {3, 4, kWavB}});
    th::RunResult r = guarded_pack(c.args, dir.path, std::get<1>(GetParam()));
    if (r.status == kNoSetup) GTEST_SKIP() << "no mount namespace to hide /proc in";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, th::replace_all(c.err, "{dir}", dir.path));
    EXPECT_EQ(r.out, "");
    expect_files(th::snapshot(dir.path), expected);
    if (!c.archive.empty()) {
        struct stat st;
        ASSERT_EQ(lstat((dir / c.archive).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(Pack, PackReplace,
                         testing::Combine(testing::ValuesIn(kReplaceCases),
                                          testing::Values(Temporary::unnamed, Temporary::named)),
                         [](const testing::TestParamInfo<PackReplace::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    th::temporary_name(std::get<1>(info.param));
                         });

// The new archive keeps the permissions of the one it replaces, whatever
// the umask.
TEST(PackReplaceMode, KeepsThePermissionsOfTheOldArchive) {
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0444}, mode_t{0755}}) {
        for (Temporary kind : {Temporary::unnamed, Temporary::named}) {
            char octal[8];
            snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mode));
            SCOPED_TRACE(std::string("mode ") + octal + ", " + th::temporary_name(kind));
            th::ScratchDir dir;
            th::write_file(dir / "a.wav", kWavA);
            th::write_file(dir / "b.wav", kWavB);
            th::write_file(dir / "list.txt", kListing);
            th::write_file(dir / "y.snd", kOldArchive);
            ASSERT_EQ(chmod((dir / "y.snd").c_str(), mode), 0);
            th::RunResult r = guarded_pack({"-f", "list.txt"}, dir.path, kind, [] { umask(027); });
            if (r.status == kNoSetup) GTEST_SKIP() << "no mount namespace to hide /proc in";
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st;
            ASSERT_EQ(stat((dir / "y.snd").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            const std::string got = th::read_file(dir / "y.snd");
            const std::string want = th::make_snd({{1, 2, kWavA}, {3, 4, kWavB}});
            EXPECT_TRUE(got == want) << th::difference(got, want);
        }
    }
}

// ---- -f: a run that fails or is killed leaves the old archive ---------------------------

struct StopCase {
    const char* name;
    std::vector<size_t> sizes;  // of the WAV files
    rlim_t limit;               // the file size limit where the run stops
};

std::ostream& operator<<(std::ostream& os, const StopCase& c) { return os << c.name; }

// How SIGXFSZ stands when the run starts: at its default, as a shell
// leaves it, or ignored by whoever started the run.
enum class Stop { signal_default, signal_ignored };

const char* stop_name(Stop s) {
    return s == Stop::signal_default ? "SignalAtItsDefault" : "SignalIgnored";
}

std::ostream& operator<<(std::ostream& os, Stop s) { return os << stop_name(s); }

class PackReplaceStopped : public testing::TestWithParam<std::tuple<StopCase, Stop, Temporary>> {};

// The file size limit stops the run halfway through the new archive. The
// run ignores SIGXFSZ itself (at its default the kernel would kill the
// process in the middle of a write, with no word), so the write fails and
// the run says so, however SIGXFSZ stood. The old archive is there, byte
// for byte, and nothing else is left behind.
TEST_P(PackReplaceStopped, OldArchiveIntact) {
    const StopCase& c = std::get<0>(GetParam());
    const Stop stop = std::get<1>(GetParam());
    const Temporary kind = std::get<2>(GetParam());
    th::ScratchDir dir;
    std::string listing = "y.snd\n";
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        const std::string name = "w" + std::to_string(i) + ".wav";
        th::write_file(dir / name, filler(c.sizes[i], static_cast<char>('a' + i)));
        listing += name + "\n1\n" + std::to_string(i) + "\n";
    }
    th::write_file(dir / "list.txt", listing);
    const std::string old = th::make_snd({{7, 7, filler(3 * MiB, 'o')}});
    th::write_file(dir / "y.snd", old);
    const th::Files before = th::snapshot(dir.path);

    const rlim_t limit = c.limit;
    th::RunResult r =
        guarded_pack({"-q", "-f", "-o", "y.snd", "list.txt"}, dir.path, kind, [limit, stop] {
            if (stop == Stop::signal_ignored) {
                th::limit_file_size(limit);
                return;
            }
            struct rlimit no_core = {0, 0};
            struct rlimit size = {limit, limit};
            signal(SIGXFSZ, SIG_DFL);
            if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &size) != 0)
                _exit(kNoSetup);
        });
    if (r.status == kNoSetup) GTEST_SKIP() << "cannot set up the child";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Can't write archive y.snd: File too large.\n");
    expect_files(th::snapshot(dir.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Pack, PackReplaceStopped,
    testing::Combine(testing::Values(StopCase{"InTheFirstWrite", {3000, 3000}, 4096},
                                     StopCase{"InTheKernelCopy", {100, 2 * MiB}, 64 * KiB},
                                     StopCase{"AfterSeveralMiB",
                                              {400 * KiB, 400 * KiB, 400 * KiB, 2 * MiB},
                                              2 * MiB}),
                     testing::Values(Stop::signal_default, Stop::signal_ignored),
                     testing::Values(Temporary::unnamed, Temporary::named)),
    [](const testing::TestParamInfo<PackReplaceStopped::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               stop_name(std::get<1>(info.param)) + "_" +
               th::temporary_name(std::get<2>(info.param));
    });

// ---- An SND archive, a WAV file or another binary file named as the listing ----------------

struct SndListingCase {
    const char* name;
    std::string content;  // of the file named as the listing
    std::string listing_arg;
    int status;
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const SndListingCase& c) { return os << c.name; }

const std::string kSndMessage =
    "Error: x.snd is an SND archive, not a listing; halvorn x.snd prints its listing.\n";
const std::string kWavMessage =
    "Error: x.snd is a WAV file, not a listing; a listing is the text that halvorn prints for an "
    "SND archive.\n";
const std::string kBinaryMessage =
    "Error: x.snd is a binary file (a zero byte in line 1), not a listing; a listing is the text "
    "that halvorn prints for an SND archive.\n";

class PackSndAsListing : public testing::TestWithParam<SndListingCase> {};

TEST_P(PackSndAsListing, ToldWhatToDo) {
    const SndListingCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(dir / "x.snd", c.content);
    th::Files expected = th::snapshot(dir.path);
    th::RunResult r = guarded_pack({"-o", "y.snd", c.listing_arg}, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, th::replace_all(c.err, "{dir}", dir.path));
    EXPECT_EQ(r.out, "");
    if (c.status == 0) expected["y.snd"] = th::make_snd({{1, 2, kWavA}});
    expect_files(th::snapshot(dir.path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pack, PackSndAsListing,
    testing::Values(
        SndListingCase{"Archive", th::make_snd({{1, 2, kWavA}}), "x.snd", 1, kSndMessage},
        SndListingCase{"ArchiveWithoutSounds", th::make_snd({}), "x.snd", 1, kSndMessage},
        SndListingCase{"SignatureAlone", "ElecbyteSnd\0"s, "x.snd", 1, kSndMessage},
        SndListingCase{"NamedAsTyped", th::make_snd({}), "./x.snd", 1,
                       "Error: ./x.snd is an SND archive, not a listing; halvorn ./x.snd prints "
                       "its listing.\n"},
        // Without the zero byte the first line is an archive name like any other.
        SndListingCase{"SignatureAsArchiveLine", "ElecbyteSnd\na.wav\n1\n2\n", "x.snd", 0, ""},
        SndListingCase{"SignatureAsArchiveLineWithCrlf", "ElecbyteSnd\r\na.wav\r\n1\r\n2\r\n",
                       "x.snd", 0, ""},
        SndListingCase{"OtherZeroByte", "ElecbyteSn\0\na.wav\n1\n2\n"s, "x.snd", 1, kBinaryMessage},
        // A WAV file, whatever its chunks, by its RIFF/WAVE header.
        SndListingCase{"WavFile", kWavA, "x.snd", 1, kWavMessage},
        SndListingCase{"WavHeaderAlone", "RIFF\xff\xff\xff\x7fWAVE"s, "x.snd", 1, kWavMessage},
        SndListingCase{"WavNamedAsTyped", kWavA, "./x.snd", 1,
                       "Error: ./x.snd is a WAV file, not a listing; a listing is the text that "
                       "halvorn prints for an SND archive.\n"},
        SndListingCase{"OtherRiffFile", "RIFF\x04\0\0\0AVI "s, "x.snd", 1, kBinaryMessage},
        SndListingCase{"ZeroByteWithoutLineFeed", "y.snd\0"s, "x.snd", 1, kBinaryMessage},
        // UTF-16 without its byte order mark (with one it is read, see PackErrors).
        SndListingCase{"Utf16TextWithoutByteOrderMark", "y\0.\0s\0n\0d\0\n\0"s, "x.snd", 1,
                       kBinaryMessage},
        // A RIFF/WAVE header past the first line, or a zero byte, is the
        // listing's: the parser names its line.
        SndListingCase{"WavHeaderOnTheSecondLine", "y.snd\nRIFF\xff\xff\xff\x7fWAVE\n1\n2\n"s,
                       "x.snd", 1,
                       "Error: x.snd:2: Byte 5 of the WAV path (0xFF) is not UTF-8; save the "
                       "listing as UTF-8 (or UTF-16).\n"},
        SndListingCase{"SignatureAfterAComment", "; x\nElecbyteSnd\0\na.wav\n1\n2\n"s, "x.snd", 1,
                       "Error: x.snd:2: Zero byte in the archive name.\n"}),
    [](const testing::TestParamInfo<SndListingCase>& info) {
        return std::string(info.param.name);
    });

// ---- Warnings about malformed WAV files -----------------------------------------------

// WAV files of every shape the packer warns of, and some it does not.
std::string fmt_chunk(const th::FmtFields& f = th::FmtFields()) {
    return th::make_chunk("fmt ", th::make_fmt_body(f));
}
std::string data_chunk(size_t n, char seed) { return th::make_chunk("data", filler(n, seed)); }

const std::string kGoodWav = th::make_riff_wave(fmt_chunk() + data_chunk(100, 'g'));
const std::string kNoDataWav = th::make_riff_wave(fmt_chunk() + th::make_chunk("LIST", "info"));
const std::string kNoFmtWav = th::make_riff_wave(data_chunk(50, 'n'));
// Cut short by 60 bytes: the data chunk and the RIFF header claim more.
const std::string kCutWav = kGoodWav.substr(0, kGoodWav.size() - 60);
const std::string kNoChannelsWav = [] {
    th::FmtFields f;
    f.channels = 0;
    return th::make_riff_wave(fmt_chunk(f) + data_chunk(10, 'c'));
}();
// What only some engines cannot play: warnings of the archive check, no
// errors, so no warning here.
const std::string kOddButPlayableWav = [] {
    th::FmtFields f;
    f.channels = 4;
    f.sample_rate = 96000;
    f.bits_per_sample = 24;
    return th::make_riff_wave(fmt_chunk(f) + data_chunk(12 * 10, 'o'));
}();
// What one engine refuses while others play it: a sound under 128 bytes, a
// data chunk before the fmt chunk. Warnings of the archive check, no warning here.
const std::string kRefusedByOneEngineWav = th::make_riff_wave(data_chunk(10, 'r') + fmt_chunk());
// A chunk header that the end of the file cuts short, within the RIFF size.
const std::string kCutChunkHeaderWav =
    th::make_riff_wave(fmt_chunk() + data_chunk(100, 'h') + "LIST\xff\xff\xff");
// Longer than the packer's buffer, so copied by the kernel.
const std::string kLongNoFmtWav = th::make_riff_wave(data_chunk(700 * KiB, 'l'));

struct WarningCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::string listing;                                     // list.txt
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> packed;  // the files of the archive, in order (group 1, sample i)
};

std::ostream& operator<<(std::ostream& os, const WarningCase& c) { return os << c.name; }

// A listing of the files given, group 1, samples 0, 1, ...
std::string listing_of(const std::vector<std::string>& paths) {
    std::string text = "y.snd\n";
    for (size_t i = 0; i < paths.size(); ++i) text += paths[i] + "\n1\n" + std::to_string(i) + "\n";
    return text;
}

// The warning about the WAV file `path` of the listing in "{dir}".
std::string warning_at(const std::string& listing, size_t line, const std::string& path,
                       const std::string& problem) {
    return "Warning: " + listing + ":" + std::to_string(line) + ": {dir}/" + path + ": " + problem +
           "\n";
}

const std::vector<WarningCase> kWarningCases = {
    {"GoodWav", {{"a.wav", kGoodWav}}, listing_of({"a.wav"}), kToY, 0, "", {"a.wav"}},
    {"NotRiff",
     {{"a.wav", filler(100, 'x')}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav", "not a RIFF/WAVE file"),
     {"a.wav"}},
    {"EmptyFile",
     {{"a.wav", ""}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav", "not a RIFF/WAVE file: only 0 bytes"),
     {"a.wav"}},
    {"NoDataChunk",
     {{"a.wav", kNoDataWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav", "no data chunk"),
     {"a.wav"}},
    {"NoFmtChunk",
     {{"a.wav", kNoFmtWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav", "no fmt chunk"),
     {"a.wav"}},
    // Every error of a file, in the order the file shows them.
    {"CutShort",
     {{"a.wav", kCutWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav",
                "the RIFF header claims " + std::to_string(kGoodWav.size()) +
                    " bytes; the sound has " + std::to_string(kCutWav.size())) +
         warning_at("list.txt", 2, "a.wav", "the data chunk claims 100 bytes; 40 follow"),
     {"a.wav"}},
    {"ImpossibleFormat",
     {{"a.wav", kNoChannelsWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav", "the fmt chunk gives 0 channels"),
     {"a.wav"}},
    {"PlayableByFewEngines",
     {{"a.wav", kOddButPlayableWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     "",
     {"a.wav"}},
    {"RefusedByOneEngine",
     {{"a.wav", kRefusedByOneEngineWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     "",
     {"a.wav"}},
    {"CutChunkHeader",
     {{"a.wav", kCutChunkHeaderWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav",
                "a chunk header cut short by the end of the sound: 7 of 8 bytes"),
     {"a.wav"}},
    {"LongFile",
     {{"a.wav", kLongNoFmtWav}},
     listing_of({"a.wav"}),
     kToY,
     0,
     warning_at("list.txt", 2, "a.wav", "no fmt chunk"),
     {"a.wav"}},
    // The listing as typed, the line of each path and the path as written,
    // behind the listing's directory.
    {"SeveralFilesAsWritten",
     {{"a.wav", kNoFmtWav}, {"b.wav", kGoodWav}, {"d/c.wav", kNoDataWav}},
     "; sounds\r\ny.snd\r\na.wav\r\n1\r\n0\r\n; good\r\nb.wav\r\n1\r\n1\r\nd\\c.wav\r\n1\r\n2\r\n",
     {"-o", "y.snd", "./list.txt"},
     0,
     warning_at("./list.txt", 3, "a.wav", "no fmt chunk") +
         warning_at("./list.txt", 10, "d\\c.wav", "no data chunk"),
     {"a.wav", "b.wav", "d/c.wav"}},
    {"QuietSilencesThem",
     {{"a.wav", kNoFmtWav}, {"b.wav", kCutWav}, {"c.wav", ""}},
     listing_of({"a.wav", "b.wav", "c.wav"}),
     {"-q", "-o", "y.snd", "list.txt"},
     0,
     "",
     {"a.wav", "b.wav", "c.wav"}},
    {"QuietAfterTheListing",
     {{"a.wav", kNoFmtWav}},
     listing_of({"a.wav"}),
     {"-o", "y.snd", "list.txt", "-q"},
     0,
     "",
     {"a.wav"}},
    // A refusal comes before any file is read: no warnings before it.
    {"RefusedRunHasNoWarnings",
     {{"a.wav", kNoFmtWav}},
     listing_of({"a.wav", "none.wav"}),
     kToY,
     1,
     error_at(5, "Can't read WAV file {dir}/none.wav: No such file or directory"),
     {}},
};

class PackWarnings : public testing::TestWithParam<WarningCase> {};

// Malformed WAV files are packed as they are, byte for byte, with their
// warnings on standard error and status 0.
TEST_P(PackWarnings, WarnedAndPackedUnchanged) {
    const WarningCase& c = GetParam();
    th::ScratchDir dir;
    th::make_dir(dir / "d");
    for (const auto& [name, bytes] : c.files) th::write_file(dir / name, bytes);
    th::write_file(dir / "list.txt", c.listing);
    th::Files expected = th::snapshot(dir.path);
    if (c.status == 0) {
        std::vector<th::Sound> sounds;
        for (size_t i = 0; i < c.packed.size(); ++i)
            sounds.push_back({1, static_cast<uint32_t>(i), th::read_file(dir / c.packed[i])});
        expected["y.snd"] = th::make_snd(sounds);
    }
    expect_pack_run(c.args, dir.path, c.status, th::replace_all(c.err, "{dir}", dir.path),
                    expected);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackWarnings, testing::ValuesIn(kWarningCases),
                         [](const testing::TestParamInfo<WarningCase>& info) {
                             return std::string(info.param.name);
                         });

// The round trip of an archive whose sounds are damaged WAV files: halvorn
// extracts them, halvorn-pack warns of each and packs them back into the
// same bytes.
TEST(PackWarningsRoundTrip, DamagedSoundsComeBackByteForByte) {
    th::ScratchDir dir;
    const std::string snd = th::make_snd(
        {{0, 0, kGoodWav}, {0, 1, kNoFmtWav}, {0, 2, kCutWav}, {3, 0, filler(40, 'z')}});
    th::write_file(dir / "x.snd", snd);
    th::RunResult h = th::run_halvorn({"-i", "-o", "list.txt", "x.snd"}, dir.path);
    ASSERT_EQ(h.status, 0) << h.err;
    th::RunResult r = guarded_pack({"-o", "y.snd", "list.txt"}, dir.path);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = th::split_lines(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    const std::string at = ": " + dir.path + "/";
    EXPECT_EQ(lines[0], "Warning: list.txt:5" + at + "0000000001.wav: no fmt chunk");
    EXPECT_EQ(
        lines[1].rfind("Warning: list.txt:8" + at + "0000000002.wav: the RIFF header claims ", 0),
        0u);
    EXPECT_EQ(lines[2], "Warning: list.txt:8" + at +
                            "0000000002.wav: the data chunk claims 100 bytes; 40 follow");
    EXPECT_EQ(lines[3], "Warning: list.txt:11" + at + "0000300000.wav: not a RIFF/WAVE file");
    const std::string got = th::read_file(dir / "y.snd");
    EXPECT_TRUE(got == snd) << th::difference(got, snd);
}

// ---- Sounds of the same group and sample number ---------------------------------------

// Each sound whose numbers an earlier one has draws a warning naming both
// lines, unless -q; the archive holds every sound all the same. The
// scratch directory holds a.wav, b.wav and c.wav.
struct RepeatCase {
    const char* name;
    std::string listing;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<th::Sound> sounds;  // of the archive; its data: the file named
};

std::ostream& operator<<(std::ostream& os, const RepeatCase& c) { return os << c.name; }

std::string repeat_warning(size_t line, const std::string& numbers, size_t first) {
    return "Warning: list.txt:" + std::to_string(line) + ": " + numbers +
           " is already the sound of line " + std::to_string(first) +
           "; the engines play only the first.\n";
}

const std::vector<RepeatCase> kRepeatCases = {
    {"Twice",
     "y.snd\na.wav\n1\n2\nb.wav\n1\n2\n",
     kToY,
     0,
     repeat_warning(5, "Group 1, sample 2", 2),
     {{1, 2, "a.wav"}, {1, 2, "b.wav"}}},
    // Every later one names the first.
    {"ThreeTimes",
     "y.snd\na.wav\n1\n2\nb.wav\n1\n2\nc.wav\n1\n2\n",
     kToY,
     0,
     repeat_warning(5, "Group 1, sample 2", 2) + repeat_warning(8, "Group 1, sample 2", 2),
     {{1, 2, "a.wav"}, {1, 2, "b.wav"}, {1, 2, "c.wav"}}},
    // In listing order; the lines are those of the paths, comments and
    // blank lines counted.
    {"TwoPairsInterleaved",
     "y.snd\na.wav\n3\n4\n; c\nb.wav\n1\n2\n\nc.wav\n3\n 4\na.wav\n1\n2\n",
     kToY,
     0,
     repeat_warning(10, "Group 3, sample 4", 2) + repeat_warning(13, "Group 1, sample 2", 6),
     {{3, 4, "a.wav"}, {1, 2, "b.wav"}, {3, 4, "c.wav"}, {1, 2, "a.wav"}}},
    // Numbers printed signed, as halvorn prints them; -1 is 4294967295.
    {"NegativeAndUnsignedAlike",
     "y.snd\na.wav\n-1\n0\nb.wav\n4294967295\n-0\n",
     kToY,
     0,
     repeat_warning(5, "Group -1, sample 0", 2),
     {{0xFFFFFFFFu, 0, "a.wav"}, {0xFFFFFFFFu, 0, "b.wav"}}},
    {"SameGroupOtherSample",
     "y.snd\na.wav\n1\n2\nb.wav\n1\n3\n",
     kToY,
     0,
     "",
     {{1, 2, "a.wav"}, {1, 3, "b.wav"}}},
    {"SameSampleOtherGroup",
     "y.snd\na.wav\n1\n2\nb.wav\n2\n2\n",
     kToY,
     0,
     "",
     {{1, 2, "a.wav"}, {2, 2, "b.wav"}}},
    // The group and sample numbers swapped are other numbers.
    {"Swapped",
     "y.snd\na.wav\n1\n2\nb.wav\n2\n1\n",
     kToY,
     0,
     "",
     {{1, 2, "a.wav"}, {2, 1, "b.wav"}}},
    {"QuietSilencesThem",
     "y.snd\na.wav\n1\n2\nb.wav\n1\n2\n",
     {"-q", "-o", "y.snd", "list.txt"},
     0,
     "",
     {{1, 2, "a.wav"}, {1, 2, "b.wav"}}},
    // The warnings come with the listing, before a WAV file's failure.
    {"BeforeAFailure",
     "y.snd\na.wav\n1\n2\nnone.wav\n1\n2\n",
     kToY,
     1,
     repeat_warning(5, "Group 1, sample 2", 2) +
         error_at(5, "Can't read WAV file {dir}/none.wav: No such file or directory"),
     {}},
};

class PackRepeatedNumbers : public testing::TestWithParam<RepeatCase> {};

TEST_P(PackRepeatedNumbers, WarnedAndPacked) {
    const RepeatCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(dir / "b.wav", kWavB);
    th::write_file(dir / "c.wav", kOddWav);
    th::write_file(dir / "list.txt", c.listing);
    th::Files expected = th::snapshot(dir.path);
    if (c.status == 0) {
        std::vector<th::Sound> sounds = c.sounds;
        for (th::Sound& sound : sounds) sound.data = th::read_file(dir / sound.data);
        expected["y.snd"] = th::make_snd(sounds);
    }
    expect_pack_run(c.args, dir.path, c.status, th::replace_all(c.err, "{dir}", dir.path),
                    expected);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackRepeatedNumbers, testing::ValuesIn(kRepeatCases),
                         [](const testing::TestParamInfo<RepeatCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
