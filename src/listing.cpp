// The listing: its writer and its parser.

#include "listing.h"

#include <algorithm>
#include <cstring>

#include "halvorn_version.h"
#include "platform.h"

namespace {

// The line forms the writer prints and the parser recognizes.
constexpr std::string_view COMMENT_PREFIX = "; ";
constexpr std::string_view VERSION_PREFIX = "; ElecbyteSnd ";
constexpr std::string_view SOUNDS_SUFFIX = " sounds";
constexpr std::string_view END_LINE = "; End of output text";

// The listing is written in pieces of about this size.
constexpr size_t OUTPUT_CHUNK = 1 << 16;

// A short write only sets `failed`, which later flushes leave set, and the writer carries on. The
// buffer is emptied even then, so its memory stays bounded; listing_finish reports the failure.
void flush_buffer(TListingWriter& w) {
    if (!w.buffer.empty() &&
        fwrite(w.buffer.data(), 1, w.buffer.size(), w.stream) != w.buffer.size())
        w.failed = true;
    w.buffer.clear();
}

// The size is tested after the text is added, so the buffer can pass OUTPUT_CHUNK by the length of
// the last piece.
void append(TListingWriter& w, std::string_view text) {
    w.buffer.append(text.data(), text.size());
    if (w.buffer.size() >= OUTPUT_CHUNK) flush_buffer(w);
}

void append_decimal(std::string& text, int32_t value) {
    char buf[16];
    // put_decimal writes no terminating zero; the end pointer it returns bounds the text. The
    // longest result, -2147483648, takes 11 of the 16 bytes.
    text.append(buf, put_decimal(buf, value, 0));
}

}  // namespace

