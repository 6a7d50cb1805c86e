// The sound list seen from outside: the order of the listing with and
// without -s, the generated WAV names (duplicates and colliding names get
// "x" names with a Notice), and group and sample numbers of 2^31 and more
// printed as negative numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Pair {
    uint32_t group;
    uint32_t sample;
};

// One expected entry of the listing: its WAV name, its numbers, and which
// sound of the archive (position in reading order, from 0) it stands for.
struct Entry {
    std::string name;
    uint32_t group;
    uint32_t sample;
    size_t sound;
};

// Whether the run sorts the listing (-s).
enum class Sort { none, by_numbers };

struct ListCase {
    const char* name;
    std::vector<Pair> read;  // the chain, in reading order
    Sort sort;
    std::vector<Entry> order;  // the listing, in listed order
    std::string notices;       // standard error
};

std::string listing(const std::vector<Entry>& entries, uint32_t nb) {
    std::vector<th::Listed> listed;
    for (const Entry& e : entries) listed.push_back({e.name, e.group, e.sample});
    return th::make_listing("a.snd", listed, nb);
}

// Every sound gets data of its own, so a WAV file shows which sound it holds.
std::string data_of(size_t position) {
    return th::make_wav(th::WavParams{
        1, 1, 8000, 8, std::string(10 + position, static_cast<char>('A' + position))});
}

std::string notice(const char* pair, const char* name) {
    return std::string("Notice: Extra sound ") + pair + " saved as: " + name + "\n";
}

