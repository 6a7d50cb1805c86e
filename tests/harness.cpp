#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace th {

// usage_options can take this text apart: it relies on the tab and dash that start each option
// line and on the first colon that ends the option and its parameter.
const char* const kUsage =
    "Usage:\thalvorn [options] snd_file\nwhere options can be :\n\t-i: create WAV files\n"
    "\t-d: create subdirectory for WAV files\n\t-o filename: save output text into file\n"
    "\t-w filename: save diagnostic messages into file\n\t-p: use absolute paths\n"
    "\t-f: display WAV format in ouput text\n\t-s: sort WAV files in output text\n"
    "\t-e: display extraction details in output text\n\t-v: display program version\n"
    "\t-h: display this help screen\n";

const char* const kAbort =
    "Aborting due to error encountered while processing SND file.\n"
    "Check diagnostic messages file for details.\n";

const char* const kOutSlash =
    "Error: The output text filename can't contain the following character(s): /\n";
const char* const kDiagSlash =
    "Error: The diagnostic messages filename can't contain the following character(s): /\n";
const char* const kOutIsSnd = "Error: Text output filename must be different from SND filename.\n";
const char* const kDiagIsSnd =
    "Error: Diagnostic messages filename must be different from SND filename.\n";
const char* const kOutIsDiag =
    "Error: Text output filename must be different from diagnostic messages filename.\n";
const char* const kNoExtension =
    "Error: Sorry, the -d option is not designed to work with SND file lacking a\n"
    "file extension. Please rename the SND file and try again.\n";

std::string cannot_open(const std::string& name) {
    return "Error: Can't open specified input file " + name + ".\n";
}

// Group and sample are shown as signed numbers although they are stored unsigned, so group
// 0xFFFFFFFF appears as -1. The byte counts stay unsigned.
std::string cut_short_warning(uint32_t group, uint32_t sample, uint64_t present, uint32_t length) {
    return "Warning: The data of sound " + std::to_string(static_cast<int32_t>(group)) + "," +
           std::to_string(static_cast<int32_t>(sample)) + " is cut short by the end of the file (" +
           std::to_string(present) + " of " + std::to_string(length) + " bytes).\n";
}

std::string chain_end_warning(uint32_t offset, uint32_t length) {
    return "Warning: The sub-header at offset " + std::to_string(offset) +
           " ends the chain and its " + std::to_string(length) +
           " bytes of sound data are not extracted.\n";
}

std::string ignored_warning(const std::string& argument) {
    return "Warning: Only one SND file is processed per run; " + argument + " is ignored.\n";
}

// Writes little-endian, whatever the byte order of the machine. Existing bytes are overwritten in
// place, and a buffer that is too short is first extended with zeros, so fields can be written in
// any order.
void put_u16(std::string& buf, size_t offset, uint16_t value) {
    if (buf.size() < offset + 2) buf.resize(offset + 2, '\0');
    buf[offset] = static_cast<char>(value & 0xFF);
    buf[offset + 1] = static_cast<char>(value >> 8);
}

