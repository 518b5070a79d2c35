// The extent index against the walk it replaces: the first extent in list
// order that holds a value.
#include "pe/extent_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

using namespace tarnwick;

namespace {

std::optional<size_t> Walked(const std::vector<Extent>& extents, uint64_t value) {
    for (size_t i = 0; i < extents.size(); ++i)
        if (extents[i].start <= value && value < extents[i].end) return i;
    return std::nullopt;
}

// Every value from 0 to `last`, and the largest values.
void ExpectSameAsWalk(const std::vector<Extent>& extents, uint64_t last) {
    const ExtentIndex index(extents);
    for (uint64_t v = 0; v <= last; ++v) ASSERT_EQ(index.First(v), Walked(extents, v)) << "value " << v;
    for (const uint64_t v : {uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, UINT64_MAX})
        ASSERT_EQ(index.First(v), Walked(extents, v)) << "value " << v;
}

TEST(ExtentIndex, FindsTheFirstHolderAsTheWalkDoes) {
    const std::vector<std::vector<Extent>> cases = {
        {},
        {{5, 5}, {7, 3}},                          // empty and reversed extents hold nothing
        {{0, 4}, {4, 8}, {8, 9}},                  // touching
        {{2, 10}, {4, 6}},                         // nested: the outer one is first
        {{4, 6}, {2, 10}},                         // nested: the inner one is first
        {{3, 7}, {3, 7}, {3, 9}},                  // identical starts
        {{6, 12}, {0, 8}, {4, 5}, {10, 14}},       // out of order, overlapping
        {{0, 0xFFFFFFFF}, {0xFFFFFFF0, 1ULL << 32}},  // up to 2^32
    };
    for (const auto& extents : cases) ExpectSameAsWalk(extents, 20);
}

TEST(ExtentIndex, RandomListsMatchTheWalk) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<Extent> extents(random() % 12);
        for (Extent& e : extents) e = {random() % 40, random() % 48};
        ExpectSameAsWalk(extents, 50);
    }
}

}  // namespace
