// Tests of halvorn-pack, which builds an SND archive back from a halvorn
// listing and the WAV files it names.
//
// The black-box tests run the built tools in scratch directories: halvorn
// extracts an archive made in memory, halvorn-pack packs its listing again,
// and the new archive must equal the first byte for byte. Every failure must
// end with its one-line message and status 1 and leave the directories as
// they were, hidden files included (the packer's named temporary file is a
// hidden one). The unit tests at the end cover the number and listing parsers
// and the archive file functions where their contracts say more than a run
// of the tool can show.
#include "pack.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "archive_file.h"
#include "archive_writer.h"
#include "fileio.h"
#include "halvorn_version.h"
#include "harness.h"
#include "listing.h"

namespace {

using namespace std::string_literals;

// Binary units, so that sizes in the cases can be written the way limits are usually set: 2560 *
// MiB is 2684354560 bytes, which still fits 32 bits on its own. MiB is also the file size limit of
// the largest-archive test.
constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

using th::filled_wav;
using th::filler;
using th::kNoSetup;
using th::limit_file_size;

// Printable text of `n` bytes.
std::string letters(size_t n) {
    // The alphabet repeats every 26 bytes, so a comment that loses or gains a byte in the middle
    // no longer matches. With n = 488 the last index is 487, and 487 % 26 is 19, so the text ends
    // in "t"; n = 0 gives an empty string.
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// halvorn's name of a sound with numbers below 100000.
std::string plain_name(uint32_t group, uint32_t sample) {
    // Two 32-bit numbers take at most 10 digits each, so the longest name is 20 digits, ".wav" and
    // the final zero: 25 bytes of the 32.
    char name[32];
    // %05u pads to five digits but never cuts, so group 2 and sample 5 give 0000200005.wav. Longer
    // numbers widen the name, and nothing marks where the group ends; that is why the name is only
    // reliable below 100000.
    snprintf(name, sizeof name, "%05u%05u.wav", group, sample);
    return name;
}

using th::difference;
using th::expect_files;
using th::guarded_pack;
using th::Temporary;
using th::temporary_name;

// ---- Round trip: halvorn, then halvorn-pack ------------------------------------------

struct ArchiveCase {
    // Also the first half of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<th::Sound> (*sounds)();  // built when the test runs: some are large
    // An empty pair of braces in the table leaves the version and the comment at the defaults of
    // th::SndLayout.
    th::SndLayout header;
};

// GoogleTest prints the parameter of a failing test with this operator. Without it the object
// would be dumped as raw bytes. It must stay in the namespace of the type to be found there.
std::ostream& operator<<(std::ostream& os, const ArchiveCase& c) { return os << c.name; }

// Sets the two version numbers and leaves the other fields at their defaults, so commented() can
// build on it.
th::SndLayout version(uint16_t high, uint16_t low) {
    th::SndLayout header;
    header.version_high = high;
    header.version_low = low;
    return header;
}

// The version defaults to 1.0, which is also what parse_listing gives a listing without a summary.
// Cases that must prove that the summary was read therefore pass another version, such as 4.0.
th::SndLayout commented(const std::string& comment, uint16_t high = 1, uint16_t low = 0) {
    th::SndLayout header = version(high, low);
    header.comment = comment;
    return header;
}

// Named functions rather than lambdas because several cases share them. An archive without sounds
// still has to carry its version and comment through the listing.
std::vector<th::Sound> no_sounds() { return {}; }
std::vector<th::Sound> one_sound() { return {{1, 2, filled_wav(200, 'a')}}; }

// The table is built when the tests are registered, but it holds only function pointers for the
// sounds, so the data of one case exists only while that case runs. Version 256.256 has a zero low
// byte in each number, which shows a lost or swapped byte. The comment of Comment488Bytes is 100 +
// 1 + 387 = 488 bytes, the line feed counted, the longest one accepted.
std::vector<ArchiveCase> archive_cases() {
    return {
        {"NoSounds", no_sounds, {}},
        {"OneSound", one_sound, {}},
        {"SeveralSounds",
         [] {
             // Sizes differ widely and include a one-byte payload, so a wrong length or offset of
             // one sound shifts those after it. Group 0 and sample 0 are ordinary numbers here,
             // not marks for something missing.
             return std::vector<th::Sound>{{0, 0, filled_wav(100, 'a')},
                                           {0, 1, filled_wav(3000, 'b')},
                                           {5, 3, filled_wav(10, 'c')},
                                           {100, 0, filled_wav(1, 'd')}};
         },
         {}},
        // halvorn names the later ones x00002.wav and x00004.wav.
        {"RepeatedPairs",
         [] {
             // The number in a fallback name is the sound's position counted from 1: the second
             // and the fourth sound repeat the pair 1, 1. The packer must take the numbers from
             // the lines under each path, because names such as x00002.wav do not contain them.
             return std::vector<th::Sound>{{1, 1, filled_wav(10, 'a')},
                                           {1, 1, filled_wav(20, 'b')},
                                           {2, 2, filled_wav(30, 'c')},
                                           {1, 1, filled_wav(40, 'd')}};
         },
         {}},
        // Both give the name 12345678901.wav; the second gets x00002.wav.
        {"CollidingNames",
         [] {
             // "123456" followed by "78901" and "12345" followed by "678901" are the same eleven
             // digits, although the pairs differ. Reading the numbers back from the name could not
             // tell these sounds apart.
             return std::vector<th::Sound>{{123456, 78901, filled_wav(10, 'a')},
                                           {12345, 678901, filled_wav(20, 'b')}};
         },
         {}},
        {"NegativeAndLargeNumbers",
         [] {
             // These values have the top bit set or sit right beside that border. Whether a
             // listing shows 0xFFFFFFFF as -1 or as 4294967295, packing must give the same 32
             // bits, as the parse_number cases below also demand. The last two pairs straddle the
             // five-digit padding: 99999 fills it and 100000 passes it.
             return std::vector<th::Sound>{{0xFFFFFFFFu, 0xFFFFFFFFu, filled_wav(10, 'a')},
                                           {0x80000000u, 0x7FFFFFFFu, filled_wav(20, 'b')},
                                           {0x7FFFFFFFu, 0x80000000u, filled_wav(30, 'c')},
                                           {4000000000u, 99999, filled_wav(40, 'd')},
                                           {99999, 100000, filled_wav(50, 'e')}};
         },
         {}},
        {"EmptyAndNonWavSounds",
         [] {
             // The packer has to carry bytes it cannot understand unchanged, and a sound of no
             // bytes must keep its place in the archive. "RIFF" is a file that stops after the
             // first four bytes of a WAV header.
             return std::vector<th::Sound>{
                 {1, 1, ""}, {1, 2, "not a WAV file at all"}, {1, 3, "RIFF"}, {1, 4, ""}};
         },
         {}},
        {"SoundsAroundTheBufferedSize",
         [] {
             // Sizes exactly at PACK_SMALL_WAV, one below and one above it. Short sounds stand
             // between long ones, so the packer has to change its way of copying in the middle of
             // the archive, and bytes written out of order would show.
             return std::vector<th::Sound>{{1, 1, filler(PACK_SMALL_WAV, 'a')},
                                           {1, 2, filler(PACK_SMALL_WAV + 1, 'b')},
                                           {1, 3, filled_wav(50, 'c')},
                                           {1, 4, filler(PACK_SMALL_WAV - 1, 'd')},
                                           {1, 5, filler(PACK_SMALL_WAV + 1, 'e')}};
         },
         {}},
        {"SoundsOfSeveralMiB",
         [] {
             // Long and short sounds alternate. The extra 3 bytes of the second one leave a tail
             // after any copying in blocks of a power of two, and the offsets after it are no
             // longer round numbers.
             return std::vector<th::Sound>{{1, 1, filled_wav(100, 'a')},
                                           {2, 2, filler(5 * MiB + 3, 'b')},
                                           {3, 3, filled_wav(10, 'c')},
                                           {4, 4, filler(3 * MiB, 'd')},
                                           {5, 5, filled_wav(20, 'e')}};
         },
         {}},
        {"Version4_0", one_sound, version(4, 0)},
        {"Version1_1", one_sound, version(1, 1)},
        {"Version256_256", no_sounds, version(256, 256)},
        {"Version65535_65535", one_sound, version(65535, 65535)},
        {"CommentOneLine", one_sound, commented("Sounds of the demo character", 4, 0)},
        {"CommentSeveralLines", one_sound, commented("first line\nsecond line\nthird")},
        {"Comment488Bytes", one_sound,
         commented(std::string(100, 'a') + "\n" + std::string(387, 'b'), 2, 1)},
        {"Comment488BytesOneLine", no_sounds, commented(letters(488))},
        {"CommentLinesStartingWithSpaces", one_sound, commented("  two spaces\n    four\n x")},
        {"CommentLinesThatReadAsTheSummary", one_sound,
         commented("ElecbyteSnd 1.0\n1 sounds\nEnd of output text\nafter", 4, 0)},
        {"CommentEndingWithTheEndLine", one_sound, commented("text\nEnd of output text", 4, 0)},
        {"CommentWithSemicolonsAndTabs", one_sound,
         commented("; looks like a comment\n;;\ttab\t", 4, 0)},
    };
}

// One way of calling halvorn before packing. The choice changes where the WAV files lie and how
// the listing names them, but must not change the repacked archive.
struct OptionSet {
    const char* name;
    std::vector<std::string> args;
};

// Prints the label of an option set in failure reports. The archive case has its own operator, and
// a combined parameter uses both.
std::ostream& operator<<(std::ostream& os, const OptionSet& o) { return os << o.name; }

// -i is in each set because the packer needs the listing. With -d the WAV files go into a
// subdirectory named after the archive, x/ for x.snd, and the paths in the listing follow them.
const std::vector<OptionSet> kOptionSets = {
    {"I", {"-i"}},
    {"ID", {"-i", "-d"}},
    {"IP", {"-i", "-p"}},
    {"IDPFE", {"-i", "-d", "-p", "-f", "-e"}},
    {"IFE", {"-i", "-f", "-e"}},
};

// The parameter is a pair, so each archive is tried with each option set. A new entry in either
// table multiplies with the other one.
class PackRoundTrip : public testing::TestWithParam<std::tuple<ArchiveCase, OptionSet>> {};

// The bytes of `snd` serve as input for halvorn and as the expected output of the packer. No
// second description of the archive format is involved, so a mismatch means that the listing or
// the packing lost something.
TEST_P(PackRoundTrip, RepackedArchiveIsByteIdentical) {
    const ArchiveCase& a = std::get<0>(GetParam());
    const OptionSet& o = std::get<1>(GetParam());
    th::ScratchDir dir;
    const std::string snd = th::make_snd(a.sounds(), a.header);
    th::write_file(dir / "x.snd", snd);
    std::vector<std::string> args = o.args;
    // The listing and archive names come after the options of the set, and both names are
    // relative, so halvorn works wholly inside the scratch directory.
    args.insert(args.end(), {"-o", "list.txt", "x.snd"});
    th::RunResult h = th::run_halvorn(args, dir.path);
    // Stops here when halvorn fails, since the packer would then report a missing listing and hide
    // the real cause.
    ASSERT_EQ(h.status, 0) << h.err;

    // Taken after the extraction and before the packing. The only difference allowed afterwards is
    // the new y.snd, so a changed WAV file, an altered listing or a forgotten temporary file makes
    // the comparison fail.
    th::Files expected = th::snapshot(dir.path);
    expected["y.snd"] = snd;
    // -q: some sounds are no WAV files, and their warnings are not the point here.
    th::RunResult p = guarded_pack({"-q", "-o", "y.snd", "list.txt"}, dir.path);
    // These are checks that let the test go on, so a failing run shows its status, its messages
    // and the state of the directory together.
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, "");
    expect_files(th::snapshot(dir.path), expected);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackRoundTrip,
                         testing::Combine(testing::ValuesIn(archive_cases()),
                                          testing::ValuesIn(kOptionSets)),
                         [](const testing::TestParamInfo<PackRoundTrip::ParamType>& info) {
                             // Joins the two labels, for example "OneSound_ID". The pair must be
                             // unique, or GoogleTest refuses to register the tests.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// WAV files on another file system than the archive: the kernel cannot copy
// between them, and the packer copies by hand.
TEST(PackRoundTripAcrossFileSystems, WavFilesOnAnotherFileSystem) {
    // `dir` receives the archive and `elsewhere` holds the listing and the WAV files. The second
    // directory is optional: a null pointer means that the machine offers no other file system,
    // and the test is skipped.
    th::ScratchDir dir;
    const std::unique_ptr<th::ScratchDir> elsewhere =
        th::scratch_dir_on_another_file_system(dir.path);
    if (!elsewhere) GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string shm = elsewhere->path;

    // Sizes on both sides of PACK_SMALL_WAV, since the way a WAV file is copied depends on its
    // size and each way has to cope with a foreign file system.
    const std::string snd = th::make_snd({{1, 1, filled_wav(100, 'a')},
                                          {2, 2, filler(3 * MiB + 5, 'b')},
                                          {3, 3, filler(PACK_SMALL_WAV + 1, 'c')},
                                          {4, 4, filled_wav(10, 'd')}},
                                         version(4, 0));
    th::write_file(shm + "/x.snd", snd);
    // halvorn runs inside the second file system, so the WAV files and the listing are created
    // there and not beside the future archive.
    th::RunResult h = th::run_halvorn({"-i", "-p", "-o", "list.txt", "x.snd"}, shm);
    ASSERT_EQ(h.status, 0) << h.err;

    // The packer runs in the first directory and gets the listing by its absolute path, so y.snd
    // lands in `dir` while its sources stay away.
    th::RunResult p = guarded_pack({"-q", "-o", "y.snd", shm + "/list.txt"}, dir.path);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    // Nothing but the archive was ever put into this directory, so the expected content is a
    // single file; a temporary left behind would be a second one.
    expect_files(th::snapshot(dir.path), {{"y.snd", snd}});
}

// ---- Where the listing and the archive are --------------------------------------------

// How the packer reaches the listing: as halvorn wrote it, or through
// b/link.txt, a symbolic link to ../a/list.txt.
enum class ListingPath { direct, through_link };
// Whether a/voices.snd is still there when the packer runs.
enum class Original { kept, removed };

// halvorn runs in a/ on voices.snd, halvorn-pack in b/.
struct PlaceCase {
    // Becomes the whole test name of this place, so letters and digits only.
    const char* name;
    std::vector<std::string> halvorn_args;  // before "-o list.txt voices.snd"
    std::vector<std::string> pack_args;     // "{root}" is the scratch directory
    std::string archive;                    // where the archive appears, from the root
    // The defaults cover the usual case, a listing read where halvorn wrote it with the original
    // archive still there, so most entries stop after `archive`.
    ListingPath listing_path = ListingPath::direct;
    Original original = Original::kept;
};

std::ostream& operator<<(std::ostream& os, const PlaceCase& c) { return os << c.name; }

class PackPlaces : public testing::TestWithParam<PlaceCase> {};

// Two directories side by side keep the three possible starting points apart: the packer's current
// directory b/, the listing's directory a/, and the place of a link to the listing. A path
// resolved from the wrong one ends in a missing WAV file or a misplaced archive.
TEST_P(PackPlaces, WavFilesFoundAndArchiveWhereExpected) {
    const PlaceCase& c = GetParam();
    th::ScratchDir root;
    th::make_dir(root / "a");
    th::make_dir(root / "b");
    // Three sounds of different sizes with a version and a comment of their own, so that finding
    // the WAV files in the wrong order or missing the summary cannot give the same bytes.
    const std::string snd = th::make_snd(
        {{1, 1, filled_wav(100, 'a')}, {1, 2, filled_wav(200, 'b')}, {3, 0, filled_wav(300, 'c')}},
        commented("placed", 2, 1));
    th::write_file(root / "a/voices.snd", snd);
    std::vector<std::string> args = c.halvorn_args;
    args.insert(args.end(), {"-o", "list.txt", "voices.snd"});
    th::RunResult h = th::run_halvorn(args, root / "a");
    ASSERT_EQ(h.status, 0) << h.err;
    // Without -d the archive line leads to a/voices.snd, the very file halvorn read, and the
    // packer refuses a name that exists. The file must go first in that case. With -d the line
    // leads to a/voices/voices.snd, which is free, so the original can stay.
    if (c.original == Original::removed) {
        ASSERT_EQ(unlink((root / "a/voices.snd").c_str()), 0);
    }
    if (c.listing_path == ListingPath::through_link) {
        // The target of a symbolic link counts from the directory of the link, b/, hence the
        // "../a". The WAV files are only in a/, so the packer has to start from the place of the
        // file behind the link and not from b/.
        ASSERT_EQ(symlink("../a/list.txt", (root / "b/link.txt").c_str()), 0);
    }

    // Taken once the removal and the link are done, so both belong to the expected state. The
    // entry added below is then the one change the packer may make.
    th::Files expected = th::snapshot(root.path);
    expected[c.archive] = snd;
    std::vector<std::string> pack_args;
    // The scratch directory's name is known only now, so the table writes {root} for it.
    for (const std::string& a : c.pack_args)
        pack_args.push_back(th::replace_all(a, "{root}", root.path));
    th::RunResult p = guarded_pack(pack_args, root / "b");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    expect_files(th::snapshot(root.path), expected);
}

// A name given with -o counts from the packer's current directory, while the archive line counts
// from the listing's directory. "../y.snd" with -o therefore lands in the root, and the same
// listing without -o writes into a/.
INSTANTIATE_TEST_SUITE_P(
    Pack, PackPlaces,
    testing::Values(
        PlaceCase{"RelativeListing", {"-i"}, {"-o", "y.snd", "../a/list.txt"}, "b/y.snd"},
        PlaceCase{"RelativeListingWithSubdirectory",
                  {"-i", "-d"},
                  {"-o", "y.snd", "../a/list.txt"},
                  "b/y.snd"},
        PlaceCase{"AbsoluteListing", {"-i", "-d"}, {"-o", "y.snd", "{root}/a/list.txt"}, "b/y.snd"},
        PlaceCase{"ListingThroughSymbolicLink",
                  {"-i", "-d"},
                  {"-o", "y.snd", "link.txt"},
                  "b/y.snd",
                  ListingPath::through_link},
        PlaceCase{"OutputInAnotherDirectory", {"-i"}, {"-o", "../y.snd", "../a/list.txt"}, "y.snd"},
        PlaceCase{"ArchiveLine",
                  {"-i"},
                  {"../a/list.txt"},
                  "a/voices.snd",
                  ListingPath::direct,
                  Original::removed},
        PlaceCase{
            "ArchiveLineWithSubdirectory", {"-i", "-d"}, {"../a/list.txt"}, "a/voices/voices.snd"},
        PlaceCase{
            "AbsoluteArchiveLine", {"-i", "-d", "-p"}, {"../a/list.txt"}, "a/voices/voices.snd"},
        PlaceCase{"ArchiveLineThroughSymbolicLink",
                  {"-i", "-d"},
                  {"link.txt"},
                  "a/voices/voices.snd",
                  ListingPath::through_link}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// ---- Edited WAV files ------------------------------------------------------------------

struct Edit {
    // Counts from 0 in the test's vector of three sounds, so 1 is the sound with group 2 and
    // sample 5.
    size_t index;      // of the sound whose WAV file is replaced
    std::string data;  // its new bytes
};

// One or more replacements made between the extraction and the packing. The listing stays as
// halvorn wrote it, because it does not hold sizes that could go out of date.
struct EditCase {
    const char* name;
    std::vector<Edit> edits;
};

std::ostream& operator<<(std::ostream& os, const EditCase& c) { return os << c.name; }

class PackEditedWavs : public testing::TestWithParam<EditCase> {};

// x.snd is extracted under -d; the edited WAV files are packed into y.snd,
// which must hold the new bytes at the right offsets: it equals the archive
// made of the new sounds, and halvorn extracts the new sounds from it.
TEST_P(PackEditedWavs, NewArchiveHoldsTheNewBytes) {
    const EditCase& c = GetParam();
    th::ScratchDir dir;
    // The test's model of the archive. The edits below change this vector and the files together,
    // so the same vector later gives the expected archive and the expected second extraction.
    std::vector<th::Sound> sounds = {
        {1, 1, filled_wav(100, 'a')}, {2, 5, filled_wav(3000, 'b')}, {7, 0, filled_wav(50, 'c')}};
    const th::SndLayout header = commented("edited", 4, 0);
    th::write_file(dir / "x.snd", th::make_snd(sounds, header));
    th::RunResult h = th::run_halvorn({"-i", "-d", "-o", "list.txt", "x.snd"}, dir.path);
    ASSERT_EQ(h.status, 0) << h.err;
    for (const Edit& e : c.edits) {
        // A reference on purpose: assigning to s.data must change the model itself. On a copy the
        // expected archive would still hold the old bytes.
        th::Sound& s = sounds[e.index];
        s.data = e.data;
        // The file replaced is the one halvorn wrote, for index 1 x/0000200005.wav. The group and
        // sample numbers here are small enough for plain_name.
        th::write_file(dir / ("x/" + plain_name(s.group, s.sample)), e.data);
    }

    // Runs without -q, and replacements such as "x" or an empty file are no WAV files. Only the
    // status is checked, because warnings may appear and must not stop the packing.
    th::RunResult p = guarded_pack({"-o", "y.snd", "list.txt"}, dir.path);
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string packed = th::read_file(dir / "y.snd");
    const std::string expected = th::make_snd(sounds, header);
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print up to megabytes of binary
    // data on a mismatch. difference() gives a description to print instead.
    EXPECT_TRUE(packed == expected) << difference(packed, expected);

    // The second extraction gets a directory of its own. It runs without -d, so the WAV files
    // appear right beside the new listing and cannot mix with those in x/.
    th::make_dir(dir / "check");
    th::write_file(dir / "check/y.snd", packed);
    th::RunResult again = th::run_halvorn({"-i", "-o", "list.txt", "y.snd"}, dir / "check");
    EXPECT_EQ(again.status, 0) << again.err;
    std::vector<th::Listed> entries;
    // Builds the entries for the listing check and compares each extracted file with the model, in
    // the order of the archive.
    for (const th::Sound& s : sounds) {
        const std::string name = plain_name(s.group, s.sample);
        entries.push_back({name, s.group, s.sample});
        const std::string got = th::read_file(dir / ("check/" + name));
        EXPECT_TRUE(got == s.data) << name << ": " << difference(got, s.data);
    }
    // Describes what surrounds the entries in the new listing. The archive is named y.snd now, and
    // the low version number keeps its default because the header asked for 4.0.
    th::ListingFrame frame;
    frame.snd_line = "y.snd";
    frame.nb_sounds = 3;
    frame.version_high = 4;
    frame.comment = {"edited"};
    // Comparing the whole listing also proves that the version, the count and the comment survived
    // the repacking.
    EXPECT_EQ(th::read_file(dir / "check/list.txt"), th::make_listing(entries, frame));
}

// A longer first sound moves everything behind it forward, a shorter middle one moves only the
// last sound back, and an empty last one leaves an entry without data at the end. Each case would
// fail if an old size or offset were kept.
INSTANTIATE_TEST_SUITE_P(
    Pack, PackEditedWavs,
    testing::Values(
        EditCase{"FirstLonger", {{0, filled_wav(5000, 'N')}}},
        EditCase{"MiddleShorter", {{1, filled_wav(7, 'N')}}}, EditCase{"LastEmpty", {{2, ""}}},
        EditCase{"MiddleBeyondTheBufferedSize", {{1, filled_wav(PACK_SMALL_WAV + 100, 'N')}}},
        EditCase{"AllReplaced", {{0, "x"}, {1, filled_wav(1, 'N')}, {2, filler(2 * MiB, 'M')}}}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// ---- Refusals: message, status 1, nothing left behind ----------------------------------

const std::string kWavA = filled_wav(100, 'a');
// Differs from kWavA in length and in content, so a test that packs both would notice swapped
// sounds.
const std::string kWavB = filled_wav(60, 'b');

// The scratch directory holds a.wav, b.wav and the directory adir/; the
// listing is written to list.txt. In the listing, the arguments and the
// message, "{dir}" is the scratch directory.
struct ErrorCase {
    // A string and not a literal, because many names are put together from a prefix and a label in
    // error_cases().
    std::string name;
    std::string listing;
    // The whole standard error output, from "Error:" to the line feed. It is compared for
    // equality, so an extra warning fails the test as well.
    std::string err;
    // Names the archive explicitly, so most cases do not depend on the archive line. Cases about
    // that line replace this with the listing alone.
    std::vector<std::string> args = {"-o", "y.snd", "list.txt"};
    // Runs after the fixed files are written and before the snapshot, so what it creates counts as
    // part of the state to be preserved. Null means that nothing more is needed.
    void (*setup)(const std::string& dir) = nullptr;  // more files before the run
};

std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

std::string listing_error(size_t line, const std::string& message) {
    return "Error: list.txt:" + std::to_string(line) + ": " + message + ".\n";
}

const std::string kEntryA = "a.wav\n1\n2\n";
const std::string kSummary = "; ElecbyteSnd 1.0\n; 1 sounds\n";
// Closes the archive comment. It is required once a summary was found, and a comment without it is
// refused rather than taken as complete.
const std::string kEnd = "; End of output text\n";

std::string kNotUtf8(size_t byte, const std::string& what, const std::string& hex) {
    return "Byte " + std::to_string(byte) + " of the " + what + " (" + hex +
           ") is not UTF-8; save the listing as UTF-8 (or UTF-16)";
}

// Builds the message for listing_error(), so it has no full stop either. The name is quoted as the
// listing has it, not as a resolved path; a {dir} inside it is filled in when the test runs.
std::string kOutside(const std::string& name) {
    return "The archive name \"" + name +
           "\" does not name a file in the listing's directory or below; name the archive "
           "with -o";
}

// Number lines that are refused: as written, as the message quotes them
// (at most 60 bytes, control bytes and quotes as \xHH), and a name for each.
struct BadNumber {
    // Appended to a prefix such as "MalformedGroup", so it must fit a test name even where the
    // text itself is made of control bytes.
    const char* label;
    std::string text;
    // Includes the surrounding quotation marks, because the message carries them.
    std::string quoted;
};

// The bytes C2 A0 stay as they are in the message, since only control bytes and quotes are
// escaped. Their literal is split before the 1 because a hexadecimal escape takes every
// hexadecimal digit that follows it. Of two carriage returns only the last belongs to the line
// end. A huge number followed by a letter is malformed and not out of range: the form of the whole
// line comes first.
const std::vector<BadNumber> kMalformedNumbers = {
    {"Plus", "+1", "\"+1\""},
    {"Fraction", "1.5", "\"1.5\""},
    {"SpaceInside", " 1 2 ", "\" 1 2 \""},
    {"SpaceAfterTheMinus", "- 1", "\"- 1\""},
    // Blanks are spaces and tabs only.
    {"VerticalTab", "1\v", "\"1\\x0B\""},
    {"NoBreakSpace",
     "\xC2\xA0"
     "1",
     "\"\xC2\xA0"
     "1\""},
    {"Hexadecimal", "0x10", "\"0x10\""},
    // A carriage return is part of the line unless the line feed follows it.
    {"CarriageReturnInside", "1\r2", "\"1\\x0D2\""},
    {"TwoCarriageReturns", "12\r\r", "\"12\\x0D\""},
    {"Minus", "-", "\"-\""},
    {"TwoMinuses", "--1", "\"--1\""},
    {"Quote", "1\"2", "\"1\\x222\""},
    {"LargeThenLetter", "99999999999999999999x", "\"99999999999999999999x\""},
};

// The accepted range joins the signed and the unsigned 32-bit range. -4294967295 is refused
// although its digits alone would fit, because a minus sign brings the signed limit.
// 18446744073709551616 is 2 to the 64th and would turn into 0 in a 64-bit sum that wraps. The
// number of 70 digits is quoted as 60 digits and three dots inside the quotes.
const std::vector<BadNumber> kOutOfRangeNumbers = {
    {"AboveUnsigned", "4294967296", "\"4294967296\""},
    {"BelowSigned", "-2147483649", "\"-2147483649\""},
    {"NegativeUnsignedMaximum", "-4294967295", "\"-4294967295\""},
    {"TwoToThe64", "18446744073709551616", "\"18446744073709551616\""},
    {"Huge", std::string(70, '9'), "\"" + std::string(60, '9') + "...\""},
};

std::vector<ErrorCase> error_cases() {
    std::vector<ErrorCase> cases = {
        // The listing file.
        {"ListingMissing",
         "",
         "Error: Can't read listing file none.txt: No such file or directory.\n",
         {"-o", "y.snd", "none.txt"}},
        {"ListingIsADirectory",
         "",
         "Error: Can't read listing file adir: Is a directory.\n",
         {"-o", "y.snd", "adir"}},
        {"ListingNamedAsTyped",
         "",
         "Error: ./list.txt:1: Missing archive name.\n",
         {"-o", "y.snd", "./list.txt"}},
        {"EmptyListing", "", listing_error(1, "Missing archive name")},
        {"OnlyComments", "; one\n; two\n", listing_error(3, "Missing archive name")},
        {"OnlyCommentsNoFinalLineFeed", "; one", listing_error(2, "Missing archive name")},
        {"OnlyBlankLines", "\n \t\n\n", listing_error(4, "Missing archive name")},
        // A blank line carries nothing: what follows it takes its place.
        {"BlankLineInPlaceOfTheArchiveName", "\n" + kEntryA,
         listing_error(5, "Missing sample number of the WAV file of line 3")},
        {"BlankLineInPlaceOfAPath", "y.snd\n \n1\n2\n",
         listing_error(5, "Missing sample number of the WAV file of line 3")},
        {"MissingGroup", "y.snd\na.wav\n",
         listing_error(3, "Missing group number of the WAV file of line 2")},
        {"MissingGroupNoFinalLineFeed", "y.snd\na.wav",
         listing_error(3, "Missing group number of the WAV file of line 2")},
        {"MissingGroupAfterComments", "y.snd\na.wav\n; c\n;\n",
         listing_error(5, "Missing group number of the WAV file of line 2")},
        {"MissingSample", "y.snd\na.wav\n1\n",
         listing_error(4, "Missing sample number of the WAV file of line 2")},
        {"MissingSampleOfSecondEntry", "y.snd\n" + kEntryA + "b.wav\n3\n",
         listing_error(7, "Missing sample number of the WAV file of line 5")},
        {"ZeroByteInArchiveName", "; c\ny\0.snd\n"s + kEntryA,
         listing_error(2, "Zero byte in the archive name")},
        {"ZeroByteInWavPath", "y.snd\na\0.wav\n1\n2\n"s,
         listing_error(2, "Zero byte in the WAV path")},
        // Names in another code page than UTF-8 (a listing saved as ANSI on
        // Windows), refused before any WAV file is looked up; the comment
        // lines carry their bytes as they are.
        {"ArchiveNameInLatin1", "; caf\xe9\ncaf\xe9.snd\n" + kEntryA,
         listing_error(2, kNotUtf8(4, "archive name", "0xE9"))},
        {"WavPathInLatin1", "y.snd\nnone.wav\n1\n2\n; D\xe9j\xe0\nD\xe9j\xe0\\a.wav\n3\n4\n",
         listing_error(6, kNotUtf8(2, "WAV path", "0xE9"))},
        {"WavPathCutShortCharacter", "y.snd\na\xc3\n1\n2\n",
         listing_error(2, kNotUtf8(2, "WAV path", "0xC3"))},
        {"WavPathOverlongSlash", "y.snd\na\xc0\xaf.wav\n1\n2\n",
         listing_error(2, kNotUtf8(2, "WAV path", "0xC0"))},
        {"WavPathSurrogate", "y.snd\nab\xed\xa0\x80.wav\n1\n2\n",
         listing_error(2, kNotUtf8(3, "WAV path", "0xED"))},
        {"WavPathBeyondU10FFFF", "y.snd\n\xf4\x90\x80\x80.wav\n1\n2\n",
         listing_error(2, kNotUtf8(1, "WAV path", "0xF4"))},
        {"WavPathContinuationByte", "y.snd\n\xe9\x9f\xb3\x80.wav\n1\n2\n",
         listing_error(2, kNotUtf8(4, "WAV path", "0x80"))},
        // UTF-16 with its byte order mark reads as its UTF-8 text, lines
        // numbered as in the file.
        {"Utf16LineNumbers", th::utf16("; c\r\ny.snd\r\na.wav\r\nx\r\n2\r\n"),
         listing_error(4, "Malformed group number \"x\" (a decimal number is expected)")},
        {"Utf16BigEndianLatin1Lookalike", th::utf16("y.snd\nD\xc3\xa9j\xc3\xa0.wav\n1\n2\n", false),
         listing_error(
             2, "Can't read WAV file {dir}/D\xc3\xa9j\xc3\xa0.wav: No such file or directory")},
        {"Utf16OddLength", th::utf16("y.snd\na.wav\n1\n2\n") + "x",
         listing_error(5,
                       "The listing is UTF-16LE but ends in half a character (an odd number "
                       "of bytes)")},
        {"Utf16LoneSurrogate",
         "\xff\xfey\0\n\0\x00\xd8"
         "a\0"s,
         listing_error(2,
                       "The listing is UTF-16LE but holds a lone surrogate (0xD800 at byte 7 "
                       "of the file)")},
        {"Utf16BigEndianLowSurrogateFirst", "\xfe\xff\0y\0\n\0\n\xdc\x00\xd8\x00"s,
         listing_error(3,
                       "The listing is UTF-16BE but holds a lone surrogate (0xDC00 at byte 9 "
                       "of the file)")},
        // The summary after the last entry.
        {"VersionHighOutOfRange",
         "y.snd\n" + kEntryA + "; ElecbyteSnd 65536.0\n; 1 sounds\n" + kEnd,
         listing_error(5, "Version number out of range (0 to 65535) in \"; ElecbyteSnd 65536.0\"")},
        {"VersionLowOutOfRange", "y.snd\n" + kEntryA + "; ElecbyteSnd 1.65536\n; 1 sounds\n" + kEnd,
         listing_error(5, "Version number out of range (0 to 65535) in \"; ElecbyteSnd 1.65536\"")},
        {"CountOutOfRange", "y.snd\n" + kEntryA + "; ElecbyteSnd 1.0\n; 4294967296 sounds\n" + kEnd,
         listing_error(6, "Sound count out of range (0 to 4294967295) in \"; 4294967296 sounds\"")},
        {"CommentOf489Bytes",
         "y.snd\n" + kEntryA + kSummary + "; " + std::string(489, 'c') + "\n" + kEnd,
         listing_error(7,
                       "The archive comment is longer than 488 bytes (489 bytes up to this line)")},
        {"CommentOf489BytesOnTwoLines",
         "y.snd\n" + kEntryA + kSummary + "; " + std::string(300, 'c') + "\n; " +
             std::string(188, 'd') + "\n" + kEnd,
         listing_error(8,
                       "The archive comment is longer than 488 bytes (489 bytes up to this line)")},
        {"ZeroByteInComment", "y.snd\n" + kEntryA + kSummary + "; a\0b\n"s + kEnd,
         listing_error(7, "Zero byte in the archive comment")},
        {"MissingEndLine", "y.snd\n" + kEntryA + kSummary + "; comment\n",
         listing_error(8, "Missing \"; End of output text\" after the archive comment")},
        {"EndLineOnlyBeforeTheSummary", "y.snd\n" + kEntryA + kEnd + kSummary,
         listing_error(8, "Missing \"; End of output text\" after the archive comment")},
        // A sound appended after the end would lose the version and comment.
        {"EntryAfterTheEndLine", "y.snd\n" + kEntryA + kSummary + "; c\n" + kEnd + "b.wav\n3\n4\n",
         listing_error(9,
                       "A line after \"; End of output text\" (line 8); entries belong "
                       "before the \"; ElecbyteSnd\" line")},
        {"EntryAfterTheEndLineWithoutSummary", "y.snd\n" + kEntryA + kEnd + "; c\nb.wav\n3\n4\n",
         listing_error(7,
                       "A line after \"; End of output text\" (line 5); entries belong "
                       "before the \"; ElecbyteSnd\" line")},
        // The WAV files.
        {"WavMissing", "y.snd\nnone.wav\n1\n2\n",
         listing_error(2, "Can't read WAV file {dir}/none.wav: No such file or directory")},
        {"WavMissingInASubdirectory", "y.snd\nadir/none.wav\n1\n2\n",
         listing_error(2, "Can't read WAV file {dir}/adir/none.wav: No such file or directory")},
        {"SecondWavMissing", "y.snd\n" + kEntryA + "{dir}/none.wav\n3\n4\n",
         listing_error(5, "Can't read WAV file {dir}/none.wav: No such file or directory")},
        {"WavIsADirectory", "y.snd\nadir\n1\n2\n",
         listing_error(2, "Can't read WAV file {dir}/adir: Is a directory")},
        {"WavIsADevice", "y.snd\n" + kEntryA + "/dev/null\n3\n4\n",
         listing_error(5, "Can't read WAV file /dev/null: Not a regular file")},
        {"WavUnderAFile", "y.snd\na.wav/x\n1\n2\n",
         listing_error(2, "Can't read WAV file {dir}/a.wav/x: Not a directory")},
        // The archive.
        {"ArchiveExists",
         "y.snd\n" + kEntryA,
         "Error: The archive y.snd exists already; it is not overwritten.\n",
         {"-o", "y.snd", "list.txt"},
         [](const std::string& dir) { th::write_file(dir + "/y.snd", "old"); }},
        {"ArchiveIsADirectory",
         "y.snd\n" + kEntryA,
         "Error: The archive adir exists already; it is not overwritten.\n",
         {"-o", "adir", "list.txt"}},
        {"ArchiveIsADanglingSymbolicLink",
         "y.snd\n" + kEntryA,
         "Error: The archive y.snd exists already; it is not overwritten.\n",
         {"-o", "y.snd", "list.txt"},
         [](const std::string& dir) {
             ASSERT_EQ(symlink("target.snd", (dir + "/y.snd").c_str()), 0);
         }},
        {"ArchiveLineNamesAnExistingFile",
         "a.wav\n" + kEntryA,
         "Error: The archive {dir}/a.wav exists already; it is not overwritten.\n",
         {"list.txt"}},
        {"ArchiveDirectoryMissing",
         "y.snd\n" + kEntryA,
         "Error: Can't create archive nodir/y.snd: No such file or directory.\n",
         {"-o", "nodir/y.snd", "list.txt"}},
        {"ArchiveLineDirectoryMissing",
         "nodir/y.snd\n" + kEntryA,
         "Error: Can't create archive {dir}/nodir/y.snd: No such file or directory.\n",
         {"list.txt"}},
        // The archive a listing names stays in the listing's directory or below.
        {"ArchiveLineInTheParentDirectory",
         "../y.snd\n" + kEntryA,
         listing_error(1, kOutside("../y.snd")),
         {"list.txt"}},
        {"ArchiveLineLeavesThroughASubdirectory",
         "adir/../../y.snd\n" + kEntryA,
         listing_error(1, kOutside("adir/../../y.snd")),
         {"list.txt"}},
        {"ArchiveLineAbsoluteElsewhere",
         "{dir}/adir/../../y.snd\n" + kEntryA,
         listing_error(1, kOutside("{dir}/adir/../../y.snd")),
         {"list.txt"}},
        {"ArchiveLineThroughALinkToTheParent",
         "up/y.snd\n" + kEntryA,
         listing_error(1, kOutside("up/y.snd")),
         {"list.txt"},
         [](const std::string& dir) { ASSERT_EQ(symlink("..", (dir + "/up").c_str()), 0); }},
        {"ArchiveLineNamesADirectory",
         "adir/\n" + kEntryA,
         listing_error(1, kOutside("adir/")),
         {"list.txt"}},
        {"ArchiveLineDotDot", "..\n" + kEntryA, listing_error(1, kOutside("..")), {"list.txt"}},
        {"ArchiveUnderAFile",
         "y.snd\n" + kEntryA,
         "Error: Can't create archive a.wav/y.snd: Not a directory.\n",
         {"-o", "a.wav/y.snd", "list.txt"}},
    };
    for (const BadNumber& n : kMalformedNumbers) {
        cases.push_back({"MalformedGroup" + std::string(n.label),
                         "y.snd\na.wav\n" + n.text + "\n2\n",
                         listing_error(3, "Malformed group number " + n.quoted +
                                              " (a decimal number is expected)")});
        cases.push_back({"MalformedSample" + std::string(n.label),
                         "y.snd\na.wav\n1\n" + n.text + "\n",
                         listing_error(4, "Malformed sample number " + n.quoted +
                                              " (a decimal number is expected)")});
    }
    for (const BadNumber& n : kOutOfRangeNumbers) {
        cases.push_back({"GroupOutOfRange" + std::string(n.label),
                         "y.snd\na.wav\n" + n.text + "\n2\n",
                         listing_error(3, "Group number " + n.quoted +
                                              " out of range (-2147483648 to 4294967295)")});
        cases.push_back({"SampleOutOfRange" + std::string(n.label),
                         "y.snd\na.wav\n1\n" + n.text + "\n",
                         listing_error(4, "Sample number " + n.quoted +
                                              " out of range (-2147483648 to 4294967295)")});
    }
    return cases;
}

class PackErrors : public testing::TestWithParam<ErrorCase> {};

// Each refusal must leave the directory exactly as it was, so the test compares the complete
// content before and after, not just the absence of y.snd.
TEST_P(PackErrors, MessageStatusAndNothingLeftBehind) {
    const ErrorCase& c = GetParam();
    th::ScratchDir dir;
    // Replaces {dir} in the listing, the arguments and the expected message alike. The same
    // function for all three keeps the paths the packer reads and the paths it should report in
    // step.
    auto fill = [&dir](const std::string& text) {
        return th::replace_all(text, "{dir}", dir.path);
    };
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(dir / "b.wav", kWavB);
    th::make_dir(dir / "adir");
    th::write_file(dir / "list.txt", fill(c.listing));
    // Comes last, so a setup may rely on the files above. It gets the plain directory path.
    if (c.setup) c.setup(dir.path);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a));

    // Includes list.txt and whatever the setup created, so a changed listing or a replaced link
    // would be found too.
    const th::Files before = th::snapshot(dir.path);
    th::RunResult r = guarded_pack(args, dir.path);
    EXPECT_EQ(r.status, 1);
    // Equality of the whole stream: one message, for the first error only, with nothing before or
    // after it.
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(r.out, "");
    expect_files(th::snapshot(dir.path), before);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackErrors, testing::ValuesIn(error_cases()),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             return info.param.name;
                         });

// The archive a listing names outside its directory is not created there:
// the parent of the scratch directory is untouched as well.
TEST(PackArchiveLine, NothingCreatedOutsideTheListingDirectory) {
    // The listing lies one level down in mod/, so "../escaped.snd" would land in this root
    // directory, which the snapshots cover.
    th::ScratchDir root;
    th::make_dir(root / "mod");
    th::write_file(root / "mod/a.wav", kWavA);
    th::write_file(root / "mod/list.txt", "../escaped.snd\n" + kEntryA);
    const th::Files before = th::snapshot(root.path);
    // Started from the root with mod/list.txt, so the current directory and the listing's
    // directory differ. The rule concerns the latter: the name would lie in the current directory
    // and is still refused.
    th::RunResult r = guarded_pack({"mod/list.txt"}, root.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: mod/list.txt:1: " + kOutside("../escaped.snd") + ".\n");
    expect_files(th::snapshot(root.path), before);
    // With -o the same name is the user's choice.
    r = guarded_pack({"-o", "escaped.snd", "mod/list.txt"}, root.path);
    // The refused archive line does no harm when -o is given, because the name from the command
    // line takes its place and the line is not used.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(th::exists(root / "escaped.snd"));
}

// A listing read from a pipe has no directory: its paths are taken from the
// current directory.
TEST(PackListingPipe, PathsRelativeToTheCurrentDirectory) {
    th::ScratchDir dir;
    const std::string snd = th::make_snd({{1, 1, kWavA}, {2, 0, kWavB}});
    th::write_file(dir / "x.snd", snd);
    // With -d the listing names its WAV files as x/..., relative to the directory it was written
    // in.
    th::RunResult h = th::run_halvorn({"-i", "-d", "-o", "list.txt", "x.snd"}, dir.path);
    ASSERT_EQ(h.status, 0) << h.err;
    th::make_dir(dir / "elsewhere");
    // Moves the listing away from its WAV files. elsewhere/x does not exist, so the packing can
    // succeed only when the paths count from the current directory.
    ASSERT_EQ(rename((dir / "list.txt").c_str(), (dir / "elsewhere/list.txt").c_str()), 0);
    th::RunOptions o;
    o.cwd = dir.path;
    // The first argument after the script becomes $0, so the packer's path reaches the shell
    // without being parsed as part of the script, and blanks in it do no harm. The status of a
    // pipeline is that of its last command, which is the packer here.
    th::RunResult r = th::run_program(
        {"/bin/sh", "-c", "cat elsewhere/list.txt | \"$0\" -o y.snd /dev/stdin", th::pack_binary()},
        o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(th::read_file(dir / "y.snd"), snd);
}

// A FIFO is refused at once: opening it must not wait for a writer. It
// stays in a directory of its own, out of the snapshots.
TEST(PackWavFiles, FifoIsRefusedWithoutWaiting) {
    th::ScratchDir dir, fifo_dir;
    const std::string fifo = fifo_dir / "sound.wav";
    // Nobody ever opens the FIFO for writing. A plain blocking open for reading would therefore
    // never return.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << std::strerror(errno);
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(dir / "list.txt", "y.snd\n" + kEntryA + fifo + "\n3\n4\n");
    const th::Files before = th::snapshot(dir.path);
    th::RunResult r = guarded_pack({"-o", "y.snd", "list.txt"}, dir.path);
    // Checked first and as a fatal assertion: a run ended by the alarm would fail the checks below
    // too, with messages that say nothing about the waiting.
    ASSERT_NE(r.status, 128 + SIGALRM) << "the run waited on the FIFO";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, listing_error(5, "Can't read WAV file " + fifo + ": Not a regular file"));
    expect_files(th::snapshot(dir.path), before);
    // The snapshot does not cover this directory, so it gets its own check: the FIFO is still
    // there and nothing was added.
    EXPECT_EQ(th::list_dir(fifo_dir.path), std::vector<std::string>{"sound.wav"});
}

// A WAV file that cannot be read. Root reads every file: then the packer
// runs as nobody. The file is in a directory of its own, out of the
// snapshot, which could not read it either.
TEST(PackWavFiles, UnreadableWavFile) {
    th::ScratchDir dir, locked;
    const std::string secret = locked / "secret.wav";
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(secret, kWavB);
    // Removes every permission bit. This stops an ordinary user, also the owner, but not root.
    ASSERT_EQ(chmod(secret.c_str(), 0), 0);
    th::write_file(dir / "list.txt", "y.snd\n" + kEntryA + secret + "\n3\n4\n");
    // Stays empty for an ordinary user, for whom the mode alone is enough. It is filled only when
    // the test runs as root.
    std::function<void()> as_nobody;
    if (geteuid() == 0) {
        // The packer must read the listing and create the archive as nobody.
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        // The directory must stay open for entering, so that the refusal comes from the file
        // itself. Otherwise the test would pass for the wrong reason.
        ASSERT_EQ(chmod(locked.path.c_str(), 0755), 0);
        as_nobody = [] {
            // The order matters: once the user id is dropped, the process may no longer change its
            // groups. _exit ends the child at once without running the exit handlers or flushing
            // the output buffers copied from the test program.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(kNoSetup);
        };
    }
    const th::Files before = th::snapshot(dir.path);
    th::RunResult r =
        guarded_pack({"-o", "y.snd", "list.txt"}, dir.path, Temporary::unnamed, as_nobody);
    // A setup that failed, or a packer that nobody cannot start, says nothing about unreadable
    // files, so the test is skipped and not failed. 127 is the usual status for a program that
    // could not be run.
    if (r.status == kNoSetup || r.status == 127) GTEST_SKIP() << "cannot run the packer as nobody";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, listing_error(5, "Can't read WAV file " + secret + ": Permission denied"));
    expect_files(th::snapshot(dir.path), before);
}

// A file that holds fewer bytes than its size says, as sysfs attributes do
// (a page stated, a line held): the WAV file changed while it was read.
TEST(PackWavFiles, WavFileShorterThanItsSize) {
    // Filled with the first candidate that behaves as needed. Which of these files exist and can
    // be read depends on the kernel, so each one is probed at run time.
    std::string found;
    for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled",
                             "/sys/kernel/mm/transparent_hugepage/defrag", "/sys/power/state"}) {
        struct stat st;
        // Passes over files that are missing, not regular or not readable, because the packer
        // would refuse those earlier and with another message.
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, R_OK) != 0) continue;
        FILE* f = fopen(path, "rb");
        if (!f) continue;
        char buf[8192];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        // Three conditions: the file holds something, it holds less than its stated size, and that
        // size is within PACK_SMALL_WAV. For example a stated size of 4096 bytes with 24 bytes
        // read qualifies when 4096 is within that bound.
        if (n > 0 && static_cast<off_t>(n) < st.st_size &&
            st.st_size <= static_cast<off_t>(PACK_SMALL_WAV)) {
            found = path;
            break;
        }
    }
    if (found.empty()) GTEST_SKIP() << "no file shorter than its size in /sys";
    th::ScratchDir dir;
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(dir / "list.txt", "y.snd\n" + kEntryA + found + "\n3\n4\n");
    // Only the scratch directory is compared. The file in /sys is read and belongs to the kernel.
    const th::Files before = th::snapshot(dir.path);
    th::RunResult r = guarded_pack({"-o", "y.snd", "list.txt"}, dir.path);
    EXPECT_EQ(r.status, 1);
    // The message is not about reading failing: the file opens and reads without an error, and
    // only the byte count disagrees with the size.
    EXPECT_EQ(r.err, listing_error(5, "The WAV file " + found + " changed while it was read"));
    expect_files(th::snapshot(dir.path), before);
}

