// The walks of the compressed sound files: Ogg pages with their checksums
// and sequence numbers, MPEG audio frames from header to header with the
// Xing/LAME header's counts, AIFF chunks, a FLAC stream's STREAMINFO.

#include "stream_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform.h"

namespace {

// `length` bytes at `offset` into `out`; the error of a read that failed
// (EIO: the file ended first, it changed).
TOsResult read_at(int fd, uint64_t offset, size_t length, unsigned char* out) {
    TOsTransfer got = os_read_exact_at(fd, out, length, offset);
    if (got.error != 0) return TOsResult{got.error};
    return TOsResult{got.count < length ? EIO : 0};
}

uint32_t u32be(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t u32le(const unsigned char* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

std::string at_byte(uint64_t offset) { return "at byte " + std::to_string(offset); }

// Whether the stream goes on after the bytes from `from` that are not where
// it should be: whether `found` finds a place further on where it begins
// again (then the bytes between are damage, not junk after its end).
// `found` looks at a piece of the file and its offset, and gives the place
// or -1.
template <typename Found>
TOsResult resumes_after(int fd, uint64_t from, uint64_t length, Found found, bool& resumes) {
    constexpr size_t PIECE = 1 << 16;
    constexpr size_t OVERLAP = 64;  // a page or frame header that spans two pieces
    std::vector<unsigned char> piece(PIECE);
    resumes = false;
    for (uint64_t at = from + 1; at < length; at += PIECE - OVERLAP) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(PIECE, length - at));
        if (TOsResult read = read_at(fd, at, n, piece.data()); !read.ok()) return read;
        if (found(piece.data(), n, at)) {
            resumes = true;
            return TOsResult{};
        }
        if (n < PIECE) break;
    }
    return TOsResult{};
}

// ---- Ogg -------------------------------------------------------------------------------

constexpr size_t OGG_HEADER = 27;

// The page checksum: CRC-32 of polynomial 0x04C11DB7, not reflected, from 0.
uint32_t ogg_crc(const unsigned char* data, size_t length) {
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// A walk over the pages of an Ogg file, with what the pages so far told.
struct TOggWalk {
    int fd = -1;
    uint64_t length = 0;
    uint64_t at = 0;                  // the next page
    uint64_t number = 0;              // of the page read last, from 1
    std::vector<unsigned char> page;  // the page read last, whole
    size_t segments = 0;              // of its header
    size_t body = 0;                  // bytes after its header
    uint32_t serial = 0;              // of the first page's stream, the one decoded
    uint32_t next_sequence = 0;
    int64_t granule = -1;  // the last granule position given
    bool opus = false, vorbis = false;
    uint64_t pre_skip = 0;  // Opus: samples at 48000 Hz the decoder drops
    bool ended = false;     // a page that ends the stream was read
};

std::string ogg_page_name(const TOggWalk& o) {
    return "Ogg page " + std::to_string(o.number) + " " + at_byte(o.at);
}

// No Ogg page begins at o.at, after page o.number - 1. Junk after the last
// page is no damage but a stream cut short; when a page begins again
// further on, the bytes between are damage.
TOsResult judge_missing_page(const TOggWalk& o, TStreamWalk& walk) {
    bool resumes = false;
    auto page_found = [](const unsigned char* p, size_t n, uint64_t) {
        for (size_t i = 0; i + 5 <= n; ++i)
            if (std::memcmp(p + i, "OggS", 4) == 0 && p[i + 4] == 0) return true;
        return false;
    };
    if (TOsResult read = resumes_after(o.fd, o.at, o.length, page_found, resumes); !read.ok())
        return read;
    if (resumes)
        walk.damage = "no Ogg page begins " + at_byte(o.at) + ", where page " +
                      std::to_string(o.number - 1) + " ends";
    else
        walk.cut = "no Ogg page follows page " + std::to_string(o.number - 1) +
                   ", which does not end the stream, " + at_byte(o.at);
    return TOsResult{};
}

// Reads the page at o.at into o.page and checks its checksum. `read` is
// false when there is no whole, sound page there: then the walk ends, with
// what is wrong in `walk` (nothing when the file is no Ogg stream at all:
// the decoder says what it makes of it).
TOsResult read_ogg_page(TOggWalk& o, TStreamWalk& walk, bool& read) {
    read = false;
    ++o.number;
    const uint64_t left = o.length - o.at;
    unsigned char header[OGG_HEADER + 255];
    if (left < OGG_HEADER) {
        walk.cut = "it ends inside the header of " + ogg_page_name(o);
        return TOsResult{};
    }
    if (TOsResult got = read_at(o.fd, o.at, OGG_HEADER, header); !got.ok()) return got;
    if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0)
        return o.number == 1 ? TOsResult{} : judge_missing_page(o, walk);
    o.segments = header[26];
    if (left < OGG_HEADER + o.segments) {
        walk.cut = "it ends inside the header of " + ogg_page_name(o);
        return TOsResult{};
    }
    if (TOsResult got = read_at(o.fd, o.at + OGG_HEADER, o.segments, header + OGG_HEADER);
        !got.ok())
        return got;
    o.body = 0;
    for (size_t i = 0; i < o.segments; ++i) o.body += header[OGG_HEADER + i];
    const size_t size = OGG_HEADER + o.segments + o.body;
    if (left < size) {
        walk.cut = "it ends inside " + ogg_page_name(o) + ", after " + std::to_string(left) +
                   " of its " + std::to_string(size) + " bytes";
        return TOsResult{};
    }
    o.page.resize(size);
    if (TOsResult got = read_at(o.fd, o.at, size, o.page.data()); !got.ok()) return got;
    uint32_t stored = u32le(o.page.data() + 22);
    std::memset(o.page.data() + 22, 0, 4);
    if (ogg_crc(o.page.data(), size) != stored) {
        walk.damage = ogg_page_name(o) + " fails its checksum";
        return TOsResult{};
    }
    read = true;
    return TOsResult{};
}

// The first page tells the stream's codec, and for Opus the samples its
// decoder drops at the start and the channel order.
void identify_ogg_stream(TOggWalk& o, TStreamWalk& walk) {
    const unsigned char* data = o.page.data() + OGG_HEADER + o.segments;
    o.serial = u32le(o.page.data() + 14);
    o.opus = o.body >= 12 && std::memcmp(data, "OpusHead", 8) == 0;
    o.vorbis = o.body >= 7 && std::memcmp(data, "\x01vorbis", 7) == 0;
    if (o.opus) o.pre_skip = static_cast<uint64_t>(data[10] | data[11] << 8);
    walk.vorbis_order = o.vorbis || (o.opus && o.body >= 19 && data[18] <= 1);
}

// Takes the page read last and moves on past it: its sequence number, its
// granule position, whether it ends the stream. A page of another stream
// is passed over. False when pages are missing before it (`walk.damage`).
bool take_ogg_page(TOggWalk& o, TStreamWalk& walk) {
    const uint32_t sequence = u32le(o.page.data() + 18);
    if (o.number == 1) {
        identify_ogg_stream(o, walk);
    } else if (u32le(o.page.data() + 14) != o.serial) {
        o.at += o.page.size();
        return true;
    } else if (sequence != o.next_sequence) {
        walk.damage = "Ogg pages are missing before " + ogg_page_name(o);
        return false;
    }
    o.next_sequence = sequence + 1;
    uint64_t bits = 0;
    for (size_t i = 8; i-- > 0;) bits = bits << 8 | o.page[6 + i];
    const int64_t position = static_cast<int64_t>(bits);
    if (position != -1) o.granule = position;
    o.ended = (o.page[5] & 4) != 0;
    o.at += o.page.size();
    return true;
}

TOsResult walk_ogg(int fd, uint64_t length, TStreamWalk& walk) {
    TOggWalk o;
    o.fd = fd;
    o.length = length;
    while (o.at < length && !o.ended) {
        bool read = false;
        if (TOsResult got = read_ogg_page(o, walk, read); !got.ok() || !read) return got;
        if (!take_ogg_page(o, walk)) return TOsResult{};
    }
    if (!o.ended) {
        walk.cut =
            "its last Ogg page, page " + std::to_string(o.number) + ", does not end the stream";
        return TOsResult{};
    }
    // The last granule position counts the stream's samples, Opus's pre-skip
    // among them.
    if (o.granule >= 0 && (o.vorbis || o.opus) && static_cast<uint64_t>(o.granule) >= o.pre_skip) {
        walk.counted = true;
        walk.frames = static_cast<uint64_t>(o.granule) - (o.opus ? o.pre_skip : 0);
        walk.frames_rate = o.opus ? 48000 : 0;
    }
    return TOsResult{};
}

// ---- MPEG audio ------------------------------------------------------------------------

struct TMpegFrame {
    uint64_t bytes = 0;
    uint64_t samples = 0;  // per channel
    size_t side_info = 0;  // bytes of layer III side information
};

// Decodes an MPEG audio frame header; false when `h` is none.
bool mpeg_frame(const unsigned char* h, TMpegFrame& frame) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    unsigned version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    unsigned layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    unsigned bitrate_index = h[2] >> 4;
    unsigned rate_index = (h[2] >> 2) & 3;
    unsigned padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return false;
    static const unsigned rates[3] = {44100, 48000, 32000};
    static const unsigned kbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2, II and III
    };
    bool mpeg1 = version == 3;
    unsigned rate = rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    unsigned table = mpeg1 ? 3 - layer : layer == 3 ? 3 : 4;
    uint64_t bitrate = static_cast<uint64_t>(kbps[table][bitrate_index]) * 1000;
    bool mono = (h[3] >> 6) == 3;
    if (layer == 3) {
        frame.samples = 384;
        frame.bytes = (12 * bitrate / rate + padding) * 4;
    } else if (layer == 2 || mpeg1) {
        frame.samples = 1152;
        frame.bytes = 144 * bitrate / rate + padding;
    } else {
        frame.samples = 576;
        frame.bytes = 72 * bitrate / rate + padding;
    }
    frame.side_info = layer != 1 ? 0 : mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    if ((h[1] & 1) == 0) frame.side_info += 2;  // the CRC
    return frame.bytes >= 4;
}

