// The conversion of one sound: libsndfile decodes it through a virtual file
// over the entry's bytes, the blocks of frames go through the channel
// stage, libsoxr and the quantizer, and the WAV writer of the WAV module
// gives the bytes.

#include "convert.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "byte_order.h"
#include "stream_walk.h"
#ifdef HALVORN_HAS_LEVELS
#include "loudness.h"
#endif

namespace {

// Frames decoded, processed and encoded at a time.
constexpr size_t BLOCK_FRAMES = 4096;
// Memory that must be free when a library is called: about eight times
// what the largest resampler takes (768000 Hz to 8000 Hz, or 8000 Hz to
// 48000 Hz, in stereo), and more than a decoder takes for a block.
constexpr size_t LIBRARY_ROOM = 8 << 20;

// Neither library checks every allocation (libsndfile's decoders and
// libsoxr crash where one fails, as memory runs out). Under a limit on the
// memory, where an allocation can fail, the conversion runs on one thread
// and calls a library only when several times the memory the call takes
// could be had a moment before; the run ends with the allocation message
// otherwise. (Without a limit the room is not looked for: that would cost
// the threads a mapping each time.)
void require_library_room(bool memory_limited) {
    if (memory_limited &&
        !std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[LIBRARY_ROOM]))
        throw std::bad_alloc();
}

// ---- libsndfile's virtual file ---------------------------------------------------------

// The entry's bytes as libsndfile reads them: `head` (a WAV file's chunk
// headers rebuilt, or nothing), then a window of `fd` from `offset`, read
// by offset; `length` bytes in all, seeks clamped to them.
struct TVirtualFile {
    int fd = -1;
    std::vector<unsigned char> head;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t position = 0;
    int read_error = 0;  // the error number of a read that failed; the decoder sees the end there
};

sf_count_t virtual_length(void* user) {
    return static_cast<sf_count_t>(static_cast<TVirtualFile*>(user)->length);
}

sf_count_t virtual_seek(sf_count_t offset, int whence, void* user) {
    TVirtualFile& file = *static_cast<TVirtualFile*>(user);
    int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(file.position)
                   : whence == SEEK_END ? static_cast<int64_t>(file.length)
                                        : 0;
    int64_t wanted = base + offset;
    file.position =
        static_cast<uint64_t>(std::clamp<int64_t>(wanted, 0, static_cast<int64_t>(file.length)));
    return static_cast<sf_count_t>(file.position);
}

sf_count_t virtual_read(void* ptr, sf_count_t count, void* user) {
    TVirtualFile& file = *static_cast<TVirtualFile*>(user);
    if (count <= 0 || file.read_error != 0) return 0;
    unsigned char* out = static_cast<unsigned char*>(ptr);
    uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(count), file.length - file.position);
    uint64_t done = 0;
    if (file.position < file.head.size()) {
        done = std::min<uint64_t>(wanted, file.head.size() - file.position);
        std::memcpy(out, file.head.data() + file.position, static_cast<size_t>(done));
    }
    if (done < wanted) {
        uint64_t at = file.offset + file.position + done - file.head.size();
        TOsTransfer got =
            os_read_exact_at(file.fd, out + done, static_cast<size_t>(wanted - done), at);
        // A read that ends early: the file is shorter than it was, it changed.
        if (got.count < wanted - done) file.read_error = got.error != 0 ? got.error : EIO;
        done += got.count;
    }
    file.position += done;
    return static_cast<sf_count_t>(done);
}

sf_count_t virtual_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t virtual_tell(void* user) {
    return static_cast<sf_count_t>(static_cast<TVirtualFile*>(user)->position);
}

struct TSndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using TSndfile = std::unique_ptr<SNDFILE, TSndfileCloser>;

struct TSoxrDeleter {
    void operator()(struct soxr* s) const { soxr_delete(s); }
};
using TResampler = std::unique_ptr<struct soxr, TSoxrDeleter>;

// A library's message as part of a reason: without libsndfile's "Error : "
// and the final full stop.
std::string library_message(const char* text) {
    std::string message = text ? text : "unknown error";
    if (message.compare(0, 8, "Error : ") == 0) message.erase(0, 8);
    while (!message.empty() &&
           (message.back() == '.' || message.back() == ' ' || message.back() == '\n'))
        message.pop_back();
    return message;
}

// Whether a library's message says that its memory ran out.
bool says_no_memory(const char* text) {
    return text && (std::strstr(text, "malloc") || std::strstr(text, "memory"));
}

// ---- The ADPCM headers ---------------------------------------------------------------

// Checks an ADPCM header's block fields against each other and against the
// data, where libsndfile trusts them: the samples per block must be the
// ones a block of block_align bytes holds, and the frames of the data must
// stay within the 32-bit count libsndfile keeps. False with `reason`.
bool check_adpcm(const TWavFacts& facts, std::string& reason) {
    uint16_t code = facts.format_code;
    if (code != WAVE_FORMAT_ADPCM && code != WAVE_FORMAT_IMA_ADPCM) return true;
    const char* name = code == WAVE_FORMAT_ADPCM ? "MS ADPCM" : "IMA ADPCM";
    uint32_t channels = facts.channels;
    uint32_t block = facts.block_align;
    // A block begins with a header per channel: 4 bytes (IMA), 7 (MS).
    uint32_t block_header = (code == WAVE_FORMAT_ADPCM ? 7u : 4u) * channels;
    if (channels == 0 || channels > 2 || block <= block_header ||
        (code == WAVE_FORMAT_IMA_ADPCM && facts.bits_per_sample != 4)) {
        reason = std::string("Its ") + name + " header gives " + std::to_string(channels) +
                 " channel(s) of " + std::to_string(facts.bits_per_sample) + " bits in blocks of " +
                 std::to_string(block) + " bytes, which libsndfile does not decode";
        return false;
    }
    uint32_t expected = (block - block_header) * 2 / channels + (code == WAVE_FORMAT_ADPCM ? 2 : 1);
    if (facts.samples_per_block != expected) {
        reason = std::string("Its ") + name + " header gives " +
                 std::to_string(facts.samples_per_block) + " samples per block; blocks of " +
                 std::to_string(block) + " bytes hold " + std::to_string(expected);
        return false;
    }
    uint64_t blocks = facts.data_bytes / block + 1;
    if (static_cast<uint64_t>(expected) * blocks > static_cast<uint64_t>(INT_MAX)) {
        reason = std::string("Its ") + name + " data holds more frames than libsndfile counts";
        return false;
    }
    return true;
}