// Writes `value` at `p`, padded with zeros to `width`, and returns the position after the last
// character. The sign counts towards the width: -7 with width 5 becomes "-0007". A number longer
// than `width` is written whole, so the caller must provide room for 11 characters or `width`,
// whichever is more.
char* put_decimal(char* p, int32_t value, int width) {
    // Negating -2147483648 would overflow 32 bits, hence the 64-bit copy.
    int64_t v = value;
    if (v < 0) {
        *p++ = '-';
        v = -v;
        --width;
    }
    char digits[12];
    int n = 0;
    // The body runs at least once, so that 0 yields a digit. Digits come out lowest first and are
    // copied in reverse below.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

// ---- Writing -----------------------------------------------------------------------------

void listing_start(TListingWriter& w, FILE* stream) {
    // Must come before the listing_put_ calls: it clears the buffer and the failure flag they
    // build on.
    w.stream = stream;
    w.buffer.clear();
    // The margin above the chunk size lets the piece that crosses it usually fit without a
    // reallocation.
    w.buffer.reserve(OUTPUT_CHUNK + 4096);
    w.failed = false;
}

// Writes the first line that is not a comment, which parse_listing takes as the archive name.
void listing_put_archive(TListingWriter& w, const std::string& prefix, const std::string& name) {
    w.buffer += prefix;
    w.buffer += name;
    append(w, "\n");
}

void listing_put_entry(TListingWriter& w, const TWavSummary* format, const std::string& prefix,
                       const char* name, uint32_t group, uint32_t sample) {
    std::string& b = w.buffer;
    // A null `format` leaves out the comment line. The three lines below it are in the order
    // parse_listing expects: path, group, sample.
    if (format) {
        b += COMMENT_PREFIX;
        b += describe_wave_format(*format);
        b += '\n';
    }
    b += prefix;
    b += name;
    b += '\n';
    // Numbers are printed as signed: 4294967295 appears as -1, which parse_number turns back into
    // the same 32 bits.
    append_decimal(b, static_cast<int32_t>(group));
    b += '\n';
    append_decimal(b, static_cast<int32_t>(sample));
    b += '\n';
    if (b.size() >= OUTPUT_CHUNK) flush_buffer(w);
}

// Every line here has to begin with a semicolon, since parse_listing would take any other line for
// the archive name or part of an entry.
void listing_put_details(TListingWriter& w, const TListingDetails& d) {
    std::string text = "; ";
    text += d.snd_path;
    text += "\n; Extracted with Halvorn version ";
    text += HALVORN_VERSION;
    text += "\n; ";
    // No line feed is added after the date, so the next line starts properly only if the text of
    // os_date() ends with one.
    text += os_date();
    text += "; With the following option(s):\n";
    if (d.extract) text += ";\t- Create WAV files\n";
    if (d.use_subdir) text += ";\t- Create subdirectory for WAV files\n";
    if (d.output_path) text += ";\t- Save output text into " + *d.output_path + "\n";
    if (d.error_path) text += ";\t- Save diagnostic messages into " + *d.error_path + "\n";
    if (d.use_absolute_paths) text += ";\t- Use absolute paths\n";
    if (d.format) text += ";\t- Display sound format in output text\n";
    if (d.sort) text += ";\t- Sort WAV files in output text\n";
    text += ";\t- Display extraction details in output text\n;\n";
    append(w, text);
}

// parse_summary finds the version by a version line with the sound count right after it, and the
// comment between these two and the end line. The order written here must therefore stay as it is.
void listing_put_summary(TListingWriter& w, const TSndHeader& header) {
    std::string text(VERSION_PREFIX);
    text += std::to_string(header.version_high) + "." + std::to_string(header.version_low) + "\n";
    text += COMMENT_PREFIX;
    text += std::to_string(header.nb_sounds);
    text += SOUNDS_SUFFIX;
    text += '\n';

    // The comment field: printed unless it starts with a zero byte or is all
    // spaces; its text (up to the first zero byte) is split at line feeds,
    // empty pieces dropped.
    const char* field = header.comment;
    // The field may fill all its bytes without a closing zero, so each scan of it is bounded by
    // SND_COMMENT_SIZE.
    size_t spaces = 0;
    while (spaces < SND_COMMENT_SIZE && field[spaces] == ' ') ++spaces;
    if (field[0] != '\0' && spaces != SND_COMMENT_SIZE) {
        size_t length = 0;
        while (length < SND_COMMENT_SIZE && field[length] != '\0') ++length;
        size_t start = 0;
        // For "AB\n\nCD" the pieces are 0 to 2, 3 to 3 and 4 to 6: the middle one is empty and
        // dropped, the others give "; AB" and "; CD". After the last piece `start` is length + 1,
        // which ends the loop.
        while (start < length) {
            const char* nl =
                static_cast<const char*>(std::memchr(field + start, '\n', length - start));
            size_t end = nl ? static_cast<size_t>(nl - field) : length;
            if (end > start) {
                text += COMMENT_PREFIX;
                text.append(field + start, end - start);
                text += '\n';
            }
            start = end + 1;
        }
    }
    text += END_LINE;
    text += '\n';
    append(w, text);
}

// Must be the last call, as it writes what is still buffered. The result covers the earlier
// flushes too; the stream itself is neither flushed nor closed here.
bool listing_finish(TListingWriter& w) {
    flush_buffer(w);
    return !w.failed;
}

// ---- Reading -----------------------------------------------------------------------------

// A line as a message quotes it: at most 60 bytes, control bytes as \xHH.
std::string quoted(std::string_view text) {
    constexpr size_t MOST = 60;
    std::string q = "\"";
    for (size_t i = 0; i < text.size() && i < MOST; ++i) {
        // As a plain char, a byte above 0x7F could be negative and pass for a control byte. Such
        // bytes are copied unchanged.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Quotes and backslashes are escaped as well, so that the end of the quotation and the
        // escapes stay unambiguous.
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            q += hex;
        } else {
            q += static_cast<char>(c);
        }
    }
    q += text.size() > MOST ? "...\"" : "\"";
    return q;
}

namespace {

// Returns false so that a parser can record the error and leave in one statement.
bool fail(TListingError& error, size_t line, std::string message) {
    error.line = line;
    error.message = std::move(message);
    return false;
}

// Parses digits only (no sign) up to `most`: `malformed` when they are not
// digits alone, `out_of_range` when they are more.
TNumberParse parse_digits(std::string_view text, uint64_t most, uint64_t& value) {
    if (text.empty()) return TNumberParse::malformed;
    uint64_t v = 0;
    bool large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return TNumberParse::malformed;
        // Once past `most`, the value stops growing, which keeps it from overflowing, but the scan
        // goes on: "99999999999x" is malformed, not out of range. `value` is set only on success.
        if (!large) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > most) large = true;
        }
    }
    if (large) return TNumberParse::out_of_range;
    value = v;
    return TNumberParse::parsed;
}

