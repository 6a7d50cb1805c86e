// fuzz_listing: libFuzzer target for halvorn-pack's listing parser and, on
// request, for the whole packing run.
//
//     fuzz_listing listing_corpus/      (or: bash fuzz/run fuzz_listing 60)
//
// The first byte of an input chooses the mode, the rest is the listing text:
//
//     bit 0 clear  parse_listing only
//     bit 0 set    parse_listing, then pack_archive on that listing (below)
//     bit 1 set    the text, when it is UTF-8, goes in as UTF-16 behind its
//                  byte order mark (as Windows PowerShell saves it):
//                  little-endian, or with bit 2 set big-endian
//
// Every text goes through decode_listing_text before the parse, as in
// halvorn-pack; the UTF-16 form of a UTF-8 text must decode to that text
// exactly, so that it parses alike, lines numbered alike. A text that does
// not decode is refused with a line from 1 and a message as below.
//
// The target aborts (a crash to libFuzzer) when something that must hold
// for any text does not:
//   - a refused listing names a line from 1 to one past the last line, and
//     a message that is not empty and has no final full stop;
//   - in an accepted listing the archive name and every WAV path are whole
//     lines of the text, UTF-8 (as this target decodes it), not empty nor
//     made of spaces and tabs only, without a zero byte and not beginning
//     with ";"; the archive line comes first,
//     and each path line leaves room for its group and sample lines before
//     the next path line and the end; the comment has at most 488 bytes and
//     no zero byte;
//   - the sounds said to repeat the numbers of an earlier one are, in
//     listing order, exactly those whose group and sample an earlier sound
//     has, each with the first such sound;
//   - an accepted listing, printed again the way halvorn prints the listing
//     of the archive that halvorn-pack builds from it, parses to the same
//     archive name, entries, version and comment. halvorn prints the comment
//     split at its line feeds with the empty pieces dropped, and nothing for
//     an all-space 488-byte comment, so the comment read back is the
//     original one exactly when the original has no empty line (no leading,
//     trailing or doubled line feed) and is not 488 spaces; for the others
//     it is the original with those pieces dropped, which is what the
//     target expects; a piece that ends in a carriage return reads back
//     without it, since the line feed halvorn prints after it makes a
//     Windows line ending. Listings whose archive name or a WAV path ends
//     in a carriage return are not printed again: halvorn writes no such
//     names. Comment lines that look like the summary or the end
//     line need no exception: the first summary pair and the last end line
//     count, and halvorn prints its own around the comment.
//
// Pack mode, for a listing whose paths are all plain file names (no "/",
// not "." or "..", at most 255 bytes) and which names at most 200 WAV files:
// the listing goes to w/l.txt of a scratch directory, each WAV file it names
// is created in w/ with a few bytes derived from its name (one named l.txt
// is the listing itself), and pack_archive runs with "-o out.snd". A refused
// listing must fail and leave no file; an accepted one must give out.snd,
// whose header (signature, version, count, offset 512, comment padded with
// zero bytes) and chain of sub-headers (each followed by its WAV file's
// bytes, the last pointing at the end of the file) are decoded here. A
// listing the parser accepts is refused all the same when its first bytes
// make it an SND archive, a WAV file or a binary file. No
// temporary file may be left either way. Other listings could name any file
// of the system, so they are parsed only.
//
// Corpus and artifact paths given on the command line are made absolute
// before the target leaves the starting directory.

#include <dirent.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "listing.h"
#include "pack.h"
#include "snd_format.h"
#include "wav_format.h"

