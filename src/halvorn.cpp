// The extraction engine: prepares the file names, walks the chain of
// sub-headers of an SND archive, keeps the list of its sounds, copies each
// sound to its WAV file and writes the output text (the listing) once the
// walk is complete. run_extraction at the end of this file is the run's
// table of contents: each of its steps is a function of its own.
//
// Every offset and length comes from the file and is untrusted: offsets are
// 64-bit arithmetic over the whole unsigned 32-bit range, no allocation is
// sized by a length field, and a chain that leads back to a sub-header
// already read ends with a warning.
//
// The engine reads the options and keeps all it changes during a run (the
// file names it derives, the streams, the SND file and its read window, the
// sound list) in a run record of its own.

#include "halvorn.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "fileio.h"
#include "listing.h"
#include "seen_sets.h"
#include "snd_format.h"
#include "wav_format.h"

namespace {

void message(FILE* stream, const char* format, ...) HALVORN_PRINTF(2, 3);
void message(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
}

// After the message about a file that could not be opened: when another
// program holds it open (on Windows, a sharing or lock violation), a line
// that says so, since the message alone sends the user to the permissions.
void tell_in_use(FILE* stream, int error, const std::string& name) {
    if (error == EBUSY) message(stream, "Error: %s is in use by another program.\n", name.c_str());
}

// ---- File-name preparation -------------------------------------------------------------

// Characters that the output text and diagnostic messages file names may not
// hold: they are created in the current directory. The path separators: "/",
// and on Windows "\\" too.
const char* const INVALID_CHARS = os_separators();

// The last component of a path, split at its last ".".
struct TFileName {
    std::string stem;       // up to the "."
    std::string extension;  // from the "." on, empty without one
};

TFileName split_file_name(const std::string& path) {
    size_t slash = last_separator(path);
    size_t component = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < component) dot = path.size();
    return {path.substr(component, dot - component), path.substr(dot)};
}

// The directory in which the listing's relative paths lie, as the system
// writes it, ending in its separator;
// nothing when the current directory cannot be determined (it was removed).
std::optional<std::string> listing_directory() {
    std::optional<std::string> dir = current_directory();
    if (dir && (dir->empty() || !os_is_separator(dir->back()))) *dir += separator_of(*dir);
    return dir;
}

TResult out_of_memory(const char* what) {
    fprintf(stderr, "Error: Can't allocate memory to store %s.\n", what);
    return TResult::failed;
}

// Refuses a name for the output text or diagnostic messages file that holds
// a forbidden character, or that is the SND file when that resolved; fails
// with its message written.
TResult check_output_name(const std::string& name, const std::optional<std::string>& snd_path,
                          const char* kind, const char* capitalized) {
    for (const char* c = INVALID_CHARS; *c; ++c) {
        if (name.find(*c) != std::string::npos) {
            fprintf(stderr, "Error: The %s filename can't contain the following character(s): %s\n",
                    kind, INVALID_CHARS);
            return TResult::failed;
        }
    }
    if (snd_path && same_file(name, *snd_path)) {
        fprintf(stderr, "Error: %s filename must be different from SND filename.\n", capitalized);
        return TResult::failed;
    }
    return TResult::ok;
}

