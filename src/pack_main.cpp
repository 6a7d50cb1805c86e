// The command-line front end of halvorn-pack: reads the arguments as
// halvorn does (one-letter options, anywhere on the line) and packs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pack.h"

namespace {

constexpr const char* USAGE =
    "Usage:\thalvorn-pack [options] listing_file\n"
    "where options can be :\n"
    "\t-o filename: save the SND archive into file (default: the archive named by the listing)\n"
    "\t-v: display program version\n"
    "\t-h: display this help screen\n";

void about() {
    printf("Halvorn-pack version %s - builds Mugen SND archives from halvorn listings\n",
           HALVORN_PACK_VERSION);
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

// Left to right; the first free-standing argument that is not the parameter
// of -o names the listing. Ends the process for -v, -h and every
// command-line error.
void parse_arguments(int argc, char** argv, TPackOptions& options) {
    bool need_argument = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] == '-') {
            if (std::strlen(argument) != 2) unknown_option(argument);
            need_argument = false;
            switch (argument[1]) {
                case 'o':
                    if (!options.output) options.output = extract_option(argc, argv, i);
                    need_argument = true;
                    break;
                case 'v': about(); exit(0);
                case 'h':
                    about();
                    usage();
                    exit(0);
                default: unknown_option(argument);
            }
        } else if (!options.listing && (argv[i - 1][0] != '-' || !need_argument)) {
            options.listing = argument;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    TPackOptions options;
    parse_arguments(argc, argv, options);
    if (!options.listing) {
        about();
        usage();
        return 0;
    }
    try {
        return pack_archive(options);
    } catch (const std::bad_alloc&) {
        fputs("Error: Can't allocate memory to pack the archive.\n", stderr);
        return 1;
    }
}
