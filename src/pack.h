// halvorn-pack: builds an SND archive back from a listing that halvorn
// wrote, after the WAV files it names have been edited.
//
//     halvorn -i -d -o voices.txt voices.snd
//     (edit voices/*.wav)
//     halvorn-pack -f -o voices.snd voices.txt
//
// The archive gets the layout SND editors write: the 512-byte header, then
// each sound's 16-byte sub-header followed by the sound's bytes, in the
// order of the listing. The packer stands on the SND records (snd_format),
// the listing's parser (listing) and the file helpers (fileio), not on the
// extraction engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "fileio.h"
#include "result.h"

// WAV files up to PACK_SMALL_WAV bytes go through the archive's output
// buffer of PACK_BUFFER_SIZE bytes; longer ones are copied by the kernel
// where it can.
constexpr size_t PACK_SMALL_WAV = 1 << 19;
constexpr size_t PACK_BUFFER_SIZE = 1 << 20;

// The options of one run.
struct TPackOptions {
    std::optional<std::string> listing;  // the listing file, as typed
    std::optional<std::string> output;   // -o: the archive; none: the listing's archive line
    bool replace = false;                // -f: an existing archive is replaced
    bool quiet = false;                  // -q: no warnings about the WAV files
    // Sound conversion. Every sound that is no WAV file is converted to the
    // engines' profile, whatever the options.
    bool profile = false;       // -c: every sound an engine may not play, too
    TConvertSettings settings;  // -r, -m, -b: every sound they change, too
    unsigned threads = 0;       // -j: conversions at once; 0: the CPUs available
    // Free-standing arguments after the listing's name, in command-line
    // order: only one listing is processed, and each of these is warned about.
    std::vector<std::string> ignored;
};

// The archive being written: a file without a name in the archive's
// directory when the system has them (nothing is left behind, however the
// run ends), else a hidden temporary file removed on every failure.
struct TArchiveFile {
    Fd fd;                  // open until the file is committed or discarded
    std::string directory;  // the archive's directory
    Fd directory_fd;        // that directory, synced once the archive has its name
    std::string temporary;  // name of the hidden temporary file; empty for an unnamed file
};

// Opens the file that will become `archive`, and its directory; `allow_unnamed`
// false skips unnamed files. False (errno set) when either cannot be opened.
bool archive_create(TArchiveFile& file, const std::string& archive, bool allow_unnamed = true);

// How a commit ended.
enum class TCommit {
    done,              // the archive has its name, and the name survives a power cut
    sync_failed,       // the file's bytes did not reach the disk: nothing was named
    failed,            // the file could not be named (EEXIST: the name exists): nothing was
    directory_failed,  // the archive has its name, but the directory's sync failed
};

// Syncs the file, closes it and gives it the name `archive`, which must not
// exist unless `replace`: then the file of that name (a symbolic link
// itself, not its target) is replaced in one step, so that the name holds
// either the old file or the complete new one, then syncs the directory.
// The bytes are on the disk before the name is, so that after a power cut
// too the name holds the old file (or none) or the complete new one. On
// `sync_failed` and `failed` (errno set) nothing is left behind; on
// `directory_failed` (errno set) the archive has its name.
TCommit archive_commit(TArchiveFile& file, const std::string& archive, bool replace = false);
// Removes an unfinished file.
void archive_discard(TArchiveFile& file);

// Whether this halvorn-pack converts sounds; when it does not, its usage
// text leaves out the conversion options, and a run that asks for one, or
// whose listing names a sound that needs converting, fails saying which.
bool pack_converts();
constexpr const char* CONVERSION_OPTIONS = "crmbj";

// Most threads a run converts on (-j): each holds a few entries' files open
// ahead of the one appended.
constexpr unsigned PACK_MOST_THREADS = 64;

// Whether the options ask for conversion beyond the sounds that are no WAV files.
bool conversion_asked(const TPackOptions& options);

// Reads the listing file, builds the archive; messages go to standard error.
TResult pack_archive(const TPackOptions& options);