void put_u32(std::string& buf, size_t offset, uint32_t value) {
    if (buf.size() < offset + 4) buf.resize(offset + 4, '\0');
    for (size_t i = 0; i < 4; ++i) buf[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Overwrites as many bytes as are given and never shifts those behind them, so offsets of later
// fields stay valid. It extends a short buffer with zeros as put_u16 does.
void put_bytes(std::string& buf, size_t offset, const std::string& bytes) {
    if (buf.size() < offset + bytes.size()) buf.resize(offset + bytes.size(), '\0');
    buf.replace(offset, bytes.size(), bytes);
}

// Writing at the current end makes put_u16 grow the buffer by exactly the field's size.
void append_u16(std::string& buf, uint16_t value) { put_u16(buf, buf.size(), value); }
void append_u32(std::string& buf, uint32_t value) { put_u32(buf, buf.size(), value); }

// Builds a consistent file with a 16-byte fmt chunk and one data chunk, deriving every size and
// rate from the parameters. An odd number of sample bytes gets no pad byte. For headers whose
// fields contradict each other, use make_raw_wav_header.
std::string make_wav(const WavParams& params) {
    std::string w = "RIFF";
    // Counts what follows this field: the WAVE tag (4), the fmt chunk header (8) and body (16),
    // the data chunk header (8) and the samples. With 64000 sample bytes it is 64036.
    append_u32(w, static_cast<uint32_t>(4 + 8 + 16 + 8 + params.samples.size()));
    w += "WAVEfmt ";
    append_u32(w, 16);
    append_u16(w, static_cast<uint16_t>(params.format_code));
    append_u16(w, params.channels);
    append_u32(w, params.sample_rate);
    // The product is divided last, so 2 channels of 16 bits give 4 bytes. Sample sizes that are no
    // multiple of 8 round down here, unlike in make_fmt_body.
    uint16_t block_align = static_cast<uint16_t>(params.channels * params.bits_per_sample / 8);
    append_u32(w, params.sample_rate * block_align);
    append_u16(w, block_align);
    append_u16(w, params.bits_per_sample);
    w += "data";
    append_u32(w, static_cast<uint32_t>(params.samples.size()));
    w += params.samples;
    return w;
}

// Writes the fields as given, without checking or deriving any, which lets a test state impossible
// sizes. The result is 36 bytes long and ends with the 16 standard fmt bytes; the caller adds
// further chunks. Tags are cut to 4 characters but not filled up, so a shorter one would move all
// fields after it.
std::string make_raw_wav_header(const RawWavHeader& h) {
    std::string w = h.riff_id.substr(0, 4);
    append_u32(w, h.riff_size);
    w += h.wave_id.substr(0, 4);
    w += h.fmt_id.substr(0, 4);
    append_u32(w, h.fmt_size);
    append_u16(w, h.format_code);
    append_u16(w, h.channels);
    append_u32(w, h.sample_rate);
    append_u32(w, h.data_rate);
    append_u16(w, h.block_align);
    append_u16(w, h.bits_per_sample);
    return w;
}

// A negative size means the true length of the body; any other value is written as it stands, even
// if it is wrong. The 64-bit type leaves room for both that marker and the whole 32-bit range,
// including 0xFFFFFFFF.
std::string make_chunk(const std::string& id, const std::string& body, int64_t size, bool pad) {
    std::string c = id.substr(0, 4);
    append_u32(c, static_cast<uint32_t>(size < 0 ? static_cast<int64_t>(body.size()) : size));
    c += body;
    // Padding depends on the real body length, not on the stated size, and the pad byte is not
    // counted in the size field.
    if (pad && body.size() % 2 == 1) c += '\0';
    return c;
}

// Returns 16 bytes for a plain format, or 40 when extensible_sub_format is not negative. In the
// long form the code field holds 0xFFFE and the real format code moves into the extension.
// Negative byte_rate and block_align values are replaced by derived ones, others are written
// unchanged.
std::string make_fmt_body(const FmtFields& f) {
    // Each sample is rounded up to whole bytes: 12 bits give (12 + 7) / 8 = 2, so a stereo frame
    // takes 4 bytes.
    uint32_t frame = f.channels * ((f.bits_per_sample + 7u) / 8u);
    std::string b;
    append_u16(b, f.extensible_sub_format < 0 ? f.format_code : 0xFFFE);
    append_u16(b, f.channels);
    append_u32(b, f.sample_rate);
    append_u32(b, f.byte_rate < 0 ? f.sample_rate * frame : static_cast<uint32_t>(f.byte_rate));
    append_u16(
        b, static_cast<uint16_t>(f.block_align < 0 ? frame : static_cast<uint32_t>(f.block_align)));
    append_u16(b, f.bits_per_sample);
    if (f.extensible_sub_format < 0) return b;
    // The count is 2 for the valid bits, 4 for the channel mask, 2 for the sub-format and 14 for
    // the fixed bytes.
    append_u16(b, 22);                 // the bytes that follow
    append_u16(b, f.bits_per_sample);  // valid bits
    append_u32(b, 0);                  // channel mask
    append_u16(b, static_cast<uint16_t>(f.extensible_sub_format));
    // The explicit length is needed because the literal starts with a zero byte, at which a plain
    // C string would end.
    b += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return b;
}

// The size field covers the WAVE tag and the chunks but not the first 8 bytes. A riff_size of zero
// or more replaces it unchecked.
std::string make_riff_wave(const std::string& chunks, int64_t riff_size) {
    std::string w = "RIFF";
    append_u32(w, static_cast<uint32_t>(riff_size < 0 ? static_cast<int64_t>(4 + chunks.size())
                                                      : riff_size));
    return w + "WAVE" + chunks;
}

// The header is always 512 bytes: it starts out as zeros and fields are then written at fixed
// offsets. offset_start and nb_sounds are not checked against any data.
std::string make_snd_header(uint32_t offset_start, uint32_t nb_sounds, uint16_t version_high,
                            uint16_t version_low, const std::string& comment) {
    std::string h(512, '\0');
    std::memcpy(&h[0], "ElecbyteSnd", 11);
    put_u16(h, 12, version_high);
    put_u16(h, 14, version_low);
    put_u32(h, 16, nb_sounds);
    put_u32(h, 20, offset_start);
    // The comment takes what is left after offset 24, which is 512 - 24 = 488 bytes. Both the
    // replaced range and the text are cut to that length, so the header keeps its size.
    h.replace(24, std::min<size_t>(comment.size(), 488), comment.substr(0, 488));
    return h;
}

// Always 16 bytes. The values may contradict the data that follows, which is how tests build cut
// short or oddly linked sounds.
std::string make_subheader(uint32_t offset_next, uint32_t file_length, uint32_t group,
                           uint32_t sample) {
    std::string s;
    append_u32(s, offset_next);
    append_u32(s, file_length);
    append_u32(s, group);
    append_u32(s, sample);
    return s;
}

// Places each sound right after the one before it, as a sub-header and its data, beginning at
// offset 512. A nb_sounds of zero or more in the layout changes only the count in the header, not
// the sounds written.
std::string make_snd(const std::vector<Sound>& sounds, const SndLayout& layout) {
    uint32_t count = layout.nb_sounds < 0 ? static_cast<uint32_t>(sounds.size())
                                          : static_cast<uint32_t>(layout.nb_sounds);
    std::string f =
        make_snd_header(512, count, layout.version_high, layout.version_low, layout.comment);
    size_t total = 512;
    for (const Sound& s : sounds) total += 16 + s.data.size();
    if (layout.last_next_zero) total += 16;
    for (size_t i = 0; i < sounds.size(); ++i) {
        // The next sub-header starts right after this sound's data. A first sound of 100 bytes
        // gets 512 + 16 + 100 = 628.
        uint32_t next = static_cast<uint32_t>(f.size() + 16 + sounds[i].data.size());
        if (i + 1 == sounds.size() && !layout.last_next_zero) next = static_cast<uint32_t>(total);
        f += make_subheader(next, static_cast<uint32_t>(sounds[i].data.size()), sounds[i].group,
                            sounds[i].sample);
        f += sounds[i].data;
    }
    // The last sound then points at this extra sub-header of zeros, instead of at the end of the
    // file.
    if (layout.last_next_zero) f += make_subheader(0, 0, 0, 0);
    return f;
}

std::vector<Sound> sounds_of(const std::string& archive, std::vector<size_t>* offsets) {
    std::vector<Sound> sounds;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(archive[at + i]);
        return v;
    };
    size_t at = 512;
    while (at + 16 <= archive.size()) {
        uint32_t next = u32(at);
        uint32_t length = u32(at + 4);
        sounds.push_back({u32(at + 8), u32(at + 12), archive.substr(at + 16, length)});
        if (offsets) offsets->push_back(at + 16);
        if (next <= at) break;
        at = next;
    }
    return sounds;
}

// Repeats the arithmetic of make_snd, so the two must change together. Two sounds of 100 bytes
// give 512 and 628.
std::vector<uint64_t> subheader_offsets(const std::vector<Sound>& sounds) {
    std::vector<uint64_t> offsets;
    uint64_t at = 512;
    for (const Sound& s : sounds) {
        offsets.push_back(at);
        at += 16 + s.data.size();
    }
    return offsets;
}

std::string filler(size_t n, char seed) {
    std::string s(n, '\0');
    const size_t start = static_cast<unsigned char>(seed);
    // Factor 7 runs through all 256 byte values before repeating. Adding i >> 10 shifts the
    // pattern by one every 1024 bytes, so neighbouring blocks differ and a swapped or repeated
    // block shows up. With a start of 65, byte 0 is 65 and byte 1024 is 66.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(start + 7 * i + (i >> 10));
    return s;
}

std::string filled_wav(size_t samples, char seed) {
    WavParams format;
    format.samples = filler(samples, seed);
    return make_wav(format);
}

// Puts together the whole expected output text: the SND line, the entries in the order given, then
// the version, count and comment lines. An entry with an empty description gets no description
// line. The count comes from the frame, not from the number of entries, so the two may differ.
std::string make_listing(const std::vector<Listed>& entries, const ListingFrame& frame) {
    // Numbers are printed signed, as in the warnings: 0xFFFFFFFF becomes -1.
    auto number = [](uint32_t v) { return std::to_string(static_cast<int32_t>(v)); };
    std::string s = frame.snd_line + "\n";
    for (const Listed& e : entries) {
        if (!e.description.empty()) s += "; " + e.description + "\n";
        s += e.path + "\n" + number(e.group) + "\n" + number(e.sample) + "\n";
    }
    s += "; ElecbyteSnd " + std::to_string(frame.version_high) + "." +
         std::to_string(frame.version_low) + "\n; " + std::to_string(frame.nb_sounds) + " sounds\n";
    for (const std::string& line : frame.comment) s += "; " + line + "\n";
    return s + "; End of output text\n";
}

// Short form for the common case: version and comment keep the defaults of ListingFrame.
std::string make_listing(const std::string& snd_line, const std::vector<Listed>& entries,
                         uint32_t nb_sounds) {
    ListingFrame frame;
    frame.snd_line = snd_line;
    frame.nb_sounds = nb_sounds;
    return make_listing(entries, frame);
}

// Keeps the order of the found sounds and fills in no description.
std::vector<Listed> listed(const std::vector<Found>& found) {
    std::vector<Listed> entries;
    for (const Found& f : found) entries.push_back({f.name, f.group, f.sample});
    return entries;
}

namespace {

std::string temporary_directory() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directories would be made in the root
    // directory.
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

ScratchDir::ScratchDir() : ScratchDir(temporary_directory()) {}

// On failure the test is marked as failed but goes on, and path stays empty. Callers that can do
// without the directory check for that.
ScratchDir::ScratchDir(const std::string& parent) {
    std::string tmpl = parent + "/halvorn-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    // Resolve symbolic links so that paths compare equal to what the tool prints.
    char* real = realpath(buf.data(), nullptr);
    path = real ? real : buf.data();
    // realpath allocated this with malloc. After a failure it is null, which free accepts.
    std::free(real);
}

ScratchDir::~ScratchDir() {
    if (!path.empty()) remove_tree(path);
}

// Replaces an existing file. A failed assertion ends only this function, so the calling test is
// marked as failed but keeps running.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(f.good()) << "cannot write " << path;
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

// A file that can't be opened yields an empty string, the same as an empty file, but also fails
// the test.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f.good()) {
        ADD_FAILURE() << "cannot read " << path;
        return std::string();
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows symbolic links, unlike exists: a link to a directory counts as one.
bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sorting gives the same order on every run, as file systems list entries in no fixed order.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names = dir_entries(path);
    std::sort(names.begin(), names.end());
    return names;
}

void make_dir(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << "mkdir " << path << ": " << std::strerror(errno);
}

// A missing path is no error. Symbolic links are removed themselves and never followed, because
// lstat reports the link; with stat, a link to a directory would have the files outside the tree
// deleted.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);  // a test may have made it read-only
        // The entries must go first, since rmdir removes only empty directories.
        for (const std::string& n : list_dir(path)) remove_tree(path + "/" + n);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Stands in a snapshot where a file would have its content, so that empty directories are compared
// too.
const std::string kDirectory = "<directory>";

namespace {

// Adds everything below root/rel to files, under paths relative to root, so that snapshots of
// different directories can be compared. Links are recorded by their target text and not entered,
// so a link back up the tree can't cause endless recursion.
void collect(const std::string& root, const std::string& rel, Files& files) {
    for (const std::string& name : list_dir(rel.empty() ? root : root + "/" + rel)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            // readlink adds no terminating zero, so the length it returns must be used. A failed
            // call gives an empty target.
            files[path] =
                "<link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + ">";
        } else if (S_ISDIR(st.st_mode)) {
            files[path] = kDirectory;
            collect(root, path, files);
        } else {
            files[path] = read_file(full);
        }
    }
}

}  // namespace

