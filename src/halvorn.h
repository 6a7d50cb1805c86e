// halvorn: extracts the sounds of an SND archive ("ElecbyteSnd") into WAV
// files and writes a listing of the archive.
//
//     halvorn -i -d -s voices.snd > voices.txt
//
// creates the directory voices/ in the current directory, writes
// every sound to voices/GGGGGSSSSS.wav (group and sample numbers) and lists
// them, sorted, on standard output.
//
// The front end fills TOptions from the command line, manage_filenames
// completes it, and run_extraction runs the extraction on it, read-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result.h"

// The options of one run, filled by the command line and file-name
// preparation, read by the engine.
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
    // Set by manage_filenames when the SND file resolves:
    std::optional<std::string> input_path;  // its canonical path, the file that is read
    std::optional<std::string> input_base;  // its base name, as the listing names it
    std::optional<std::string> subdir;      // under -d: its name without the extension
    std::optional<std::string>
        absolute_path;  // under -p: directory of the listed paths, ends in "/"
};

// Resolves the SND file, records its canonical path, base name, the
// listing's directory (-p) and the subdirectory (-d), and refuses bad -o/-w
// names (messages on standard error). An SND name that does not resolve is
// left as typed, to fail when it is opened; the -o/-w tests that need no SND
// file (a "/" in a name, -o and -w naming one file) run all the same.
TResult manage_filenames(TOptions& options);

// Opens the streams, walks the SND file, extracts under -i and writes the
// output text; `failed` after the first failure.
TResult run_extraction(const TOptions& options);