// Whether a comment line is one of the summary's forms, and its number in range.
enum class TLineMatch { matched, other, out_of_range };

// A malformed number is no error here: the line is then just some other comment.
TLineMatch line_match(TNumberParse parse) {
    switch (parse) {
        case TNumberParse::parsed: return TLineMatch::matched;
        case TNumberParse::malformed: return TLineMatch::other;
        case TNumberParse::out_of_range: break;
    }
    return TLineMatch::out_of_range;
}

// "; ElecbyteSnd X.Y", matched with the version; `out_of_range` for a
// number beyond 65535.
TLineMatch match_version_line(std::string_view line, uint16_t& high, uint16_t& low) {
    if (line.substr(0, VERSION_PREFIX.size()) != VERSION_PREFIX) return TLineMatch::other;
    std::string_view rest = line.substr(VERSION_PREFIX.size());
    // The split is at the first dot, so "1.2.3" leaves "2.3" as the low number and the line counts
    // as `other`.
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return TLineMatch::other;
    uint64_t h = 0, l = 0;
    TLineMatch mh = line_match(parse_digits(rest.substr(0, dot), 0xFFFF, h));
    TLineMatch ml = line_match(parse_digits(rest.substr(dot + 1), 0xFFFF, l));
    // `other` is tested first: a line such as "; ElecbyteSnd 70000.x" is an ordinary comment, not
    // a version out of range.
    if (mh == TLineMatch::other || ml == TLineMatch::other) return TLineMatch::other;
    if (mh == TLineMatch::out_of_range || ml == TLineMatch::out_of_range)
        return TLineMatch::out_of_range;
    high = static_cast<uint16_t>(h);
    low = static_cast<uint16_t>(l);
    return TLineMatch::matched;
}

// "; N sounds"; `out_of_range` for a count beyond 4294967295.
TLineMatch match_count_line(std::string_view line) {
    // The length test matters for "; sounds": its 8 bytes match both the prefix (2) and the suffix
    // (7) by sharing the space, and the subtraction below would wrap around.
    if (line.substr(0, COMMENT_PREFIX.size()) != COMMENT_PREFIX ||
        line.size() < COMMENT_PREFIX.size() + SOUNDS_SUFFIX.size() ||
        line.substr(line.size() - SOUNDS_SUFFIX.size()) != SOUNDS_SUFFIX)
        return TLineMatch::other;
    // The count is checked for its range and then dropped; it is not compared with the number of
    // entries.
    uint64_t n = 0;
    return line_match(
        parse_digits(line.substr(COMMENT_PREFIX.size(),
                                 line.size() - COMMENT_PREFIX.size() - SOUNDS_SUFFIX.size()),
                     SND_MOST_BYTES, n));
}

// The line that starts at `position`, without its line feed and without a
// carriage return right before it (a listing saved with Windows line
// endings reads as one with line feeds); moves `position` past it. A
// carriage return anywhere else is part of the line.
std::string_view next_line(const std::string& text, size_t& position) {
    const char* start = text.data() + position;
    const void* nl = std::memchr(start, '\n', text.size() - position);
    size_t length =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : text.size() - position;
    // Moves on by the full length before the carriage return is cut off, so that the next line
    // starts in the right place.
    position += length + (nl ? 1 : 0);
    if (nl && length > 0 && start[length - 1] == '\r') --length;
    return std::string_view(start, length);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A line that is empty or holds only spaces and tabs: it carries no data,
// wherever it stands.
bool is_blank_line(std::string_view line) {
    return std::all_of(line.begin(), line.end(), is_blank);
}

// `line` without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    return line;
}

// A path line names a file: it holds no zero byte (the system would read
// the name only up to it).
// It is UTF-8 too: the names of files are UTF-8 on both systems, and a
// listing saved in another code page would name files that are not there.
bool check_path_line(std::string_view line, size_t number, const char* what, TListingError& error) {
    if (line.find('\0') != std::string_view::npos)
        return fail(error, number, std::string("Zero byte in the ") + what);
    size_t bad = utf8_error_at(line);
    if (bad != std::string_view::npos) {
        char byte[8];
        snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(line[bad]));
        return fail(error, number,
                    "Byte " + std::to_string(bad + 1) + " of the " + what + " (" + byte +
                        ") is not UTF-8; save the listing as UTF-8 (or UTF-16)");
    }
    return true;
}

