// The RIFF/WAVE header of a sound, its format description and the chunk
// walker.

#include "wav_format.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "platform.h"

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

// The 16 standard bytes of a fmt chunk, under the names the format gives
// its fields.
struct TFmtFields {
    uint16_t format_code = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t byte_rate = 0;  // bytes per second
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
};

// The one decoder of those fields, from the start of the chunk's body.
TFmtFields decode_fmt_fields(const unsigned char* fmt) {
    TFmtFields f;
    f.format_code = read_u16le(fmt);
    f.channels = read_u16le(fmt + 2);
    f.sample_rate = read_u32le(fmt + 4);
    f.byte_rate = read_u32le(fmt + 8);
    f.block_align = read_u16le(fmt + 12);
    f.bits_per_sample = read_u16le(fmt + 14);
    return f;
}

// The first 60 bytes of a sound's data read as a plain header: "RIFF", its
// size, "WAVE", then the fmt chunk at its fixed place (its id at byte 12,
// its size at 16, its fields from 20).
struct TWavHeader {
    char check_id[4] = {};  // "RIFF"
    int32_t check_size = 0;
    char wave_id[4] = {};  // "WAVE"
    char fmt_id[4] = {};   // "fmt "
    int32_t fmt_size = 0;
    TFmtFields fmt;
};

TWavHeader decode_wav_header(const unsigned char* bytes) {
    TWavHeader h;
    std::memcpy(h.check_id, bytes, 4);
    h.check_size = static_cast<int32_t>(read_u32le(bytes + 4));
    std::memcpy(h.wave_id, bytes + 8, 4);
    std::memcpy(h.fmt_id, bytes + 12, 4);
    h.fmt_size = static_cast<int32_t>(read_u32le(bytes + 16));
    h.fmt = decode_fmt_fields(bytes + 20);
    return h;
}

}  // namespace

const char* plural(uint64_t count) { return count == 1 ? "" : "s"; }

const char* coding_name(int16_t code) {
    for (const TCodingName& c : CODING_NAMES)
        if (c.code == code) return c.name;
    return "Unknown";
}

TWavSummary summarize_wav_header(const unsigned char* bytes) {
    TWavHeader h = decode_wav_header(bytes);
    TWavSummary s;
    s.valid = std::memcmp(h.check_id, "RIFF", 4) == 0 && std::memcmp(h.wave_id, "WAVE", 4) == 0 &&
              std::memcmp(h.fmt_id, "fmt ", 4) == 0;
    s.check_size = h.check_size;
    s.fmt_check_size = h.fmt_size;
    s.format_code = static_cast<int16_t>(h.fmt.format_code);
    s.channels = static_cast<int16_t>(h.fmt.channels);
    s.bits_per_sample = static_cast<int16_t>(h.fmt.bits_per_sample);
    s.sample_rate = static_cast<int32_t>(h.fmt.sample_rate);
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
    // 0 / 0 is written "-nan", with the sign the division gives, on every
    // system (the C libraries differ: Windows's would write "nan").
    char number[32];
    if (std::isnan(duration))
        snprintf(number, sizeof number, "%snan", std::signbit(duration) ? "-" : "");
    else snprintf(number, sizeof number, "%.3f", duration);
    char text[160];
    snprintf(text, sizeof text, "~%s second(s), %u channel(s), %u bits, %lu Hz, %s", number,
             channels, bits, static_cast<unsigned long>(rate), coding_name(f.format_code));
    return text;
}

// ---- The chunk walker ------------------------------------------------------------------
//
// A WAV file is a RIFF file: "RIFF", a 32-bit size (the bytes after these 8),
// "WAVE", then chunks of an 8-byte header (a 4-character id and a 32-bit
// size) and a body of that size, padded to an even length. The "fmt " chunk
// describes the coding (16 bytes; 40 for WAVE_FORMAT_EXTENSIBLE, whose
// sub-format GUID names the real coding), the "data" chunk holds the samples.

