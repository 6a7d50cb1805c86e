// The command line of every front end: one parser of one-letter options,
// driven by a table per command, and the two screens each command prints,
// its version banner and its usage text.
//
// The rules, shared by all commands: an option is "-" and one letter, and
// may stand anywhere on the line; an option that takes a parameter takes the
// next argument, which must exist and must not begin with "-" (and, for a
// number, must be one of its range, judged where it stands); a repeated
// one keeps its first parameter and takes none (the argument after it is
// still skipped as its parameter when it is free-standing). Any other
// argument that begins with "-" is an unknown option. Every other argument
// is free-standing; the parser collects them all, in order, and marks those
// that follow an option that takes a parameter. The command decides which
// of them it uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What an option does.
enum class TOptionKind {
    flag,       // sets something
    parameter,  // takes the next argument
    version,    // prints the banner and ends the run
    help,       // prints the banner and the usage text and ends the run
};

// The values a parameter that is a number may take: decimal digits alone,
// from `lowest` to `highest` (under `ends_only`, one of the two); `wanted`
// names them in the message ("a rate from 8000 to 48000 Hz").
struct TNumberRule {
    unsigned long lowest;
    unsigned long highest;
    bool ends_only;
    const char* wanted;
};

// The values a parameter that is a level may take: a decimal number, with
// a sign and a fraction or without, from `lowest` to `highest`, or the word
// `word` (when not null); `wanted` names them in the message.
struct TLevelRule {
    double lowest;
    double highest;
    const char* word;
    const char* wanted;
};

struct TOptionRule {
    char letter;
    TOptionKind kind;
    const TNumberRule* number = nullptr;  // a parameter that is a number
    const TLevelRule* level = nullptr;    // a parameter that is a level
};

// One command's command line and screens.
struct TCommand {
    const char* name;     // as the banner names it: "Halvorn"
    const char* summary;  // what the banner says it does
    const char* usage;    // the usage text
    int first_position;   // where the parser starts: 0 looks at the program's name too
    bool long_options;    // "--help" and "--version" stand for -h and -v
    const TOptionRule* options;
    size_t option_count;
    // Options the parser takes but the usage text leaves out (their lines
    // "\t-X..."): those of a part this build lacks, which say so when given.
    const char* unlisted = "";
};

extern const TCommand HALVORN_COMMAND;
extern const TCommand HALVORN_PACK_COMMAND;
extern const TCommand HALVORN_CHECK_COMMAND;

// What the command line asks for.
enum class TCliRequest {
    run,      // the options and arguments below
    version,  // -v came first
    help,     // -h came first
    error,    // a command-line error came first
};

// An option as it was given.
struct TCliOption {
    char letter;
    int position;
    // The parameter of an option that takes one, at its first use; nullptr
    // for a repeated one and for the other options.
    const char* parameter;
};

// A free-standing argument.
struct TCliArgument {
    int position;
    const char* text;
    bool parameter;  // it follows an option that takes a parameter: skipped as that parameter
};

struct TCommandLine {
    TCliRequest request = TCliRequest::run;
    std::string message;                  // under error: the message for standard error
    bool show_usage = false;              // under error: the usage text follows it
    std::vector<TCliOption> options;      // in command-line order, up to the request
    std::vector<TCliArgument> arguments;  // likewise; never the program's name
};

// Reads the arguments from the command's first position to the last, left
// to right, and stops at the first option that is a request or an error.
TCommandLine parse_command_line(const TCommand& command, int argc, char** argv);

// Whether `letter` was given.
bool has_option(const TCommandLine& line, char letter);
// The parameter of option `letter`, or nullptr.
const char* option_parameter(const TCommandLine& line, char letter);
// The number that `text` writes in decimal digits alone, when `rule` takes it.
std::optional<unsigned long> number_of(const char* text, const TNumberRule& rule);
// The level that `text` writes, when `rule` takes it; the rule's word is NaN.
std::optional<double> level_of(const char* text, const TLevelRule& rule);
// The free-standing arguments that are not skipped as parameters, in
// command-line order: the first goes to `first` (left as it is when there is
// none), every later one to the end of `ignored`. A command processes one file per run.
void split_operands(const TCommandLine& line, std::optional<std::string>& first,
                    std::vector<std::string>& ignored);

// Write the version banner and the usage text to standard output; false
// when the write failed.
bool about(const TCommand& command);
bool usage(const TCommand& command);

// Writes the version banner and the usage text: the screen of a run that
// names no file. Returns the exit status, as finish_screens.
int show_screens(const TCommand& command);

// Carries out a request other than `run`: the banner (version), the banner
// and the usage text (help), or the message on standard error and, for an
// unknown option, the usage text (error). Returns the exit status, as
// finish_screens: 0, or `error_status` after an error.
int finish_request(const TCommand& command, const TCommandLine& line, int error_status);

// The exit status of a run that wrote its screens to standard output
// (`written` tells whether all of it got there): `status`, or 1 when it did
// not, after "Error: Can't write output text to standard output.\n" on
// standard error. The status then goes through exit_status, which checks
// standard error in turn.
int finish_screens(bool written, int status);

// The exit status of a run that ends now: `status`, or 1 when a message
// could not be written to standard error (there is nowhere to say so).
int exit_status(int status);

// Whether the process started with room to spare. The C++ runtime sets
// memory aside at start-up for the exceptions that report a failed
// allocation; a process that started too short of memory for it cannot
// report one by an exception, and ends at once with the message instead.
bool has_exception_memory();
// Writes "Error: Can't allocate memory.\n" to standard error; the exit
// status of a run that ran out of memory, as exit_status.
int out_of_memory_status();
