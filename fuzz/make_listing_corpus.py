#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz_listing target into fuzz/listing_corpus/.

    python3 fuzz/make_listing_corpus.py [directory]

Each seed is one mode byte (bit 0: pack the listing too, see
fuzz_listing.cpp) followed by a listing text: listings as halvorn writes
them (plain, with -d, -p, -f and -e lines, with comments), and the shapes
that stress the parser (numbers at and past their limits, missing lines,
zero bytes, comments at and past 488 bytes, summaries that repeat or break
off, CR LF line ends, no final line feed, blank lines and blanks around
numbers, repeated numbers, a WAV file and a zero byte in the first line),
and the encodings Windows saves text in (the UTF-16 form of modes 2 and 6,
UTF-16 files as they are, a UTF-8 byte order mark, names in Latin-1). The
directory is emptied first, so the corpus is exactly what this script
makes.
"""

import os
import sys

PARSE, PACK = 0, 1
UTF16, BIG_ENDIAN = 2, 4


def entries(rows, prefix=""):
    """Path, group and sample lines; numbers printed as halvorn prints them."""
    out = []
    for name, group, sample in rows:
        out += [prefix + name, str(group), str(sample)]
    return out


def summary(version="1.0", count=None, comment=(), end=True):
    lines = ["; ElecbyteSnd " + version, "; %s sounds" % count]
    lines += ["; " + c for c in comment]
    if end:
        lines.append("; End of output text")
    return lines


def text(lines, final_newline=True, eol="\n"):
    body = eol.join(lines)
    return (body + eol if final_newline else body).encode("latin-1")


THREE = [("0000500001.wav", 5, 1), ("-000100002.wav", -1, 2), ("x00003.wav", 5, 1)]


def listing(rows=THREE, archive="voices.snd", prefix="", **kw):
    return [archive] + entries(rows, prefix) + summary(count=kw.pop("count", len(rows)), **kw)


def seeds():
    yield "plain", PACK, text(listing())
    yield "plain-parse", PARSE, text(listing())
    yield "subdir", PARSE, text(listing(archive="voices/voices.snd", prefix="voices/"))
    yield "absolute", PARSE, text(listing(archive="/tmp/a/voices.snd", prefix="/tmp/a/"))
    yield "comment", PACK, text(listing(version="2.7", comment=["Voices", "of the cast"]))
    yield "no-summary", PACK, text(["voices.snd"] + entries(THREE))
    yield "no-entries", PACK, text(["empty.snd"] + summary(count=0, comment=["none"]))
    yield "formats", PACK, text(
        ["voices.snd", "; ~ PCM, 8 bits, mono, 8000 Hz"] + entries(THREE[:1]) +
        ["; Not a valid WAV file"] + entries(THREE[1:2]) + summary(count=2))
    yield "details", PARSE, text(
        ["voices.snd"] + entries(THREE) +
        ["; /tmp/a/voices.snd", "; Extracted with Halvorn version 0.1",
         "; 2024-01-01 00:00:00 UTC", "; With the following option(s):",
         ";\t- Create WAV files", ";"] + summary(count=3))
    yield "limits", PACK, text(listing(
        [("a.wav", -2147483648, 4294967295), ("b.wav", 2147483647, 0), ("c.wav", -0, 0)],
        version="65535.65535", count=4294967295))
    yield "group-too-low", PARSE, text(listing([("a.wav", -2147483649, 0)]))
    yield "sample-too-high", PARSE, text(listing([("a.wav", 0, 4294967296)]))
    yield "version-too-high", PARSE, text(listing(version="65536.0"))
    yield "count-too-high", PARSE, text(listing(count=4294967296))
    yield "malformed-numbers", PARSE, text(listing([("a.wav", "+1", "1 ")]))
    yield "leading-zeros", PACK, text(listing([("a.wav", "007", "-0008")], version="01.002"))
    yield "empty-group", PARSE, text(["voices.snd", "a.wav", "", "1"])
    yield "missing-sample", PARSE, text(["voices.snd", "a.wav", "1"])
    yield "missing-group", PARSE, text(["voices.snd", "a.wav"], final_newline=False)
    yield "empty", PARSE, b""
    yield "only-comments", PARSE, text([";", "; x"])
    yield "empty-archive", PARSE, text(["", "a.wav", "1", "1"])
    yield "empty-path", PARSE, text(["voices.snd", "", "1", "1"])
    yield "zero-in-path", PACK, text(["voices.snd", "a\0.wav", "1", "1"])
    yield "zero-in-archive", PARSE, text(["voi\0ces.snd"])
    yield "zero-in-comment", PARSE, text(listing(comment=["a\0b"]))
    yield "comment-488", PACK, text(listing(comment=["C" * 243, "D" * 244]))
    yield "comment-489", PARSE, text(listing(comment=["C" * 489]))
    yield "comment-spaces", PACK, text(listing(comment=[" " * 488]))
    yield "comment-empty-lines", PACK, text(listing(comment=["", "a", "", "", "b", ""]))
    yield "comment-odd-lines", PARSE, text(
        listing(comment=["ElecbyteSnd 3.3", "3 sounds", "End of output text", "x"]) +
        [";no space", "; after the end"])
    yield "missing-end", PARSE, text(listing(end=False))
    yield "summary-twice", PARSE, text(listing(count=3) + summary("9.9", 1, ["second"]))
    yield "version-without-count", PARSE, text(
        ["voices.snd"] + entries(THREE) + ["; ElecbyteSnd 4.4", "; x", "; End of output text"])
    yield "comments-between", PACK, text(
        ["; head", "voices.snd", ";", "a.wav", "; mid", "1", ";;", "2", "b.wav", "3", "4"] +
        summary(count=2))
    yield "crlf", PARSE, text(listing(), eol="\r\n")
    yield "no-final-newline", PACK, text(listing(), final_newline=False)
    yield "listing-as-wav", PACK, text(["out.snd", "l.txt", "1", "2", "a.wav", "3", "4"])
    yield "dot-paths", PACK, text(["voices.snd", ".", "0", "0", "..", "0", "1"])
    yield "repeated-wav", PACK, text(listing([("a.wav", 1, 1)] * 4))
    yield "blank-lines", PACK, text(
        ["", " \t", "voices.snd", "a.wav", "", "1", "\t", "2", " "] + summary(count=1) + ["", "  "])
    yield "blanks-around-numbers", PACK, text(listing([("a.wav", " 1\t", "\t-2 ")]), eol="\r\n")
    yield "data-after-blank-end", PARSE, text(listing() + ["", "b.wav"])
    yield "riff-wave", PACK, b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\n1\n2\n"
    yield "zero-in-first-comment", PACK, text(["; a\0b", "voices.snd", "a.wav", "1", "2"])
    yield "repeated-numbers", PACK, text(listing([("a.wav", 1, 2), ("b.wav", 3, 4),
                                                  ("c.wav", -1, 2), ("d.wav", 1, 2)]))
    # UTF-8 names, written here as the Latin-1 characters of their bytes.
    ryu = "Ry\xc5\xab \xe9\x9f\xb3.wav"
    yield "utf16-form", PACK | UTF16, text(listing([(ryu, 1, 2), ("b.wav", 3, 4)]), eol="\r\n")
    yield "utf16-form-big-endian", PARSE | UTF16 | BIG_ENDIAN, text(
        listing([(ryu, 1, 2)], comment=["\xf0\x9f\x8e\xb5"]))
    as_utf16 = "\ufeffvoices.snd\r\nRy\u016b.wav\r\n1\r\n2\r\n\U0001f3b5.wav\r\n3\r\n4\r\n"
    yield "utf16-file", PACK, as_utf16.encode("utf-16-le")
    yield "utf16-file-big-endian", PARSE, as_utf16.encode("utf-16-be")
    yield "utf16-lone-surrogate", PARSE, b"\xff\xfev\x00\n\x00\x00\xd8a\x00"
    yield "utf16-odd-length", PARSE, "\ufeffv\n".encode("utf-16-le") + b"x"
    yield "utf8-byte-order-mark", PACK, b"\xef\xbb\xbf" + text(listing())
    yield "latin1-path", PARSE, text(listing([("D\xe9j\xe0.wav", 1, 2)], comment=["caf\xe9"]))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "listing_corpus")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    for i, (name, mode, data) in enumerate(seeds(), 1):
        with open(os.path.join(out, "%02d-%s" % (i, name)), "wb") as f:
            f.write(bytes([mode]) + data)


if __name__ == "__main__":
    main()
