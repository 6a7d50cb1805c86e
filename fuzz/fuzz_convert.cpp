// fuzz_convert: libFuzzer target for halvorn-pack's sound conversion: one
// sound file of any kind (every WAV coding, FLAC, Ogg Vorbis, Opus, MP3,
// AIFF, or anything else), converted as the packer converts a listing's
// entry.
//
//     fuzz_convert convert_corpus/      (or: bash fuzz/run fuzz_convert 60)
//
// The first byte of an input chooses the settings:
//
//     bits 0-2  -r: 0 the sound's own rate, else 8000, 11025, 16000, 22050,
//               32000, 44100 or 48000 Hz
//     bit 3     -m
//     bits 4-5  -b: 1 for 8, 2 for 16, 0 and 3 the sound's own
//     bit 6     convert twice and compare
//     bit 7     the other dither seed
//
// and the rest is the sound file, written to a file of the scratch
// directory that the conversion reads (the scratch directory also takes
// the spill file of a long sound). After each conversion the target checks
// what must hold for any input, and aborts (a crash to libFuzzer) when
// something does not:
//   - a failed conversion gives its reason as one line, without a final
//     full stop;
//   - a converted sound is a WAV file of the engines' profile: the plain
//     44-byte header (RIFF size, a 16-byte fmt with format 1, data size all
//     consistent with the file's size), 8 or 16 bits, one or two channels,
//     8000 to 48000 Hz, at least 128 bytes, even; its format is the one the
//     settings ask for (the -r rate, one channel under -m, the -b size) and
//     the one the result's layout reports; the WAV checker finds nothing
//     in it;
//   - its data is as long as what libsndfile itself decodes from the file
//     (of a WAV file, its first fmt and data chunks), scaled by the
//     rate ratio, to within one frame (padding for a short sound aside, and
//     a block coding's rest shorter than a block; MP3 is left out, its
//     encoder delay is trimmed);
//   - it decodes whole: a sound of which libsndfile's decoder reports
//     damage (an error on a read, a FLAC frame in the file's log) is never
//     converted, so that no frame of a converted sound is invented;
//   - a second conversion of the same input with the same settings and
//     seed gives the same bytes and the same clipping count.
// Reading or allocating in proportion to a header field shows up as a
// malloc or RSS limit crash (fuzz/run passes -malloc_limit_mb=64).

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "convert.h"
#include "fuzz_support.h"
#include "wav_format.h"

namespace {

using namespace fuzz_support;

constexpr const char* INPUT_NAME = "in.sound";

constexpr uint32_t RATES[] = {0, 8000, 11025, 16000, 22050, 32000, 44100, 48000};

enum : unsigned {
    OPT_MONO = 1u << 3,
    OPT_TWICE = 1u << 6,
    OPT_OTHER_SEED = 1u << 7,
};

// ---- The converted sound, read a piece at a time -------------------------------------
//
// A sound of any length is checked without holding it whole: a damaged
// header can make a long one (the fuzzer found an AIFF file of a few frames
// at about 1 Hz that made 50 MB).

constexpr size_t PIECE = 1 << 16;

// Whether the sound's bytes are where its record says: in memory, all of
// them, or in the spill file, all of them and nothing more.
void check_held(const TConvertedSound& sound) {
    if (sound.spill.fd < 0) {
        if (sound.bytes.size() != sound.size) fail("size differs from the bytes held");
        return;
    }
    if (!sound.bytes.empty()) fail("bytes held in memory and in the spill file");
    off_t end = lseek(sound.spill.fd, 0, SEEK_END);
    if (end < 0 || static_cast<uint64_t>(end) != sound.size)
        fail("spill file not the sound's size", std::to_string(end));
}

// Up to `length` bytes of the sound from `offset` into `out`.
void read_piece(const TConvertedSound& sound, uint64_t offset, size_t length, std::string& out) {
    out.resize(static_cast<size_t>(std::min<uint64_t>(length, sound.size - offset)));
    if (sound.spill.fd < 0) {
        std::memcpy(&out[0], sound.bytes.data() + offset, out.size());
        return;
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            pread(sound.spill.fd, &out[done], out.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) fail("spill file shorter than the sound's size");
        done += static_cast<size_t>(n);
    }
}

// Whether two conversions gave the same bytes.
bool same_bytes(const TConvertedSound& a, const TConvertedSound& b) {
    if (a.size != b.size) return false;
    std::string x, y;
    for (uint64_t at = 0; at < a.size; at += PIECE) {
        read_piece(a, at, PIECE, x);
        read_piece(b, at, PIECE, y);
        if (x != y) return false;
    }
    return true;
}

// ---- What libsndfile decodes of the file, as a reference ---------------------------------

struct TMemory {
    const uint8_t* data;
    sf_count_t size;
    sf_count_t at;
};

sf_count_t memory_length(void* user) { return static_cast<TMemory*>(user)->size; }

// A seek past the end succeeds, as on a file (reads there give nothing):
// libsndfile seeks past a data chunk that claims more than the file holds,
// and where that fails it reads the chunk's samples as chunk headers.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    TMemory* m = static_cast<TMemory*>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->size;
    if (base + offset < 0) return -1;
    m->at = base + offset;
    return m->at;
}

