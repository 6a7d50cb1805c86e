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
// the listing's parser (listing), the file helpers (fileio) and the file
// that appears whole (archive_file), not on the extraction engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "result.h"

// The options of one run.
struct TPackOptions {
    std::optional<std::string> listing;  // the listing file, as typed
    std::optional<std::string> output;   // -o: the archive; none: the listing's archive line
    bool replace = false;                // -f: an existing archive is replaced
    bool quiet = false;                  // -q: no warnings about the WAV files
    // Sound conversion. Every sound that is no WAV file is converted to the
    // engines' profile, whatever the options.
    bool profile = false;       // -c: every sound an engine may not play, too
    TConvertSettings settings;  // -r, -m, -b, -n, -p, -t: every sound they change, too
    bool level_median = false;  // -n median: the target is the median of the listing's sounds
    unsigned threads = 0;       // -j: conversions at once; 0: the CPUs available
    // Free-standing arguments after the listing's name, in command-line
    // order: only one listing is processed, and each of these is warned about.
    std::vector<std::string> ignored;
};

// Whether this halvorn-pack converts sounds; when it does not, its usage
// text leaves out the conversion options, and a run that asks for one, or
// whose listing names a sound that needs converting, fails saying which.
bool pack_converts();
constexpr const char* CONVERSION_OPTIONS = "crmbjnpt";

// Whether this halvorn-pack measures levels (-n, -p, -t, which need the
// conversion too); when it does not, its usage text leaves them out, and a
// run that asks for one fails saying which.
bool pack_measures();
constexpr const char* LEVEL_OPTIONS = "npt";
constexpr const char* PEAK_WITHOUT_TARGET_MESSAGE =
    "Error: The -p option sets the peak ceiling of -n, which is not given.\n";

// Most threads a run converts on (-j): each holds a few entries' files open
// ahead of the one appended.
constexpr unsigned PACK_MOST_THREADS = 64;

// Whether the options ask for conversion beyond the sounds that are no WAV files.
bool conversion_asked(const TPackOptions& options);

// Reads the listing file, builds the archive; messages go to standard error.
TResult pack_archive(const TPackOptions& options);
