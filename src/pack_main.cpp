// The command-line front end of halvorn-pack: reads the arguments as
// halvorn does (one-letter options, anywhere on the line) and packs.

#include <cstdio>
#include <new>
#include <optional>

#include "cli.h"
#include "fileio.h"
#include "pack.h"

namespace {

// Left to right from the first argument; the first free-standing argument
// that is not the parameter of -o names the listing, and every later one is
// ignored, with a warning in the run. The exit status when the command line
// ends the run (-v, -h, --version, --help and every command-line error),
// else nothing.
std::optional<int> parse_arguments(int argc, char** argv, TPackOptions& options) {
    TCommandLine line = parse_command_line(HALVORN_PACK_COMMAND, argc, argv);
    if (line.request != TCliRequest::run) return finish_request(HALVORN_PACK_COMMAND, line, 1);
    if (const char* output = option_parameter(line, 'o')) options.output = output;
    options.replace = has_option(line, 'f');
    options.quiet = has_option(line, 'q');
    split_operands(line, options.listing, options.ignored);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_descriptors();
    if (!has_exception_memory()) return out_of_memory_status();
    // Every allocation failure, from the command line to the end of the run.
    try {
        TPackOptions options;
        if (std::optional<int> status = parse_arguments(argc, argv, options)) return *status;
        if (!options.listing) return show_screens(HALVORN_PACK_COMMAND);
        return exit_status(pack_archive(options) == TResult::ok ? 0 : 1);
    } catch (const std::bad_alloc&) {
        return out_of_memory_status();
    }
}
