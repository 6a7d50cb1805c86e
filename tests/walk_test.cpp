// The SND walk and WAV extraction, seen from outside: signature and version
// checks, how the chain of sub-headers is followed and where it ends, and
// what -i and -d write to disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using th::Found;
using th::Listed;
using th::make_listing;

// The listing of a.snd with the given version and no sound.
std::string empty_listing(uint16_t version_high, uint16_t version_low) {
    // The default frame supplies the rest of the listing, so the two version numbers are what sets
    // one expected text apart from another. A file too short to hold a version is listed as 0 and
    // 0, which the eleven-byte case relies on.
    th::ListingFrame frame;
    frame.version_high = version_high;
    frame.version_low = version_low;
    return make_listing({}, frame);
}

// Sound data that differs from sound to sound and holds the bytes a text
// mode or a string copy would damage (zero, CR, LF, 0xFF).
std::string noise(size_t n, uint32_t seed) {
    // The result depends on n and seed alone, so a test can build the same bytes again for its
    // expected value.
    std::string s(n, '\0');
    // Multiplying by a large odd constant spreads neighbouring seeds such as 1, 2 and 3 far apart
    // before the first step of the generator.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period; the lowest one merely alternates.
        s[i] = static_cast<char>(x >> 24);
    }
    // Brace initialisation adds no closing zero, so sizeof gives 5, the number of special bytes.
    const char specials[] = {'\0', '\r', '\n', '\xff', '\x1a'};
    // The special bytes overwrite the start, cut to n for shorter strings: noise(1, seed) is a
    // single zero byte and noise(5, seed) is the five specials whatever the seed. Sounds of equal
    // length therefore differ from their sixth byte on, and two short ones do not differ at all.
    for (size_t i = 0; i < n && i < sizeof specials; ++i) s[i] = specials[i];
    return s;
}

// The text holds the file name as given on the command line, so a test that compares with it has
// to call its input a.snd and run in that file's directory.
const char kNotSnd[] = "Error: The file a.snd is not a Mugen SND file.\n";

// ---- Signature ------------------------------------------------------------------

enum class Verdict { accepted, refused };

struct SignatureCase {
    const char* name;
    // The whole content of a.snd, zeros included, which is why it is a std::string and why
    // literals with a zero inside need an explicit length.
    std::string bytes;
    Verdict verdict;
    // Not consulted for a refused case: the test then demands an empty standard output by itself.
    std::string out;  // the listing when accepted
};

std::vector<SignatureCase> signature_cases() {
    std::string twelfth = th::make_snd({});
    // "ElecbyteSnd" fills the indexes 0 to 10, so index 11 is the zero that closes the signature.
    // A file that ends before this byte is accepted, but one that has another value there is
    // refused.
    twelfth[11] = 'X';
    std::string lower = th::make_snd({});
    lower[0] = 'e';
    std::string early_zero = th::make_snd({});
    // Index 8 is the S of "Snd". A comparison that stopped at the first zero would see just
    // "Elecbyte" here, so this case asks that all the signature bytes be compared.
    early_zero[8] = '\0';  // "Elecbyte" then a zero
    std::string riff = th::make_wav();
    return {
        {"HeaderOnly", th::make_snd({}), Verdict::accepted, empty_listing(1, 0)},
        {"JustTheElevenBytes", "ElecbyteSnd", Verdict::accepted, empty_listing(0, 0)},
        {"SignatureAndItsZero", std::string("ElecbyteSnd\0", 12), Verdict::accepted,
         empty_listing(0, 0)},
        {"TwelfthByteNotZero", twelfth, Verdict::refused, ""},
        {"LowerCaseFirstLetter", lower, Verdict::refused, ""},
        {"ZeroInsideSignature", early_zero, Verdict::refused, ""},
        {"TenBytes", "ElecbyteSn", Verdict::refused, ""},
        {"EmptyFile", "", Verdict::refused, ""},
        {"WavFile", riff, Verdict::refused, ""},
    };
}

// GoogleTest finds this overload by the type's namespace and uses it wherever it prints the
// parameter; without it the struct would be shown as a dump of its raw bytes.
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class SignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTest, AcceptsOnlyElecbyteSndWithItsZero) {
    const SignatureCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", c.bytes);
    // The run uses -i although no case holds a sound, so the directory check at the end also shows
    // that extraction mode creates no stray file, whichever the verdict.
    th::RunResult r = th::run_halvorn({"-i", "a.snd"}, dir.path);
    if (c.verdict == Verdict::accepted) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kNotSnd);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"a.snd"});
}

