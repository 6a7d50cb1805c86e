// The sets a walk keeps of what it has seen: the offsets of the sub-headers
// read (a chain that comes back to one is a loop) and the WAV names given.
// An archive can hold millions of sounds in any order, a hostile one
// included, so each set is one flat open-addressed table of 8-byte slots
// (or a sorted vector for numbers in increasing order): no node, string or
// bitmap per value, and about 11 to 21 bytes a value at most (three slots
// in four at most are in use before the table doubles). This is what keeps
// a hostile archive of 2,097,152 overlapping sub-headers at a peak of
// 116 MiB, where node-based sets and a bitmap per group took 700 MiB, and
// it is as fast at 1,000,000 sounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A set of 64-bit keys.
struct TSeenKeys {
    std::vector<uint64_t> slots;  // a power of two of them; 0 marks a free slot
    size_t used = 0;              // keys in `slots`
    bool has_zero = false;        // the key 0, which has no slot
};

// A set of numbers below 2^37, kept as 32-bit words of a bit set: each slot
// holds one word's index (the number >> 5) in its upper half and the word
// in its lower half. Numbers close together share a slot: the sub-headers
// of a packed archive, or the sample numbers of one group.
struct TSeenBits {
    TSeenKeys words;
};

constexpr uint64_t SEEN_BITS_LIMIT = uint64_t{1} << 37;

// Adds `key`; false when it was there already. Throws std::bad_alloc when
// the table cannot grow, and then holds what it held before.
bool seen_insert(TSeenKeys& set, uint64_t key);
bool seen_insert(TSeenBits& set, uint64_t number);  // number < SEEN_BITS_LIMIT

// A set of 32-bit numbers that mostly come in increasing order, as the
// offsets of a chain of sub-headers do: those are appended to a sorted
// vector, 4 bytes a number, and only the others go to a TSeenBits.
struct TSeenRising {
    std::vector<uint32_t> ascending;  // each greater than all before it
    TSeenBits others;
};

bool seen_insert(TSeenRising& set, uint32_t number);

// Makes room for `count` numbers in increasing order in an empty set; a
// hint only: it gives up without a word when the room cannot be had.
void seen_reserve(TSeenRising& set, size_t count);

// Empties the set and gives its memory back.
void seen_clear(TSeenKeys& set);
void seen_clear(TSeenRising& set);