// The counts of a Xing or Info header in the first frame: its frames and,
// from a LAME header after it, the encoder delay and padding. False when
// the frame holds none.
bool xing_counts(const unsigned char* frame, size_t length, const TMpegFrame& f, uint64_t& frames,
                 uint64_t& trimmed) {
    size_t at = 4 + f.side_info;
    if (at + 8 > length) return false;
    if (std::memcmp(frame + at, "Xing", 4) != 0 && std::memcmp(frame + at, "Info", 4) != 0)
        return false;
    uint32_t flags = u32be(frame + at + 4);
    size_t field = at + 8;
    if (!(flags & 1) || field + 4 > length) return false;
    frames = u32be(frame + field);
    field += 4;
    if (flags & 2) field += 4;
    if (flags & 4) field += 100;
    if (flags & 8) field += 4;
    trimmed = 0;
    // The LAME header: 9 bytes of version, then 12 bytes, then the delay
    // and the padding in 12 bits each.
    if (field + 24 <= length && std::memcmp(frame + field, "LAME", 4) == 0) {
        const unsigned char* d = frame + field + 21;
        trimmed = static_cast<uint64_t>(d[0] << 4 | d[1] >> 4) +
                  static_cast<uint64_t>((d[1] & 0x0F) << 8 | d[2]);
    }
    return true;
}