// A line kept for parse_summary. `text` points into the listing's text, which must stay unchanged
// meanwhile; `number` counts blank lines too, so that messages name the line as an editor shows
// it.
struct TLine {
    std::string_view text;
    size_t number;
};

// The version and comment from the comment lines after the last entry.
bool parse_summary(const std::vector<TLine>& lines, size_t last_number, TListing& listing,
                   TListingError& error) {
    size_t version = lines.size();
    // The first version line directly followed by a count line wins; either one alone is an
    // ordinary comment. Blank lines were removed before, so one between the two does no harm.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        uint16_t high = 0, low = 0;
        TLineMatch v = match_version_line(lines[i].text, high, low);
        if (v == TLineMatch::other) continue;
        TLineMatch c = match_count_line(lines[i + 1].text);
        if (c == TLineMatch::other) continue;
        if (v == TLineMatch::out_of_range)
            return fail(error, lines[i].number,
                        "Version number out of range (0 to 65535) in " + quoted(lines[i].text));
        if (c == TLineMatch::out_of_range)
            return fail(
                error, lines[i + 1].number,
                "Sound count out of range (0 to 4294967295) in " + quoted(lines[i + 1].text));
        listing.version_high = high;
        listing.version_low = low;
        version = i;
        break;
    }
    if (version == lines.size()) return true;  // version 1.0, no comment

    size_t end = lines.size();
    // Searches backwards for the last end line, because a line of the archive comment may read
    // "End of output text" itself and is then printed exactly like END_LINE. The test comes before
    // the decrement, so `j` stops at version + 2, the first line after the count.
    for (size_t j = lines.size(); j-- > version + 2;) {
        if (lines[j].text == END_LINE) {
            end = j;
            break;
        }
    }
    if (end == lines.size())
        return fail(error, last_number + 1,
                    "Missing \"; End of output text\" after the archive comment");

    // Each "; " line is a line of the comment; the lines are joined with line feeds.
    std::string& comment = listing.comment;
    // An empty first line leaves `comment` empty, so testing that instead would lose the line feed
    // due before the second line.
    bool first = true;
    for (size_t k = version + 2; k < end; ++k) {
        std::string_view text = lines[k].text;
        if (text.substr(0, COMMENT_PREFIX.size()) != COMMENT_PREFIX) continue;
        text.remove_prefix(COMMENT_PREFIX.size());
        if (text.find('\0') != std::string_view::npos)
            return fail(error, lines[k].number, "Zero byte in the archive comment");
        // Counts the joining line feed: after 480 bytes a line of 7 makes 488 and fits, a line of
        // 8 makes 489 and is refused.
        size_t length = comment.size() + (first ? 0 : 1) + text.size();
        if (length > SND_COMMENT_SIZE)
            return fail(error, lines[k].number,
                        "The archive comment is longer than 488 bytes (" + std::to_string(length) +
                            " bytes up to this line)");
        if (!first) comment += '\n';
        comment.append(text.data(), text.size());
        first = false;
    }
    return true;
}

}  // namespace

