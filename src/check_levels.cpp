// halvorn-check -L: the meter run over each sound's data chunk, its row
// and its findings, and the archive's median and spread.

#include "check_levels.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "loudness.h"
#include "platform.h"
#include "wav_samples.h"

namespace {

// The archive's spread: from this percentile of its sounds' loudness to
// its complement.
constexpr double SPREAD_PERCENTILE = 10;

// A level with two decimals, "-inf" for none.
std::string level_text(double value) {
    if (!std::isfinite(value)) return "-inf";
    if (std::fabs(value) < 0.005) value = 0;  // no "-0.00"
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

double milliseconds(uint64_t frames, uint32_t rate) {
    return static_cast<double>(frames) * 1000.0 / static_cast<double>(rate);
}

void add(std::vector<TFinding>& findings, const char* format, ...) HALVORN_PRINTF(2, 3);
void add(std::vector<TFinding>& findings, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    findings.push_back(TFinding{TFindingLevel::warning, text});
}

void add_findings(const TLevels& l, std::vector<TFinding>& findings) {
    if (l.clipped_runs > 0)
        add(findings, "clipped: %" PRIu64 " run%s of %u or more samples in a row at full scale",
            l.clipped_runs, l.clipped_runs == 1 ? "" : "s", CLIPPED_RUN);
    if (l.true_peak > 0)
        add(findings,
            "a true peak of +%.2f dBTP, above full scale: the sound clips when it is resampled",
            l.true_peak);
    if (l.silent && l.frames > 0)
        add(findings, "a silent sound: no sample rises above the silence level (-60 dBFS)");
    if (std::fabs(l.dc_offset) > DC_OFFSET_BOUND)
        add(findings, "a DC offset of %+.2f %% of full scale in channel %u (beyond %.0f %%)",
            100.0 * l.dc_offset, l.dc_channel + 1u, 100.0 * DC_OFFSET_BOUND);
}

}  // namespace

TOsResult check_levels(const TLevelsSound& sound, TArchiveLevels& archive,
                       std::vector<TFinding>& findings) {
    const TWavFacts& f = sound.facts;
    bool measured = can_measure(sample_coding(f), f.channels, f.sample_rate);
    TLevels l;
    if (measured) {
        TOsResult read = measure_wave_data(sound.fd, sound.offset, f, l);
        if (!read.ok()) return read;
    }
    printf("%s\t%zu\t%d\t%d\t", sound.archive.c_str(), sound.position, sound.group, sound.sample);
    if (!measured) {
        printf("-\tnot measured\t-\t-\t-\t-\t-\n");
        return {};
    }
    printf("%s\t%s\t%s\t%s\t%" PRIu64 "\t%.1f\t%.1f\n", level_text(l.loudness).c_str(),
           l.gated ? "gated" : "block", level_text(l.sample_peak).c_str(),
           level_text(l.true_peak).c_str(), l.clipped_runs, milliseconds(l.leading_silence, l.rate),
           milliseconds(l.trailing_silence, l.rate));
    if (std::isfinite(l.loudness)) archive.loudness.push_back(l.loudness);
    add_findings(l, findings);
    return {};
}

std::string levels_summary(const TArchiveLevels& archive) {
    if (archive.loudness.empty()) return "; no loudness measured";
    std::vector<double> sorted = archive.loudness;
    std::sort(sorted.begin(), sorted.end());
    double spread =
        percentile(sorted, 100 - SPREAD_PERCENTILE) - percentile(sorted, SPREAD_PERCENTILE);
    char text[96];
    snprintf(text, sizeof text, "; median loudness %.2f LUFS, spread %.2f LU",
             percentile(sorted, 50), spread);
    return text;
}
