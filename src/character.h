// A character's text files as the engines read them, for the sounds they
// play: the .def file's [Files] section (the SND archive and the state
// files), and the state files themselves, in CNS form (sections and
// `key = value` lines, `;` comments) and in ZSS form
// (`playSnd{value: 5, 0}`, `#` comments).
//
//     TCharacterDef def;
//     if (read_character_def("chars/kfm/kfm.def", def).ok() && def.has_sound) {
//         TCharacterStates states;
//         read_character_states(def, "", states);
//         // states.references: every sound a state can play, with where it is written
//     }
//
// Nothing here checks a reference against an archive (character_check.h
// does); what cannot be read is recorded, never fatal: a line the engines
// skip is a note, a state file that cannot be read an entry with its errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "sound_values.h"

// A warning about a line of a character's file.
struct TCharacterNote {
    size_t file;  // in TCharacterStates::files, or NOTE_IN_DEF for the .def
    size_t line;  // from 1
    std::string message;
};
constexpr size_t NOTE_IN_DEF = SIZE_MAX;

// A .def file's entry that names a state file.
struct TStateFileEntry {
    std::string key;    // lower case: "st", "st0" to "st9", "cmd", "stcommon"
    std::string value;  // the file's name as written
    size_t line = 0;
};

// What a character's .def file names.
struct TCharacterDef {
    std::string path;       // as named (the start of its findings)
    std::string directory;  // the folder its names are relative to; "" for the current one
    bool has_sound = false;
    std::string sound;  // the archive's name as written
    size_t sound_line = 0;
    std::vector<TStateFileEntry> state_files;  // in the order they are read
    std::vector<TCharacterNote> notes;         // lines the engines skip
};

// Reads the .def file `path`; the error when it cannot be read.
TOsResult read_character_def(const std::string& path, TCharacterDef& def);

// Where a file a character names is found: a file beside the .def (in any
// case of its names), or for `stcommon` one in the engine's data folder.
// The name to open and to print, or nothing when none is found.
std::optional<std::string> find_character_file(const TCharacterDef& def, const std::string& name);
// The file `name` of the engine's data folder: in `data_folder` when it is
// given ("" when not), else `data/NAME` in the nearest folder above the
// character's that holds one (in any case). Nothing when none is found.
std::optional<std::string> find_engine_file(const TCharacterDef& def,
                                            const std::string& data_folder,
                                            const std::string& name);

// Which archive a reference plays from.
enum class TSoundSource {
    own,     // the character's archive
    common,  // the engine's common sounds
};

// One parameter of a state controller that names a sound.
struct TSoundReference {
    size_t file = 0;  // in TCharacterStates::files
    size_t line = 0;
    // The texts below are views of TCharacterStates::texts.
    std::string state;           // the state's number ("200"), or "function NAME"
    std::string_view label;      // a CNS controller's label ([State 200, LABEL]); "" in ZSS
    std::string_view type;       // the controller's type as written ("PlaySnd")
    std::string_view parameter;  // as written ("value", "hitsound", "guardsound", "sound")
    std::string_view text;       // the parameter's value as written
    TSoundSource source = TSoundSource::own;
    TSoundValues group;  // its values below 0 (which play nothing) left out
    TSoundValues sample;
};

// A state file as it was read.
struct TStateFile {
    std::string key;   // the .def's key
    std::string name;  // to print: the file found, or the name tried
    bool read = false;
    int error = 0;        // errno when it was not read
    bool engine = false;  // the engine's stcommon, from its data folder
    bool zss = false;
};

// What a character's states play.
struct TCharacterStates {
    std::deque<std::string> texts;            // of the files read, and of ZSS values
    std::vector<TStateFile> files;            // in the order read
    std::vector<TSoundReference> references;  // of the states that count, in file order
    std::vector<TCharacterNote> notes;        // in file and line order
    bool no_ko_sound = false;                 // a state asserts NoKOSnd
    bool missing_stcommon = false;            // an stcommon found neither beside nor above
};

// Reads the state files of `def` in the engines' order, each state number's
// first definition counting; the engine's stcommon is looked for as
// find_engine_file does with `data_folder`. Throws std::bad_alloc.
void read_character_states(const TCharacterDef& def, const std::string& data_folder,
                           TCharacterStates& states);

// A text of a character's file as a finding shows it: a tab as a blank,
// every other control character (a zero byte, a carriage return) as "?", so
// that a finding stays one line of no tab.
std::string printable(std::string_view text);

// Whether a file's name ends in `extension` (".def"), in any case.
bool has_extension(const std::string& name, const char* extension);
