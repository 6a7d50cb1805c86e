// A character's .def and state files, read line by line as the engines read
// them: sections and keys in any case, the first section and the first copy
// of a key counting, `;` ending a CNS line's text anywhere, `#` a ZSS line's;
// each state number's first definition counting across the files.

#include "character.h"

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "fileio.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool same_any_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_any_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && same_any_case(s.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A file's name in a .def: "\" separates as "/" does, and quotes around it go.
std::string file_name_of(std::string_view value) {
    std::string_view v = trimmed(value);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = trimmed(v.substr(1, v.size() - 2));
    std::string name(v);
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// `name` in `directory` ("" for the current one).
std::string joined(const std::string& directory, const std::string& name) {
    if (directory.empty() || os_root_length(name) > 0) return name;
    return path_in(directory, name);
}

bool exists(const std::string& path) {
    TFileStatus status;
    return os_status(path, status).ok();
}

// `name` (relative, "/"-separated) in `directory`: as written when it
// exists, else each of its parts matched in any case against what the
// folder holds. Nothing when a part is found in no case.
std::optional<std::string> in_any_case(const std::string& directory, const std::string& name) {
    std::string exact = joined(directory, name);
    if (exists(exact)) return exact;
    if (os_root_length(name) > 0) return std::nullopt;
    std::string at = directory;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        std::string next = joined(at, part);
        if (part != ".." && !exists(next)) {
            TFileStatus status;
            std::vector<TDirectoryEntry> entries;
            os_list_directory(at.empty() ? "." : at, status, entries);
            const TDirectoryEntry* match = nullptr;
            for (const TDirectoryEntry& e : entries)
                if (same_any_case(e.name, part) && (!match || e.name < match->name)) match = &e;
            if (!match) return std::nullopt;
            next = joined(at, match->name);
        }
        at = next;
    }
    return at;
}

// A path to print for a file found by walking up from a folder: relative to
// the current directory when it lies below it, else as it is.
std::string shown(const std::string& path) {
    std::optional<std::string> here = current_directory();
    if (!here) return path;
    std::string top = canonical_path_or_same(*here);
    if (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
        os_is_separator(path[top.size()]))
        return path.substr(top.size() + 1);
    return path;
}

// ---- Lines --------------------------------------------------------------------------------

// The lines of a text, without their ends; a UTF-8 byte order mark at its
// start is no text.
struct TLines {
    std::string_view text;
    size_t at = 0;
    size_t number = 0;
};

bool next_line(TLines& lines, std::string_view& line) {
    if (lines.number == 0 && lines.text.substr(0, 3) == "\xEF\xBB\xBF") lines.at = 3;
    if (lines.at >= lines.text.size()) return false;
    size_t end = lines.text.find('\n', lines.at);
    if (end == std::string_view::npos) end = lines.text.size();
    line = lines.text.substr(lines.at, end - lines.at);
    lines.at = end + 1;
    ++lines.number;
    return true;
}

// What a line of a .def or CNS file is, after its comment.
enum class TLineKind { section, pair, other };

struct TLine {
    TLineKind kind = TLineKind::other;
    std::string_view section;  // its name, trimmed
    std::string_view key;      // trimmed
    std::string_view value;    // trimmed
    std::string_view text;     // the line's text, trimmed
};

// False for a line that is blank but for its comment.
bool classify(std::string_view raw, TLine& line) {
    line = TLine();
    size_t comment = raw.find(';');
    line.text = trimmed(raw.substr(0, comment));
    std::string_view t = line.text;
    if (t.empty()) return false;
    if (t.front() == '[') {
        size_t close = t.find(']');
        line.kind = TLineKind::section;
        line.section = trimmed(t.substr(1, close == std::string_view::npos ? t.size() : close - 1));
        return true;
    }
    size_t equals = t.find('=');
    if (equals != std::string_view::npos && equals > 0) {
        line.kind = TLineKind::pair;
        line.key = trimmed(t.substr(0, equals));
        line.value = trimmed(t.substr(equals + 1));
        return true;
    }
    line.kind = TLineKind::other;
    return true;
}

// The next line of `lines` that is not blank (nor a comment alone), classified.
bool read_line(TLines& lines, TLine& line) {
    std::string_view raw;
    do {
        if (!next_line(lines, raw)) return false;
    } while (!classify(raw, line));
    return true;
}

std::string skipped_line(std::string_view text) {
    std::string shown_text = printable(text.substr(0, 40));
    if (text.size() > 40) shown_text += "...";
    return "\"" + shown_text +
           "\" is neither a section, a key = value nor a comment; the engines skip it";
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == '\t') c = ' ';
        else if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

