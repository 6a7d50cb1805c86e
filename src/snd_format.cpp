// The SND records, decoded from and encoded to their little-endian bytes,
// and the walk of the chain.

#include "snd_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"

bool has_snd_signature(const TSndHeader& header) {
    return std::memcmp(header.signature, SND_SIGNATURE, SND_SIGNATURE_SIZE) == 0;
}

TSndHeader decode_snd_header(const unsigned char* bytes) {
    TSndHeader h;
    std::memcpy(h.signature, bytes, SND_SIGNATURE_SIZE);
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

void encode_snd_header(const TSndHeader& h, unsigned char* bytes) {
    std::memcpy(bytes, h.signature, SND_SIGNATURE_SIZE);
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

TSndOpened snd_open(TSndArchive& archive, const std::string& path) {
    // A FIFO does not block the open.
    TOsOpen opened = os_open_read(path);
    if (!opened.ok()) return TSndOpened{TSndOpen::failed, opened.error};
    archive.file = Fd(opened.fd);
    TFileStatus st;
    TOsResult statused = os_file_status(archive.file.fd, st);
    if (!statused.ok()) return TSndOpened{TSndOpen::failed, statused.error};
    if (st.kind == TFileKind::directory) return TSndOpened{TSndOpen::failed, EISDIR};
    if (st.kind != TFileKind::regular) return TSndOpened{TSndOpen::not_regular, 0};
    archive.snd.fd = archive.file.fd;
    archive.snd.size = st.size;

    // A short header reads as if zero-filled.
    unsigned char bytes[SND_HEADER_SIZE] = {};
    archive.header_got = window_read_at(archive.snd, 0, bytes, sizeof bytes);
    if (window_read_failed(archive.snd, 0, sizeof bytes, archive.header_got))
        return TSndOpened{TSndOpen::read_failed, archive.snd.read_error};
    archive.header = decode_snd_header(bytes);
    return TSndOpened{TSndOpen::opened, 0};
}

size_t snd_expected_sounds(const TSndArchive& archive) {
    return static_cast<size_t>(std::min<uint64_t>(
        {archive.header.nb_sounds, archive.snd.size / SND_SUBHEADER_SIZE, SND_MOST_EXPECTED}));
}

void chain_start(TSndChain& chain, const TSndHeader& header, size_t expected) {
    chain.next = header.offset_start;
    seen_reserve(chain.offsets_read, expected);
}

TChainStep chain_step(TSndChain& chain, TReadWindow& snd) {
    chain.offset = chain.next;
    chain.got = 0;
    if (!seen_insert(chain.offsets_read, chain.offset)) return TChainStep::loops_back;
    unsigned char bytes[SND_SUBHEADER_SIZE];
    chain.got = window_read_at(snd, chain.offset, bytes, sizeof bytes);
    if (window_read_failed(snd, chain.offset, sizeof bytes, chain.got))
        return TChainStep::read_failed;
    if (chain.got < sizeof bytes) return TChainStep::end;
    chain.sub = decode_snd_subheader(bytes);
    if (chain.sub.offset_next == 0) return TChainStep::last;
    chain.next = chain.sub.offset_next;
    return TChainStep::sound;
}
