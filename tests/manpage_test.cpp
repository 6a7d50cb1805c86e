// The man pages of the commands under doc/ against their binaries:
// the options each documents are exactly those of the usage text, with the
// same parameters, and each renders without warnings. Every page under doc/
// names the version of the commands in its title line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "halvorn_version.h"
#include "harness.h"

namespace {

using OptionMap = std::map<std::string, std::string>;  // "-o" -> "filename"

// A command and its man page.
struct Command {
    const char* test_name;  // as GoogleTest names may be written
    const char* page;       // under doc/
    std::string (*binary)();
};

// The man page stands for its command in the output of the tests.
void PrintTo(const Command& command, std::ostream* out) { *out << command.page; }

std::string man_page_path(const Command& command) {
    return std::string(HALVORN_SOURCE_DIR) + "/doc/" + command.page;
}

// The lines of one ".SH" section of a man page, without the heading.
std::vector<std::string> man_section(const std::string& page, const std::string& name) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : th::split_lines(page)) {
        if (line.rfind(".SH", 0) == 0) {
            std::string heading = line.substr(3);
            heading.erase(0, heading.find_first_not_of(" \""));
            heading.erase(heading.find_last_not_of(" \"") + 1);
            inside = heading == name;
            continue;
        }
        if (inside) lines.push_back(line);
    }
    return lines;
}

// Strips roff escapes of the kind the page uses: "\-" becomes "-", font
// changes (\fB, \fI, \fP, \fR) and quotes vanish.
std::string plain(const std::string& roff) {
    std::string text;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] == '\\' && i + 1 < roff.size()) {
            if (roff[i + 1] == '-') {
                text += '-';
                ++i;
            } else if (roff[i + 1] == 'f' && i + 2 < roff.size()) {
                i += 2;
            } else {
                text += roff[++i];
            }
        } else if (roff[i] != '"') {
            text += roff[i];
        }
    }
    return text;
}

// Words of a text, split at blanks.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string w; in >> w;) result.push_back(w);
    return result;
}

// Options of the OPTIONS section: the tag line after each ".TP", for
// example ".B \-i" or ".BI \-o " filename"".
OptionMap man_options(const std::string& page) {
    OptionMap options;
    std::vector<std::string> lines = man_section(page, "OPTIONS");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP") continue;
        std::vector<std::string> w = words(lines[i + 1]);
        if (w.size() < 2 || w[0][0] != '.') continue;
        std::vector<std::string> tag = words(plain(lines[i + 1].substr(w[0].size())));
        if (tag.empty()) continue;
        options[tag[0]] = tag.size() > 1 ? tag[1] : "";
    }
    return options;
}

// Every word of the SYNOPSIS that is an option.
std::vector<std::string> synopsis_options(const std::string& page) {
    std::vector<std::string> found;
    for (const std::string& line : man_section(page, "SYNOPSIS")) {
        for (std::string w : words(plain(line))) {
            if (w.rfind(".", 0) == 0) continue;  // the macro itself
            w.erase(0, w.find_first_not_of("["));
            w.erase(w.find_last_not_of("]") + 1);
            if (w.size() == 2 && w[0] == '-') found.push_back(w);
        }
    }
    return found;
}