bool has_extension(const std::string& name, const char* extension) {
    std::string_view ext(extension);
    return name.size() >= ext.size() &&
           same_any_case(std::string_view(name).substr(name.size() - ext.size()), ext);
}

// ---- The .def file --------------------------------------------------------------------------

TOsResult read_character_def(const std::string& path, TCharacterDef& def) {
    def.path = path;
    size_t slash = last_separator(path);
    def.directory = slash == std::string::npos ? "" : directory_of(path);
    std::string text;
    bool regular = true;
    if (TOsResult read = read_whole_file(path, text, regular); !read.ok()) return read;
    static const char* const STATE_KEYS[] = {"st",  "st0", "st1", "st2", "st3", "st4",     "st5",
                                             "st6", "st7", "st8", "st9", "cmd", "stcommon"};
    std::vector<TStateFileEntry> found(std::size(STATE_KEYS));
    bool in_files = false, files_seen = false;
    TLines lines{text};
    TLine line;
    while (read_line(lines, line)) {
        switch (line.kind) {
            case TLineKind::section:
                in_files = !files_seen && same_any_case(line.section, "files");
                files_seen = files_seen || in_files;
                break;
            case TLineKind::pair: {
                if (!in_files) break;
                std::string key = lowered(line.key);
                if (key == "sound" && !def.has_sound) {
                    def.has_sound = true;
                    def.sound = file_name_of(line.value);
                    def.sound_line = lines.number;
                }
                for (size_t i = 0; i < std::size(STATE_KEYS); ++i)
                    if (key == STATE_KEYS[i] && found[i].key.empty())
                        found[i] = TStateFileEntry{key, file_name_of(line.value), lines.number};
                break;
            }
            case TLineKind::other:
                def.notes.push_back({NOTE_IN_DEF, lines.number, skipped_line(line.text)});
                break;
        }
    }
    for (TStateFileEntry& entry : found)
        if (!entry.key.empty() && !entry.value.empty()) def.state_files.push_back(entry);
    if (def.has_sound && def.sound.empty()) def.has_sound = false;
    return TOsResult{};
}

std::optional<std::string> find_character_file(const TCharacterDef& def, const std::string& name) {
    return in_any_case(def.directory, name);
}

std::optional<std::string> find_engine_file(const TCharacterDef& def,
                                            const std::string& data_folder,
                                            const std::string& name) {
    if (!data_folder.empty()) return in_any_case(data_folder, name);
    std::optional<std::string> folder =
        canonical_path(def.directory.empty() ? std::string(".") : def.directory);
    if (!folder) return std::nullopt;
    std::string at = *folder;
    for (;;) {
        std::string up = directory_of(at);
        if (up == at) return std::nullopt;
        at = up;
        if (std::optional<std::string> data = in_any_case(at, "data"); data && is_directory(*data))
            if (std::optional<std::string> file = in_any_case(*data, name)) return shown(*file);
    }
}

// ---- The state files ------------------------------------------------------------------------

namespace {

// The parameters of a controller type that name sounds, and which archive
// each plays from without a prefix.
struct TSoundParameter {
    std::string_view type;  // lower case
    std::string_view parameter;
    TSoundSource plain;  // no prefix (F and S name their archives themselves)
};
constexpr TSoundParameter SOUND_PARAMETERS[] = {
    {"playsnd", "value", TSoundSource::own},
    {"hitdef", "hitsound", TSoundSource::common},
    {"hitdef", "guardsound", TSoundSource::common},
    {"reversaldef", "hitsound", TSoundSource::common},
    {"reversaldef", "guardsound", TSoundSource::common},
    {"projectile", "hitsound", TSoundSource::common},
    {"projectile", "guardsound", TSoundSource::common},
    {"superpause", "sound", TSoundSource::common},
};

bool names_sounds(std::string_view type) {
    for (const TSoundParameter& p : SOUND_PARAMETERS)
        if (same_any_case(type, p.type)) return true;
    return same_any_case(type, "assertspecial");
}

// Whether a controller's parameter is one the check reads: one that names
// a sound, or an AssertSpecial's flag.
bool is_read_parameter(std::string_view key) {
    switch (key.size()) {  // most keys are triggers, of other lengths
        case 4: return same_any_case(key, "flag");
        case 5:
            return same_any_case(key, "value") || same_any_case(key, "sound") ||
                   same_any_case(key, "flag2") || same_any_case(key, "flag3");
        case 8: return same_any_case(key, "hitsound");
        case 10: return same_any_case(key, "guardsound");
        default: return false;
    }
}

// The place of the first comma outside parentheses, brackets and quotes.
size_t top_comma(std::string_view s) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '(' || c == '[') ++depth;
        else if ((c == ')' || c == ']') && depth > 0) --depth;
        else if (c == ',' && depth == 0) return i;
    }
    return std::string_view::npos;
}

