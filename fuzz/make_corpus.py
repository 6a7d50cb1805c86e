#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz_snd target into fuzz/corpus/.

    python3 fuzz/make_corpus.py [directory]

Each seed is one option byte (the bits fuzz_snd.cpp reads: 1 -i, 2 -d,
4 -s, 8 -f, 16 -e, 32 -p, 64 -o, 128 -w) followed by a small SND archive
built here from synthesized data: well-formed archives of a few sounds and
the shapes that stress the walk (loops, overlaps, offsets at and past the
end, huge lengths, repeated and colliding names, odd WAV headers). The
directory is emptied first, so the corpus is exactly what this script makes.
"""

import os
import struct
import sys

I, D, S, F, E, P, O, W = 1, 2, 4, 8, 16, 32, 64, 128
ALL = 0xFF

HEADER_SIZE = 512
SUB_SIZE = 16


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def wav(samples=b"\x80" * 40, code=1, channels=1, rate=8000, bits=8, riff_size=None, fmt_size=16,
        riff=b"RIFF", wave=b"WAVE", fmt=b"fmt "):
    """A RIFF/WAVE file with a fmt chunk and a data chunk."""
    block = max(1, channels * bits // 8) & 0xFFFF
    body = (wave + fmt + u32(fmt_size) + u16(code) + u16(channels) + u32(rate) +
            u32(rate * block) + u16(block) + u16(bits) + b"data" + u32(len(samples)) + samples)
    size = len(body) if riff_size is None else riff_size
    return riff + u32(size) + body


def tone(n=64, period=8):
    """8-bit samples of a square wave."""
    return bytes(0xC0 if (i // period) % 2 else 0x40 for i in range(n))


def header(offset_start=HEADER_SIZE, nb_sounds=0, version=(1, 0), comment=b"",
           signature=b"ElecbyteSnd\0"):
    h = signature[:12].ljust(12, b"\0") + u16(version[0]) + u16(version[1]) + u32(nb_sounds)
    h += u32(offset_start) + comment[:488].ljust(488, b"\0")
    return h


def sub(offset_next, file_length, group, sample):
    return u32(offset_next) + u32(file_length) + u32(group) + u32(sample)


def archive(sounds, last_next_zero=False, nb_sounds=None, **kw):
    """The usual layout: header, then each sub-header followed by its data;
    the last offset_next is the file size (or a final zero sub-header)."""
    count = len(sounds) if nb_sounds is None else nb_sounds
    out = bytearray(header(nb_sounds=count, **kw))
    total = HEADER_SIZE + sum(SUB_SIZE + len(d) for _, _, d in sounds)
    if last_next_zero:
        total += SUB_SIZE
    for i, (g, s, d) in enumerate(sounds):
        nxt = len(out) + SUB_SIZE + len(d)
        if i + 1 == len(sounds) and not last_next_zero:
            nxt = total
        out += sub(nxt, len(d), g, s) + d
    if last_next_zero:
        out += sub(0, 0, 0, 0)
    return bytes(out)


def raw(*parts):
    return b"".join(parts)


def seeds():
    w = wav(tone())
    three = [(0, 0, w), (0, 1, wav(tone(48, 4), bits=8)), (1, 0, wav(tone(32), channels=2))]
    yield "plain-three-sounds", I | O | W, archive(three)
    yield "all-options", ALL, archive(three, comment=b"Made for testing\nSecond line")
    yield "no-options", 0, archive(three)
    yield "list-only-sorted", S | F | O | W, archive([(2, 5, w), (2, 1, w), (1, 9, w)])
    yield "subdir-absolute", I | D | P | O | W, archive(three)
    yield "last-next-zero", I | D | O | W, archive(three, last_next_zero=True)
    yield "empty-chain", E | O | W, archive([], comment=b"   ")
    yield "only-signature", O | W, b"ElecbyteSnd"
    yield "bad-signature", O | W, header(signature=b"ElecbyteSndX") + sub(0, 0, 0, 0)
    yield "not-snd", I | O | W, b"RIFF\0\0\0\0WAVE"
    yield "version-256-256", I | F | O | W, archive(three, version=(256, 256))
    yield "nb-sounds-wrong", O | W | E, archive(three, nb_sounds=0xFFFFFFFF)
    yield "comment-lines", O | W, archive([(0, 0, w)], comment=b"\n\nA\r\n\nB\n\n")
    yield "comment-full", O | W, archive([(0, 0, w)], comment=b"C" * 488)
    yield "duplicates", I | S | O | W, archive(
        [(1, 5, w), (1, 2, w), (1, 9, w), (0, 7, w), (1, 2, w), (1, 2, w)])
    yield "colliding-names", I | O | W, archive(
        [(123456, 7890, w), (12345, 607890, w), (0xFFFFFFFF, 0xFFFFFFFF, w),
         (0x80000000, 1, w)])
    # Chains that loop: onto itself, onto the first sub-header, two steps back.
    a = HEADER_SIZE
    yield "loop-self", I | O | W, raw(header(a), sub(a, 4, 1, 1), b"abcd")
    yield "loop-first", I | D | O | W, raw(header(a), sub(a + 20, 4, 1, 1), b"abcd",
                                           sub(a + 40, 4, 1, 2), b"efgh", sub(a, 4, 1, 3),
                                           b"ijkl")
    yield "loop-header", I | O | W, raw(header(0, version=(0, 0)))
    # Sub-headers that overlap the data of the one before, and data that
    # runs over the next sub-header.
    yield "overlap", I | F | O | W, raw(header(a), sub(a + 8, 32, 3, 3), u32(a + 24),
                                        u32(0xFFFFFFFF), u32(4), u32(4), b"RIFF----WAVEfmt ")
    yield "start-past-end", I | O | W, header(0xFFFFFFF0)
    yield "start-at-end", I | O | W, header(HEADER_SIZE)
    yield "start-before-end", I | O | W, raw(header(HEADER_SIZE), b"\x01" * 15)
    yield "next-past-end", I | O | W, raw(header(a), sub(0x80000000, 4, 0, 0), b"wxyz")
    yield "subheader-at-end", I | O | W, raw(header(a), sub(a + 16, 0, 0, 0))
    yield "length-huge", I | F | O | W, raw(header(a), sub(a + 16 + 60, 0xFFFFFFFF, 0, 0),
                                            wav(tone(16)), sub(a, 0, 0, 1))
    yield "length-zero", I | O | W, raw(header(a), sub(a + 16, 0, 7, 7), sub(0, 0, 0, 0))
    yield "truncated", I | F | O | W, archive(three)[:HEADER_SIZE + 16 + 30]
    yield "cut-header", I | O | W, archive(three)[:300]
    # WAV headers for the format descriptions.
    odd = [
        (0, 0, wav(tone(16), riff_size=124, fmt_size=16, rate=100)),
        (0, 1, wav(tone(16), channels=0)),
        (0, 2, wav(tone(16), channels=0xFFFF, bits=0xFFFF, rate=0x80000000, code=0xFFFF)),
        (0, 3, wav(tone(16), riff=b"RIFX")),
        (0, 4, wav(tone(16), code=7)),
        (0, 5, wav(tone(16), code=85, riff_size=0)),
        (0, 6, b"RIFF"),
        (0, 7, b""),
    ]
    yield "formats", I | F | O | W, archive(odd)
    yield "formats-stdout", F | E, archive(odd)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    for i, (name, opts, data) in enumerate(seeds(), 1):
        with open(os.path.join(out, "%02d-%s" % (i, name)), "wb") as f:
            f.write(bytes([opts]) + data)


if __name__ == "__main__":
    main()