Files snapshot(const std::string& root) {
    Files files;
    collect(root, "", files);
    return files;
}

// Returns null when the machine offers no second file system to test with: /dev/shm is missing or
// not writable, or has the same device number as path. Callers must handle null.
std::unique_ptr<ScratchDir> scratch_dir_on_another_file_system(const std::string& path) {
    const char* const second = "/dev/shm";
    struct stat second_st, path_st;
    if (stat(second, &second_st) != 0 || !S_ISDIR(second_st.st_mode) || access(second, W_OK) != 0 ||
        stat(path.c_str(), &path_st) != 0 || second_st.st_dev == path_st.st_dev)
        return nullptr;
    auto dir = std::make_unique<ScratchDir>(second);
    if (dir->path.empty()) return nullptr;
    return dir;
}

// The position is the first unequal byte, or the length of the shorter string if one begins with
// the other: "ab" against "abc" gives 2 bytes instead of 3, first difference at byte 2.
std::string difference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(i);
}

// Checks both directions, first for missing or changed files, then for unexpected ones. No failure
// ends the check, so one run reports all differences.
void expect_files(const Files& got, const Files& want) {
    for (const auto& [name, content] : want) {
        auto it = got.find(name);
        if (it == got.end()) {
            ADD_FAILURE() << name << " is missing";
            continue;
        }
        // EXPECT_TRUE keeps whole binary contents out of the failure message; difference sums them
        // up instead.
        EXPECT_TRUE(it->second == content) << name << ": " << difference(it->second, content);
    }
    for (const auto& entry : got)
        if (!want.count(entry.first)) ADD_FAILURE() << entry.first << " should not be there";
}