// Whether a sound of `channels` channels at `rate` Hz is one to convert;
// false with `reason`.
bool check_layout(int64_t channels, int64_t rate, std::string& reason) {
    if (channels < 1 || channels > static_cast<int64_t>(CONVERT_MOST_CHANNELS)) {
        reason = "It has " + std::to_string(channels) + " channels; 1 to " +
                 std::to_string(CONVERT_MOST_CHANNELS) + " are converted";
        return false;
    }
    if (rate < static_cast<int64_t>(CONVERT_LOWEST_RATE) ||
        rate > static_cast<int64_t>(CONVERT_HIGHEST_RATE)) {
        reason = "Its sample rate is " + std::to_string(rate) + " Hz; " +
                 std::to_string(CONVERT_LOWEST_RATE) + " to " +
                 std::to_string(CONVERT_HIGHEST_RATE) + " Hz are converted";
        return false;
    }
    return true;
}

// ---- The output ----------------------------------------------------------------------

// Where the WAV bytes go: memory, then a temporary file past the bound.
struct TSink {
    TConvertedSound& sound;
    const std::string& directory;
    int error = 0;          // the error number of a write to the temporary file that failed
    bool too_long = false;  // the sound outgrew what a WAV file holds
};

bool sink_spill(TSink& sink) {
    TConvertedSound& sound = sink.sound;
    if (sound.spill.fd < 0) {
        TOsOpen scratch = os_create_scratch(sink.directory);
        sound.spill = TFd(scratch);
        if (!scratch.ok()) {
            sink.error = scratch.error;
            return false;
        }
    }
    TOsResult written = os_write_all(sound.spill.fd, sound.bytes.data(), sound.bytes.size());
    if (!written.ok()) {
        sink.error = written.error;
        return false;
    }
    sound.bytes.clear();
    return true;
}

bool sink_write(TSink& sink, const unsigned char* data, size_t length) {
    TConvertedSound& sound = sink.sound;
    if (sound.bytes.size() + length > CONVERT_MEMORY_BOUND && !sink_spill(sink)) return false;
    sound.bytes.insert(sound.bytes.end(), data, data + length);
    sound.size += length;
    return true;
}

// Ends the file: the padding, then the header with the data's size.
bool sink_finish(TSink& sink) {
    TConvertedSound& sound = sink.sound;
    uint64_t data = sound.size - WAV_PLAIN_HEADER_SIZE;
    uint64_t padding = wav_padding_bytes(data);
    std::vector<unsigned char> silence(static_cast<size_t>(padding),
                                       wav_silence_byte(sound.layout));
    if (!sink_write(sink, silence.data(), silence.size())) return false;
    unsigned char header[WAV_PLAIN_HEADER_SIZE];
    encode_plain_wav_header(sound.layout, static_cast<uint32_t>(data + padding), header);
    if (sound.spill.fd < 0) {
        std::memcpy(sound.bytes.data(), header, sizeof header);
        return true;
    }
    if (!sink_spill(sink)) return false;
    TOsResult written = os_write_all_at(sound.spill.fd, header, sizeof header, 0);
    sink.error = written.error;
    return written.ok();
}

// ---- The stages ----------------------------------------------------------------------

// The dither's generator: splitmix64, one state per sound.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// One run through the stages: the sink, the layout planned, the resampler,
// the buffers each stage fills, and what the run counts.
struct TPipeline {
    explicit TPipeline(TSink& s) : sink(s) {}
    TSink& sink;
    uint32_t source_channels = 0;
    uint32_t source_rate = 0;
    TWavLayout layout;
    bool exact = false;           // the samples carry over exactly (see plan_layout)
    bool mono = false;            // -m: the channels are mixed down to one
    size_t kept[2] = {0, 1};      // the source channels of the output's one or two
    std::vector<double> weights;  // under -m: each source channel's gain in the mix
    TResampler resampler;         // none when the rate stays
    bool memory_limited = false;  // see require_library_room
    uint64_t random = 0;
    uint64_t decoded = 0;      // frames decoded so far
    uint64_t frame_limit = 0;  // the frames the data's whole blocks hold, or 0: no limit
    // The first error libsndfile reported on the way (it may clear it on a
    // later read, as its FLAC decoder does after a frame it skipped), and
    // the frames decoded by then.
    int decode_error = 0;
    uint64_t error_after = 0;
    uint64_t clipped = 0;
    // -n and -t: the gain of every sample, the frames of the output kept
    // (from, to), the output's frames so far and those cut.
    double gain = 1.0;
    uint64_t keep_from = 0;
    uint64_t keep_to = UINT64_MAX;
    uint64_t position = 0;
    uint64_t trimmed = 0;
    uint16_t source_bits = 0;  // of a coding decoded exactly (see exact_bits), else 0
#ifdef HALVORN_HAS_LEVELS
    // A measuring pass: the frames go to the meter, not to the sink; a
    // frame below `quiet` is silent.
    TLevelMeter* meter = nullptr;
    double quiet = SILENCE_LEVEL;
#endif
    std::vector<int32_t> whole;        // a block decoded to integers, for the exact carry-over
    std::vector<float> decoded_block;  // a block decoded to floats, for the processing
    std::vector<float> mixed;          // frames in the output's channels
    std::vector<float> resampled;      // frames at the output's rate
    std::vector<int32_t> samples;      // quantized
    std::vector<unsigned char> bytes;
};

