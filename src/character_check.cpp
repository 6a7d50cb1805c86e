// The character check: each reference of the character's states looked up
// in the archive it plays from, each sound of the character's archive
// looked up among what the states play.
//
// A reference's numbers are checked value by value when they are known
// (literals, and expressions of a few values); a reference whose numbers are
// not known is counted as not checked, and plays, as far as the check can
// tell, any sound of its group, or any sound at all when its group is not
// known either: then no sound is told unplayed.

#include "character_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "snd_format.h"
#include "wav_format.h"

namespace {

// All that checking one character's references changes.
struct TCharacterRun {
    const TCheckOptions& options;
    TCharacterCheck& c;
    TCharacterStates states;
    TCheckResult result = TCheckResult::clean;
    uint64_t errors = 0;
    uint64_t warnings = 0;
    // The common sounds, when they are found and read.
    std::string common_name;
    bool common_read = false;
    std::unordered_set<uint64_t> common;
    std::unordered_set<uint64_t> own;
    // What the states play of the character's archive.
    std::unordered_set<uint64_t> played;
    std::unordered_set<int64_t> played_groups;
    bool plays_any = false;
    uint64_t checked = 0, not_checked = 0, missing = 0;

    TCharacterRun(const TCheckOptions& o, TCharacterCheck& ch) : options(o), c(ch) {}
};

uint64_t key_of(int64_t group, int64_t sample) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(group)) << 32) |
           static_cast<uint32_t>(sample);
}

void print_finding(TCharacterRun& run, const std::string& file, bool error, const char* format, ...)
    HALVORN_PRINTF(4, 5);
void print_finding(TCharacterRun& run, const std::string& file, bool error, const char* format,
                   ...) {
    if (error) ++run.errors;
    else ++run.warnings;
    if (run.options.quiet && !error && !run.options.warnings_as_errors) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printf("%s: %s: %s\n", file.c_str(), error ? "error" : "warning", text);
}

void cannot_read(TCharacterRun& run, const std::string& name, const char* reason) {
    fflush(stdout);
    fprintf(stderr, "Error: Can't read %s: %s.\n", name.c_str(), reason);
    run.result = TCheckResult::failed;
}

// The common sounds' numbers, from the archive's chain (nothing else of it
// is checked: it is the engine's). False when it cannot be read.
bool read_common_sounds(TCharacterRun& run, const std::string& name) {
    TSndArchive archive;
    TSndOpened opened = snd_open(archive, name);
    switch (opened.end) {
        case TSndOpen::opened: break;
        case TSndOpen::failed:
        case TSndOpen::read_failed:
            cannot_read(run, name, os_error_text(opened.error));
            return false;
        case TSndOpen::not_regular: cannot_read(run, name, "not a regular file"); return false;
    }
    if (!has_snd_signature(archive.header)) {
        cannot_read(run, name, "not an SND file");
        return false;
    }
    TSndChain chain;
    chain_start(chain, archive.header, snd_expected_sounds(archive));
    for (;;) {
        switch (chain_step(chain, archive.snd)) {
            case TChainStep::sound:
                run.common.insert(key_of(chain.sub.group, chain.sub.sample));
                break;
            case TChainStep::read_failed:
                cannot_read(run, name, os_error_text(archive.snd.read_error));
                return false;
            default: return true;
        }
    }
}

// ---- The references -----------------------------------------------------------------------

std::string where_of(const TSoundReference& r) {
    std::string where = "line " + std::to_string(r.line) + ", ";
    where += r.state.compare(0, 9, "function ") == 0 ? r.state : "state " + r.state;
    std::string type = printable(r.type);
    if (r.label.empty()) where += ", controller " + type;
    else where += ", controller \"" + printable(r.label) + "\" (" + type + ")";
    return where;
}

std::string shortened(std::string_view text) {
    return text.size() <= 60 ? printable(text) : printable(text.substr(0, 57)) + "...";
}

void print_row(const TCharacterRun& run, const TSoundReference& r, const char* archive,
               const char* group, const char* sample, const char* status) {
    printf("%s\t%zu\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", run.states.files[r.file].name.c_str(), r.line,
           r.state.c_str(), printable(r.type).c_str(), printable(r.parameter).c_str(), archive,
           group, sample, status);
}

std::string number_text(int64_t v) { return std::to_string(v); }