// The name becomes the last part of the test's name. GoogleTest wants it unique within the suite
// and made of letters, digits and underscores, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Walk, SignatureTest, ::testing::ValuesIn(signature_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WalkFailure, NotSndWithDiagnosticsFileGoesToTheFileAndAborts) {
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", "RIFF and not an SND archive");
    // With -w the error text moves from standard error to diag.txt, and standard error keeps just
    // the abort message. The exit status stays 1, as it is without -w.
    th::RunResult r = th::run_halvorn({"-w", "diag.txt", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, th::kAbort);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(th::read_file(dir / "diag.txt"), kNotSnd);
}

TEST(WalkFailure, MissingSndFileFailsWithStatusOne) {
    th::ScratchDir dir;
    // The name in the message is the argument as typed. The directory starts out empty, so the
    // last check also catches an output file made before the input was opened.
    th::RunResult r = th::run_halvorn({"nothere.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Can't open specified input file nothere.snd.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(th::list_dir(dir.path).empty());
}

// ---- Version ----------------------------------------------------------------------

enum class Warning { none, given };

struct VersionCase {
    const char* name;
    uint16_t high;
    uint16_t low;
    Warning warning;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

// Two sounds follow the header so that a run which stopped at the warning would show in the
// listing and in the missing second file. The exit status is 0 with or without the warning.
TEST_P(VersionTest, WarnsOnlyFor256And256AndGoesOn) {
    const VersionCase& c = GetParam();
    th::ScratchDir dir;
    th::SndLayout layout;
    layout.version_high = c.high;
    layout.version_low = c.low;
    std::string wav = th::make_wav();
    th::write_file(dir / "a.snd", th::make_snd({{1, 2, wav}, {3, 4, wav}}, layout));
    th::RunResult r = th::run_halvorn({"-i", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.warning == Warning::given
                         ? "Warning: Incorrect number version in the SND header. Ignoring.\n"
                         : "");
    th::ListingFrame frame;
    frame.nb_sounds = 2;
    frame.version_high = c.high;
    frame.version_low = c.low;
    // A WAV name is the group and then the sample, each padded with zeros to five digits: group 1,
    // sample 2 gives 00001 and 00002, hence 0000100002.wav.
    EXPECT_EQ(r.out, make_listing({{"0000100002.wav", 1, 2}, {"0000300004.wav", 3, 4}}, frame));
    // The second sound is the one compared, as reaching it takes a step along the chain after the
    // version check.
    EXPECT_EQ(th::read_file(dir / "0000300004.wav"), wav);
}

// The cases with 256 in one field show that both fields must match, and 65535 in both shows that
// the test is for equality and not for large values.
INSTANTIATE_TEST_SUITE_P(Walk, VersionTest,
                         ::testing::Values(VersionCase{"OneZero", 1, 0, Warning::none},
                                           VersionCase{"ZeroOne", 0, 1, Warning::none},
                                           VersionCase{"ZeroZero", 0, 0, Warning::none},
                                           VersionCase{"High256", 256, 0, Warning::none},
                                           VersionCase{"Low256", 1, 256, Warning::none},
                                           VersionCase{"Both256", 256, 256, Warning::given},
                                           VersionCase{"Both65535", 65535, 65535, Warning::none}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Chain walking --------------------------------------------------------------------

struct ChainCase {
    const char* name;
    std::string snd;
    // Kept apart from sounds.size() because the program prints the header's count as it stands,
    // even where the chain holds more or fewer sounds.
    uint32_t nb;  // the count printed from the header
    // In the order of the chain, which is the order of the listing, with the bytes each extracted
    // file must hold.
    std::vector<Found> sounds;
    // The default lets cases that expect a silent run leave the field out. The same text is
    // expected with and without -i.
    std::string err = "";  // the warnings of the run
};

std::vector<ChainCase> chain_cases() {
    std::vector<ChainCase> cases;
    // The three lengths differ, so a sound written under another's name shows up by size alone.
    // The 5 bytes of c are the ones counted in the warning for a last next offset of zero.
    const std::string a = noise(300, 1), b = noise(77, 2), c = noise(5, 3);
    const std::vector<th::Sound> abc = {{1, 1, a}, {2, 2, b}, {3, 3, c}};
    const std::vector<Found> found_abc = {
        {"0000100001.wav", 1, 1, a}, {"0000200002.wav", 2, 2, b}, {"0000300003.wav", 3, 3, c}};
    const std::vector<Found> found_ab(found_abc.begin(), found_abc.begin() + 2);

    cases.push_back({"LastNextAtEndOfFile", th::make_snd(abc), 3, found_abc});
    // A sub-header opens with its next offset, so writing four bytes at the sub-header's own
    // offset changes that field and nothing else.
    const size_t last_offset = th::subheader_offsets(abc)[2];
    {
        std::string s = th::make_snd(abc);
        // Zero marks the sub-header itself as the end of the chain and not as a last sound. C is
        // dropped although its data is in the file, and the loss is reported; the count from the
        // header stays 3.
        th::put_u32(s, last_offset, 0);
        cases.push_back({"LastNextZeroIsNoSound", s, 3, found_ab,
                         "Warning: The sub-header at offset " + std::to_string(last_offset) +
                             " ends the chain and its 5 bytes of sound data are not extracted.\n"});
    }
    struct Beyond {
        const char* name;
        uint32_t next;
    };
    const uint32_t size = static_cast<uint32_t>(th::make_snd(abc).size());
    // Unlike zero, a next offset past the end still leaves its own sub-header a sound: C is
    // extracted and the walk then ends without a warning. The last two values would be negative if
    // read as signed 32-bit numbers, and a signed comparison with the file size would take them
    // for offsets inside the file.
    for (Beyond bey :
         {Beyond{"LastNextJustBeyondEnd", size + 1}, Beyond{"LastNextFarBeyondEnd", 0x7FFFFFFFu},
          Beyond{"LastNextAt2Pow31", 0x80000000u}, Beyond{"LastNextAt2Pow32Minus1", 0xFFFFFFFFu}}) {
        std::string s = th::make_snd(abc);
        th::put_u32(s, last_offset, bey.next);
        cases.push_back({bey.name, s, 3, found_abc});
    }
    {
        // B's next points at a sub-header that ends exactly at the end of the
        // file: it is a sound with no data, although its file_length says 50.
        std::vector<th::Sound> ab = {{1, 1, a}, {2, 2, b}};
        std::string s = th::make_snd(ab);
        // Offset 16 holds the header's count of sounds. It is raised to 3 so that the listing
        // shows the count this case expects.
        th::put_u32(s, 16, 3);
        // The next offset of B already equals the file's size, so a sub-header appended right
        // there joins the chain without any change to B.
        uint32_t tail = static_cast<uint32_t>(s.size());
        s += th::make_subheader(tail + 16, 50, 7, 8);
        cases.push_back({"SubheaderEndingAtEndOfFileIsASound",
                         s,
                         3,
                         {found_abc[0], found_abc[1], {"0000700008.wav", 7, 8, ""}},
                         th::cut_short_warning(7, 8, 0, 50)});
        std::string z = th::make_snd(ab);
        th::put_u32(z, 16, 3);
        // With next 0 and length 0 the added sub-header ends the chain and has no data to lose, so
        // no warning is expected, unlike the zero case above with its 5 bytes.
        z += th::make_subheader(0, 0, 7, 8);
        cases.push_back({"SubheaderEndingAtEndOfFileWithNextZero", z, 3, found_ab});
        // Leaves 15 of the 16 bytes. A sub-header that does not fit whole ends the chain silently
        // after B, and its fields are not used.
        std::string cut = s.substr(0, s.size() - 1);
        cases.push_back({"SubheaderOneByteShort", cut, 3, found_ab});
        std::string one = th::make_snd(ab) + std::string(1, '\x05');
        th::put_u32(one, 16, 3);
        cases.push_back({"OneByteLeftForSubheader", one, 3, found_ab});
    }
    {
        // offset_start 0: the header's first 16 bytes are read as a sub-header:
        // "Elec" the next offset (beyond this small file), "byte" the length,
        // "Snd\0" the group 6581843, the two version fields the sample.
        std::string s = th::make_snd_header(0, 9, 1, 0);
        s += noise(40, 4);
        // The seven digits of group 6581843 show that five is a minimum width and not a cut. The
        // data runs from byte 16 to the end of the file, so it holds the rest of the header and
        // the 40 bytes of noise, far less than the 0x65747962 bytes claimed.
        cases.push_back({"OffsetStartZeroReadsTheHeader",
                         s,
                         9,
                         {{"658184300001.wav", 6581843, 1, s.substr(16)}},
                         th::cut_short_warning(6581843, 1, s.size() - 16, 0x65747962)});
    }
    {
        std::string s = th::make_snd(abc);
        // Offset 20 holds the position of the first sub-header. At the end of the file there is no
        // room for one, so the listing is empty and the run still succeeds.
        th::put_u32(s, 20, static_cast<uint32_t>(s.size()));
        cases.push_back({"OffsetStartAtEndOfFile", s, 3, {}});
        // 0xFFFFFFF0 plus the 16 bytes of a sub-header is 2 to the power 32, which wraps to 0 in
        // 32 bits. A bounds check done in that width would let the offset pass.
        th::put_u32(s, 20, 0xFFFFFFF0u);
        cases.push_back({"OffsetStartAt2Pow32Minus16", s, 3, {}});
    }
    {
        th::SndLayout layout;
        // The stated count is printed but does not steer the walk: with 7, 0 or 0xFFFFFFFF the
        // same three sounds come out.
        layout.nb_sounds = 7;
        cases.push_back({"MoreSoundsStatedThanFound", th::make_snd(abc, layout), 7, found_abc});
        layout.nb_sounds = 0;
        cases.push_back({"NoSoundsStated", th::make_snd(abc, layout), 0, found_abc});
        layout.nb_sounds = 0xFFFFFFFF;
        cases.push_back(
            {"CountPrintedUnsigned", th::make_snd(abc, layout), 0xFFFFFFFFu, found_abc});
    }
    {
        // Sub-headers in the file in the order C, A, B with junk between them;
        // the chain visits A, B, C and the listing follows the chain.
        std::string s = th::make_snd_header(0, 3);
        s += std::string(100, '\xEE');
        // All offsets are worked out before anything is appended, as each sub-header needs the
        // place of another one. With lengths 5, 300 and 77, A lies 16 + 5 + 33 = 54 bytes after C,
        // and B 16 + 300 + 7 = 323 bytes after A. The gaps of 33 and 7 must match the junk
        // appended below.
        uint32_t off_c = static_cast<uint32_t>(s.size());
        uint32_t off_a = off_c + 16 + static_cast<uint32_t>(c.size()) + 33;
        uint32_t off_b = off_a + 16 + static_cast<uint32_t>(a.size()) + 7;
        uint32_t end = off_b + 16 + static_cast<uint32_t>(b.size());
        // C comes first in the file but last in the chain, so its next offset is the end of the
        // file.
        s += th::make_subheader(end, static_cast<uint32_t>(c.size()), 3, 3) + c;
        s += std::string(33, '\xEE');
        s += th::make_subheader(off_b, static_cast<uint32_t>(a.size()), 1, 1) + a;
        s += std::string(7, '\xEE');
        // This next offset points backwards, to a sub-header that lies before both A and B.
        s += th::make_subheader(off_c, static_cast<uint32_t>(b.size()), 2, 2) + b;
        // The header was written with a start offset of 0, since the place of A was not known
        // then; it is filled in here.
        th::put_u32(s, 20, off_a);
        cases.push_back({"ChainOutOfFileOrderWithGaps", s, 3, found_abc});
    }
    {
        // The last sound claims 100 bytes; the file ends after 40 of them.
        std::string last = noise(100, 9);
        std::vector<th::Sound> v = {{1, 1, a}, {4, 4, last}};
        std::string s = th::make_snd(v);
        // Of the 100 bytes 40 remain. The last next offset still names the old end, now 60 bytes
        // beyond the file, which ends the chain like any offset past the end.
        s.resize(s.size() - 60);
        cases.push_back({"TruncatedFinalSound",
                         s,
                         2,
                         {found_abc[0], {"0000400004.wav", 4, 4, last.substr(0, 40)}},
                         th::cut_short_warning(4, 4, 40, 100)});
    }
    {
        // An empty sound in the middle gives an empty WAV file without a warning, and the walk
        // goes on to the sound after it.
        std::vector<th::Sound> v = {{1, 1, a}, {5, 0, ""}, {3, 3, c}};
        cases.push_back({"ZeroLengthSound",
                         th::make_snd(v),
                         3,
                         {found_abc[0], {"0000500000.wav", 5, 0, ""}, found_abc[2]}});
    }
    return cases;
}

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, ListsAndExtractsTheSoundsOfTheChain) {
    const ChainCase& c = GetParam();
    th::ScratchDir dir;
    th::write_file(dir / "a.snd", c.snd);
    std::vector<std::string> files{"a.snd"};
    for (const Found& f : c.sounds) files.push_back(f.name);
    // The expected names are in chain order and a.snd stands first, so they are sorted to compare
    // with the directory listing.
    std::sort(files.begin(), files.end());

    // The run without -i comes first, while the directory holds nothing but the archive, so that
    // any file it wrote would be seen.
    th::RunResult listed = th::run_halvorn({"a.snd"}, dir.path);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, c.err);
    EXPECT_EQ(listed.out, make_listing("a.snd", th::listed(c.sounds), c.nb));
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"a.snd"}) << "written without -i";

    th::RunResult extracted = th::run_halvorn({"-i", "a.snd"}, dir.path);
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(extracted.err, c.err);
    EXPECT_EQ(extracted.out, listed.out);
    EXPECT_EQ(th::list_dir(dir.path), files);
    for (const Found& f : c.sounds) {
        std::string got = th::read_file(dir / f.name);
        EXPECT_EQ(got.size(), f.data.size()) << f.name;
        // Compared inside EXPECT_TRUE so that a failure prints the file's name and not hundreds of
        // binary bytes; the sizes are compared on their own just before.
        EXPECT_TRUE(got == f.data) << f.name << " differs from the sound's bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Walk, ChainTest, ::testing::ValuesIn(chain_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Extraction ----------------------------------------------------------------------

// Sounds of sizes around the usual copy-buffer boundaries come out byte for byte.
TEST(Extraction, CopiesSoundsOfEverySizeByteForByte) {
    th::ScratchDir dir;
    const std::vector<size_t> sizes = {1,     511,   512,   4095,   4096,          4097,
                                       65535, 65536, 65537, 131072, (1u << 20) + 7};
    std::vector<th::Sound> sounds;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // All sounds share group 7 and take their index as sample number, so no two names clash.
        // Each has its own seed, which lets a mix-up of contents show.
        sounds.push_back(
            {7, static_cast<uint32_t>(i), noise(sizes[i], static_cast<uint32_t>(100 + i))});
    }
    th::write_file(dir / "a.snd", th::make_snd(sounds));
    th::RunResult r = th::run_halvorn({"-i", "a.snd"}, dir.path);
    // An assertion and not an expectation: after a failed run each file comparison below would
    // fail too and bury the error text.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Pads the index to the five digits of a sample: 3 gives 0000700 + 00 + 3, and 10 gives
        // 0000700 + 0 + 10. This holds for indexes up to 99.
        std::string name =
            "0000700" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".wav";
        SCOPED_TRACE(name);
        std::string got = th::read_file(dir / name);
        EXPECT_EQ(got.size(), sizes[i]);
        EXPECT_TRUE(got == sounds[i].data);
    }
}

// Long sounds are copied by the kernel where it can; between two file systems
// it cannot, and the copy goes through the read buffer instead. The last
// sound is cut short by the end of the file.
TEST(Extraction, CopiesLongSoundsIntoAnotherFileSystem) {
    th::ScratchDir snd_dir;
    const std::unique_ptr<th::ScratchDir> elsewhere =
        th::scratch_dir_on_another_file_system(snd_dir.path);
    if (!elsewhere) GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string out_dir = elsewhere->path;
    std::string first = noise((3u << 20) + 5, 1), second = noise((2u << 20) + 3, 2);
    std::string snd = th::make_snd({{1, 1, first}, {1, 2, second}});
    snd.resize(snd.size() - 1000);  // the second sound loses its last 1000 bytes
    th::write_file(snd_dir / "a.snd", snd);
    // The archive is named by its full path while the working directory is on the other file
    // system; without -d the WAV files go to the working directory, so the copy has to cross over.
    th::RunResult r = th::run_halvorn({"-i", snd_dir / "a.snd"}, out_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, th::cut_short_warning(1, 2, second.size() - 1000,
                                           static_cast<uint32_t>(second.size())));
    EXPECT_TRUE(th::read_file(out_dir + "/0000100001.wav") == first);
    EXPECT_TRUE(th::read_file(out_dir + "/0000100002.wav") ==
                second.substr(0, second.size() - 1000));
}

TEST(Extraction, OverwritesAndShortensAnExistingWavFile) {
    th::ScratchDir dir;
    std::string wav = th::make_wav();
    th::write_file(dir / "a.snd", th::make_snd({{0, 1, wav}}));
    // Longer than a small WAV on purpose: a file opened without being cut to length would keep its
    // z bytes behind the new sound and fail the comparison.
    th::write_file(dir / "0000000001.wav", std::string(10000, 'z'));
    th::RunResult r = th::run_halvorn({"-i", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(th::read_file(dir / "0000000001.wav"), wav);
}

// GoogleTest makes a new fixture object for each test, so each starts with its own directory
// holding just arch.snd.
struct SubdirFixture : ::testing::Test {
    th::ScratchDir dir;
    std::string wav0 = th::make_wav(), wav1 = noise(1000, 5);
    void SetUp() override {
        th::write_file(dir / "arch.snd", th::make_snd({{0, 0, wav0}, {0, 1, wav1}}));
    }
    // With -d the listing puts the archive itself under arch/ too, although the file stays where
    // it was. The subdirectory takes the archive's name without .snd.
    std::string expected_listing() const {
        return make_listing("arch/arch.snd",
                            {{"arch/0000000000.wav", 0, 0}, {"arch/0000000001.wav", 0, 1}}, 2);
    }
};

TEST_F(SubdirFixture, DWithICreatesTheSubdirectoryAndFillsIt) {
    th::RunResult r = th::run_halvorn({"-i", "-d", "arch.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected_listing());
    EXPECT_EQ(th::list_dir(dir.path), (std::vector<std::string>{"arch", "arch.snd"}));
    EXPECT_EQ(th::list_dir(dir / "arch"),
              (std::vector<std::string>{"0000000000.wav", "0000000001.wav"}));
    EXPECT_EQ(th::read_file(dir / "arch/0000000000.wav"), wav0);
    EXPECT_EQ(th::read_file(dir / "arch/0000000001.wav"), wav1);
}

TEST_F(SubdirFixture, DWithoutICreatesNothingButKeepsTheSubdirectoryInPaths) {
    th::RunResult r = th::run_halvorn({"-d", "arch.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected_listing());
    EXPECT_EQ(th::list_dir(dir.path), std::vector<std::string>{"arch.snd"});
}

TEST_F(SubdirFixture, ExistingSubdirectoryIsUsedSilentlyAndItsWavsOverwritten) {
    th::make_dir(dir / "arch");
    // At 5000 bytes the old file is longer than the 1000 bytes of the sound that replaces it, so
    // this also checks that it is shortened.
    th::write_file(dir / "arch/0000000001.wav", std::string(5000, 'z'));
    th::write_file(dir / "arch/keep.txt", "mine");
    th::RunResult r = th::run_halvorn({"-i", "-d", "arch.snd"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected_listing());
    EXPECT_EQ(th::read_file(dir / "arch/0000000000.wav"), wav0);
    EXPECT_EQ(th::read_file(dir / "arch/0000000001.wav"), wav1);
    EXPECT_EQ(th::read_file(dir / "arch/keep.txt"), "mine");
}

TEST_F(SubdirFixture, FileStandingWhereTheSubdirectoryGoesStopsAtTheFirstWav) {
    th::write_file(dir / "arch", "not a directory");
    th::RunResult r = th::run_halvorn({"-i", "-d", "arch.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    // The error names the first WAV file and not the subdirectory: a failure to make arch surfaces
    // when a file is to be created in it. No listing is printed.
    EXPECT_EQ(r.err, "Error: Can't create/overwrite arch/0000000000.wav.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(th::read_file(dir / "arch"), "not a directory");
    EXPECT_EQ(th::list_dir(dir.path), (std::vector<std::string>{"arch", "arch.snd"}));
}

// The Notice of a duplicate sound comes before its WAV file is created: when
// that creation fails, the Notice stands before the error.
TEST(Extraction, DuplicateNoticeComesBeforeItsWavIsCreated) {
    th::ScratchDir dir;
    std::string first = noise(64, 1), second = noise(64, 2);
    th::write_file(dir / "a.snd", th::make_snd({{2, 3, first}, {2, 3, second}, {4, 4, first}}));
    // A directory of that name makes opening the file for writing fail even for root, which file
    // permissions would not.
    th::make_dir(dir / "x00002.wav");
    th::RunResult r = th::run_halvorn({"-i", "a.snd"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Notice: Extra sound 2,3 saved as: x00002.wav\n"
              "Error: Can't create/overwrite x00002.wav.\n");
    EXPECT_EQ(r.out, "");
    // The first sound was written before the failure and stays in place; the run does not undo its
    // earlier work.
    EXPECT_EQ(th::read_file(dir / "0000200003.wav"), first);
    EXPECT_FALSE(th::exists(dir / "0000400004.wav")) << "the run goes on after a failure";
    EXPECT_TRUE(th::list_dir(dir / "x00002.wav").empty());
}

}  // namespace