std::vector<ListCase> list_cases() {
    const uint32_t kMax = 4294967295u, kHalf = 2147483648u;
    return {
        {"DuplicateInReadingOrder",
         {{1, 0}, {0, 5}, {1, 0}},
         Sort::none,
         {{"0000100000.wav", 1, 0, 0}, {"0000000005.wav", 0, 5, 1}, {"x00003.wav", 1, 0, 2}},
         notice("1,0", "x00003.wav")},
        {"DuplicateSorted",
         {{1, 0}, {0, 5}, {1, 0}},
         Sort::by_numbers,
         {{"0000000005.wav", 0, 5, 1}, {"0000100000.wav", 1, 0, 0}, {"x00003.wav", 1, 0, 2}},
         notice("1,0", "x00003.wav")},
        {"SortByGroupThenSample",
         {{2, 5}, {2, 1}, {1, 9}},
         Sort::by_numbers,
         {{"0000100009.wav", 1, 9, 2}, {"0000200001.wav", 2, 1, 1}, {"0000200005.wav", 2, 5, 0}},
         ""},
        {"UnsortedKeepsReadingOrder",
         {{2, 5}, {2, 1}, {1, 9}},
         Sort::none,
         {{"0000200005.wav", 2, 5, 0}, {"0000200001.wav", 2, 1, 1}, {"0000100009.wav", 1, 9, 2}},
         ""},
        {"SortedDuplicateStaysAfterItsFirst",
         {{1, 5}, {1, 2}, {1, 9}, {0, 7}, {1, 2}},
         Sort::by_numbers,
         {{"0000000007.wav", 0, 7, 3},
          {"0000100002.wav", 1, 2, 1},
          {"x00005.wav", 1, 2, 4},
          {"0000100005.wav", 1, 5, 0},
          {"0000100009.wav", 1, 9, 2}},
         notice("1,2", "x00005.wav")},
        {"UnsortedDuplicateAtItsReadingPlace",
         {{1, 5}, {1, 2}, {1, 9}, {0, 7}, {1, 2}},
         Sort::none,
         {{"0000100005.wav", 1, 5, 0},
          {"0000100002.wav", 1, 2, 1},
          {"0000100009.wav", 1, 9, 2},
          {"0000000007.wav", 0, 7, 3},
          {"x00005.wav", 1, 2, 4}},
         notice("1,2", "x00005.wav")},
        {"SamePairThreeTimesSortedStably",
         {{2, 2}, {1, 1}, {2, 2}, {0, 0}, {2, 2}},
         Sort::by_numbers,
         {{"0000000000.wav", 0, 0, 3},
          {"0000100001.wav", 1, 1, 1},
          {"0000200002.wav", 2, 2, 0},
          {"x00003.wav", 2, 2, 2},
          {"x00005.wav", 2, 2, 4}},
         notice("2,2", "x00003.wav") + notice("2,2", "x00005.wav")},
        // 123456 with 78901 and 12345 with 678901 both spell 12345678901.wav:
        // the later sound is named and announced like a duplicate.
        {"CollidingNamesGetAnXName",
         {{123456, 78901}, {12345, 678901}},
         Sort::none,
         {{"12345678901.wav", 123456, 78901, 0}, {"x00002.wav", 12345, 678901, 1}},
         notice("12345,678901", "x00002.wav")},
        {"CollidingNamesSortedByTheirNumbers",
         {{123456, 78901}, {12345, 678901}, {0, 0}},
         Sort::by_numbers,
         {{"0000000000.wav", 0, 0, 2},
          {"x00002.wav", 12345, 678901, 1},
          {"12345678901.wav", 123456, 78901, 0}},
         notice("12345,678901", "x00002.wav")},
        // 12345 with 6789012, 123456 with 789012 and 1234567 with 89012: three
        // pairs, one name.
        {"ThreePairsSpellOneName",
         {{1234567, 89012}, {12345, 6789012}, {123456, 789012}},
         Sort::none,
         {{"123456789012.wav", 1234567, 89012, 0},
          {"x00002.wav", 12345, 6789012, 1},
          {"x00003.wav", 123456, 789012, 2}},
         notice("12345,6789012", "x00002.wav") + notice("123456,789012", "x00003.wav")},
        // Samples from 1024 on are kept apart from the smaller ones.
        {"DuplicateOfALargeSample",
         {{7, 5000}, {7, 1000}, {7, 5000}, {7, 1000}},
         Sort::none,
         {{"0000705000.wav", 7, 5000, 0},
          {"0000701000.wav", 7, 1000, 1},
          {"x00003.wav", 7, 5000, 2},
          {"x00004.wav", 7, 1000, 3}},
         notice("7,5000", "x00003.wav") + notice("7,1000", "x00004.wav")},
        {"CollisionThenDuplicatesOfBothPairs",
         {{12345, 678901}, {123456, 78901}, {12345, 678901}, {123456, 78901}},
         Sort::none,
         {{"12345678901.wav", 12345, 678901, 0},
          {"x00002.wav", 123456, 78901, 1},
          {"x00003.wav", 12345, 678901, 2},
          {"x00004.wav", 123456, 78901, 3}},
         notice("123456,78901", "x00002.wav") + notice("12345,678901", "x00003.wav") +
             notice("123456,78901", "x00004.wav")},
        {"WideNumbersPrintInFull",
         {{99999, 99999}, {100000, 0}, {2147483647, 2147483647}, {0, 100000}},
         Sort::none,
         {{"9999999999.wav", 99999, 99999, 0},
          {"10000000000.wav", 100000, 0, 1},
          {"21474836472147483647.wav", 2147483647, 2147483647, 2},
          {"00000100000.wav", 0, 100000, 3}},
         // 0 with 100000 spells 00000100000.wav, one digit longer than 0000100000.wav.
         ""},
        {"NumbersFrom2Pow31PrintNegative",
         {{kMax, kHalf}, {kMax, 0}, {5, kMax}, {kHalf + 1, 2}},
         Sort::none,
         {{"-0001-2147483648.wav", kMax, kHalf, 0},
          {"-000100000.wav", kMax, 0, 1},
          {"00005-0001.wav", 5, kMax, 2},
          {"-214748364700002.wav", kHalf + 1, 2, 3}},
         ""},
        {"SortComparesUnsigned",
         {{kMax, 1}, {kHalf, 0}, {5, kMax}, {5, 3}, {2147483647, 0}},
         Sort::by_numbers,
         {{"0000500003.wav", 5, 3, 3},
          {"00005-0001.wav", 5, kMax, 2},
          {"214748364700000.wav", 2147483647, 0, 4},
          {"-214748364800000.wav", kHalf, 0, 1},
          {"-000100001.wav", kMax, 1, 0}},
         ""},
        {"NegativeDuplicateNotice",
         {{kMax, kMax}, {kMax, kMax}},
         Sort::none,
         {{"-0001-0001.wav", kMax, kMax, 0}, {"x00002.wav", kMax, kMax, 1}},
         notice("-1,-1", "x00002.wav")},
        // -12345 with 67890 and -1234 with 567890 both spell -1234567890.wav.
        {"NegativeNamesCollide",
         {{4294954951u, 67890}, {4294966062u, 567890}},
         Sort::none,
         {{"-1234567890.wav", 4294954951u, 67890, 0}, {"x00002.wav", 4294966062u, 567890, 1}},
         notice("-1234,567890", "x00002.wav")},
    };
}

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTest, OrdersNamesAndAnnouncesTheSounds) {
    const ListCase& c = GetParam();
    th::ScratchDir dir;
    std::vector<th::Sound> sounds;
    for (size_t i = 0; i < c.read.size(); ++i) {
        sounds.push_back({c.read[i].group, c.read[i].sample, data_of(i)});
    }
    th::write_file(dir / "a.snd", th::make_snd(sounds));
    std::vector<std::string> args;
    if (c.sort == Sort::by_numbers) args.push_back("-s");
    args.push_back("a.snd");
    const std::string expected = listing(c.order, static_cast<uint32_t>(c.read.size()));

    // Without -i the Notices are written all the same, and no file is made.
    th::RunResult listed = th::run_halvorn(args, dir.path);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, expected);
    EXPECT_EQ(listed.err, c.notices);
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"a.snd"});

    args.insert(args.begin(), "-i");
    th::RunResult extracted = th::run_halvorn(args, dir.path);
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(extracted.out, expected);
    EXPECT_EQ(extracted.err, c.notices);
    std::set<std::string> files{"a.snd"};
    for (const Entry& e : c.order) {
        files.insert(e.name);
        EXPECT_EQ(th::read_file(dir / e.name), sounds[e.sound].data)
            << e.name << " must hold sound " << e.sound + 1 << " of the chain";
    }
    std::vector<std::string> on_disk = th::list_dir(dir.path);
    EXPECT_EQ(std::set<std::string>(on_disk.begin(), on_disk.end()), files);
}

