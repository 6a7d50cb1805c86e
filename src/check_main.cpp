// The command-line front end of halvorn-check: turns the arguments into the
// options record (one-letter options anywhere on the line, every other
// argument an SND file), runs the engine and decides the exit status: 0
// when no archive has a finding that counts, 1 when one has, 2 when a file
// could not be read or the command line is wrong.

#include <cstdio>
#include <new>

#include "check.h"
#include "cli.h"

namespace {

constexpr int STATUS_FINDINGS = 1;
constexpr int STATUS_FAILED = 2;

// Ends the process for -v, -h, --version, --help and every command-line error.
void parse_arguments(int argc, char** argv, TCheckOptions& options) {
    TCommandLine line = parse_command_line(HALVORN_CHECK_COMMAND, argc, argv);
    if (line.request != TCliRequest::run)
        exit(finish_request(HALVORN_CHECK_COMMAND, line, STATUS_FAILED));
    for (const TCliOption& option : line.options) {
        switch (option.letter) {
            case 'l': options.list = true; break;
            case 'q': options.quiet = true; break;
            case 'W': options.warnings_as_errors = true; break;
        }
    }
    for (const TCliArgument& argument : line.arguments) options.inputs.push_back(argument.text);
}

}  // namespace

int main(int argc, char** argv) {
    TCheckOptions options;
    try {
        parse_arguments(argc, argv, options);
        if (options.inputs.empty()) {
            about(HALVORN_CHECK_COMMAND);
            usage(HALVORN_CHECK_COMMAND);
            return STATUS_FAILED;
        }
        switch (check_archives(options)) {
            case TCheckResult::clean: return 0;
            case TCheckResult::findings: return STATUS_FINDINGS;
            case TCheckResult::failed: return STATUS_FAILED;
        }
    } catch (const std::bad_alloc&) {
        fputs("Error: Can't allocate memory to check the archives.\n", stderr);
    }
    return STATUS_FAILED;
}
