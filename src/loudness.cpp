// The level meter: libebur128 for the K-weighted loudness and the true
// peak, one pass of its own over the samples for the sample peak, the
// clipped runs, the silence and the DC offset.

#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>

#include "platform.h"

namespace {

ebur128_state* state_of(TLevelMeter& meter) {
    return static_cast<ebur128_state*>(meter.state.get());
}

// The window libebur128 keeps the K-weighted samples of, in ms: one 400 ms
// block, from which a shorter sound's one-block loudness is read. (Its
// ebur128_set_max_window costs tens of milliseconds and megabytes a call:
// the meter keeps the window libebur128 starts with.)
constexpr unsigned long METER_WINDOW_MS = 400;
// Silent frames added after the sound, once its loudness is read, so that
// the true-peak interpolator gives out the peaks around the last samples.
constexpr size_t TRUE_PEAK_TAIL = 64;
// Bytes of sample data read at once by measure_wave_data.
constexpr size_t MEASURE_BLOCK_BYTES = 1 << 16;

double decibels(double amplitude) {
    return amplitude > 0 ? 20.0 * std::log10(amplitude) : NO_LEVEL;
}

void check(int status) {
    if (status == EBUR128_ERROR_NOMEM) throw std::bad_alloc();
}

// Frames in libebur128's first gating block of a sound at `rate`: 4 times
// its 100 ms step, rounded as libebur128 rounds it.
uint64_t block_frames(uint32_t rate) { return 4 * ((static_cast<uint64_t>(rate) + 5) / 10); }

// The loudness of the sound added, before the true peak's tail.
double loudness_of(TLevelMeter& meter, bool& gated) {
    ebur128_state* st = state_of(meter);
    double value = NO_LEVEL;
    gated = meter.frames >= block_frames(meter.rate);
    if (gated) {
        ebur128_loudness_global(st, &value);
        return std::isfinite(value) ? value : NO_LEVEL;
    }
    if (meter.frames == 0) return NO_LEVEL;
    // The window holds the whole sound after silence (it starts out zeroed);
    // its mean square over its frames, scaled to the sound's own frames, is
    // the sound's mean square. (Where the rate's 100 ms step is rounded up,
    // a sound a frame or two longer than the window has those first frames
    // left out of its block.)
    ebur128_loudness_window(st, METER_WINDOW_MS, &value);
    if (!std::isfinite(value)) return NO_LEVEL;
    uint64_t window = static_cast<uint64_t>(meter.rate) * METER_WINDOW_MS / 1000;
    if (meter.frames >= window) return value;
    return value +
           10.0 * std::log10(static_cast<double>(window) / static_cast<double>(meter.frames));
}

}  // namespace

void TEbur128Free::operator()(void* state) const {
    ebur128_state* st = static_cast<ebur128_state*>(state);
    ebur128_destroy(&st);
}

bool can_measure(TSampleCoding coding, uint32_t channels, uint32_t rate) {
    return coding != TSampleCoding::none && channels >= 1 && channels <= METER_MOST_CHANNELS &&
           rate >= METER_LOWEST_RATE && rate <= METER_HIGHEST_RATE;
}

void meter_start(TLevelMeter& meter, uint16_t channels, uint32_t rate, TSampleCoding coding,
                 double silence) {
    meter = TLevelMeter();
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!st) throw std::bad_alloc();
    meter.state.reset(st);
    meter.channels = channels;
    meter.rate = rate;
    meter.highest = highest_sample(coding);
    meter.lowest = lowest_sample(coding);
    meter.quiet = std::max(static_cast<float>(silence), sample_step(coding));
    meter.sums.assign(channels, 0.0);
    meter.clips.assign(channels, 0);
}

void meter_add(TLevelMeter& meter, const float* samples, size_t frames) {
    if (frames == 0) return;
    check(ebur128_add_frames_float(state_of(meter), samples, frames));
    const uint16_t channels = meter.channels;
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * channels;
        bool sound = false;
        for (uint16_t c = 0; c < channels; ++c) {
            float x = frame[c];
            float magnitude = std::fabs(x);
            meter.sums[c] += x;
            meter.peak = std::max(meter.peak, magnitude);
            sound = sound || magnitude > meter.quiet;
            if (x >= meter.highest || x <= meter.lowest) {
                if (++meter.clips[c] == CLIPPED_RUN) ++meter.clipped_runs;
            } else {
                meter.clips[c] = 0;
            }
        }
        if (sound) {
            uint64_t at = meter.frames + f;
            if (meter.first_sound == UINT64_MAX) meter.first_sound = at;
            meter.last_sound = at + 1;
        }
    }
    meter.frames += frames;
}