std::string forward_slashes(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// A line without any '/' is read as a Windows path: "dir\a.snd" becomes "dir/a.snd". If it holds a
// '/', its backslashes are kept as part of the names.
std::string archive_path_of(std::string_view line) {
    if (line.find('/') == std::string_view::npos) return forward_slashes(line);
    return std::string(line);
}

TListingKind listing_kind(std::string_view text) {
    if (text.substr(0, SND_SIGNATURE_SIZE) == std::string_view(SND_SIGNATURE, SND_SIGNATURE_SIZE))
        return TListingKind::snd_archive;
    // Bytes 4 to 7 hold the RIFF size and are not compared. The length test must come first, as
    // substr throws when it starts beyond the end.
    if (text.size() >= 12 && text.substr(0, 4) == "RIFF" && text.substr(8, 4) == "WAVE")
        return TListingKind::wav_file;
    // find gives npos, the largest value, when nothing is found. So a zero byte before the first
    // line feed, or without any line feed, means binary; one further on still counts as text.
    if (text.find('\0') < text.find('\n')) return TListingKind::binary;
    return TListingKind::text;
}

size_t utf8_error_at(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The length of the character, and the range of its second byte
        // that leaves out the overlong forms, the surrogates and what lies
        // beyond U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (text.size() - i < length) return i;
        for (size_t k = 1; k < length; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (d < low || d > high) : (d < 0x80 || d > 0xBF)) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

namespace {

void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

bool decode_listing_text(std::string& text, TListingError& error) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
        return true;
    }
    bool little = text.compare(0, 2, "\xFF\xFE") == 0;
    if (!little && text.compare(0, 2, "\xFE\xFF") != 0) return true;
    std::string out;
    out.reserve(text.size());
    size_t line = 1;
    auto unit_at = [&text, little](size_t at) {
        unsigned a = static_cast<unsigned char>(text[at]),
                 b = static_cast<unsigned char>(text[at + 1]);
        return static_cast<uint32_t>(little ? (b << 8 | a) : (a << 8 | b));
    };
    auto hex = [](uint32_t unit) {
        char s[8];
        snprintf(s, sizeof s, "0x%04X", static_cast<unsigned>(unit));
        return std::string(s);
    };
    const char* form = little ? "UTF-16LE" : "UTF-16BE";
    for (size_t at = 2; at < text.size(); at += 2) {
        if (text.size() - at < 2)
            return fail(error, line,
                        std::string("The listing is ") + form +
                            " but ends in half a character (an odd number of bytes)");
        uint32_t unit = unit_at(at);
        uint32_t code = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && text.size() - at >= 4 &&
            unit_at(at + 2) >= 0xDC00 && unit_at(at + 2) <= 0xDFFF) {
            code = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(at + 2) - 0xDC00);
            at += 2;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return fail(error, line,
                        std::string("The listing is ") + form + " but holds a lone surrogate (" +
                            hex(unit) + " at byte " + std::to_string(at + 1) + " of the file)");
        }
        if (code == '\n') ++line;
        append_utf8(out, code);
    }
    text = std::move(out);
    return true;
}

std::vector<TListingRepeat> repeated_numbers(const TListing& listing) {
    const std::vector<TListingEntry>& entries = listing.entries;
    // Group in the high half and sample in the low half: equal keys mean both numbers are equal.
    auto key = [&entries](size_t i) {
        return (static_cast<uint64_t>(entries[i].group) << 32) | entries[i].sample;
    };
    // The sounds by their numbers, and in listing order among equal ones: the
    // first of each run of equal numbers is the one the others repeat.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&key](size_t a, size_t b) {
        uint64_t ka = key(a), kb = key(b);
        return ka != kb ? ka < kb : a < b;
    });
    std::vector<TListingRepeat> repeats;
    // With the keys A, B, A, A and A below B, the sorted order is 0, 2, 3, 1, which yields the
    // repeats 2 of 0 and 3 of 0. Starting at 1 also covers an empty listing.
    for (size_t i = 1, first = 0; i < order.size(); ++i) {
        if (key(order[i]) != key(order[first])) first = i;
        else repeats.push_back({order[i], order[first]});
    }
    // Puts the repeats, found in number order, back into listing order.
    std::sort(repeats.begin(), repeats.end(),
              [](const TListingRepeat& a, const TListingRepeat& b) { return a.entry < b.entry; });
    return repeats;
}

// Accepts the signed and the unsigned spelling of 32 bits: "-1" and "4294967295" give the same
// value. A lone "-" or a leading "+" is malformed.
TNumberParse parse_number(std::string_view text, uint32_t& value) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    uint64_t v = 0;
    // The limit applies to the digits after the sign, so -2147483648 is the lowest number
    // accepted.
    TNumberParse parse = parse_digits(text, negative ? 0x80000000u : SND_MOST_BYTES, v);
    if (parse != TNumberParse::parsed) return parse;
    value = negative ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
    return TNumberParse::parsed;
}

