// The appending of halvorn-pack's entries to the archive: each sub-header
// and small file goes into the output buffer, which is written out when
// the next one does not fit; a long file is copied straight to the
// archive, by the kernel where it can.

#include "archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "snd_format.h"

TOsResult writer_flush(TArchiveWriter& w) {
    TOsResult written = os_write_all(w.fd, w.buffer.data(), w.used);
    // The archive is synced before it is named: its bytes start for the disk now.
    if (written.ok() && w.used != 0) os_start_writeback(w.fd, w.size - w.used, w.used);
    w.used = 0;
    return written;
}

namespace {

TWavOutcome failed(TWavFailure failure, int error = 0) { return TWavOutcome{failure, error}; }

// Whether `length` bytes fit behind the next sub-header in what is left of
// the buffer.
bool room_behind_subheader(const TArchiveWriter& w, uint64_t length) {
    return w.buffer.size() - w.used >= SND_SUBHEADER_SIZE + length;
}

// Flushes the buffer unless `length` bytes fit behind the next sub-header.
TWavOutcome make_room(TArchiveWriter& w, bool fits) {
    if (fits) return TWavOutcome();
    TOsResult flushed = writer_flush(w);
    return flushed.ok() ? TWavOutcome() : failed(TWavFailure::write, flushed.error);
}

// Puts the sub-header of an entry of `length` bytes, which ends the archive
// at `next`, into the buffer (which has room for it).
void put_subheader(TArchiveWriter& w, const TListingEntry& entry, uint64_t length, uint64_t next) {
    TSndSubHeader sub;
    sub.offset_next = static_cast<uint32_t>(next);
    sub.file_length = static_cast<uint32_t>(length);
    sub.group = entry.group;
    sub.sample = entry.sample;
    encode_snd_subheader(sub, w.buffer.data() + w.used);
    w.used += SND_SUBHEADER_SIZE;
}

// Puts the small WAV file `wav` of `length` bytes into the buffer behind its
// sub-header: it was read there already, or its head holds all of it, or it
// is read now.
TWavOutcome put_small_wav(TArchiveWriter& w, const TOpenedWav& wav, uint64_t length) {
    unsigned char* bytes = w.buffer.data() + w.used;
    if (wav.read) {
        // Read already, in place: the buffer was not flushed since.
        if (*wav.read < 0) return failed(TWavFailure::read, wav.read_error);
        if (static_cast<uint64_t>(*wav.read) < length) return failed(TWavFailure::changed);
    } else if (wav.head.size() == length) {
        if (length > 0) std::memcpy(bytes, wav.head.data(), wav.head.size());
    } else {
        TOsTransfer got = os_read_exact(wav.fd.fd, bytes, static_cast<size_t>(length));
        if (got.error != 0) return failed(TWavFailure::read, got.error);
        if (got.count < length) return failed(TWavFailure::changed);
    }
    w.used += static_cast<size_t>(length);
    return TWavOutcome();
}

// Copies `length` bytes of `fd` to the archive behind the flushed buffer;
// `ended_early` is the failure of an input that ends before them.
TWavOutcome copy_to_archive(TArchiveWriter& w, int fd, uint64_t length, TWavFailure ended_early) {
    TOsResult flushed = writer_flush(w);
    if (!flushed.ok()) return failed(TWavFailure::write, flushed.error);
    TCopied copied = copy_range(fd, 0, length, w.fd, w.buffer.data(), w.buffer.size());
    switch (copied.end) {
        case TCopy::done: break;
        case TCopy::end_of_input: return failed(ended_early, copied.error);
        case TCopy::read_failed: return failed(TWavFailure::read, copied.error);
        case TCopy::write_failed: return failed(TWavFailure::write, copied.error);
    }
    return TWavOutcome();
}

// Checks the chunks of the WAV file just appended, when `findings` asks
// for it: from the `head_length` bytes at `head` where they are at hand.
TWavOutcome check_appended(const TOpenedWav& wav, uint64_t length, const unsigned char* head,
                           size_t head_length, std::vector<TFinding>* findings) {
    if (!findings) return TWavOutcome();
    TWavFacts facts;
    TOsResult checked = check_wave(wav.fd.fd, 0, length, head, head_length, facts, *findings);
    return checked.ok() ? TWavOutcome() : failed(TWavFailure::read, checked.error);
}

}  // namespace

