/*
 * Checks ScanPattern against a plain nested-loop search on random data, then at the ends of the
 * data and at the match limit. Both searches return the start offsets in rising order, so the
 * vectors can be compared directly.
 */
#include "tools/pattern_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "pe/errors.h"

using namespace tarnwick;

namespace {

// Overlapping matches all count: {1, 1} in {1, 1, 1} gives 0 and 1.
std::vector<size_t> ByteByByte(const std::vector<uint8_t>& data, const BytePattern& pattern) {
    std::vector<size_t> out;
    // The size test must come first: with a pattern longer than the data, the unsigned subtraction
    // would wrap to a huge bound.
    for (size_t i = 0; pattern.size() <= data.size() && i <= data.size() - pattern.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < pattern.size() && match; ++j)
            match = pattern.wildcard[j] || data[i + j] == pattern.bytes[j];
        if (match) out.push_back(i);
    }
    return out;
}

// Data and patterns over a small alphabet, so that matches, near misses and
// overlaps are frequent; sizes around the 16-byte steps of the scan.
TEST(PatternScan, FindsExactlyThePositionsOfAByteByByteScan) {
    // The fixed seed repeats the same rounds on every run, so a reported round number can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> data(random() % 80);
        // With an alphabet of one, all data bytes are equal and every position that fits matches.
        const int alphabet = 1 + static_cast<int>(random() % 3);
        for (uint8_t& b : data) b = static_cast<uint8_t>(0xA0 + random() % alphabet);
        BytePattern pattern;
        const size_t length = 1 + random() % 6;
        for (size_t j = 0; j < length; ++j) {
            if (random() % 3 == 0) pattern.AddWildcard();
            else pattern.Add(static_cast<uint8_t>(0xA0 + random() % alphabet));
        }
        EXPECT_EQ(ScanPattern(data.data(), data.size(), pattern, SIZE_MAX), ByteByByte(data, pattern))
            << "round " << round;
    }
}

TEST(PatternScan, EdgesOfTheData) {
    const std::vector<uint8_t> data = {1, 2, 3, 1, 2};
    BytePattern longer;
    for (int i = 0; i < 6; ++i) longer.AddWildcard();
    EXPECT_TRUE(ScanPattern(data.data(), data.size(), longer, SIZE_MAX).empty());
    BytePattern whole;
    for (uint8_t b : data) whole.Add(b);
    EXPECT_EQ(ScanPattern(data.data(), data.size(), whole, SIZE_MAX), std::vector<size_t>{0});
    BytePattern tail;
    tail.Add(1);
    tail.Add(2);
    // The second match, 3 + 2 = 5, ends exactly at the last byte.
    EXPECT_EQ(ScanPattern(data.data(), data.size(), tail, SIZE_MAX), (std::vector<size_t>{0, 3}));
}

// The limit is inclusive: 100 matches pass with 100 allowed and throw with 99, rather than being
// cut short. The wildcard pattern has no fixed byte to search for, so it is tried apart from the
// zero byte.
TEST(PatternScan, MoreMatchesThanAllowedFail) {
    const std::vector<uint8_t> zeros(100, 0);
    BytePattern any;
    any.AddWildcard();
    BytePattern zero;
    zero.Add(0);
    EXPECT_EQ(ScanPattern(zeros.data(), zeros.size(), any, 100).size(), 100u);
    EXPECT_THROW(ScanPattern(zeros.data(), zeros.size(), any, 99), LimitExceeded);
    EXPECT_EQ(ScanPattern(zeros.data(), zeros.size(), zero, 100).size(), 100u);
    EXPECT_THROW(ScanPattern(zeros.data(), zeros.size(), zero, 99), LimitExceeded);
}

}  // namespace
