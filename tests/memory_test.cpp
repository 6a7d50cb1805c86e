// Runs under an address-space limit, raised step by step from the smallest
// in which the command starts to one in which it completes. Every run on
// the way ends either complete, with the output of a run without a limit,
// or with status 1 and one allocation message: never with an abort, a
// second message or part of a listing. The archives are laid out so that
// the sweep meets the read window, the sound list, the names given and the
// offsets read, each as the allocation that fails at some limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

const std::string kNoMemory = "Error: Can't allocate memory.\n";
const std::string kNoElement = "Error: Can't allocate memory to create the wave element.\n";
const std::string kNoName = "Error: Can't allocate memory to store generated WAV file name\n";

// A run of the command under test at a given limit, in `cwd`.
using LimitedRun = std::function<th::RunResult(uint64_t limit)>;

th::RunOptions limited(const std::string& cwd, uint64_t limit) {
    th::RunOptions o;
    o.cwd = cwd;
    o.in_child = [limit] { th::limit_address_space(limit); };
    return o;
}

// What a sweep met: the failure messages, each once per stretch of limits
// that gave it, from the smallest limit up.
struct Sweep {
    std::vector<std::string> messages;
    bool completed = false;
};

// How a run that fails for want of memory ends: its exit status and the
// messages it may give, one of them.
struct Failure {
    int status = 1;
    std::vector<std::string> messages = {kNoMemory, kNoElement, kNoName};
};

// Raises the limit in `step`s from where the command first starts (below
// that the program cannot even be loaded) until a run completes. Each run
// that fails must fail as `failure` says; `check` looks at it after its
// message was taken from `message_of`.
Sweep sweep(const LimitedRun& run, const th::RunResult& unlimited, uint64_t step,
            const std::function<std::string(const th::RunResult&)>& message_of,
            const std::function<void(const th::RunResult&)>& check_failed,
            const Failure& failure = Failure()) {
    Sweep s;
    uint64_t limit = 2 * MiB;
    th::RunResult r = run(limit);
    // Below some limit the program is not even loaded, or a library's
    // load-time set-up fails (the OpenMP runtime that libsoxr brings along).
    auto not_started = [](const th::RunResult& run) {
        return run.status == 127 || run.status == th::kNoSetup ||
               run.err.rfind("\nlibgomp: ", 0) == 0;
    };
    while (not_started(r) && limit < 64 * MiB) {
        limit += 64 * KiB;
        r = run(limit);
    }
    uint64_t start = limit;
    for (; limit < start + 128 * MiB; limit += step, r = run(limit)) {
        SCOPED_TRACE("limit " + std::to_string(limit / KiB) + " KiB");
        if (r.status == 0) {
            EXPECT_EQ(r.out, unlimited.out);
            EXPECT_EQ(r.err, unlimited.err);
            s.completed = true;
            return s;
        }
        EXPECT_EQ(r.status, failure.status) << r.err;
        if (r.status != failure.status) return s;
        std::string m = message_of(r);
        EXPECT_NE(std::find(failure.messages.begin(), failure.messages.end(), m),
                  failure.messages.end())
            << m;
        check_failed(r);
        if (s.messages.empty() || s.messages.back() != m) s.messages.push_back(m);
    }
    return s;
}

// Whether `wanted` appears in `met` in its order, others between them allowed.
bool meets_in_order(const std::vector<std::string>& met, const std::vector<std::string>& wanted) {
    size_t i = 0;
    for (const std::string& m : met)
        if (i < wanted.size() && m == wanted[i]) ++i;
    return i == wanted.size();
}

std::string show(const std::vector<std::string>& messages) {
    std::string text;
    for (const std::string& m : messages) text += m;
    return text;
}

// ---- halvorn ---------------------------------------------------------------------------