// The search goes on behind the inserted text, so the replacement may contain the searched text:
// "a" to "aa" ends after one step. The searched text must not be empty, or the loop would find a
// match forever.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string utf16(const std::string& text, bool little_endian) {
    std::string out;
    auto unit = [&out, little_endian](uint32_t u) {
        char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
        out += little_endian ? low : high;
        out += little_endian ? high : low;
    };
    unit(0xFEFF);
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t code = length == 1 ? c : c & (0x7Fu >> length);
        for (size_t k = 1; k < length && i + k < text.size(); ++k)
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        i += length;
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

// Runs argv[0] as a path, without a PATH search, and waits for it to end. The status is the exit
// code, or 128 plus the signal number for a killed child. The child itself exits with 126 if its
// directory or output file can't be set up and with 127 if the program can't be executed.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Comes first, so a relative stdout_path or program path is resolved in the new directory.
        if (chdir(options.cwd.c_str()) != 0) _exit(126);
        // With a stdout_path the output goes to that file, and result.out stays empty.
        if (options.stdout_path.empty()) {
            dup2(out_pipe[1], 1);
        } else {
            int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            close(fd);
        }
        dup2(err_pipe[1], 2);
        // Once copied to 1 and 2, the originals must not leak into the program.
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // A program that reads standard input meets its end at once instead of waiting for the
        // terminal.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        // Runs after the redirections, so they are not subject to limits set here, and right
        // before exec.
        if (options.in_child) options.in_child();
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // Changes only the name the program sees as its own; execv still uses argv[0] as the path.
        if (!options.argv0.empty()) args[0] = const_cast<char*>(options.argv0.c_str());
        args.push_back(nullptr);
        execv(argv[0].c_str(), args.data());
        _exit(127);
    }
    // The parent must give up its write ends, or read would never report the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Drain both pipes together so that neither can fill up and stall the child.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up still leads to a read, since the pipe may hold unread data; only a read of
            // 0 bytes marks its end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the closed pipe no longer
                // wakes the loop.
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

