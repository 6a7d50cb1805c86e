// The SND archive's bytes on their way out while halvorn-pack appends its
// entries: the output buffer and its flush, the test of the room left in
// the buffer before it must be flushed, and the appending of one entry (its
// sub-header, then a WAV file as it is or a converted sound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "convert.h"
#include "fileio.h"
#include "listing.h"
#include "wav_format.h"

// WAV files up to PACK_SMALL_WAV bytes go through the archive's output
// buffer of PACK_BUFFER_SIZE bytes; longer ones are copied by the kernel
// where it can.
constexpr size_t PACK_SMALL_WAV = 1 << 19;
constexpr size_t PACK_BUFFER_SIZE = 1 << 20;

// The archive's bytes on their way out: small records and WAV files gather
// in the buffer, which is written when full.
struct TArchiveWriter {
    int fd = -1;
    std::vector<unsigned char> buffer;
    size_t used = 0;
    uint64_t size = 0;  // bytes of the archive so far, buffered ones included
};

// Writes what the buffer holds and empties it.
TOsResult writer_flush(TArchiveWriter& w);

// Whether `length` bytes of a WAV file fit in the writer's buffer behind
// its sub-header, so that they can be appended without flushing the buffer
// first. The preparation reads a small file straight into that place when
// this holds, and append_wav flushes first exactly when it does not: the
// two must agree, or the bytes land in the wrong place.
bool fits_unflushed(const TArchiveWriter& w, uint64_t length);

// What went wrong with one WAV file.
enum class TWavFailure { none, read, not_regular, changed, too_large, write };

// The outcome of a step with one WAV file: what went wrong, and for `read`
// and `write` the error number of the call that failed.
struct TWavOutcome {
    TWavFailure failure = TWavFailure::none;
    int error = 0;
    bool ok() const { return failure == TWavFailure::none; }
};

// Whether a WAV file of status `st` can follow `size` bytes of archive;
// `next` receives the archive's size with it. A directory fails to be read
// (EISDIR).
TWavOutcome check_wav_stat(const TFileStatus& st, uint64_t size, uint64_t& next);

// A WAV file of the listing, opened, and what was learnt of it on the way.
struct TOpenedWav {
    TFd fd;                             // -1 when it could not be opened
    int open_error = 0;                 // then the error number of the open
    std::optional<TFileStatus> status;  // its status, once taken
    // A small regular file read whole already, into the archive's buffer
    // where its bytes go (behind the room for its sub-header): the bytes that
    // came, -1 when the read failed (its error number in read_error).
    std::optional<ssize_t> read;
    int read_error = 0;
    // Else its first bytes (PREPARED_HEAD at most, prepare.h) when they were read: the
    // whole of a small file, which is then read only once.
    std::vector<unsigned char> head;
};

// Appends one entry: its sub-header and the WAV file's bytes. With
// `findings`, the WAV file's chunks are checked too, from the bytes just
// read when they are at hand; the problems go to `findings`.
TWavOutcome append_wav(TArchiveWriter& w, const TListingEntry& entry, const TOpenedWav& wav,
                       std::vector<TFinding>* findings);

// Appends a converted sound: its sub-header and its WAV file.
TWavOutcome append_converted(TArchiveWriter& w, const TListingEntry& entry,
                             const TConvertedSound& sound);
