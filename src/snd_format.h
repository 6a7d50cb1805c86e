// The SND container's bytes: the header and sub-header records, their sizes
// and the signature, and the decoders and encoders of the records (on the
// little-endian helpers of byte_order.h). No other file knows where a field lies.
//
// An SND archive is little-endian: a 512-byte header (signature, version,
// stated number of sounds, offset of the first sub-header, comment), then,
// anywhere in the file, a chain of 16-byte sub-headers, each followed by the
// bytes of one sound (a complete WAV file). A sub-header names the offset of
// the next one; 0, or an offset at or beyond the end of the file, ends the
// chain. Every offset is an unsigned 32-bit number, so an archive holds at
// most SND_MOST_BYTES bytes.
//
// The walk of the chain, with its guard against a chain that leads back to
// a sub-header already read, is here too: every command that reads an
// archive walks it by the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "fileio.h"
#include "seen_sets.h"

// The SND header: 512 bytes at offset 0.
constexpr size_t SND_HEADER_SIZE = 512;
constexpr size_t SND_COMMENT_SIZE = 488;
constexpr const char* SND_SIGNATURE = "ElecbyteSnd";
constexpr size_t SND_SIGNATURE_SIZE = 12;  // the signature and a zero byte
// The largest archive that 32-bit offsets address.
constexpr uint64_t SND_MOST_BYTES = 0xFFFFFFFFu;

struct TSndHeader {
    char signature[SND_SIGNATURE_SIZE] = {};  // "ElecbyteSnd" and a zero byte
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

// Whether a decoded header carries the signature.
bool has_snd_signature(const TSndHeader& header);

// The records from their bytes, and back.
TSndHeader decode_snd_header(const unsigned char* bytes);                   // 512 bytes
TSndSubHeader decode_snd_subheader(const unsigned char* bytes);             // 16 bytes
void encode_snd_header(const TSndHeader& header, unsigned char* bytes);     // 512 bytes
void encode_snd_subheader(const TSndSubHeader& sub, unsigned char* bytes);  // 16 bytes

// ---- Opening an archive ----------------------------------------------------------------

// An SND archive open for reading.
struct TSndArchive {
    TFd file;
    TReadWindow snd;        // over `file`
    TSndHeader header;      // decoded from the bytes the file holds, the rest as zeros
    size_t header_got = 0;  // bytes of the header the file holds, at most 512
};

// How opening an archive ended.
enum class TSndOpen {
    opened,       // the header is decoded, with its signature or without
    failed,       // the file could not be opened or its status read (EISDIR for a directory)
    not_regular,  // a device, a FIFO or a socket: only regular files are read
    read_failed,  // the header's read failed
};

// The outcome of snd_open: how it ended, and the error number of a failed
// open or read (0 otherwise).
struct TSndOpened {
    TSndOpen end = TSndOpen::opened;
    int error = 0;
};

// Opens the file `path`, tests that it is a regular file, sets the read
// window over it and reads and decodes its header. Throws std::bad_alloc
// when the read window's memory cannot be had.
TSndOpened snd_open(TSndArchive& archive, const std::string& path);

// The most sounds a walk makes room for when it starts; more sounds grow
// the room as they come.
constexpr size_t SND_MOST_EXPECTED = 1 << 20;

// How many sounds a walk of `archive` makes room for when it starts: the
// header's stated count, but no more than the file can hold (16 bytes a
// sub-header) and no more than SND_MOST_EXPECTED, since the count is only
// what the file claims.
size_t snd_expected_sounds(const TSndArchive& archive);

// Makes room for `expected` records in `records`: a hint only, given up
// without a word when memory is short.
template <typename T>
void reserve_expected(std::vector<T>& records, size_t expected) {
    try {
        records.reserve(expected);
    } catch (const std::bad_alloc&) {
    }
}

// ---- The walk ------------------------------------------------------------------------

// Where a step of the walk left it.
enum class TChainStep {
    sound,        // the sub-header at `offset` is a sound; the next step reads its offset_next
    last,         // its offset_next is 0: the walk ends, and it is no sound
    end,          // fewer than 16 bytes at `offset` (at or beyond the end of the file, or
                  // a sub-header cut short): the walk ends
    loops_back,   // `offset` was read before: the walk ends
    read_failed,  // a read of the sub-header at `offset` failed (the window's
                  // read_error): the walk ends
};

// A walk of the chain of sub-headers.
struct TSndChain {
    uint32_t offset = 0;  // the sub-header of the last step
    uint32_t next = 0;    // where the next step reads
    size_t got = 0;       // bytes of that sub-header the file holds, at most 16
    TSndSubHeader sub;    // that sub-header, when `got` is 16
    TSeenRising offsets_read;
};

// Starts a walk at the header's first offset, with room for `expected`
// sub-headers (a hint: snd_expected_sounds).
void chain_start(TSndChain& chain, const TSndHeader& header, size_t expected);
// Reads the next sub-header through `snd`. Throws std::bad_alloc when the
// offsets read cannot be kept.
TChainStep chain_step(TSndChain& chain, TReadWindow& snd);
