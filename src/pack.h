// halvorn-pack: builds an SND archive back from a listing that halvorn
// wrote, after the WAV files it names have been edited.
//
//     halvorn -i -d -o voices.txt voices.snd
//     (edit voices/*.wav)
//     halvorn-pack -o new.snd voices.txt
//
// The archive gets the layout SND editors write: the 512-byte header, then
// each sound's 16-byte sub-header followed by the sound's bytes, in the
// order of the listing. The SND records and their encoders are halvorn's
// (halvorn.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* HALVORN_PACK_VERSION = "0.1";

// The options of one run.
struct TPackOptions {
    std::optional<std::string> listing;  // the listing file, as typed
    std::optional<std::string> output;   // -o: the archive; none: the listing's archive line
};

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

// Parses `listing.text`, filling the rest of `listing`; false (and `error`)
// when the listing is malformed.
bool parse_listing(TListing& listing, TListingError& error);

// Parses a number line: decimal, optionally negative, from -2147483648 to
// 4294967295; a negative number stands for its unsigned 32-bit value.
// 1: parsed; 0: not a decimal number; -1: out of range.
int parse_number(std::string_view text, uint32_t& value);

// The directory part of `path` (up to its last "/", without it; "/" for a
// file in the root directory; "." without a "/").
std::string directory_of(const std::string& path);
// `path` when absolute, else `path` in directory `dir`.
std::string path_in(const std::string& dir, std::string_view path);

// Whether `path` names a file (not "." or "..") whose directory, with every
// link resolved, is `directory` or lies below it. True when that directory
// does not exist: no file can be created there.
bool lies_in_directory(const std::string& path, const std::string& directory);

// The archive being written: a file without a name in the archive's
// directory when the system has them (nothing is left behind, however the
// run ends), else a hidden temporary file removed on every failure.
struct TArchiveFile {
    int fd = -1;
    std::string directory;  // the archive's directory
    std::string temporary;  // name of the hidden temporary file; empty for an unnamed file
};

// Opens the file that will become `archive`; `allow_unnamed` false skips
// unnamed files. False (errno set) when it cannot be created.
bool archive_create(TArchiveFile& file, const std::string& archive, bool allow_unnamed = true);
// Closes the file and gives it the name `archive`, which must not exist;
// false (errno set, EEXIST when the name exists) when the file could not be
// completed, and then nothing is left behind.
bool archive_commit(TArchiveFile& file, const std::string& archive);
// Removes an unfinished file.
void archive_discard(TArchiveFile& file);

// Reads the listing file, builds the archive; messages go to standard
// error. 0 when the archive is complete, 1 otherwise.
int pack_archive(const TPackOptions& options);