// `count` sounds of 4 bytes in the editors' layout, each with a name
// longer than ten digits. The header states the count, so that the sound
// list is made room for at once and the names given are what grows.
std::string long_named_sounds(uint32_t count) {
    std::vector<th::Sound> sounds;
    for (uint32_t i = 0; i < count; ++i) sounds.push_back({100000 + i, 7, "abcd"});
    return th::make_snd(sounds);
}

// `count` sounds of 16 bytes whose chain runs from the last sub-header of
// the file back to the first: the offsets fall, the header states the count
// (so the sound list is made room for at once), and the pairs are small.
std::string falling_chain(uint32_t count) {
    const uint32_t size = 512 + 32 * count;
    std::string snd = th::make_snd_header(512 + 32 * (count - 1), count);
    for (uint32_t i = 0; i < count; ++i) {
        snd += th::make_subheader(i == 0 ? size : 512 + 32 * (i - 1), 16, i / 1000, i % 1000);
        snd += std::string(16, 'x');
    }
    return snd;
}

struct SweepCase {
    const char* name;
    std::string snd;
    std::vector<std::string> args;      // before a.snd
    std::vector<std::string> messages;  // met in this order as the limit rises
    bool diagnostics_file = false;      // -w e.txt
    bool output_file = false;           // -o o.txt, over a file of the user's
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

std::vector<SweepCase> sweep_cases() {
    std::string long_named = long_named_sounds(40000);
    return {
        // The read window first; then the sound list, while there is no room
        // for all of it at once, and past that the names given.
        {"LongNames", long_named, {"-s"}, {kNoMemory, kNoElement, kNoName}},
        {"LongNamesWithDiagnosticsFile",
         long_named,
         {"-s", "-f"},
         {kNoMemory, kNoElement, kNoName},
         true},
        // A failed run leaves the user's -o file as it was.
        {"LongNamesIntoAnOutputFile",
         long_named,
         {"-s"},
         {kNoMemory, kNoElement, kNoName},
         false,
         true},
        // The sound list has its room from the start; past it, the offsets
        // read, out of order, are what fails.
        {"FallingOffsets", falling_chain(40000), {"-s"}, {kNoMemory, kNoElement, kNoMemory}},
    };
}

class MemorySweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(MemorySweep, EveryRunCompletesOrFailsWithOneMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build reserves address space far beyond any limit here";
#endif
    const SweepCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", c.snd);
    std::vector<std::string> args = c.args;
    if (c.diagnostics_file) args.insert(args.end(), {"-w", "e.txt"});
    if (c.output_file) args.insert(args.end(), {"-o", "o.txt"});
    args.push_back("a.snd");

    th::RunResult unlimited = th::run_halvorn(args, dir.path);
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    const std::string listing = c.output_file ? th::read_file(dir / "o.txt") : unlimited.out;
    const std::string notes = "notes\n";
    LimitedRun run = [&](uint64_t limit) {
        th::remove_tree(dir / "e.txt");
        if (c.output_file) th::write_file(dir / "o.txt", notes);
        th::RunResult r = th::run_halvorn(args, limited(dir.path, limit));
        if (c.output_file && r.status == 0) {
            EXPECT_EQ(th::read_file(dir / "o.txt"), listing);
        }
        return r;
    };
    // Once the -w file is open, the message goes there and standard error
    // gets the closing line; before, standard error gets the message.
    auto written = [&]() {
        return c.diagnostics_file && th::exists(dir / "e.txt") ? th::read_file(dir / "e.txt")
                                                               : std::string();
    };
    auto message_of = [&](const th::RunResult& r) { return written().empty() ? r.err : written(); };
    auto check_failed = [&](const th::RunResult& r) {
        EXPECT_EQ(r.out, "");
        if (c.output_file) {
            EXPECT_EQ(th::read_file(dir / "o.txt"), notes);
        }
        if (!written().empty()) {
            EXPECT_EQ(r.err, th::kAbort);
        }
    };
    Sweep s = sweep(run, unlimited, 32 * KiB, message_of, check_failed);
    EXPECT_TRUE(s.completed);
    EXPECT_TRUE(meets_in_order(s.messages, c.messages)) << show(s.messages);
}

INSTANTIATE_TEST_SUITE_P(Memory, MemorySweep, ::testing::ValuesIn(sweep_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- halvorn-pack ----------------------------------------------------------------------

// A listing of 20,000 entries, all of one WAV file: the listing's text, its
// entries and the archive's buffer fail in turn, and no failed run leaves
// an archive or a temporary file behind.
// Sweeps a run of halvorn-pack with `args` in `dir`, whose listing names
// new.snd: each run that completes writes the archive of a run without a
// limit, each one that fails gives the one message and leaves nothing behind.
void sweep_pack(const th::ScratchDir& dir, const std::vector<std::string>& args, uint64_t step) {
    const std::vector<std::string> before = th::list_dir(dir.path);
    th::RunResult unlimited = th::run_pack(args, dir.path);
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    const std::string archive = th::read_file(dir / "new.snd");
    th::remove_tree(dir / "new.snd");

    LimitedRun run = [&](uint64_t limit) {
        th::RunResult r = th::run_pack(args, limited(dir.path, limit));
        if (r.status == 0) {
            EXPECT_EQ(th::read_file(dir / "new.snd"), archive);
            th::remove_tree(dir / "new.snd");
        }
        return r;
    };
    auto message_of = [](const th::RunResult& r) { return r.err; };
    auto check_failed = [&](const th::RunResult& r) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(th::list_dir(dir.path), before);
    };
    Sweep s = sweep(run, unlimited, step, message_of, check_failed);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.messages, std::vector<std::string>{kNoMemory});
}

TEST(MemorySweepPack, EveryRunCompletesOrFailsWithOneMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build reserves address space far beyond any limit here";
#endif
    th::ScratchDir dir;
    th::write_file(dir / "w.wav", th::make_wav());
    std::vector<th::Listed> entries;
    for (uint32_t i = 0; i < 20000; ++i) entries.push_back({"w.wav", i / 1000, i % 1000});
    th::write_file(dir / "list.txt", th::make_listing("new.snd", entries, 20000));
    sweep_pack(dir, {"list.txt"}, 32 * KiB);
}

// A conversion run on two threads: libsndfile, libsoxr and the
// conversion's own buffers fail in turn as the limit rises.
TEST(MemorySweepPack, ConversionCompletesOrFailsWithOneMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build reserves address space far beyond any limit here";
#endif
#ifndef HALVORN_HAS_CONVERT
    GTEST_SKIP() << "this halvorn-pack is built without sound conversion";
#endif
    th::ScratchDir dir;
    th::WavParams wav;
    wav.channels = 2;
    wav.sample_rate = 44100;
    wav.bits_per_sample = 16;
    wav.samples = th::filler(4 * 44100, 'c');
    th::write_file(dir / "w.wav", th::make_wav(wav));
    th::write_file(dir / "list.txt",
                   th::make_listing("new.snd", {{"w.wav", 1, 1}, {"w.wav", 1, 2}}, 2));
    sweep_pack(dir, {"-q", "-j", "2", "-r", "22050", "-m", "list.txt"}, 64 * KiB);
}

// ---- halvorn-check ---------------------------------------------------------------------

// 40,000 sounds whose chain runs from the last sub-header back to the first,
// then a small archive: below the memory the first needs, it fails alone
// with one message, and the second is still checked; above, both check as
// they do without a limit.
TEST(MemorySweepCheck, AnArchiveThatDoesNotFitFailsAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build reserves address space far beyond any limit here";
#endif
    constexpr uint32_t count = 40000;
    // 128 bytes, the fewest that draw no warning.
    const std::string wav = th::make_wav(th::WavParams{1, 1, 8000, 8, std::string(84, 'a')});
    const uint32_t step = static_cast<uint32_t>(16 + wav.size());
    std::string big = th::make_snd_header(512 + step * (count - 1), count);
    for (uint32_t i = 0; i < count; ++i)
        big += th::make_subheader(i == 0 ? 512 + step * count : 512 + step * (i - 1),
                                  static_cast<uint32_t>(wav.size()), i / 1000, i % 1000) +
               wav;
    th::ScratchDir dir;
    th::write_file(dir / "big.snd", big);
    th::write_file(dir / "c.snd", th::make_snd({{0, 0, wav}}));
    const std::vector<std::string> args{"big.snd", "c.snd"};
    th::RunResult unlimited = th::run_check(args, dir.path);
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    EXPECT_EQ(unlimited.err, "");
    const std::string small_summary = th::split_lines(unlimited.out).back() + "\n";

    const std::string big_failed = "Error: Can't allocate memory to check big.snd.\n";
    LimitedRun run = [&](uint64_t limit) { return th::run_check(args, limited(dir.path, limit)); };
    auto message_of = [](const th::RunResult& r) { return r.err; };
    auto check_failed = [&](const th::RunResult& r) {
        // Only big.snd fails, or, with too little even for the command line, the run.
        EXPECT_EQ(r.out, r.err == big_failed ? small_summary : std::string());
    };
    Sweep s = sweep(run, unlimited, 32 * KiB, message_of, check_failed,
                    Failure{2, {big_failed, kNoMemory}});
    EXPECT_TRUE(s.completed);
    EXPECT_NE(std::find(s.messages.begin(), s.messages.end(), big_failed), s.messages.end())
        << show(s.messages);
}

// ---- Each allocation in turn ----------------------------------------------------------

const std::string kNoSndName = "Error: Can't allocate memory to store SND filename.\n";
const std::string kNoSndPath = "Error: Can't allocate memory to store SND absolute path.\n";

// The run with the n-th allocation by operator new failing (a library
// preloaded for the tests counts them; 0: none fails), in `cwd`; with
// `count_file`, the number of allocations is written there.
th::RunOptions failing_allocation(const std::string& cwd, long n,
                                  const std::string& count_file = std::string()) {
    th::RunOptions o;
    o.cwd = cwd;
    o.in_child = [n, count_file] {
        if (setenv("LD_PRELOAD", HALVORN_FAILING_NEW, 1) != 0 ||
            setenv("HALVORN_FAIL_ALLOCATION", std::to_string(n).c_str(), 1) != 0 ||
            (!count_file.empty() && setenv("HALVORN_COUNT_ALLOCATIONS", count_file.c_str(), 1)))
            _exit(th::kNoSetup);
    };
    return o;
}

// How many allocations by operator new a run of `run` makes.
long count_allocations(const std::function<th::RunResult(const th::RunOptions&)>& run,
                       const th::ScratchDir& dir) {
    th::ScratchDir counts;
    th::RunResult r = run(failing_allocation(dir.path, 0, counts / "n"));
    EXPECT_EQ(r.status, 0) << r.err;
    return th::exists(counts / "n") ? std::stol(th::read_file(counts / "n")) : 0;
}

// The allocation messages in `err`, in order.
std::vector<std::string> allocation_messages(const std::string& err) {
    std::vector<std::string> found;
    for (const std::string& line : th::split_lines(err))
        if (line.rfind("Error: Can't allocate memory", 0) == 0) found.push_back(line + "\n");
    return found;
}

struct EachAllocationCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> messages;  // each met at some allocation
};

