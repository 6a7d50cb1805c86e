// The extraction engine: walks the chain of sub-headers of an SND archive,
// keeps the list of its sounds, copies each sound to its WAV file and writes
// the output text (the listing) once the walk is complete.
//
// An SND archive is little-endian: a 512-byte header (signature, version,
// stated number of sounds, offset of the first sub-header, comment), then,
// anywhere in the file, a chain of 16-byte sub-headers, each followed by the
// bytes of one sound (a complete WAV file). A sub-header names the offset of
// the next one; 0, or an offset at or beyond the end of the file, ends the
// chain.
//
// Every offset and length comes from the file and is untrusted: offsets are
// 64-bit arithmetic over the whole unsigned 32-bit range, no allocation is
// sized by a length field, and a chain that leads back to a sub-header
// already read ends with a warning.

#include "halvorn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

// Size of the read window over the SND file, and the largest sound copied
// through it; longer sounds are copied by the kernel or in chunks of this size.
constexpr size_t WINDOW_SIZE = 1 << 20;
// The output text is assembled in pieces of about this size before each write.
constexpr size_t OUTPUT_CHUNK = 1 << 16;

constexpr const char* NOT_A_WAV = "Not a valid WAV file";

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

void message(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void message(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
}

// ---- Reading the SND file -------------------------------------------------

// Obtains the window: as large as the file, up to WINDOW_SIZE.
void ensure_window(TSndStream& snd) {
    if (snd.window.empty())
        snd.window.resize(static_cast<size_t>(std::clamp<uint64_t>(snd.size, 1, WINDOW_SIZE)));
}

// Fills the window with the bytes that start at `offset`, as far as the file goes.
void fill_window(TSndStream& snd, uint64_t offset) {
    snd.window_start = offset;
    snd.window_length = 0;
    ensure_window(snd);
    while (snd.window_length < snd.window.size()) {
        ssize_t n = pread(snd.fd, snd.window.data() + snd.window_length,
                          snd.window.size() - snd.window_length,
                          static_cast<off_t>(offset + snd.window_length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or a read error: the data ends here
        snd.window_length += static_cast<size_t>(n);
    }
}

bool window_holds(const TSndStream& snd, uint64_t offset, uint64_t length) {
    return offset >= snd.window_start && offset - snd.window_start <= snd.window_length &&
           length <= snd.window_length - (offset - snd.window_start);
}

// Copies up to `length` bytes (at most the window's size) from `offset` into
// `dst`; returns how many the file holds there. The rest of `dst` is untouched.
size_t snd_read_at(TSndStream& snd, uint64_t offset, unsigned char* dst, size_t length) {
    if (offset >= snd.size) return 0;
    uint64_t wanted = std::min<uint64_t>(length, snd.size - offset);
    if (!window_holds(snd, offset, wanted)) fill_window(snd, offset);
    uint64_t have = offset - snd.window_start <= snd.window_length
                        ? snd.window_length - (offset - snd.window_start)
                        : 0;
    size_t n = static_cast<size_t>(std::min(wanted, have));
    if (n > 0) std::memcpy(dst, snd.window.data() + (offset - snd.window_start), n);
    return n;
}

// ---- WAV files -----------------------------------------------------------------

// Copies `length` bytes at `offset` of the SND file to `out`; a short read
// (the SND file ends first) is no failure. Returns false on a write error.
bool copy_sound_data(TSndStream& snd, uint64_t offset, uint64_t length, int out) {
    if (window_holds(snd, offset, length) || length <= WINDOW_SIZE / 2) {
        if (!window_holds(snd, offset, length)) fill_window(snd, offset);
        uint64_t have = offset - snd.window_start <= snd.window_length
                            ? snd.window_length - (offset - snd.window_start)
                            : 0;
        size_t n = static_cast<size_t>(std::min(length, have));
        return write_all(out, snd.window.data() + (offset - snd.window_start), n);
    }
    // A long sound: let the kernel copy it, or copy it in window-sized chunks
    // where the kernel cannot.
    uint64_t at = offset;
    uint64_t left = length;
    switch (kernel_copy(snd.fd, at, left, out)) {
        case TKernelCopy::done:
        case TKernelCopy::end_of_input: return true;  // the SND file may end early
        case TKernelCopy::failed: return false;
        case TKernelCopy::unsupported: break;
    }
    while (left > 0) {
        fill_window(snd, at);
        if (snd.window_length == 0) return true;
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, snd.window_length));
        if (!write_all(out, snd.window.data(), n)) return false;
        at += n;
        left -= n;
    }
    return true;
}

// ---- Sound list ----------------------------------------------------------------------

// Names in the 10-digit form "%05d%05d.wav" belong to exactly one pair of
// numbers; only longer names (or negative numbers) can collide.
bool has_plain_name(uint32_t group, uint32_t sample) { return group <= 99999 && sample <= 99999; }

// Adds a pair; false when it was there already.
bool pair_insert(TPairSet& set, uint32_t group, uint32_t sample) {
    if (sample >= PAIR_BITMAP_SAMPLES)
        return seen_insert(set.others, (static_cast<uint64_t>(group) << 32) | sample);
    if (!set.last_bitmap || set.last_group != group) {
        set.last_bitmap = &set.bitmaps[group];
        set.last_group = group;
    }
    std::vector<uint64_t>& bits = *set.last_bitmap;
    size_t word = sample / 64;
    uint64_t bit = uint64_t{1} << (sample % 64);
    if (word >= bits.size()) bits.resize(word + 1);
    if (bits[word] & bit) return false;
    bits[word] |= bit;
    return true;
}

// Writes `value` as printf's "%0*d" would, at `p`; returns the end.
char* put_decimal(char* p, int32_t value, int width) {
    int64_t v = value;
    if (v < 0) {
        *p++ = '-';
        v = -v;
        --width;
    }
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

// Writes the sound's WAV file name into `buf` (32 bytes hold every name):
// "%05d%05d.wav" with its group and sample numbers, or "x%05d.wav" with its
// position.
void format_wave_filename(const TWaveElement& element, char (&buf)[32]) {
    char* p = buf;
    if (element.extra_position != 0) {
        *p++ = 'x';
        p = put_decimal(p, static_cast<int32_t>(element.extra_position), 5);
    } else {
        p = put_decimal(p, static_cast<int32_t>(element.group), 5);
        p = put_decimal(p, static_cast<int32_t>(element.sample), 5);
    }
    std::memcpy(p, ".wav", 5);
}

// ---- Output text ---------------------------------------------------------------------

struct OutputText {
    FILE* stream;
    std::string buffer;
    bool failed = false;
};

void output_flush(OutputText& out) {
    if (!out.buffer.empty() &&
        fwrite(out.buffer.data(), 1, out.buffer.size(), out.stream) != out.buffer.size())
        out.failed = true;
    out.buffer.clear();
}

void output_append(OutputText& out, const std::string& text) {
    out.buffer += text;
    if (out.buffer.size() >= OUTPUT_CHUNK) output_flush(out);
}

void append_decimal(std::string& text, int32_t value) {
    char buf[16];
    text.append(buf, put_decimal(buf, value, 0));
}

void append_details(OutputText& out, const TOptions& options) {
    std::string text = "; ";
    text += options.input_path ? *options.input_path : canonical_path_or_same(*options.input);
    text += "\n; Extracted with Halvorn version ";
    text += HALVORN_VERSION;
    text += "\n; ";
    time_t now = time(nullptr);
    char date[64] = {};
    if (!ctime_r(&now, date)) std::strcpy(date, "\n");
    text += date;
    text += "; With the following option(s):\n";
    if (options.extract) text += ";\t- Create WAV files\n";
    if (options.use_subdir) text += ";\t- Create subdirectory for WAV files\n";
    if (options.output)
        text += ";\t- Save output text into " + canonical_path_or_same(*options.output) + "\n";
    if (options.error)
        text +=
            ";\t- Save diagnostic messages into " + canonical_path_or_same(*options.error) + "\n";
    if (options.use_absolute_paths) text += ";\t- Use absolute paths\n";
    if (options.format) text += ";\t- Display sound format in output text\n";
    if (options.sort) text += ";\t- Sort WAV files in output text\n";
    text += ";\t- Display extraction details in output text\n;\n";
    output_append(out, text);
}

// The comment field: printed unless it starts with a zero byte or is all
// spaces; its text (up to the first zero byte) is split at line feeds,
// empty pieces dropped.
void append_comment(OutputText& out, const TSndHeader& header) {
    const char* field = header.comment;
    if (field[0] == '\0') return;
    size_t spaces = 0;
    while (spaces < SND_COMMENT_SIZE && field[spaces] == ' ') ++spaces;
    if (spaces == SND_COMMENT_SIZE) return;
    size_t length = 0;
    while (length < SND_COMMENT_SIZE && field[length] != '\0') ++length;
    std::string text;
    size_t start = 0;
    while (start < length) {
        const char* nl = static_cast<const char*>(std::memchr(field + start, '\n', length - start));
        size_t end = nl ? static_cast<size_t>(nl - field) : length;
        if (end > start) {
            text += "; ";
            text.append(field + start, end - start);
            text += '\n';
        }
        start = end + 1;
    }
    output_append(out, text);
}

// Puts the list in the order of -s: by group, then sample, as unsigned
// numbers, and sounds with equal numbers in reading order. Among those, the
// first has no extra position and each later one a greater position than
// the one before, so the three numbers order the list as a stable sort by
// the first two would.
void sort_sound_list(TSoundList& list_wav) {
    auto before = [](const TWaveElement& x, const TWaveElement& y) {
        if (x.group != y.group) return x.group < y.group;
        if (x.sample != y.sample) return x.sample < y.sample;
        return x.extra_position < y.extra_position;
    };
    // Archives are often stored sorted already, which one pass tells.
    if (!std::is_sorted(list_wav.elements.begin(), list_wav.elements.end(), before))
        std::sort(list_wav.elements.begin(), list_wav.elements.end(), before);
}

// Writes the whole output text, the sounds in list order; false when a
// write failed.
bool write_output_text(const TOptions& options, const TSoundList& list_wav,
                       const TSndHeader& header) {
    OutputText out{options.stdo, std::string(), false};
    out.buffer.reserve(OUTPUT_CHUNK + 4096);

    // Every path is printed relative to the listing's directory, with the
    // subdirectory under -d and that directory under -p.
    std::string prefix;
    if (options.use_absolute_paths && options.absolute_path) prefix = *options.absolute_path;
    if (options.subdir) prefix += *options.subdir + "/";

    output_append(out, prefix + *options.input + "\n");

    std::string entry;
    for (const TWaveElement& element : list_wav.elements) {
        entry.clear();
        if (options.format) {
            entry += "; ";
            entry += describe_wave_format(element.format);
            entry += '\n';
        }
        char name[32];
        format_wave_filename(element, name);
        entry += prefix;
        entry += name;
        entry += '\n';
        append_decimal(entry, static_cast<int32_t>(element.group));
        entry += '\n';
        append_decimal(entry, static_cast<int32_t>(element.sample));
        entry += '\n';
        output_append(out, entry);
    }

    if (options.details) append_details(out, options);

    char summary[96];
    snprintf(summary, sizeof summary, "; %s %u.%u\n; %u sounds\n", SND_SIGNATURE,
             static_cast<unsigned>(header.version_high), static_cast<unsigned>(header.version_low),
             static_cast<unsigned>(header.nb_sounds));
    output_append(out, summary);
    append_comment(out, header);
    output_append(out, "; End of output text\n");
    output_flush(out);
    return !out.failed;
}

// ---- The walk --------------------------------------------------------------------------

// Opens the SND file, checks it, walks the chain, extracts under -i and
// writes the output text. 1 on success, 0 after the first failure.
int walk_snd_file(TOptions& options, TSoundList& list_wav) {
    const std::string& name = *options.input;
    const std::string& path = options.input_path ? *options.input_path : name;

    // Only regular files are read; O_NONBLOCK keeps a FIFO from blocking the open.
    Fd snd_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (snd_fd.fd < 0 || fstat(snd_fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        message(options.stde, "Error: Can't open specified input file %s.\n", name.c_str());
        return 0;
    }
    TSndStream snd;
    snd.fd = snd_fd.fd;
    snd.size = static_cast<uint64_t>(st.st_size);

    unsigned char header_bytes[SND_HEADER_SIZE] = {};
    snd_read_at(snd, 0, header_bytes, sizeof header_bytes);
    TSndHeader header = decode_snd_header(header_bytes);
    if (std::memcmp(header.signature, SND_SIGNATURE, 12) != 0) {
        message(options.stde, "Error: The file %s is not a Mugen SND file.\n", name.c_str());
        return 0;
    }
    if (header.version_high == 0x0100 && header.version_low == 0x0100)
        message(options.stde, "Warning: Incorrect number version in the SND header. Ignoring.\n");

    if (options.subdir && options.extract && mkdir(options.subdir->c_str(), 0777) != 0 &&
        errno != EEXIST) {
        message(options.stde, "Error: Can't create %s directory.\n", options.subdir->c_str());
        return 0;
    }

    // Room for the stated number of sounds, within what a buffer of a few
    // MiB holds (the count is the file's say-so), once numbers come out of order.
    constexpr size_t MOST_EXPECTED = 1 << 20;
    size_t expected = std::min<size_t>(header.nb_sounds, MOST_EXPECTED);
    list_wav.pairs.others.expected = expected;
    TSeenSet<uint32_t> offsets_read;
    offsets_read.expected = expected;
    uint32_t offset = header.offset_start;
    TSndSubHeader sub;
    for (;;) {
        if (!seen_insert(offsets_read, offset)) {
            message(options.stde,
                    "Warning: The chain of sub-headers loops back to offset %u. Ignoring the rest "
                    "of the chain.\n",
                    offset);
            break;
        }
        unsigned char sub_bytes[SND_SUBHEADER_SIZE];
        if (snd_read_at(snd, offset, sub_bytes, sizeof sub_bytes) < sizeof sub_bytes) break;
        sub = decode_snd_subheader(sub_bytes);
        if (sub.offset_next == 0) break;
        snd.position = static_cast<uint64_t>(offset) + SND_SUBHEADER_SIZE;
        TWaveElement* element = add_element_to_list(list_wav, sub.group, sub.sample, snd, options);
        if (!element) return 0;
        if (options.extract && !extract_wave_to_file(snd, options, sub, *element)) return 0;
        offset = sub.offset_next;
    }

    if (options.sort) sort_sound_list(list_wav);
    return write_output_text(options, list_wav, header) ? 1 : -1;
}

}  // namespace

std::string canonical_path_or_same(const std::string& path) {
    char* resolved = canonicalize_file_name(path.c_str());
    if (!resolved) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// ---- File copies ---------------------------------------------------------------------------

Fd::~Fd() {
    if (fd >= 0) close(fd);
}

bool write_all(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

TKernelCopy kernel_copy(int in, uint64_t& in_offset, uint64_t& left, int out) {
    while (left > 0) {
        loff_t from = static_cast<loff_t>(in_offset);
        size_t step = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
        ssize_t n = copy_file_range(in, &from, out, nullptr, step, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return TKernelCopy::end_of_input;
        if (n < 0) {
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == ETXTBSY || errno == EBADF || errno == EPERM)
                return TKernelCopy::unsupported;
            return TKernelCopy::failed;
        }
        in_offset += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
    }
    return TKernelCopy::done;
}

// ---- Decoders ------------------------------------------------------------------------------

uint16_t read_u16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t read_u32le(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

TSndHeader decode_snd_header(const unsigned char* bytes) {
    TSndHeader h;
    std::memcpy(h.signature, bytes, 12);
    h.version_high = read_u16le(bytes + 12);
    h.version_low = read_u16le(bytes + 14);
    h.nb_sounds = read_u32le(bytes + 16);
    h.offset_start = read_u32le(bytes + 20);
    std::memcpy(h.comment, bytes + 24, SND_COMMENT_SIZE);
    return h;
}

TSndSubHeader decode_snd_subheader(const unsigned char* bytes) {
    TSndSubHeader s;
    s.offset_next = read_u32le(bytes);
    s.file_length = read_u32le(bytes + 4);
    s.group = read_u32le(bytes + 8);
    s.sample = read_u32le(bytes + 12);
    return s;
}

// ---- Encoders ------------------------------------------------------------------------------

void write_u16le(unsigned char* p, uint16_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

void write_u32le(unsigned char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void encode_snd_header(const TSndHeader& h, unsigned char* bytes) {
    std::memcpy(bytes, h.signature, 12);
    write_u16le(bytes + 12, h.version_high);
    write_u16le(bytes + 14, h.version_low);
    write_u32le(bytes + 16, h.nb_sounds);
    write_u32le(bytes + 20, h.offset_start);
    std::memcpy(bytes + 24, h.comment, SND_COMMENT_SIZE);
}

void encode_snd_subheader(const TSndSubHeader& s, unsigned char* bytes) {
    write_u32le(bytes, s.offset_next);
    write_u32le(bytes + 4, s.file_length);
    write_u32le(bytes + 8, s.group);
    write_u32le(bytes + 12, s.sample);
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

// ---- Format descriptions ---------------------------------------------------------------------

namespace {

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

const char* coding_name(int16_t code) {
    for (const TCodingName& c : CODING_NAMES)
        if (c.code == code) return c.name;
    return "Unknown";
}

}  // namespace

TWavSummary get_wave_format(TSndStream& snd, TOptions& /*options*/) {
    // Read without moving: the stream's position stays at the sound's first
    // byte. The 60 bytes are taken whatever the sound's length; past the end
    // of the file they stay zero.
    unsigned char bytes[WAV_HEADER_SIZE] = {};
    snd_read_at(snd, snd.position, bytes, sizeof bytes);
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

// ---- Sound list ---------------------------------------------------------------------------

std::string wave_filename(const TWaveElement& element) {
    char name[32];
    format_wave_filename(element, name);
    return name;
}

TWaveElement* add_element_to_list(TSoundList& list_wav, uint32_t group, uint32_t sample,
                                  TSndStream& snd, TOptions& options) {
    TWaveElement element;
    element.group = group;
    element.sample = sample;
    if (options.format) element.format = get_wave_format(snd, options);
    uint32_t position = static_cast<uint32_t>(list_wav.elements.size() + 1);

    // A repeated pair, or a new pair whose name an earlier sound already has,
    // is saved under its position so that no WAV file is overwritten.
    bool repeated = false;
    try {
        repeated = !pair_insert(list_wav.pairs, group, sample);
    } catch (const std::bad_alloc&) {
        message(options.stde, "Error: Can't allocate memory to create the wave element.\n");
        return nullptr;
    }
    if (!repeated && !has_plain_name(group, sample)) {
        try {
            repeated = !list_wav.long_names.insert(wave_filename(element)).second;
        } catch (const std::bad_alloc&) {
            message(options.stde,
                    "Error: Can't allocate memory to store generated WAV file name\n");
            return nullptr;
        }
    }
    if (repeated) element.extra_position = position;
    try {
        list_wav.elements.push_back(element);
    } catch (const std::bad_alloc&) {
        message(options.stde, "Error: Can't allocate memory to create the wave element.\n");
        return nullptr;
    }

    TWaveElement& added = list_wav.elements.back();
    if (repeated) {
        char name[32];
        format_wave_filename(added, name);
        message(options.stde, "Notice: Extra sound %d,%d saved as: %s\n",
                static_cast<int32_t>(group), static_cast<int32_t>(sample), name);
    }
    return &added;
}

void delete_element_list(TSoundList& list_wav) {
    std::vector<TWaveElement>().swap(list_wav.elements);
    list_wav.pairs.bitmaps.clear();
    list_wav.pairs.last_bitmap = nullptr;
    seen_clear(list_wav.pairs.others);
    list_wav.long_names.clear();
}

// ---- Extraction -----------------------------------------------------------------------------

int extract_wave_to_file(TSndStream& snd, TOptions& options, const TSndSubHeader& sub,
                         const TWaveElement& element) {
    char name[32];
    format_wave_filename(element, name);
    std::string path = options.subdir ? *options.subdir + "/" + name : std::string(name);

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        message(options.stde, "Error: Can't create/overwrite %s.\n", path.c_str());
        return 0;
    }
    try {
        ensure_window(snd);
    } catch (const std::bad_alloc&) {
        close(fd);
        message(options.stde, "Error: Can't allocate memory to copy WAV data into file.\n");
        return 0;
    }
    uint64_t length =
        snd.position < snd.size ? std::min<uint64_t>(sub.file_length, snd.size - snd.position) : 0;
    bool written = copy_sound_data(snd, snd.position, length, fd);
    if (close(fd) != 0) written = false;
    if (!written) {
        message(options.stde, "Error: Can't write WAV data to %s.\n", path.c_str());
        return 0;
    }
    return 1;
}

// ---- The run ---------------------------------------------------------------------------------

namespace {

// Creates the -o or -w file when one is named and makes it `stream`; false
// (message on standard error) when it cannot be created.
bool open_named_stream(const std::optional<std::string>& name, const char* kind, FileHandle& file,
                       FILE*& stream) {
    if (!name) return true;
    file.reset(fopen(name->c_str(), "w"));
    if (!file) {
        message(stderr, "Error: Can't create specified %s file %s.\n", kind, name->c_str());
        return false;
    }
    stream = file.get();
    return true;
}

}  // namespace

int parse_snd_file(TOptions& options, TSoundList& list_wav) {
    options.stdo = stdout;
    options.stde = stderr;
    FileHandle output_file;
    FileHandle error_file;
    if (!open_named_stream(options.output, "output text", output_file, options.stdo) ||
        !open_named_stream(options.error, "diagnostic messages", error_file, options.stde))
        return 0;

    // 1: completed; 0: failed (message written); -1: the output text could
    // not be written.
    int walked = walk_snd_file(options, list_wav);
    delete_element_list(list_wav);
    int result = walked == 1 ? 1 : 0;

    bool output_ok = walked != -1;
    if (output_file) {
        if (fclose(output_file.release()) != 0) output_ok = false;
    } else if (fflush(stdout) != 0 || ferror(stdout)) {
        output_ok = false;
    }
    options.stdo = nullptr;
    if (walked != 0 && !output_ok) {
        message(options.stde, "Error: Can't write output text to %s.\n",
                options.output ? options.output->c_str() : "standard output");
        result = 0;
    }

    if (error_file) {
        options.stde = stderr;
        bool flushed = fflush(error_file.get()) == 0 && !ferror(error_file.get());
        if (fclose(error_file.release()) != 0 || !flushed) {
            message(stderr, "Error: Can't write diagnostic messages to %s.\n",
                    options.error->c_str());
            result = 0;
        }
    }
    return result;
}