// An ID3v2 tag's length at `h`, or 0.
uint64_t id3v2_bytes(const unsigned char* h) {
    if (std::memcmp(h, "ID3", 3) != 0) return 0;
    uint64_t size = static_cast<uint64_t>((h[6] & 0x7F) << 21 | (h[7] & 0x7F) << 14 |
                                          (h[8] & 0x7F) << 7 | (h[9] & 0x7F));
    return 10 + size + ((h[5] & 0x10) ? 10 : 0);
}

// A walk over the frames of an MPEG audio file, with what the frames so far
// told.
struct TMpegWalk {
    int fd = -1;
    uint64_t length = 0;
    uint64_t at = 0;                        // the next frame
    uint64_t frames = 0;                    // audio frames walked (a Xing frame is none)
    uint64_t samples = 0;                   // per channel, in those frames
    bool xing = false;                      // the first frame is a Xing or Info header
    uint64_t xing_frames = 0, trimmed = 0;  // its frame count, the LAME delay and padding
    std::vector<unsigned char> frame;       // the start of the first frame
    bool unframed = false;                  // no audio frame where the first should be
};

// Moves o.at past the ID3v2 tags at the start of the file.
TOsResult skip_id3v2_tags(TMpegWalk& o) {
    unsigned char h[10];
    while (o.length - o.at >= 10) {
        if (TOsResult read = read_at(o.fd, o.at, 10, h); !read.ok()) return read;
        uint64_t tag = id3v2_bytes(h);
        if (tag == 0) break;
        o.at += tag;
    }
    return TOsResult{};
}

// No MPEG frame begins at o.at, after frame o.frames. Junk after the last
// frame is no damage: only two frames in step further on show the stream
// going on, and the bytes between damaged.
TOsResult judge_missing_frame(const TMpegWalk& o, TStreamWalk& walk) {
    bool resumes = false;
    auto frames_found = [](const unsigned char* p, size_t n, uint64_t) {
        TMpegFrame a, b;
        for (size_t i = 0; i + 4 <= n; ++i)
            if (mpeg_frame(p + i, a) && i + a.bytes + 4 <= n && mpeg_frame(p + i + a.bytes, b))
                return true;
        return false;
    };
    if (TOsResult read = resumes_after(o.fd, o.at, o.length, frames_found, resumes); !read.ok())
        return read;
    if (resumes)
        walk.damage = "no MPEG frame begins " + at_byte(o.at) + ", where frame " +
                      std::to_string(o.frames) + " ends";
    return TOsResult{};
}

