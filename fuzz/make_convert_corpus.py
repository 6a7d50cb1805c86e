#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz_convert target into fuzz/convert_corpus/.

    python3 fuzz/make_convert_corpus.py [directory]

Each seed is one option byte (the bits fuzz_convert.cpp reads: bits 0-2 the
rate, 0 for the sound's own, else 8000, 11025, 16000, 22050, 32000, 44100
or 48000 Hz; bit 3 mono; bits 4-5 the sample size, 8 or 16 for 1 and 2, the
sound's own for 0 and 3; bit 6 convert twice and compare; bit 7 the other
dither seed) followed by a small sound file of one of the kinds halvorn-pack
decodes, a few hundred bytes to a few KB each:

- WAV files built here, from synthesized samples: PCM of 8, 16, 24 and 32
  bits, float of 32 and 64 bits, IMA and Microsoft ADPCM, mu-law, A-law,
  EXTENSIBLE with the PCM and float sub-formats, six channels, odd rates,
  short and padded data, chunks in odd orders;
- ADPCM headers whose block and frame fields disagree with the data (block
  sizes of 0, 1 and 65535, samples per block that overflow, frame counts
  in a fact chunk far past the data, channels 0 and 255), the path where a
  decoder sizes its work from the header;
- FLAC, Ogg Vorbis, Opus, MP3 and AIFF files of a fraction of a second,
  and ADPCM WAV files as an encoder writes them, made from a WAV file of
  the same tone by sox, oggenc, opusenc and lame,
  which must be installed (Debian: sox, vorbis-tools, opus-tools, lame);
  each also cut short, and with a few bytes changed;
- inputs the fuzzer found, rebuilt.

