// The samples of a WAV file's data chunk, decoded to floating point: the
// PCM codings the engines play (8-bit unsigned, 16-, 24- and 32-bit signed,
// under a plain or a WAVE_FORMAT_EXTENSIBLE header) and IEEE float (32 and
// 64 bits; a sample that is no number counts as 0). Every other coding has no sample coding here
// and is left unmeasured by its users.
//
//     TSampleCoding coding = sample_coding(facts);   // from the chunk walker
//     if (coding != TSampleCoding::none)
//         decode_samples(coding, bytes, count, out);  // count samples, interleaved
//
// A decoded sample is the coded value scaled so that full scale is 1.0: an
// integer coding of n bits divides by 2^(n-1), so its lowest code is -1.0
// and its highest 1 - 2^(1-n); a float sample is taken as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wav_format.h"

enum class TSampleCoding { none, u8, s16, s24, s32, f32, f64 };

// The sample coding of a WAV file as the chunk walker read its fmt chunk:
// PCM or float with a bit depth above and a block alignment of whole
// samples; `none` for any other.
TSampleCoding sample_coding(const TWavFacts& facts);
// Bytes per sample of a coding (0 for none).
size_t sample_bytes(TSampleCoding coding);
// The decoded value of a coding's highest and lowest codes: a sample at or
// beyond them is at full scale (for float, at or beyond 1.0 and -1.0).
float highest_sample(TSampleCoding coding);
float lowest_sample(TSampleCoding coding);
// One step of the coding's quantization, as a decoded value (float: 0).
float sample_step(TSampleCoding coding);

// Decodes `count` samples from `bytes` (count * sample_bytes(coding) of them)
// into `out`.
void decode_samples(TSampleCoding coding, const unsigned char* bytes, size_t count, float* out);