INSTANTIATE_TEST_SUITE_P(List, ListTest, ::testing::ValuesIn(list_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An x-name carries the position in full once it needs six digits.
TEST(ListNames, PositionAbove99999PrintsInFull) {
    th::ScratchDir dir;
    const size_t count = 100001;
    std::vector<th::Sound> sounds(count, th::Sound{8, 8, ""});
    th::write_file(dir / "a.snd", th::make_snd(sounds));
    th::RunResult r = th::run_halvorn({"a.snd"}, dir.path);
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = th::split_lines(r.out);
    ASSERT_EQ(lines.size(), 1 + 3 * count + 3);
    EXPECT_EQ(lines[1], "0000800008.wav");
    EXPECT_EQ(lines[4], "x00002.wav");
    EXPECT_EQ(lines[1 + 3 * 99998], "x99999.wav");
    EXPECT_EQ(lines[1 + 3 * 99999], "x100000.wav");
    EXPECT_EQ(lines[1 + 3 * 100000], "x100001.wav");
    std::vector<std::string> notices = th::split_lines(r.err);
    ASSERT_EQ(notices.size(), count - 1);
    EXPECT_EQ(notices.back(), "Notice: Extra sound 8,8 saved as: x100001.wav");
}

// Under -s, sounds with equal numbers keep their reading order in a list
// long enough that only a stable sort keeps it.
TEST(ListSort, EqualPairsKeepReadingOrderInALongList) {
    th::ScratchDir dir;
    std::vector<th::Sound> sounds;
    for (uint32_t i = 0; i < 500; ++i) sounds.push_back({(i * 7) % 5, (i * 3) % 4, ""});
    th::write_file(dir / "a.snd", th::make_snd(sounds));
    th::RunResult r = th::run_halvorn({"-s", "a.snd"}, dir.path);
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = th::split_lines(r.out);
    ASSERT_EQ(lines.size(), 1 + 3 * sounds.size() + 3);
    // Expected: for each pair in ascending order, the positions holding it
    // in reading order; the first holder has the plain name, the rest x-names.
    size_t line = 1;
    for (uint32_t g = 0; g < 5; ++g) {
        for (uint32_t s = 0; s < 4; ++s) {
            bool first = true;
            for (size_t i = 0; i < sounds.size(); ++i) {
                if (sounds[i].group != g || sounds[i].sample != s) continue;
                char name[32];
                if (first) {
                    std::snprintf(name, sizeof name, "%05u%05u.wav", g, s);
                } else {
                    std::snprintf(name, sizeof name, "x%05zu.wav", i + 1);
                }
                first = false;
                ASSERT_EQ(lines[line], name) << "listing line " << line;
                line += 3;
            }
        }
    }
}

}  // namespace
