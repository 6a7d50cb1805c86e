// The table-driven command-line parser and each command's table and screens.

#include "cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "halvorn_version.h"
#include "result.h"

namespace {

constexpr TOptionRule HALVORN_OPTIONS[] = {
    {'i', TOptionKind::flag},      {'d', TOptionKind::flag}, {'o', TOptionKind::parameter},
    {'w', TOptionKind::parameter}, {'p', TOptionKind::flag}, {'f', TOptionKind::flag},
    {'s', TOptionKind::flag},      {'e', TOptionKind::flag}, {'v', TOptionKind::version},
    {'h', TOptionKind::help},
};

constexpr const char* HALVORN_USAGE =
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

// The numbers of halvorn-pack's conversion options: the rates of the
// engines' profile, the sample sizes it stores, the threads of a run.
constexpr TNumberRule RATE_NUMBERS = {8000, 48000, false, "a rate from 8000 to 48000 Hz"};
constexpr TNumberRule BITS_NUMBERS = {8, 16, true, "8 or 16 bits"};
constexpr TNumberRule THREAD_NUMBERS = {1, 64, false, "a number of threads from 1 to 64"};

// The levels of -n and -p.
constexpr TLevelRule LOUDNESS_LEVELS = {-70, 0, "median",
                                        "a loudness from -70 to 0 LUFS, or median"};
constexpr TLevelRule PEAK_LEVELS = {-20, 0, nullptr, "a true peak from -20 to 0 dBTP"};

constexpr TOptionRule HALVORN_PACK_OPTIONS[] = {
    {'o', TOptionKind::parameter},
    {'f', TOptionKind::flag},
    {'q', TOptionKind::flag},
    {'c', TOptionKind::flag},
    {'r', TOptionKind::parameter, &RATE_NUMBERS},
    {'m', TOptionKind::flag},
    {'b', TOptionKind::parameter, &BITS_NUMBERS},
    {'j', TOptionKind::parameter, &THREAD_NUMBERS},
    {'n', TOptionKind::parameter, nullptr, &LOUDNESS_LEVELS},
    {'p', TOptionKind::parameter, nullptr, &PEAK_LEVELS},
    {'t', TOptionKind::flag},
    {'v', TOptionKind::version},
    {'h', TOptionKind::help},
};

constexpr const char* HALVORN_PACK_USAGE =
    "Usage:\thalvorn-pack [options] listing_file\n"
    "where options can be :\n"
    "\t-o filename: save the SND archive into file (default: the archive named by the listing)\n"
    "\t-f: replace the archive if it exists\n"
    "\t-q: no warnings (malformed WAV files, repeated sound numbers, clipping), no summary\n"
    "\t-c: convert every sound an engine may not play to a WAV file all engines play\n"
    "\t-r rate: resample every sound to this rate, 8000 to 48000 Hz\n"
    "\t-m: mix every sound down to one channel\n"
    "\t-b bits: store every converted sound in 8 or 16 bits\n"
    "\t-j threads: convert on this many threads, 1 to 64 (default: the CPUs available, at most "
    "64)\n"
    "\t-n target: bring every sound to this loudness, -70 to 0 LUFS, or to the listing's "
    "median (median)\n"
    "\t-p peak: hold every sound of -n at or below this true peak, -20 to 0 dBTP (default: -1)\n"
    "\t-t: cut the silence at the start and the end of every sound\n"
    "\t-v: display program version (also --version)\n"
    "\t-h: display this help screen (also --help)\n";

constexpr TOptionRule HALVORN_CHECK_OPTIONS[] = {
    {'l', TOptionKind::flag}, {'L', TOptionKind::flag},      {'q', TOptionKind::flag},
    {'W', TOptionKind::flag}, {'c', TOptionKind::parameter}, {'v', TOptionKind::version},
    {'h', TOptionKind::help},
};

constexpr const char* HALVORN_CHECK_USAGE =
    "Usage:\thalvorn-check [options] snd_file|def_file|directory...\n"
    "where options can be :\n"
    "\t-l: list every sound, and every sound a character plays, on a line of tab-separated "
    "fields\n"
    "\t-L: measure every sound's loudness and peaks, on a line of tab-separated fields\n"
    "\t-q: print errors only, and no summary\n"
    "\t-W: count warnings as errors for the exit status\n"
    "\t-c filename: the engine's common.snd, for the F sounds of a character (default: "
    "data/common.snd above it)\n"
    "\t-v: display program version (also --version)\n"
    "\t-h: display this help screen (also --help)\n";

const TOptionRule* find_rule(const TCommand& command, char letter) {
    for (size_t i = 0; i < command.option_count; ++i)
        if (command.options[i].letter == letter) return &command.options[i];
    return nullptr;
}

void set_error(TCommandLine& line, std::string message, bool show_usage) {
    line.request = TCliRequest::error;
    line.message = std::move(message);
    line.show_usage = show_usage;
}

// The parameter of the option at position i: the next argument, which must
// exist and must not look like an option, and for a number or a level must
// be one the rule takes. Nullptr (and the error) otherwise.
const char* extract_option(int argc, char** argv, int i, const TOptionRule& rule,
                           TCommandLine& line) {
    if (i + 1 < argc) {
        const char* parameter = argv[i + 1];
        if (rule.level || rule.number) {
            bool taken = rule.level ? level_of(parameter, *rule.level).has_value()
                                    : number_of(parameter, *rule.number).has_value();
            if (taken) return parameter;
            const char* wanted = rule.level ? rule.level->wanted : rule.number->wanted;
            set_error(line,
                      std::string("Error: Incorrect parameter for the ") + argv[i] +
                          " option: " + wanted + ".\n",
                      false);
            return nullptr;
        }
        if (parameter[0] != '-') return parameter;
        set_error(line, std::string("Error: Incorrect parameter for the ") + argv[i] + " option.\n",
                  false);
        return nullptr;
    }
    set_error(line, std::string("Error: Missing parameter for the ") + argv[i] + " option.\n",
              false);
    return nullptr;
}

}  // namespace