// One controller's parameters as read: key as written, value, line.
struct TParameter {
    std::string_view key;
    std::string_view value;  // of TCharacterStates::texts
    size_t line;
};

// The state a controller belongs to.
struct TStateScope {
    bool counts = false;  // within a state whose definition counts
    std::string state;
};

// All that reading the state files changes.
struct TStatesRun {
    TCharacterStates& out;
    size_t file = 0;
    // Each state number's first definition: its file and line.
    std::unordered_map<std::string, std::pair<size_t, size_t>> defined;
};

// The reference a parameter's value makes, when it names a sound.
void add_reference(TStatesRun& run, const TStateScope& scope, std::string_view label,
                   std::string_view type, const TParameter& p, TSoundSource plain) {
    std::string_view v = trimmed(p.value);
    if (v.empty()) return;
    TSoundSource source = plain;
    char first = lower(v.front());
    if (first == 'f' || first == 's') {
        source = first == 'f' ? TSoundSource::common : TSoundSource::own;
        v = trimmed(v.substr(1));
    }
    size_t comma = top_comma(v);
    std::string_view group_text = trimmed(v.substr(0, comma));
    std::string_view sample_text =
        comma == std::string_view::npos ? std::string_view("0") : trimmed(v.substr(comma + 1));
    TSoundReference r;
    r.group = sound_values(group_text);
    r.sample = sound_values(sample_text.empty() ? std::string_view("0") : sample_text);
    if (r.group.known) {
        // A group below 0 plays nothing.
        std::vector<int64_t> playing;
        for (int64_t g : r.group.values)
            if (g >= 0) playing.push_back(g);
        if (playing.empty()) return;
        r.group.values = std::move(playing);
    }
    r.file = run.file;
    r.line = p.line;
    r.state = scope.state;
    r.label = label;
    r.type = type;
    r.parameter = p.key;
    r.text = trimmed(p.value);
    r.source = source;
    run.out.references.push_back(std::move(r));
}

// The references of one controller, once all its parameters are read.
void finish_controller(TStatesRun& run, const TStateScope& scope, std::string_view label,
                       std::string_view type, const std::vector<TParameter>& parameters) {
    if (!scope.counts) return;
    if (same_any_case(type, "assertspecial")) {
        for (const TParameter& p : parameters)
            if ((same_any_case(p.key, "flag") || same_any_case(p.key, "flag2") ||
                 same_any_case(p.key, "flag3")) &&
                same_any_case(trimmed(p.value), "nokosnd"))
                run.out.no_ko_sound = true;
        return;
    }
    for (const TSoundParameter& sp : SOUND_PARAMETERS) {
        if (!same_any_case(type, sp.type)) continue;
        for (const TParameter& p : parameters)
            if (same_any_case(p.key, sp.parameter)) {
                add_reference(run, scope, label, type, p, sp.plain);
                break;  // the first copy counts
            }
    }
}

void note(TStatesRun& run, size_t line, std::string message) {
    run.out.notes.push_back({run.file, line, std::move(message)});
}

// A section that starts a state or a function: the scope of the controllers
// that follow. `header` is the section's name.
TStateScope open_state(TStatesRun& run, std::string_view header, size_t line) {
    TStateScope scope;
    std::string_view rest;
    bool function = starts_any_case(header, "function");
    rest = trimmed(header.substr(8));  // after "function" or "statedef"
    if (function) {
        // ZSS functions run from any state that calls them.
        size_t end = 0;
        while (end < rest.size() && rest[end] != '(' && !is_blank(rest[end])) ++end;
        scope.state = "function " + printable(rest.substr(0, end));
        scope.counts = true;
        return scope;
    }
    size_t end = 0;
    if (end < rest.size() && (rest[end] == '-' || rest[end] == '+')) ++end;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    std::string number(rest.substr(0, end));
    if (number.empty() || number == "-" || number == "+") {
        note(run, line,
             "\"[" + printable(header) +
                 "]\" has no state number; the controllers up "
                 "to the next state are not checked");
        return scope;
    }
    // One number, however it is written: "0200" is state 200.
    if (number.size() > 12) number.resize(12);
    number = std::to_string(std::stoll(number));
    scope.state = number;
    auto [first, added] = run.defined.emplace(number, std::make_pair(run.file, line));
    if (added) {
        scope.counts = true;
        return scope;
    }
    // The first definition wins; the engine's common states give way
    // silently, as they are meant to.
    const TStateFile& current = run.out.files[run.file];
    if (current.key != "stcommon")
        note(run, line,
             "state " + number + " is defined already (" + run.out.files[first->second.first].name +
                 ", line " + std::to_string(first->second.second) +
                 "); the first definition counts, and this one is never run");
    return scope;
}

