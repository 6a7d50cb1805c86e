// The SND records, decoded from and encoded to their little-endian bytes,
// and the walk of the chain.

#include "snd_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_order.h"

// Converts SND headers and sub-headers between bytes and structs one field at a time, at fixed
// byte positions, so struct padding never matters, and walks the chain of sub-headers. A reader
// starts with snd_open, which fills the window and header that the later steps use. It does not
// check the signature; that is left to the caller, through has_snd_signature. chain_start then
// sets the first offset, and chain_step is called for as long as it returns `sound`.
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
    archive.file = TFd(opened.fd);
    TFileStatus st;
    TOsResult statused = os_file_status(archive.file.fd, st);
    if (!statused.ok()) return TSndOpened{TSndOpen::failed, statused.error};
    if (st.kind == TFileKind::directory) return TSndOpened{TSndOpen::failed, EISDIR};
    if (st.kind != TFileKind::regular) return TSndOpened{TSndOpen::not_regular, 0};
    window_open(archive.snd, archive.file.fd, st.size);

    // A short header reads as if zero-filled.
    TReadAhead head = window_read_ahead(archive.snd, 0, SND_HEADER_SIZE);
    if (head.error != 0) return TSndOpened{TSndOpen::read_failed, head.error};
    unsigned char bytes[SND_HEADER_SIZE] = {};
    archive.header_got = static_cast<size_t>(std::min<uint64_t>(head.available, sizeof bytes));
    if (archive.header_got > 0) std::memcpy(bytes, head.bytes, archive.header_got);
    archive.header = decode_snd_header(bytes);
    return TSndOpened{TSndOpen::opened, 0};
}

size_t snd_expected_sounds(const TSndArchive& archive) {
    // The smallest bound wins: a 1,600-byte file that states 4,000,000,000 sounds gives 1600 / 16
    // = 100.
    return static_cast<size_t>(std::min<uint64_t>(
        {archive.header.nb_sounds, archive.snd.size / SND_SUBHEADER_SIZE, SND_MOST_EXPECTED}));
}

// Needs a chain with an empty `offsets_read`: offsets left from an earlier walk would be taken for
// loops.
void chain_start(TSndChain& chain, const TSndHeader& header, size_t expected) {
    chain.next = header.offset_start;
    seen_reserve(chain.offsets_read, expected);
}

TChainStep chain_step(TSndChain& chain, TReadWindow& snd) {
    chain.offset = chain.next;
    chain.got = 0;
    if (!seen_insert(chain.offsets_read, chain.offset)) return TChainStep::loops_back;
    TReadAhead sub = window_read_ahead(snd, chain.offset, SND_SUBHEADER_SIZE);
    if (sub.error != 0) return TChainStep::read_failed;
    chain.got = static_cast<size_t>(std::min<uint64_t>(sub.available, SND_SUBHEADER_SIZE));
    if (chain.got < SND_SUBHEADER_SIZE) return TChainStep::end;
    chain.sub = decode_snd_subheader(sub.bytes);
    if (chain.sub.offset_next == 0) return TChainStep::last;
    chain.next = chain.sub.offset_next;
    return TChainStep::sound;
}
