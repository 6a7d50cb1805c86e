// The PCM and float decoders of a WAV file's data chunk: each field read
// from its little-endian bytes, never a buffer cast to numbers.

#include "wav_samples.h"

#include <cmath>
#include <cstring>

#include "byte_order.h"

namespace {

// The codings of the fmt chunk (or of an EXTENSIBLE header's sub-format).
constexpr uint16_t CODE_PCM = 1;
constexpr uint16_t CODE_IEEE_FLOAT = 3;

float from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double from_bits(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint64_t read_u64le(const unsigned char* p) {
    return static_cast<uint64_t>(read_u32le(p)) | (static_cast<uint64_t>(read_u32le(p + 4)) << 32);
}

// A float sample that is no number (NaN, an infinity) counts as silence.
float finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// 2^-7, 2^-15, 2^-23, 2^-31: the scale of each integer coding.
constexpr float SCALE_8 = 1.0f / 128.0f;
constexpr float SCALE_16 = 1.0f / 32768.0f;
constexpr double SCALE_24 = 1.0 / 8388608.0;
constexpr double SCALE_32 = 1.0 / 2147483648.0;

}  // namespace

TSampleCoding sample_coding(const TWavFacts& facts) {
    if (!facts.has_format || !facts.has_data || facts.channels == 0 || facts.sample_rate == 0)
        return TSampleCoding::none;
    TSampleCoding coding = TSampleCoding::none;
    if (facts.sub_format == CODE_PCM) {
        switch (facts.bits_per_sample) {
            case 8: coding = TSampleCoding::u8; break;
            case 16: coding = TSampleCoding::s16; break;
            case 24: coding = TSampleCoding::s24; break;
            case 32: coding = TSampleCoding::s32; break;
        }
    } else if (facts.sub_format == CODE_IEEE_FLOAT) {
        if (facts.bits_per_sample == 32) coding = TSampleCoding::f32;
        if (facts.bits_per_sample == 64) coding = TSampleCoding::f64;
    }
    if (coding == TSampleCoding::none || facts.block_align != facts.channels * sample_bytes(coding))
        return TSampleCoding::none;
    return coding;
}

size_t sample_bytes(TSampleCoding coding) {
    switch (coding) {
        case TSampleCoding::none: return 0;
        case TSampleCoding::u8: return 1;
        case TSampleCoding::s16: return 2;
        case TSampleCoding::s24: return 3;
        case TSampleCoding::s32:
        case TSampleCoding::f32: return 4;
        case TSampleCoding::f64: return 8;
    }
    return 0;
}

float highest_sample(TSampleCoding coding) {
    switch (coding) {
        case TSampleCoding::u8: return 127.0f * SCALE_8;
        case TSampleCoding::s16: return 32767.0f * SCALE_16;
        case TSampleCoding::s24: return static_cast<float>(8388607.0 * SCALE_24);
        case TSampleCoding::s32: return static_cast<float>(2147483647.0 * SCALE_32);
        default: return 1.0f;
    }
}

float lowest_sample(TSampleCoding) { return -1.0f; }

float sample_step(TSampleCoding coding) {
    switch (coding) {
        case TSampleCoding::u8: return SCALE_8;
        case TSampleCoding::s16: return SCALE_16;
        case TSampleCoding::s24: return static_cast<float>(SCALE_24);
        case TSampleCoding::s32: return static_cast<float>(SCALE_32);
        default: return 0.0f;
    }
}

void decode_samples(TSampleCoding coding, const unsigned char* bytes, size_t count, float* out) {
    switch (coding) {
        case TSampleCoding::none: return;
        case TSampleCoding::u8:
            for (size_t i = 0; i < count; ++i)
                out[i] = static_cast<float>(static_cast<int>(bytes[i]) - 128) * SCALE_8;
            return;
        case TSampleCoding::s16:
            for (size_t i = 0; i < count; ++i)
                out[i] =
                    static_cast<float>(static_cast<int16_t>(read_u16le(bytes + 2 * i))) * SCALE_16;
            return;
        case TSampleCoding::s24:
            for (size_t i = 0; i < count; ++i) {
                const unsigned char* p = bytes + 3 * i;
                uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                             (static_cast<uint32_t>(p[2]) << 16);
                int32_t v = static_cast<int32_t>(u << 8) / 256;  // sign from bit 23
                out[i] = static_cast<float>(v * SCALE_24);
            }
            return;
        case TSampleCoding::s32:
            for (size_t i = 0; i < count; ++i)
                out[i] =
                    static_cast<float>(static_cast<int32_t>(read_u32le(bytes + 4 * i)) * SCALE_32);
            return;
        case TSampleCoding::f32:
            for (size_t i = 0; i < count; ++i)
                out[i] = finite(from_bits(read_u32le(bytes + 4 * i)));
            return;
        case TSampleCoding::f64:
            for (size_t i = 0; i < count; ++i)
                out[i] = finite(static_cast<float>(from_bits(read_u64le(bytes + 8 * i))));
            return;
    }
}