sf_count_t memory_read(void* out, sf_count_t count, void* user) {
    TMemory* m = static_cast<TMemory*>(user);
    sf_count_t n = std::min(count, std::max<sf_count_t>(m->size - m->at, 0));
    if (n > 0) std::memcpy(out, m->data + m->at, static_cast<size_t>(n));
    m->at += n;
    return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<TMemory*>(user)->at; }

// What libsndfile itself decodes of the file, read to its end: its frames
// and rate, and whether its decoder reported damage on the way (an error on
// any read, or a FLAC frame it reported in the file's log).
struct TReference {
    uint64_t frames = 0;
    uint32_t rate = 0;
    bool damaged = false;
};

// The file that libsndfile is to decode. A WAV file's sound is what its
// first fmt and first data chunks hold, as halvorn-check, halvorn's
// durations and sox read it; libsndfile, given the whole file, reads on past
// the RIFF's end and decodes the last data chunk it meets. So a WAV file is
// handed to it as those two chunks alone, their bytes present, found by a
// chunk walk of the target's own, which stops at a chunk that runs past the
// end as the conversion's does.
std::string reference_file(const uint8_t* data, size_t size) {
    const std::string whole(reinterpret_cast<const char*>(data), size);
    if (sound_kind(data, size) != TSoundKind::wav) return whole;
    std::string format, sound;
    bool format_seen = false, sound_seen = false;
    for (uint64_t at = 12; at + 8 <= size;) {
        const uint32_t length = u32_at(data + at + 4);
        const std::string chunk = whole.substr(static_cast<size_t>(at + 8), length);
        if (!format_seen && std::memcmp(data + at, "fmt ", 4) == 0) format = chunk;
        if (!sound_seen && std::memcmp(data + at, "data", 4) == 0) sound = chunk;
        format_seen = format_seen || std::memcmp(data + at, "fmt ", 4) == 0;
        sound_seen = sound_seen || std::memcmp(data + at, "data", 4) == 0;
        at += 8 + uint64_t{length} + (length & 1);
    }
    if (!format_seen || !sound_seen || format.size() > 1024) return whole;
    auto le32 = [](uint64_t v) {
        std::string b(4, '\0');
        for (size_t i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i) & 0xFF);
        return b;
    };
    const std::string pad(format.size() & 1, '\0');
    const std::string body =
        "WAVEfmt " + le32(format.size()) + format + pad + "data" + le32(sound.size()) + sound;
    return "RIFF" + le32(body.size()) + body;
}

