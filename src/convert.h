// Sound conversion for halvorn-pack: one sound file in (any WAV coding,
// FLAC, Ogg Vorbis, Opus, MP3 or AIFF, decoded by libsndfile), one WAV file
// of the engines' profile out (wav_format.h: plain header, 8 or 16 bits, one
// or two channels, 8000 to 48000 Hz, at least 128 bytes).
//
//     TConvertSettings settings;   // -r 22050 -m
//     settings.rate = 22050;
//     settings.mono = true;
//     TConvertedSound sound;
//     std::string reason;
//     if (convert_sound(job, sound, reason) != TResult::ok) ... reason ...
//
// The sound streams through in blocks of a fixed number of frames: decoded
// (never sized from the header's frame count), mixed down (the standard
// downmix of ITU-R BS.775) or cut to the front channels, resampled with libsoxr at its very high
// quality (flushed, so the length is the input's scaled by the rate ratio), then quantized with
// TPDF dither, or carried over exactly when no processing touched the samples and the sample size
// does not shrink. A WAV file reaches the decoder as its fmt and data chunks alone, the data cut to
// whole blocks; the other kinds are walked (stream_walk.h) and a sound that did not decode whole is
// refused. The WAV file's bytes gather in memory up to CONVERT_MEMORY_BOUND, and go on in a
// temporary file past that, so that a long sound costs what a short one does.
//
// Under -n and -t (with the level meter built) the sound passes through
// the decoder, the channels and the resampler once more before that, to be
// measured as it will come out: its loudness and true peak give its gain,
// its silence at either end what is cut. The gain is one factor on every
// sample (no compression, no limiter), applied after the resampler and
// before the dither.
//
// Several sounds may convert at once on as many threads, each with a job
// of its own; the output depends only on the input, the settings and the
// job's seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fileio.h"
#include "result.h"
#include "wav_format.h"

// What a run asks of every sound it converts.
struct TConvertSettings {
    uint32_t rate = 0;  // -r: the rate of every sound; 0: the sound's own, brought into range
    bool mono = false;  // -m: every sound mixed down to one channel
    uint16_t bits = 0;  // -b: 8 or 16; 0: 8 for 8-bit PCM, else 16
    // -n: every sound brought to `loudness` LUFS, its true peak held at or
    // below `peak_ceiling` dBTP (-p).
    bool level = false;
    double loudness = 0;
    double peak_ceiling = -1.0;
    bool trim = false;  // -t: the silence at either end cut, but for CONVERT_TRIM_KEEP_MS
};

// The true-peak ceiling of -n without -p, in dBTP.
constexpr double CONVERT_PEAK_CEILING = -1.0;
// A gain of -n smaller than this, in dB, is none: the sound is at its
// target already (and, when nothing else changes it, copied exactly).
constexpr double CONVERT_LEAST_GAIN = 0.05;
// Of the silence cut by -t, this much is kept at either end, in ms; a frame
// is silent below -60 dBFS in every channel, as the sound comes out (after
// its gain).
constexpr uint32_t CONVERT_TRIM_KEEP_MS = 10;

// Most sound channels, and the lowest and highest sample rates converted.
// Below 1000 Hz a header's rate is no sound's but a damaged field's (an
// AIFF file's 80-bit rate far out of range reads as 1 Hz), which would
// make seconds of a few frames.
constexpr uint32_t CONVERT_MOST_CHANNELS = 64;
constexpr uint32_t CONVERT_LOWEST_RATE = 1000;
constexpr uint32_t CONVERT_HIGHEST_RATE = 768000;
// The WAV bytes of one sound held in memory; more go to a temporary file.
constexpr size_t CONVERT_MEMORY_BOUND = 1 << 20;

// The rate a sound of `rate` Hz gets when converted under `settings`: the
// -r rate, else the sound's own brought into 8000 to 48000 Hz.
uint32_t converted_rate(const TConvertSettings& settings, uint32_t rate);

// One sound to convert: the `length` bytes of the regular file `fd` (not
// owned) from its start.
struct TConvertJob {
    int fd = -1;
    uint64_t length = 0;
    const TConvertSettings* settings = nullptr;
    uint64_t seed = 0;  // the dither's, per sound
    // Where a temporary file for a long sound goes.
    std::string spill_directory;
    // Under a limit on the process's memory (os_memory_limited()): each call
    // of a library waits for room, and the conversions run on one thread.
    bool memory_limited = false;
    // Held while libsndfile opens a file (it reports a failure in one place
    // for the whole process) and while a resampler starts.
    std::mutex* library_lock = nullptr;
};

// The WAV file a conversion made: its bytes in `bytes`, or, once they grew
// past CONVERT_MEMORY_BOUND, all of them in the unnamed file `spill`.
struct TConvertedSound {
    std::vector<unsigned char> bytes;
    TFd spill;
    uint64_t size = 0;     // bytes of the WAV file
    uint64_t clipped = 0;  // samples clipped on the way
    TWavLayout layout;
    // What the file showed of damage that did not stop the conversion (a
    // WAV file's chunk errors, a file cut short, a sound of no frame),
    // each one phrase without its final full stop: the sound converted is
    // what the file holds, and the packer warns of each.
    std::vector<std::string> warnings;
    // The write to the temporary file that failed (its errno), when the
    // conversion failed for it; 0 otherwise.
    int write_error = 0;
    // Under -n: the gain applied (dB), and whether the peak ceiling held it
    // below the one that brings the sound to the target; under -t, the
    // bytes of the samples cut.
    double gain = 0;
    bool held = false;
    uint64_t trimmed_bytes = 0;
};

// Converts the job's sound into `sound`. On failure `reason` says why, as
// one sentence without its final full stop ("Not a sound file that
// libsndfile reads: ..."). Throws std::bad_alloc when memory runs out,
// libsndfile's and libsoxr's own allocations included.
TResult convert_sound(const TConvertJob& job, TConvertedSound& sound, std::string& reason);

// The loudness (LUFS) and true peak (dBTP) of the job's sound as a
// conversion under its settings makes it, before any gain: what -n median
// takes its median of. The loudness is -infinity for a silent sound. On
// failure `reason` says why, as convert_sound says it. In a build without
// the level meter, it fails.
TResult measure_sound(const TConvertJob& job, double& loudness, double& true_peak,
                      std::string& reason);