bool is_state_header(std::string_view section) { return starts_any_case(section, "statedef"); }
bool is_function_header(std::string_view section) {
    return starts_any_case(section, "function") && (section.size() == 8 || is_blank(section[8]));
}

// ---- CNS ----------------------------------------------------------------------------------

void read_cns(TStatesRun& run, std::string_view text) {
    TStateScope scope;
    bool in_controller = false;
    std::string_view label;
    std::string_view type;
    std::vector<TParameter> parameters;
    auto finish = [&] {
        if (in_controller) finish_controller(run, scope, label, type, parameters);
        in_controller = false;
        parameters.clear();
        type = std::string_view();
    };
    TLines lines{text};
    TLine line;
    while (read_line(lines, line)) {
        switch (line.kind) {
            case TLineKind::section:
                finish();
                if (is_state_header(line.section)) {
                    scope = open_state(run, line.section, lines.number);
                } else if (starts_any_case(line.section, "state") &&
                           (line.section.size() == 5 || is_blank(line.section[5]) ||
                            line.section[5] == '-' ||
                            (line.section[5] >= '0' && line.section[5] <= '9'))) {
                    in_controller = true;
                    size_t comma = line.section.find(',');
                    label = comma == std::string_view::npos
                                ? std::string_view()
                                : trimmed(line.section.substr(comma + 1));
                } else {
                    scope = TStateScope();  // [Data], [Command], ...: no state
                }
                break;
            case TLineKind::pair: {
                if (!in_controller || !scope.counts) break;
                if (same_any_case(line.key, "type")) {
                    if (type.empty()) type = line.value;
                    break;
                }
                if (!is_read_parameter(line.key)) break;
                bool seen = false;
                for (const TParameter& p : parameters)
                    seen = seen || same_any_case(p.key, line.key);
                if (!seen) parameters.push_back({line.key, line.value, lines.number});
                break;
            }
            case TLineKind::other: note(run, lines.number, skipped_line(line.text)); break;
        }
    }
    finish();
}

// ---- ZSS ----------------------------------------------------------------------------------

// A ZSS text with its comments and strings stepped over, line by line.
struct TZssScan {
    std::string_view text;
    size_t at = 0;
    size_t line = 1;
};

