// make_demo_snd: writes a small SND archive ("ElecbyteSnd") of synthesized
// tones, so that halvorn can be tried without any third-party sound data,
// and beside it a small demo character that plays them.
//
//     make_demo_snd demo.snd      (writes demo.snd, demo.def and demo.cns)
//
// The archive holds five short sine tones (a C major arpeggio), mono at
// 22050 Hz, three as 16-bit PCM and two as 8-bit PCM, in two groups, and a
// comment of two lines. Every multi-byte field is written little-endian,
// byte by byte, whatever the host's byte order.
//
// The character's .def names the archive and one state file, whose states
// play some of the tones, name two sounds the archive lacks and leave two
// of its tones unplayed: what halvorn-check tells of a character.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSampleRate = 22050;
constexpr double kToneSeconds = 0.2;
constexpr size_t kHeaderSize = 512;
constexpr size_t kSubHeaderSize = 16;
constexpr size_t kCommentSize = 488;

struct Tone {
    uint32_t group;
    uint32_t sample;
    double frequency;  // Hz
    uint16_t bits;     // 8 or 16
};

void append_u16(std::string& buf, uint16_t value) {
    buf.push_back(static_cast<char>(value & 0xFF));
    buf.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void append_u32(std::string& buf, uint32_t value) {
    for (int i = 0; i < 4; ++i) buf.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u16(std::string& buf, size_t offset, uint16_t value) {
    buf[offset] = static_cast<char>(value & 0xFF);
    buf[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(std::string& buf, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) buf[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The PCM samples of one sine tone, with a short fade at both ends so that
// the tone starts and stops without a click.
std::string synthesize(const Tone& tone) {
    const size_t count = static_cast<size_t>(kSampleRate * kToneSeconds);
    const size_t fade = count / 20;
    const double pi = std::acos(-1.0);
    std::string pcm;
    pcm.reserve(count * (tone.bits / 8));
    for (size_t i = 0; i < count; ++i) {
        double envelope = 1.0;
        if (i < fade) envelope = static_cast<double>(i) / fade;
        if (count - 1 - i < fade) envelope = static_cast<double>(count - 1 - i) / fade;
        const double t = static_cast<double>(i) / kSampleRate;
        const double value = 0.6 * envelope * std::sin(2.0 * pi * tone.frequency * t);
        if (tone.bits == 16) {
            const auto s = static_cast<int16_t>(std::lround(value * 32767.0));
            append_u16(pcm, static_cast<uint16_t>(s));
        } else {
            // 8-bit PCM is unsigned, centred on 128.
            pcm.push_back(
                static_cast<char>(static_cast<uint8_t>(128 + std::lround(value * 127.0))));
        }
    }
    return pcm;
}

// A complete RIFF/WAVE file: the "fmt " chunk of 16 bytes and one "data" chunk.
std::string make_wav(const Tone& tone) {
    const std::string pcm = synthesize(tone);
    const uint16_t channels = 1;
    const uint16_t block_align = static_cast<uint16_t>(channels * tone.bits / 8);
    std::string wav = "RIFF";
    append_u32(wav, static_cast<uint32_t>(4 + (8 + 16) + (8 + pcm.size())));
    wav += "WAVE";
    wav += "fmt ";
    append_u32(wav, 16);
    append_u16(wav, 1);  // PCM
    append_u16(wav, channels);
    append_u32(wav, kSampleRate);
    append_u32(wav, kSampleRate * block_align);  // bytes per second
    append_u16(wav, block_align);
    append_u16(wav, tone.bits);
    wav += "data";
    append_u32(wav, static_cast<uint32_t>(pcm.size()));
    wav += pcm;
    return wav;
}

// The 512-byte header: signature and its zero byte, version 1.0, the number
// of sounds, the offset of the first sub-header and the comment field.
std::string make_header(uint32_t nb_sounds, const std::string& comment) {
    std::string header(kHeaderSize, '\0');
    std::memcpy(&header[0], "ElecbyteSnd", 11);
    put_u16(header, 12, 1);  // version_high
    put_u16(header, 14, 0);  // version_low
    put_u32(header, 16, nb_sounds);
    put_u32(header, 20, static_cast<uint32_t>(kHeaderSize));  // offset_start
    header.replace(24, comment.size() < kCommentSize ? comment.size() : kCommentSize - 1,
                   comment.substr(0, kCommentSize - 1));
    return header;
}

// The whole archive: the header, then for each tone its sub-header
// (offset_next, file_length, group, sample) and its WAV file. The last
// sub-header's offset_next is the size of the archive, which ends the chain.
std::string make_archive(const std::vector<Tone>& tones, const std::string& comment) {
    std::vector<std::string> wavs;
    size_t total = kHeaderSize;
    for (const Tone& tone : tones) {
        wavs.push_back(make_wav(tone));
        total += kSubHeaderSize + wavs.back().size();
    }
    std::string archive = make_header(static_cast<uint32_t>(tones.size()), comment);
    archive.reserve(total);
    for (size_t i = 0; i < tones.size(); ++i) {
        const size_t next = archive.size() + kSubHeaderSize + wavs[i].size();
        append_u32(archive, static_cast<uint32_t>(next));
        append_u32(archive, static_cast<uint32_t>(wavs[i].size()));
        append_u32(archive, tones[i].group);
        append_u32(archive, tones[i].sample);
        archive += wavs[i];
    }
    return archive;
}

// The demo character's files, for the archive `archive` (its name without
// a folder): the .def file and its state file `states`.
std::string demo_def(const std::string& archive, const std::string& states) {
    return "; Demo character made by make_demo_snd: its states play the tones of " + archive +
           "\n"
           "[Info]\n"
           "name = \"Demo\"\n"
           "\n"
           "[Files]\n"
           "sound = " +
           archive + "\nst = " + states + "\n";
}

const char* const DEMO_STATES =
    "; The demo character's states\n"
    "[Statedef 0]                 ; standing\n"
    "[State 0, hum]\n"
    "type = PlaySnd\n"
    "trigger1 = Time = 0\n"
    "value = 0, 0\n"
    "\n"
    "[Statedef 200]               ; a punch\n"
    "[State 200, hit]\n"
    "type = HitDef\n"
    "trigger1 = AnimElem = 2\n"
    "hitsound = S1, 0\n"
    "guardsound = S1, 2           ; the archive holds 1,0 and 1,1 only\n"
    "\n"
    "[Statedef 210]               ; a taunt, one of two voices\n"
    "[State 210, voice]\n"
    "type = PlaySnd\n"
    "trigger1 = Time = 0\n"
    "value = 0, ifelse(Random < 500, 1, 3)\n";

bool write_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "make_demo_snd: can't create %s\n", path.c_str());
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "make_demo_snd: can't write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        std::fprintf(stderr, "Usage: make_demo_snd output.snd\n");
        return 1;
    }
    const std::string path = argv[1];

    // C4, E4, G4 in group 0; C5 and E5 in group 1.
    const std::vector<Tone> tones = {
        {0, 0, 261.63, 16}, {0, 1, 329.63, 16}, {0, 2, 392.00, 16},
        {1, 0, 523.25, 8},  {1, 1, 659.25, 8},
    };
    const std::string comment =
        "Demo archive made by make_demo_snd\nFive synthesized sine tones, mono, 22050 Hz";
    const std::string archive = make_archive(tones, comment);

    // The character's files beside the archive, named after it.
    const size_t slash = path.find_last_of("/\\");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string stem = path;
    if (stem.size() > start + 4 && (stem.compare(stem.size() - 4, 4, ".snd") == 0 ||
                                    stem.compare(stem.size() - 4, 4, ".SND") == 0))
        stem.resize(stem.size() - 4);
    const std::string states = stem.substr(start) + ".cns";
    const bool done = write_file(path, archive) &&
                      write_file(stem + ".def", demo_def(path.substr(start), states)) &&
                      write_file(stem + ".cns", DEMO_STATES);
    return done ? 0 : 1;
}