// False when libsndfile does not open the file, or it holds too many frames.
bool reference_decoding(const uint8_t* data, size_t size, TReference& reference) {
    SF_VIRTUAL_IO io = {memory_length, memory_seek, memory_read, memory_write, memory_tell};
    const std::string bytes = reference_file(data, size);
    TMemory memory = {reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<sf_count_t>(bytes.size()), 0};
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (!file) return false;
    bool ok = info.channels > 0 && info.channels <= 64 && info.samplerate > 0;
    reference.rate = static_cast<uint32_t>(info.samplerate);
    if (ok) {
        std::vector<float> block(static_cast<size_t>(1024 * info.channels));
        for (;;) {
            sf_count_t n = sf_readf_float(file, block.data(), 1024);
            if (sf_error(file) != SF_ERR_NO_ERROR) reference.damaged = true;
            if (n <= 0) break;
            reference.frames += static_cast<uint64_t>(n);
            if (reference.frames > (uint64_t{1} << 32)) {
                ok = false;
                break;
            }
        }
        char log[4096] = {};
        sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
        if (std::strstr(log, "FLAC__STREAM_DECODER_ERROR_STATUS_")) reference.damaged = true;
    }
    sf_close(file);
    return ok;
}

// The samples of one block of a WAV file's block coding (IMA and MS ADPCM,
// GSM 6.10), which the conversion leaves out where libsndfile decodes a
// rest shorter than a block as a block; 0 for the other files.
uint64_t block_samples(const uint8_t* input, size_t size) {
    if (sound_kind(input, size) != TSoundKind::wav) return 0;
    TWavFacts facts;
    std::vector<TFinding> findings;
    if (!check_wave(-1, 0, size, input, size, facts, findings).ok()) return 0;
    if (facts.sub_format == 0x31) return 320;
    if (facts.sub_format == 0x02 || facts.sub_format == 0x11) return facts.samples_per_block;
    return 0;
}

// ---- Checks ----------------------------------------------------------------------------

void check_reason(const std::string& reason) {
    if (reason.empty()) fail("failed conversion without a reason");
    if (reason.find('\n') != std::string::npos) fail("reason over two lines", reason);
    if (reason.back() == '.') fail("reason ends with a full stop", reason);
}

void check_profile(const TConvertedSound& sound, const TConvertSettings& settings) {
    const uint64_t size = sound.size;
    if (size < 44) fail("converted sound shorter than its header", std::to_string(size));
    std::string header;
    read_piece(sound, 0, 44, header);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(header.data());
    if (size < 128) fail("converted sound under 128 bytes", std::to_string(size));
    if (size % 2 != 0) fail("converted sound of an odd size", std::to_string(size));
    if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(p + 36, "data", 4) != 0)
        fail("converted sound without the plain header");
    if (u32_at(p + 4) != size - 8) fail("RIFF size");
    if (u32_at(p + 16) != 16 || u16_at(p + 20) != 1) fail("fmt chunk not 16 bytes of format 1");
    const uint16_t channels = u16_at(p + 22);
    const uint32_t rate = u32_at(p + 24);
    const uint16_t bits = u16_at(p + 34);
    const uint16_t block = u16_at(p + 32);
    if (channels != 1 && channels != 2) fail("channels", std::to_string(channels));
    if (bits != 8 && bits != 16) fail("bits", std::to_string(bits));
    if (rate < 8000 || rate > 48000) fail("rate", std::to_string(rate));
    if (block != channels * bits / 8 || u32_at(p + 28) != rate * block)
        fail("block align or byte rate");
    if (u32_at(p + 40) != size - 44) fail("data size");
    if ((size - 44) % block != 0) fail("data not whole frames");
    if (settings.rate != 0 && rate != settings.rate) fail("rate other than -r");
    if (settings.mono && channels != 1) fail("more than one channel under -m");
    if (settings.bits != 0 && bits != settings.bits) fail("sample size other than -b");
    if (sound.layout.channels != channels || sound.layout.sample_rate != rate ||
        sound.layout.bits_per_sample != bits)
        fail("layout differs from the header");

    TWavFacts facts;
    std::vector<TFinding> findings;
    bool read = (sound.spill.fd < 0 ? check_wave(-1, 0, size, sound.bytes.data(),
                                                 sound.bytes.size(), facts, findings)
                                    : check_wave(sound.spill.fd, 0, size, facts, findings))
                    .ok();
    if (!read) fail("the WAV checker failed to read");
    if (!findings.empty()) fail("the WAV checker finds", findings.front().message);
}

