// Hostile archives: chains that loop or overlap, offsets and lengths at and
// beyond the end of the file, an archive cut at every byte, and an archive
// whose data lies beyond 4 GiB. Whatever the bytes, the tool ends with a
// listing or one of its messages, never a crash, a hang or an allocation the
// size of a length field.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using th::filler;
using th::Found;

// The listing of a run on a.snd that found `sounds`.
std::string listing(const std::vector<Found>& sounds, uint32_t nb) {
    return th::make_listing("a.snd", th::listed(sounds), nb);
}

std::string loop_warning(uint32_t offset) {
    return "Warning: The chain of sub-headers loops back to offset " + std::to_string(offset) +
           ". Ignoring the rest of the chain.\n";
}

std::string u32le(uint32_t v) {
    std::string s;
    th::append_u32(s, v);
    return s;
}

// Runs the tool with a guard against hangs (an alarm that survives exec and
// kills a run that never ends) and, where asked, a cap on the address space
// that no bounded copy comes near but a buffer of a length field's size
// exceeds. Sanitizer builds reserve huge address ranges, so the cap is left
// out there.
enum class Memory { unlimited, capped };

th::RunResult guarded_run(const std::vector<std::string>& args, const std::string& cwd,
                          Memory memory) {
    th::RunOptions o;
    o.cwd = cwd;
    o.in_child = [memory] {
#if !defined(__SANITIZE_ADDRESS__)
        if (memory == Memory::capped) {
            struct rlimit lim = {256u << 20, 256u << 20};
            setrlimit(RLIMIT_AS, &lim);
        }
#else
        (void)memory;
#endif
        alarm(15);
    };
    return th::run_halvorn(args, o);
}

// ---- The table -------------------------------------------------------------------------

struct HostileCase {
    const char* name;
    std::string snd;
    int status;
    uint32_t nb;                // sound count in the header, for the listing
    std::vector<Found> sounds;  // listed (status 0) or left on disk (status 1), with contents
    std::string err;            // standard error, exactly
    Memory memory = Memory::unlimited;
};

// An archive of sounds laid out one after another from offset 512, each
// sub-header's offset_next chosen by the caller through `next`: an index
// into the sounds (its sub-header's offset), or one of the constants below.
constexpr int kEnd = -1;   // the end of the file
constexpr int kZero = -2;  // 0
struct Laid {
    std::string bytes;
    std::vector<uint32_t> offsets;  // of each sub-header
};
Laid lay_out(const std::vector<th::Sound>& sounds, const std::vector<int>& next) {
    Laid l;
    uint32_t off = 512;
    for (const th::Sound& s : sounds) {
        l.offsets.push_back(off);
        off += 16 + static_cast<uint32_t>(s.data.size());
    }
    l.bytes = th::make_snd_header(512, static_cast<uint32_t>(sounds.size()));
    for (size_t i = 0; i < sounds.size(); ++i) {
        uint32_t n = next[i] == kEnd    ? off
                     : next[i] == kZero ? 0
                                        : l.offsets[static_cast<size_t>(next[i])];
        l.bytes += th::make_subheader(n, static_cast<uint32_t>(sounds[i].data.size()),
                                      sounds[i].group, sounds[i].sample);
        l.bytes += sounds[i].data;
    }
    return l;
}

std::vector<th::Sound> numbered(size_t n) {
    std::vector<th::Sound> v;
    for (size_t i = 0; i < n; ++i) {
        v.push_back({0, static_cast<uint32_t>(i), filler(10 + i, static_cast<char>(i))});
    }
    return v;
}

std::vector<Found> found_numbered(const std::vector<th::Sound>& v) {
    std::vector<Found> f;
    for (const th::Sound& s : v) {
        char name[32];
        std::snprintf(name, sizeof name, "00000%05u.wav", static_cast<unsigned>(s.sample));
        f.push_back({name, s.group, s.sample, s.data});
    }
    return f;
}

