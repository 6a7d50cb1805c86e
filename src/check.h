// halvorn-check: checks SND archives for what the engines that load them
// fail on, without changing a file.
//
//     halvorn-check -W chars
//
// prints one line per problem, "FILE: LEVEL: WHERE: MESSAGE", and one
// summary line per archive; the exit status tells a script whether any
// archive has a problem.
//
// The front end fills TCheckOptions from the command line and
// check_archives checks every archive named, and those found in the
// directories named, in order, read-only; a character's .def file stands
// for its archive and its states (character_check.h).
#pragma once

#include <string>
#include <vector>

// What the command line asks for; the engine only reads it.
struct TCheckOptions {
    std::vector<std::string> inputs;  // the SND files and directories, in order, as typed
    bool list = false;                // -l: one tab-separated line per sound
    bool levels = false;              // -L: each sound's levels measured from its samples
    bool quiet = false;               // -q: errors only, no summary
    bool warnings_as_errors = false;  // -W: warnings count (and print under -q) as errors do
    std::string common_sounds;        // -c: the engine's common sounds, for a character's F sounds
};

// How a check ended, for one archive or the worst of several.
enum class TCheckResult {
    clean,     // no finding that counts (warnings count under -W)
    findings,  // at least one error (or warning under -W)
    failed,    // a file could not be read, or standard output not written (message written)
};

// Checks every archive of the options in order, each directory's in the
// byte order of their paths, printing the findings and summaries on
// standard output and read failures on standard error; the worst result
// of them all.
TCheckResult check_archives(const TCheckOptions& options);