bool fits_unflushed(const TArchiveWriter& w, uint64_t length) {
    return length <= PACK_SMALL_WAV && room_behind_subheader(w, length);
}

TWavOutcome check_wav_stat(const TFileStatus& st, uint64_t size, uint64_t& next) {
    if (st.kind == TFileKind::directory) return failed(TWavFailure::read, EISDIR);
    if (st.kind != TFileKind::regular) return failed(TWavFailure::not_regular);
    uint64_t length = st.size;
    next = size + SND_SUBHEADER_SIZE + length;
    if (length > SND_MOST_BYTES || next > SND_MOST_BYTES) return failed(TWavFailure::too_large);
    return TWavOutcome();
}

TWavOutcome append_wav(TArchiveWriter& w, const TListingEntry& entry, const TOpenedWav& wav,
                       std::vector<TFinding>* findings) {
    TFileStatus st;
    if (wav.status) {
        st = *wav.status;
    } else {
        TOsResult status = os_file_status(wav.fd.fd, st);
        if (!status.ok()) return failed(TWavFailure::read, status.error);
    }
    uint64_t next = 0;
    TWavOutcome outcome = check_wav_stat(st, w.size, next);
    uint64_t length = st.size;
    // A small file goes into the buffer behind its sub-header, a long one
    // behind the flushed buffer: either way the sub-header needs its room.
    bool small = length <= PACK_SMALL_WAV;
    if (outcome.ok()) outcome = make_room(w, fits_unflushed(w, small ? length : 0));
    if (!outcome.ok()) return outcome;
    put_subheader(w, entry, length, next);
    if (small) {
        const unsigned char* bytes = w.buffer.data() + w.used;
        outcome = put_small_wav(w, wav, length);
        if (outcome.ok())
            outcome = check_appended(wav, length, bytes, static_cast<size_t>(length), findings);
    } else {
        outcome = copy_to_archive(w, wav.fd.fd, length, TWavFailure::changed);
        if (outcome.ok()) outcome = check_appended(wav, length, nullptr, 0, findings);
    }
    if (outcome.ok()) w.size = next;
    return outcome;
}

TWavOutcome append_converted(TArchiveWriter& w, const TListingEntry& entry,
                             const TConvertedSound& sound) {
    uint64_t next = w.size + SND_SUBHEADER_SIZE + sound.size;
    if (next > SND_MOST_BYTES) return failed(TWavFailure::too_large);
    // A sound held in memory goes into the buffer behind its sub-header when
    // it fits in an empty buffer; else (it may be as large as the buffer) it
    // is written behind the flushed buffer, as a spilled one is copied there.
    const std::vector<unsigned char>& bytes = sound.bytes;
    bool buffered = sound.spill.fd < 0 && SND_SUBHEADER_SIZE + bytes.size() <= w.buffer.size();
    TWavOutcome outcome = make_room(w, room_behind_subheader(w, buffered ? bytes.size() : 0));
    if (!outcome.ok()) return outcome;
    put_subheader(w, entry, sound.size, next);
    if (buffered) {
        if (!bytes.empty()) std::memcpy(w.buffer.data() + w.used, bytes.data(), bytes.size());
        w.used += bytes.size();
    } else if (sound.spill.fd < 0) {
        TOsResult flushed = writer_flush(w);
        if (flushed.ok()) flushed = os_write_all(w.fd, bytes.data(), bytes.size());
        if (!flushed.ok()) return failed(TWavFailure::write, flushed.error);
    } else {
        // The temporary file is as long as the sound: one that ends early failed to be read.
        outcome = copy_to_archive(w, sound.spill.fd, sound.size, TWavFailure::read);
        if (!outcome.ok()) return outcome;
    }
    w.size = next;
    return TWavOutcome();
}