The directory is emptied first, so the corpus is exactly what this script
makes. The encoders are run with fixed settings; their versions may change
the bytes, which does not matter for seeds.
"""

import math
import os
import random
import struct
import subprocess
import sys
import tempfile

RATES = [0, 8000, 11025, 16000, 22050, 32000, 44100, 48000]
MONO = 8
BITS8 = 1 << 4
BITS16 = 2 << 4
TWICE = 64
OTHER_SEED = 128


def rate_bits(rate):
    return RATES.index(rate)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def chunk(tag, body):
    return tag + u32(len(body)) + body + (b"\0" if len(body) % 2 else b"")


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + u32(len(body)) + body


def fmt(code, channels, rate, bits, block=None, extra=None):
    block = block if block is not None else max(1, channels * bits // 8)
    body = (u16(code) + u16(channels) + u32(rate) + u32(rate * block) + u16(block) + u16(bits))
    if extra is not None:
        body += u16(len(extra)) + extra
    return chunk(b"fmt ", body)


def tone(frames, channels, rate, freq=440.0):
    """Samples from -1 to 1, interleaved."""
    out = []
    for i in range(frames):
        v = 0.6 * math.sin(2 * math.pi * freq * i / rate)
        for c in range(channels):
            out.append(v if c % 2 == 0 else -v)
    return out


def pcm(samples, bits):
    if bits == 8:
        return bytes(max(0, min(255, int(round(s * 127)) + 128)) for s in samples)
    top = (1 << (bits - 1)) - 1
    width = bits // 8
    return b"".join(int(round(s * top)).to_bytes(width, "little", signed=True) for s in samples)


def floats(samples, bits):
    return b"".join(struct.pack("<f" if bits == 32 else "<d", s) for s in samples)


def mulaw(samples):
    out = bytearray()
    for s in samples:
        v = int(s * 32124)
        sign = 0x80 if v < 0 else 0
        v = min(abs(v) + 132, 32635)
        exp = max(0, v.bit_length() - 8)
        mant = (v >> (exp + 3)) & 0x0F
        out.append(~(sign | (exp << 4) | mant) & 0xFF)
    return bytes(out)


def alaw(samples):
    out = bytearray()
    for s in samples:
        v = int(s * 32767) >> 3
        sign = 0x80 if v >= 0 else 0
        v = min(abs(v), 0xFFF)
        exp = max(0, v.bit_length() - 5)
        mant = (v >> (exp if exp else 1)) & 0x0F
        out.append(((sign | (exp << 4) | mant) ^ 0x55) & 0xFF)
    return bytes(out)


GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def extensible(sub_code, channels, rate, bits, valid_bits=None, mask=None):
    block = channels * bits // 8
    extra = (u16(valid_bits if valid_bits is not None else bits)
             + u32(mask if mask is not None else (1 << channels) - 1)
             + u16(sub_code) + GUID_TAIL)
    return fmt(0xFFFE, channels, rate, bits, block, extra)


def plain_wavs():
    rng = random.Random(2207)
    t = tone(200, 2, 44100)
    m = tone(200, 1, 22050)
    yield "pcm8-mono", 0, riff(fmt(1, 1, 22050, 8), chunk(b"data", pcm(m, 8)))
    yield "pcm16-stereo-44k-to-22k-mono", rate_bits(22050) | MONO, riff(
        fmt(1, 2, 44100, 16), chunk(b"data", pcm(t, 16)))
    yield "pcm16-stereo-to-8bit", BITS8 | TWICE, riff(fmt(1, 2, 44100, 16),
                                                      chunk(b"data", pcm(t, 16)))
    yield "pcm24-stereo", BITS16, riff(fmt(1, 2, 44100, 24), chunk(b"data", pcm(t, 24)))
    yield "pcm32-stereo-48k", rate_bits(48000), riff(fmt(1, 2, 44100, 32),
                                                     chunk(b"data", pcm(t, 32)))
    yield "float32", rate_bits(11025) | OTHER_SEED, riff(fmt(3, 2, 44100, 32),
                                                         chunk(b"data", floats(t, 32)))
    loud = [3.0 * s for s in t]  # clips when quantized
    yield "float64-clipping", TWICE, riff(fmt(3, 2, 44100, 64), chunk(b"data", floats(loud, 64)))
    yield "mulaw", rate_bits(8000), riff(fmt(7, 1, 8000, 8, extra=b""),
                                         chunk(b"fact", u32(200)), chunk(b"data", mulaw(m)))
    yield "alaw", MONO, riff(fmt(6, 1, 8000, 8, extra=b""), chunk(b"fact", u32(200)),
                             chunk(b"data", alaw(m)))
    yield "extensible-pcm16", 0, riff(extensible(1, 2, 44100, 16), chunk(b"data", pcm(t, 16)))
    yield "extensible-pcm24-valid20", rate_bits(22050), riff(
        extensible(1, 2, 48000, 24, valid_bits=20), chunk(b"data", pcm(t, 24)))
    yield "extensible-float", MONO, riff(extensible(3, 2, 44100, 32),
                                         chunk(b"data", floats(t, 32)))
    six = tone(64, 6, 48000)
    yield "extensible-six-channels", TWICE, riff(extensible(1, 6, 48000, 16, mask=0x3F),
                                                 chunk(b"data", pcm(six, 16)))
    yield "six-channels-plain", MONO | BITS8, riff(fmt(1, 6, 48000, 16),
                                                   chunk(b"data", pcm(six, 16)))
    yield "rate-96k", 0, riff(fmt(1, 1, 96000, 16), chunk(b"data", pcm(tone(300, 1, 96000), 16)))
    yield "rate-4000", 0, riff(fmt(1, 1, 4000, 8), chunk(b"data", pcm(tone(40, 1, 4000), 8)))
    yield "rate-1", rate_bits(8000), riff(fmt(1, 1, 1, 16), chunk(b"data", pcm(m[:16], 16)))
    yield "short-sound", 0, riff(fmt(1, 1, 22050, 8), chunk(b"data", pcm(m[:10], 8)))
    yield "odd-data", BITS16, riff(fmt(1, 1, 22050, 8), chunk(b"data", pcm(m[:51], 8)))
    yield "list-before-fmt", rate_bits(16000), riff(
        chunk(b"LIST", b"INFOISFT" + u32(4) + b"abc\0"), fmt(1, 1, 22050, 16),
        chunk(b"data", pcm(m, 16)))
    yield "data-before-fmt", 0, riff(chunk(b"data", pcm(m, 16)), fmt(1, 1, 22050, 16))
    yield "data-size-huge", MONO, riff(fmt(1, 2, 44100, 16)) + b"data" + u32(0xFFFFFFF0) + \
        pcm(t, 16)
    yield "data-size-zero", 0, riff(fmt(1, 2, 44100, 16), chunk(b"data", b""))
    yield "no-data", 0, riff(fmt(1, 2, 44100, 16))
    yield "random-samples", rate_bits(32000), riff(fmt(1, 2, 44100, 16),
                                                   chunk(b"data", rng.randbytes(800)))
    yield "pcm12-in-16", 0, riff(fmt(1, 1, 22050, 12, block=2), chunk(b"data", pcm(m, 16)))


def ima_block(channels, block, rng):
    """One IMA ADPCM block of `block` bytes: a header of 4 bytes a channel
    (first sample, step index), then nibbles."""
    out = bytearray()
    for _ in range(channels):
        out += u16(rng.randrange(-2000, 2000)) + bytes([rng.randrange(0, 60), 0])
    out += rng.randbytes(max(0, block - len(out)))
    return bytes(out[:block])


def ima(channels, rate, block, spb=None, blocks=2, fact=None, data=None, rng=None):
    rng = rng or random.Random(7)
    if spb is None:
        spb = (block - 4 * channels) * 8 // (4 * channels) + 1
    if data is None:
        data = b"".join(ima_block(channels, block, rng) for _ in range(blocks))
    chunks = [fmt(0x11, channels, rate, 4, block, u16(spb))]
    if fact is not None:
        chunks.append(chunk(b"fact", u32(fact)))
    chunks.append(chunk(b"data", data))
    return riff(*chunks)


MS_COEFS = [(256, 0), (512, -256), (0, 0), (192, 64), (240, 0), (460, -208), (392, -232)]


def ms(channels, rate, block, spb=None, blocks=2, coefs=MS_COEFS, num_coef=None, fact=None,
       data=None, rng=None):
    rng = rng or random.Random(11)
    if spb is None:
        spb = (block - 7 * channels) * 8 // (4 * channels) + 2
    extra = u16(spb) + u16(len(coefs) if num_coef is None else num_coef)
    extra += b"".join(u16(a) + u16(b) for a, b in coefs)
    if data is None:
        one = bytearray()
        for _ in range(blocks):
            b = bytearray()
            b += bytes(rng.randrange(0, len(coefs) or 1) for _ in range(channels))
            b += b"".join(u16(rng.randrange(16, 2000)) for _ in range(channels))
            b += b"".join(u16(rng.randrange(-3000, 3000)) for _ in range(2 * channels))
            b += rng.randbytes(max(0, block - len(b)))
            one += b[:block]
        data = bytes(one)
    chunks = [fmt(2, channels, rate, 4, block, extra)]
    if fact is not None:
        chunks.append(chunk(b"fact", u32(fact)))
    chunks.append(chunk(b"data", data))
    return riff(*chunks)


def adpcm_wavs():
    yield "ima-mono", rate_bits(11025), ima(1, 22050, 256, fact=1010)
    yield "ima-stereo", MONO, ima(2, 44100, 512, fact=1017)
    yield "ima-no-fact", 0, ima(1, 8000, 64, blocks=5)
    yield "ima-block-zero", 0, ima(1, 22050, 0, spb=505, data=bytes(512))
    yield "ima-block-one", 0, ima(1, 22050, 1, spb=505, data=bytes(512))
    yield "ima-block-max", 0, ima(1, 22050, 0xFFFF, spb=505, data=random.Random(5).randbytes(512))
    yield "ima-spb-zero", 0, ima(1, 22050, 256, spb=0)
    yield "ima-spb-max", rate_bits(8000), ima(1, 22050, 256, spb=0xFFFF, blocks=4)
    yield "ima-spb-max-stereo", MONO, ima(2, 44100, 16, spb=0xFFFF, blocks=40)
    yield "ima-spb-disagrees", 0, ima(1, 22050, 256, spb=1000)
    yield "ima-fact-huge", 0, ima(1, 22050, 256, fact=0xFFFFFFFF)
    yield "ima-fact-past-data", TWICE, ima(1, 22050, 256, fact=0x7FFFFFFF)
    yield "ima-channels-zero", 0, ima(0, 22050, 256, spb=505)
    yield "ima-channels-255", 0, ima(255, 22050, 2040, spb=3, blocks=1)
    yield "ima-partial-block", 0, ima(1, 22050, 256)[:-100]
    yield "ima-data-size-huge", 0, ima(1, 22050, 256).replace(b"data" + u32(512),
                                                              b"data" + u32(0xFFFFFF00))
    yield "ima-bits-3", 0, ima(1, 22050, 256).replace(u16(256) + u16(4), u16(256) + u16(3))
    yield "ms-mono", rate_bits(22050), ms(1, 22050, 256, fact=1000)
    yield "ms-stereo", MONO | TWICE, ms(2, 44100, 512, fact=1000)
    yield "ms-block-zero", 0, ms(1, 22050, 0, spb=500, data=bytes(512))
    yield "ms-spb-max", 0, ms(1, 22050, 256, spb=0xFFFF, blocks=3)
    yield "ms-spb-zero", 0, ms(2, 22050, 256, spb=0)
    yield "ms-num-coef-zero", 0, ms(1, 22050, 256, coefs=[], num_coef=0)
    yield "ms-num-coef-past-fmt", 0, ms(1, 22050, 256, num_coef=255)
    yield "ms-fact-huge", 0, ms(1, 22050, 256, fact=0xFFFFFFFF)
    yield "ms-predictor-past-coefs", 0, ms(1, 22050, 64, coefs=MS_COEFS[:2],
                                           data=b"\x07" + bytes(63))


def run_encoder(cmd):
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("make_convert_corpus.py: %s failed: %s"
                 % (" ".join(cmd), r.stderr.decode(errors="replace").strip()))


def encoded(tmp):
    """Files of the other kinds, made from one small WAV file by the encoders."""
    src = os.path.join(tmp, "tone.wav")
    with open(src, "wb") as f:
        f.write(riff(fmt(1, 2, 44100, 16), chunk(b"data", pcm(tone(2205, 2, 44100), 16))))
    mono = os.path.join(tmp, "tone-mono.wav")
    with open(mono, "wb") as f:
        f.write(riff(fmt(1, 1, 22050, 16), chunk(b"data", pcm(tone(1102, 1, 22050), 16))))
    made = [
        ("flac", ["sox", src, os.path.join(tmp, "a.flac")], "a.flac", rate_bits(22050) | MONO),
        ("flac-24bit-48k", ["sox", src, "-b", "24", "-r", "48000",
                            os.path.join(tmp, "b.flac")], "b.flac", 0),
        ("ima-by-sox", ["sox", mono, "-e", "ima-adpcm", os.path.join(tmp, "ima.wav")], "ima.wav",
         rate_bits(8000)),
        ("ms-adpcm-by-sox", ["sox", src, "-e", "ms-adpcm", os.path.join(tmp, "ms.wav")], "ms.wav",
         MONO),
        ("aiff", ["sox", src, os.path.join(tmp, "a.aiff")], "a.aiff", rate_bits(11025)),
        ("aifc-sowt", ["sox", mono, "-e", "signed", os.path.join(tmp, "a.aifc")], "a.aifc", 0),
        ("ogg-vorbis", ["oggenc", "-Q", "-q", "0", "--serial", "1", "-o",
                        os.path.join(tmp, "a.ogg"), mono], "a.ogg", MONO),
        ("opus", ["opusenc", "--quiet", "--bitrate", "16", "--serial", "1", mono,
                  os.path.join(tmp, "a.opus")], "a.opus", rate_bits(22050)),
        ("mp3", ["lame", "--quiet", "-b", "32", "--resample", "22.05", mono,
                 os.path.join(tmp, "a.mp3")], "a.mp3", MONO),
        ("mp3-no-xing", ["lame", "--quiet", "-t", "-b", "32", mono, os.path.join(tmp, "b.mp3")],
         "b.mp3", rate_bits(8000)),
    ]
    for name, cmd, out, opts in made:
        run_encoder(cmd)
        with open(os.path.join(tmp, out), "rb") as f:
            data = f.read()
        yield name, opts, data
        # Cut short in the middle, and with bytes changed after the headers.
        yield name + "-cut", opts, data[:len(data) // 2]
        rng = random.Random(name)
        hurt = bytearray(data)
        for _ in range(8):
            at = rng.randrange(len(hurt) // 4, len(hurt))
            hurt[at] ^= 1 << rng.randrange(8)
        yield name + "-flipped", opts | TWICE, bytes(hurt)


def other():
    yield "empty", 0, b""
    yield "garbage", 0, random.Random(3).randbytes(300)
    yield "ogg-signature-only", 0, b"OggS" + bytes(60)
    yield "flac-signature-only", 0, b"fLaC" + bytes(40)
    yield "id3-only", 0, b"ID3\x04\x00\x00\x00\x00\x00\x10" + bytes(16)
    yield "form-aiff-empty", 0, b"FORM" + u32(4)[::-1] + b"AIFF"


def found():
    """Inputs that the fuzzer found, rebuilt here."""
    t = tone(200, 2, 44100)
    # libsndfile reads on past the RIFF's end and takes the last data chunk;
    # the sound is the first one, 200 frames, not the 128 after the end.
    yield "data-chunk-past-riff-end", 0, riff(fmt(1, 2, 44100, 16), chunk(b"data", pcm(t, 16))) + \
        chunk(b"data", pcm(t[:256], 16))
    # A data chunk that claims more than the file holds, with what looks like
    # a data chunk's header in its samples: libsndfile, where its seek past
    # the end fails, decodes the 82 bytes after that header; the sound is the
    # 90 after the first one.
    m = tone(82, 1, 8000)
    yield "data-chunk-cut-holding-a-header", 0, riff(fmt(1, 1, 4000, 8)) + b"data" + \
        u32(524289) + b"data" + u32(0x4C46A028) + pcm(m, 8)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "convert_corpus")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    with tempfile.TemporaryDirectory() as tmp:
        seeds = list(plain_wavs()) + list(adpcm_wavs()) + list(encoded(tmp)) + list(other()) + \
            list(found())
    for i, (name, opts, data) in enumerate(seeds, 1):
        if len(data) > 16000:
            sys.exit("make_convert_corpus.py: seed %s has %d bytes" % (name, len(data)))
        with open(os.path.join(out, "%02d-%s" % (i, name)), "wb") as f:
            f.write(bytes([opts]) + data)


if __name__ == "__main__":
    main()