// Whether -n or -t changes the samples, or the pass measures them: then
// they go through the processing, not the exact carry-over.
bool levels_change(const TPipeline& p) {
#ifdef HALVORN_HAS_LEVELS
    if (p.meter) return true;
#endif
    return p.gain != 1.0 || p.keep_from != 0 || p.keep_to != UINT64_MAX;
}

// Encodes `count` quantized samples and writes them to the sink. False when
// the sound would grow past what a WAV file holds (the sink is then
// too_long) or the sink's write failed.
bool encode_samples(TPipeline& p, size_t count) {
    p.bytes.resize(count * (p.layout.bits_per_sample / 8u));
    encode_wav_samples(p.layout, p.samples.data(), count, p.bytes.data());
    if (p.sink.sound.size + p.bytes.size() > UINT32_MAX - 1) {
        p.sink.too_long = true;
        return false;
    }
    return sink_write(p.sink, p.bytes.data(), p.bytes.size());
}

// Quantizes `frames` frames of `in`, times the gain, with TPDF dither of
// one step, rounding to the nearest step; samples past the range are
// clipped and counted.
bool quantize(TPipeline& p, const float* in, size_t frames) {
    size_t count = frames * p.layout.channels;
    double full = p.layout.bits_per_sample == 8 ? 128.0 : 32768.0;
    double scale = full * p.gain;
    double lowest = -full;
    double highest = full - 1;
    p.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t r = next_random(p.random);
        double dither =
            static_cast<double>(r >> 40) * 0x1p-24 - static_cast<double>(r & 0xFFFFFF) * 0x1p-24;
        double v = static_cast<double>(in[i]) * scale + dither;
        if (std::isnan(v)) v = 0;
        v = std::floor(v + 0.5);
        if (v < lowest || v > highest) {
            ++p.clipped;
            v = v < lowest ? lowest : highest;
        }
        p.samples[i] = static_cast<int32_t>(v);
    }
    return encode_samples(p, count);
}

// The frames at the output's rate: measured (on a measuring pass), or
// those that -t keeps quantized.
bool finish_frames(TPipeline& p, const float* in, size_t frames) {
    uint64_t first = p.position;
    uint64_t end = first + frames;
    p.position = end;
#ifdef HALVORN_HAS_LEVELS
    if (p.meter) {
        meter_add(*p.meter, in, frames);
        return true;
    }
#endif
    uint64_t from = std::max(first, p.keep_from);
    uint64_t to = std::min(end, p.keep_to);
    if (to <= from) {
        p.trimmed += frames;
        return true;
    }
    p.trimmed += frames - (to - from);
    return quantize(p, in + (from - first) * p.layout.channels, static_cast<size_t>(to - from));
}

// Resamples (when the rate changes) and quantizes `frames` frames; `in`
// null flushes the resampler. False when the sink failed (its error says
// why), or with `reason` when the resampler failed.
bool resample_and_quantize(TPipeline& p, const float* in, size_t frames, std::string& reason) {
    if (!p.resampler) return in == nullptr || finish_frames(p, in, frames);
    size_t channels = p.layout.channels;
    size_t room = p.resampled.size() / channels;
    size_t offered = 0;
    for (;;) {
        size_t used = 0;
        size_t made = 0;
        require_library_room(p.memory_limited);
        soxr_error_t error = soxr_process(p.resampler.get(), in ? in + offered * channels : nullptr,
                                          frames - offered, &used, p.resampled.data(), room, &made);
        if (error) {
            if (says_no_memory(error)) throw std::bad_alloc();
            reason = "The resampler failed: " + library_message(error);
            return false;
        }
        offered += used;
        if (made > 0 && !finish_frames(p, p.resampled.data(), made)) return false;
        // Input: until it is all taken; a flush: until nothing more comes.
        if (in ? offered >= frames && made < room : made == 0) return true;
    }
}

// Keeps the output's channels of `frames` frames of `in` in p.mixed: under
// -m the mix of all of them by their weights, else the channels kept.
void mix(TPipeline& p, const float* in, size_t frames) {
    size_t from = p.source_channels;
    size_t to = p.layout.channels;
    p.mixed.resize(frames * to);
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = in + f * from;
        if (p.mono && from > 1) {
            double sum = 0;
            for (size_t c = 0; c < from; ++c) sum += p.weights[c] * static_cast<double>(frame[c]);
            p.mixed[f] = static_cast<float>(sum);
        } else {
            for (size_t c = 0; c < to; ++c) p.mixed[f * to + c] = frame[p.kept[c]];
        }
    }
}

// ---- The channels ----------------------------------------------------------------------

// The order of the channels that Vorbis defines (and Opus's mapping family
// 1 takes), and the one of WAV files without a channel mask (FLAC's too),
// for 1 to 8 channels.
constexpr int FL = SF_CHANNEL_MAP_FRONT_LEFT, FR = SF_CHANNEL_MAP_FRONT_RIGHT,
              FC = SF_CHANNEL_MAP_FRONT_CENTER, LFE = SF_CHANNEL_MAP_LFE,
              RL = SF_CHANNEL_MAP_REAR_LEFT, RR = SF_CHANNEL_MAP_REAR_RIGHT,
              RC = SF_CHANNEL_MAP_REAR_CENTER, SL = SF_CHANNEL_MAP_SIDE_LEFT,
              SR = SF_CHANNEL_MAP_SIDE_RIGHT;
// Per number of channels: the Vorbis order, then the WAV order.
constexpr int CHANNEL_ORDERS[9][2][8] = {
    {{}, {}},
    {{SF_CHANNEL_MAP_MONO}, {SF_CHANNEL_MAP_MONO}},
    {{FL, FR}, {FL, FR}},
    {{FL, FC, FR}, {FL, FR, FC}},
    {{FL, FR, RL, RR}, {FL, FR, RL, RR}},
    {{FL, FC, FR, RL, RR}, {FL, FR, FC, RL, RR}},
    {{FL, FC, FR, RL, RR, LFE}, {FL, FR, FC, LFE, RL, RR}},
    {{FL, FC, FR, SL, SR, RC, LFE}, {FL, FR, FC, LFE, RC, SL, SR}},
    {{FL, FC, FR, SL, SR, RL, RR, LFE}, {FL, FR, FC, LFE, RL, RR, SL, SR}},
};