// Takes the frame at o.at and moves on past it; a Xing or Info header in
// the first frame gives its counts. `more` is false when the frames end:
// at the end of the file, at a tag after them, at bytes that are no frame
// (see judge_missing_frame), or at a frame the end cuts short
// (`walk.cut`).
TOsResult take_mpeg_frame(TMpegWalk& o, TStreamWalk& walk, bool& more) {
    more = false;
    const uint64_t left = o.length - o.at;
    unsigned char h[4];
    if (left < 4) {
        if (o.frames > 0) walk.cut = "it ends inside an MPEG frame header " + at_byte(o.at);
        return TOsResult{};
    }
    if (TOsResult read = read_at(o.fd, o.at, 4, h); !read.ok()) return read;
    if ((std::memcmp(h, "TAG", 3) == 0 && left == 128) || std::memcmp(h, "APET", 4) == 0 ||
        std::memcmp(h, "LYRI", 4) == 0)
        return TOsResult{};
    TMpegFrame f;
    if (!mpeg_frame(h, f)) {
        o.unframed = o.frames == 0;
        return o.unframed ? TOsResult{} : judge_missing_frame(o, walk);
    }
    if (f.bytes > left) {
        walk.cut = "its last MPEG frame, " + at_byte(o.at) + ", holds " + std::to_string(left) +
                   " of its " + std::to_string(f.bytes) + " bytes";
        return TOsResult{};
    }
    more = true;
    if (o.frames == 0 && !o.xing) {
        o.frame.resize(static_cast<size_t>(std::min<uint64_t>(f.bytes, 512)));
        if (TOsResult read = read_at(o.fd, o.at, o.frame.size(), o.frame.data()); !read.ok())
            return read;
        o.xing = xing_counts(o.frame.data(), o.frame.size(), f, o.xing_frames, o.trimmed);
        if (o.xing) {
            o.at += f.bytes;
            return TOsResult{};
        }
    }
    ++o.frames;
    o.samples += f.samples;
    o.at += f.bytes;
    return TOsResult{};
}

// Every frame follows the one before it; a file whose first frame does not
// follow its tags is left to the decoder.
TOsResult walk_mp3(int fd, uint64_t length, TStreamWalk& walk) {
    TMpegWalk o;
    o.fd = fd;
    o.length = length;
    if (TOsResult read = skip_id3v2_tags(o); !read.ok()) return read;
    for (bool more = o.at < length; more;) {
        if (TOsResult read = take_mpeg_frame(o, walk, more); !read.ok()) return read;
        more = more && o.at < length;
    }
    if (o.unframed) return TOsResult{};  // the decoder says what it makes of the file
    if (walk.cut.empty() && o.xing && o.frames < o.xing_frames)
        walk.cut = "it holds " + std::to_string(o.frames) + " of the " +
                   std::to_string(o.xing_frames) + " MPEG frames its Xing header counts";
    // The Xing header's frames less the LAME header's delay and padding.
    if (o.xing && o.trimmed != 0 && o.samples >= o.trimmed && walk.cut.empty()) {
        walk.counted = true;
        walk.frames = o.samples - o.trimmed;
    }
    return TOsResult{};
}

// ---- AIFF and FLAC ---------------------------------------------------------------------

TOsResult walk_aiff(int fd, uint64_t length, TStreamWalk& walk) {
    uint64_t at = 12;
    unsigned char h[8];
    while (length - at >= 8) {
        if (TOsResult read = read_at(fd, at, 8, h); !read.ok()) return read;
        uint32_t size = u32be(h + 4);
        if (size > length - at - 8) {
            walk.cut = "the " + std::string(reinterpret_cast<const char*>(h), 4) +
                       " chunk claims " + std::to_string(size) + " bytes; " +
                       std::to_string(length - at - 8) + " follow";
            return TOsResult{};
        }
        at += 8 + size + (size & 1);
    }
    return TOsResult{};
}

TOsResult walk_flac(int fd, uint64_t length, TStreamWalk& walk) {
    unsigned char h[26];
    if (length < sizeof h) return TOsResult{};
    if (TOsResult read = read_at(fd, 0, sizeof h, h); !read.ok()) return read;
    if (std::memcmp(h, "fLaC", 4) != 0 || (h[4] & 0x7F) != 0) return TOsResult{};
    walk.flac_bits = ((h[20] & 1u) << 4 | h[21] >> 4) + 1;
    uint64_t total = static_cast<uint64_t>(h[21] & 0x0F) << 32 | u32be(h + 22);
    if (total != 0) {
        walk.counted = true;
        walk.frames = total;
    }
    return TOsResult{};
}

}  // namespace

TOsResult walk_stream(int fd, uint64_t length, TSoundKind kind, TStreamWalk& walk) {
    walk = TStreamWalk();
    switch (kind) {
        case TSoundKind::ogg: return walk_ogg(fd, length, walk);
        case TSoundKind::mp3: return walk_mp3(fd, length, walk);
        case TSoundKind::aiff: return walk_aiff(fd, length, walk);
        case TSoundKind::flac: return walk_flac(fd, length, walk);
        default: return TOsResult{};
    }
}
