// The RIFF/WAVE side of a sound: the 60-byte header as its records, the
// summary a format description needs, the description itself (the "; ~..."
// line of a listing under -f) and the names of the coding formats.
//
// A sound's data is a complete WAV file: "RIFF", its size, "WAVE", then the
// "fmt " chunk, read here from the fixed places a plain header has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The first 60 bytes of a sound's data, as a RIFF/WAVE header.
constexpr size_t WAV_HEADER_SIZE = 60;

struct TWavFormat {
    char check_id[4] = {};  // "fmt "
    int32_t check_size = 0;
    int16_t format_code = 0;
    int16_t channels = 0;
    int32_t sample_rate = 0;
    int32_t data_rate = 0;
    int16_t block_align = 0;
    int16_t bits_per_sample = 0;
    unsigned char filler[24] = {};
};

struct TWavHeader {
    char check_id[4] = {};  // "RIFF"
    int32_t check_size = 0;
    char wave_id[4] = {};  // "WAVE"
    TWavFormat format;
};

// What a format description needs of a sound's header, kept per sound
// instead of the text so that large archives stay small in memory.
struct TWavSummary {
    bool valid = false;  // RIFF, WAVE and fmt tags present
    int16_t format_code = 0;
    int16_t channels = 0;
    int16_t bits_per_sample = 0;
    int32_t check_size = 0;      // RIFF size
    int32_t fmt_check_size = 0;  // fmt chunk size
    int32_t sample_rate = 0;
};

TWavHeader decode_wav_header(const unsigned char* bytes);  // 60 bytes
// The summary of the header in `bytes` (60 bytes).
TWavSummary summarize_wav_header(const unsigned char* bytes);
// The one-line format description of a sound.
std::string describe_wave_format(const TWavSummary& format);
// The name of a coding format ("PCM/uncompressed", ...; "Unknown").
const char* coding_name(int16_t code);