TLevels meter_finish(TLevelMeter& meter) {
    TLevels levels;
    levels.frames = meter.frames;
    levels.rate = meter.rate;
    levels.loudness = loudness_of(meter, levels.gated);
    levels.sample_peak = decibels(meter.peak);
    levels.clipped_runs = meter.clipped_runs;
    levels.silent = meter.first_sound == UINT64_MAX;
    levels.leading_silence = levels.silent ? meter.frames : meter.first_sound;
    levels.trailing_silence = levels.silent ? 0 : meter.frames - meter.last_sound;
    for (uint16_t c = 0; c < meter.channels && meter.frames > 0; ++c) {
        double mean = meter.sums[c] / static_cast<double>(meter.frames);
        if (std::fabs(mean) > std::fabs(levels.dc_offset)) {
            levels.dc_offset = mean;
            levels.dc_channel = c;
        }
    }

    // The true peak, once the interpolator has seen silence after the end.
    ebur128_state* st = state_of(meter);
    std::vector<float> tail(TRUE_PEAK_TAIL * meter.channels, 0.0f);
    check(ebur128_add_frames_float(st, tail.data(), TRUE_PEAK_TAIL));
    double true_peak = 0;
    for (uint16_t c = 0; c < meter.channels; ++c) {
        double value = 0;
        ebur128_true_peak(st, c, &value);
        true_peak = std::max(true_peak, value);
    }
    levels.true_peak = std::max(decibels(true_peak), levels.sample_peak);
    meter.state.reset();
    return levels;
}

TOsResult measure_wave_data(int fd, uint64_t offset, const TWavFacts& facts, TLevels& levels) {
    TSampleCoding coding = sample_coding(facts);
    size_t frame_bytes = facts.block_align;
    uint64_t left = facts.data_bytes / frame_bytes * frame_bytes;
    uint64_t at = offset + facts.data_offset;
    TLevelMeter meter;
    meter_start(meter, facts.channels, facts.sample_rate, coding);
    size_t block = std::max<size_t>(MEASURE_BLOCK_BYTES / frame_bytes, 1) * frame_bytes;
    std::vector<unsigned char> bytes(static_cast<size_t>(std::min<uint64_t>(block, left)));
    std::vector<float> samples(bytes.size() / sample_bytes(coding));
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(block, left));
        TOsTransfer got = os_read_exact_at(fd, bytes.data(), want, at);
        // A read that ends early: the file is shorter than it was.
        if (got.error != 0 || got.count < want) return {got.error != 0 ? got.error : EIO};
        size_t count = want / sample_bytes(coding);
        decode_samples(coding, bytes.data(), count, samples.data());
        meter_add(meter, samples.data(), want / frame_bytes);
        at += want;
        left -= want;
    }
    levels = meter_finish(meter);
    return {};
}

TLevels measure_wave_bytes(const unsigned char* data, size_t length, const TWavFacts& facts) {
    TSampleCoding coding = sample_coding(facts);
    size_t frame_bytes = facts.block_align;
    TLevelMeter meter;
    meter_start(meter, facts.channels, facts.sample_rate, coding);
    size_t block = std::max<size_t>(MEASURE_BLOCK_BYTES / frame_bytes, 1) * frame_bytes;
    std::vector<float> samples(std::min(block, length) / sample_bytes(coding));
    for (size_t at = 0; at + frame_bytes <= length; at += block) {
        size_t want = std::min(block, length - at) / frame_bytes * frame_bytes;
        decode_samples(coding, data + at, want / sample_bytes(coding), samples.data());
        meter_add(meter, samples.data(), want / frame_bytes);
    }
    return meter_finish(meter);
}

double percentile(const std::vector<double>& sorted, double p) {
    double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
    size_t below = static_cast<size_t>(std::floor(rank));
    size_t above = std::min(below + 1, sorted.size() - 1);
    double fraction = rank - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}