std::string usage_of_binary(const Command& command) {
    th::ScratchDir dir;
    th::RunOptions options;
    options.cwd = dir.path;
    th::RunResult r = th::run_program({command.binary(), "-h"}, options);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

struct ManPage : ::testing::TestWithParam<Command> {};

TEST_P(ManPage, OptionsSectionMatchesUsageText) {
    const OptionMap from_usage =
        th::documented_options(usage_of_binary(GetParam()), GetParam().binary());
    ASSERT_FALSE(from_usage.empty()) << "no options found in the usage text";
    const OptionMap from_man = man_options(th::read_file(man_page_path(GetParam())));
    EXPECT_EQ(from_man, from_usage);
}

TEST_P(ManPage, SynopsisNamesEveryOption) {
    const OptionMap from_usage =
        th::documented_options(usage_of_binary(GetParam()), GetParam().binary());
    std::vector<std::string> in_synopsis =
        synopsis_options(th::read_file(man_page_path(GetParam())));
    for (const auto& option : from_usage) {
        SCOPED_TRACE(option.first);
        EXPECT_NE(std::find(in_synopsis.begin(), in_synopsis.end(), option.first),
                  in_synopsis.end());
    }
    for (const std::string& option : in_synopsis) {
        SCOPED_TRACE(option);
        EXPECT_EQ(from_usage.count(option), 1u) << "the synopsis names an unknown option";
    }
}

TEST_P(ManPage, RendersWithoutWarnings) {
    const std::string groff = th::find_in_path("groff");
    if (groff.empty()) GTEST_SKIP() << "groff is not installed";
    th::ScratchDir dir;
    th::RunOptions options;
    options.cwd = dir.path;
    th::RunResult r =
        th::run_program({groff, "-man", "-ww", "-z", man_page_path(GetParam())}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// The arguments of a macro line as roff splits them: at blanks that are not
// escaped ("\ " is a blank inside an argument), an argument that begins
// with a double quote running to the next quote that is not doubled.
// False when a quote stands where roff prints it: inside an unquoted
// argument ("after" \ "of its" is one argument, quotes and all), or a
// closing quote with more text glued to it.
bool quoted_whole(const std::string& line) {
    size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        if (line[i] == ' ') {
            ++i;
        } else if (line[i] == '"') {
            size_t end = i + 1;
            while (end < line.size() && !(line[end] == '"' && line.compare(end, 2, "\"\"") != 0))
                end += line[end] == '"' ? 2 : 1;
            if (end + 1 < line.size() && line[end + 1] != ' ') return false;
            i = end + 1;
        } else {
            for (; i < line.size() && line[i] != ' '; ++i) {
                if (line[i] == '\\') ++i;
                else if (line[i] == '"') return false;
            }
        }
    }
    return true;
}

TEST_P(ManPage, MacroArgumentsAreQuotedWhole) {
    const std::vector<std::string> lines =
        th::split_lines(th::read_file(man_page_path(GetParam())));
    for (size_t n = 0; n < lines.size(); ++n) {
        if (lines[n].rfind(".", 0) != 0 || lines[n].rfind(".\\\"", 0) == 0) continue;
        EXPECT_TRUE(quoted_whole(lines[n])) << "line " << n + 1 << ": " << lines[n];
    }
}

// The conversion's reasons as a reader of the rendered page sees them: each
// the text halvorn-pack writes, its placeholders in place, in one piece.
TEST(ManPageRendering, ConversionReasonsReadAsWritten) {
    const std::string groff = th::find_in_path("groff");
    if (groff.empty()) GTEST_SKIP() << "groff is not installed";
    th::ScratchDir dir;
    th::RunOptions options;
    options.cwd = dir.path;
    th::RunResult r = th::run_program({groff, "-man", "-Tutf8", "-P-cbou",
                                       std::string(HALVORN_SOURCE_DIR) + "/doc/halvorn-pack.1"},
                                      options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> w = words(r.out);
    std::string text;
    for (const std::string& word : w) text += word + " ";
    for (const char* reason : {
             "\"It ends after n of its m frames\"",
             "\"Decoding stopped after n frames: message\"",
             "\"No frame decoded: the file holds no sound\"",
             "\"It has n channels; 1 to 64 are converted\"",
             "\"Its sample rate is n Hz; 1000 to 768000 Hz are converted\"",
             "\"It is damaged (what); n frames decoded, not the whole sound\"",
             "\"Frames were lost in decoding: n of its m frames decoded\"",
             "\"Its FLAC stream has n bits per sample; libsndfile decodes FLAC of 8, 16 and 24 "
             "bits only\"",
             "\"No whole MPEG frame in it: the file is cut short (where)\"",
             "\"it holds no frame: packed as the shortest silence\"",
         }) {
        EXPECT_NE(text.find(reason), std::string::npos) << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ManPage,
    ::testing::Values(Command{"halvorn", "halvorn.1", th::halvorn_binary},
                      Command{"halvorn_pack", "halvorn-pack.1", th::pack_binary},
                      Command{"halvorn_check", "halvorn-check.1", th::check_binary}),
    [](const ::testing::TestParamInfo<Command>& info) {
        return std::string(info.param.test_name);
    });

// The arguments of a macro line such as `.TH NAME 1 "date" "source 1.0"`:
// words, or quoted strings that may hold blanks.
std::vector<std::string> macro_arguments(const std::string& line) {
    std::vector<std::string> args;
    size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        i = line.find_first_not_of(' ', i);
        if (i == std::string::npos) break;
        if (line[i] == '"') {
            const size_t end = line.find('"', i + 1);
            args.push_back(line.substr(i + 1, end == std::string::npos ? end : end - i - 1));
            i = end == std::string::npos ? end : end + 1;
        } else {
            const size_t end = line.find(' ', i);
            args.push_back(line.substr(i, end == std::string::npos ? end : end - i));
            i = end;
        }
    }
    return args;
}

// The title line's fourth argument, the source of the page, ends in the
// version the commands print: "halvorn 1.2" for version 1.2. Pages added
// to doc/ later are covered as they come.
TEST(ManPageTitle, EveryPageCarriesTheVersion) {
    const std::string doc = std::string(HALVORN_SOURCE_DIR) + "/doc";
    std::vector<std::string> pages;
    for (const std::string& name : th::list_dir(doc)) {
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0) pages.push_back(name);
    }
    ASSERT_FALSE(pages.empty()) << "no man page in " << doc;
    for (const std::string& name : pages) {
        SCOPED_TRACE(name);
        std::vector<std::string> title;
        for (const std::string& line : th::split_lines(th::read_file(doc + "/" + name))) {
            if (line.rfind(".TH ", 0) == 0) {
                title = macro_arguments(line);
                break;
            }
        }
        ASSERT_GE(title.size(), 4u) << "no .TH line with a source argument";
        const std::vector<std::string> source = words(title[3]);
        ASSERT_FALSE(source.empty());
        EXPECT_EQ(source.back(), HALVORN_VERSION) << ".TH source \"" << title[3] << "\"";
    }
}

}  // namespace