void PrintTo(const EachAllocationCase& c, std::ostream* os) { *os << c.name; }

class EachAllocation : public ::testing::TestWithParam<EachAllocationCase> {};

// Fails every allocation of a run in turn, from the first to past the
// last: each run completes as without a failure, or ends with status 1,
// no output text and one allocation message, its last line (Notices
// written before it stay).
TEST_P(EachAllocation, FailsWithOneMessageWhereverItFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build allocates through its own runtime";
#endif
    const EachAllocationCase& c = GetParam();
    th::ScratchDir dir;
    // Long names, a repeated pair, and no count in the header, so that the
    // sound list and the names grow as the sounds come.
    th::SndLayout layout;
    layout.nb_sounds = 0;
    th::write_file(dir / "a.snd", th::make_snd({{100000, 1, th::make_wav()},
                                                {100001, 2, th::make_wav()},
                                                {3, 3, "abc"},
                                                {100000, 1, "de"},
                                                {7, 5000, th::make_wav()}},
                                               layout));
    std::vector<std::string> args = c.args;
    args.push_back("a.snd");
    th::RunResult unlimited = th::run_halvorn(args, dir.path);
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;

    auto run = [&](const th::RunOptions& o) { return th::run_halvorn(args, o); };
    const long total = count_allocations(run, dir);
    ASSERT_GT(total, 10);

    std::vector<std::string> met;
    for (long n = 1; n <= total; ++n) {
        th::RunResult r = run(failing_allocation(dir.path, n));
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        ASSERT_NE(r.status, th::kNoSetup);
        // A failed hint of room is no failure.
        if (r.status == 0) {
            EXPECT_EQ(r.out, unlimited.out);
            EXPECT_EQ(r.err, unlimited.err);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> messages = allocation_messages(r.err);
        ASSERT_EQ(messages.size(), 1u) << r.err;
        EXPECT_EQ(th::split_lines(r.err).back() + "\n", messages[0]);
        met.push_back(messages[0]);
    }
    for (const std::string& m : c.messages)
        EXPECT_NE(std::find(met.begin(), met.end(), m), met.end()) << m;
}

INSTANTIATE_TEST_SUITE_P(
    Memory, EachAllocation,
    ::testing::Values(EachAllocationCase{"Listing",
                                         {"-p", "-d", "-s", "-f"},
                                         {kNoSndName, kNoSndPath, kNoElement, kNoName, kNoMemory}},
                      EachAllocationCase{
                          "Extraction", {"-i", "-d", "-e"}, {kNoSndName, kNoElement, kNoName}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fails every allocation of a run of halvorn-pack with `args` in `dir`
// (whose listing names new.snd) in turn: its one message, and nothing left behind.
void fail_each_pack_allocation(const th::ScratchDir& dir, const std::vector<std::string>& args) {
    const std::vector<std::string> before = th::list_dir(dir.path);
    auto run = [&](const th::RunOptions& o) { return th::run_pack(args, o); };
    const long total = count_allocations(run, dir);
    ASSERT_GT(total, 10);
    th::remove_tree(dir / "new.snd");
    for (long n = 1; n <= total; ++n) {
        th::RunResult r = run(failing_allocation(dir.path, n));
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        ASSERT_NE(r.status, th::kNoSetup);
        if (r.status == 0) {
            th::remove_tree(dir / "new.snd");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kNoMemory);
        EXPECT_EQ(th::list_dir(dir.path), before);
    }
}

// The same for halvorn-pack: its one message, and nothing left behind.
TEST(EachAllocationPack, FailsWithOneMessageWhereverItFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build allocates through its own runtime";
#endif
    th::ScratchDir dir;
    th::write_file(dir / "w.wav", th::make_wav());
    th::write_file(dir / "list.txt",
                   th::make_listing("new.snd", {{"w.wav", 1, 1}, {"w.wav", 1, 2}}, 2));
    fail_each_pack_allocation(dir, {"list.txt"});
}

// The same for a conversion run on two threads: a failure on either thread
// gives the one message, and nothing is left behind.
TEST(EachAllocationPack, ConversionFailsWithOneMessageWhereverItFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build allocates through its own runtime";
#endif
#ifndef HALVORN_HAS_CONVERT
    GTEST_SKIP() << "this halvorn-pack is built without sound conversion";
#endif
    th::ScratchDir dir;
    th::write_file(dir / "a.flac",
                   th::read_file(std::string(HALVORN_SOURCE_DIR) + "/tests/data/tone.flac"));
    th::WavParams wav;
    wav.bits_per_sample = 16;
    wav.samples = th::filler(2000, 'w');
    th::write_file(dir / "w.wav", th::make_wav(wav));
    th::write_file(dir / "list.txt",
                   th::make_listing("new.snd", {{"a.flac", 1, 1}, {"w.wav", 1, 2}}, 2));
    fail_each_pack_allocation(dir, {"-j", "2", "-r", "11025", "list.txt"});
}

// The same for halvorn-check on a directory: a failure while listing the
// directory fails the directory alone, one while checking an archive found
// there that archive alone; the archive named after the directory is still
// checked.
TEST(EachAllocationCheck, FailsTheDirectoryOrTheArchiveAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build allocates through its own runtime";
#endif
    th::ScratchDir dir;
    const std::string archive = th::make_snd({{0, 0, th::make_wav()}, {0, 1, th::make_wav()}});
    th::make_dir(dir / "d");
    th::make_dir(dir / "d/e");
    for (const char* name : {"d/a.snd", "d/e/b.snd", "c.snd"}) th::write_file(dir / name, archive);
    const std::vector<std::string> args{"d", "c.snd"};
    th::RunResult unlimited = th::run_check(args, dir.path);
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    const std::string c_summary = th::split_lines(unlimited.out).back();

    auto run = [&](const th::RunOptions& o) { return th::run_check(args, o); };
    const long total = count_allocations(run, dir);
    ASSERT_GT(total, 10);
    const std::vector<std::string> allowed = {kNoMemory,
                                              "Error: Can't allocate memory to check d.\n",
                                              "Error: Can't allocate memory to check d/a.snd.\n",
                                              "Error: Can't allocate memory to check d/e/b.snd.\n",
                                              "Error: Can't allocate memory to check c.snd.\n"};
    std::vector<std::string> met;
    for (long n = 1; n <= total; ++n) {
        th::RunResult r = run(failing_allocation(dir.path, n));
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        ASSERT_NE(r.status, th::kNoSetup);
        if (r.status == 0) {
            EXPECT_EQ(r.out, unlimited.out);
            continue;
        }
        EXPECT_EQ(r.status, 2);
        ASSERT_EQ(allocation_messages(r.err), std::vector<std::string>{r.err});
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.err), allowed.end()) << r.err;
        if (r.err != kNoMemory && r.err != allowed[4]) {
            EXPECT_EQ(th::split_lines(r.out).back(), c_summary);
        }
        met.push_back(r.err);
    }
    for (const std::string& m : allowed)
        EXPECT_NE(std::find(met.begin(), met.end(), m), met.end()) << m;
}

// A sound resampled to many times its rate converts in the memory of any
// other: 16,000 frames at 1000 Hz, the lowest rate converted, made 48,000
// Hz, under a limit of a few times what the resampler takes.
TEST(ConvertMemory, ResamplingToManyTimesTheRateStaysWithinTheBlocks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build reserves address space far beyond any limit here";
#endif
#if !defined(HALVORN_HAS_CONVERT)
    GTEST_SKIP() << "halvorn-pack is built without sound conversion";
#endif
    th::ScratchDir dir;
    th::WavParams slow;
    slow.channels = 2;
    slow.sample_rate = 1000;
    slow.bits_per_sample = 16;
    slow.samples = std::string(16000 * 4, '\x10');
    th::write_file(dir / "slow.wav", th::make_wav(slow));
    th::write_file(dir / "list.txt", th::make_listing("new.snd", {{"slow.wav", 0, 0}}, 1));
    th::RunResult r =
        th::run_pack({"-q", "-j", "1", "-r", "48000", "list.txt"}, limited(dir.path, 64 * MiB));
    ASSERT_EQ(r.status, 0) << r.err;
    // The header, one sub-header, the plain WAV header and 768,000 frames
    // of 16-bit stereo, to within one frame.
    const std::string snd = th::read_file(dir / "new.snd");
    const long expected = 512 + 16 + 44 + 768000 * 4;
    EXPECT_LE(std::labs(static_cast<long>(snd.size()) - expected), 4) << snd.size();
}

}  // namespace