namespace {

constexpr TFindingLevel ERROR = TFindingLevel::error;
constexpr TFindingLevel WARNING = TFindingLevel::warning;

constexpr size_t FMT_SIZE = 16;             // the standard fields
constexpr size_t FMT_EXTENSIBLE_SIZE = 40;  // and cbSize, valid bits, channel mask, GUID
// Bytes 2 to 15 of every sub-format GUID of the registered codings; bytes 0
// and 1 hold the coding's code.
constexpr unsigned char KSDATAFORMAT_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The engines' range of sample rates, and their shortest sound.
constexpr uint32_t LOWEST_RATE = WAV_LOWEST_RATE;
constexpr uint32_t HIGHEST_RATE = WAV_HIGHEST_RATE;
constexpr uint64_t SHORTEST_SOUND = WAV_SHORTEST_SOUND;
constexpr size_t CHUNK_HEADER_SIZE = 8;

// The WAV file's bytes: those the caller read already, then the file.
struct TChunkSource {
    int fd;
    uint64_t offset;  // of the WAV file in fd
    const unsigned char* head;
    size_t head_length;
};

// Reads `length` bytes at `at` (from the WAV file's start, within the bytes
// the file holds), from the bytes handed over where they hold them.
TOsResult read_bytes(const TChunkSource& src, uint64_t at, unsigned char* dst, size_t length) {
    if (length == 0) return TOsResult{};
    if (at <= src.head_length && length <= src.head_length - at) {
        std::memcpy(dst, src.head + at, length);
        return TOsResult{};
    }
    TOsTransfer got = os_read_exact_at(src.fd, dst, length, src.offset + at);
    if (got.error != 0) return TOsResult{got.error};
    // A read that ends early: the file is shorter than it was, it changed under us.
    return TOsResult{got.count < length ? EIO : 0};
}

// A chunk id as text: trailing spaces dropped, bytes outside printable
// ASCII as \xHH.
std::string chunk_name(const unsigned char* id) {
    size_t n = 4;
    while (n > 0 && id[n - 1] == ' ') --n;
    if (n == 0) return "blank";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (id[i] >= 0x21 && id[i] < 0x7F && id[i] != '\\') {
            text += static_cast<char>(id[i]);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", id[i]);
            text += hex;
        }
    }
    return text;
}

void add(std::vector<TFinding>& findings, TFindingLevel level, const char* format, ...)
    HALVORN_PRINTF(3, 4);
void add(std::vector<TFinding>& findings, TFindingLevel level, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    findings.push_back(TFinding{level, text});
}

bool uncompressed(uint16_t code) {
    return code == WAVE_FORMAT_PCM || code == WAVE_FORMAT_IEEE_FLOAT || code == WAVE_FORMAT_ALAW ||
           code == WAVE_FORMAT_MULAW;
}

// Decodes the fmt chunk's `size` bytes present (16 or more) into `facts`.
void decode_format(const unsigned char* fmt, size_t size, uint32_t claimed, TWavFacts& facts,
                   std::vector<TFinding>& findings) {
    TFmtFields fields = decode_fmt_fields(fmt);
    facts.has_format = true;
    facts.format_code = fields.format_code;
    facts.channels = fields.channels;
    facts.sample_rate = fields.sample_rate;
    facts.byte_rate = fields.byte_rate;
    facts.block_align = fields.block_align;
    facts.bits_per_sample = fields.bits_per_sample;
    facts.sub_format = facts.format_code;
    if (facts.format_code == WAVE_FORMAT_EXTENSIBLE) {
        facts.extensible = true;
        facts.sub_format = 0;
        if (claimed < FMT_EXTENSIBLE_SIZE)
            add(findings, ERROR,
                "the fmt chunk of an EXTENSIBLE header has %" PRIu32 " bytes, fewer than 40",
                claimed);
        else if (size >= FMT_EXTENSIBLE_SIZE &&
                 std::memcmp(fmt + 26, KSDATAFORMAT_TAIL, sizeof KSDATAFORMAT_TAIL) == 0)
            facts.sub_format = read_u16le(fmt + 24);
    }
    // The ADPCM codings give the samples per block after cbSize.
    if ((facts.format_code == WAVE_FORMAT_ADPCM || facts.format_code == WAVE_FORMAT_IMA_ADPCM) &&
        size >= FMT_SIZE + 4)
        facts.samples_per_block = read_u16le(fmt + 18);
    facts.format_name = facts.extensible && facts.sub_format == 0
                            ? "Unknown"
                            : coding_name(static_cast<int16_t>(facts.sub_format));
}