// Whether the subdirectory of -d, named after the SND file, is a directory
// of its own in the current directory: a name other than "", "." and "..".
bool is_subdir_name(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

// The file names a run derives from its options.
struct TSndNames {
    // The SND file as messages and the listing name it: its base name when
    // it resolves, else as typed.
    std::string shown;
    // The SND file that is read and that the details name: its canonical
    // path when it resolves, else as typed (to fail when it is opened).
    std::string path;
    std::optional<std::string> subdir;  // under -d: the SND file's name without its extension
    // Under -p: the directory of the listed paths, ending in its separator.
    std::optional<std::string> absolute_path;
};

// Resolves the SND file into `names`, with the listing's directory (-p) and
// the subdirectory (-d), and refuses bad -o/-w names (messages on standard
// error). The -o/-w tests that need no SND file (a "/" in a name, -o and -w
// naming one file) run whether it resolves or not.
TResult prepare_names(const TOptions& options, TSndNames& names) {
    // A name that does not resolve is reported when the file cannot be opened.
    std::optional<std::string> snd_path = canonical_path(*options.input);
    TFileName file_name;
    try {
        names.shown = *options.input;
        names.path = *options.input;
        if (snd_path) {
            file_name = split_file_name(*snd_path);
            names.path = *snd_path;
            names.shown = file_name.stem + file_name.extension;
        }
    } catch (const std::bad_alloc&) {
        return out_of_memory("SND filename");
    }
    if (snd_path && options.use_absolute_paths) {
        try {
            names.absolute_path = listing_directory();
        } catch (const std::bad_alloc&) {
            return out_of_memory("SND absolute path");
        }
        if (!names.absolute_path) {
            fputs("Error: Can't determine the current directory for absolute paths.\n", stderr);
            return TResult::failed;
        }
    }

    if (options.output &&
        check_output_name(*options.output, snd_path, "output text", "Text output") != TResult::ok)
        return TResult::failed;
    if (options.error && check_output_name(*options.error, snd_path, "diagnostic messages",
                                           "Diagnostic messages") != TResult::ok)
        return TResult::failed;
    if (options.output && options.error && same_file(*options.output, *options.error)) {
        fputs("Error: Text output filename must be different from diagnostic messages filename.\n",
              stderr);
        return TResult::failed;
    }
    if (snd_path && options.use_subdir) {
        if (file_name.extension.empty() || !is_subdir_name(file_name.stem)) {
            fputs(
                "Error: Sorry, the -d option is not designed to work with SND file lacking a\n"
                "file extension. Please rename the SND file and try again.\n",
                stderr);
            return TResult::failed;
        }
        names.subdir = file_name.stem;
    }
    return TResult::ok;
}

// ---- Sound list ------------------------------------------------------------------------

// One sound of the archive.
struct TWaveElement {
    uint32_t group = 0;
    uint32_t sample = 0;
    // Position in reading order (from 1) when the sound is saved under an
    // "x%05d.wav" name (a repeated group and sample, or a name already
    // given); 0 for the usual "%05d%05d.wav" name.
    uint32_t extra_position = 0;
    TWavSummary format;  // set under -f
};

// The sounds of a run, in reading order until the walk ends (then in the
// order of -s under -s), with the names already given, so that a new
// sound is named in constant time.
struct TSoundList {
    std::vector<TWaveElement> elements;
    // The "%05d%05d.wav" names given: those of samples below 1024 (which
    // print in five digits, as their groups do) as bits by group << 10 |
    // sample, the others by name_key.
    TSeenBits short_names;
    TSeenKeys names;
};

// Whether `text` is what put_decimal writes for some number at width 5.
bool is_printed_number(const char* text, size_t length) {
    size_t digits = length - (text[0] == '-' ? 1 : 0);
    if (length < 5 || digits == 0 || digits > 10) return false;
    int64_t value = 0;
    for (size_t i = length - digits; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    char again[16];
    char* end = put_decimal(again, static_cast<int32_t>(value), 5);
    return static_cast<size_t>(end - again) == length && std::memcmp(again, text, length) == 0;
}

// One 64-bit key per "%05d%05d.wav" name: the (group, sample) pair, read
// as group << 32 | sample, of the split of the name's digits that gives the
// group the shortest text. Pairs whose names are the same text get the
// same key, whatever their numbers: (123456, 7) and (12345, 600007) both
// give 12345600007.wav. A pair printed in five digits each is its own key.
uint64_t name_key(uint32_t group, uint32_t sample) {
    auto pair = [](uint32_t g, uint32_t s) { return (static_cast<uint64_t>(g) << 32) | s; };
    if (group <= 99999 && sample <= 99999) return pair(group, sample);
    char text[32];
    char* middle = put_decimal(text, static_cast<int32_t>(group), 5);
    size_t length =
        static_cast<size_t>(put_decimal(middle, static_cast<int32_t>(sample), 5) - text);
    for (size_t split = 5; split + 5 <= length; ++split) {
        if (!is_printed_number(text, split) || !is_printed_number(text + split, length - split))
            continue;
        uint32_t g = 0, s = 0;
        parse_number(std::string_view(text, split), g);
        parse_number(std::string_view(text + split, length - split), s);
        return pair(g, s);
    }
    return pair(group, sample);  // not reached: the pair's own split is one
}

// Writes the sound's WAV file name into `buf` (32 bytes hold every name):
// "%05d%05d.wav" with its group and sample numbers, or "x%05d.wav" with its
// position.
void format_wave_filename(const TWaveElement& element, char (&buf)[32]) {
    char* p = buf;
    if (element.extra_position != 0) {
        *p++ = 'x';
        p = put_decimal(p, static_cast<int32_t>(element.extra_position), 5);
    } else {
        p = put_decimal(p, static_cast<int32_t>(element.group), 5);
        p = put_decimal(p, static_cast<int32_t>(element.sample), 5);
    }
    std::memcpy(p, ".wav", 5);
}

// ---- The run record --------------------------------------------------------------------

struct TFileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using TFileHandle = std::unique_ptr<FILE, TFileCloser>;

// All that one run changes.
struct TRun {
    const TOptions& options;
    FILE* output = stdout;    // the output text's stream: the -o file or standard output
    FILE* messages = stderr;  // the diagnostic messages' stream: the -w file or standard error
    TFileHandle output_file;
    TFileHandle error_file;
    TSndNames names;              // made by prepare_names
    TSndArchive archive;          // the SND file
    TSoundList list_wav;          // the sounds read so far
    bool listing_failed = false;  // a write of the output text failed

    explicit TRun(const TOptions& o) : options(o) {}
};

// ---- WAV files -------------------------------------------------------------------------

// The failure of a read of the SND file, with its message.
TResult read_failure(TRun& run) {
    message(run.messages, "Error: Can't read specified input file %s.\n", run.names.shown.c_str());
    return TResult::failed;
}

// ---- Format descriptions ---------------------------------------------------------------

// Reads the header of the sound whose data starts at `offset` into
// `format`. The 60 bytes are taken whatever the sound's length; past the end
// of the file they stay zero.
TResult get_wave_format(TRun& run, uint64_t offset, TWavSummary& format) {
    TReadAhead head = window_read_ahead(run.archive.snd, offset, WAV_HEADER_SIZE);
    if (head.error != 0) return read_failure(run);
    if (head.available >= WAV_HEADER_SIZE) {
        format = summarize_wav_header(head.bytes);
        return TResult::ok;
    }
    unsigned char bytes[WAV_HEADER_SIZE] = {};
    if (head.available > 0) std::memcpy(bytes, head.bytes, static_cast<size_t>(head.available));
    format = summarize_wav_header(bytes);
    return TResult::ok;
}

// ---- Sound list ------------------------------------------------------------------------

// Enters the sound of `sub`, whose data starts at `offset`, in the list.
TResult add_element_to_list(TRun& run, const TSndSubHeader& sub, uint64_t offset) {
    TSoundList& list_wav = run.list_wav;
    TWaveElement element;
    element.group = sub.group;
    element.sample = sub.sample;
    if (run.options.format && get_wave_format(run, offset, element.format) != TResult::ok)
        return TResult::failed;
    uint32_t position = static_cast<uint32_t>(list_wav.elements.size() + 1);

    // A repeated pair, or a new pair whose name an earlier sound already has,
    // is saved under its position so that no WAV file is overwritten.
    bool repeated = false;
    try {
        repeated = sub.group <= 99999 && sub.sample < 1024
                       ? !seen_insert(list_wav.short_names, uint64_t{sub.group} << 10 | sub.sample)
                       : !seen_insert(list_wav.names, name_key(sub.group, sub.sample));
    } catch (const std::bad_alloc&) {
        message(run.messages, "Error: Can't allocate memory to store generated WAV file name\n");
        return TResult::failed;
    }
    if (repeated) element.extra_position = position;
    try {
        list_wav.elements.push_back(element);
    } catch (const std::bad_alloc&) {
        message(run.messages, "Error: Can't allocate memory to create the wave element.\n");
        return TResult::failed;
    }

    if (repeated) {
        char name[32];
        format_wave_filename(element, name);
        message(run.messages, "Notice: Extra sound %d,%d saved as: %s\n",
                static_cast<int32_t>(sub.group), static_cast<int32_t>(sub.sample), name);
    }
    return TResult::ok;
}

void delete_element_list(TSoundList& list_wav) {
    std::vector<TWaveElement>().swap(list_wav.elements);
    seen_clear(list_wav.short_names.words);
    seen_clear(list_wav.names);
}

// ---- Extraction ------------------------------------------------------------------------

// Copies the data of the sound of `sub`, which starts at `offset`, to the
// WAV file of `element`.
TResult extract_wave_to_file(TRun& run, const TSndSubHeader& sub, const TWaveElement& element,
                             uint64_t offset) {
    char name[32];
    format_wave_filename(element, name);
    std::string path = run.names.subdir ? *run.names.subdir + "/" + name : std::string(name);

    TOsOpen created = os_create(path, true);
    TFd wav(created.fd);
    if (wav.fd < 0) {
        message(run.messages, "Error: Can't create/overwrite %s.\n", path.c_str());
        tell_in_use(run.messages, created.error, path);
        return TResult::failed;
    }
    uint64_t length = offset < run.archive.snd.size
                          ? std::min<uint64_t>(sub.file_length, run.archive.snd.size - offset)
                          : 0;
    TCopy copy = window_copy(run.archive.snd, offset, length, wav.fd).end;
    bool written = copy != TCopy::write_failed;
    if (!os_close(wav.release()).ok()) written = false;
    if (copy == TCopy::read_failed) return read_failure(run);
    if (!written) {
        message(run.messages, "Error: Can't write WAV data to %s.\n", path.c_str());
        return TResult::failed;
    }
    return TResult::ok;
}

// ---- Output text -----------------------------------------------------------------------

// Puts the list in the order of -s: by group, then sample, as unsigned
// numbers, and sounds with equal numbers in reading order. Among those, the
// first has no extra position and each later one a greater position than
// the one before, so the three numbers order the list as a stable sort by
// the first two would.
void sort_sound_list(TSoundList& list_wav) {
    auto before = [](const TWaveElement& x, const TWaveElement& y) {
        if (x.group != y.group) return x.group < y.group;
        if (x.sample != y.sample) return x.sample < y.sample;
        return x.extra_position < y.extra_position;
    };
    // Archives are often stored sorted already, which one pass tells.
    if (!std::is_sorted(list_wav.elements.begin(), list_wav.elements.end(), before))
        std::sort(list_wav.elements.begin(), list_wav.elements.end(), before);
}

// Empties `file` when it is a regular file (a device or a pipe has nothing
// to empty); false when that failed.
bool truncate_regular_file(FILE* file) {
    TFileStatus st;
    int fd = fileno(file);
    return os_file_status(fd, st).ok() && (st.kind != TFileKind::regular || os_truncate(fd).ok());
}

// Writes the whole output text, the sounds in list order; records in the
// run a write that failed, which is reported when the streams close.
TResult write_output_text(TRun& run) {
    const TOptions& options = run.options;
    // All that the text needs is gathered before its first line is written.
    std::optional<TListingDetails> details;
    if (options.details) {
        details.emplace();
        details->snd_path = run.names.path;
        details->extract = options.extract;
        details->use_subdir = options.use_subdir;
        if (options.output) details->output_path = canonical_path_or_same(*options.output);
        if (options.error) details->error_path = canonical_path_or_same(*options.error);
        details->use_absolute_paths = options.use_absolute_paths;
        details->format = options.format;
        details->sort = options.sort;
    }
    // Every path is printed relative to the listing's directory, with the
    // subdirectory under -d and that directory under -p. The subdirectory
    // is joined by the separator of the directory under -p, else by the one
    // the SND file's name uses ("/" on POSIX).
    std::string prefix;
    char separator = options.input ? separator_of(*options.input) : '/';
    if (options.use_absolute_paths && run.names.absolute_path) {
        prefix = *run.names.absolute_path;
        separator = separator_of(prefix);
    }
    if (run.names.subdir) prefix += *run.names.subdir + separator;

    TListingWriter out;
    listing_start(out, run.output);
    // The -o file keeps its old content until now, when the walk is complete.
    if (run.output_file && !truncate_regular_file(run.output_file.get())) {
        run.listing_failed = true;
        return TResult::ok;
    }
    listing_put_archive(out, prefix, run.names.shown);
    for (const TWaveElement& element : run.list_wav.elements) {
        char name[32];
        format_wave_filename(element, name);
        listing_put_entry(out, options.format ? &element.format : nullptr, prefix, name,
                          element.group, element.sample);
    }
    if (details) listing_put_details(out, *details);
    listing_put_summary(out, run.archive.header);
    if (!listing_finish(out)) run.listing_failed = true;
    return TResult::ok;
}

// ---- The walk --------------------------------------------------------------------------

// Warns when the data of the sound of `sub`, which starts at `offset`, runs
// past the end of the file: its WAV file holds only what the file has.
void warn_if_cut_short(TRun& run, const TSndSubHeader& sub, uint64_t offset) {
    uint64_t present = offset < run.archive.snd.size ? run.archive.snd.size - offset : 0;
    if (present >= sub.file_length) return;
    message(run.messages,
            "Warning: The data of sound %d,%d is cut short by the end of the file (%u of %u "
            "bytes).\n",
            static_cast<int32_t>(sub.group), static_cast<int32_t>(sub.sample),
            static_cast<unsigned>(present), sub.file_length);
}

// Takes the sound of the sub-header the walk of `chain` just read: enters
// it in the list, warns when its data is cut short and, under -i, extracts it.
TResult take_sound(TRun& run, const TSndChain& chain) {
    const TSndSubHeader& sub = chain.sub;
    uint64_t data = static_cast<uint64_t>(chain.offset) + SND_SUBHEADER_SIZE;
    if (add_element_to_list(run, sub, data) != TResult::ok) return TResult::failed;
    warn_if_cut_short(run, sub, data);
    if (run.options.extract &&
        extract_wave_to_file(run, sub, run.list_wav.elements.back(), data) != TResult::ok)
        return TResult::failed;
    return TResult::ok;
}

// ---- The steps of a run ----------------------------------------------------------------

// Opens the SND file and checks its header.
TResult open_archive(TRun& run) {
    TSndOpened opened = snd_open(run.archive, run.names.path);
    switch (opened.end) {
        case TSndOpen::opened: break;
        case TSndOpen::failed:
        case TSndOpen::not_regular:
            message(run.messages, "Error: Can't open specified input file %s.\n",
                    run.names.shown.c_str());
            if (opened.end == TSndOpen::failed)
                tell_in_use(run.messages, opened.error, run.names.shown);
            return TResult::failed;
        case TSndOpen::read_failed: return read_failure(run);
    }
    const TSndHeader& header = run.archive.header;
    if (!has_snd_signature(header)) {
        message(run.messages, "Error: The file %s is not a Mugen SND file.\n",
                run.names.shown.c_str());
        return TResult::failed;
    }
    if (header.version_high == 0x0100 && header.version_low == 0x0100)
        message(run.messages, "Warning: Incorrect number version in the SND header. Ignoring.\n");
    return TResult::ok;
}

// Creates the subdirectory of -d, when the sounds are extracted into it
// and it does not exist yet.
TResult make_subdirectory(TRun& run) {
    const std::optional<std::string>& subdir = run.names.subdir;
    if (!subdir || !run.options.extract) return TResult::ok;
    TOsResult made = os_make_directory(*subdir);
    if (made.ok() || made.error == EEXIST) return TResult::ok;
    message(run.messages, "Error: Can't create %s directory.\n", subdir->c_str());
    return TResult::failed;
}

// Walks the chain of sub-headers from the header's first offset, taking
// each sound to extract and list, until the chain ends.
TResult extract_chain(TRun& run) {
    size_t expected = snd_expected_sounds(run.archive);
    TSndChain chain;
    chain_start(chain, run.archive.header, expected);
    reserve_expected(run.list_wav.elements, expected);
    for (;;) {
        switch (chain_step(chain, run.archive.snd)) {
            case TChainStep::sound:
                if (take_sound(run, chain) != TResult::ok) return TResult::failed;
                break;
            case TChainStep::read_failed: return read_failure(run);
            case TChainStep::loops_back:
                message(run.messages,
                        "Warning: The chain of sub-headers loops back to offset %u. Ignoring the "
                        "rest of the chain.\n",
                        chain.offset);
                return TResult::ok;
            case TChainStep::last:
                // The last sound of an archive written this way would be lost unseen.
                if (chain.sub.file_length != 0)
                    message(run.messages,
                            "Warning: The sub-header at offset %u ends the chain and its %u bytes "
                            "of sound data are not extracted.\n",
                            chain.offset, chain.sub.file_length);
                return TResult::ok;
            case TChainStep::end: return TResult::ok;
        }
    }
}

// Puts the list in the order of -s, under -s.
TResult sort_sounds(TRun& run) {
    if (run.options.sort) sort_sound_list(run.list_wav);
    return TResult::ok;
}

// ---- The streams ----------------------------------------------------------------------

// Creates the -o or -w file when one is named and makes it `stream`; fails,
// with its message on standard error, when it cannot be created. Under `truncate`
// (the -w file, this run's log) it starts empty; without it (the -o file) an
// existing file keeps its content until the output text replaces it.
TResult open_named_stream(const std::optional<std::string>& name, const char* kind, bool truncate,
                          TFileHandle& file, FILE*& stream) {
    if (!name) return TResult::ok;
    TOsOpen created = os_create(*name, truncate);
    int fd = created.fd;
    if (fd >= 0) {
        // "b": on Windows too, the bytes written are the bytes given.
        file.reset(fdopen(fd, "wb"));
        if (!file) {
            int error = errno;
            os_close(fd);
            if (error == ENOMEM) throw std::bad_alloc();
        }
    }
    if (!file) {
        message(stderr, "Error: Can't create specified %s file %s.\n", kind, name->c_str());
        tell_in_use(stderr, created.error, *name);
        return TResult::failed;
    }
    stream = file.get();
    return TResult::ok;
}

// Opens the -o and -w files, when named, as the run's streams, and warns
// of every argument that is ignored.
TResult open_streams(TRun& run) {
    const TOptions& options = run.options;
    if (open_named_stream(options.output, "output text", false, run.output_file, run.output) !=
            TResult::ok ||
        open_named_stream(options.error, "diagnostic messages", true, run.error_file,
                          run.messages) != TResult::ok)
        return TResult::failed;
    for (const std::string& argument : options.ignored)
        message(run.messages, "Warning: Only one SND file is processed per run; %s is ignored.\n",
                argument.c_str());
    return TResult::ok;
}

// Ends the run after its steps (`walked`): frees the list, closes the SND
// file and the streams and reports a failed write of either; under -w, a
// failed run ends with a line on standard error that says where its
// messages are. The run's result.
TResult end_run(TRun& run, TResult walked) {
    delete_element_list(run.list_wav);
    run.archive.file = TFd();
    TResult result = walked == TResult::ok && !run.listing_failed ? TResult::ok : TResult::failed;

    bool output_ok = !run.listing_failed;
    if (run.output_file) {
        if (fclose(run.output_file.release()) != 0) output_ok = false;
    } else if (fflush(stdout) != 0 || ferror(stdout)) {
        output_ok = false;
    }
    run.output = nullptr;
    if (walked == TResult::ok && !output_ok) {
        message(run.messages, "Error: Can't write output text to %s.\n",
                run.options.output ? run.options.output->c_str() : "standard output");
        result = TResult::failed;
    }

    if (run.error_file) {
        run.messages = stderr;
        bool flushed = fflush(run.error_file.get()) == 0 && !ferror(run.error_file.get());
        if (fclose(run.error_file.release()) != 0 || !flushed) {
            message(stderr, "Error: Can't write diagnostic messages to %s.\n",
                    run.options.error->c_str());
            result = TResult::failed;
        }
    }
    if (result != TResult::ok && run.options.error)
        fputs(
            "Aborting due to error encountered while processing SND file.\n"
            "Check diagnostic messages file for details.\n",
            stderr);
    return result;
}

}  // namespace

// ---- The run ---------------------------------------------------------------------------

TResult run_extraction(const TOptions& options) {
    TRun run(options);
    // Memory that runs out in the tests of the -o and -w names or while the
    // streams open has no message of its own: the allocation message goes
    // to standard error, the run's only stream yet.
    try {
        if (prepare_names(options, run.names) != TResult::ok) return TResult::failed;
        if (open_streams(run) != TResult::ok) return end_run(run, TResult::failed);
    } catch (const std::bad_alloc&) {
        fputs(OUT_OF_MEMORY_MESSAGE, stderr);
        return TResult::failed;
    }
    TResult walked = TResult::ok;
    // Memory that runs out in these steps (for the read window, the offsets
    // read, the output text) has no message of its own either: the
    // allocation message goes to the run's diagnostic messages.
    try {
        using TStep = TResult (*)(TRun&);
        for (TStep step :
             {open_archive, make_subdirectory, extract_chain, sort_sounds, write_output_text})
            if (step(run) != TResult::ok) {
                walked = TResult::failed;
                break;
            }
    } catch (const std::bad_alloc&) {
        message(run.messages, "%s", OUT_OF_MEMORY_MESSAGE);
        walked = TResult::failed;
    }
    return end_run(run, walked);
}