// The place of each channel of the sound: libsndfile's map when the file
// gives one, else the order its kind defines; empty when none is known.
std::vector<int> channel_map(SNDFILE* sndfile, uint32_t channels, bool vorbis_order) {
    std::vector<int> map(channels, 0);
    if (sf_command(sndfile, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                   static_cast<int>(sizeof(int) * channels)) == SF_TRUE &&
        std::find(map.begin(), map.end(), 0) == map.end())
        return map;
    if (channels > 8) return {};
    const int* order = CHANNEL_ORDERS[channels][vorbis_order ? 0 : 1];
    return std::vector<int>(order, order + channels);
}

// The gain of -3 dB: the centre's and the surrounds' in the downmix.
constexpr double MINUS_3_DB = 0.70710678118654752;

// The gain of a channel in the mix down to one, by the downmix of ITU-R
// BS.775 (left and right, 0.707 the centre, 0.707 the surrounds, the LFE
// left out) taken to stereo and then the mean of its two channels.
double mono_weight(int place) {
    switch (place) {
        case SF_CHANNEL_MAP_MONO: return 1.0;
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_LEFT:
        case SF_CHANNEL_MAP_FRONT_RIGHT:
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return 0.5;
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER: return MINUS_3_DB;
        case SF_CHANNEL_MAP_REAR_LEFT:
        case SF_CHANNEL_MAP_REAR_RIGHT:
        case SF_CHANNEL_MAP_SIDE_LEFT:
        case SF_CHANNEL_MAP_SIDE_RIGHT:
        case SF_CHANNEL_MAP_REAR_CENTER: return 0.5 * MINUS_3_DB;
        default: return 0;
    }
}

// Plans the channels: the front left and right kept for two (the first two
// when the sound tells no places), and the weights of the mix down to one
// (the mean of all when it tells none).
void plan_channels(TPipeline& p, SNDFILE* sndfile, bool vorbis_order) {
    size_t n = p.source_channels;
    std::vector<int> map = channel_map(sndfile, p.source_channels, vorbis_order);
    auto find = [&](int a, int b) {
        for (size_t c = 0; c < map.size(); ++c)
            if (map[c] == a || map[c] == b) return c;
        return map.size();
    };
    size_t left = find(SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_LEFT);
    size_t right = find(SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_RIGHT);
    if (n > 2 && left < map.size() && right < map.size()) {
        p.kept[0] = left;
        p.kept[1] = right;
    }
    p.weights.assign(n, 1.0 / static_cast<double>(n));
    if (n > 2 && !map.empty())
        for (size_t c = 0; c < n; ++c) p.weights[c] = mono_weight(map[c]);
}

// The bits of a coding whose samples libsndfile decodes to integers that
// a sample of that many bits holds exactly, or 0.
uint16_t exact_bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610: return 16;
        default: return 0;
    }
}

std::string frames_text(uint64_t frames) {
    return std::to_string(frames) + (frames == 1 ? " frame" : " frames");
}

std::string cant_read(int error) { return std::string("Can't read it: ") + os_error_text(error); }

// ---- The run's stages, in their order ---------------------------------------------

// libsndfile reading one sound through the virtual file over its bytes,
// and what the file's own structure told of it. libsndfile keeps a pointer
// to `file`, so a decoder stays where it was opened.
struct TDecoder {
    TVirtualFile file;
    SF_VIRTUAL_IO io = {virtual_length, virtual_seek, virtual_read, virtual_write, virtual_tell};
    SF_INFO info = {};
    TSndfile sndfile;
    TSoundKind kind = TSoundKind::other;
    TStreamWalk walk;
    uint64_t frame_limit = 0;  // see TPipeline
};

constexpr uint16_t WAVE_FORMAT_GSM610 = 0x31;
// The samples of a GSM 6.10 block in a WAV file: two frames of 160.
constexpr uint64_t GSM610_BLOCK_SAMPLES = 320;

// Whether the coding's data goes in blocks of block_align bytes, which the
// decoder takes whole: a shorter rest (a pad byte) is no block.
bool block_coding(uint16_t code) {
    return code == WAVE_FORMAT_ADPCM || code == WAVE_FORMAT_IMA_ADPCM || code == WAVE_FORMAT_GSM610;
}

// Rebuilds the WAV file that the decoder reads from the file's first fmt
// and data chunks alone, wherever they stand (a data chunk before the fmt
// chunk included) and whatever else the file holds: a RIFF header, the fmt
// chunk as stored, then the bytes of the data chunk that are present. For
// a block coding the data is cut to whole blocks, and `file_limit` is set
// to the frames those blocks hold. Returns the error of a read that failed.
TOsResult rebuild_wav(const TConvertJob& job, const TWavFacts& facts, TVirtualFile& file,
                      uint64_t& file_limit) {
    uint64_t data = facts.data_bytes;
    if (block_coding(facts.sub_format) && facts.block_align != 0) {
        data -= data % facts.block_align;
        uint64_t per_block =
            facts.sub_format == WAVE_FORMAT_GSM610 ? GSM610_BLOCK_SAMPLES : facts.samples_per_block;
        file_limit = data / facts.block_align * per_block;
    }
    uint64_t format = facts.format_bytes;
    uint64_t riff = 4 + 8 + format + (format & 1) + 8 + data;
    if (format > 1024 || riff > UINT32_MAX) return TOsResult{};  // left to the decoder as it is
    std::vector<unsigned char>& head = file.head;
    head.assign(static_cast<size_t>(12 + 8 + format + (format & 1) + 8), 0);
    std::memcpy(head.data(), "RIFF", 4);
    write_u32le(head.data() + 4, static_cast<uint32_t>(riff));
    std::memcpy(head.data() + 8, "WAVEfmt ", 8);
    write_u32le(head.data() + 16, static_cast<uint32_t>(format));
    TOsTransfer got = os_read_exact_at(job.fd, head.data() + 20, static_cast<size_t>(format),
                                       facts.format_offset);
    if (got.error != 0 || got.count < format) return TOsResult{got.error != 0 ? got.error : EIO};
    unsigned char* chunk = head.data() + head.size() - 8;
    std::memcpy(chunk, "data", 4);
    write_u32le(chunk + 4, static_cast<uint32_t>(data));
    file.offset = facts.data_offset;
    file.length = head.size() + data;
    return TOsResult{};
}