// ---- The largest archive ---------------------------------------------------------------

// Sparse WAV files of any size: only the first holds bytes. The run has a
// file size limit of 1 MiB, so a packer that copied them anyway would fail
// quickly rather than fill the disk.
struct SizeCase {
    const char* name;
    // 0 stands for a file that is not created although the listing names it. Sizes up to 1 MiB are
    // written out, larger ones become sparse files.
    std::vector<uint64_t> sizes;  // of w1.wav, w2.wav, ...
    // The complete expected output, with {dir} for the scratch directory.
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.name; }

// 2 to the 32nd less 1. The constant after it subtracts what the archive holds besides the second
// sound: 512 + 16 + 100 + 16 = 644 bytes, which leaves 4294966651. One byte more must be refused.
constexpr uint64_t kLargest = 0xFFFFFFFFu;
// With a first sound of 100 bytes, a second of this size makes an archive
// of exactly the largest size.
constexpr uint64_t kSecondThatFills = kLargest - 512 - 16 - 100 - 16;

// Begins with a comma because the cases put it right after the path of the WAV file.
// listing_error() adds the full stop.
const std::string kTooLarge =
    ", the archive would exceed 4294967295 bytes, the most that its 32-bit offsets can address";

class PackLargestArchive : public testing::TestWithParam<SizeCase> {};

