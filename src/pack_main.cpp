// The command-line front end of halvorn-pack: reads the arguments as
// halvorn does (one-letter options, anywhere on the line) and packs.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "cli.h"
#include "fileio.h"
#include "pack.h"

namespace {

// The number that `text` writes in decimal digits alone, when it lies in
// `lowest` to `highest`.
std::optional<unsigned long> number_in(const char* text, unsigned long lowest,
                                       unsigned long highest) {
    if (!text || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < lowest || value > highest) return std::nullopt;
    return value;
}

int bad_parameter(const char* option, const char* wanted) {
    fprintf(stderr, "Error: Incorrect parameter for the %s option: %s.\n", option, wanted);
    return exit_status(1);
}

// The conversion options: -c, -r RATE, -m, -b 8|16, -j N. The exit status
// when they end the run, else nothing.
std::optional<int> parse_conversion(const TCommandLine& line, TPackOptions& options) {
    bool asked = false;
    for (char letter : {'c', 'r', 'm', 'b', 'j'}) asked = asked || has_option(line, letter);
    if (!asked) return std::nullopt;
    if (!pack_converts()) {
        fputs(NO_CONVERSION_MESSAGE, stderr);
        return exit_status(1);
    }
    options.profile = has_option(line, 'c');
    options.settings.mono = has_option(line, 'm');
    if (has_option(line, 'r')) {
        std::optional<unsigned long> rate =
            number_in(option_parameter(line, 'r'), WAV_LOWEST_RATE, WAV_HIGHEST_RATE);
        if (!rate) return bad_parameter("-r", "a rate from 8000 to 48000 Hz");
        options.settings.rate = static_cast<uint32_t>(*rate);
    }
    if (has_option(line, 'b')) {
        std::optional<unsigned long> bits = number_in(option_parameter(line, 'b'), 8, 16);
        if (!bits || (*bits != 8 && *bits != 16)) return bad_parameter("-b", "8 or 16 bits");
        options.settings.bits = static_cast<uint16_t>(*bits);
    }
    if (has_option(line, 'j')) {
        std::optional<unsigned long> threads =
            number_in(option_parameter(line, 'j'), 1, PACK_MOST_THREADS);
        if (!threads) return bad_parameter("-j", "a number of threads from 1 to 1024");
        options.threads = static_cast<unsigned>(*threads);
    }
    return std::nullopt;
}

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
    return parse_conversion(line, options);
}

}  // namespace

int main(int argc, char** argv) {
    os_prepare_standard_streams();
    if (!has_exception_memory()) return out_of_memory_status();
    // Every allocation failure, from the command line to the end of the run.
    try {
        TPackOptions options;
        TArguments arguments = os_arguments(argc, argv);
        if (std::optional<int> status =
                parse_arguments(arguments.count(), arguments.values(), options))
            return *status;
        if (!options.listing) return show_screens(HALVORN_PACK_COMMAND);
        return exit_status(pack_archive(options) == TResult::ok ? 0 : 1);
    } catch (const std::bad_alloc&) {
        return out_of_memory_status();
    }
}