// Looks at the file first. A WAV file: the codings whose fields libsndfile
// trusts without checking them are checked, the errors of its chunks
// become warnings, and the decoder gets it rebuilt. The other kinds are
// walked.
TResult check_fields(const TConvertJob& job, TDecoder& decoder, TConvertedSound& sound,
                     std::string& reason) {
    decoder.file.fd = job.fd;
    decoder.file.length = job.length;
    unsigned char head[SOUND_KIND_BYTES] = {};
    TOsTransfer got = os_read_exact_at(job.fd, head, sizeof head, 0);
    if (got.error != 0) {
        reason = cant_read(got.error);
        return TResult::failed;
    }
    decoder.kind = sound_kind(head, static_cast<size_t>(got.count));
    if (decoder.kind != TSoundKind::wav) {
        TOsResult walked = walk_stream(job.fd, job.length, decoder.kind, decoder.walk);
        if (!walked.ok()) {
            reason = cant_read(walked.error);
            return TResult::failed;
        }
        if (!decoder.walk.cut.empty()) sound.warnings.push_back(decoder.walk.cut);
        return TResult::ok;
    }
    TWavFacts facts;
    std::vector<TFinding> findings;
    TOsResult checked = check_wave(job.fd, 0, job.length, facts, findings);
    if (!checked.ok()) {
        reason = cant_read(checked.error);
        return TResult::failed;
    }
    if (facts.has_format &&
        (!check_layout(facts.channels, facts.sample_rate, reason) || !check_adpcm(facts, reason)))
        return TResult::failed;
    for (const TFinding& finding : findings)
        if (finding.level == TFindingLevel::error) sound.warnings.push_back(finding.message);
    if (facts.has_format && facts.has_data) {
        TOsResult rebuilt = rebuild_wav(job, facts, decoder.file, decoder.frame_limit);
        if (!rebuilt.ok()) {
            reason = cant_read(rebuilt.error);
            return TResult::failed;
        }
    }
    return TResult::ok;
}

// The reason of a file libsndfile does not open, when its own structure
// says more than libsndfile's message: a FLAC stream of a sample size
// libsndfile does not decode, an MP3 file without a whole frame.
std::string refused_reason(const TDecoder& decoder, const std::string& message) {
    if (!decoder.walk.damage.empty())
        return "It is damaged (" + decoder.walk.damage + "): libsndfile does not read it";
    unsigned bits = decoder.walk.flac_bits;
    if (decoder.kind == TSoundKind::flac && bits != 0 && bits != 8 && bits != 16 && bits != 24)
        return "Its FLAC stream has " + std::to_string(bits) +
               " bits per sample; libsndfile decodes FLAC of 8, 16 and 24 bits only";
    if (decoder.kind == TSoundKind::mp3 && !decoder.walk.cut.empty())
        return "No whole MPEG frame in it: the file is cut short (" + decoder.walk.cut + ")";
    // libsndfile's MP3 reader says "File does not exist or is not a regular
    // file" of every file whose frames it does not find.
    if (decoder.kind == TSoundKind::mp3) return "No MPEG audio frame that libsndfile decodes in it";
    return "Not a sound file that libsndfile reads: " + message;
}

// Opens the decoder and checks the sound's channels and rate as libsndfile
// sees them. The open holds the library lock: libsndfile reports a failed
// open in one place for the whole process.
TResult open_decoder(const TConvertJob& job, TDecoder& decoder, std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(*job.library_lock);
        require_library_room(job.memory_limited);
        decoder.sndfile.reset(sf_open_virtual(&decoder.io, SFM_READ, &decoder.info, &decoder.file));
        if (!decoder.sndfile) reason = library_message(sf_strerror(nullptr));
        if (!decoder.sndfile && says_no_memory(sf_strerror(nullptr))) throw std::bad_alloc();
    }
    if (decoder.file.read_error != 0) {
        reason = cant_read(decoder.file.read_error);
        return TResult::failed;
    }
    if (!decoder.sndfile) {
        reason = refused_reason(decoder, reason);
        return TResult::failed;
    }
    return check_layout(decoder.info.channels, decoder.info.samplerate, reason) ? TResult::ok
                                                                                : TResult::failed;
}

// Plans the output's layout from the settings and the sound as decoded, and
// whether its samples carry over exactly: they do when nothing but the
// sample size changes, and that does not shrink.
void plan_layout(const TConvertSettings& settings, const TDecoder& decoder, TPipeline& p) {
    const SF_INFO& info = decoder.info;
    p.source_rate = static_cast<uint32_t>(info.samplerate);
    p.source_channels = static_cast<uint32_t>(info.channels);
    p.mono = settings.mono;
    uint16_t source_bits = exact_bits(info.format);
    p.layout.channels = settings.mono ? 1 : static_cast<uint16_t>(std::min(p.source_channels, 2u));
    p.layout.sample_rate = converted_rate(settings, p.source_rate);
    p.layout.bits_per_sample = settings.bits != 0 ? settings.bits : source_bits == 8 ? 8 : 16;
    p.source_bits = source_bits;
    p.exact = p.layout.sample_rate == p.source_rate && !(settings.mono && p.source_channels > 1) &&
              source_bits != 0 && source_bits <= p.layout.bits_per_sample && !levels_change(p);
    plan_channels(p, decoder.sndfile.get(), decoder.walk.vorbis_order);
}