// The checks of the fmt chunk's fields and of the data chunk's size.
void check_format(TWavFacts& facts, bool data_complete, std::vector<TFinding>& findings) {
    if (facts.channels == 0) add(findings, ERROR, "the fmt chunk gives 0 channels");
    if (facts.sample_rate == 0) add(findings, ERROR, "the fmt chunk gives a sample rate of 0 Hz");
    if (facts.bits_per_sample == 0) add(findings, ERROR, "the fmt chunk gives 0 bits per sample");

    bool plain = uncompressed(facts.sub_format);
    if (plain && facts.channels != 0 && facts.bits_per_sample != 0) {
        uint32_t frame = static_cast<uint32_t>(facts.channels) *
                         ((static_cast<uint32_t>(facts.bits_per_sample) + 7) / 8);
        if (facts.block_align != frame)
            add(findings, ERROR, "block_align is %u; %u channel(s) of %u bits need %" PRIu32,
                facts.block_align, facts.channels, facts.bits_per_sample, frame);
        uint64_t rate = static_cast<uint64_t>(facts.sample_rate) * frame;
        if (facts.sample_rate != 0 && facts.byte_rate != rate)
            add(findings, ERROR,
                "the byte rate is %" PRIu32 "; %" PRIu32 " Hz with %" PRIu32
                "-byte frames need %" PRIu64,
                facts.byte_rate, facts.sample_rate, frame, rate);
        if (facts.has_data && data_complete && facts.data_bytes % frame != 0)
            add(findings, ERROR,
                "the data chunk's %" PRIu64 " bytes are not a whole number of %" PRIu32
                "-byte frames",
                facts.data_bytes, frame);
    }

    if (facts.sub_format != WAVE_FORMAT_PCM) {
        if (facts.extensible && facts.sub_format == 0)
            add(findings, WARNING, "an unknown coding (EXTENSIBLE sub-format): not PCM");
        else if (std::strcmp(facts.format_name, "Unknown") == 0)
            add(findings, WARNING, "an unknown coding (format code %u): not PCM", facts.sub_format);
        else
            add(findings, WARNING, "%s data (format code %u): not PCM", facts.format_name,
                facts.sub_format);
    }
    if (facts.extensible)
        add(findings, WARNING,
            "a WAVE_FORMAT_EXTENSIBLE header (sub-format %s): some engines do "
            "not read it",
            facts.sub_format == 0 ? "unknown" : facts.format_name);
    if (facts.sub_format == WAVE_FORMAT_PCM && facts.bits_per_sample != 0 &&
        facts.bits_per_sample != 8 && facts.bits_per_sample != 16)
        add(findings, WARNING, "%u bits per sample: engines play 8 and 16 bits",
            facts.bits_per_sample);
    if (facts.channels > 2)
        add(findings, WARNING, "%u channels: engines play mono and stereo", facts.channels);
    if (facts.sample_rate != 0 &&
        (facts.sample_rate < LOWEST_RATE || facts.sample_rate > HIGHEST_RATE))
        add(findings, WARNING, "a sample rate of %" PRIu32 " Hz: outside 8000 to 48000 Hz",
            facts.sample_rate);
}

// A walk over the chunks of one WAV file, from the first chunk after the
// 12-byte RIFF header.
struct TChunkWalk {
    TChunkSource src;
    uint64_t length = 0;    // bytes of the WAV file present
    uint64_t declared = 0;  // bytes the RIFF header claims (its size and 8)
    uint64_t at = 12;       // the next chunk header
    bool format_seen = false;
    bool data_complete = false;  // the data chunk holds all the bytes it claims
    bool stopped = false;        // at a chunk that runs past the end
};

// Takes the fmt chunk of `size` bytes (`present` of them in the file) whose
// body begins at `body`.
TOsResult take_format(TChunkWalk& walk, uint64_t body, uint32_t size, uint64_t present,
                      TWavFacts& facts, std::vector<TFinding>& findings) {
    walk.format_seen = true;
    facts.format_bytes = present;
    facts.format_offset = body;
    if (facts.has_data)
        add(findings, WARNING, "the data chunk comes before the fmt chunk: some engines refuse it");
    unsigned char fmt[FMT_EXTENSIBLE_SIZE] = {};
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(present, sizeof fmt));
    TOsResult read = read_bytes(walk.src, body, fmt, wanted);
    if (!read.ok()) return read;
    if (size < FMT_SIZE)
        add(findings, ERROR, "the fmt chunk has %" PRIu32 " bytes, fewer than 16", size);
    else if (wanted >= FMT_SIZE) decode_format(fmt, wanted, size, facts, findings);
    return TOsResult{};
}

