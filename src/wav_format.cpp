// The RIFF/WAVE header of a sound and its format description.

#include "wav_format.h"

#include <cstdio>
#include <cstring>

#include "snd_format.h"

namespace {

constexpr const char* NOT_A_WAV = "Not a valid WAV file";

struct TCodingName {
    int16_t code;
    const char* name;
};

constexpr TCodingName CODING_NAMES[] = {
    {1, "PCM/uncompressed"},
    {2, "Microsoft ADPCM"},
    {3, "IEEE float"},
    {6, "ITU G.711 a-law"},
    {7, "ITU G.711 \xC2\xB5-law"},
    {17, "IMA ADPCM"},
    {20, "ITU G.723 ADPCM (Yamaha)"},
    {49, "GSM 6.10"},
    {64, "ITU G.721 ADPCM"},
    {80, "MPEG"},
};

}  // namespace

const char* coding_name(int16_t code) {
    for (const TCodingName& c : CODING_NAMES)
        if (c.code == code) return c.name;
    return "Unknown";
}

TWavHeader decode_wav_header(const unsigned char* bytes) {
    TWavHeader h;
    std::memcpy(h.check_id, bytes, 4);
    h.check_size = static_cast<int32_t>(read_u32le(bytes + 4));
    std::memcpy(h.wave_id, bytes + 8, 4);
    TWavFormat& f = h.format;
    std::memcpy(f.check_id, bytes + 12, 4);
    f.check_size = static_cast<int32_t>(read_u32le(bytes + 16));
    f.format_code = static_cast<int16_t>(read_u16le(bytes + 20));
    f.channels = static_cast<int16_t>(read_u16le(bytes + 22));
    f.sample_rate = static_cast<int32_t>(read_u32le(bytes + 24));
    f.data_rate = static_cast<int32_t>(read_u32le(bytes + 28));
    f.block_align = static_cast<int16_t>(read_u16le(bytes + 32));
    f.bits_per_sample = static_cast<int16_t>(read_u16le(bytes + 34));
    std::memcpy(f.filler, bytes + 36, sizeof f.filler);
    return h;
}

TWavSummary summarize_wav_header(const unsigned char* bytes) {
    TWavHeader h = decode_wav_header(bytes);
    TWavSummary s;
    s.valid = std::memcmp(h.check_id, "RIFF", 4) == 0 && std::memcmp(h.wave_id, "WAVE", 4) == 0 &&
              std::memcmp(h.format.check_id, "fmt ", 4) == 0;
    s.check_size = h.check_size;
    s.fmt_check_size = h.format.check_size;
    s.format_code = h.format.format_code;
    s.channels = h.format.channels;
    s.bits_per_sample = h.format.bits_per_sample;
    s.sample_rate = h.format.sample_rate;
    return s;
}

std::string describe_wave_format(const TWavSummary& f) {
    if (!f.valid) return NOT_A_WAV;
    // The duration estimate, in 32-bit arithmetic that wraps: data bytes
    // (RIFF size less the fmt chunk and the 8 bytes of its header) over bytes
    // per second (bits x rate x channels / 8, truncated toward zero).
    uint32_t channels = static_cast<uint32_t>(static_cast<int32_t>(f.channels));
    uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(f.bits_per_sample));
    uint32_t rate = static_cast<uint32_t>(f.sample_rate);
    int32_t numerator = static_cast<int32_t>(static_cast<uint32_t>(f.check_size) -
                                             static_cast<uint32_t>(f.fmt_check_size) - 8u);
    int32_t divisor = static_cast<int32_t>(bits * rate * channels) / 8;
    double duration = static_cast<double>(numerator) / static_cast<double>(divisor);
    char text[160];
    snprintf(text, sizeof text, "~%.3f second(s), %u channel(s), %u bits, %lu Hz, %s", duration,
             channels, bits, static_cast<unsigned long>(rate), coding_name(f.format_code));
    return text;
}
