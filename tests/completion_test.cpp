// The bash completion of each command, sourced into a plain bash (without
// the bash-completion package) and called as bash calls it for a command
// line, in a directory of SND archives, WAV files, other files and a
// subdirectory.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The completions of the last word of `words` (the command line after the
// command's name), as the function registered for `command` by its
// completion file gives them, sorted. A missing registration shows as the
// one completion "no completion for COMMAND".
std::vector<std::string> complete(const std::string& bash, const std::string& cwd,
                                  const std::string& command,
                                  const std::vector<std::string>& words) {
    const char* script =
        "source \"$1\" || exit 3\n"
        "command=$2; shift 2\n"
        "registered=$(complete -p \"$command\" 2>/dev/null) ||\n"
        "    { echo \"no completion for $command\"; exit 0; }\n"
        "function=${registered#*-F }; function=${function%% *}\n"
        "COMP_WORDS=(\"$command\" \"$@\"); COMP_CWORD=$#\n"
        "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
        "\"$function\" \"$command\" \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\"\n"
        "exit 0\n";
    std::vector<std::string> argv = {bash,
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     script,
                                     "bash",
                                     std::string(HALVORN_SOURCE_DIR) + "/completion/" + command,
                                     command};
    argv.insert(argv.end(), words.begin(), words.end());
    th::RunOptions options;
    options.cwd = cwd;
    th::RunResult r = th::run_program(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> found = th::split_lines(r.out);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

struct CompletionTest : ::testing::Test {
    th::ScratchDir dir;
    std::string bash;

    void SetUp() override {
        bash = th::find_in_path("bash");
        if (bash.empty()) GTEST_SKIP() << "bash is not installed";
        for (const char* name :
             {"a.snd", "B.SND", "c.wav", "D.WAV", "list.txt", "notes", "kfm.def", "K.DEF"})
            th::write_file(dir / name, "");
        th::make_dir(dir / "sub");
        th::make_dir(dir / "tones.wav");  // a directory, whatever its name
    }
};

using Words = std::vector<std::string>;

struct Case {
    const char* command;
    Words words;     // after the command's name; the last one is completed
    Words expected;  // sorted
};

TEST_F(CompletionTest, FileNamesWhereTheCommandsTakeThem) {
    const Words snd_files = {"B.SND", "a.snd", "sub", "tones.wav"};
    const Words all_files = {"B.SND",   "D.WAV",    "K.DEF", "a.snd", "c.wav",
                             "kfm.def", "list.txt", "notes", "sub",   "tones.wav"};
    const Case cases[] = {
        // halvorn: one SND archive; any file for -o and -w.
        {"halvorn", {""}, snd_files},
        {"halvorn", {"-i", "-d", ""}, snd_files},
        {"halvorn", {"a"}, {"a.snd"}},
        {"halvorn", {"-o", ""}, all_files},
        {"halvorn", {"-f", "-w", "l"}, {"list.txt"}},
        {"halvorn", {"--"}, {}},
        // halvorn-pack: the listing is no SND archive or WAV file; -o names the archive.
        {"halvorn-pack", {""}, {"K.DEF", "kfm.def", "list.txt", "notes", "sub", "tones.wav"}},
        {"halvorn-pack", {"-o", ""}, snd_files},
        {"halvorn-pack", {"-o", "new.snd", "n"}, {"notes"}},
        {"halvorn-pack", {"--"}, {"--help", "--version"}},
        // halvorn-check: SND archives and characters' .def files, as many
        // as given; -c names an archive.
        {"halvorn-check", {""}, {"B.SND", "K.DEF", "a.snd", "kfm.def", "sub", "tones.wav"}},
        {"halvorn-check", {"-l", "a.snd", "B"}, {"B.SND"}},
        {"halvorn-check", {"-c", ""}, snd_files},
        {"halvorn-check", {"-c", "a.snd", "k"}, {"kfm.def"}},
        {"halvorn-check", {"--v"}, {"--version"}},
    };
    for (const Case& c : cases) {
        std::string line = c.command;
        for (const std::string& word : c.words) line += " [" + word + "]";
        SCOPED_TRACE(line);
        EXPECT_EQ(complete(bash, dir.path, c.command, c.words), c.expected);
    }
}

// A "-" completes to every option: those of the help screen, and for
// halvorn-pack and halvorn-check also --help and --version (halvorn has no
// long options).
TEST_F(CompletionTest, OptionsAreThoseOfTheHelpScreen) {
    struct Command {
        const char* name;
        std::string usage;
        Words long_options;
        std::string binary;
    };
    const Command commands[] = {
        {"halvorn", th::run_halvorn({"-h"}, dir.path).out, {}, th::halvorn_binary()},
        {"halvorn-pack",
         th::run_pack({"-h"}, dir.path).out,
         {"--help", "--version"},
         th::pack_binary()},
        {"halvorn-check",
         th::run_check({"-h"}, dir.path).out,
         {"--help", "--version"},
         th::check_binary()},
    };
    for (const Command& command : commands) {
        SCOPED_TRACE(command.name);
        std::set<std::string> expected(command.long_options.begin(), command.long_options.end());
        for (const auto& option : th::documented_options(command.usage, command.binary))
            expected.insert(option.first);
        ASSERT_GT(expected.size(), command.long_options.size())
            << "no options in " << command.usage;
        EXPECT_EQ(complete(bash, dir.path, command.name, {"-"}),
                  Words(expected.begin(), expected.end()));
    }
}

}  // namespace