// Checks one reference: a row per value (under -l), an error per value its
// archive lacks; what it plays of the character's archive is recorded.
void check_reference(TCharacterRun& run, const TSoundReference& r) {
    bool own = r.source == TSoundSource::own;
    // Which archive, and whether its sounds are known.
    std::string archive = own ? run.c.archive : run.common_name;
    bool known_archive = own ? run.c.sounds.walked : run.common_read;
    const std::unordered_set<uint64_t>& sounds = own ? run.own : run.common;
    const char* archive_field = archive.empty() ? "-" : archive.c_str();

    if (own) {
        if (!r.group.known) run.plays_any = true;
        else if (!r.sample.known)
            for (int64_t g : r.group.values) run.played_groups.insert(g);
        else
            for (int64_t g : r.group.values)
                for (int64_t s : r.sample.values) run.played.insert(key_of(g, s));
    }
    bool values_known = r.group.known && r.sample.known;
    if (!values_known || !known_archive) {
        ++run.not_checked;
        if (!run.options.list) return;
        if (!r.group.known || !r.sample.known) {
            std::vector<std::string> groups, samples;
            for (int64_t g : r.group.values) groups.push_back(number_text(g));
            for (int64_t s : r.sample.values) samples.push_back(number_text(s));
            if (!r.group.known) groups = {"-"};
            if (!r.sample.known) samples = {"-"};
            for (const std::string& g : groups)
                for (const std::string& s : samples)
                    print_row(run, r, archive_field, g.c_str(), s.c_str(), "not checked");
            return;
        }
        for (int64_t g : r.group.values)
            for (int64_t s : r.sample.values)
                print_row(run, r, archive_field, number_text(g).c_str(), number_text(s).c_str(),
                          "not checked");
        return;
    }
    ++run.checked;
    bool several =
        r.group.values.size() * r.sample.values.size() > 1 || !r.group.literal || !r.sample.literal;
    for (int64_t g : r.group.values)
        for (int64_t s : r.sample.values) {
            bool found = sounds.count(key_of(g, s)) > 0;
            if (run.options.list)
                print_row(run, r, archive_field, number_text(g).c_str(), number_text(s).c_str(),
                          found ? "found" : "missing");
            if (found) continue;
            ++run.missing;
            print_finding(run, run.states.files[r.file].name, true,
                          "%s: %s = %s: %s holds no sound %" PRId64 ",%" PRId64 "%s",
                          where_of(r).c_str(), printable(r.parameter).c_str(),
                          shortened(r.text).c_str(), archive.c_str(), g, s,
                          several ? " (one of its values)" : "");
        }
}

// The notes and the references of the state files, in file and line order.
void check_states(TCharacterRun& run) {
    const TCharacterStates& st = run.states;
    size_t n = 0, ref = 0;
    while (n < st.notes.size() || ref < st.references.size()) {
        bool take_note = ref == st.references.size() ||
                         (n < st.notes.size() && (st.notes[n].file < st.references[ref].file ||
                                                  (st.notes[n].file == st.references[ref].file &&
                                                   st.notes[n].line <= st.references[ref].line)));
        if (take_note) {
            const TCharacterNote& note = st.notes[n++];
            print_finding(run, st.files[note.file].name, false, "line %zu: %s", note.line,
                          note.message.c_str());
        } else {
            check_reference(run, st.references[ref++]);
        }
    }
}

// The sounds of the character's archive that no state plays; the reason
// they cannot be told, or nullptr.
const char* check_unplayed(TCharacterRun& run, uint64_t& count, uint64_t& bytes) {
    count = bytes = 0;
    if (!run.c.sounds.walked) return "the archive was not read";
    for (const TStateFile& f : run.states.files)
        if (!f.read) return "a state file was not read";
    if (run.plays_any) return "an expression could play any sound";
    const std::vector<TCheckedSound>& sounds = run.c.sounds.sounds;
    for (size_t i = 0; i < sounds.size(); ++i) {
        const TCheckedSound& s = sounds[i];
        int64_t group = static_cast<int32_t>(s.group), sample = static_cast<int32_t>(s.sample);
        if (run.played.count(key_of(group, sample)) || run.played_groups.count(group)) continue;
        // The engine plays 11,0 at a KO.
        if (group == 11 && sample == 0 && !run.states.no_ko_sound) continue;
        ++count;
        bytes += s.present;
        print_finding(run, run.c.archive, false,
                      "sound %zu (%" PRId64 ",%" PRId64 ") at offset %" PRIu32
                      ": no state plays it (%" PRIu32 " byte%s)",
                      i + 1, group, sample, s.offset, s.present, plural(s.present));
    }
    return nullptr;
}

}  // namespace

const TArchiveSounds* checked_before(const TCheckedArchives& checked, const std::string& archive) {
    std::string name = canonical_path_or_same(archive);
    for (size_t i = 0; i < checked.names.size(); ++i)
        if (checked.names[i] == name) return &checked.sounds[i];
    return nullptr;
}

void remember_archive(TCheckedArchives& checked, const std::string& archive,
                      const TArchiveSounds& sounds) {
    checked.names.push_back(canonical_path_or_same(archive));
    checked.sounds.push_back(sounds);
}

