// Test harness: builds SND archives and WAV sounds in memory, runs the
// built halvorn binary in a scratch directory, and reads back what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lines_and_dirs.h"

namespace th {

// ---- Little-endian byte building -------------------------------------------

void put_u16(std::string& buf, size_t offset, uint16_t value);              // grows buf if needed
void put_u32(std::string& buf, size_t offset, uint32_t value);              // grows buf if needed
void put_bytes(std::string& buf, size_t offset, const std::string& bytes);  // likewise
void append_u16(std::string& buf, uint16_t value);
void append_u32(std::string& buf, uint32_t value);

// ---- WAV sounds --------------------------------------------------------------

// The format fields and the samples of a WAV file made by make_wav.
struct WavParams {
    int16_t format_code = 1;
    uint16_t channels = 1;
    uint32_t sample_rate = 8000;
    uint16_t bits_per_sample = 8;
    std::string samples = std::string(100, '\x80');  // the data chunk's bytes
};

// A complete RIFF/WAVE file: "RIFF" size "WAVE", a 16-byte fmt chunk, a data chunk.
std::string make_wav(const WavParams& params = WavParams());
// A WAV file as make_wav makes it, with `samples` bytes of 8-bit samples
// from filler(samples, seed).
std::string filled_wav(size_t samples, char seed);

// The first bytes of a WAV header with every field chosen by the caller
// (riff_size and fmt_size are written as given, not computed); `extra`
// is appended after the 16 standard fmt bytes.
struct RawWavHeader {
    std::string riff_id = "RIFF";
    uint32_t riff_size = 124;
    std::string wave_id = "WAVE";
    std::string fmt_id = "fmt ";
    uint32_t fmt_size = 16;
    uint16_t format_code = 1;
    uint16_t channels = 1;
    uint32_t sample_rate = 100;
    uint32_t data_rate = 100;
    uint16_t block_align = 1;
    uint16_t bits_per_sample = 8;
};
std::string make_raw_wav_header(const RawWavHeader& h);

// WAV files chunk by chunk, for the chunk walker's cases. A chunk: its
// 4-character id, its size (the body's length unless `size` says otherwise,
// so that a chunk can claim more than it holds), its body and, after an odd
// body, a pad byte (unless `pad` is false).
std::string make_chunk(const std::string& id, const std::string& body, int64_t size = -1,
                       bool pad = true);
// The fmt chunk's fields; block_align and byte_rate -1: consistent with
// the others. With extensible_sub_format set, the 40-byte
// WAVE_FORMAT_EXTENSIBLE body whose sub-format GUID carries that code.
struct FmtFields {
    uint16_t format_code = 1;
    uint16_t channels = 1;
    uint32_t sample_rate = 8000;
    int64_t byte_rate = -1;
    int32_t block_align = -1;
    uint16_t bits_per_sample = 8;
    int32_t extensible_sub_format = -1;  // -1: a 16-byte body
};
std::string make_fmt_body(const FmtFields& f = FmtFields());
// "RIFF", its size (the bytes after these 8 unless `riff_size` says
// otherwise), "WAVE" and the chunks as given.
std::string make_riff_wave(const std::string& chunks, int64_t riff_size = -1);

// ---- SND archives --------------------------------------------------------------

struct Sound {
    uint32_t group = 0;
    uint32_t sample = 0;
    std::string data;  // the sound's bytes, usually a WAV file
};

// The header fields of an archive made by make_snd, and how its chain ends.
struct SndLayout {
    uint16_t version_high = 1;
    uint16_t version_low = 0;
    int64_t nb_sounds = -1;       // -1: the number of sounds given
    std::string comment;          // at most 488 bytes; the rest of the field is zero
    bool last_next_zero = false;  // end the chain with a sub-header of offset_next 0
};

// The layout SND editors write: the 512-byte header, then each 16-byte
// sub-header followed by its sound, offset_start 512, each offset_next the
// offset of the following sub-header, the last one equal to the file size
// (or, with last_next_zero, a final sub-header of offset_next 0 that is no sound).
std::string make_snd(const std::vector<Sound>& sounds, const SndLayout& layout = SndLayout());

// The sounds of an archive in the layout of make_snd (as halvorn-pack
// writes it), as its sub-headers chain them from offset 512; `offsets`,
// when given, receives where each sound's bytes start.
std::vector<Sound> sounds_of(const std::string& archive, std::vector<size_t>* offsets = nullptr);

// The offset of each sound's sub-header in the layout of make_snd.
std::vector<uint64_t> subheader_offsets(const std::vector<Sound>& sounds);

// A bare 512-byte header; the caller lays out sub-headers itself.
std::string make_snd_header(uint32_t offset_start, uint32_t nb_sounds = 0,
                            uint16_t version_high = 1, uint16_t version_low = 0,
                            const std::string& comment = std::string());
// A 16-byte sub-header.
std::string make_subheader(uint32_t offset_next, uint32_t file_length, uint32_t group,
                           uint32_t sample);

// `n` bytes that differ from byte to byte and from seed to seed, with a
// pattern that shifts every KiB, so that a misplaced block shows.
std::string filler(size_t n, char seed);

// ---- Listings ------------------------------------------------------------------------

// One sound as a run must list and extract it: the WAV path the listing
// names, its numbers, and the bytes its WAV file must hold.
struct Found {
    std::string name;
    uint32_t group;
    uint32_t sample;
    std::string data;
};

// One entry of a listing: the WAV path as printed, the numbers (printed
// signed), and the format description -f puts before it, without its "; "
// (empty: none).
struct Listed {
    std::string path;
    uint32_t group;
    uint32_t sample;
    std::string description = std::string();
};

// The lines of a listing around its entries.
struct ListingFrame {
    std::string snd_line = "a.snd";
    uint32_t nb_sounds = 0;  // as the header states it
    uint16_t version_high = 1;
    uint16_t version_low = 0;
    std::vector<std::string> comment;  // the comment lines, without their "; "
};

// The listing halvorn writes without -e: the SND line, each entry (its
// description line under -f, then path, group, sample), the header's
// version and sound count, the comment lines and the end line.
std::string make_listing(const std::vector<Listed>& entries, const ListingFrame& frame);
// The same for an archive of version 1.0 without a comment.
std::string make_listing(const std::string& snd_line, const std::vector<Listed>& entries,
                         uint32_t nb_sounds);
// The entries that list the sounds found.
std::vector<Listed> listed(const std::vector<Found>& found);

// ---- Scratch directories and files ---------------------------------------------------

// A fresh directory under the system's temporary directory (or under
// `parent`), removed with all its contents when the object goes out of scope.
struct ScratchDir {
    std::string path;
    ScratchDir();
    explicit ScratchDir(const std::string& parent);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);  // fails the test if unreadable
bool exists(const std::string& path);
bool is_directory(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
void make_dir(const std::string& path);
void remove_tree(const std::string& path);

// Files under a directory by relative path, with their contents;
// directories and symbolic links stand for themselves.
using Files = std::map<std::string, std::string>;
extern const std::string kDirectory;  // the content recorded for a directory
Files snapshot(const std::string& root);
// How two byte strings differ, in a few words rather than megabytes.
std::string difference(const std::string& got, const std::string& want);
// Compares two snapshots file by file: each file missing, differing or extra
// is a failure of the test.
void expect_files(const Files& got, const Files& want);

// A scratch directory on another file system than the one `path` lies on
// (the tmpfs at /dev/shm), where the kernel cannot copy between the two;
// null when the machine has no such second file system.
std::unique_ptr<ScratchDir> scratch_dir_on_another_file_system(const std::string& path);

std::string replace_all(std::string text, const std::string& from, const std::string& to);

// The UTF-8 text `text` in UTF-16, little- or big-endian, behind its byte
// order mark: a text file as Windows PowerShell 5.1's ">" (little-endian)
// or Notepad's "UTF-16 BE" saves it.
std::string utf16(const std::string& text, bool little_endian = true);

// ---- Running the tool ------------------------------------------------------------

struct RunOptions {
    std::string cwd;                 // directory to run in (required)
    std::string stdout_path;         // redirect standard output to this file instead of capturing
    std::function<void()> in_child;  // runs in the child before exec (limits, signals)
    std::string argv0;               // the program name the tool sees (default: its path)
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output (empty when redirected)
    std::string err;  // standard error
};

// The status a child exits with when it cannot set itself up before the
// exec (the test then skips or fails).
constexpr int kNoSetup = 125;

// For RunOptions::in_child: files may not grow beyond `bytes`, and a write
// past the limit fails (EFBIG) instead of raising SIGXFSZ.
void limit_file_size(uint64_t bytes);
// For RunOptions::in_child: the address space may not grow beyond `bytes`,
// so that an allocation past it fails.
void limit_address_space(uint64_t bytes);

// Runs the built halvorn with the given arguments (its program name is its path
// unless RunOptions::argv0 says otherwise).
RunResult run_halvorn(const std::vector<std::string>& args, const RunOptions& options);
// Shorthand: run in `cwd`, capturing both streams.
RunResult run_halvorn(const std::vector<std::string>& args, const std::string& cwd);
// Runs any program; argv[0] is the program path.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options);

// Path of the built binary.
std::string halvorn_binary();

// The same for the built halvorn-pack.
RunResult run_pack(const std::vector<std::string>& args, const RunOptions& options);
RunResult run_pack(const std::vector<std::string>& args, const std::string& cwd);
std::string pack_binary();

// The two files halvorn-pack can write an archive to before it is named:
// an unnamed file, or (where unnamed files cannot be given a name) a hidden
// temporary one.
enum class Temporary { unnamed, named };
const char* temporary_name(Temporary kind);  // "Unnamed", "Named"
std::ostream& operator<<(std::ostream& os, Temporary kind);

// For RunOptions::in_child: a mount namespace of the child's own. A user
// other than root may mount in it from a user namespace of its own too, in
// which it keeps its user and group ids (and loses the right to mount again
// when it runs the packer). False where the system allows neither.
bool own_mount_namespace();

// Runs halvorn-pack in `cwd` with a guard against runs that never end, after
// `setup` in the child; the packer writes to a temporary of kind `kind`.
// For Temporary::named the child hides its /proc/PID/fd in a mount
// namespace of its own, and exits with kNoSetup where it cannot.
RunResult guarded_pack(const std::vector<std::string>& args, const std::string& cwd,
                       Temporary kind = Temporary::unnamed,
                       std::function<void()> setup = std::function<void()>());

// Runs the built halvorn-check, as run_halvorn runs halvorn.
RunResult run_check(const std::vector<std::string>& args, const RunOptions& options);
RunResult run_check(const std::vector<std::string>& args, const std::string& cwd);
std::string check_binary();

// The options of a usage text, from its lines "\t-X: ..." and
// "\t-X param: ...": "-o" -> "filename", "-i" -> "".
std::map<std::string, std::string> usage_options(const std::string& usage);
// The options of a command's help screen `usage` and the ones it leaves
// out but takes, which its man page and completion name too: for
// halvorn-pack built without sound conversion, -c, -r, -m, -b and -j, and
// without it or the level meter, -n, -p and -t.
std::map<std::string, std::string> documented_options(const std::string& usage,
                                                      const std::string& binary);

// The full path of a program found in PATH, or "" when there is none.
std::string find_in_path(const std::string& program);

// The usage text the tool prints.
extern const char* const kUsage;
// What a failed run adds on standard error when a -w file was asked for.
extern const char* const kAbort;

// The warnings of a completed run on a damaged archive or a long command
// line: sound (group, sample) with `present` of its `length` bytes in the
// file; a chain ended at `offset` by a sub-header with `length` bytes of
// data; a further SND file name `argument`.
std::string cut_short_warning(uint32_t group, uint32_t sample, uint64_t present, uint32_t length);
std::string chain_end_warning(uint32_t offset, uint32_t length);
std::string ignored_warning(const std::string& argument);

// The refusals of the -o, -w and -d names, and the open error of the SND file.
extern const char* const kOutSlash;     // a "/" in the -o name
extern const char* const kDiagSlash;    // a "/" in the -w name
extern const char* const kOutIsSnd;     // -o names the SND file
extern const char* const kDiagIsSnd;    // -w names the SND file
extern const char* const kOutIsDiag;    // -o and -w name one file
extern const char* const kNoExtension;  // -d on an SND file without a name and an extension
std::string cannot_open(const std::string& name);

}  // namespace th
