// The command-line front end of halvorn-check: turns the arguments into the
// options record (one-letter options anywhere on the line, every other
// argument an SND file or a directory), runs the engine and decides the
// exit status: 0 when no archive has a finding that counts, 1 when one has,
// 2 when a file or a directory could not be read or the command line is
// wrong.

#include <cstdio>
#include <new>
#include <optional>

#include "check.h"
#include "cli.h"
#include "fileio.h"

namespace {

constexpr int STATUS_FINDINGS = 1;
constexpr int STATUS_FAILED = 2;
#ifndef HALVORN_HAS_LEVELS
constexpr const char* LEVELS_NOT_BUILT =
    "Error: This halvorn-check measures no levels: it was built without libebur128 (-L).\n";
#endif

// The exit status when the command line ends the run (-v, -h, --version,
// --help and every command-line error), else nothing.
std::optional<int> parse_arguments(int argc, char** argv, TCheckOptions& options) {
    TCommandLine line = parse_command_line(HALVORN_CHECK_COMMAND, argc, argv);
    // Any failure of the screens or messages is status 2, as a wrong command line is.
    if (line.request != TCliRequest::run)
        return finish_request(HALVORN_CHECK_COMMAND, line, STATUS_FAILED) == 0 ? 0 : STATUS_FAILED;
    for (const TCliOption& option : line.options) {
        switch (option.letter) {
            case 'l': options.list = true; break;
            case 'L': options.levels = true; break;
            case 'q': options.quiet = true; break;
            case 'W': options.warnings_as_errors = true; break;
            case 'c':
                if (option.parameter) options.common_sounds = option.parameter;
                break;
        }
    }
    for (const TCliArgument& argument : line.arguments)
        if (!argument.parameter) options.inputs.push_back(argument.text);
#ifndef HALVORN_HAS_LEVELS
    if (options.levels) {
        fputs(LEVELS_NOT_BUILT, stderr);
        return STATUS_FAILED;
    }
#endif
    return std::nullopt;
}

// The exit status of a run that ends now: `status`, or 2 when standard
// error could not be written (a message may be lost).
int final_status(int status) {
    return fflush(stderr) != 0 || ferror(stderr) ? STATUS_FAILED : status;
}

}  // namespace

int main(int argc, char** argv) {
    os_prepare_standard_streams();
    // Until the end of main: names beyond ASCII show right in a console.
    TConsoleText console = os_console_text();
    if (!has_exception_memory()) {
        out_of_memory_status();
        return STATUS_FAILED;
    }
    // Allocation failures outside an archive's check (which reports its
    // own): the command line.
    try {
        TCheckOptions options;
        TArguments arguments = os_arguments(argc, argv);
        if (std::optional<int> status =
                parse_arguments(arguments.count(), arguments.values(), options))
            return *status;
        if (options.inputs.empty()) {
            show_screens(HALVORN_CHECK_COMMAND);
            return STATUS_FAILED;
        }
        switch (check_archives(options)) {
            case TCheckResult::clean: return final_status(0);
            case TCheckResult::findings: return final_status(STATUS_FINDINGS);
            case TCheckResult::failed: break;
        }
    } catch (const std::bad_alloc&) {
        out_of_memory_status();
    }
    return STATUS_FAILED;
}
