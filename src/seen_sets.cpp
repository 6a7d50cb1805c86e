// Flat open-addressed sets with linear probing over a power-of-two table.

#include "seen_sets.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr size_t FIRST_SLOTS = 64;

// Fibonacci hashing: the upper bits of the product spread keys that follow
// each other (offsets, word indexes) over the whole table.
size_t slot_of(uint64_t key, size_t mask) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// The slot that holds `key` under `key_of`, or the free slot where it goes.
template <typename KeyOf>
uint64_t& find_slot(std::vector<uint64_t>& slots, uint64_t key, KeyOf key_of) {
    size_t mask = slots.size() - 1;
    for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
        uint64_t& slot = slots[i];
        if (slot == 0 || key_of(slot) == key) return slot;
    }
}

// A table of `count` slots (a power of two) holding the slots of `set`.
template <typename KeyOf>
void rehash(TSeenKeys& set, size_t count, KeyOf key_of) {
    std::vector<uint64_t> bigger(count, 0);
    for (uint64_t slot : set.slots)
        if (slot != 0) find_slot(bigger, key_of(slot), key_of) = slot;
    set.slots.swap(bigger);
}

// Room for one more slot in use, within three quarters of the table.
template <typename KeyOf>
void make_room(TSeenKeys& set, KeyOf key_of) {
    if (set.slots.empty()) {
        set.slots.assign(FIRST_SLOTS, 0);
    } else if ((set.used + 1) * 4 > set.slots.size() * 3) {
        rehash(set, set.slots.size() * 2, key_of);
    }
}

uint64_t whole_slot(uint64_t slot) { return slot; }
uint64_t word_index(uint64_t slot) { return slot >> 32; }

}  // namespace

bool seen_insert(TSeenKeys& set, uint64_t key) {
    if (key == 0) return !std::exchange(set.has_zero, true);
    if (!set.slots.empty() && find_slot(set.slots, key, whole_slot) != 0) return false;
    make_room(set, whole_slot);
    find_slot(set.slots, key, whole_slot) = key;
    ++set.used;
    return true;
}

bool seen_insert(TSeenBits& set, uint64_t number) {
    uint64_t index = number >> 5;
    uint64_t bit = uint64_t{1} << (number & 31);
    TSeenKeys& words = set.words;
    if (!words.slots.empty()) {
        uint64_t& slot = find_slot(words.slots, index, word_index);
        if (slot != 0) {
            if (slot & bit) return false;
            slot |= bit;
            return true;
        }
    }
    // A word of its own: the slot is never 0, as it holds a bit.
    make_room(words, word_index);
    find_slot(words.slots, index, word_index) = (index << 32) | bit;
    ++words.used;
    return true;
}

bool seen_insert(TSeenRising& set, uint32_t number) {
    if (set.ascending.empty() || number > set.ascending.back()) {
        set.ascending.push_back(number);
        return true;
    }
    if (std::binary_search(set.ascending.begin(), set.ascending.end(), number)) return false;
    return seen_insert(set.others, number);
}

void seen_reserve(TSeenRising& set, size_t count) {
    if (!set.ascending.empty()) return;
    try {
        set.ascending.reserve(count);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

void seen_clear(TSeenRising& set) {
    std::vector<uint32_t>().swap(set.ascending);
    seen_clear(set.others.words);
}

void seen_clear(TSeenKeys& set) {
    std::vector<uint64_t>().swap(set.slots);
    set.used = 0;
    set.has_zero = false;
}