// Takes the chunk whose header is at walk.at and moves on past it; a
// chunk that runs past the end stops the walk.
TOsResult take_chunk(TChunkWalk& walk, TWavFacts& facts, std::vector<TFinding>& findings) {
    unsigned char chunk[CHUNK_HEADER_SIZE];
    TOsResult read = read_bytes(walk.src, walk.at, chunk, sizeof chunk);
    if (!read.ok()) return read;
    uint32_t size = read_u32le(chunk + 4);
    uint64_t body = walk.at + CHUNK_HEADER_SIZE;
    uint64_t follow = walk.length - body;
    bool cut = size > follow;
    if (cut)
        add(findings, ERROR, "the %s chunk claims %" PRIu32 " byte%s; %" PRIu64 " follow",
            chunk_name(chunk).c_str(), size, plural(size), follow);
    uint64_t present = cut ? follow : size;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && !walk.format_seen) {
        read = take_format(walk, body, size, present, facts, findings);
        if (!read.ok()) return read;
    } else if (std::memcmp(chunk, "data", 4) == 0 && !facts.has_data) {
        facts.has_data = true;
        facts.data_bytes = present;
        facts.data_offset = body;
        walk.data_complete = !cut;
    }
    walk.stopped = cut;
    walk.at = body + size + (size & 1);
    return TOsResult{};
}

// The findings of a walk that has taken every chunk: what is missing, what
// the fmt chunk's fields say, an empty data chunk.
void judge_chunks(const TChunkWalk& walk, TWavFacts& facts, std::vector<TFinding>& findings) {
    // The few bytes left are a chunk header that the end cut short, unless
    // they lie past the RIFF size (a pad byte after the last chunk).
    if (!walk.stopped && walk.at < walk.length && walk.at < walk.declared)
        add(findings, ERROR,
            "a chunk header cut short by the end of the sound: %" PRIu64 " of %zu bytes",
            walk.length - walk.at, CHUNK_HEADER_SIZE);
    if (!walk.format_seen) add(findings, ERROR, "no fmt chunk");
    if (!facts.has_data) add(findings, ERROR, "no data chunk");
    if (facts.has_format) check_format(facts, walk.data_complete, findings);
    if (facts.has_data && facts.data_bytes == 0 && walk.data_complete)
        add(findings, WARNING, "no sample data: the data chunk is empty");
}

// The frames and the playing time of the data, from the fmt chunk's fields:
// frames over the rate for the uncompressed codings, bytes over the byte
// rate for the others.
void measure_data(TWavFacts& facts) {
    if (!facts.has_format) return;
    if (facts.block_align != 0) facts.frames = facts.data_bytes / facts.block_align;
    if (uncompressed(facts.sub_format))
        facts.seconds = facts.sample_rate != 0 ? static_cast<double>(facts.frames) /
                                                     static_cast<double>(facts.sample_rate)
                                               : 0.0;
    else
        facts.seconds = facts.byte_rate != 0 ? static_cast<double>(facts.data_bytes) /
                                                   static_cast<double>(facts.byte_rate)
                                             : 0.0;
}

}  // namespace

TOsResult check_wave(int fd, uint64_t offset, uint64_t length, const unsigned char* head,
                     size_t head_length, TWavFacts& facts, std::vector<TFinding>& findings) {
    facts = TWavFacts();
    TChunkWalk walk;
    walk.src = TChunkSource{fd, offset, head,
                            static_cast<size_t>(std::min<uint64_t>(head_length, length))};
    walk.length = length;

    unsigned char riff[12];
    if (length < sizeof riff) {
        add(findings, ERROR, "not a RIFF/WAVE file: only %" PRIu64 " byte%s", length,
            plural(length));
        return TOsResult{};
    }
    TOsResult read = read_bytes(walk.src, 0, riff, sizeof riff);
    if (!read.ok()) return read;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        add(findings, ERROR, "not a RIFF/WAVE file");
        return TOsResult{};
    }
    facts.riff = true;
    walk.declared = static_cast<uint64_t>(read_u32le(riff + 4)) + 8;
    if (walk.declared != length && walk.declared + 1 != length && walk.declared != length + 1)
        add(findings, ERROR, "the RIFF header claims %" PRIu64 " bytes; the sound has %" PRIu64,
            walk.declared, length);
    if (length < SHORTEST_SOUND)
        add(findings, WARNING,
            "the sound has %" PRIu64 " bytes, fewer than %" PRIu64 ": some engines refuse it",
            length, SHORTEST_SOUND);

    // A missing pad byte at the very end takes the walk past the end.
    while (!walk.stopped && walk.at <= length && length - walk.at >= CHUNK_HEADER_SIZE) {
        read = take_chunk(walk, facts, findings);
        if (!read.ok()) return read;
    }
    judge_chunks(walk, facts, findings);
    measure_data(facts);
    return TOsResult{};
}