// Makes the resampler when the rate changes. libsoxr does not check every
// allocation of its set-up and its first blocks either. (Its set-up takes
// long, so it does not hold the library lock: other threads go on.)
TResult make_resampler(TPipeline& p, std::string& reason) {
    if (p.layout.sample_rate == p.source_rate) return TResult::ok;
    require_library_room(p.memory_limited);
    soxr_error_t error = nullptr;
    soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    p.resampler.reset(soxr_create(p.source_rate, p.layout.sample_rate, p.layout.channels, &error,
                                  &io_spec, &quality, &runtime));
    if (!p.resampler) {
        if (says_no_memory(error) || !error) throw std::bad_alloc();
        reason = "The resampler refuses it: " + library_message(error);
        return TResult::failed;
    }
    // At most a block of output at a time, whatever the rate ratio (a sound
    // of 1 Hz made 48,000 Hz would otherwise take 48,000 blocks):
    // resample_and_quantize takes as many passes as the output needs.
    size_t room = std::min<size_t>(
        BLOCK_FRAMES, static_cast<size_t>(std::ceil(static_cast<double>(BLOCK_FRAMES) *
                                                    p.layout.sample_rate / p.source_rate)));
    p.resampled.resize((room + 64) * p.layout.channels);
    return TResult::ok;
}

// How the blocks go through the pipeline. `start` makes the buffer a block
// is decoded into, `decode` reads the next block from libsndfile (0 frames
// at the end of the sound), `flow` takes one block on to the sink, and
// `drain` sends on what the stages still hold once the sound has ended.
// `flow` and `drain` return false when a stage failed: the resampler with
// its reason, the sink with its error.
struct TFlow {
    void (*start)(TPipeline&);
    size_t (*decode)(TPipeline&, SNDFILE*);
    bool (*flow)(TPipeline&, size_t frames, std::string& reason);
    bool (*drain)(TPipeline&, std::string& reason);
};

size_t decoded_frames(sf_count_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// The exact carry-over: integers decoded, the output's channels of each
// frame kept and shifted down to its sample size; nothing is held back.
void start_exact(TPipeline& p) { p.whole.resize(BLOCK_FRAMES * p.source_channels); }

size_t decode_exact(TPipeline& p, SNDFILE* sndfile) {
    return decoded_frames(sf_readf_int(sndfile, p.whole.data(), BLOCK_FRAMES));
}

bool carry_exact(TPipeline& p, size_t frames, std::string&) {
    int shift = 32 - p.layout.bits_per_sample;
    size_t from = p.source_channels;
    size_t to = p.layout.channels;
    p.samples.resize(frames * to);
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < to; ++c)
            p.samples[f * to + c] = p.whole[f * from + p.kept[c]] >> shift;
    return encode_samples(p, frames * to);
}

bool drain_exact(TPipeline&, std::string&) { return true; }

// The processing: floats decoded, the channels mixed or cut, then
// resampled and quantized; the resampler is flushed at the end.
void start_processed(TPipeline& p) { p.decoded_block.resize(BLOCK_FRAMES * p.source_channels); }

size_t decode_processed(TPipeline& p, SNDFILE* sndfile) {
    return decoded_frames(sf_readf_float(sndfile, p.decoded_block.data(), BLOCK_FRAMES));
}

bool process(TPipeline& p, size_t frames, std::string& reason) {
    mix(p, p.decoded_block.data(), frames);
    return resample_and_quantize(p, p.mixed.data(), frames, reason);
}

bool drain_processed(TPipeline& p, std::string& reason) {
    return resample_and_quantize(p, nullptr, 0, reason);
}

constexpr TFlow EXACT_FLOW = {start_exact, decode_exact, carry_exact, drain_exact};
constexpr TFlow PROCESSED_FLOW = {start_processed, decode_processed, process, drain_processed};

// Pumps the sound through the pipeline: a placeholder for the header (it is
// written at the end), each decoded block, then the drain. False when a
// stage failed.
bool pump_blocks(TPipeline& p, SNDFILE* sndfile, std::string& reason) {
    const TFlow& flow = p.exact ? EXACT_FLOW : PROCESSED_FLOW;
    flow.start(p);
#ifdef HALVORN_HAS_LEVELS
    if (p.meter) {
        // The steps next to the centre of an 8-bit sound are its silence, as
        // halvorn-check counts them.
        bool eight = p.source_bits == 8 || p.layout.bits_per_sample == 8;
        double quiet = std::max(p.quiet, eight ? 1.0 / 128 : 0.0);
        meter_start(*p.meter, p.layout.channels, p.layout.sample_rate, TSampleCoding::f32, quiet);
    } else
#endif
    {
        unsigned char placeholder[WAV_PLAIN_HEADER_SIZE] = {};
        if (!sink_write(p.sink, placeholder, sizeof placeholder)) return false;
    }
    for (;;) {
        require_library_room(p.memory_limited);
        size_t frames = flow.decode(p, sndfile);
        if (p.decode_error == 0 && sf_error(sndfile) != SF_ERR_NO_ERROR) {
            p.decode_error = sf_error(sndfile);
            p.error_after = p.decoded;
        }
        // libsndfile decodes a rest shorter than a block (GSM 6.10's pad
        // byte) as one more block of noise: what lies past the whole blocks goes.
        if (p.frame_limit != 0)
            frames = static_cast<size_t>(std::min<uint64_t>(frames, p.frame_limit - p.decoded));
        if (frames == 0) break;
        p.decoded += frames;
        if (!flow.flow(p, frames, reason)) return false;
    }
    return flow.drain(p, reason);
}