// Meant for in_child: the limit survives exec, and a failure ends the calling process with
// kNoSetup. With SIGXFSZ ignored, which exec also preserves, a write beyond the limit fails with
// an error instead of killing the program.
void limit_file_size(uint64_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = static_cast<rlim_t>(bytes);
    struct rlimit lim = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(kNoSetup);
}

// Also for in_child. Allocations that would take the program's mapped memory beyond the limit
// fail.
void limit_address_space(uint64_t bytes) {
    const rlim_t limit = static_cast<rlim_t>(bytes);
    struct rlimit lim = {limit, limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(kNoSetup);
}

namespace {

// The path of the binary becomes argv[0], and the arguments follow it in order.
RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                     const RunOptions& options) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

RunOptions in_directory(const std::string& cwd) {
    RunOptions o;
    o.cwd = cwd;
    return o;
}

}  // namespace

std::string halvorn_binary() { return HALVORN_BIN; }

RunResult run_halvorn(const std::vector<std::string>& args, const RunOptions& options) {
    return run_binary(halvorn_binary(), args, options);
}

RunResult run_halvorn(const std::vector<std::string>& args, const std::string& cwd) {
    return run_halvorn(args, in_directory(cwd));
}

std::string pack_binary() { return HALVORN_PACK_BIN; }

RunResult run_pack(const std::vector<std::string>& args, const RunOptions& options) {
    return run_binary(pack_binary(), args, options);
}

RunResult run_pack(const std::vector<std::string>& args, const std::string& cwd) {
    return run_pack(args, in_directory(cwd));
}

