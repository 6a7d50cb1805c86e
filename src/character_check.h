// halvorn-check on a character: the sounds its states play that its SND
// archive (or the engine's common sounds) lacks, and the sounds of its
// archive that no state plays.
//
// The archive check (check.cpp) runs between the two steps here: a
// character's check starts with its .def file, which names the archive;
// the archive is checked as any other, and gives its sounds; the character's
// check then reads the state files and prints its findings, its -l rows and
// its summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "character.h"
#include "check.h"
#include "fileio.h"

// One sound of an archive, as its check found it.
struct TCheckedSound {
    uint32_t offset;   // of its sub-header
    uint32_t present;  // bytes of its sound data in the file
    uint32_t group;
    uint32_t sample;
};

// The sounds of a character's archive, from its check.
struct TArchiveSounds {
    bool walked = false;  // read as an SND archive, its chain walked: its sounds are known
    std::vector<TCheckedSound> sounds;  // in the order of the chain
};

// The archives a run has checked for its characters: each is checked once,
// and a second character of the same archive takes its sounds from here.
struct TCheckedArchives {
    std::vector<std::string> names;  // canonical paths
    std::vector<TArchiveSounds> sounds;
};
// The sounds of `archive` when the run has checked it already; else nullptr.
const TArchiveSounds* checked_before(const TCheckedArchives& checked, const std::string& archive);
// Keeps the sounds of `archive`, just checked. Throws std::bad_alloc.
void remember_archive(TCheckedArchives& checked, const std::string& archive,
                      const TArchiveSounds& sounds);

// One character's check.
struct TCharacterCheck {
    TCharacterDef def;
    bool def_read = false;
    std::string archive;  // the archive to check; "" when there is none
    TArchiveSounds sounds;
};

// Reads the .def file `path` into `c` and sets the archive to check; a
// .def that cannot be read is reported on standard error (failed).
TCheckResult character_start(const std::string& path, TCharacterCheck& c);
// After the archive's check: reads the state files and the common sounds,
// prints the findings, the -l rows and the summary of the character.
// Throws std::bad_alloc.
TCheckResult character_finish(const TCheckOptions& options, TCharacterCheck& c);

// What a directory walk does with each file it found: an archive is checked
// as one, a character's .def as a character; a .def that names no archive
// is left alone, and so is an archive that a character found checks.
enum class TFoundRole { archive, character, skipped };
// Throws std::bad_alloc.
std::vector<TFoundRole> found_roles(const std::vector<TFoundFile>& found);