// The data's frames against libsndfile's own decoding of the input; and a
// sound converted decodes whole: no frame of it invented where the decoder
// reported damage.
void check_length(const TConvertedSound& sound, const uint8_t* input, size_t input_size) {
    TReference reference;
    if (!reference_decoding(input, input_size, reference)) return;
    if (reference.damaged) fail("converted though the decoder reported damage");
    if (sound_kind(input, input_size) == TSoundKind::mp3) return;
    const uint64_t frames = reference.frames;
    const uint32_t rate = reference.rate;
    const uint64_t block = sound.layout.channels * (sound.layout.bits_per_sample / 8u);
    const uint64_t got = (sound.size - 44) / block;
    const double want = static_cast<double>(frames) * sound.layout.sample_rate / rate;
    // A short sound is padded with silence to 128 bytes, and odd data (8-bit
    // mono) to an even length, by one frame; the rest of a block coding's
    // data shorter than a block is left out.
    const uint64_t shortest = (128 - 44) / block + 1;
    const double slack =
        (block == 1 ? 2.0 : 1.0) +
        static_cast<double>(block_samples(input, input_size)) * sound.layout.sample_rate / rate;
    const std::string detail = std::to_string(got) + " frames out, " + std::to_string(frames) +
                               " at " + std::to_string(rate) + " Hz in";
    if (got > shortest && std::fabs(static_cast<double>(got) - want) > slack)
        fail("length not the input's scaled by the rates", detail);
    if (static_cast<double>(got) + slack < want) fail("fewer frames than the input's", detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    enter_scratch_directory(argc, argv, "fuzz_convert");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned opts = data[0];
    const uint8_t* sound_file = data + 1;
    const size_t sound_size = size - 1;

    clean_scratch();
    write_whole(INPUT_NAME, sound_file, sound_size);
    TFd input(open(INPUT_NAME, O_RDONLY | O_CLOEXEC));
    if (input.fd < 0) fail("cannot open the input file");

    TConvertSettings settings;
    settings.rate = RATES[opts & 7];
    settings.mono = (opts & OPT_MONO) != 0;
    const unsigned bits = (opts >> 4) & 3;
    settings.bits = bits == 1 ? 8 : bits == 2 ? 16 : 0;

    static std::mutex library_lock;
    TConvertJob job;
    job.fd = input.fd;
    job.length = sound_size;
    job.settings = &settings;
    job.seed = (opts & OPT_OTHER_SEED) ? 0x9E3779B97F4A7C15u : 1;
    job.spill_directory = current_dir();
    job.library_lock = &library_lock;

    TConvertedSound sound;
    std::string reason;
    if (convert_sound(job, sound, reason) != TResult::ok) {
        check_reason(reason);
        if (opts & OPT_TWICE) {
            TConvertedSound again;
            std::string reason_again;
            if (convert_sound(job, again, reason_again) != TResult::failed ||
                reason_again != reason)
                fail("the second conversion ended otherwise", reason_again);
        }
        clean_scratch();
        return 0;
    }
    check_held(sound);
    check_profile(sound, settings);
    check_length(sound, sound_file, sound_size);
    if (opts & OPT_TWICE) {
        TConvertedSound again;
        std::string reason_again;
        if (convert_sound(job, again, reason_again) != TResult::ok)
            fail("the second conversion failed", reason_again);
        check_held(again);
        if (!same_bytes(again, sound) || again.clipped != sound.clipped)
            fail("the second conversion gave other bytes");
    }
    clean_scratch();
    return 0;
}