TCheckResult character_start(const std::string& path, TCharacterCheck& c) {
    if (TOsResult read = read_character_def(path, c.def); !read.ok()) {
        fflush(stdout);
        fprintf(stderr, "Error: Can't read %s: %s.\n", path.c_str(), os_error_text(read.error));
        return TCheckResult::failed;
    }
    c.def_read = true;
    if (c.def.has_sound) {
        std::optional<std::string> found = find_character_file(c.def, c.def.sound);
        c.archive =
            found ? *found
                  : (c.def.directory.empty() ? c.def.sound : path_in(c.def.directory, c.def.sound));
    }
    return TCheckResult::clean;
}

TCheckResult character_finish(const TCheckOptions& options, TCharacterCheck& c) {
    if (!c.def_read) return TCheckResult::failed;
    TCharacterRun run(options, c);
    for (const TCharacterNote& note : c.def.notes)
        print_finding(run, c.def.path, false, "line %zu: %s", note.line, note.message.c_str());
    if (!c.def.has_sound) {
        print_finding(run, c.def.path, true,
                      "[Files]: no sound = line names the character's SND archive");
    } else {
        for (const TCheckedSound& s : c.sounds.sounds)
            run.own.insert(key_of(static_cast<int32_t>(s.group), static_cast<int32_t>(s.sample)));
        std::string data_folder =
            options.common_sounds.empty() ? std::string() : directory_of(options.common_sounds);
        read_character_states(c.def, data_folder, run.states);
        for (const TStateFile& f : run.states.files) {
            if (f.read) continue;
            if (f.engine) {
                size_t line = 0;
                for (const TStateFileEntry& e : c.def.state_files)
                    if (e.key == f.key) line = e.line;
                print_finding(run, c.def.path, false,
                              "line %zu: stcommon = %s is neither beside the .def nor in a data "
                              "folder above it; its states are not checked (-c names the "
                              "engine's common.snd, in its data folder)",
                              line, f.name.c_str());
                continue;
            }
            cannot_read(run, f.name, os_error_text(f.error));
        }
        // The common sounds, for the references that play them.
        std::optional<std::string> common;
        if (!options.common_sounds.empty()) common = options.common_sounds;
        else common = find_engine_file(c.def, "", "common.snd");
        if (common) {
            run.common_name = *common;
            run.common_read = read_common_sounds(run, *common);
        }
        check_states(run);
    }
    uint64_t unplayed = 0, bytes = 0;
    const char* unknown =
        c.def.has_sound ? check_unplayed(run, unplayed, bytes) : "the .def names no archive";
    if (!options.quiet) {
        uint64_t references = run.checked + run.not_checked;
        char played[128];
        if (unknown) snprintf(played, sizeof played, "unplayed sounds not told: %s", unknown);
        else
            snprintf(played, sizeof played, "%" PRIu64 " unplayed sound%s (%" PRIu64 " byte%s)",
                     unplayed, plural(unplayed), bytes, plural(bytes));
        printf("%s: %" PRIu64 " reference%s: %" PRIu64 " checked, %" PRIu64 " not checked, %" PRIu64
               " missing; %s; %" PRIu64 " error%s, %" PRIu64 " warning%s\n",
               c.def.path.c_str(), references, plural(references), run.checked, run.not_checked,
               run.missing, played, run.errors, plural(run.errors), run.warnings,
               plural(run.warnings));
    }
    if (run.result == TCheckResult::failed) return run.result;
    bool counted = run.errors > 0 || (options.warnings_as_errors && run.warnings > 0);
    return counted ? TCheckResult::findings : TCheckResult::clean;
}

std::vector<TFoundRole> found_roles(const std::vector<TFoundFile>& found) {
    std::vector<TFoundRole> roles(found.size(), TFoundRole::archive);
    std::vector<std::string> claimed;  // canonical paths of the characters' archives
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].error != 0 || !has_extension(found[i].path, ".def")) continue;
        TCharacterDef def;
        if (!read_character_def(found[i].path, def).ok())
            continue;  // checked, and reported, as a file
        if (!def.has_sound) {
            roles[i] = TFoundRole::skipped;  // a stage's, the engine's: no character
            continue;
        }
        roles[i] = TFoundRole::character;
        if (std::optional<std::string> archive = find_character_file(def, def.sound))
            claimed.push_back(canonical_path_or_same(*archive));
    }
    if (claimed.empty()) return roles;
    std::sort(claimed.begin(), claimed.end());
    for (size_t i = 0; i < found.size(); ++i)
        if (roles[i] == TFoundRole::archive && found[i].error == 0 &&
            has_extension(found[i].path, ".snd") &&
            std::binary_search(claimed.begin(), claimed.end(),
                               canonical_path_or_same(found[i].path)))
            roles[i] = TFoundRole::skipped;
    return roles;
}
