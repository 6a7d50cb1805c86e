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
#include <vector>

// The first 60 bytes of a sound's data, read as a plain RIFF/WAVE header.
constexpr size_t WAV_HEADER_SIZE = 60;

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
    uint64_t data_bytes = 0;  // bytes of the data chunk present in the file
    uint64_t frames = 0;      // whole blocks of block_align bytes in data_bytes
    double seconds = 0;       // playing time of data_bytes
};

// Checks the WAV file of `length` bytes that starts at `offset` in `fd`,
// reading only its chunk headers with pread. Fills `facts` and appends one
// finding per problem to `findings`, in the order the file shows them.
// Returns false when a read failed (errno set; the findings so far stand),
// true otherwise, findings or not. `length` is what the file holds: a read
// that ends before it counts as a failed read.
bool check_wave(int fd, uint64_t offset, uint64_t length, TWavFacts& facts,
                std::vector<TFinding>& findings);

// The same, with the WAV file's first `head_length` bytes already read by
// the caller into `head`: reads within them are served from there.
bool check_wave(int fd, uint64_t offset, uint64_t length, const unsigned char* head,
                size_t head_length, TWavFacts& facts, std::vector<TFinding>& findings);