// Steps over one character, a whole comment or a whole string; false at the end.
bool zss_step(TZssScan& s) {
    if (s.at >= s.text.size()) return false;
    char c = s.text[s.at];
    if (c == '#') {
        size_t end = s.text.find('\n', s.at);
        s.at = end == std::string_view::npos ? s.text.size() : end;
        return true;
    }
    if (c == '"') {
        size_t end = s.text.find_first_of("\"\n", s.at + 1);
        s.at = end == std::string_view::npos || s.text[end] == '\n' ? end : end + 1;
        if (s.at == std::string_view::npos) s.at = s.text.size();
        return true;
    }
    if (c == '\n') ++s.line;
    ++s.at;
    return true;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the position starts a line (blanks before it on the line).
bool at_line_start(const TZssScan& s) {
    size_t i = s.at;
    while (i > 0 && (s.text[i - 1] == ' ' || s.text[i - 1] == '\t')) --i;
    return i == 0 || s.text[i - 1] == '\n';
}

// Reads a controller's body from after its "{" to its "}": the parameters,
// split at ";" outside parentheses, comments left out. False when the body
// is not closed before the file ends or a section starts.
bool read_zss_body(TZssScan& s, std::vector<TParameter>& parameters,
                   std::deque<std::string>& texts) {
    int depth = 0;  // of parentheses and brackets
    std::string item;
    size_t item_line = 0;  // of the item's first text; 0 before it
    auto close_item = [&] {
        size_t colon = item.find(':');
        std::string_view name =
            colon == std::string::npos ? "" : trimmed(std::string_view(item).substr(0, colon));
        bool seen = false;
        for (const TParameter& p : parameters) seen = seen || same_any_case(p.key, name);
        if (!seen && is_read_parameter(name)) {
            // The item (its comments left out) is kept for the reference's views.
            const std::string& kept = texts.emplace_back(std::move(item));
            std::string_view view(kept);
            parameters.push_back(
                {trimmed(view.substr(0, colon)), trimmed(view.substr(colon + 1)), item_line});
            item = std::string();
        }
        item.clear();
        item_line = 0;
    };
    for (;;) {
        if (s.at >= s.text.size()) return false;
        char c = s.text[s.at];
        if (c == '[' && at_line_start(s)) return false;
        if (c == '#') {
            zss_step(s);
            continue;
        }
        if (item_line == 0 && !is_blank(c)) item_line = s.line;
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
        if ((c == ';' || c == '}') && depth == 0) {
            close_item();
            zss_step(s);
            if (c == '}') return true;
            continue;
        }
        size_t from = s.at;
        zss_step(s);
        item.append(s.text.substr(from, s.at - from));
    }
}

void read_zss(TStatesRun& run, std::string_view text) {
    TZssScan s{text};
    TStateScope scope;
    while (s.at < s.text.size()) {
        char c = s.text[s.at];
        if (c == '[' && at_line_start(s)) {
            size_t end = s.text.find_first_of("]\n", s.at);
            if (end == std::string_view::npos) end = s.text.size();
            std::string_view section = trimmed(s.text.substr(s.at + 1, end - s.at - 1));
            size_t semicolon = section.find(';');
            std::string_view header = trimmed(section.substr(0, semicolon));
            if (is_state_header(header) || is_function_header(header))
                scope = open_state(run, header, s.line);
            s.at = end;
            continue;
        }
        if (is_name_char(c) && (s.at == 0 || !is_name_char(s.text[s.at - 1]))) {
            size_t start = s.at;
            while (s.at < s.text.size() && is_name_char(s.text[s.at])) ++s.at;
            std::string_view name = s.text.substr(start, s.at - start);
            if (!names_sounds(name)) continue;
            size_t line = s.line;
            TZssScan after = s;
            while (after.at < after.text.size() &&
                   (is_blank(after.text[after.at]) || after.text[after.at] == '#'))
                zss_step(after);
            if (after.at >= after.text.size() || after.text[after.at] != '{') continue;
            zss_step(after);
            std::vector<TParameter> parameters;
            if (!read_zss_body(after, parameters, run.out.texts)) {
                note(run, line,
                     std::string(name) +
                         "{ is not closed by a } before the next section or the end of the "
                         "file; the text up to there is not read");
                // Read on from there (once: a text of many such braces stays linear).
                s = after;
                continue;
            }
            finish_controller(run, scope, "", name, parameters);
            s = after;
            continue;
        }
        zss_step(s);
    }
}

}  // namespace

void read_character_states(const TCharacterDef& def, const std::string& data_folder,
                           TCharacterStates& states) {
    TStatesRun run{states, 0, {}};
    std::vector<std::string> read;  // the files read, as found: each is read once
    for (const TStateFileEntry& entry : def.state_files) {
        TStateFile file;
        file.key = entry.key;
        file.name = joined(def.directory, entry.value);
        // A state file not found is tried with ".zss" appended; the engine's
        // stcommon is in its data folder when it is not beside the .def.
        std::optional<std::string> found = find_character_file(def, entry.value);
        if (!found) found = find_character_file(def, entry.value + ".zss");
        if (!found && entry.key == "stcommon") {
            found = find_engine_file(def, data_folder, entry.value);
            if (!found) found = find_engine_file(def, data_folder, entry.value + ".zss");
            if (!found) {
                states.missing_stcommon = true;
                file.name = entry.value;
                file.engine = true;
                file.error = ENOENT;
                states.files.push_back(file);
                continue;
            }
            file.engine = true;
        }
        if (found) file.name = *found;
        bool again = false;
        for (const std::string& r : read) again = again || same_file(r, file.name);
        if (again) continue;
        std::string text;
        bool regular = true;
        TOsResult got = found ? read_whole_file(file.name, text, regular) : TOsResult{ENOENT};
        if (!got.ok()) {
            file.error = got.error;
            states.files.push_back(file);
            continue;
        }
        file.read = true;
        file.zss = has_extension(file.name, ".zss");
        read.push_back(file.name);
        run.file = states.files.size();
        states.files.push_back(file);
        // The references view the text, which stays with them.
        std::string_view kept = states.texts.emplace_back(std::move(text));
        if (file.zss) read_zss(run, kept);
        else read_cns(run, kept);
    }
}
