// Power cuts during halvorn-pack: the archive is written to a file system
// that forgets what was not synced (powercut_fs.h), the listing and its WAV
// files lie on the ordinary one. The run is repeated with the power cut
// after its first operation on the archive's file system, its second, and so
// on to its last, and once more after the run; in every state a cut can
// leave, the archive's name holds the old archive (or, for a new archive,
// nothing) or the complete new one, byte for byte and with its mode; once
// the run has ended with status 0, only the new one. Then the syncs that
// fail. Mounting needs root: elsewhere the cases skip and say why.
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "powercut_fs.h"

namespace {

// A listing of three sounds in a scratch directory, the file system of the
// archive mounted beside it, the old archive and the new one.
struct Packing {
    th::ScratchDir dir;
    std::unique_ptr<th::PowerCutMount> mount;
    th::StoredFile old_archive;
    th::StoredFile new_archive;
    th::StoredFiles before;  // the archive's file system before the run
    std::vector<std::string> args;

    // `replace`: -f over an existing archive (mode 0640); else a new archive.
    Packing(bool replace, bool unnamed_files) {
        th::make_dir(dir / "mnt");
        th::make_dir(dir / "in");
        // The archive takes three writes of the file system's 4096 bytes.
        std::vector<th::Sound> sounds;
        std::vector<th::Listed> entries;
        for (uint32_t i = 0; i < 3; ++i) {
            std::string name = std::to_string(i) + ".wav";
            std::string wav = th::make_wav(
                th::WavParams{1, 1, 8000, 8, th::filler(3000, static_cast<char>('a' + i))});
            th::write_file(dir / ("in/" + name), wav);
            sounds.push_back({1, i, wav});
            entries.push_back({name, 1, i});
        }
        th::write_file(dir / "in/list.txt", th::make_listing("y.snd", entries, 3));
        old_archive = {th::make_snd({{7, 7, th::make_wav()}}), 0640};
        new_archive = {th::make_snd(sounds), replace ? 0640u : 0644u};
        if (replace) before["y.snd"] = old_archive;
        mount = std::make_unique<th::PowerCutMount>(dir / "mnt", unnamed_files);
        args = {"-o", archive(), dir / "in/list.txt"};
        if (replace) args.insert(args.begin(), "-f");
    }
    std::string archive() const { return mount->mountpoint + "/y.snd"; }
    th::RunResult run() const {
        return th::guarded_pack(args, dir.path, th::Temporary::unnamed, [] { umask(022); });
    }
};

struct PowerCutCase {
    const char* name;
    bool replace;        // -f over an existing archive; else a new archive
    bool unnamed_files;  // the file system offers O_TMPFILE
};

void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }

class PowerCutTest : public ::testing::TestWithParam<PowerCutCase> {};