namespace {

// Uses a single write, because the kernel takes an ID map in one piece. Without O_CREAT a missing
// file is a failure, and so is an error at close.
bool write_whole(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

}  // namespace

// Gives the calling process a private view of the mounts. Root can do this directly; other users
// need a new user namespace as well, in which they hold the rights to mount. Returns false if the
// system refuses any step.
bool own_mount_namespace() {
    if (geteuid() == 0) return unshare(CLONE_NEWNS) == 0;
    // The IDs must be read before unshare, since inside the new user namespace they are unmapped
    // until the maps are written.
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    // An unprivileged process must deny setgroups before it may write gid_map. Each map holds one
    // ID mapped to itself, such as "1000 1000 1", so file ownership looks the same as outside.
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           write_whole("/proc/self/setgroups", "deny") &&
           write_whole("/proc/self/uid_map", uid + " " + uid + " 1") &&
           write_whole("/proc/self/gid_map", gid + " " + gid + " 1");
}

namespace {

// Mounts an empty file system over the child's /proc/PID/fd in a mount
// namespace of its own: an unnamed file can then not be given a name, and
// the packer writes its named temporary file instead. The rest of /proc
// stays, as a sanitizer build needs it.
void hide_proc() {
    // exec keeps the process ID, so this is still the right directory once the packer runs.
    const std::string fds = "/proc/" + std::to_string(getpid()) + "/fd";
    // The mounts are made private before the new one is added, so that it can't spread to the rest
    // of the system. Descriptor 0 is tested last: it is normally open on /dev/null, so finding it
    // would mean the directory is still visible.
    if (!own_mount_namespace() || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", fds.c_str(), "tmpfs", 0, nullptr) != 0 ||
        access("/proc/self/fd/0", F_OK) == 0)
        _exit(kNoSetup);
}

}  // namespace

const char* temporary_name(Temporary kind) {
    return kind == Temporary::unnamed ? "Unnamed" : "Named";
}

std::ostream& operator<<(std::ostream& os, Temporary kind) { return os << temporary_name(kind); }

// Runs the packer with a time limit, and with its descriptors under /proc hidden when the named
// kind is wanted. The setup function runs last, and may be empty.
RunResult guarded_pack(const std::vector<std::string>& args, const std::string& cwd, Temporary kind,
                       std::function<void()> setup) {
    RunOptions o = in_directory(cwd);
    o.in_child = [kind, setup] {
        // A packer that hangs is killed by SIGALRM after 15 seconds, which run_program reports as
        // 128 + 14 = 142.
        alarm(15);  // survives exec
        if (kind == Temporary::named) hide_proc();
        if (setup) setup();
    };
    return run_pack(args, o);
}

std::string check_binary() { return HALVORN_CHECK_BIN; }

RunResult run_check(const std::vector<std::string>& args, const RunOptions& options) {
    return run_binary(check_binary(), args, options);
}

RunResult run_check(const std::vector<std::string>& args, const std::string& cwd) {
    return run_check(args, in_directory(cwd));
}

// Maps each option to the name of its parameter: "-o filename: ..." gives "-o" with "filename",
// and "-i: ..." gives "-i" with an empty string. Lines that don't start with a tab and a dash are
// passed over.
std::map<std::string, std::string> usage_options(const std::string& usage) {
    std::map<std::string, std::string> options;
    for (const std::string& line : split_lines(usage)) {
        if (line.rfind("\t-", 0) != 0) continue;
        std::istringstream in(line.substr(0, line.find(':')));
        std::string option, param;
        in >> option >> param;
        options[option] = param;
    }
    return options;
}

std::map<std::string, std::string> documented_options(const std::string& usage,
                                                      const std::string& binary) {
    std::map<std::string, std::string> options = usage_options(usage);
#ifndef HALVORN_HAS_CONVERT
    if (binary == pack_binary())
        options.insert({{"-c", ""}, {"-r", "rate"}, {"-m", ""}, {"-b", "bits"}, {"-j", "threads"}});
#endif
#if !defined(HALVORN_HAS_CONVERT) || !defined(HALVORN_HAS_LEVELS)
    if (binary == pack_binary()) options.insert({{"-n", "target"}, {"-p", "peak"}, {"-t", ""}});
#endif
    (void)binary;
    return options;
}

// Returns the first match in PATH order, or an empty string if there is none, so a test can tell
// that a tool is not installed.
std::string find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

}  // namespace th
