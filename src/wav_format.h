// The RIFF/WAVE side of a sound: the summary of its 60-byte header that a
// format description needs, the description itself (the "; ~..."
// line of a listing under -f), the names of the coding formats, and the
// chunk walker that checks a WAV file from its chunk headers.
//
// A sound's data is a complete WAV file: "RIFF", its size, "WAVE", then the
// "fmt " chunk, read here from the fixed places a plain header has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// The first 60 bytes of a sound's data, read as a plain RIFF/WAVE header.
constexpr size_t WAV_HEADER_SIZE = 60;

// The codes of the fmt chunk's format_code field that the tool tells apart.
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_ADPCM = 2;  // Microsoft ADPCM
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_ALAW = 6;
constexpr uint16_t WAVE_FORMAT_MULAW = 7;
constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x11;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;  // the real coding is in a sub-format GUID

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

// The summary of the header in `bytes` (60 bytes).
TWavSummary summarize_wav_header(const unsigned char* bytes);
// The one-line format description of a sound.
std::string describe_wave_format(const TWavSummary& format);
// The name of a coding format ("PCM/uncompressed", ...; "Unknown").
const char* coding_name(int16_t code);

// ---- The chunk walker ------------------------------------------------------------------
//
// Checks what an engine needs of a WAV file's RIFF/WAVE structure from its
// chunk headers alone: the sample data is never read, so a 1 GiB sound costs
// what a small one does.

// How bad a finding is. An error: data is lost or an engine will fail; a
// warning: an engine may not play the sound, or play it wrong.
enum class TFindingLevel { warning, error };

// One problem, as halvorn-check prints it after "WHERE: ".
struct TFinding {
    TFindingLevel level = TFindingLevel::error;
    std::string message;  // one line without its line feed, e.g. "no data chunk"
};

// The ending of a noun after `count` in a finding or a summary: "" for 1
// ("1 byte"), "s" otherwise ("0 bytes", "2 bytes").
const char* plural(uint64_t count);

// What the chunk headers tell of a WAV file.
struct TWavFacts {
    bool riff = false;             // begins with a RIFF/WAVE header
    bool has_format = false;       // a fmt chunk with its 16 standard bytes present
    bool has_data = false;         // a data chunk
    uint16_t format_code = 0;      // the fmt chunk's code as stored (0xFFFE: EXTENSIBLE)
    bool extensible = false;       // WAVE_FORMAT_EXTENSIBLE header
    uint16_t sub_format = 0;       // the coding in effect: the sub-format's code under
                                   // EXTENSIBLE (0 when unknown), else format_code
    const char* format_name = "";  // name of the coding in effect ("" without a fmt chunk)
    uint16_t channels = 0;
    uint16_t bits_per_sample = 0;
    uint16_t block_align = 0;
    uint32_t sample_rate = 0;
    uint32_t byte_rate = 0;
    uint64_t data_bytes = 0;     // bytes of the data chunk present in the file
    uint64_t data_offset = 0;    // where the data chunk's bytes begin, from the WAV file's start
    uint64_t format_bytes = 0;   // bytes of the first fmt chunk present in the file
    uint64_t format_offset = 0;  // where its bytes begin
    uint16_t samples_per_block = 0;  // of an ADPCM coding: the fmt chunk's extension field, or 0
    uint64_t frames = 0;             // whole blocks of block_align bytes in data_bytes
    double seconds = 0;              // playing time of data_bytes
};

// Checks the WAV file of `length` bytes that starts at `offset` in `fd`,
// reading only its chunk headers, by offset. Fills `facts` and appends one
// finding per problem to `findings`, in the order the file shows them.
// It succeeds whether or not it finds problems, and fails only when a read
// fails; the findings made until then stand. `length` is what the file
// holds: a read that ends before it fails with EIO.
TOsResult check_wave(int fd, uint64_t offset, uint64_t length, TWavFacts& facts,
                     std::vector<TFinding>& findings);

// The same, with the WAV file's first `head_length` bytes already read by
// the caller into `head`: reads within them are served from there.
TOsResult check_wave(int fd, uint64_t offset, uint64_t length, const unsigned char* head,
                     size_t head_length, TWavFacts& facts, std::vector<TFinding>& findings);

// ---- The engines' profile and the WAV writer -------------------------------------------
//
// The WAV file every engine plays: a plain 44-byte header (RIFF, a 16-byte
// fmt chunk with format code 1, data), 8-bit unsigned or 16-bit signed
// samples, one or two channels, 8000 to 48000 Hz, an even number of data
// bytes and at least 128 bytes in all.

constexpr uint32_t WAV_LOWEST_RATE = 8000;
constexpr uint32_t WAV_HIGHEST_RATE = 48000;
// Some engines refuse a sound shorter than this, whatever it holds.
constexpr uint64_t WAV_SHORTEST_SOUND = 128;
constexpr size_t WAV_PLAIN_HEADER_SIZE = 44;

// The sample layout of a WAV file the writer makes.
struct TWavLayout {
    uint16_t channels = 1;          // 1 or 2
    uint32_t sample_rate = 0;       // Hz
    uint16_t bits_per_sample = 16;  // 8 or 16
};

// Bytes per frame of `layout`.
uint32_t wav_frame_bytes(const TWavLayout& layout);
// The byte that encodes silence: 0x80 for 8-bit samples, 0 for 16-bit ones.
unsigned char wav_silence_byte(const TWavLayout& layout);
// The bytes of silence that follow `data_bytes` bytes of samples, so that
// the data is even and the file has at least WAV_SHORTEST_SOUND bytes.
// (Every frame size divides the shortest data, so the padding is whole frames.)
uint64_t wav_padding_bytes(uint64_t data_bytes);
// Writes the 44-byte header of a file of `data_bytes` bytes of samples
// (padding included) to `out`.
void encode_plain_wav_header(const TWavLayout& layout, uint32_t data_bytes, unsigned char* out);
// Encodes `count` samples, each already within the range of the layout's
// sample size (-128 to 127 or -32768 to 32767), to `out`: `count` bytes
// for 8 bits (offset by 128), 2 * `count` little-endian for 16.
void encode_wav_samples(const TWavLayout& layout, const int32_t* samples, size_t count,
                        unsigned char* out);

// ---- What a sound file is ------------------------------------------------------------

// What a file's first bytes show it to be: a RIFF/WAVE file, one of the
// other sound files the packer converts, or something else.
enum class TSoundKind { wav, flac, ogg, mp3, aiff, other };

// Bytes enough to tell the kind.
constexpr size_t SOUND_KIND_BYTES = 12;

// The kind of the file whose first `length` bytes are `head`.
TSoundKind sound_kind(const unsigned char* head, size_t length);

// Whether `path` ends in the extension of one of those other sound files
// (FLAC, Ogg, Opus, MP3, AIFF, in any case): a file whose first bytes show
// no kind is still meant as a sound then, and goes to the decoder.
bool names_sound_file(std::string_view path);