// What a state holds under the archive's name, in a few words.
std::string held(const th::StoredFiles& state, const Packing& p) {
    auto found = state.find("y.snd");
    if (found == state.end()) return "nothing";
    if (found->second == p.old_archive) return "the old archive";
    if (found->second == p.new_archive) return "the new archive";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", found->second.mode);
    return std::to_string(found->second.content.size()) + " bytes of mode " + mode + " (" +
           th::difference(found->second.content, p.new_archive.content) + ")";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

TEST_P(PowerCutTest, NameHoldsTheOldArchiveOrTheCompleteNewOne) {
    const PowerCutCase& c = GetParam();
    Packing p(c.replace, c.unnamed_files);
    th::PowerCutMount& mount = *p.mount;
    if (!mount.error.empty()) GTEST_SKIP() << mount.error;

    // What a cut can leave under the archive's name that it must not: what
    // the name holds in each such state, or "" when there is none.
    auto wrong_states = [&](const th::RunResult& r) {
        std::vector<std::string> holdings;
        for (const th::StoredFiles& state : mount.durable_states()) {
            std::string holds = held(state, p);
            bool allowed = holds == "the new archive" ||
                           (r.status != 0 && holds == (c.replace ? "the old archive" : "nothing"));
            if (!allowed && std::find(holdings.begin(), holdings.end(), holds) == holdings.end())
                holdings.push_back(holds);
        }
        std::string text;
        for (size_t i = 0; i < holdings.size(); ++i) text += (i == 0 ? "" : ", or ") + holdings[i];
        return text;
    };

    // The run without a cut counts the operations; the power may still go
    // once it has ended.
    mount.reset(p.before, 0);
    th::RunResult whole = p.run();
    ASSERT_EQ(whole.err, "");
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(mount.current().at("y.snd"), p.new_archive);
    const std::vector<std::string> operations = mount.operations();
    ASSERT_FALSE(operations.empty());
    std::string wrong;
    std::string holds = wrong_states(whole);
    if (!holds.empty()) wrong += "\n  after the run (status 0): the name holds " + holds;

    // Each cut that leaves the name holding anything else: the cut, the
    // run's status and what the name holds.
    for (size_t k = 1; k <= operations.size(); ++k) {
        mount.reset(p.before, k);
        th::RunResult r = p.run();
        holds = wrong_states(r);
        if (!holds.empty())
            wrong += "\n  after operation " + std::to_string(k) + " (the run's status " +
                     std::to_string(r.status) + "): the name holds " + holds;
    }
    EXPECT_EQ(wrong, "") << "The operations of the run on the archive's file system:"
                         << joined(operations);
}

INSTANTIATE_TEST_SUITE_P(PowerCut, PowerCutTest,
                         ::testing::Values(PowerCutCase{"ReplaceUnnamed", true, true},
                                           PowerCutCase{"ReplaceNamed", true, false},
                                           PowerCutCase{"NewUnnamed", false, true},
                                           PowerCutCase{"NewNamed", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync the disk refuses: a failed sync of the file is an error and nothing
// is named (the old archive stays, no temporary is left); a failed sync of
// the directory is an error too, with the complete archive under its name;
// a file system that syncs no directories (EINVAL) is no error. A directory
// that cannot be opened to be synced is refused before anything is written.
struct SyncFailureCase {
    const char* name;
    uint32_t opcode;  // the request that fails
    int error;
    bool replace;
    std::string err;  // "{archive}": the archive's path
    bool named;       // the new archive has its name
};

void PrintTo(const SyncFailureCase& c, std::ostream* os) { *os << c.name; }

class SyncFailureTest : public ::testing::TestWithParam<SyncFailureCase> {};

TEST_P(SyncFailureTest, MessageStatusAndFiles) {
    const SyncFailureCase& c = GetParam();
    for (bool unnamed_files : {true, false}) {
        SCOPED_TRACE(unnamed_files ? "unnamed file" : "named temporary");
        Packing p(c.replace, unnamed_files);
        th::PowerCutMount& mount = *p.mount;
        if (!mount.error.empty()) GTEST_SKIP() << mount.error;
        mount.reset(p.before, 0);
        mount.fail(c.opcode, c.error);
        th::RunResult r = p.run();
        EXPECT_EQ(r.err, th::replace_all(c.err, "{archive}", p.archive()));
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        th::StoredFiles after = p.before;
        if (c.named) after["y.snd"] = p.new_archive;
        EXPECT_TRUE(mount.current() == after) << joined(mount.operations());
    }
}

INSTANTIATE_TEST_SUITE_P(
    PowerCut, SyncFailureTest,
    ::testing::Values(
        SyncFailureCase{"FileReplacing", FUSE_FSYNC, EIO, true,
                        "Error: Can't sync archive {archive}: Input/output error.\n", false},
        SyncFailureCase{"FileNew", FUSE_FSYNC, ENOSPC, false,
                        "Error: Can't sync archive {archive}: No space left on device.\n", false},
        SyncFailureCase{"Directory", FUSE_FSYNCDIR, EIO, true,
                        "Error: Can't sync the directory of archive {archive}: Input/output "
                        "error.\n",
                        true},
        SyncFailureCase{"DirectoryNotSynced", FUSE_FSYNCDIR, EINVAL, true, "", true},
        SyncFailureCase{"DirectoryNotOpened", FUSE_OPENDIR, EACCES, true,
                        "Error: Can't create archive {archive}: Permission denied.\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
