// The command-line front end of halvorn-pack: reads the arguments as
// halvorn does (one-letter options, anywhere on the line) and packs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "cli.h"
#include "fileio.h"
#include "pack.h"

namespace {

// The parser takes these ranges' numbers (and says them in its messages).
static_assert(WAV_LOWEST_RATE == 8000 && WAV_HIGHEST_RATE == 48000 && PACK_MOST_THREADS == 64,
              "the number rules of the conversion options in cli.cpp");

// The number of option `letter`, which the parser checked.
unsigned long number_parameter(const TCommandLine& line, char letter) {
    return std::strtoul(option_parameter(line, letter), nullptr, 10);
}

// The conversion options: -c, -r RATE, -m, -b 8|16, -j N, -n TARGET|median,
// -p PEAK, -t, their numbers checked by the parser. The exit status when
// they end the run, else nothing.
std::optional<int> parse_conversion(const TCommandLine& line, TPackOptions& options) {
    const TCliOption* asked = nullptr;
    for (const TCliOption& option : line.options)
        if (!asked && std::strchr(CONVERSION_OPTIONS, option.letter)) asked = &option;
    if (!asked) return std::nullopt;
    if (!pack_converts()) {
        fprintf(stderr,
                "Error: This halvorn-pack was built without sound conversion, which -%c needs.\n",
                asked->letter);
        return exit_status(1);
    }
    for (const TCliOption& option : line.options) {
        if (pack_measures() || !std::strchr(LEVEL_OPTIONS, option.letter)) continue;
        fprintf(stderr,
                "Error: This halvorn-pack was built without the level meter (libebur128), which "
                "-%c needs.\n",
                option.letter);
        return exit_status(1);
    }
    if (has_option(line, 'p') && !has_option(line, 'n')) {
        fputs(PEAK_WITHOUT_TARGET_MESSAGE, stderr);
        return exit_status(1);
    }
    options.profile = has_option(line, 'c');
    options.settings.mono = has_option(line, 'm');
    if (has_option(line, 'r'))
        options.settings.rate = static_cast<uint32_t>(number_parameter(line, 'r'));
    if (has_option(line, 'b'))
        options.settings.bits = static_cast<uint16_t>(number_parameter(line, 'b'));
    if (has_option(line, 'j')) options.threads = static_cast<unsigned>(number_parameter(line, 'j'));
    if (const char* target = option_parameter(line, 'n')) {
        options.settings.level = true;
        options.level_median = std::strcmp(target, "median") == 0;
        if (!options.level_median) options.settings.loudness = std::strtod(target, nullptr);
    }
    if (const char* peak = option_parameter(line, 'p'))
        options.settings.peak_ceiling = std::strtod(peak, nullptr);
    options.settings.trim = has_option(line, 't');
    return std::nullopt;
}

// Left to right from the first argument; the first free-standing argument
// that is not the parameter of -o names the listing, and every later one is
// ignored, with a warning in the run. The exit status when the command line
// ends the run (-v, -h, --version, --help and every command-line error),
// else nothing.
std::optional<int> parse_arguments(const TCommand& command, int argc, char** argv,
                                   TPackOptions& options) {
    TCommandLine line = parse_command_line(command, argc, argv);
    if (line.request != TCliRequest::run) return finish_request(command, line, 1);
    if (const char* output = option_parameter(line, 'o')) options.output = output;
    options.replace = has_option(line, 'f');
    options.quiet = has_option(line, 'q');
    split_operands(line, options.listing, options.ignored);
    return parse_conversion(line, options);
}

}  // namespace

int main(int argc, char** argv) {
    os_prepare_standard_streams();
    // Until the end of main: names beyond ASCII show right in a console.
    TConsoleText console = os_console_text();
    if (!has_exception_memory()) return out_of_memory_status();
    // Every allocation failure, from the command line to the end of the run.
    try {
        TPackOptions options;
        // Without conversion, its options are left out of the usage text.
        TCommand command = HALVORN_PACK_COMMAND;
        if (!pack_converts()) command.unlisted = CONVERSION_OPTIONS;
        else if (!pack_measures()) command.unlisted = LEVEL_OPTIONS;
        TArguments arguments = os_arguments(argc, argv);
        if (std::optional<int> status =
                parse_arguments(command, arguments.count(), arguments.values(), options))
            return *status;
        if (!options.listing) return show_screens(command);
        return exit_status(pack_archive(options) == TResult::ok ? 0 : 1);
    } catch (const std::bad_alloc&) {
        return out_of_memory_status();
    }
}