namespace {

// What the parse expects next: the archive line, then per sound a path, a
// group and a sample line.
enum class TWant { archive, path, group, sample };

// A parse of a listing, line by line.
struct TListingParse {
    TWant want = TWant::archive;
    TListingEntry entry;            // the sound whose lines are being read
    size_t number = 0;              // the line just read, from 1
    size_t after_entries = 0;       // where the lines after the last entry begin
    size_t entries_end_number = 0;  // the line number before them
    size_t end_line = 0;            // the last "; End of output text" so far
};

// Takes the group or sample number line `line` of the sound being read.
bool take_number_line(TListingParse& p, TListing& listing, std::string_view line,
                      TListingError& error) {
    const char* what = p.want == TWant::group ? "group" : "sample";
    uint32_t value = 0;
    TNumberParse parse = parse_number(trim_blanks(line), value);
    if (parse == TNumberParse::malformed)
        return fail(error, p.number,
                    std::string("Malformed ") + what + " number " + quoted(line) +
                        " (a decimal number is expected)");
    if (parse == TNumberParse::out_of_range)
        return fail(error, p.number,
                    std::string(p.want == TWant::group ? "Group" : "Sample") + " number " +
                        quoted(line) + " out of range (-2147483648 to 4294967295)");
    if (p.want == TWant::group) {
        p.entry.group = value;
        p.want = TWant::sample;
    } else {
        p.entry.sample = value;
        listing.entries.push_back(p.entry);
        p.want = TWant::path;
    }
    return true;
}

// Takes `line`, a line that is neither blank nor a comment, as the one the
// parse expects next.
bool take_data_line(TListingParse& p, TListing& listing, std::string_view line,
                    TListingError& error) {
    // An entry after the end of a listing would leave the version and
    // comment before it unread.
    if (p.end_line != 0)
        return fail(error, p.number,
                    "A line after \"; End of output text\" (line " + std::to_string(p.end_line) +
                        "); entries belong before the \"; ElecbyteSnd\" line");
    switch (p.want) {
        case TWant::archive:
            if (!check_path_line(line, p.number, "archive name", error)) return false;
            listing.archive = line;
            listing.archive_line = p.number;
            p.want = TWant::path;
            return true;
        case TWant::path:
            if (!check_path_line(line, p.number, "WAV path", error)) return false;
            p.entry.path = line;
            p.entry.line = p.number;
            p.want = TWant::group;
            return true;
        case TWant::group:
        case TWant::sample: return take_number_line(p, listing, line, error);
    }
    return true;
}

// Whether the lines ended where a listing may end: after its archive line
// and whole sounds.
bool check_complete(const TListingParse& p, TListingError& error) {
    switch (p.want) {
        case TWant::archive: return fail(error, p.number + 1, "Missing archive name");
        case TWant::group:
            return fail(
                error, p.number + 1,
                "Missing group number of the WAV file of line " + std::to_string(p.entry.line));
        case TWant::sample:
            return fail(
                error, p.number + 1,
                "Missing sample number of the WAV file of line " + std::to_string(p.entry.line));
        case TWant::path: break;
    }
    return true;
}

// The lines after the last entry that are not blank, with their numbers:
// the comment lines of the summary.
std::vector<TLine> summary_lines(const std::string& text, const TListingParse& p) {
    std::vector<TLine> lines;
    size_t line_number = p.entries_end_number;
    size_t position = p.after_entries;
    while (position < text.size()) {
        std::string_view line = next_line(text, position);
        ++line_number;
        if (!is_blank_line(line)) lines.push_back({line, line_number});
    }
    return lines;
}

}  // namespace

bool parse_listing(TListing& listing, TListingError& error) {
    const std::string& text = listing.text;
    listing.entries.clear();
    listing.version_high = 1;
    listing.version_low = 0;
    listing.comment.clear();

    TListingParse p;
    size_t position = 0;
    while (position < text.size()) {
        std::string_view line = next_line(text, position);
        ++p.number;
        if (is_blank_line(line)) continue;
        if (line[0] == ';') {
            if (line == END_LINE) p.end_line = p.number;
            continue;
        }
        if (!take_data_line(p, listing, line, error)) return false;
        p.after_entries = position;
        p.entries_end_number = p.number;
    }
    if (!check_complete(p, error)) return false;
    return parse_summary(summary_lines(text, p), p.number, listing, error);
}