// Whether libsndfile's FLAC decoder met a damaged frame: it says so in the
// file's log ("ERROR : FLAC__STREAM_DECODER_ERROR_STATUS_..."), and skips
// the frame, or puts silence in its place; the phrase, or empty.
std::string flac_frame_error(SNDFILE* sndfile) {
    char log[4096] = {};
    sf_command(sndfile, SFC_GET_LOG_INFO, log, sizeof log);
    const char* error = std::strstr(log, "FLAC__STREAM_DECODER_ERROR_STATUS_");
    if (!error) return "";
    std::string status(error + std::strlen("FLAC__STREAM_DECODER_ERROR_STATUS_"));
    status = status.substr(0, status.find_first_of("\r\n"));
    if (status == "LOST_SYNC") return "the FLAC decoder lost the frames' sync";
    if (status == "BAD_HEADER") return "the FLAC decoder met a damaged frame header";
    if (status == "FRAME_CRC_MISMATCH") return "a FLAC frame fails its checksum";
    return "the FLAC decoder met a damaged frame";
}

// Whether the decoding reached the sound's end, whole: not when a read
// failed, when libsndfile stopped with an error, when the file's structure
// shows a part damaged or lost (a FLAC frame the decoder reported, an Ogg
// page that fails its checksum or is missing, MPEG frames out of step), or
// when fewer frames came than the stream counts; a FLAC stream that ends
// before the frames its header counts is cut short. A sound of no frame is
// packed as the shortest silence when its header, too, gives none.
TResult judge_decoding(const TDecoder& decoder, TPipeline& p, TConvertedSound& sound,
                       std::string& reason) {
    uint64_t decoded = p.decoded;
    int decode_error = sf_error(decoder.sndfile.get());
    if (decoder.file.read_error != 0) {
        reason = cant_read(decoder.file.read_error);
        return TResult::failed;
    }
    if (decode_error != SF_ERR_NO_ERROR) {
        const char* message = sf_strerror(decoder.sndfile.get());
        if (says_no_memory(message)) throw std::bad_alloc();
        reason = "Decoding stopped after " + frames_text(decoded) + ": " + library_message(message);
        return TResult::failed;
    }
    const SF_INFO& info = decoder.info;
    const TStreamWalk& walk = decoder.walk;
    std::string damage = walk.damage;
    if (damage.empty() && decoder.kind == TSoundKind::flac)
        damage = flac_frame_error(decoder.sndfile.get());
    if (damage.empty() && p.decode_error != 0)
        damage = "the decoder reported \"" + library_message(sf_error_number(p.decode_error)) +
                 "\" after " + frames_text(p.error_after);
    if (!damage.empty()) {
        reason = "It is damaged (" + damage + "); " + frames_text(decoded) +
                 " decoded, not the whole sound";
        return TResult::failed;
    }
    // (libsndfile gives the most frames it counts for a FLAC stream of no
    // count, as an encoder that streams writes it: its STREAMINFO tells.)
    if (decoder.kind == TSoundKind::flac && walk.counted && decoded < walk.frames) {
        reason = "It ends after " + std::to_string(decoded) + " of its " + frames_text(walk.frames);
        return TResult::failed;
    }
    uint64_t counted = walk.frames;
    if (walk.frames_rate != 0)  // to within a frame at the rate decoded
        counted = walk.frames * static_cast<uint64_t>(info.samplerate) / walk.frames_rate;
    if (walk.counted && decoded + (walk.frames_rate != 0 ? 1 : 0) < counted) {
        reason = "Frames were lost in decoding: " + std::to_string(decoded) + " of its " +
                 frames_text(counted) + " decoded";
        return TResult::failed;
    }
    if (decoded == 0 && info.frames == 0) {
        sound.warnings.push_back("it holds no frame: packed as the shortest silence");
        return TResult::ok;
    }
    if (decoded == 0) {
        reason = "No frame decoded: the file holds no sound";
        return TResult::failed;
    }
    return TResult::ok;
}

// Judges the end of the run: a stage's failure told in `reason` comes first,
// then the decoding's end; then the output is finished (padding and header)
// unless the sink failed on the way, and a failure of the sink is told.
TResult judge_end(TPipeline& p, const TDecoder& decoder, bool pumped, TConvertedSound& sound,
                  std::string& reason) {
    if (!reason.empty()) return TResult::failed;
    if (judge_decoding(decoder, p, sound, reason) != TResult::ok) return TResult::failed;
#ifdef HALVORN_HAS_LEVELS
    if (pumped && p.meter) return TResult::ok;
#endif
    if (pumped && sink_finish(p.sink)) return TResult::ok;
    if (p.sink.too_long) {
        reason = "The converted sound would exceed 4294967295 bytes, the most a WAV file holds";
    } else {
        sound.write_error = p.sink.error;
        reason = "Can't write a temporary file in " + p.sink.directory + ": " +
                 os_error_text(p.sink.error);
    }
    return TResult::failed;
}

#ifdef HALVORN_HAS_LEVELS
// Sets the gain of the pipeline, in dB: none below CONVERT_LEAST_GAIN.
void set_gain(TPipeline& p, double gain) {
    if (std::fabs(gain) < CONVERT_LEAST_GAIN) gain = 0;
    p.sink.sound.gain = gain;
    p.gain = std::pow(10.0, gain / 20.0);
}
#endif

// One pass of the sound through the stages, from a decoder opened afresh:
// the layout planned, the resampler made, the blocks pumped, the end judged.
TResult run_pass(const TConvertJob& job, TPipeline& p, std::string& reason) {
    TConvertedSound& sound = p.sink.sound;
    TDecoder decoder;
    if (check_fields(job, decoder, sound, reason) != TResult::ok) return TResult::failed;
    if (open_decoder(job, decoder, reason) != TResult::ok) return TResult::failed;
    p.random = job.seed;
    p.memory_limited = job.memory_limited;
    p.frame_limit = decoder.frame_limit;
    plan_layout(*job.settings, decoder, p);
    sound.layout = p.layout;
    if (make_resampler(p, reason) != TResult::ok) return TResult::failed;
    bool pumped = pump_blocks(p, decoder.sndfile.get(), reason);
    return judge_end(p, decoder, pumped, sound, reason);
}

