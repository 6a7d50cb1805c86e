// The values a number of a character's sound reference can take: a group or
// a sample number written as a literal (`5`) or as an expression of the
// engines' trigger language (`ifelse(var(1), 5, 6)`, `3 + random % 4`).
//
// An expression is folded over sets of values: literals, arithmetic and
// comparisons of what is known, `ifelse` and `cond` (the values of both
// branches unless the condition is known), and `random` (0 to 999). What
// depends on the state of a match (a trigger, a variable) is not known, and
// neither is a number that could take more than SOUND_VALUES_MOST values.
//
//     TSoundValues v = sound_values("ifelse(var(3) > 2, 10, 12)");
//     // v.known, v.values == {10, 12}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Most values of a number that are checked one by one: past it, the number
// is not known.
constexpr size_t SOUND_VALUES_MOST = 32;

struct TSoundValues {
    bool known = false;
    bool literal = false;         // the text is one integer literal
    std::vector<int64_t> values;  // when known: sorted, each once, at most SOUND_VALUES_MOST
};

// The values of the expression `text` (surrounding blanks allowed); not
// known when it does not parse.
TSoundValues sound_values(std::string_view text);