namespace {

using namespace fuzz_support;

constexpr const char* WAV_DIR = "w";
constexpr const char* LISTING_NAME = "w/l.txt";
constexpr const char* ARCHIVE_NAME = "out.snd";
constexpr size_t MOST_PACKED_FILES = 200;

// ---- The text's encoding -----------------------------------------------------------------

// The characters of `text`, decoded here on their own (the value built from
// the bytes, then its range checked), or false when `text` is not UTF-8:
// a stray or missing continuation byte, an overlong form, a surrogate, a
// value beyond U+10FFFF.
bool utf8_characters(std::string_view text, std::vector<uint32_t>& characters) {
    characters.clear();
    for (size_t i = 0; i < text.size();) {
        uint32_t c = static_cast<unsigned char>(text[i]);
        size_t more = c < 0x80         ? 0
                      : (c >> 5) == 6  ? 1
                      : (c >> 4) == 14 ? 2
                      : (c >> 3) == 30 ? 3
                                       : 9;
        if (more == 9 || text.size() - i <= more) return false;
        uint32_t value = more == 0 ? c : c & (0x3Fu >> more);
        for (size_t k = 1; k <= more; ++k) {
            uint32_t d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            value = value << 6 | (d & 0x3F);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (value < least[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        characters.push_back(value);
        i += more + 1;
    }
    return true;
}

// `text` in UTF-16 behind its byte order mark, or false when it is not UTF-8.
bool utf16_form(const std::string& text, bool big_endian, std::string& form) {
    std::vector<uint32_t> characters;
    if (!utf8_characters(text, characters)) return false;
    form.clear();
    auto unit = [&form, big_endian](uint32_t u) {
        char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
        form += big_endian ? high : low;
        form += big_endian ? low : high;
    };
    unit(0xFEFF);
    for (uint32_t c : characters) {
        if (c < 0x10000) {
            unit(c);
        } else {
            unit(0xD800 | ((c - 0x10000) >> 10));
            unit(0xDC00 | ((c - 0x10000) & 0x3FF));
        }
    }
    return true;
}

// ---- The parse ---------------------------------------------------------------------------

// Where each line of `text` begins, split as the parser splits it: at line
// feeds, a final line feed ending the last line rather than starting another.
std::vector<size_t> line_starts(const std::string& text) {
    std::vector<size_t> starts;
    size_t position = 0;
    while (position < text.size()) {
        starts.push_back(position);
        size_t nl = text.find('\n', position);
        position = nl == std::string::npos ? text.size() : nl + 1;
    }
    return starts;
}

// Checks that `field` is the whole line `line` (from 1) of the text.
void check_whole_line(const TListing& listing, const std::vector<size_t>& starts, size_t line,
                      std::string_view field, const char* what) {
    const std::string& text = listing.text;
    if (line < 1 || line > starts.size()) fail(what, "line number out of the text");
    size_t start = starts[line - 1];
    size_t end = line < starts.size() ? starts[line] - 1 : text.size();
    if (line == starts.size() && !text.empty() && text.back() == '\n') end = text.size() - 1;
    // A carriage return right before the line feed belongs to the line ending.
    if (end < text.size() && text[end] == '\n' && end > start && text[end - 1] == '\r') --end;
    if (field.data() != text.data() + start || field.size() != end - start)
        fail(what, "not the whole line " + std::to_string(line));
    if (field.empty()) fail(what, "empty");
    if (field.find_first_not_of(" \t") == std::string_view::npos) fail(what, "blank");
    if (field.find('\0') != std::string_view::npos) fail(what, "zero byte");
    if (field[0] == ';') fail(what, "a comment line");
    std::vector<uint32_t> characters;
    if (!utf8_characters(field, characters)) fail(what, "not UTF-8");
}

void check_accepted(const TListing& listing, const std::vector<size_t>& starts) {
    size_t lines = starts.size();
    check_whole_line(listing, starts, listing.archive_line, listing.archive, "archive name");
    size_t previous = listing.archive_line;
    bool first = true;
    for (const TListingEntry& e : listing.entries) {
        // The group and sample lines lie between two path lines.
        if (e.line <= previous || (!first && e.line < previous + 3))
            fail("entry line numbers", std::to_string(previous) + ", " + std::to_string(e.line));
        check_whole_line(listing, starts, e.line, e.path, "WAV path");
        previous = e.line;
        first = false;
    }
    if (!listing.entries.empty() && previous + 2 > lines) fail("last entry cut short");
    if (listing.comment.size() > SND_COMMENT_SIZE)
        fail("comment longer than 488 bytes", std::to_string(listing.comment.size()));
    if (listing.comment.find('\0') != std::string::npos) fail("zero byte in the comment");
}

void check_repeats(const TListing& listing) {
    std::map<std::pair<uint32_t, uint32_t>, size_t> first;
    std::vector<TListingRepeat> expected;
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const TListingEntry& e = listing.entries[i];
        auto [at, added] = first.emplace(std::make_pair(e.group, e.sample), i);
        if (!added) expected.push_back({i, at->second});
    }
    std::vector<TListingRepeat> got = repeated_numbers(listing);
    if (got.size() != expected.size()) fail("repeated numbers", std::to_string(got.size()));
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].entry != expected[i].entry || got[i].first != expected[i].first)
            fail("repeated numbers", std::to_string(i));
}

void check_refused(const TListingError& error, size_t lines) {
    if (error.line < 1 || error.line > lines + 1)
        fail("error line", std::to_string(error.line) + " of " + std::to_string(lines));
    if (error.message.empty()) fail("empty error message");
    if (error.message.back() == '.') fail("error message ends with a full stop", error.message);
}

// The comment as halvorn prints it back: split at line feeds, the empty
// pieces dropped, nothing at all for a 488-byte field of spaces.
std::vector<std::string> printed_comment_lines(const std::string& comment) {
    std::vector<std::string> pieces;
    if (comment.size() == SND_COMMENT_SIZE && comment.find_first_not_of(' ') == std::string::npos)
        return pieces;
    size_t start = 0;
    while (start <= comment.size()) {
        size_t nl = comment.find('\n', start);
        size_t end = nl == std::string::npos ? comment.size() : nl;
        if (end > start) pieces.push_back(comment.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// A comment line as it reads back once printed with a line feed after it:
// a carriage return at its end is taken for part of the line ending.
std::string_view read_back(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The listing halvorn writes for the archive built from `listing`.
std::string print_listing(const TListing& listing, const std::vector<std::string>& comment) {
    std::string text(listing.archive);
    text += '\n';
    for (const TListingEntry& e : listing.entries) {
        text.append(e.path.data(), e.path.size());
        text += '\n' + std::to_string(static_cast<int32_t>(e.group)) + '\n' +
                std::to_string(static_cast<int32_t>(e.sample)) + '\n';
    }
    text += "; ElecbyteSnd " + std::to_string(listing.version_high) + "." +
            std::to_string(listing.version_low) + "\n";
    text += "; " + std::to_string(listing.entries.size()) + " sounds\n";
    for (const std::string& line : comment) text += "; " + line + "\n";
    text += "; End of output text\n";
    return text;
}

void check_printed_again(const TListing& listing) {
    // A name that ends in a carriage return would read back without it:
    // halvorn prints no such name of its own (its WAV names are numbers).
    auto ends_in_cr = [](std::string_view name) { return !name.empty() && name.back() == '\r'; };
    if (ends_in_cr(listing.archive)) return;
    for (const TListingEntry& e : listing.entries)
        if (ends_in_cr(e.path)) return;
    std::vector<std::string> comment_lines = printed_comment_lines(listing.comment);
    std::string expected_comment;
    for (size_t i = 0; i < comment_lines.size(); ++i) {
        if (i > 0) expected_comment += '\n';
        expected_comment += read_back(comment_lines[i]);
    }
    TListing again;
    again.text = print_listing(listing, comment_lines);
    TListingError error;
    if (!parse_listing(again, error))
        fail("printed listing refused", std::to_string(error.line) + ": " + error.message);
    if (again.archive != listing.archive || again.archive_line != 1)
        fail("archive name printed and read back", std::string(again.archive));
    if (again.entries.size() != listing.entries.size())
        fail("entry count printed and read back", std::to_string(again.entries.size()));
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const TListingEntry& a = listing.entries[i];
        const TListingEntry& b = again.entries[i];
        if (a.path != b.path || a.group != b.group || a.sample != b.sample || b.line != 2 + 3 * i)
            fail("entry printed and read back", std::to_string(i));
    }
    if (again.version_high != listing.version_high || again.version_low != listing.version_low)
        fail("version printed and read back");
    if (again.comment != expected_comment) fail("comment printed and read back", again.comment);
}

// ---- The packing run ---------------------------------------------------------------------

bool plain_name(std::string_view path) {
    return path.size() <= 255 && path != "." && path != ".." &&
           path.find('/') == std::string_view::npos;
}

// A WAV file's bytes: 0 to 40 of them, from the name.
std::string wav_bytes(std::string_view name) {
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    std::string bytes;
    for (size_t n = h % 41; n > 0; --n) {
        h = h * 1103515245u + 12345u;
        bytes += static_cast<char>(h >> 24);
    }
    return bytes;
}

void check_no_leftovers(bool archive_expected) {
    for (const std::string& name : dir_entries(".")) {
        if (name == WAV_DIR || (archive_expected && name == ARCHIVE_NAME)) continue;
        fail("unexpected file after packing", name);
    }
}

void check_archive(const TListing& listing, const std::map<std::string, std::string>& wavs) {
    std::string snd;
    if (!read_whole(ARCHIVE_NAME, snd)) fail("no archive after a completed run");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(snd.data());
    if (snd.size() < SND_HEADER_SIZE) fail("archive shorter than its header");
    if (std::memcmp(p, "ElecbyteSnd\0", 12) != 0) fail("signature");
    if (u16_at(p + 12) != listing.version_high || u16_at(p + 14) != listing.version_low)
        fail("version in the header");
    if (u32_at(p + 16) != listing.entries.size()) fail("sound count in the header");
    if (u32_at(p + 20) != SND_HEADER_SIZE) fail("offset of the first sub-header");
    std::string comment(snd, 24, SND_COMMENT_SIZE);
    if (comment.compare(0, listing.comment.size(), listing.comment) != 0 ||
        comment.find_first_not_of('\0', listing.comment.size()) != std::string::npos)
        fail("comment in the header");

    size_t offset = SND_HEADER_SIZE;
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const TListingEntry& e = listing.entries[i];
        const std::string& wav = wavs.at(std::string(e.path));
        if (snd.size() < offset + SND_SUBHEADER_SIZE + wav.size())
            fail("archive cut short", std::to_string(i));
        const unsigned char* sub = p + offset;
        size_t next = offset + SND_SUBHEADER_SIZE + wav.size();
        if (u32_at(sub) != next || u32_at(sub + 4) != wav.size() || u32_at(sub + 8) != e.group ||
            u32_at(sub + 12) != e.sample)
            fail("sub-header", std::to_string(i));
        if (snd.compare(offset + SND_SUBHEADER_SIZE, wav.size(), wav) != 0)
            fail("WAV bytes in the archive", std::to_string(i));
        offset = next;
    }
    if (offset != snd.size()) fail("bytes after the last sound");
}

// Packs the listing file `file` (its bytes before decoding), parsed as
// `listing`.
void pack_run(const std::string& file, const TListing& listing, bool accepted) {
    // What is no listing by its first bytes is refused before the parse.
    accepted = accepted && listing_kind(listing.text) == TListingKind::text;
    std::map<std::string, std::string> wavs;
    if (accepted) {
        for (const TListingEntry& e : listing.entries)
            if (!plain_name(e.path)) return;
        for (const TListingEntry& e : listing.entries) {
            wavs.emplace(std::string(e.path), std::string());
            if (wavs.size() > MOST_PACKED_FILES) return;
        }
    }
    clean_scratch();
    if (mkdir(WAV_DIR, 0777) != 0) fail("cannot make the WAV directory");
    write_whole(LISTING_NAME, file.data(), file.size());
    for (auto& [name, bytes] : wavs) {
        std::string path = std::string(WAV_DIR) + "/" + name;
        if (name != "l.txt") {
            const std::string bytes = wav_bytes(name);
            write_whole(path, bytes.data(), bytes.size());
        }
        if (!read_whole(path, bytes)) fail("cannot read a WAV file back", path);
        // A file that its first bytes or its name show to be another kind
        // of sound goes to the decoder, which this target is built without
        // (fuzz_convert runs it): the packer must refuse the listing.
        TSoundKind kind = sound_kind(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     std::min(bytes.size(), SOUND_KIND_BYTES));
        if ((kind != TSoundKind::wav && kind != TSoundKind::other) ||
            (kind == TSoundKind::other && names_sound_file(name)))
            accepted = false;
    }

    TPackOptions options;
    options.listing = LISTING_NAME;
    options.output = ARCHIVE_NAME;
    bool packed = pack_archive(options) == TResult::ok;
    if (accepted != packed)
        fail(accepted ? "accepted listing not packed" : "refused listing packed");
    check_no_leftovers(accepted);
    if (accepted) check_archive(listing, wavs);
    clean_scratch();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::enter_scratch_directory(argc, argv, "fuzz_listing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool pack = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string file = text;
    bool utf16 = (data[0] & 2) != 0 && utf16_form(text, (data[0] & 4) != 0, file);

    TListing listing;
    listing.text = file;
    TListingError error;
    if (!decode_listing_text(listing.text, error)) {
        if (utf16) fail("the UTF-16 form of a UTF-8 text does not decode", error.message);
        if (error.line < 1 || error.message.empty() || error.message.back() == '.')
            fail("decoding refused", std::to_string(error.line) + ": " + error.message);
        if (pack) pack_run(file, listing, false);
        return 0;
    }
    if (utf16 && listing.text != text) fail("the UTF-16 form decodes to another text");
    std::vector<size_t> starts = line_starts(listing.text);
    bool accepted = parse_listing(listing, error);
    if (accepted) {
        check_accepted(listing, starts);
        check_repeats(listing);
        check_printed_again(listing);
    } else {
        check_refused(error, starts.size());
    }
    if (pack) pack_run(file, listing, accepted);
    return 0;
}
