// The structure of the compressed sound files the conversion decodes, read
// from their own bytes: Ogg pages (Vorbis, Opus), MPEG audio frames (MP3),
// AIFF chunks and a FLAC stream's STREAMINFO block. A decoder that meets a
// damaged part of a file may skip it, or put silence in its place, and go
// on; the walk tells what the file should give, so that a sound that did
// not decode whole is told from one that did.
//
//     TStreamWalk walk;
//     if (walk_stream(fd, length, TSoundKind::ogg, walk) && !walk.damage.empty()) ...
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"
#include "wav_format.h"

// What a walk found.
struct TStreamWalk {
    // The frames the stream holds by its own counts (the last Ogg page's
    // granule position less Opus's pre-skip, the MPEG frames less the LAME
    // header's delay and padding), when `counted`.
    bool counted = false;
    uint64_t frames = 0;
    // The rate `frames` counts at, when it is not the sound's own: Opus
    // counts at 48000 Hz whatever rate it is decoded at.
    uint32_t frames_rate = 0;
    // A part of the stream is damaged or missing (a checksum that fails,
    // pages or frames lost): one phrase without its full stop, or empty.
    std::string damage;
    // The file ends before the stream does: one phrase, or empty.
    std::string cut;
    // FLAC: the bits per sample of STREAMINFO, or 0.
    unsigned flac_bits = 0;
    // Ogg: the channels stand in the order Vorbis defines (Vorbis, and
    // Opus of mapping family 0 or 1).
    bool vorbis_order = false;
};

// Walks the `length` bytes of `fd` from its start as a file of `kind` (ogg,
// mp3, aiff, flac; nothing for the others). The error of a read that failed
// (EIO when the file ended before its length: it changed).
TOsResult walk_stream(int fd, uint64_t length, TSoundKind kind, TStreamWalk& walk);
