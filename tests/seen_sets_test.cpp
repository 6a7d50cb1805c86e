// The seen-sets against a plain std::set, over the kinds of numbers a walk
// meets: offsets in increasing order, packed sub-headers 8 bytes apart,
// numbers in random order, and numbers that share their low or high bits.
#include "seen_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct Numbers {
    const char* name;
    std::vector<uint64_t> values;  // inserted in this order; repeats included
};

void PrintTo(const Numbers& n, std::ostream* os) { *os << n.name; }

std::vector<uint64_t> with_repeats(std::vector<uint64_t> v) {
    std::mt19937_64 rng(7);
    size_t n = v.size();
    for (size_t i = 0; i < n / 3; ++i) v.push_back(v[rng() % n]);
    return v;
}

std::vector<Numbers> number_kinds() {
    std::vector<Numbers> kinds;
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < 20000; ++i) v.push_back(512 + 700 * i);
    kinds.push_back({"Increasing", with_repeats(v)});
    v.clear();
    for (uint64_t i = 0; i < 20000; ++i) v.push_back(512 + 8 * i);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(1));
    kinds.push_back({"PackedAndShuffled", with_repeats(v)});
    v.clear();
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) v.push_back(rng() % SEEN_BITS_LIMIT);
    kinds.push_back({"Random", with_repeats(v)});
    v.clear();
    // Equal low 32 bits (keys only), or a whole bit-set word's worth of neighbours.
    for (uint64_t i = 0; i < 3000; ++i) v.push_back((i << 32) | 5);
    for (uint64_t i = 0; i < 3000; ++i) v.push_back((i % 97) * 32 + i % 32);
    v.insert(v.end(), {0, 1, 31, 32, 33, SEEN_BITS_LIMIT - 1, SEEN_BITS_LIMIT - 32});
    kinds.push_back({"SharedBitsAndEdges", with_repeats(v)});
    return kinds;
}

class SeenSetTest : public ::testing::TestWithParam<Numbers> {};

TEST_P(SeenSetTest, AgreesWithAnOrderedSet) {
    const std::vector<uint64_t>& values = GetParam().values;
    bool fit_32_bits =
        std::all_of(values.begin(), values.end(), [](uint64_t v) { return v <= UINT32_MAX; });
    for (bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown");
        TSeenKeys keys;
        TSeenBits bits;
        TSeenRising rising;
        if (reserved) seen_reserve(rising, values.size());
        std::set<uint64_t> model;
        size_t key_mismatches = 0, bit_mismatches = 0, rising_mismatches = 0;
        for (uint64_t value : values) {
            bool fresh = model.insert(value).second;
            if (seen_insert(keys, value) != fresh) ++key_mismatches;
            if (value < SEEN_BITS_LIMIT && seen_insert(bits, value) != fresh) ++bit_mismatches;
            if (fit_32_bits && seen_insert(rising, static_cast<uint32_t>(value)) != fresh)
                ++rising_mismatches;
        }
        EXPECT_EQ(key_mismatches, 0u);
        EXPECT_EQ(bit_mismatches, 0u);
        EXPECT_EQ(rising_mismatches, 0u);
        EXPECT_EQ(keys.used + (keys.has_zero ? 1 : 0), model.size());
        // Three quarters of the slots at most are in use.
        EXPECT_LE(keys.used * 4, keys.slots.size() * 3);
        EXPECT_LE(bits.words.used * 4, bits.words.slots.size() * 3);
        seen_clear(keys);
        EXPECT_TRUE(keys.slots.empty());
        EXPECT_TRUE(seen_insert(keys, values.front()));
        seen_clear(rising);
        EXPECT_TRUE(rising.ascending.empty() && rising.others.words.slots.empty());
        EXPECT_TRUE(seen_insert(rising, static_cast<uint32_t>(values.front())));
    }
}

INSTANTIATE_TEST_SUITE_P(SeenSets, SeenSetTest, ::testing::ValuesIn(number_kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// A reserve is a hint for an empty set: one that cannot be had, or one on a
// set in use, changes nothing.
TEST(SeenSets, ReserveIsOnlyAHint) {
    TSeenRising rising;
    seen_reserve(rising, SIZE_MAX / 2);
    EXPECT_EQ(rising.ascending.capacity(), 0u);
    ASSERT_TRUE(seen_insert(rising, 42));
    size_t capacity = rising.ascending.capacity();
    seen_reserve(rising, 100000);
    EXPECT_EQ(rising.ascending.capacity(), capacity);
    EXPECT_FALSE(seen_insert(rising, 42));
}

}  // namespace
