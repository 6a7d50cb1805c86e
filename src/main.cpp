// The command-line front end: turns the arguments into the options record,
// prepares the file names, runs the engine and decides the exit status.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "halvorn.h"

namespace {

constexpr const char* USAGE =
    "Usage:\thalvorn [options] snd_file\n"
    "where options can be :\n"
    "\t-i: create WAV files\n"
    "\t-d: create subdirectory for WAV files\n"
    "\t-o filename: save output text into file\n"
    "\t-w filename: save diagnostic messages into file\n"
    "\t-p: use absolute paths\n"
    "\t-f: display WAV format in ouput text\n"
    "\t-s: sort WAV files in output text\n"
    "\t-e: display extraction details in output text\n"
    "\t-v: display program version\n"
    "\t-h: display this help screen\n";

// Characters that the output text and diagnostic messages file names may not
// hold: they are created in the current directory.
constexpr const char* INVALID_CHARS = "/";

void about() {
    printf("Halvorn version %s - extracts the sounds of Mugen SND archives into WAV files\n",
           HALVORN_VERSION);
}

void usage() { fputs(USAGE, stdout); }

[[noreturn]] void unknown_option(const char* argument) {
    fprintf(stderr, "Error: Unknown option '%s'.\n\n", argument);
    usage();
    exit(1);
}

// The parameter of the option at position i: the next argument, which must
// exist and must not look like an option.
const char* extract_option(int argc, char** argv, int i) {
    if (i + 1 < argc) {
        if (argv[i + 1][0] != '-') return argv[i + 1];
        fprintf(stderr, "Error: Incorrect parameter for the %s option.\n", argv[i]);
        exit(1);
    }
    fprintf(stderr, "Error: Missing parameter for the %s option.\n", argv[i]);
    exit(1);
}

// Every argument from the program's own name on, left to right; the first
// free-standing argument that is not the parameter of -o or -w names the SND
// file. Ends the process for -v, -h and every command-line error.
void parse_arguments(int argc, char** argv, TOptions& options) {
    bool need_argument = false;
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] == '-') {
            if (std::strlen(argument) != 2) unknown_option(argument);
            need_argument = false;
            switch (argument[1]) {
                case 'i': options.extract = true; break;
                case 'd': options.use_subdir = true; break;
                case 'p': options.use_absolute_paths = true; break;
                case 'f': options.format = true; break;
                case 's': options.sort = true; break;
                case 'e': options.details = true; break;
                case 'o':
                    if (!options.output) options.output = extract_option(argc, argv, i);
                    need_argument = true;
                    break;
                case 'w':
                    if (!options.error) options.error = extract_option(argc, argv, i);
                    need_argument = true;
                    break;
                case 'v': about(); exit(0);
                case 'h':
                    about();
                    usage();
                    exit(0);
                default: unknown_option(argument);
            }
        } else if (i != 0 && !options.input && (argv[i - 1][0] != '-' || !need_argument)) {
            options.input = argument;
        }
    }
}

// Splits a path on its last component: the directory (up to and including
// the last "/"), the file name, and the extension (from the last "." of the
// last component, included). There are no drives here: `drive` stays empty.
void _splitpath(const std::string& path, std::string& drive, std::string& dir,
                std::string& filename, std::string& extension) {
    drive.clear();
    size_t slash = path.rfind('/');
    size_t component = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < component) dot = path.size();
    dir = path.substr(0, component);
    filename = path.substr(component, dot - component);
    extension = path.substr(dot);
}

// The directory in which the listing's relative paths lie, ending in "/".
std::string listing_directory(const std::string& fallback) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return fallback;
    std::string dir(cwd);
    std::free(cwd);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

[[noreturn]] void out_of_memory(const char* what) {
    fprintf(stderr, "Error: Can't allocate memory to store %s.\n", what);
    exit(1);
}

// Refuses a name for the output text or diagnostic messages file that holds
// a forbidden character or is the SND file; `resolved` receives the name as
// it will be compared with the other one.
bool check_output_name(const std::string& name, const std::string& snd_path, const char* kind,
                       const char* capitalized, std::string& resolved) {
    for (const char* c = INVALID_CHARS; *c; ++c) {
        if (name.find(*c) != std::string::npos) {
            fprintf(stderr, "Error: The %s filename can't contain the following character(s): %s\n",
                    kind, INVALID_CHARS);
            return false;
        }
    }
    resolved = canonical_path_or_same(name);
    if (resolved == snd_path) {
        fprintf(stderr, "Error: %s filename must be different from SND filename.\n", capitalized);
        return false;
    }
    return true;
}

// Resolves the SND file, records its base name, the listing's directory
// (-p) and the subdirectory (-d), and refuses bad -o/-w names. 1: the run
// goes on; 0: a name was refused (message written).
int manage_filenames(TOptions& options) {
    if (!options.input) return 1;
    char* resolved = canonicalize_file_name(options.input->c_str());
    if (!resolved) return 1;  // reported when the file cannot be opened
    std::string snd_path;
    std::string drive, dir, filename, extension;
    try {
        snd_path = resolved;
        std::free(resolved);
        _splitpath(snd_path, drive, dir, filename, extension);
        options.input_path = snd_path;
        options.input = filename + extension;
    } catch (const std::bad_alloc&) {
        out_of_memory("SND filename");
    }
    if (options.use_absolute_paths) {
        try {
            options.absolute_path = listing_directory(drive + dir);
        } catch (const std::bad_alloc&) {
            out_of_memory("SND absolute path");
        }
    }

    std::string output_resolved, error_resolved;
    if (options.output && !check_output_name(*options.output, snd_path, "output text",
                                             "Text output", output_resolved))
        return 0;
    if (options.error && !check_output_name(*options.error, snd_path, "diagnostic messages",
                                            "Diagnostic messages", error_resolved))
        return 0;
    if (options.output && options.error && output_resolved == error_resolved) {
        fputs("Error: Text output filename must be different from diagnostic messages filename.\n",
              stderr);
        return 0;
    }
    if (options.use_subdir) {
        if (extension.empty()) {
            fputs(
                "Error: Sorry, the -d option is not designed to work with SND file lacking a\n"
                "file extension. Please rename the SND file and try again.\n",
                stderr);
            return 0;
        }
        try {
            options.subdir = filename;
        } catch (const std::bad_alloc&) {
            out_of_memory("subdirectory name");
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions options;
    TSoundList list_wav;
    parse_arguments(argc, argv, options);
    if (!manage_filenames(options)) return 1;
    if (!options.input) {
        about();
        usage();
        return 0;
    }
    if (!parse_snd_file(options, list_wav)) {
        if (options.error)
            fputs(
                "Aborting due to error encountered while processing SND file.\n"
                "Check diagnostic messages file for details.\n",
                stderr);
        return 1;
    }
    return 0;
}
