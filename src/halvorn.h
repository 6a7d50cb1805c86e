// halvorn: extracts the sounds of an SND archive ("ElecbyteSnd") into WAV
// files and writes a listing of the archive.
//
//     halvorn -i -d -s voices.snd > voices.txt
//
// creates the directory voices/ in the current directory, writes
// every sound to voices/GGGGGSSSSS.wav (group and sample numbers) and lists
// them, sorted, on standard output.
//
// The records below mirror the file formats field by field; every field is
// decoded from its little-endian bytes by the readers in halvorn.cpp, never
// by casting a buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The version text, shown by the version banner and the extraction details.
constexpr const char* HALVORN_VERSION = "0.1";

// The options of one run, filled by the command line and file-name
// preparation, read by the engine.
struct TOptions {
    std::optional<std::string> input;   // SND file: as typed, then its base name
    std::optional<std::string> output;  // -o: output text file; none: standard output
    FILE* stdo = nullptr;               // output stream, set by parse_snd_file
    std::optional<std::string> error;   // -w: diagnostic messages file; none: standard error
    FILE* stde = nullptr;               // diagnostic stream, set by parse_snd_file
    bool use_subdir = false;            // -d
    std::optional<std::string> subdir;  // under -d: SND file name without its extension
    bool extract = false;               // -i
    bool sort = false;                  // -s
    bool details = false;               // -e
    bool format = false;                // -f
    bool use_absolute_paths = false;    // -p
    std::optional<std::string>
        absolute_path;  // under -p: directory of the listed paths, ends in "/"
    // Canonical path of the SND file when it could be resolved: the file
    // that is opened and named in the extraction details.
    std::optional<std::string> input_path;
};

// The SND header: 512 bytes at offset 0.
constexpr size_t SND_HEADER_SIZE = 512;
constexpr size_t SND_COMMENT_SIZE = 488;
constexpr const char* SND_SIGNATURE = "ElecbyteSnd";

struct TSndHeader {
    char signature[12] = {};  // "ElecbyteSnd" and a zero byte
    uint16_t version_high = 0;
    uint16_t version_low = 0;
    uint32_t nb_sounds = 0;     // as stated by the file; only printed
    uint32_t offset_start = 0;  // offset of the first sub-header
    char comment[SND_COMMENT_SIZE] = {};
};

// A sub-header: 16 bytes, followed by the sound's data.
constexpr size_t SND_SUBHEADER_SIZE = 16;

struct TSndSubHeader {
    uint32_t offset_next = 0;  // next sub-header; 0 ends the chain
    uint32_t file_length = 0;  // bytes of sound data after this sub-header
    uint32_t group = 0;
    uint32_t sample = 0;
};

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

// One sound of the archive.
struct TWaveElement {
    uint32_t group = 0;
    uint32_t sample = 0;
    // Position in reading order (from 1) when the sound is saved under an
    // "x%05d.wav" name (a repeated group and sample, or a name already
    // given); 0 for the usual "%05d%05d.wav" name.
    uint32_t extra_position = 0;
    TWavSummary format;  // set under -f
};

// A set of numbers seen so far, cheap for the common case of numbers that
// arrive in increasing order: those are appended to a sorted vector, and only
// the others go to a hash set, whose nodes come from one pool released at once.
template <typename T>
struct TSeenSet {
    std::vector<T> ascending;  // each greater than all before it
    size_t expected = 0;       // how many values to make room for when the hash set starts
    std::pmr::monotonic_buffer_resource pool;
    std::pmr::unordered_set<T> others{&pool};  // the rest
};

// Adds `value`; false when it was there already.
template <typename T>
bool seen_insert(TSeenSet<T>& set, T value) {
    if (set.ascending.empty() || value > set.ascending.back()) {
        set.ascending.push_back(value);
        return true;
    }
    if (std::binary_search(set.ascending.begin(), set.ascending.end(), value)) return false;
    if (set.others.empty()) set.others.reserve(set.expected);
    return set.others.insert(value).second;
}

// Empties the set and gives its memory back.
template <typename T>
void seen_clear(TSeenSet<T>& set) {
    std::vector<T>().swap(set.ascending);
    // A fresh hash set holds no memory of the pool, which can then be released.
    set.others = std::pmr::unordered_set<T>(&set.pool);
    set.pool.release();
}

