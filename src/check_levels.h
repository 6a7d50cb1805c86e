// halvorn-check -L: each sound's levels measured from its samples, as a
// row of tab-separated fields and as findings, and the archive's median
// loudness and spread for its summary line.
//
// The row: the archive's name, the sound's position, group and sample, its
// loudness (LUFS), how it was measured ("gated" or "block"), its sample
// peak (dBFS), true peak (dBTP), clipped runs, leading and trailing silence
// (ms); a sound in a coding the meter does not read is "not measured",
// with "-" in the other fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wav_format.h"

// What the sounds of one archive measured add up to.
struct TArchiveLevels {
    std::vector<double> loudness;  // of each sound with a loudness, in LUFS
};

// The sound whose levels are measured: the WAV file at `offset` in `fd`,
// as the chunk walker found it.
struct TLevelsSound {
    int fd;
    uint64_t offset;
    const TWavFacts& facts;
    const std::string& archive;  // the row's first field
    size_t position;
    int32_t group;
    int32_t sample;
};

// Measures the sound, prints its row on standard output and appends its
// findings (warnings: clipped runs, a true peak above 0 dBTP, silence, a DC
// offset beyond DC_OFFSET_BOUND). The outcome carries the error of a read
// of its samples that failed. Throws std::bad_alloc.
TOsResult check_levels(const TLevelsSound& sound, TArchiveLevels& archive,
                       std::vector<TFinding>& findings);

// The end of the archive's summary line under -L: "; median loudness M
// LUFS, spread S LU", with S the distance from the 10th to the 90th
// percentile of the sounds' loudness, or "; no loudness measured".
std::string levels_summary(const TArchiveLevels& archive);