std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> cases;

    // Loops: the walk stops with a Warning before reading an offset a second
    // time, and the run completes.
    struct Loop {
        const char* name;
        size_t count;
        int back_to;
    };
    for (Loop lp : {Loop{"LoopOntoItself", 1, 0}, Loop{"LoopBackOne", 2, 0},
                    Loop{"LoopBackToTheMiddle", 3, 1}, Loop{"LoopBackFour", 5, 0},
                    Loop{"LoopBackFortyNine", 50, 0}, Loop{"LoopOntoTheLastButOne", 50, 48}}) {
        std::vector<th::Sound> v = numbered(lp.count);
        std::vector<int> next;
        for (size_t i = 0; i + 1 < lp.count; ++i) next.push_back(static_cast<int>(i + 1));
        next.push_back(lp.back_to);
        Laid l = lay_out(v, next);
        cases.push_back({lp.name, l.bytes, 0, static_cast<uint32_t>(lp.count), found_numbered(v),
                         loop_warning(l.offsets[static_cast<size_t>(lp.back_to)])});
    }
    {
        // The same pair twice, then back to the first: Notice, then Warning.
        std::vector<th::Sound> v = {{1, 1, "first"}, {1, 1, "second"}};
        Laid l = lay_out(v, {1, 0});
        cases.push_back({"LoopAfterADuplicate",
                         l.bytes,
                         0,
                         2,
                         {{"0000100001.wav", 1, 1, "first"}, {"x00002.wav", 1, 1, "second"}},
                         "Notice: Extra sound 1,1 saved as: x00002.wav\n" + loop_warning(512)});
    }
    {
        // A chain that points back into the header, 8 bytes in: "Snd\0" reads
        // as a next offset beyond this small file, the version fields as the
        // length (1), nb_sounds as the group, offset_start as the sample, and
        // the one byte of data is the comment's first byte.
        std::string s = th::make_snd_header(512, 1) + th::make_subheader(8, 4, 4, 4) + "data";
        cases.push_back(
            {"NextPointsIntoTheHeader",
             s,
             0,
             1,
             {{"0000400004.wav", 4, 4, "data"}, {"0000100512.wav", 1, 512, std::string(1, '\0')}},
             ""});
    }

    // Overlapping sub-headers.
    {
        // A at 512 says next 520: B is read from A's own group and sample
        // (next 600, length 0) and A's first 8 data bytes (group 7, sample 9).
        std::string s = th::make_snd_header(512, 3);
        s += th::make_subheader(520, 8, 600, 0) + u32le(7) + u32le(9);
        s += std::string(600 - s.size(), '\0');
        s += th::make_subheader(616, 0, 3, 4);
        cases.push_back({"SubheaderOverlapsThePreviousSubheader",
                         s,
                         0,
                         3,
                         {{"0060000000.wav", 600, 0, u32le(7) + u32le(9)},
                          {"0000700009.wav", 7, 9, ""},
                          {"0000300004.wav", 3, 4, ""}},
                         ""});
    }
    {
        // B lies inside A's data, 8 bytes in; B's data is A's last 16 bytes.
        std::string inner = filler(8, 'a') + th::make_subheader(568, 16, 2, 2) + filler(16, 'q');
        std::string s = th::make_snd_header(512, 2) + th::make_subheader(536, 40, 1, 1) + inner;
        cases.push_back(
            {"SubheaderInsideThePreviousSound",
             s,
             0,
             2,
             {{"0000100001.wav", 1, 1, inner}, {"0000200002.wav", 2, 2, filler(16, 'q')}},
             ""});
    }

    // offset_start at, just before and far beyond the end of the file.
    {
        std::string base = th::make_snd_header(0, 1) + filler(100, 'x');
        const uint32_t n = static_cast<uint32_t>(base.size());
        struct Start {
            const char* name;
            uint32_t offset;
        };
        for (Start st : {Start{"OffsetStartAtEnd", n}, Start{"OffsetStartOneBeforeEnd", n - 1},
                         Start{"OffsetStartFifteenBeforeEnd", n - 15},
                         Start{"OffsetStartJustBeyondEnd", n + 1},
                         Start{"OffsetStart2Pow31Minus1", 0x7FFFFFFFu},
                         Start{"OffsetStart2Pow31", 0x80000000u},
                         Start{"OffsetStart2Pow32Minus1", 0xFFFFFFFFu}}) {
            std::string s = base;
            th::put_u32(s, 20, st.offset);
            cases.push_back({st.name, s, 0, 1, {}, ""});
        }
        // Sixteen bytes before the end: one complete sub-header, no data.
        std::string s =
            th::make_snd_header(0, 1) + filler(84, 'x') + th::make_subheader(n, 0x100, 9, 9);
        th::put_u32(s, 20, n - 16);
        cases.push_back({"OffsetStartSixteenBeforeEnd",
                         s,
                         0,
                         1,
                         {{"0000900009.wav", 9, 9, ""}},
                         th::cut_short_warning(9, 9, 0, 0x100)});
    }

    // offset_next at, just before and far beyond the end of the file.
    {
        const std::string data = filler(40, 'd');
        const std::string plain = th::make_snd({{1, 1, data}});
        const uint32_t n = static_cast<uint32_t>(plain.size());
        const std::vector<Found> one = {{"0000100001.wav", 1, 1, data}};
        struct Next {
            const char* name;
            uint32_t offset;
        };
        for (Next nx :
             {Next{"OffsetNextAtEnd", n}, Next{"OffsetNextOneBeforeEnd", n - 1},
              Next{"OffsetNextFifteenBeforeEnd", n - 15}, Next{"OffsetNextJustBeyondEnd", n + 1},
              Next{"OffsetNext2Pow31", 0x80000000u}, Next{"OffsetNext2Pow32Minus1", 0xFFFFFFFFu}}) {
            std::string s = plain;
            th::put_u32(s, 512, nx.offset);
            cases.push_back({nx.name, s, 0, 1, one, ""});
        }
        // Sixteen before the end: the sound's last 16 bytes are a sub-header
        // that ends at the end of the file.
        std::string inner = filler(24, 'e') + th::make_subheader(n, 1000, 2, 2);
        std::string s = th::make_snd({{1, 1, inner}});
        th::put_u32(s, 512, n - 16);
        cases.push_back({"OffsetNextSixteenBeforeEnd",
                         s,
                         0,
                         1,
                         {{"0000100001.wav", 1, 1, inner}, {"0000200002.wav", 2, 2, ""}},
                         th::cut_short_warning(2, 2, 0, 1000)});
    }

    // file_length of 0 and of sizes far beyond the file: the WAV files get
    // the bytes there are, read in bounded pieces.
    {
        std::string s = th::make_snd_header(512, 2) + th::make_subheader(560, 0, 1, 1) +
                        filler(32, 'g') + th::make_subheader(592, 16, 2, 2) + filler(16, 'h');
        cases.push_back({"FileLengthZeroWithBytesAfterIt",
                         s,
                         0,
                         2,
                         {{"0000100001.wav", 1, 1, ""}, {"0000200002.wav", 2, 2, filler(16, 'h')}},
                         ""});
    }
    for (uint32_t length : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
        // A claims `length` bytes and so holds everything after its
        // sub-header, B's sub-header and data included.
        std::string b_data = filler(30, 'b');
        std::string s =
            th::make_snd_header(512, 2) + th::make_subheader(548, length, 1, 1) + filler(20, 'r');
        s += th::make_subheader(static_cast<uint32_t>(s.size() + 16 + b_data.size()), 30, 2, 2) +
             b_data;
        const char* name = length == 0xFFFFFFFFu   ? "FileLength2Pow32Minus1"
                           : length == 0x80000000u ? "FileLength2Pow31"
                                                   : "FileLength2Pow31Minus1";
        HostileCase hc{name,
                       s,
                       0,
                       2,
                       {{"0000100001.wav", 1, 1, s.substr(528)}, {"0000200002.wav", 2, 2, b_data}},
                       th::cut_short_warning(1, 1, s.size() - 528, length)};
        hc.memory = Memory::capped;
        cases.push_back(hc);
    }
    {
        // The largest length as the only sound, also under the memory cap.
        std::string s = th::make_snd_header(512, 1) +
                        th::make_subheader(0xFFFFFFFFu, 0xFFFFFFFFu, 5, 5) + filler(3, 'z');
        HostileCase hc{"LastSoundClaims4GiB",
                       s,
                       0,
                       1,
                       {{"0000500005.wav", 5, 5, filler(3, 'z')}},
                       th::cut_short_warning(5, 5, 3, 0xFFFFFFFFu)};
        hc.memory = Memory::capped;
        cases.push_back(hc);
    }

    // Headers that are not SND headers fail with the signature message.
    {
        std::string s = th::make_snd({{1, 1, "x"}});
        s[11] = '\x01';
        cases.push_back(
            {"SignatureNotEnded", s, 1, 0, {}, "Error: The file a.snd is not a Mugen SND file.\n"});
        cases.push_back({"SubheaderWithoutHeader",
                         th::make_subheader(16, 0, 1, 1),
                         1,
                         0,
                         {},
                         "Error: The file a.snd is not a Mugen SND file.\n"});
    }
    return cases;
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, EndsAsStated) {
    const HostileCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", c.snd);
    th::RunResult r = guarded_run({"-i", "a.snd"}, dir.path, c.memory);
    ASSERT_NE(r.status, 128 + SIGALRM) << "the run hung";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.status == 0 ? listing(c.sounds, c.nb) : "");
    std::vector<std::string> files{"a.snd"};
    for (const Found& f : c.sounds) {
        files.push_back(f.name);
        std::string got = th::read_file(dir / f.name);
        EXPECT_EQ(got.size(), f.data.size()) << f.name;
        EXPECT_TRUE(got == f.data) << f.name << " differs from the bytes of its sound";
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(th::list_dir(dir.path), files);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileTest, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An archive cut at every byte ------------------------------------------------------

// A small archive as SND editors write it (a comment, three sounds, the last
// offset_next at the end of the file), cut after each of its bytes. Every cut
// either fails as not an SND file (fewer than the 11 signature bytes) or
// lists and extracts the sounds whose sub-headers it still holds in full,
// with the bytes of their data it still holds. The fields a cut removes read
// as zero: before byte 22, offset_start reads as 0 and the header's own first
// 16 bytes make one sound.
TEST(HostileCuts, EveryCutCompletesWithWhatItHoldsOrFails) {
    const std::string comment = "cut here";
    th::SndLayout layout;
    layout.comment = comment;
    const std::vector<th::Sound> sounds = {
        {1, 2, filler(30, 'A')}, {3, 4, ""}, {5, 6, filler(20, 'B')}};
    const std::vector<std::string> names = {"0000100002.wav", "0000300004.wav", "0000500006.wav"};
    const std::string full = th::make_snd(sounds, layout);
    ASSERT_EQ(full.size(), 610u);
    const std::vector<size_t> offsets = {512, 558, 574};

    th::ScratchDir scratch;
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        SCOPED_TRACE("archive cut to " + std::to_string(cut) + " bytes");
        const std::string dir = scratch / std::to_string(cut);
        th::make_dir(dir);
        const std::string snd = full.substr(0, cut);
        th::write_file(dir + "/a.snd", snd);
        th::RunResult r = guarded_run({"-i", "a.snd"}, dir, Memory::unlimited);
        ASSERT_NE(r.status, 128 + SIGALRM) << "the run hung";
        ASSERT_LT(r.status, 128) << "the run crashed";
        if (cut < 11) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: The file a.snd is not a Mugen SND file.\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(th::list_dir(dir), std::vector<std::string>{"a.snd"});
            continue;
        }
        // Each sound whose data the cut shortens draws its warning.
        std::vector<Found> found;
        std::string warnings;
        auto warn_if_short = [&](const Found& f, uint32_t length) {
            if (f.data.size() < length)
                warnings += th::cut_short_warning(f.group, f.sample, f.data.size(), length);
        };
        if (cut < 22) {
            if (cut >= 16) {
                found.push_back({"658184300001.wav", 6581843, 1, snd.substr(16)});
                warn_if_short(found.back(), 0x65747962);  // "byte"
            }
        } else {
            for (size_t i = 0; i < sounds.size() && offsets[i] + 16 <= cut; ++i) {
                size_t start = offsets[i] + 16;
                size_t end = std::min(cut, start + sounds[i].data.size());
                found.push_back(
                    {names[i], sounds[i].group, sounds[i].sample, snd.substr(start, end - start)});
                warn_if_short(found.back(), static_cast<uint32_t>(sounds[i].data.size()));
            }
        }
        std::vector<std::string> comment_lines;
        if (cut > 24) comment_lines.push_back(comment.substr(0, std::min<size_t>(cut - 24, 8)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, warnings);
        th::ListingFrame frame;
        frame.nb_sounds = cut >= 17 ? 3 : 0;
        frame.version_high = cut >= 13 ? 1 : 0;
        frame.comment = comment_lines;
        EXPECT_EQ(r.out, th::make_listing(th::listed(found), frame));
        std::vector<std::string> files{"a.snd"};
        for (const Found& f : found) {
            files.push_back(f.name);
            EXPECT_TRUE(th::read_file(dir + "/" + f.name) == f.data) << f.name;
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(th::list_dir(dir), files);
        th::remove_tree(dir);
    }
}

// ---- Data beyond 4 GiB --------------------------------------------------------------------

// A sparse archive of a little over 4 GiB: A at 512, B at 2 GiB, C at
// 2^32 - 256 with data that runs past 4 GiB, and C's offset_next back to a
// terminating sub-header at 600. Offsets must be sought as unsigned 32-bit
// values in 64-bit arithmetic.
TEST(HostileBeyond4GiB, WalksAndExtractsASparseArchive) {
    th::ScratchDir dir;
    const std::string path = dir / "a.snd";
    const std::string a = filler(40, 'A'), b = filler(64, 'B'), c = filler(0x200, 'C');
    const uint64_t off_b = 0x80000000u, off_c = 0xFFFFFF00u;
    const uint64_t size = off_c + 16 + c.size();

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        close(fd);
        GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB: " << std::strerror(e);
    }
    auto put = [fd](uint64_t at, const std::string& bytes) {
        return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
               static_cast<ssize_t>(bytes.size());
    };
    bool ok = put(0, th::make_snd_header(512, 3)) &&
              put(512, th::make_subheader(static_cast<uint32_t>(off_b), 40, 1, 1) + a) &&
              put(600, th::make_subheader(0, 0, 0, 0)) &&
              put(off_b, th::make_subheader(static_cast<uint32_t>(off_c), 64, 2, 2) + b) &&
              put(off_c, th::make_subheader(600, static_cast<uint32_t>(c.size()), 3, 3) + c);
    struct stat st;
    bool sparse = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_blocks) * 512 < (64u << 20);
    close(fd);
    if (!ok || !sparse) GTEST_SKIP() << "the file system does not keep the archive sparse";

    th::RunResult r = guarded_run({"-i", "a.snd"}, dir.path, Memory::unlimited);
    ASSERT_NE(r.status, 128 + SIGALRM) << "the run hung";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<Found> found = {
        {"0000100001.wav", 1, 1, a}, {"0000200002.wav", 2, 2, b}, {"0000300003.wav", 3, 3, c}};
    EXPECT_EQ(r.out, listing(found, 3));
    for (const Found& f : found) EXPECT_TRUE(th::read_file(dir / f.name) == f.data) << f.name;
    th::remove_tree(path);  // free the disk blocks at once
}

}  // namespace