#ifdef HALVORN_HAS_LEVELS
// A pass that measures the sound as the conversion makes it, before any
// gain, with silence below `quiet`.
TResult measure_pass(const TConvertJob& job, double quiet, TLevels& levels, std::string& reason) {
    TConvertedSound unused;
    TSink sink{unused, job.spill_directory};
    TPipeline p(sink);
    TLevelMeter meter;
    p.meter = &meter;
    p.quiet = quiet;
    if (run_pass(job, p, reason) != TResult::ok) return TResult::failed;
    levels = meter_finish(meter);
    return TResult::ok;
}
#endif

// Under -n and -t: the gain and the frames kept, from the sound measured
// as it will come out. The gain brings its loudness to the target, or as
// near as its true peak lets it stay at or below the ceiling; a gain below
// CONVERT_LEAST_GAIN is none, and a silent sound keeps its level. The
// silence cut is that of the output, below -60 dBFS after the gain: a
// sound made louder is measured once more.
TResult plan_levels(const TConvertJob& job, TPipeline& p, std::string& reason) {
#ifdef HALVORN_HAS_LEVELS
    const TConvertSettings& settings = *job.settings;
    TConvertedSound& sound = p.sink.sound;
    TLevels levels;
    if (measure_pass(job, SILENCE_LEVEL, levels, reason) != TResult::ok) return TResult::failed;
    if (settings.level && std::isfinite(levels.loudness)) {
        double gain = settings.loudness - levels.loudness;
        double room = settings.peak_ceiling - levels.true_peak;
        sound.held = room < gain;
        set_gain(p, std::min(gain, room));
    }
    if (!settings.trim) return TResult::ok;
    if (p.gain > 1.0 && measure_pass(job, SILENCE_LEVEL / p.gain, levels, reason) != TResult::ok)
        return TResult::failed;
    if (levels.silent) return TResult::ok;  // nothing but silence: left whole
    uint64_t keep = static_cast<uint64_t>(levels.rate) * CONVERT_TRIM_KEEP_MS / 1000;
    if (levels.leading_silence > keep) p.keep_from = levels.leading_silence - keep;
    if (levels.trailing_silence > keep) p.keep_to = levels.frames - levels.trailing_silence + keep;
    return TResult::ok;
#else
    (void)job;
    (void)p;
    reason = "This halvorn-pack was built without the level meter";
    return TResult::failed;
#endif
}

#ifdef HALVORN_HAS_LEVELS
// The loudness of the WAV file the conversion made, as a run that packs it
// again measures it.
double output_loudness(const TConvertedSound& sound) {
    TWavFacts facts;
    facts.has_format = facts.has_data = true;
    facts.format_code = facts.sub_format = 1;
    facts.channels = sound.layout.channels;
    facts.sample_rate = sound.layout.sample_rate;
    facts.bits_per_sample = sound.layout.bits_per_sample;
    facts.block_align = static_cast<uint16_t>(wav_frame_bytes(sound.layout));
    facts.data_offset = WAV_PLAIN_HEADER_SIZE;
    facts.data_bytes = sound.size - WAV_PLAIN_HEADER_SIZE;
    TLevels levels;
    if (sound.spill.fd >= 0) {
        if (!measure_wave_data(sound.spill.fd, 0, facts, levels).ok()) return NO_LEVEL;
    } else {
        levels = measure_wave_bytes(sound.bytes.data() + WAV_PLAIN_HEADER_SIZE,
                                    static_cast<size_t>(facts.data_bytes), facts);
    }
    return levels.loudness;
}

// Under -n: when the sound made misses the target by more than the least
// gain (its dither moved a gating block across a gate), the gain is set
// once more by what it missed, and the sound made again; so a run that
// packs the result again with the same target leaves it as it is.
bool needs_another_gain(const TConvertSettings& settings, const TConvertedSound& sound,
                        double& gain) {
    if (!settings.level || sound.held || sound.gain == 0) return false;
    double missed = settings.loudness - output_loudness(sound);
    if (!std::isfinite(missed) || std::fabs(missed) <= CONVERT_LEAST_GAIN) return false;
    gain = sound.gain + missed;
    return true;
}
#endif

}  // namespace

uint32_t converted_rate(const TConvertSettings& settings, uint32_t rate) {
    if (settings.rate != 0) return settings.rate;
    return std::clamp(rate, WAV_LOWEST_RATE, WAV_HIGHEST_RATE);
}

TResult convert_sound(const TConvertJob& job, TConvertedSound& sound, std::string& reason) {
    sound = TConvertedSound();
    TSink sink{sound, job.spill_directory};
    TPipeline p(sink);
    const TConvertSettings& settings = *job.settings;
    if ((settings.level || settings.trim) && plan_levels(job, p, reason) != TResult::ok)
        return TResult::failed;
    if (run_pass(job, p, reason) != TResult::ok) return TResult::failed;
#ifdef HALVORN_HAS_LEVELS
    double gain = 0;
    if (needs_another_gain(settings, sound, gain)) {
        TPipeline again(sink);
        again.keep_from = p.keep_from;
        again.keep_to = p.keep_to;
        bool held = sound.held;
        sound = TConvertedSound();
        sound.held = held;
        sink.error = 0;
        sink.too_long = false;
        set_gain(again, gain);
        if (run_pass(job, again, reason) != TResult::ok) return TResult::failed;
        p.clipped = again.clipped;
        p.trimmed = again.trimmed;
    }
#endif
    sound.clipped = p.clipped;
    sound.trimmed_bytes = p.trimmed * wav_frame_bytes(sound.layout);
    return TResult::ok;
}

TResult measure_sound(const TConvertJob& job, double& loudness, double& true_peak,
                      std::string& reason) {
#ifdef HALVORN_HAS_LEVELS
    TLevels levels;
    if (measure_pass(job, SILENCE_LEVEL, levels, reason) != TResult::ok) return TResult::failed;
    loudness = levels.loudness;
    true_peak = levels.true_peak;
    return TResult::ok;
#else
    (void)job;
    loudness = true_peak = 0;
    reason = "This halvorn-pack was built without the level meter";
    return TResult::failed;
#endif
}
