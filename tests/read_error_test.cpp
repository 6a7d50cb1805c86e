// Reads of the SND file that really fail: the archive lies on a small file
// system in user space whose reads of a chosen byte range end with EIO, as
// a disk's bad sector does. A failed read of bytes the run needs (the
// header, a sub-header, a sound's format or data) stops the run with
// "Error: Can't read specified input file" and status 1; a bad stretch the
// run never needs costs nothing. Mounting needs root: elsewhere the cases
// skip and say why.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "faulty_fs.h"
#include "harness.h"

namespace {

const std::string kCantRead = "Error: Can't read specified input file a.snd.\n";

// Four sounds: two small, one long enough to be copied outside the read
// window (over 512 KiB), one small.
std::vector<th::Sound> four_sounds() {
    return {{0, 1, th::make_wav()},
            {0, 2, th::filler(3000, 'b')},
            {0, 3, th::filler(700 << 10, 'c')},
            {0, 4, th::filler(200, 'd')}};
}

// The WAV file name of one of those sounds.
std::string wav_name(const th::Sound& s) { return "000000000" + std::to_string(s.sample) + ".wav"; }

struct ReadErrorCase {
    const char* name;
    // The bad bytes, from the sub-header offsets of the four sounds.
    uint64_t (*bad_from)(const std::vector<uint64_t>& offsets);
    uint64_t bad_length;
    std::vector<std::string> args;  // before the SND file
    int status;
    std::string err;                // standard error, exactly
    std::vector<size_t> extracted;  // sounds whose WAV files are complete
    bool listed = false;            // status 0: the whole listing is written
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReadErrorCase> read_error_cases() {
    auto header = [](const std::vector<uint64_t>&) -> uint64_t { return 100; };
    auto second_subheader = [](const std::vector<uint64_t>& o) { return o[1] + 4; };
    auto second_data = [](const std::vector<uint64_t>& o) { return o[1] + 16 + 1000; };
    auto second_format = [](const std::vector<uint64_t>& o) { return o[1] + 16 + 20; };
    auto long_data = [](const std::vector<uint64_t>& o) { return o[2] + 16 + (300 << 10); };
    return {
        // Not reported as a file that is not an SND file.
        {"Header", header, 1, {}, 1, kCantRead, {}},
        // Not taken for the end of the chain.
        {"SubHeader", second_subheader, 4, {}, 1, kCantRead, {}},
        {"SubHeaderWhileExtracting", second_subheader, 4, {"-i"}, 1, kCantRead, {0}},
        {"SmallSoundData", second_data, 512, {"-i"}, 1, kCantRead, {0}},
        // Not reported as a write error, whether the kernel or the
        // window copies the sound.
        {"LongSoundData", long_data, 4096, {"-i"}, 1, kCantRead, {0, 1}},
        {"LongSoundDataWithDiagnosticsFile",
         long_data,
         4096,
         {"-i", "-w", "e.txt"},
         1,
         th::kAbort,
         {0, 1}},
        {"SoundFormat", second_format, 8, {"-f"}, 1, kCantRead, {}},
        // Sound data that a listing does not read.
        {"SoundDataNotNeeded", second_data, 512, {}, 0, "", {}, true},
        {"LongSoundDataNotNeeded", long_data, 4096, {"-s"}, 0, "", {}, true},
    };
}

class ReadErrorTest : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadErrorTest, StopsTheRunOnlyForBytesItNeeds) {
    const ReadErrorCase& c = GetParam();
    std::vector<th::Sound> sounds = four_sounds();
    std::vector<uint64_t> offsets = th::subheader_offsets(sounds);
    th::ScratchDir dir;
    th::make_dir(dir / "mnt");
    th::make_dir(dir / "run");
    th::FaultyFile file;
    file.name = "a.snd";
    file.content = th::make_snd(sounds);
    file.bad_from = c.bad_from(offsets);
    file.bad_to = file.bad_from + c.bad_length;
    th::FaultyMount mount(dir / "mnt", file);
    if (!mount.error.empty()) GTEST_SKIP() << mount.error;

    std::vector<std::string> args = c.args;
    args.push_back(mount.path());
    th::RunResult r = th::run_halvorn(args, dir / "run");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.listed) {
        std::vector<th::Listed> entries;
        for (const th::Sound& s : sounds) entries.push_back({wav_name(s), s.group, s.sample});
        EXPECT_EQ(r.out, th::make_listing("a.snd", entries, 4));
    } else {
        EXPECT_EQ(r.out, "");
    }
    if (c.err == th::kAbort) {
        EXPECT_EQ(th::read_file(dir / "run/e.txt"), kCantRead);
    }
    // The sounds before the failure are complete; the one it stopped in
    // holds at most what was read of it.
    for (size_t i : c.extracted) {
        std::string name = wav_name(sounds[i]);
        EXPECT_EQ(th::read_file(dir / ("run/" + name)), sounds[i].data) << name;
    }
    if (!c.extracted.empty()) {
        const th::Sound& stopped = sounds[c.extracted.size()];
        std::string name = wav_name(stopped);
        if (th::exists(dir / ("run/" + name))) {
            std::string part = th::read_file(dir / ("run/" + name));
            EXPECT_LT(part.size(), stopped.data.size());
            EXPECT_EQ(part, stopped.data.substr(0, part.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ReadErrors, ReadErrorTest, ::testing::ValuesIn(read_error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
