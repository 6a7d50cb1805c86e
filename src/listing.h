// The listing: the text halvorn writes for an archive and halvorn-pack reads
// back. Its line forms live here once, for the writer and the parser alike.
//
//     voices/voices.snd          the archive, as the run names it
//     ; ~0.500 second(s), ...    under -f: the sound's format (a comment line)
//     voices/0000000001.wav      then, per sound: its WAV path,
//     0                          its group number
//     1                          and its sample number
//     ; ...                      under -e: the extraction details
//     ; ElecbyteSnd 1.0          the header's version
//     ; 3 sounds                 and its stated count
//     ; ...                      the header's comment, a line per line
//     ; End of output text
//
// Lines that begin with ";" are comments to the parser, and lines that are
// empty or hold only spaces and tabs carry nothing; the first other line
// names the archive, and the others come in threes (path, group, sample).
// A number line may have blanks around its number.
// A listing saved on Windows reads the same: a line may end in a carriage
// return and a line feed, and its paths may use "\" between their parts;
// the file may be UTF-16 with a byte order mark (decode_listing_text).
// The archive name and the WAV paths are UTF-8; the comment lines carry
// their bytes as they are (an archive's comment may be in any code page).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snd_format.h"
#include "wav_format.h"

// ---- Writing -----------------------------------------------------------------------------

// The listing on its way to a stream, assembled in pieces of some KiB.
struct TListingWriter {
    FILE* stream = nullptr;
    std::string buffer;
    bool failed = false;  // a write failed
};

// What the extraction details block names.
struct TListingDetails {
    std::string snd_path;  // the SND file, canonical where it resolves
    bool extract = false;
    bool use_subdir = false;
    std::optional<std::string> output_path;  // the -o file, canonical where it resolves
    std::optional<std::string> error_path;   // the -w file, likewise
    bool use_absolute_paths = false;
    bool format = false;
    bool sort = false;
};

// Writes `value` as printf's "%0*d" would, at `p`; returns the end. The
// listing's numbers and the WAV file names are written with it.
char* put_decimal(char* p, int32_t value, int width);

void listing_start(TListingWriter& w, FILE* stream);
// The first line: the archive's name behind `prefix`.
void listing_put_archive(TListingWriter& w, const std::string& prefix, const std::string& name);
// One sound: its format line when `format` is given, then its path (the
// WAV file `name` behind `prefix`), group and sample, printed signed.
void listing_put_entry(TListingWriter& w, const TWavSummary* format, const std::string& prefix,
                       const char* name, uint32_t group, uint32_t sample);
// The extraction details (-e), dated now.
void listing_put_details(TListingWriter& w, const TListingDetails& details);
// The header's version, count and comment, and the end line.
void listing_put_summary(TListingWriter& w, const TSndHeader& header);
// Writes what is still buffered; false when any write failed.
bool listing_finish(TListingWriter& w);

// ---- Reading -----------------------------------------------------------------------------

// One sound of the listing. The texts point into TListing::text.
struct TListingEntry {
    std::string_view path;  // the WAV file, as written
    size_t line = 0;        // line number of the path
    uint32_t group = 0;
    uint32_t sample = 0;
};

// A parsed listing.
struct TListing {
    std::string text;  // the whole file
    std::string_view archive;
    size_t archive_line = 0;
    std::vector<TListingEntry> entries;
    uint16_t version_high = 1;  // from "; ElecbyteSnd X.Y", else 1.0
    uint16_t version_low = 0;
    std::string comment;  // lines joined with line feeds, at most 488 bytes
};

// Why a listing was refused: the line (from 1; one past the last line for
// a line that is missing) and what is wrong, as a sentence without its
// final full stop.
struct TListingError {
    size_t line = 0;
    std::string message;
};

// What a file named as the listing is, from its first bytes: files that are
// plainly no listing, named in its place by mistake, are told apart before
// the parse.
enum class TListingKind {
    text,         // a listing, as far as the first line goes
    snd_archive,  // begins with the SND signature and its zero byte
    wav_file,     // begins with a RIFF/WAVE header
    binary,       // another file with a zero byte in its first line
};

TListingKind listing_kind(std::string_view text);

// Makes `text`, a listing file's bytes, the UTF-8 text that the parse
// reads: a file that begins with a UTF-16 byte order mark (little- or
// big-endian, as Windows PowerShell and Notepad save text) is decoded, and
// a UTF-8 byte order mark is dropped; other text is left as it is. Line
// feeds stay line feeds, so that the lines keep their numbers. False (and
// `error`, with the line) for UTF-16 that does not decode. Throws
// std::bad_alloc.
bool decode_listing_text(std::string& text, TListingError& error);

// Where `text` stops being UTF-8: the offset of the first byte that begins
// no well-formed UTF-8 character (an overlong form, a surrogate or a value
// beyond U+10FFFF is none), or std::string_view::npos for UTF-8 text.
size_t utf8_error_at(std::string_view text);

// Parses `listing.text`, filling the rest of `listing`; false (and `error`)
// when the listing is malformed.
bool parse_listing(TListing& listing, TListingError& error);

// How the text of a number parsed.
enum class TNumberParse {
    parsed,
    malformed,     // not a decimal number
    out_of_range,  // a decimal number beyond the range
};

// A sound of the listing whose group and sample numbers an earlier one has:
// indices into TListing::entries.
struct TListingRepeat {
    size_t entry = 0;
    size_t first = 0;  // the first sound with these numbers
};

// Every sound whose numbers an earlier sound of `listing` has, in listing
// order. Throws std::bad_alloc.
std::vector<TListingRepeat> repeated_numbers(const TListing& listing);

// Parses a number line: decimal, optionally negative, from -2147483648 to
// 4294967295; a negative number stands for its unsigned 32-bit value, set
// in `value` when parsed.
TNumberParse parse_number(std::string_view text, uint32_t& value);

// `path` with "/" in place of each "\".
std::string forward_slashes(std::string_view path);
// The archive that the archive line names: a name that holds "\" and no
// "/" is a Windows path, read with "/" in place of each "\"; any other name
// as written.
std::string archive_path_of(std::string_view line);

// A line as a message quotes it: at most 60 bytes, control bytes as \xHH.
std::string quoted(std::string_view text);