const TCommand HALVORN_COMMAND = {
    "Halvorn",
    "extracts the sounds of Mugen SND archives into WAV files",
    HALVORN_USAGE,
    0,
    false,
    HALVORN_OPTIONS,
    std::size(HALVORN_OPTIONS),
};

const TCommand HALVORN_PACK_COMMAND = {
    "Halvorn-pack",
    "builds Mugen SND archives from halvorn listings",
    HALVORN_PACK_USAGE,
    1,
    true,
    HALVORN_PACK_OPTIONS,
    std::size(HALVORN_PACK_OPTIONS),
};

const TCommand HALVORN_CHECK_COMMAND = {
    "Halvorn-check",
    "checks Mugen SND archives for sounds the engines will not play",
    HALVORN_CHECK_USAGE,
    1,
    true,
    HALVORN_CHECK_OPTIONS,
    std::size(HALVORN_CHECK_OPTIONS),
};

TCommandLine parse_command_line(const TCommand& command, int argc, char** argv) {
    TCommandLine line;
    // True when the argument just handled was an option that takes a
    // parameter; free-standing arguments leave it as it is.
    bool need_argument = false;
    for (int i = command.first_position; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] != '-') {
            // Position 0 is the program's name, never an argument.
            if (i > 0)
                line.arguments.push_back({i, argument, argv[i - 1][0] == '-' && need_argument});
            continue;
        }
        if (command.long_options && std::strcmp(argument, "--help") == 0) {
            line.request = TCliRequest::help;
            return line;
        }
        if (command.long_options && std::strcmp(argument, "--version") == 0) {
            line.request = TCliRequest::version;
            return line;
        }
        const TOptionRule* rule =
            std::strlen(argument) == 2 ? find_rule(command, argument[1]) : nullptr;
        if (!rule) {
            set_error(line, std::string("Error: Unknown option '") + argument + "'.\n\n", true);
            return line;
        }
        need_argument = false;
        switch (rule->kind) {
            case TOptionKind::flag: line.options.push_back({rule->letter, i, nullptr}); break;
            case TOptionKind::parameter: {
                const char* parameter = nullptr;
                if (!has_option(line, rule->letter)) {
                    parameter = extract_option(argc, argv, i, *rule, line);
                    if (!parameter) return line;
                }
                line.options.push_back({rule->letter, i, parameter});
                need_argument = true;
                // A level below 0 begins with "-": it is taken here, as no option.
                if (rule->level && i + 1 < argc && argv[i + 1][0] == '-' &&
                    level_of(argv[i + 1], *rule->level))
                    ++i;
                break;
            }
            case TOptionKind::version: line.request = TCliRequest::version; return line;
            case TOptionKind::help: line.request = TCliRequest::help; return line;
        }
    }
    return line;
}