TOsResult check_wave(int fd, uint64_t offset, uint64_t length, TWavFacts& facts,
                     std::vector<TFinding>& findings) {
    return check_wave(fd, offset, length, nullptr, 0, facts, findings);
}

// ---- The WAV writer --------------------------------------------------------------------

uint32_t wav_frame_bytes(const TWavLayout& layout) {
    return static_cast<uint32_t>(layout.channels) * (layout.bits_per_sample / 8u);
}

unsigned char wav_silence_byte(const TWavLayout& layout) {
    return layout.bits_per_sample == 8 ? 0x80 : 0;
}

uint64_t wav_padding_bytes(uint64_t data_bytes) {
    // A mono 8-bit sound of an odd length gets one more frame.
    uint64_t padded = data_bytes + (data_bytes & 1);
    padded = std::max<uint64_t>(padded, WAV_SHORTEST_SOUND - WAV_PLAIN_HEADER_SIZE);
    return padded - data_bytes;
}

void encode_plain_wav_header(const TWavLayout& layout, uint32_t data_bytes, unsigned char* out) {
    uint32_t frame = wav_frame_bytes(layout);
    std::memcpy(out, "RIFF", 4);
    write_u32le(out + 4, static_cast<uint32_t>(WAV_PLAIN_HEADER_SIZE - 8) + data_bytes);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    write_u32le(out + 16, FMT_SIZE);
    write_u16le(out + 20, WAVE_FORMAT_PCM);
    write_u16le(out + 22, layout.channels);
    write_u32le(out + 24, layout.sample_rate);
    write_u32le(out + 28, layout.sample_rate * frame);
    write_u16le(out + 32, static_cast<uint16_t>(frame));
    write_u16le(out + 34, layout.bits_per_sample);
    std::memcpy(out + 36, "data", 4);
    write_u32le(out + 40, data_bytes);
}

void encode_wav_samples(const TWavLayout& layout, const int32_t* samples, size_t count,
                        unsigned char* out) {
    if (layout.bits_per_sample == 8) {
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(samples[i] + 128);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        write_u16le(out + 2 * i, static_cast<uint16_t>(static_cast<int16_t>(samples[i])));
}

// ---- What a sound file is ------------------------------------------------------------

namespace {

bool tag_at(const unsigned char* head, size_t length, size_t at, const char* tag) {
    size_t n = std::strlen(tag);
    return length >= at + n && std::memcmp(head + at, tag, n) == 0;
}

// An MPEG audio frame header: 11 sync bits, a version other than the
// reserved one, layer I, II or III, a bit rate index other than 15.
bool mpeg_frame_header(const unsigned char* head, size_t length) {
    if (length < 3 || head[0] != 0xFF || (head[1] & 0xE0) != 0xE0) return false;
    return ((head[1] >> 3) & 3) != 1 && ((head[1] >> 1) & 3) != 0 && (head[2] >> 4) != 15;
}

}  // namespace

TSoundKind sound_kind(const unsigned char* head, size_t length) {
    if (tag_at(head, length, 0, "RIFF") && tag_at(head, length, 8, "WAVE")) return TSoundKind::wav;
    if (tag_at(head, length, 0, "fLaC")) return TSoundKind::flac;
    if (tag_at(head, length, 0, "OggS")) return TSoundKind::ogg;
    if (tag_at(head, length, 0, "FORM") &&
        (tag_at(head, length, 8, "AIFF") || tag_at(head, length, 8, "AIFC")))
        return TSoundKind::aiff;
    // An ID3v2 tag begins most MP3 files; a frame header the others.
    if (tag_at(head, length, 0, "ID3") || mpeg_frame_header(head, length)) return TSoundKind::mp3;
    return TSoundKind::other;
}

bool names_sound_file(std::string_view path) {
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return false;
    std::string extension;
    for (char c : path.substr(dot + 1))
        extension += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* name : {"flac", "ogg", "oga", "opus", "mp3", "aif", "aiff", "aifc"})
        if (extension == name) return true;
    return false;
}
