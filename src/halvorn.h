// halvorn: extracts the sounds of an SND archive ("ElecbyteSnd") into WAV
// files and writes a listing of the archive.
//
//     halvorn -i -d -s voices.snd > voices.txt
//
// creates the directory voices/ in the current directory, writes
// every sound to voices/GGGGGSSSSS.wav (group and sample numbers) and lists
// them, sorted, on standard output.
//
// The front end fills TOptions from the command line once; run_extraction
// runs the whole extraction on them, read-only, the file names it derives
// from them included.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result.h"

// The options of one run, as the command line gives them.
struct TOptions {
    std::optional<std::string> input;   // the SND file as typed
    std::optional<std::string> output;  // -o: output text file; none: standard output
    std::optional<std::string> error;   // -w: diagnostic messages file; none: standard error
    bool use_subdir = false;            // -d
    bool extract = false;               // -i
    bool sort = false;                  // -s
    bool details = false;               // -e
    bool format = false;                // -f
    bool use_absolute_paths = false;    // -p
    // Free-standing arguments after the SND file's name, in command-line
    // order: only one SND file is processed, and each of these is warned about.
    std::vector<std::string> ignored;
};

// Runs the extraction of the SND file `options.input`, which must be set:
// prepares the file names (refusing bad -o and -w names, on standard
// error), opens the streams, walks the SND file, extracts under -i and
// writes the output text. `failed` after the first failure, its message
// written.
TResult run_extraction(const TOptions& options);