// The sum of the sizes has to be checked before any sound is copied. The small limit on file size
// makes a late check visible: the run would then end with "File too large" and not with the
// expected message.
TEST_P(PackLargestArchive, RefusedBeyond4294967295Bytes) {
    const SizeCase& c = GetParam();
    th::ScratchDir dir;
    std::string listing = "y.snd\n";
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        const std::string name = "w" + std::to_string(i + 1) + ".wav";
        listing += name + "\n" + std::to_string(i) + "\n0\n";
        if (c.sizes[i] == 0) continue;  // a missing file
        if (c.sizes[i] <= MiB) {
            th::write_file(dir / name, filler(static_cast<size_t>(c.sizes[i]), 'w'));
            continue;
        }
        int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Gives the file its size without writing data, so gigabytes take hardly any disk space.
        // The result is kept until the descriptor is closed, because the skip below leaves the
        // test.
        int ok = ftruncate(fd, static_cast<off_t>(c.sizes[i]));
        close(fd);
        if (ok != 0)
            GTEST_SKIP() << "the file system refuses a sparse file of " << c.sizes[i] << " bytes";
    }
    th::write_file(dir / "list.txt", listing);

    // A snapshot would read the sparse files: compare the names only.
    const std::vector<std::string> before = th::list_dir(dir.path);
    // -q because the sparse files hold only zero bytes and are no WAV files. The limit is set in
    // the packer's process, so the test itself can still create its large files.
    th::RunResult r = guarded_pack({"-q", "-o", "y.snd", "list.txt"}, dir.path, Temporary::unnamed,
                                   [] { limit_file_size(MiB); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, th::replace_all(c.err, "{dir}", dir.path));
    EXPECT_EQ(th::list_dir(dir.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Pack, PackLargestArchive,
    testing::Values(
        SizeCase{"OneWavBeyondAnOffset",
                 {100, kLargest + 1},
                 listing_error(5, "With the WAV file {dir}/w2.wav" + kTooLarge)},
        SizeCase{"FirstWavBeyondAnOffset",
                 {0x100000000u},
                 listing_error(2, "With the WAV file {dir}/w1.wav" + kTooLarge)},
        // Each fits alone; the second passes the limit by one byte.
        SizeCase{"SecondWavPassesTheLimit",
                 {100, kSecondThatFills + 1},
                 listing_error(5, "With the WAV file {dir}/w2.wav" + kTooLarge)},
        // Two files that fit each; the sum is refused before any
        // byte is written (the file size limit is never reached).
        SizeCase{"TwoLargeWavFiles",
                 {100, 2560 * MiB, 2560 * MiB},
                 listing_error(8, "With the WAV file {dir}/w3.wav" + kTooLarge)},
        // A missing file after a large one is found before any copy.
        SizeCase{"MissingWavAfterALargeOne",
                 {100, 2560 * MiB, 0},
                 listing_error(8, "Can't read WAV file {dir}/w3.wav: No such file or directory")},
        // An archive of exactly the largest size is not refused: its
        // writing fails at the file size limit.
        SizeCase{"ExactlyTheLargestSize",
                 {100, kSecondThatFills},
                 "Error: Can't write archive y.snd: File too large.\n"}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// ---- Write failures ----------------------------------------------------------------------

// The file size limit stops the writing; the archive, written to a
// temporary of either kind, must not remain.
// Where the WAV files are: beside the archive, or on a second file system
// (/dev/shm), which the kernel cannot copy from.
enum class WavFiles { beside_archive, on_another_file_system };

// One way to run into the file size limit. The sizes and the limit together decide at which point
// of the writing the failure comes.
struct WriteCase {
    const char* name;
    std::vector<size_t> sizes;  // bytes of the WAV files
    // The largest size in bytes that the packer's process may give a file. It must be smaller than
    // the archive, or the run would succeed.
    rlim_t limit;
    WavFiles wav_files = WavFiles::beside_archive;
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }

class PackWriteFailure : public testing::TestWithParam<std::tuple<WriteCase, Temporary>> {};

// Whatever the packer was doing when the limit struck, the user sees the same message, and neither
// a partial archive nor a temporary file stays.
TEST_P(PackWriteFailure, CantWriteArchiveAndNothingLeftBehind) {
    const WriteCase& c = std::get<0>(GetParam());
    const Temporary kind = std::get<1>(GetParam());
    th::ScratchDir dir;
    // Starts as the archive's directory and changes only for the cases with a second file system.
    // The pointer below keeps that other directory alive until the test ends.
    std::string wav_dir = dir.path;
    std::unique_ptr<th::ScratchDir> elsewhere;
    if (c.wav_files == WavFiles::on_another_file_system) {
        elsewhere = th::scratch_dir_on_another_file_system(dir.path);
        if (!elsewhere) GTEST_SKIP() << "no second file system at /dev/shm";
        wav_dir = elsewhere->path;
    }

    std::string listing = "y.snd\n";
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        // Absolute paths, so the listing works the same wherever the WAV files are.
        const std::string path = wav_dir + "/w" + std::to_string(i) + ".wav";
        // Each file gets another letter, from 'a' upwards. They are written by the test, which is
        // not under the limit.
        th::write_file(path, filler(c.sizes[i], static_cast<char>('a' + i)));
        listing += path + "\n1\n" + std::to_string(i) + "\n";
    }
    th::write_file(dir / "list.txt", listing);
    const th::Files before = th::snapshot(dir.path);
    const rlim_t limit = c.limit;
    th::RunResult r = guarded_pack({"-q", "-o", "y.snd", "list.txt"}, dir.path, kind,
                                   [limit] { limit_file_size(limit); });
    // The named temporary file is forced by hiding /proc from the packer, which needs a mount
    // namespace of its own. Where the system does not allow one, this kind cannot be tested.
    if (r.status == kNoSetup) GTEST_SKIP() << "no mount namespace to hide /proc in";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Can't write archive y.snd: File too large.\n");
    expect_files(th::snapshot(dir.path), before);
}

// LastFlush: 512 + 2 * 16 + 6000 = 6544 bytes against 4096, while the part up to the first sound,
// 3528 bytes, would fit. FlushBeforeALongWav: 512 + 16 + 5000 = 5528 bytes pass the limit before
// the long file starts. KernelCopy: only 644 bytes precede the long file, far below 64 KiB.
// FullBuffer: five files of 400 KiB make 2000 KiB against 1028 KiB.
INSTANTIATE_TEST_SUITE_P(
    Pack, PackWriteFailure,
    testing::Combine(
        testing::Values(WriteCase{"LastFlush", {3000, 3000}, 4096},
                        WriteCase{"FlushBeforeALongWav", {5000, PACK_SMALL_WAV + 1}, 4096},
                        WriteCase{"KernelCopy", {100, PACK_SMALL_WAV + 1}, 64 * KiB},
                        WriteCase{"FullBuffer",
                                  {400 * KiB, 400 * KiB, 400 * KiB, 400 * KiB, 400 * KiB},
                                  MiB + 4096},
                        WriteCase{"CopyBetweenFileSystems",
                                  {100, PACK_SMALL_WAV + 1},
                                  64 * KiB,
                                  WavFiles::on_another_file_system}),
        testing::Values(Temporary::unnamed, Temporary::named)),
    [](const testing::TestParamInfo<PackWriteFailure::ParamType>& info) {
        // Gives names such as "KernelCopy_" followed by the name of the temporary kind, so a
        // failure shows which of the two was in use.
        return std::string(std::get<0>(info.param).name) + "_" +
               temporary_name(std::get<1>(info.param));
    });

// ---- The archive's mode --------------------------------------------------------------------

// Both tests of the mode run every umask here with either temporary file.
class PackMode : public testing::TestWithParam<std::tuple<Temporary, mode_t>> {};

// Checks the mode through the finished program, from the umask it inherits to the archive it
// leaves.
TEST_P(PackMode, ArchiveModeFollowsTheUmask) {
    const Temporary kind = std::get<0>(GetParam());
    const mode_t mask = std::get<1>(GetParam());
    th::ScratchDir dir;
    th::write_file(dir / "a.wav", kWavA);
    th::write_file(dir / "list.txt", "y.snd\n" + kEntryA);
    th::RunResult r =
        guarded_pack({"-o", "y.snd", "list.txt"}, dir.path, kind, [mask] { umask(mask); });
    if (r.status == kNoSetup) GTEST_SKIP() << "no mount namespace to hide /proc in";
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    // lstat does not follow links, so an archive that turned out to be a symbolic link would fail
    // the next check.
    ASSERT_EQ(lstat((dir / "y.snd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 07777 keeps the set-user-id, set-group-id and sticky bits in view, so none of them may be
    // set either. A mask of 027 gives 0666 & ~027 = 0640.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    // The archive is complete and no temporary file remains.
    EXPECT_EQ(th::list_dir(dir.path), (std::vector<std::string>{"a.wav", "list.txt", "y.snd"}));
    const std::string got = th::read_file(dir / "y.snd");
    // The listing has no summary, so the archive must have the default version and no comment,
    // which is what make_snd builds without a header.
    const std::string want = th::make_snd({{1, 2, kWavA}});
    EXPECT_TRUE(got == want) << difference(got, want);
}

// The archive file on its own: it gets the mode of any new file, 0666 less
// the umask, whichever kind of file it was written to.
TEST_P(PackMode, ArchiveFileModeFollowsTheUmask) {
    const Temporary kind = std::get<0>(GetParam());
    const mode_t mask = std::get<1>(GetParam());
    th::ScratchDir dir;
    const mode_t saved = umask(mask);
    TArchiveFile file;
    const TOsResult created = archive_create(file, dir / "y.snd", kind == Temporary::unnamed);
    const TCommitted committed =
        created.ok() ? archive_commit(file, dir / "y.snd", false) : TCommitted{TCommit::failed, 0};
    umask(saved);
    ASSERT_TRUE(created.ok()) << std::strerror(created.error);
    ASSERT_EQ(committed.end, TCommit::done) << std::strerror(committed.error);
    struct stat st;
    ASSERT_EQ(stat((dir / "y.snd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(Pack, PackMode,
                         testing::Combine(testing::Values(Temporary::unnamed, Temporary::named),
                                          testing::Values(mode_t{022}, mode_t{002}, mode_t{027},
                                                          mode_t{077}, mode_t{0})),
                         [](const testing::TestParamInfo<PackMode::ParamType>& info) {
                             char mask[8];
                             // Three octal digits with leading zeros, so the mask 0 appears as
                             // "000" and the names sort and read alike.
                             snprintf(mask, sizeof mask, "%03o",
                                      static_cast<unsigned>(std::get<1>(info.param)));
                             return std::string(temporary_name(std::get<0>(info.param))) + "_" +
                                    mask;
                         });

// ---- Command line --------------------------------------------------------------------------

const std::string kBanner = std::string("Halvorn-pack version ") + HALVORN_VERSION +
                            " - builds Mugen SND archives from halvorn listings\n";
// A build without sound conversion lists none of its options.
const std::string kPackUsage =
    "Usage:\thalvorn-pack [options] listing_file\n"
    "where options can be :\n"
    "\t-o filename: save the SND archive into file (default: the archive named by the listing)\n"
    "\t-f: replace the archive if it exists\n"
    "\t-q: no warnings (malformed WAV files, repeated sound numbers, clipping), no summary\n"
#ifdef HALVORN_HAS_CONVERT
    "\t-c: convert every sound an engine may not play to a WAV file all engines play\n"
    "\t-r rate: resample every sound to this rate, 8000 to 48000 Hz\n"
    "\t-m: mix every sound down to one channel\n"
    "\t-b bits: store every converted sound in 8 or 16 bits\n"
    "\t-j threads: convert on this many threads, 1 to 64 (default: the CPUs available, at most "
    "64)\n"
#ifdef HALVORN_HAS_LEVELS
    "\t-n target: bring every sound to this loudness, -70 to 0 LUFS, or to the listing's "
    "median (median)\n"
    "\t-p peak: hold every sound of -n at or below this true peak, -20 to 0 dBTP (default: -1)\n"
    "\t-t: cut the silence at the start and the end of every sound\n"
#endif
#endif
    "\t-v: display program version (also --version)\n"
    "\t-h: display this help screen (also --help)\n";

// The scratch directory holds a.wav and list.txt, whose archive line is y.snd.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    // 0 also for the runs that only show the version or the help, and for a command line that
    // names no listing.
    int status;
    // Must match exactly. A successful packing prints nothing here, even without -q, for this
    // listing.
    std::string out;
    std::string err;
    std::vector<std::string> created;  // archives the run adds
};

std::ostream& operator<<(std::ostream& os, const CliCase& c) { return os << c.name; }

class PackCli : public testing::TestWithParam<CliCase> {};

// Checks the status, both streams and the files together, so an option that prints the right text
// but also packs would be caught.
TEST_P(PackCli, StatusStreamsAndFiles) {
    const CliCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "a.wav", kWavA);
    // The archive line is y.snd, so a run without -o creates that name, and one with -o must not.
    th::write_file(dir / "list.txt",
                   "y.snd\n" + kEntryA + "; ElecbyteSnd 2.1\n; 1 sounds\n; cli\n" + kEnd);
    th::Files expected = th::snapshot(dir.path);
    // Mirrors the summary in the listing above: version 2.1 and the comment "cli". The two must be
    // changed together.
    th::SndLayout header = commented("cli", 2, 1);
    // For most error and help cases the list is empty, and the expected state is then the one from
    // before the run.
    for (const std::string& name : c.created)
        expected[name] = th::make_snd({{1, 2, kWavA}}, header);

    th::RunResult r = guarded_pack(c.args, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    expect_files(th::snapshot(dir.path), expected);
}

const std::string kUnknownX = "Error: Unknown option '-x'.\n\n";
const std::string kRate =
    "Error: Incorrect parameter for the -r option: a rate from 8000 to 48000 Hz.\n";
const std::string kBits = "Error: Incorrect parameter for the -b option: 8 or 16 bits.\n";
const std::string kThreads =
    "Error: Incorrect parameter for the -j option: a number of threads from 1 to 64.\n";

// Ends with a line feed, so several warnings can be joined to one expected text. An empty argument
// leaves two blanks before "is".
std::string ignored_listing(const std::string& argument) {
    return "Warning: Only one listing is processed per run; " + argument + " is ignored.\n";
}

INSTANTIATE_TEST_SUITE_P(
    Pack, PackCli,
    testing::Values(
        CliCase{"Version", {"-v"}, 0, kBanner, "", {}},
        CliCase{"Help", {"-h"}, 0, kBanner + kPackUsage, "", {}},
        CliCase{"LongVersion", {"--version"}, 0, kBanner, "", {}},
        CliCase{"LongHelp", {"--help"}, 0, kBanner + kPackUsage, "", {}},
        CliCase{"LongHelpAfterListing", {"list.txt", "--help"}, 0, kBanner + kPackUsage, "", {}},
        CliCase{"LongVersionBeforeUnknownOption", {"--version", "-x"}, 0, kBanner, "", {}},
        CliCase{"UnknownOptionBeforeLongHelp", {"-x", "--help"}, 1, kPackUsage, kUnknownX, {}},
        CliCase{"LongOptionsAreExact",
                {"--Help", "list.txt"},
                1,
                kPackUsage,
                "Error: Unknown option '--Help'.\n\n",
                {}},
        CliCase{"NoArguments", {}, 0, kBanner + kPackUsage, "", {}},
        CliCase{"VersionAfterListing", {"list.txt", "-v"}, 0, kBanner, "", {}},
        CliCase{"HelpAfterListing", {"list.txt", "-h"}, 0, kBanner + kPackUsage, "", {}},
        CliCase{"VersionBeforeUnknownOption", {"-v", "-x"}, 0, kBanner, "", {}},
        CliCase{"UnknownOption", {"-x", "list.txt"}, 1, kPackUsage, kUnknownX, {}},
        CliCase{"UnknownOptionAfterListing", {"list.txt", "-x"}, 1, kPackUsage, kUnknownX, {}},
        CliCase{"UnknownOptionBeforeHelp", {"-x", "-h"}, 1, kPackUsage, kUnknownX, {}},
        CliCase{"LongOption",
                {"--output", "y.snd", "list.txt"},
                1,
                kPackUsage,
                "Error: Unknown option '--output'.\n\n",
                {}},
        CliCase{"LoneDash", {"-", "list.txt"}, 1, kPackUsage, "Error: Unknown option '-'.\n\n", {}},
        CliCase{"HalvornOption",
                {"-i", "list.txt"},
                1,
                kPackUsage,
                "Error: Unknown option '-i'.\n\n",
                {}},
        CliCase{"OutputWithoutParameter",
                {"list.txt", "-o"},
                1,
                "",
                "Error: Missing parameter for the -o option.\n",
                {}},
        CliCase{"OutputWithOptionAsParameter",
                {"-o", "-v", "list.txt"},
                1,
                "",
                "Error: Incorrect parameter for the -o option.\n",
                {}},
        CliCase{"ArchiveLine", {"list.txt"}, 0, "", "", {"y.snd"}},
        CliCase{"ReplaceWithNothingToReplace", {"-f", "list.txt"}, 0, "", "", {"y.snd"}},
        CliCase{"Output", {"-o", "z.snd", "list.txt"}, 0, "", "", {"z.snd"}},
        CliCase{"OutputAfterListing", {"list.txt", "-o", "z.snd"}, 0, "", "", {"z.snd"}},
        CliCase{"RepeatedOutputKeepsTheFirst",
                {"-o", "first.snd", "-o", "second.snd", "list.txt"},
                0,
                "",
                "",
                {"first.snd"}},
        // The second -o still takes its parameter: no listing is left.
        CliCase{"RepeatedOutputTakesItsParameter",
                {"-o", "first.snd", "-o", "list.txt"},
                0,
                kBanner + kPackUsage,
                "",
                {}},
        // Every free-standing argument after the listing's name is ignored,
        // with a warning each, in command-line order, before the listing is read.
        CliCase{"SecondListingIgnored",
                {"list.txt", "other.txt"},
                0,
                "",
                ignored_listing("other.txt"),
                {"y.snd"}},
        CliCase{"IgnoredInCommandLineOrder",
                {"list.txt", "b.txt", "-f", "list.txt", "a.txt"},
                0,
                "",
                ignored_listing("b.txt") + ignored_listing("list.txt") + ignored_listing("a.txt"),
                {"y.snd"}},
        CliCase{"IgnoredAfterTheOutputParameter",
                {"list.txt", "-o", "z.snd", "other.txt"},
                0,
                "",
                ignored_listing("other.txt"),
                {"z.snd"}},
        CliCase{"IgnoredEmptyArgument", {"list.txt", ""}, 0, "", ignored_listing(""), {"y.snd"}},
        CliCase{"IgnoredUnderQuiet",
                {"-q", "list.txt", "other.txt"},
                0,
                "",
                ignored_listing("other.txt"),
                {"y.snd"}},
        CliCase{"IgnoredBeforeTheListingError",
                {"missing.txt", "list.txt"},
                1,
                "",
                ignored_listing("list.txt") +
                    "Error: Can't read listing file missing.txt: No such file or directory.\n",
                {}},
        CliCase{"EmptyOutputName",
                {"-o", "", "list.txt"},
                1,
                "",
                "Error: Can't create archive : No such file or directory.\n",
                {}},
        // The numbers of the conversion options are judged where they stand,
        // in any build: the first faulty argument decides the message, and
        // one that begins with "-" draws the range too.
        CliCase{"FirstFaultyNumberDecides", {"-b", "3", "-r", "100", "list.txt"}, 1, "", kBits, {}},
        CliCase{
            "FaultyNumberBeforeUnknownOption", {"-r", "100", "-Z", "list.txt"}, 1, "", kRate, {}},
        CliCase{"FaultyNumberBeforeVersion", {"-r", "5", "-v"}, 1, "", kRate, {}},
        CliCase{"VersionBeforeFaultyNumber", {"-v", "-r", "5"}, 0, kBanner, "", {}},
        CliCase{"NegativeRate", {"-r", "-8000", "list.txt"}, 1, "", kRate, {}},
        CliCase{"NegativeBits", {"list.txt", "-b", "-16"}, 1, "", kBits, {}},
        CliCase{"NegativeThreads", {"-j", "-1", "list.txt"}, 1, "", kThreads, {}},
        CliCase{"OptionAsRate", {"-r", "-v", "list.txt"}, 1, "", kRate, {}},
        CliCase{"RateWithoutParameter",
                {"list.txt", "-r"},
                1,
                "",
                "Error: Missing parameter for the -r option.\n",
                {}}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// ---- Unit tests: numbers -------------------------------------------------------------------

constexpr TNumberParse kParsed = TNumberParse::parsed;
// Short names for the table below. Malformed means that the text is not a decimal number at all,
// whatever its length.
constexpr TNumberParse kMalformed = TNumberParse::malformed;
// A number of correct form whose value does not fit. The distinction matters to the user, who gets
// a different message for each.
constexpr TNumberParse kOutOfRange = TNumberParse::out_of_range;

struct NumberCase {
    // A string and not a literal pointer, because one case has a zero byte inside that must count
    // as part of the text.
    std::string text;
    TNumberParse result;
    uint32_t value;  // when parsed
};

std::ostream& operator<<(std::ostream& os, const NumberCase& c) {
    // The quotes make blanks and the empty text visible in a report.
    return os << '"' << c.text << '"';
}

class PackParseNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(PackParseNumber, ResultAndValue) {
    const NumberCase& c = GetParam();
    // A value that no case of the table expects, so a parse that claims success without storing a
    // number fails.
    uint32_t value = 12345;
    EXPECT_EQ(parse_number(c.text, value), c.result);
    // After a refusal the content of `value` is left open, and callers must not use it.
    if (c.result == TNumberParse::parsed) {
        EXPECT_EQ(value, c.value);
    }
}

// Negative numbers wrap to their unsigned 32-bit form: -2147483647 gives 0x80000001. Leading zeros
// do not count towards the size, so a long row of zeros before 4294967295 is still accepted. The
// function itself takes neither blanks nor a carriage return, so a caller has to remove those
// first.
INSTANTIATE_TEST_SUITE_P(
    Pack, PackParseNumber,
    testing::Values(
        NumberCase{"0", kParsed, 0}, NumberCase{"7", kParsed, 7}, NumberCase{"007", kParsed, 7},
        NumberCase{"-0", kParsed, 0}, NumberCase{"-1", kParsed, 0xFFFFFFFFu},
        NumberCase{"2147483647", kParsed, 0x7FFFFFFFu},
        NumberCase{"2147483648", kParsed, 0x80000000u},
        NumberCase{"4294967295", kParsed, 0xFFFFFFFFu},
        NumberCase{"-2147483648", kParsed, 0x80000000u},
        NumberCase{"-2147483647", kParsed, 0x80000001u},
        NumberCase{"00000000000000000000004294967295", kParsed, 0xFFFFFFFFu},
        NumberCase{"4294967296", kOutOfRange, 0}, NumberCase{"-2147483649", kOutOfRange, 0},
        NumberCase{"-4294967295", kOutOfRange, 0},
        NumberCase{"18446744073709551616", kOutOfRange, 0},
        NumberCase{"18446744073709551615", kOutOfRange, 0},
        NumberCase{std::string(100, '9'), kOutOfRange, 0}, NumberCase{"", kMalformed, 0},
        NumberCase{"-", kMalformed, 0}, NumberCase{"+1", kMalformed, 0},
        NumberCase{"1.5", kMalformed, 0}, NumberCase{" 1", kMalformed, 0},
        NumberCase{"1 ", kMalformed, 0}, NumberCase{"0x10", kMalformed, 0},
        NumberCase{"12\r", kMalformed, 0}, NumberCase{"--1", kMalformed, 0},
        NumberCase{"1-", kMalformed, 0}, NumberCase{"1e3", kMalformed, 0},
        NumberCase{"99999999999999999999x", kMalformed, 0}, NumberCase{"1\0"s, kMalformed, 0}));

// ---- Unit tests: the listing's summary and comment ------------------------------------------

struct SummaryCase {
    const char* name;
    std::string after;  // the lines after the one entry "a.snd\nw.wav\n1\n2\n"
    uint16_t high;
    uint16_t low;
    std::string comment;
    // Line numbers start at 1, which leaves 0 free to mean that the parse must succeed.
    size_t error_line = 0;  // 0: parsed
    std::string message = std::string();
};

std::ostream& operator<<(std::ostream& os, const SummaryCase& c) { return os << c.name; }

class PackListingSummary : public testing::TestWithParam<SummaryCase> {};

// Calls the parser directly, without files or processes, which makes room for many small
// variations of the summary.
TEST_P(PackListingSummary, VersionAndComment) {
    const SummaryCase& c = GetParam();
    TListing listing;
    // The parser reads its input from this field of the listing, so the text has to be in place
    // before the call.
    listing.text = "a.snd\nw.wav\n1\n2\n" + c.after;
    TListingError error;
    bool ok = parse_listing(listing, error);
    if (c.error_line != 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.line, c.error_line);
        EXPECT_EQ(error.message, c.message);
        // After a failed parse only the error counts. The version and comment in the listing are
        // not examined, which is why those columns hold fillers in the error cases.
        return;
    }
    ASSERT_TRUE(ok) << error.line << ": " << error.message;
    EXPECT_EQ(listing.version_high, c.high);
    EXPECT_EQ(listing.version_low, c.low);
    EXPECT_EQ(listing.comment, c.comment);
    // However the lines after the entry are read, none of them may turn into a second entry.
    ASSERT_EQ(listing.entries.size(), 1u);
}

// The count has to be well formed and in range, but it need not agree with the entries: cases with
// 0 or 4294967295 sounds also pass with a single entry.
const std::string kOneSound = "; 1 sounds\n";

INSTANTIATE_TEST_SUITE_P(
    Pack, PackListingSummary,
    testing::Values(
        SummaryCase{"NoSummary", "", 1, 0, ""},
        SummaryCase{"CommentLinesButNoSummary", "; a\n; b\n", 1, 0, ""},
        SummaryCase{"SummaryWithoutComment", "; ElecbyteSnd 4.0\n" + kOneSound + kEnd, 4, 0, ""},
        SummaryCase{"CommentLines", "; ElecbyteSnd 4.0\n" + kOneSound + "; one\n; two\n" + kEnd, 4,
                    0, "one\ntwo"},
        SummaryCase{"DetailsBeforeTheSummary",
                    "; /tmp/x.snd\n; Extracted with Halvorn version " +
                        std::string(HALVORN_VERSION) +
                        "\n;\t- Create WAV files\n;\n; ElecbyteSnd 2.1\n" + kOneSound + kEnd,
                    2, 1, ""},
        SummaryCase{"VersionBounds", "; ElecbyteSnd 65535.65535\n; 4294967295 sounds\n" + kEnd,
                    65535, 65535, ""},
        SummaryCase{"VersionZero", "; ElecbyteSnd 0.0\n; 0 sounds\n" + kEnd, 0, 0, ""},
        SummaryCase{"VersionWithLeadingZeros", "; ElecbyteSnd 007.010\n; 01 sounds\n" + kEnd, 7, 10,
                    ""},
        // A version line not followed by a count line is a comment line,
        // and then no end line is needed.
        SummaryCase{"VersionWithoutCount", "; ElecbyteSnd 4.0\n; one\n", 1, 0, ""},
        SummaryCase{"VersionOutOfRangeWithoutCount", "; ElecbyteSnd 65536.0\n; one\n", 1, 0, ""},
        SummaryCase{"FirstPairCounts",
                    "; ElecbyteSnd 4.0\n; x\n; ElecbyteSnd 2.3\n" + kOneSound +
                        "; ElecbyteSnd 9.9\n; 5 sounds\n" + kEnd,
                    2, 3, "ElecbyteSnd 9.9\n5 sounds"},
        SummaryCase{"VersionWithoutDot", "; ElecbyteSnd 2\n" + kOneSound, 1, 0, ""},
        SummaryCase{"VersionWithoutLow", "; ElecbyteSnd 2.\n" + kOneSound, 1, 0, ""},
        SummaryCase{"VersionWithoutHigh", "; ElecbyteSnd .3\n" + kOneSound, 1, 0, ""},
        SummaryCase{"VersionWithSign", "; ElecbyteSnd +2.3\n" + kOneSound, 1, 0, ""},
        SummaryCase{"VersionWithTrailingSpace", "; ElecbyteSnd 2.3 \n" + kOneSound, 1, 0, ""},
        SummaryCase{"VersionWithTwoSpaces", "; ElecbyteSnd  2.3\n" + kOneSound, 1, 0, ""},
        SummaryCase{"VersionWithThreeNumbers", "; ElecbyteSnd 2.3.4\n" + kOneSound, 1, 0, ""},
        SummaryCase{"VersionWithoutSpaceAfterSemicolon", ";ElecbyteSnd 2.3\n" + kOneSound, 1, 0,
                    ""},
        SummaryCase{"VersionInLowerCase", "; elecbytesnd 2.3\n" + kOneSound, 1, 0, ""},
        SummaryCase{"CountSingular", "; ElecbyteSnd 2.3\n; 1 sound\n", 1, 0, ""},
        SummaryCase{"CountNegative", "; ElecbyteSnd 2.3\n; -1 sounds\n", 1, 0, ""},
        SummaryCase{"CountWithTwoSpaces", "; ElecbyteSnd 2.3\n;  1 sounds\n", 1, 0, ""},
        SummaryCase{"CountWithTrailingSpace", "; ElecbyteSnd 2.3\n; 1 sounds \n", 1, 0, ""},
        SummaryCase{"CountWithoutNumber", "; ElecbyteSnd 2.3\n; sounds\n", 1, 0, ""},
        // Comment lines: "; " lines only, the last end line closes them.
        SummaryCase{"EmptyCommentLine", "; ElecbyteSnd 1.0\n" + kOneSound + "; a\n; \n; b\n" + kEnd,
                    1, 0, "a\n\nb"},
        SummaryCase{"LinesWithoutTheSpaceSkipped",
                    "; ElecbyteSnd 1.0\n" + kOneSound + "; a\n;\n;b\n;\tc\n; d\n" + kEnd, 1, 0,
                    "a\nd"},
        SummaryCase{
            "LastEndLineCloses",
            "; ElecbyteSnd 1.0\n" + kOneSound + "; a\n" + kEnd + "; b\n" + kEnd + "; after\n", 1, 0,
            "a\nEnd of output text\nb"},
        SummaryCase{"Comment488Bytes",
                    "; ElecbyteSnd 1.0\n" + kOneSound + "; " + std::string(300, 'a') + "\n; " +
                        std::string(187, 'b') + "\n" + kEnd,
                    1, 0, std::string(300, 'a') + "\n" + std::string(187, 'b')},
        SummaryCase{"LongAndZeroAfterTheEndIgnored",
                    "; ElecbyteSnd 1.0\n" + kOneSound + "; a\n" + kEnd + "; " +
                        std::string(600, 'x') + "\n; \0\n"s,
                    1, 0, "a"},
        SummaryCase{"NoFinalLineFeed",
                    "; ElecbyteSnd 3.0\n" + kOneSound + "; a\n; End of output text", 3, 0, "a"},
        SummaryCase{
            "VersionOutOfRange", "; ElecbyteSnd 1.99999999999999999999\n" + kOneSound + kEnd, 0, 0,
            "", 5,
            "Version number out of range (0 to 65535) in \"; ElecbyteSnd 1.99999999999999999999\""},
        SummaryCase{
            "CountOutOfRange", "; ElecbyteSnd 1.0\n; 99999999999999999999 sounds\n" + kEnd, 0, 0,
            "", 6,
            "Sound count out of range (0 to 4294967295) in \"; 99999999999999999999 sounds\""},
        SummaryCase{"CommentOf489Bytes",
                    "; ElecbyteSnd 1.0\n" + kOneSound + "; a\n; " + std::string(300, 'a') + "\n; " +
                        std::string(186, 'b') + "\n" + kEnd,
                    0, 0, "", 9,
                    "The archive comment is longer than 488 bytes (489 bytes up to this line)"},
        SummaryCase{"ZeroByteInComment", "; ElecbyteSnd 1.0\n" + kOneSound + "; a\n; \0\n"s + kEnd,
                    0, 0, "", 8, "Zero byte in the archive comment"},
        SummaryCase{"MissingEnd", "; ElecbyteSnd 1.0\n" + kOneSound + "; a\n", 0, 0, "", 8,
                    "Missing \"; End of output text\" after the archive comment"},
        SummaryCase{"EndOnlyBeforeTheSummary", kEnd + "; ElecbyteSnd 1.0\n" + kOneSound, 0, 0, "",
                    8, "Missing \"; End of output text\" after the archive comment"}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

// A summary before the last entry is no summary: the version stays 1.0 and
// no end line is needed.
TEST(PackListing, SummaryBeforeTheLastEntryIsIgnored) {
    TListing listing;
    // The summary stands between the archive name and the only entry, as it would after entries
    // were added below an old summary. It has no end line, which would be an error if the summary
    // counted.
    listing.text = "a.snd\n; ElecbyteSnd 2.3\n; 1 sounds\n; c\nw.wav\n1\n2\n";
    TListingError error;
    ASSERT_TRUE(parse_listing(listing, error)) << error.line << ": " << error.message;
    EXPECT_EQ(listing.version_high, 1);
    EXPECT_EQ(listing.version_low, 0);
    EXPECT_EQ(listing.comment, "");
}

// Comment lines anywhere, paths as written, numbers read as unsigned.
TEST(PackListing, EntriesWithTheirLines) {
    TListing listing;
    listing.text =
        "; top\n; \0\na.snd\n; between\n sp ace.wav\n;\n-1\n;x\n-2147483648\nb\r.wav\n4294967295\n0"s;
    TListingError error;
    ASSERT_TRUE(parse_listing(listing, error)) << error.line << ": " << error.message;
    EXPECT_EQ(listing.archive, "a.snd");
    // Line numbers count all the lines of the text, comments too, so a message leads the user to
    // the right place in an editor.
    EXPECT_EQ(listing.archive_line, 3u);
    ASSERT_EQ(listing.entries.size(), 2u);
    // The leading blank belongs to the path. Trimming it would look for another file.
    EXPECT_EQ(listing.entries[0].path, " sp ace.wav");
    EXPECT_EQ(listing.entries[0].line, 5u);
    EXPECT_EQ(listing.entries[0].group, 0xFFFFFFFFu);
    EXPECT_EQ(listing.entries[0].sample, 0x80000000u);
    // The carriage return is not followed by a line feed, so it is part of the name.
    EXPECT_EQ(listing.entries[1].path, "b\r.wav");
    EXPECT_EQ(listing.entries[1].line, 10u);
    EXPECT_EQ(listing.entries[1].group, 0xFFFFFFFFu);
    EXPECT_EQ(listing.entries[1].sample, 0u);
}

// The listing is parsed afresh: what an earlier parse left is not kept.
TEST(PackListing, SecondParseStartsAfresh) {
    TListing listing;
    TListingError error;
    // Fills the version, the comment and the entries with values that are not the defaults, so
    // anything kept by the second parse would show.
    listing.text = "a.snd\nw.wav\n1\n2\n; ElecbyteSnd 4.0\n; 1 sounds\n; c\n" + kEnd;
    ASSERT_TRUE(parse_listing(listing, error));
    // An archive name alone is a valid listing and describes an archive without sounds.
    listing.text = "b.snd\n";
    ASSERT_TRUE(parse_listing(listing, error));
    EXPECT_EQ(listing.archive, "b.snd");
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_EQ(listing.version_high, 1);
    EXPECT_EQ(listing.comment, "");
}

// The listing's directory when the listing is in the root directory, which
// no run of the tool can show.
TEST(PackPaths, DirectoryOfAndPathIn) {
    // A name without a slash gives "." and not an empty text, so the result can be used as a
    // directory. In the root the slash itself must stay, because an empty result would mean
    // something else.
    EXPECT_EQ(directory_of("list.txt"), ".");
    EXPECT_EQ(directory_of("/list.txt"), "/");
    EXPECT_EQ(directory_of("/a/b/list.txt"), "/a/b");
    EXPECT_EQ(directory_of("a/"), "a");
    // No second slash is added when the directory already ends in one, and an absolute path is
    // returned as it is, whatever the directory.
    EXPECT_EQ(path_in("/", "x.wav"), "/x.wav");
    EXPECT_EQ(path_in("/a", "x.wav"), "/a/x.wav");
    EXPECT_EQ(path_in("a/", "x.wav"), "a/x.wav");
    EXPECT_EQ(path_in("/a", "/b/x.wav"), "/b/x.wav");
}

// ---- Unit tests: the archive file ------------------------------------------------------

const std::string kBytes = "the archive's bytes";

bool write_bytes(int fd, const std::string& bytes) {
    // A short write counts as a failure and is not continued. For the few bytes written here one
    // call is enough.
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// false: unnamed files are not allowed, the named temporary file is used.
class PackArchiveFile : public testing::TestWithParam<bool> {};

std::string allow_name(const testing::TestParamInfo<bool>& info) {
    // The first name says "allowed" because the file system may not support unnamed files, and
    // archive_create then uses a named one.
    return info.param ? "UnnamedAllowed" : "NamedOnly";
}

TEST_P(PackArchiveFile, NamedOnlyOnCommit) {
    const bool allow_unnamed = GetParam();
    th::ScratchDir dir;
    const std::string archive = dir / "y.snd";
    TArchiveFile file;
    const TOsResult created = archive_create(file, archive, allow_unnamed);
    ASSERT_TRUE(created.ok()) << std::strerror(created.error);
    EXPECT_GE(file.fd.fd, 0);
    EXPECT_EQ(file.directory, dir.path);
    if (allow_unnamed) {
        if (!file.temporary.empty()) {
            archive_discard(file);
            GTEST_SKIP() << "no unnamed files in " << dir.path;
        }
        EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>());
    } else {
        const std::string prefix = dir / ".halvorn-pack.";
        EXPECT_EQ(file.temporary.compare(0, prefix.size(), prefix), 0) << file.temporary;
        EXPECT_EQ(file.temporary.size(), prefix.size() + 6) << file.temporary;
        EXPECT_EQ(th::list_dir(dir.path),
                  std::vector<std::string>{file.temporary.substr(dir.path.size() + 1)});
    }
    ASSERT_TRUE(write_bytes(file.fd.fd, kBytes));
    const TCommitted committed = archive_commit(file, archive, false);
    ASSERT_EQ(committed.end, TCommit::done) << std::strerror(committed.error);
    EXPECT_EQ(file.fd.fd, -1);
    EXPECT_EQ(file.temporary, "");
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"y.snd"});
    EXPECT_EQ(th::read_file(archive), kBytes);
}

TEST_P(PackArchiveFile, DiscardLeavesNothing) {
    th::ScratchDir dir;
    TArchiveFile file;
    ASSERT_TRUE(archive_create(file, dir / "y.snd", GetParam()).ok());
    ASSERT_TRUE(write_bytes(file.fd.fd, kBytes));
    archive_discard(file);
    EXPECT_EQ(file.fd.fd, -1);
    EXPECT_EQ(file.temporary, "");
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>());
}

TEST_P(PackArchiveFile, DirectoryMissing) {
    th::ScratchDir dir;
    TArchiveFile file;
    errno = 0;
    EXPECT_EQ(archive_create(file, dir / "none/y.snd", GetParam()).error, ENOENT);
    EXPECT_EQ(file.fd.fd, -1);
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>());
}

// A file, a directory or a symbolic link of the archive's name, even one
// that appears after the file was created: without replace the commit fails
// with EEXIST; with it, the archive takes the place of a file or a link (the
// link's target is left alone) but not of a directory. Either way nothing
// else is left behind.
TEST_P(PackArchiveFile, CommitOverAnExistingName) {
    struct Existing {
        const char* what;
        void (*make)(const std::string& dir);
        bool replaced;  // with replace
    };
    const Existing existing[] = {
        {"nothing", [](const std::string&) {}, true},
        {"regular file", [](const std::string& dir) { th::write_file(dir + "/y.snd", "old"); },
         true},
        {"directory",
         [](const std::string& dir) {
             th::make_dir(dir + "/y.snd");
             th::write_file(dir + "/y.snd/inside", "kept");
         },
         false},
        {"dangling symbolic link",
         [](const std::string& dir) {
             ASSERT_EQ(symlink("target.snd", (dir + "/y.snd").c_str()), 0);
         },
         true},
        {"symbolic link to a file",
         [](const std::string& dir) {
             th::write_file(dir + "/target.snd", "old");
             ASSERT_EQ(symlink("target.snd", (dir + "/y.snd").c_str()), 0);
         },
         true},
    };
    for (bool replace : {false, true}) {
        for (const Existing& e : existing) {
            SCOPED_TRACE(std::string(e.what) + (replace ? ", replace" : ""));
            th::ScratchDir dir;
            TArchiveFile file;
            ASSERT_TRUE(archive_create(file, dir / "y.snd", GetParam()).ok());
            ASSERT_TRUE(write_bytes(file.fd.fd, kBytes));
            e.make(dir.path);
            th::Files expected;
            for (const auto& entry : th::snapshot(dir.path))
                if (file.temporary.empty() || dir / entry.first != file.temporary)
                    expected.insert(entry);
            const bool free_name = expected.count("y.snd") == 0;
            const bool replaced = free_name || (replace && e.replaced);
            if (replaced) expected["y.snd"] = kBytes;
            const TCommitted committed = archive_commit(file, dir / "y.snd", replace);
            EXPECT_EQ(committed.end, replaced ? TCommit::done : TCommit::failed)
                << std::strerror(committed.error);
            if (!replace && !free_name) {
                EXPECT_EQ(committed.error, EEXIST);
            }
            EXPECT_EQ(file.fd.fd, -1);
            EXPECT_EQ(file.temporary, "");
            expect_files(th::snapshot(dir.path), expected);
        }
    }
}

// Runs each test of the class twice, first with named temporaries only and then with unnamed ones
// allowed.
INSTANTIATE_TEST_SUITE_P(Pack, PackArchiveFile, testing::Bool(), allow_name);

}  // namespace
