// The level meter of halvorn-check -L and halvorn-pack -n: the loudness of
// one sound by ITU-R BS.1770-4 (libebur128), its sample and true peaks, its
// clipped runs, its leading and trailing silence and its DC offset.
//
//     TLevelMeter meter;
//     meter_start(meter, channels, rate, coding);
//     meter_add(meter, samples, frames);   // as often as blocks come
//     TLevels levels = meter_finish(meter);
//
// Loudness: a sound that holds one 400 ms gating block gets BS.1770's
// integrated loudness (K-weighting, 400 ms blocks overlapping by 75 %, the
// absolute gate at -70 LUFS and the relative gate 10 LU below the mean of
// the blocks above it). A shorter sound gets the same K-weighted mean
// square taken over all of it as one block, so that a 0.2 s hit has a
// loudness that compares with a 2 s voice. Channels are weighted as
// BS.1770 weights them: 1.0 for the front channels and the centre, 1.41 for
// the surrounds, the fourth (LFE) not counted; a mono sound is one channel.
//
// The meter's memory does not grow with the sound but for libebur128's
// list of gating blocks (a few bytes per 100 ms): a 10-minute sound is
// measured in the block-sized buffer of its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "wav_format.h"
#include "wav_samples.h"

// A frame is silent when each of its samples is within SILENCE_LEVEL of 0
// (-60 dBFS) or within one step of the coding (so an 8-bit sound's steps
// next to the centre count as silence).
constexpr double SILENCE_LEVEL = 0.001;
constexpr double SILENCE_DBFS = -60.0;
// A clipped run: at least this many samples of a channel in a row at the
// coding's highest or lowest code.
constexpr uint32_t CLIPPED_RUN = 3;
// A DC offset beyond this fraction of full scale (-34 dBFS) in a channel
// is reported: short voices and hits carry a mean of a few steps of an
// 8-bit coding (up to 1.9 % in a popular character's) that is no fault.
constexpr double DC_OFFSET_BOUND = 0.02;
// The lowest and highest sample rates measured: the K-weighting filter
// needs its shelf below the Nyquist frequency.
constexpr uint32_t METER_LOWEST_RATE = 4000;
constexpr uint32_t METER_HIGHEST_RATE = 768000;
constexpr uint32_t METER_MOST_CHANNELS = 64;

constexpr double NO_LEVEL = -std::numeric_limits<double>::infinity();

// What the meter found in one sound.
struct TLevels {
    bool gated = false;             // integrated loudness; else one block
    double loudness = NO_LEVEL;     // LUFS; NO_LEVEL: digital silence, or no block above -70
    double sample_peak = NO_LEVEL;  // dBFS
    double true_peak = NO_LEVEL;    // dBTP
    uint64_t clipped_runs = 0;
    uint64_t frames = 0;
    uint32_t rate = 0;
    uint64_t leading_silence = 0;   // frames
    uint64_t trailing_silence = 0;  // frames; a silent sound is all leading silence
    bool silent = true;             // every frame silent
    double dc_offset = 0;           // the mean of the channel farthest from 0 (full scale 1)
    uint16_t dc_channel = 0;        // that channel, from 0
};

// libebur128's state, destroyed with its owner.
struct TEbur128Free {
    void operator()(void* state) const;
};

// The meter's state while a sound passes through it.
struct TLevelMeter {
    std::unique_ptr<void, TEbur128Free> state;  // libebur128's
    uint16_t channels = 0;
    uint32_t rate = 0;
    float highest = 1.0f, lowest = -1.0f;  // full scale of the coding
    float quiet = 0;                       // a sample within this of 0 is silent
    uint64_t frames = 0;
    uint64_t first_sound = UINT64_MAX;  // the first frame that is not silent
    uint64_t last_sound = 0;            // the last one, and one
    float peak = 0;
    uint64_t clipped_runs = 0;
    std::vector<double> sums;     // of each channel's samples
    std::vector<uint32_t> clips;  // each channel's run of full-scale samples so far
};

// Whether a sound of this layout can be measured: a sample coding, 1 to
// METER_MOST_CHANNELS channels, a rate from METER_LOWEST_RATE to
// METER_HIGHEST_RATE.
bool can_measure(TSampleCoding coding, uint32_t channels, uint32_t rate);
// Starts measuring a sound that can be measured, whose samples are silent
// within `silence` of 0 (or one step of the coding, if that is more).
// Throws std::bad_alloc.
void meter_start(TLevelMeter& meter, uint16_t channels, uint32_t rate, TSampleCoding coding,
                 double silence = SILENCE_LEVEL);
// Adds `frames` frames of interleaved samples (full scale 1.0). Throws
// std::bad_alloc.
void meter_add(TLevelMeter& meter, const float* samples, size_t frames);
// The levels of the sound added; the meter is spent.
TLevels meter_finish(TLevelMeter& meter);

// Measures the data chunk of the WAV file that starts at `offset` in `fd`
// (its whole frames, as the chunk walker found it in `facts`, which
// can_measure must accept), reading it in blocks. The outcome carries the
// error of a read that failed (EIO when the file ended early). Throws
// std::bad_alloc.
TOsResult measure_wave_data(int fd, uint64_t offset, const TWavFacts& facts, TLevels& levels);

// Measures the `length` bytes of sample data at `data`, whole frames of
// the layout in `facts` (which can_measure must accept). Throws
// std::bad_alloc.
TLevels measure_wave_bytes(const unsigned char* data, size_t length, const TWavFacts& facts);

// The p-th percentile (0 to 100) of `values` (sorted, not empty), by
// linear interpolation between the closest ranks: the median is p 50, and
// of an even count the mean of the middle two.
double percentile(const std::vector<double>& sorted, double p);
