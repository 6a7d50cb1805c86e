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

TOsResult walk_ogg(int fd, uint64_t length, TStreamWalk& walk) {
    std::vector<unsigned char> page;
    uint64_t at = 0;
    uint64_t number = 0;  // of the page, from 1
    uint32_t serial = 0;
    uint32_t next_sequence = 0;
    int64_t granule = -1;
    bool opus = false, vorbis = false;
    uint64_t pre_skip = 0;
    bool ended = false;
    while (at < length && !ended) {
        ++number;
        std::string page_name = "Ogg page " + std::to_string(number) + " " + at_byte(at);
        unsigned char header[OGG_HEADER + 255];
        if (length - at < OGG_HEADER) {
            walk.cut = "it ends inside the header of " + page_name;
            return TOsResult{};
        }
        if (TOsResult read = read_at(fd, at, OGG_HEADER, header); !read.ok()) return read;
        if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) {
            if (number == 1)
                return TOsResult{};  // no Ogg stream: the decoder says what it makes of it
            // Junk after the last page is no damage, but a stream cut short.
            bool resumes = false;
            auto page_found = [](const unsigned char* p, size_t n, uint64_t) {
                for (size_t i = 0; i + 5 <= n; ++i)
                    if (std::memcmp(p + i, "OggS", 4) == 0 && p[i + 4] == 0) return true;
                return false;
            };
            if (TOsResult read = resumes_after(fd, at, length, page_found, resumes); !read.ok())
                return read;
            if (resumes)
                walk.damage = "no Ogg page begins " + at_byte(at) + ", where page " +
                              std::to_string(number - 1) + " ends";
            else
                walk.cut = "no Ogg page follows page " + std::to_string(number - 1) +
                           ", which does not end the stream, " + at_byte(at);
            return TOsResult{};
        }
        size_t segments = header[26];
        if (length - at < OGG_HEADER + segments) {
            walk.cut = "it ends inside the header of " + page_name;
            return TOsResult{};
        }
        if (TOsResult read = read_at(fd, at + OGG_HEADER, segments, header + OGG_HEADER);
            !read.ok())
            return read;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += header[OGG_HEADER + i];
        size_t size = OGG_HEADER + segments + body;
        if (length - at < size) {
            walk.cut = "it ends inside " + page_name + ", after " + std::to_string(length - at) +
                       " of its " + std::to_string(size) + " bytes";
            return TOsResult{};
        }
        page.resize(size);
        if (TOsResult read = read_at(fd, at, size, page.data()); !read.ok()) return read;
        uint32_t stored = u32le(page.data() + 22);
        std::memset(page.data() + 22, 0, 4);
        if (ogg_crc(page.data(), size) != stored) {
            walk.damage = page_name + " fails its checksum";
            return TOsResult{};
        }
        const unsigned char* data = page.data() + OGG_HEADER + segments;
        uint32_t page_serial = u32le(page.data() + 14);
        uint32_t sequence = u32le(page.data() + 18);
        if (number == 1) {
            serial = page_serial;
            opus = body >= 12 && std::memcmp(data, "OpusHead", 8) == 0;
            vorbis = body >= 7 && std::memcmp(data, "\x01vorbis", 7) == 0;
            if (opus) pre_skip = static_cast<uint64_t>(data[10] | data[11] << 8);
            walk.vorbis_order = vorbis || (opus && body >= 19 && data[18] <= 1);
        } else if (page_serial != serial) {
            at += size;  // a page of another stream
            continue;
        } else if (sequence != next_sequence) {
            walk.damage = "Ogg pages are missing before " + page_name;
            return TOsResult{};
        }
        next_sequence = sequence + 1;
        uint64_t bits = 0;
        for (size_t i = 8; i-- > 0;) bits = bits << 8 | page[6 + i];
        int64_t position = static_cast<int64_t>(bits);
        if (position != -1) granule = position;
        ended = (page[5] & 4) != 0;
        at += size;
    }
    if (!ended) {
        walk.cut =
            "its last Ogg page, page " + std::to_string(number) + ", does not end the stream";
        return TOsResult{};
    }
    if (granule >= 0 && (vorbis || opus) && static_cast<uint64_t>(granule) >= pre_skip) {
        walk.counted = true;
        walk.frames = static_cast<uint64_t>(granule) - (opus ? pre_skip : 0);
        walk.frames_rate = opus ? 48000 : 0;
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

TOsResult walk_mp3(int fd, uint64_t length, TStreamWalk& walk) {
    uint64_t at = 0;
    unsigned char h[10];
    while (length - at >= 10) {
        if (TOsResult read = read_at(fd, at, 10, h); !read.ok()) return read;
        uint64_t tag = id3v2_bytes(h);
        if (tag == 0) break;
        at += tag;
    }
    // Every frame follows the one before it; a file whose first frame does
    // not follow its tags is left to the decoder.
    uint64_t frames = 0;
    uint64_t samples = 0;
    uint64_t xing_frames = 0, trimmed = 0;
    bool xing = false;
    std::vector<unsigned char> frame;
    while (at < length) {
        uint64_t left = length - at;
        if (left < 4) {
            if (frames > 0) walk.cut = "it ends inside an MPEG frame header " + at_byte(at);
            break;
        }
        if (TOsResult read = read_at(fd, at, 4, h); !read.ok()) return read;
        if ((std::memcmp(h, "TAG", 3) == 0 && left == 128) || std::memcmp(h, "APET", 4) == 0 ||
            std::memcmp(h, "LYRI", 4) == 0)
            break;
        TMpegFrame f;
        if (!mpeg_frame(h, f)) {
            if (frames == 0) return TOsResult{};  // no frame: the decoder says what it makes of it
            // Junk after the last frame is no damage: only two frames in step
            // further on show the stream going on.
            bool resumes = false;
            auto frames_found = [](const unsigned char* p, size_t n, uint64_t) {
                TMpegFrame a, b;
                for (size_t i = 0; i + 4 <= n; ++i)
                    if (mpeg_frame(p + i, a) && i + a.bytes + 4 <= n &&
                        mpeg_frame(p + i + a.bytes, b))
                        return true;
                return false;
            };
            if (TOsResult read = resumes_after(fd, at, length, frames_found, resumes); !read.ok())
                return read;
            if (resumes)
                walk.damage = "no MPEG frame begins " + at_byte(at) + ", where frame " +
                              std::to_string(frames) + " ends";
            break;
        }
        if (f.bytes > left) {
            walk.cut = "its last MPEG frame, " + at_byte(at) + ", holds " + std::to_string(left) +
                       " of its " + std::to_string(f.bytes) + " bytes";
            break;
        }
        if (frames == 0 && !xing) {
            frame.resize(static_cast<size_t>(std::min<uint64_t>(f.bytes, 512)));
            if (TOsResult read = read_at(fd, at, frame.size(), frame.data()); !read.ok())
                return read;
            if (xing_counts(frame.data(), frame.size(), f, xing_frames, trimmed)) {
                xing = true;
                at += f.bytes;
                continue;
            }
        }
        ++frames;
        samples += f.samples;
        at += f.bytes;
    }
    if (walk.cut.empty() && xing && frames < xing_frames)
        walk.cut = "it holds " + std::to_string(frames) + " of the " + std::to_string(xing_frames) +
                   " MPEG frames its Xing header counts";
    if (xing && trimmed != 0 && samples >= trimmed && walk.cut.empty()) {
        walk.counted = true;
        walk.frames = samples - trimmed;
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
