// Black-box tests of halvorn-check on characters: fixture characters (a
// .def, state files in CNS and ZSS, an archive from the SND builder, the
// engine's data folder) written into a scratch directory, each with the
// whole output of its check; the -l rows; directory walks; and the values
// of the sound numbers' expressions, as a unit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "sound_values.h"

namespace {

using Lines = std::vector<std::string>;

// A WAV file of 800 one-byte samples: 844 bytes, 0.1 seconds. Sound k (from
// 0) of an archive made by make_snd lies at 512 + 860k.
const std::string kWav = th::make_wav(th::WavParams{1, 1, 8000, 8, std::string(800, '\x80')});

// The character's archive: 0,0 0,1 1,0 11,0.
const std::string kOwn = th::make_snd({{0, 0, kWav}, {0, 1, kWav}, {1, 0, kWav}, {11, 0, kWav}});
const std::string kOwnLine =
    "chars/c/c.snd: 4 sounds, 3376 bytes of sound data, 0.400 seconds; 0 errors, 0 warnings";
// The engine's common sounds: 5,0 6,1.
const std::string kCommon = th::make_snd({{5, 0, kWav}, {6, 1, kWav}});

// The warning of sound k (from 1) of kOwn.
std::string unplayed(int k) {
    static const char* const numbers[] = {"0,0", "0,1", "1,0", "11,0"};
    return "chars/c/c.snd: warning: sound " + std::to_string(k) + " (" + numbers[k - 1] +
           ") at offset " + std::to_string(512 + 860 * (k - 1)) + ": no state plays it (844 bytes)";
}

// A file that a case leaves out of the base.
const std::string kNone = "<none>";

// The base character: chars/c/c.def names c.snd and c.cns; the engine's
// data folder holds common.snd.
th::Files base_files() {
    return {{"chars/c/c.snd", kOwn},
            {"data/common.snd", kCommon},
            {"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.cns\n"}};
}

// The CNS text of one state holding one PlaySnd of `value`.
std::string playing(const std::string& state, const std::string& value) {
    return "[Statedef " + state + "]\n[State " + state + ", 1]\ntype = PlaySnd\nvalue = " + value +
           "\n";
}

struct CharacterCase {
    const char* name;
    th::Files files;  // over the base; kNone leaves a base file out
    Lines out;        // the whole standard output
    std::string err = "";
    int status = 0;
    std::vector<std::string> args = {"chars/c/c.def"};
};

void PrintTo(const CharacterCase& c, std::ostream* os) { *os << c.name; }

// Writes `files` into `root`, making their folders.
void write_files(const std::string& root, const th::Files& files) {
    for (const auto& [path, content] : files) {
        if (content == kNone) continue;
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (!th::is_directory(root + "/" + path.substr(0, slash)))
                th::make_dir(root + "/" + path.substr(0, slash));
        th::write_file(root + "/" + path, content);
    }
}

th::Files over_base(const th::Files& files) {
    th::Files all = base_files();
    for (const auto& [path, content] : files) all[path] = content;
    return all;
}

class CharacterTest : public ::testing::TestWithParam<CharacterCase> {};

TEST_P(CharacterTest, FindingsAndSummary) {
    const CharacterCase& c = GetParam();
    th::ScratchDir dir;
    write_files(dir.path, over_base(c.files));
    th::RunResult r = th::run_check(c.args, dir.path);
    EXPECT_EQ(th::split_lines(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

std::string case_name(const ::testing::TestParamInfo<CharacterCase>& info) {
    return info.param.name;
}

const char* const kEachParameter =
    "[Statedef 200]\n"
    "[State 200, a]\ntype = PlaySnd\nvalue = F5, 0\n"                            // 2-4
    "[State 200, b]\ntype = PlaySnd\nvalue = s 0,0\n"                            // 5-7
    "[State 200, c]\ntype = HitDef\nhitsound = 5, 0\nguardsound = S0, 1\n"       // 8-11
    "[State 200, d]\ntype = ReversalDef\nhitsound = F6, 1\nguardsound = 0, 1\n"  // 12-15
    "[State 200, e]\ntype = Projectile\nhitsound = S1, 0\nguardsound = f6,1\n"   // 16-19
    "[State 200, f]\ntype = SuperPause\nsound = 6, 1\n"                          // 20-22
    "[State 200, g]\ntype = SuperPause\nsound = S 1, 1\n"                        // 23-25
    "[State 200, h]\ntype = PlaySnd\nvalue = 1\n"                                // 26-28
    "[State 200, i]\ntype = PlaySnd\nvalue = -1, 0\n"                            // 29-31
    "[State 200, j]\ntype = PlaySnd\nvalue = fvar(1), 0\n";                      // 32-34

const char* const kExpressions =
    "[Statedef 200]\n"
    "[State 200, 1]\ntype = PlaySnd\nvalue = ifelse(var(1) = 2, 0, 3), 0\n"  // 2-4
    "[State 200, 2]\ntype = PlaySnd\nvalue = 0, 0 + random % 2\n"            // 5-7
    "[State 200, 3]\ntype = PlaySnd\nvalue = cond(1, 0, 2), (2 * 3 - 5)\n"   // 8-10
    "[State 200, 4]\ntype = PlaySnd\nvalue = 1, var(3)\n";                   // 11-13

INSTANTIATE_TEST_SUITE_P(
    References, CharacterTest,
    ::testing::Values(
        CharacterCase{"literal_found_others_unplayed",
                      {{"chars/c/c.cns", playing("200", "0, 1")}},
                      {kOwnLine, unplayed(1), unplayed(3),
                       "chars/c/c.def: 1 reference: 1 checked, 0 not checked, 0 missing; 2 "
                       "unplayed sounds (1688 bytes); 0 errors, 2 warnings"}},
        CharacterCase{"literal_missing",
                      {{"chars/c/c.cns", playing("200", "3, 3")}},
                      {kOwnLine,
                       "chars/c/c.cns: error: line 4, state 200, controller \"1\" (PlaySnd): "
                       "value = 3, 3: chars/c/c.snd holds no sound 3,3",
                       unplayed(1), unplayed(2), unplayed(3),
                       "chars/c/c.def: 1 reference: 1 checked, 0 not checked, 1 missing; 3 "
                       "unplayed sounds (2532 bytes); 1 error, 3 warnings"},
                      "",
                      1},
        // Without a prefix PlaySnd plays the character's own sounds, the
        // others the common ones; F and S say which; a missing sample is 0,
        // a group below 0 plays nothing, and "fvar(1)" is F and var(1).
        CharacterCase{"each_parameter_and_prefix",
                      {{"chars/c/c.cns", kEachParameter}},
                      {kOwnLine,
                       "chars/c/c.cns: error: line 15, state 200, controller \"d\" "
                       "(ReversalDef): guardsound = 0, 1: data/common.snd holds no sound 0,1",
                       "chars/c/c.cns: error: line 25, state 200, controller \"g\" "
                       "(SuperPause): sound = S 1, 1: chars/c/c.snd holds no sound 1,1",
                       "chars/c/c.def: 12 references: 11 checked, 1 not checked, 2 missing; 0 "
                       "unplayed sounds (0 bytes); 2 errors, 0 warnings"},
                      "",
                      1},
        // Each value of an expression is checked; a sample not known leaves
        // its group played.
        CharacterCase{"expressions",
                      {{"chars/c/c.cns", kExpressions}},
                      {kOwnLine,
                       "chars/c/c.cns: error: line 4, state 200, controller \"1\" (PlaySnd): "
                       "value = ifelse(var(1) = 2, 0, 3), 0: chars/c/c.snd holds no sound 3,0 "
                       "(one of its values)",
                       "chars/c/c.def: 4 references: 3 checked, 1 not checked, 1 missing; 0 "
                       "unplayed sounds (0 bytes); 1 error, 0 warnings"},
                      "",
                      1},
        CharacterCase{"an_expression_plays_any_sound",
                      {{"chars/c/c.cns", playing("200", "var(1), var(2)")}},
                      {kOwnLine,
                       "chars/c/c.def: 1 reference: 0 checked, 1 not checked, 0 missing; "
                       "unplayed sounds not told: an expression could play any sound; 0 errors, "
                       "0 warnings"}},
        CharacterCase{"common_sounds_not_found",
                      {{"data/common.snd", kNone},
                       {"chars/c/c.cns", playing("200", "F5, 0") +
                                             "[State 200, 2]\ntype = HitDef\nhitsound = 0, 1\n" +
                                             playing("201", "0, 0")}},
                      {kOwnLine, unplayed(2), unplayed(3),
                       "chars/c/c.def: 3 references: 1 checked, 2 not checked, 0 missing; 2 "
                       "unplayed sounds (1688 bytes); 0 errors, 2 warnings"}},
        // The engine plays 11,0 at a KO, unless a state asserts NoKOSnd.
        CharacterCase{"no_ko_sound",
                      {{"chars/c/c.cns",
                        "[Statedef 200]\n[State 200, 1]\ntype = AssertSpecial\n"
                        "flag = nokosnd\n[State 200, 2]\ntype = PlaySnd\n"
                        "value = 0, 0\n"}},
                      {kOwnLine, unplayed(2), unplayed(3), unplayed(4),
                       "chars/c/c.def: 1 reference: 1 checked, 0 not checked, 0 missing; 3 "
                       "unplayed sounds (2532 bytes); 0 errors, 3 warnings"}}),
    case_name);

const std::string kPlaysAll = playing("0", "0, 0") +
                              "[State 0, 2]\ntype = PlaySnd\nvalue = 0, 1\n" +
                              "[State 0, 3]\ntype = PlaySnd\nvalue = 1, 0\n";
const std::string kPlaysAllSummary =
    "chars/c/c.def: 3 references: 3 checked, 0 not checked, 0 missing; 0 unplayed sounds (0 "
    "bytes); 0 errors, 0 warnings";

INSTANTIATE_TEST_SUITE_P(
    Files, CharacterTest,
    ::testing::Values(
        // The first definition of a state counts: the common state 200 that
        // the character redefines is never run; its state 5000 is.
        CharacterCase{
            "redefined_common_state",
            {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.cns\nstcommon = common1.cns\n"},
             {"chars/c/c.cns", playing("200", "0, 0")},
             {"data/common1.cns", playing("200", "7, 7") + playing("5000", "1, 0") +
                                      "[State 5000, 2]\ntype = PlaySnd\nvalue = F9, 9\n"}},
            {kOwnLine,
             "data/common1.cns: error: line 11, state 5000, controller \"2\" (PlaySnd): value = "
             "F9, 9: data/common.snd holds no sound 9,9",
             unplayed(2),
             "chars/c/c.def: 3 references: 3 checked, 0 not checked, 1 missing; 1 unplayed sound "
             "(844 bytes); 1 error, 1 warning"},
            "",
            1},
        CharacterCase{
            "stcommon_beside_the_def_first",
            {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.cns\nstcommon = common1.cns\n"},
             {"chars/c/c.cns", kPlaysAll},
             {"chars/c/common1.cns", playing("5000", "0, 1")},
             {"data/common1.cns", playing("5000", "9, 9")}},
            {kOwnLine,
             "chars/c/c.def: 4 references: 4 checked, 0 not checked, 0 missing; 0 unplayed "
             "sounds (0 bytes); 0 errors, 0 warnings"}},
        CharacterCase{
            "stcommon_not_found",
            {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.cns\nstcommon = common1.cns\n"},
             {"chars/c/c.cns", kPlaysAll}},
            {kOwnLine,
             "chars/c/c.def: warning: line 4: stcommon = common1.cns is neither beside the .def "
             "nor in a data folder above it; its states are not checked (-c names the engine's "
             "common.snd, in its data folder)",
             "chars/c/c.def: 3 references: 3 checked, 0 not checked, 0 missing; unplayed sounds "
             "not told: a state file was not read; 0 errors, 1 warning"}},
        // -c names the common sounds, and its folder is the data folder.
        CharacterCase{
            "common_sounds_given",
            {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.cns\nstcommon = common1.cns\n"},
             {"chars/c/c.cns", kPlaysAll + playing("1", "F6, 1")},
             {"engine/common.snd", th::make_snd({{6, 2, kWav}})},
             {"engine/common1.cns", playing("5000", "F6, 2")},
             {"data/common1.cns", playing("5000", "9, 9")}},
            {kOwnLine,
             "chars/c/c.cns: error: line 14, state 1, controller \"1\" (PlaySnd): value = F6, 1: "
             "engine/common.snd holds no sound 6,1",
             "chars/c/c.def: 5 references: 5 checked, 0 not checked, 1 missing; 0 unplayed "
             "sounds (0 bytes); 1 error, 0 warnings"},
            "",
            1,
            {"-c", "engine/common.snd", "chars/c/c.def"}},
        // Sections, keys and types in any case; file names matched in any
        // case when the exact one is missing; "\" separates.
        CharacterCase{"names_in_any_case",
                      {{"chars/c/c.def",
                        "[FILES]\nSOUND = C.SND\nST = States.CNS\n"
                        "St0 = SUB\\x.Cns\n"},
                       {"chars/c/STATES.cns",
                        "[STATEDEF 200]\n[STATE 200, 1]\nTYPE = PLAYSND\nVALUE = S0, 0\n"},
                       {"chars/c/sub/x.cns", playing("201", "9, 9")}},
                      {kOwnLine,
                       "chars/c/sub/x.cns: error: line 4, state 201, controller \"1\" "
                       "(PlaySnd): value = 9, 9: chars/c/c.snd holds no sound 9,9",
                       unplayed(2), unplayed(3),
                       "chars/c/c.def: 2 references: 2 checked, 0 not checked, 1 missing; 2 "
                       "unplayed sounds (1688 bytes); 1 error, 2 warnings"},
                      "",
                      1},
        CharacterCase{"comments",
                      {{"chars/c/c.def",
                        "; st = gone.cns\n[Files] ; the files\nsound = c.snd ; "
                        "the sounds\nst = c.cns;\nst0 = m.zss\n"},
                       {"chars/c/c.cns",
                        "[Statedef 200]\n; [State 200, 0]\n[State 200, 1]\ntype = PlaySnd ; or "
                        "not\nvalue = 0, 0 ; 9, 9\n"},
                       {"chars/c/m.zss",
                        "[StateDef 300]\n# playSnd{value: 9, 9}\n"
                        "playSnd{value: 0, 1; # 9, 9\n  channel: 2}\n"
                        "playSnd{value: 1, 0} # playSnd{value: 9, 9}\n"}},
                      {kOwnLine,
                       "chars/c/c.def: 3 references: 3 checked, 0 not checked, 0 missing; 0 "
                       "unplayed sounds (0 bytes); 0 errors, 0 warnings"}},
        // The first [Files] section and the first copy of a key count.
        CharacterCase{"first_section_and_key",
                      {{"chars/c/c.def",
                        "[Files]\nsound = c.snd\nsound = gone.snd\nst = c.cns\n"
                        "st = gone.cns\n[Files]\nst0 = gone.cns\n"},
                       {"chars/c/c.cns", kPlaysAll}},
                      {kOwnLine, kPlaysAllSummary}},
        CharacterCase{"zss_appended",
                      {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = moves\n"},
                       {"chars/c/moves.zss",
                        "[StateDef 200; type: S;]\nplaySnd{value: 0, 0}\n"
                        "playSnd{value: 0, 1}\nplaySnd{value: 1, 0}\n"}},
                      {kOwnLine, kPlaysAllSummary}},
        // ZSS: the same parameters and prefixes, in any block; a function's
        // controllers count.
        CharacterCase{"zss_parameters",
                      {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.zss\n"},
                       {"chars/c/c.zss",
                        "[StateDef 200; type: S;]\n"
                        "playSnd{value: F5, 0; channel: 2}\n"
                        "hitDef{attr: S, NA; hitsound: S1,0; guardsound: 6, 1}\n"
                        "if time = 3 {\n"
                        "  superPause{time: 30;\n    sound: 3, 3}\n"
                        "}\n"
                        "[Function Hit(x)]\n"
                        "reversalDef{hitsound: S 0, 1}\n"}},
                      {kOwnLine,
                       "chars/c/c.zss: error: line 6, state 200, controller superPause: sound = "
                       "3, 3: data/common.snd holds no sound 3,3",
                       unplayed(1),
                       "chars/c/c.def: 5 references: 5 checked, 0 not checked, 1 missing; 1 "
                       "unplayed sound (844 bytes); 1 error, 1 warning"},
                      "",
                      1},
        // A state defined again in the character's own files is told; its
        // controllers never run.
        CharacterCase{"state_defined_twice",
                      {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.cns\nst0 = m.cns\n"},
                       {"chars/c/c.cns", kPlaysAll},
                       {"chars/c/m.cns", playing("0", "9, 9")}},
                      {kOwnLine,
                       "chars/c/m.cns: warning: line 1: state 0 is defined already "
                       "(chars/c/c.cns, line 1); the first definition counts, and this one is "
                       "never run",
                       "chars/c/c.def: 3 references: 3 checked, 0 not checked, 0 missing; 0 "
                       "unplayed sounds (0 bytes); 0 errors, 1 warning"}}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Unreadable, CharacterTest,
    ::testing::Values(
        // Lines that are neither sections, keys nor comments are skipped
        // with a warning, and the rest of the file is read on.
        CharacterCase{
            "lines_the_engines_skip",
            {{"chars/c/c.def", "[Files]\nsound = c.snd\njunk\nst = c.cns\nst0 = m.zss\n"},
             {"chars/c/c.cns",
              "[Statedef 200]\n389\n[State 200, 1]\ntype = PlaySnd\nz\n"
              " / / [State 1]\nvalue = 3, 3\n"},
             {"chars/c/m.zss",
              "[StateDef 300]\nplaySnd{value: 9, 9\n[StateDef 301]\n"
              "playSnd{value: 0, 1}\n"}},
            {kOwnLine,
             "chars/c/c.def: warning: line 3: \"junk\" is neither a section, a key = value nor a "
             "comment; the engines skip it",
             "chars/c/c.cns: warning: line 2: \"389\" is neither a section, a key = value nor a "
             "comment; the engines skip it",
             "chars/c/c.cns: warning: line 5: \"z\" is neither a section, a key = value nor a "
             "comment; the engines skip it",
             "chars/c/c.cns: warning: line 6: \"/ / [State 1]\" is neither a section, a key = "
             "value nor a comment; the engines skip it",
             "chars/c/c.cns: error: line 7, state 200, controller \"1\" (PlaySnd): value = 3, 3: "
             "chars/c/c.snd holds no sound 3,3",
             "chars/c/m.zss: warning: line 2: playSnd{ is not closed by a } before the next "
             "section or the end of the file; the text up to there is not read",
             unplayed(1), unplayed(3),
             "chars/c/c.def: 2 references: 2 checked, 0 not checked, 1 missing; 2 unplayed "
             "sounds (1688 bytes); 1 error, 7 warnings"},
            "",
            1},
        // A finding shows a tab as a blank and other control characters as
        // "?": it stays one line of no tab.
        CharacterCase{
            "control_characters_shown",
            {{"chars/c/c.cns", std::string("[Statedef 200]\nfoo\tbar\x01\0\n[State 200, a\tb]\n"
                                           "type = PlaySnd\nvalue = 3,\t3\n",
                                           70)}},
            {kOwnLine,
             "chars/c/c.cns: warning: line 2: \"foo bar??\" is neither a section, a key = value "
             "nor a comment; the engines skip it",
             "chars/c/c.cns: error: line 5, state 200, controller \"a b\" (PlaySnd): value = 3, "
             "3: chars/c/c.snd holds no sound 3,3",
             unplayed(1), unplayed(2), unplayed(3),
             "chars/c/c.def: 1 reference: 1 checked, 0 not checked, 1 missing; 3 unplayed "
             "sounds (2532 bytes); 1 error, 4 warnings"},
            "",
            1},
        CharacterCase{
            "missing_state_file",
            {{"chars/c/c.def", "[Files]\nsound = c.snd\nst = c.cns\nst0 = gone.cns\n"},
             {"chars/c/c.cns", playing("200", "0, 0")}},
            {kOwnLine,
             "chars/c/c.def: 1 reference: 1 checked, 0 not checked, 0 missing; unplayed sounds "
             "not told: a state file was not read; 0 errors, 0 warnings"},
            "Error: Can't read chars/c/gone.cns: No such file or directory.\n",
            2},
        CharacterCase{
            "missing_archive",
            {{"chars/c/c.def", "[Files]\nsound = gone.snd\nst = c.cns\n"},
             {"chars/c/c.cns", playing("200", "0, 0")}},
            {"chars/c/c.def: 1 reference: 0 checked, 1 not checked, 0 missing; unplayed sounds "
             "not told: the archive was not read; 0 errors, 0 warnings"},
            "Error: Can't read chars/c/gone.snd: No such file or directory.\n",
            2},
        CharacterCase{
            "common_sounds_given_missing",
            {{"chars/c/c.cns", kPlaysAll + playing("1", "F6, 1")}},
            {kOwnLine,
             "chars/c/c.def: 4 references: 3 checked, 1 not checked, 0 missing; 0 unplayed "
             "sounds (0 bytes); 0 errors, 0 warnings"},
            "Error: Can't read gone.snd: No such file or directory.\n",
            2,
            {"-c", "gone.snd", "chars/c/c.def"}},
        CharacterCase{
            "common_sounds_not_an_archive",
            {{"data/common.snd", "RIFF" + std::string(600, 'x')},
             {"chars/c/c.cns", kPlaysAll + playing("1", "F6, 1")}},
            {kOwnLine,
             "chars/c/c.def: 4 references: 3 checked, 1 not checked, 0 missing; 0 unplayed "
             "sounds (0 bytes); 0 errors, 0 warnings"},
            "Error: Can't read data/common.snd: not an SND file.\n",
            2},
        CharacterCase{"missing_def",
                      {},
                      {},
                      "Error: Can't read chars/c/gone.def: No such file or directory.\n",
                      2,
                      {"chars/c/gone.def"}},
        CharacterCase{"no_sound_named",
                      {{"chars/c/c.def", "[Info]\nname = c\n[Files]\nst = c.cns\n"}},
                      {"chars/c/c.def: error: [Files]: no sound = line names the character's "
                       "SND archive",
                       "chars/c/c.def: 0 references: 0 checked, 0 not checked, 0 missing; "
                       "unplayed sounds not told: the .def names no archive; 1 error, 0 "
                       "warnings"},
                      "",
                      1}),
    case_name);

// ---- -l, -q, -W --------------------------------------------------------------------------

TEST(CharacterList, ARowPerReferenceValue) {
    th::ScratchDir dir;
    write_files(dir.path,
                over_base({{"chars/c/c.cns", playing("200", "ifelse(var(1), 0, 3), 1") +
                                                 "[State 200, 2]\ntype = HitDef\nhitsound = 5\n" +
                                                 "[State 200, 3]\ntype = PlaySnd\nvalue = 1, "
                                                 "var(1)\n"}}));
    th::RunResult r = th::run_check({"-l", "-q", "chars/c/c.def"}, dir.path);
    std::string w = "\t844\t1\tPCM/uncompressed\t1\t8\t8000\t800\t0.100";
    EXPECT_EQ(th::split_lines(r.out),
              (Lines{"chars/c/c.snd\t1\t0\t0\t512" + w, "chars/c/c.snd\t2\t0\t1\t1372" + w,
                     "chars/c/c.snd\t3\t1\t0\t2232" + w, "chars/c/c.snd\t4\t11\t0\t3092" + w,
                     "chars/c/c.cns\t4\t200\tPlaySnd\tvalue\tchars/c/c.snd\t0\t1\tfound",
                     "chars/c/c.cns\t4\t200\tPlaySnd\tvalue\tchars/c/c.snd\t3\t1\tmissing",
                     "chars/c/c.cns: error: line 4, state 200, controller \"1\" (PlaySnd): value "
                     "= ifelse(var(1), 0, 3), 1: chars/c/c.snd holds no sound 3,1 (one of its "
                     "values)",
                     "chars/c/c.cns\t7\t200\tHitDef\thitsound\tdata/common.snd\t5\t0\tfound",
                     "chars/c/c.cns\t10\t200\tPlaySnd\tvalue\tchars/c/c.snd\t1\t-\tnot checked"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST(CharacterList, WarningsUnderQuietAndW) {
    th::ScratchDir dir;
    write_files(dir.path, over_base({{"chars/c/c.cns", playing("200", "0, 1")}}));
    th::RunResult quiet = th::run_check({"-q", "chars/c/c.def"}, dir.path);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.status, 0);
    th::RunResult strict = th::run_check({"-q", "-W", "chars/c/c.def"}, dir.path);
    EXPECT_EQ(th::split_lines(strict.out), (Lines{unplayed(1), unplayed(3)}));
    EXPECT_EQ(strict.status, 1);
}

// ---- Directory walks ---------------------------------------------------------------------

// A character's .def found in a walk is checked as a character, with its
// archive, once; a .def that names no archive (a stage's) is left alone.
TEST(CharacterWalk, CharactersAndArchivesFound) {
    th::ScratchDir dir;
    th::Files files = over_base({{"chars/c/c.cns", kPlaysAll}});
    files["chars/lone.snd"] = th::make_snd({{0, 0, kWav}});
    files["chars/stage/stage.def"] = "[Info]\nname = stage\n[BG]\nspr = stage.sff\n";
    // An archive found before the .def that names it (in another case).
    files["chars/d/a.snd"] = th::make_snd({{0, 0, kWav}});
    files["chars/d/z.def"] = "[Files]\nsound = A.SND\nst = z.cns\n";
    files["chars/d/z.cns"] = playing("0", "0, 0");
    write_files(dir.path, files);
    th::RunResult r = th::run_check({"chars"}, dir.path);
    EXPECT_EQ(th::split_lines(r.out),
              (Lines{kOwnLine, kPlaysAllSummary,
                     "chars/d/a.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, 0 "
                     "warnings",
                     "chars/d/z.def: 1 reference: 1 checked, 0 not checked, 0 missing; 0 "
                     "unplayed sounds (0 bytes); 0 errors, 0 warnings",
                     "chars/lone.snd: 1 sound, 844 bytes of sound data, 0.100 seconds; 0 errors, "
                     "0 warnings"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Two characters of one archive (a character's versions): the archive is
// checked once, each character against it.
TEST(CharacterWalk, AnArchiveOfTwoCharactersCheckedOnce) {
    th::ScratchDir dir;
    th::Files files = over_base({{"chars/c/c.cns", kPlaysAll}});
    files["chars/c/d.def"] = "[Files]\nsound = c.snd\nst = d.cns\n";
    files["chars/c/d.cns"] = playing("0", "3, 3");
    write_files(dir.path, files);
    th::RunResult r = th::run_check({"chars", "chars/c/d.def"}, dir.path);
    std::string d_error =
        "chars/c/d.cns: error: line 4, state 0, controller \"1\" (PlaySnd): value = 3, 3: "
        "chars/c/c.snd holds no sound 3,3";
    std::string d_summary =
        "chars/c/d.def: 1 reference: 1 checked, 0 not checked, 1 missing; 3 unplayed sounds "
        "(2532 bytes); 1 error, 3 warnings";
    EXPECT_EQ(th::split_lines(r.out),
              (Lines{kOwnLine, kPlaysAllSummary, d_error, unplayed(1), unplayed(2), unplayed(3),
                     d_summary, d_error, unplayed(1), unplayed(2), unplayed(3), d_summary}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

// A character that cannot be read stops nothing: the inputs after it are
// checked, and status 2 wins.
TEST(CharacterWalk, LaterInputsStillChecked) {
    th::ScratchDir dir;
    write_files(dir.path, over_base({{"chars/c/c.cns", kPlaysAll}}));
    th::RunResult r =
        th::run_check({"chars/c/gone.def", "chars/c/c.def", "chars/c/c.snd"}, dir.path);
    EXPECT_EQ(th::split_lines(r.out), (Lines{kOwnLine, kPlaysAllSummary, kOwnLine}));
    EXPECT_EQ(r.err, "Error: Can't read chars/c/gone.def: No such file or directory.\n");
    EXPECT_EQ(r.status, 2);
}

// ---- The values of sound numbers ----------------------------------------------------------

struct ValuesCase {
    std::string text;
    bool known;
    std::vector<int64_t> values;
    bool literal = false;
};

TEST(SoundValues, LiteralsAndExpressions) {
    const ValuesCase cases[] = {
        {"5", true, {5}, true},
        {" -3 ", true, {-3}, true},
        {"2.0", true, {2}},
        {"2.5", false, {}},
        {"1 + 2 * 3", true, {7}},
        {"(1 + 2) * 3", true, {9}},
        {"2 ** 3 ** 2", true, {512}},
        {"7 / 2", true, {3}},
        {"-7 % 3", true, {-1}},
        {"1 / 0", false, {}},
        {"ifelse(var(1), 4, 6)", true, {4, 6}},
        {"IfElse(1, 4, 6)", true, {4}},
        {"ifelse(0 && var(1), 4, 6)", true, {4, 6}},
        {"cond(time > 3, 1, ifelse(random < 500, 2, 3))", true, {1, 2, 3}},
        {"5 + random % 3", true, {5, 6, 7}},
        {"random", false, {}},
        {"random % 40", false, {}},
        {"var(1)", false, {}},
        {"ifelse(var(1) = [1, 3], 2, 4)", true, {2, 4}},
        {"ifelse(var(1), var(2), 4)", false, {}},
        {"1 = 1 || 0", true, {1}},
        {"var(1) := 3", false, {}},
        {"", false, {}},
        {"5 5", false, {}},
        {"(5", false, {}},
        {"\"text\"", false, {}},
        {"!0 + ~0", true, {0}},
        // Nested past any sound number's depth: not known, and no crash.
        {std::string(100000, '(') + "1" + std::string(100000, ')'), false, {}},
        {std::string(100000, '-') + "1", false, {}},
    };
    for (const ValuesCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        TSoundValues v = sound_values(c.text);
        EXPECT_EQ(v.known, c.known);
        if (c.known) {
            EXPECT_EQ(v.values, c.values);
        }
        EXPECT_EQ(v.literal, c.literal);
    }
}

}  // namespace