bool has_option(const TCommandLine& line, char letter) {
    for (const TCliOption& option : line.options)
        if (option.letter == letter) return true;
    return false;
}

const char* option_parameter(const TCommandLine& line, char letter) {
    for (const TCliOption& option : line.options)
        if (option.letter == letter && option.parameter) return option.parameter;
    return nullptr;
}

std::optional<unsigned long> number_of(const char* text, const TNumberRule& rule) {
    if (!text || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < rule.lowest || value > rule.highest)
        return std::nullopt;
    if (rule.ends_only && value != rule.lowest && value != rule.highest) return std::nullopt;
    return value;
}

std::optional<double> level_of(const char* text, const TLevelRule& rule) {
    if (!text) return std::nullopt;
    if (rule.word && std::strcmp(text, rule.word) == 0) return std::nan("");
    // A sign, digits, and a point and digits: no exponent, no "inf".
    const char* p = text + (*text == '-' || *text == '+' ? 1 : 0);
    size_t digits = std::strspn(p, "0123456789");
    if (digits == 0) return std::nullopt;
    p += digits;
    if (*p == '.' && std::strspn(p + 1, "0123456789") > 0)
        p += 1 + std::strspn(p + 1, "0123456789");
    if (*p != '\0') return std::nullopt;
    double value = std::strtod(text, nullptr);
    if (value < rule.lowest || value > rule.highest) return std::nullopt;
    return value;
}

void split_operands(const TCommandLine& line, std::optional<std::string>& first,
                    std::vector<std::string>& ignored) {
    bool taken = false;
    for (const TCliArgument& argument : line.arguments) {
        if (argument.parameter) continue;
        if (!taken) first = argument.text;
        else ignored.push_back(argument.text);
        taken = true;
    }
}

bool about(const TCommand& command) {
    bool ok = printf("%s version %s - %s\n", command.name, HALVORN_VERSION, command.summary) >= 0;
    return fflush(stdout) == 0 && ok && !ferror(stdout);
}

bool usage(const TCommand& command) {
    std::string text;
    for (const char* line = command.usage; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        size_t length = end ? static_cast<size_t>(end - line) + 1 : std::strlen(line);
        bool unlisted = length > 2 && line[0] == '\t' && line[1] == '-' &&
                        std::strchr(command.unlisted, line[2]) != nullptr;
        if (!unlisted) text.append(line, length);
        line += length;
    }
    bool ok = fputs(text.c_str(), stdout) >= 0;
    return fflush(stdout) == 0 && ok && !ferror(stdout);
}

int show_screens(const TCommand& command) {
    bool written = about(command);
    written = usage(command) && written;
    return finish_screens(written, 0);
}

int finish_request(const TCommand& command, const TCommandLine& line, int error_status) {
    switch (line.request) {
        case TCliRequest::run: break;
        case TCliRequest::version: return finish_screens(about(command), 0);
        case TCliRequest::help: return show_screens(command);
        case TCliRequest::error:
            fputs(line.message.c_str(), stderr);
            return finish_screens(!line.show_usage || usage(command), error_status);
    }
    return exit_status(0);
}

int finish_screens(bool written, int status) {
    if (!written) {
        fputs("Error: Can't write output text to standard output.\n", stderr);
        status = 1;
    }
    return exit_status(status);
}

int exit_status(int status) {
    if (fflush(stderr) != 0 || ferror(stderr)) return 1;
    return status;
}

bool has_exception_memory() {
    // More than the runtime sets aside (about 70 KiB), and allocated later:
    // when this can be had, so could that.
    // (Through a volatile, so that the compiler keeps the call.)
    void* volatile room = std::malloc(128 << 10);
    bool had = room != nullptr;
    std::free(room);
    return had;
}

int out_of_memory_status() {
    fputs(OUT_OF_MEMORY_MESSAGE, stderr);
    return exit_status(1);
}
