// The command-line front end of halvorn: turns the arguments into the
// options record, runs the engine and decides the exit status.

#include <cstdio>
#include <new>
#include <optional>

#include "cli.h"
#include "fileio.h"
#include "halvorn.h"

namespace {

// Every argument from the program's own name on, left to right; the first
// free-standing argument that is not the parameter of -o or -w names the SND
// file. The exit status when the command line ends the run (-v, -h and every
// command-line error), else nothing.
std::optional<int> parse_arguments(int argc, char** argv, TOptions& options) {
    TCommandLine line = parse_command_line(HALVORN_COMMAND, argc, argv);
    if (line.request != TCliRequest::run) return finish_request(HALVORN_COMMAND, line, 1);
    for (const TCliOption& option : line.options) {
        switch (option.letter) {
            case 'i': options.extract = true; break;
            case 'd': options.use_subdir = true; break;
            case 'p': options.use_absolute_paths = true; break;
            case 'f': options.format = true; break;
            case 's': options.sort = true; break;
            case 'e': options.details = true; break;
            case 'o':
                if (option.parameter) options.output = option.parameter;
                break;
            case 'w':
                if (option.parameter) options.error = option.parameter;
                break;
        }
    }
    // Every free-standing argument after the SND file's name is ignored,
    // with a warning in the run.
    split_operands(line, options.input, options.ignored);
    return std::nullopt;
}

// The run from the command line on; its exit status.
int run(int argc, char** argv) {
    TOptions options;
    if (std::optional<int> status = parse_arguments(argc, argv, options)) return *status;
    if (!options.input) return show_screens(HALVORN_COMMAND);
    return exit_status(run_extraction(options) == TResult::ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    os_prepare_standard_streams();
    // Until the end of main: names beyond ASCII show right in a console.
    TConsoleText console = os_console_text();
    if (!has_exception_memory()) return out_of_memory_status();
    // Memory that runs out anywhere from reading the command line to the
    // end of the run, in a step that writes no message of its own for it,
    // ends the run here with the general allocation message.
    try {
        TArguments arguments = os_arguments(argc, argv);
        return run(arguments.count(), arguments.values());
    } catch (const std::bad_alloc&) {
        return out_of_memory_status();
    }
}