// The (group, sample) pairs seen so far. Sample numbers are small in
// practice: those below PAIR_BITMAP_SAMPLES are bits of a bitmap of their
// group, which grows to the largest such sample and stays small and in cache
// in whatever order the pairs come; other pairs go to a TSeenSet.
constexpr uint32_t PAIR_BITMAP_SAMPLES = 1024;

struct TPairSet {
    std::unordered_map<uint32_t, std::vector<uint64_t>> bitmaps;  // by group
    uint32_t last_group = 0;
    std::vector<uint64_t>* last_bitmap = nullptr;  // that of last_group
    TSeenSet<uint64_t> others;                     // (group << 32 | sample)
};

// The sounds of a run, in reading order until the walk ends (then in the
// order of -s under -s), with what is needed to name a new sound in constant
// time.
struct TSoundList {
    std::vector<TWaveElement> elements;
    TPairSet pairs;                              // (group, sample) already seen
    std::unordered_set<std::string> long_names;  // names given outside the 10-digit form
};

// Reads the SND file by offset, serving small reads from a large window so
// that walking the chain costs few system calls.
struct TSndStream {
    int fd = -1;
    uint64_t size = 0;  // file size when opened
    std::vector<unsigned char> window;
    uint64_t window_start = 0;
    size_t window_length = 0;
    uint64_t position = 0;  // start of the current sound's data
};

// ---- Engine (halvorn.cpp) ----------------------------------------------------

// Opens the streams, walks the SND file, extracts under -i and writes the
// output text. Returns 1 when the run completed, 0 after the first failure
// (its message written).
int parse_snd_file(TOptions& options, TSoundList& list_wav);

// Enters one sound in the list; returns it, or nothing after a failure.
TWaveElement* add_element_to_list(TSoundList& list_wav, uint32_t group, uint32_t sample,
                                  TSndStream& snd, TOptions& options);
void delete_element_list(TSoundList& list_wav);

// Reads the sound's header at the stream's position without moving it.
TWavSummary get_wave_format(TSndStream& snd, TOptions& options);
// The one-line format description of a sound.
std::string describe_wave_format(const TWavSummary& format);

// Copies the current sound's data to its WAV file; 1 or 0.
int extract_wave_to_file(TSndStream& snd, TOptions& options, const TSndSubHeader& sub,
                         const TWaveElement& element);

// The WAV file name of a sound, without directory.
std::string wave_filename(const TWaveElement& element);

// The canonical absolute path of `path`, or `path` itself when it cannot be
// resolved (it does not exist, say).
std::string canonical_path_or_same(const std::string& path);

// Decoders of the file formats' records from their bytes.
uint16_t read_u16le(const unsigned char* p);
uint32_t read_u32le(const unsigned char* p);
TSndHeader decode_snd_header(const unsigned char* bytes);        // 512 bytes
TSndSubHeader decode_snd_subheader(const unsigned char* bytes);  // 16 bytes
TWavHeader decode_wav_header(const unsigned char* bytes);        // 60 bytes

// Encoders: the same records back to their little-endian bytes.
void write_u16le(unsigned char* p, uint16_t value);
void write_u32le(unsigned char* p, uint32_t value);
void encode_snd_header(const TSndHeader& header, unsigned char* bytes);     // 512 bytes
void encode_snd_subheader(const TSndSubHeader& sub, unsigned char* bytes);  // 16 bytes

// ---- File copies (halvorn.cpp) -------------------------------------------------

// An owned file descriptor, closed on every path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Writes all `length` bytes to `fd`; false on an error.
bool write_all(int fd, const unsigned char* data, size_t length);

// Outcome of kernel_copy.
enum class TKernelCopy {
    done,          // `left` is 0
    end_of_input,  // the input file ended first
    unsupported,   // the kernel cannot copy between these files: copy the rest by hand
    failed,        // a read or write error
};

// Copies `left` bytes of `in`, from `in_offset`, to `out` at its file
// position by copy_file_range; `in_offset` and `left` follow the copy.
TKernelCopy kernel_copy(int in, uint64_t& in_offset, uint64_t& left, int out);
