// What both fuzz targets of halvorn-check share: the run on one input with
// the options of the input's first byte, its standard output kept.
#pragma once

#include <string>

#include "check.h"
#include "fuzz_support.h"

namespace fuzz_support {

// The options of an input's first byte, one bit each.
enum : unsigned {
    OPT_LIST = 1u << 0,      // -l
    OPT_QUIET = 1u << 1,     // -q
    OPT_WARNINGS = 1u << 2,  // -W
    OPT_LEVELS = 1u << 4,    // -L (bit 3 is fuzz_check's own)
};

// Checks `input` with the options `opts` chooses, standard output going to
// the file `out_name`; what it wrote there in `text`.
inline TCheckResult check_with_output(const std::string& input, unsigned opts, const char* out_name,
                                      std::string& text) {
    TCheckOptions options;
    options.inputs.push_back(input);
    options.list = (opts & OPT_LIST) != 0;
    options.quiet = (opts & OPT_QUIET) != 0;
    options.warnings_as_errors = (opts & OPT_WARNINGS) != 0;
#ifdef HALVORN_HAS_LEVELS
    options.levels = (opts & OPT_LEVELS) != 0;
#endif
    TCheckResult result = TCheckResult::clean;
    with_output_in(out_name, text, [&] { result = check_archives(options); });
    return result;
}

}  // namespace fuzz_support
