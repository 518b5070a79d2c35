// The walk of the resource directory tree, returning the tree as records.
//
// Offsets inside the tree are relative to its root. The walk is bounded
// three ways, so that a hostile tree gives records proportional to the file:
//   - a child directory that is already on the path from the root (a cycle)
//     is not entered again;
//   - no directory is entered below level kMaxResourceLevel;
//   - all directories together hold at most one entry per 8 bytes of the
//     file (overlapping or shared directories cannot multiply the tree).
// Such an entry keeps its own fields and records why its child was not
// entered. Directory headers, entry tables, name records and data entries
// that run past the end of the file throw OutsideFile, in the order the walk
// reaches them (depth first, entries in table order).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

constexpr uint32_t kMaxResourceLevel = 32;

struct ResourceDirectory;

struct ResourceEntry {
    enum class Content { kChild, kData, kMisplacedData };
    enum class Skipped { kNone, kCycle, kTooDeep, kOverBudget };

    uint32_t index = 0;         // position in its directory, from 1
    uint32_t target = 0;        // offset of the child or data entry, high bit cleared
    bool named = false;
    uint16_t id = 0;                 // when not named
    uint16_t name_length = 0;        // when named: UTF-16 units
    std::string_view name_units;     // when named: the name's bytes in the file
    Content content = Content::kData;
    // kChild: the directory, or why it was not entered.
    std::unique_ptr<ResourceDirectory> child;
    Skipped skipped = Skipped::kNone;
    // kData: the data entry's fields.
    uint32_t data_rva = 0;
    uint32_t data_size = 0;
    uint32_t code_page = 0;
};

struct ResourceDirectory {
    uint64_t foa = 0;
    uint32_t level = 0;  // 1 for the root
    uint16_t named = 0;
    uint16_t ids = 0;
    std::vector<ResourceEntry> entries;

    uint32_t total() const { return uint32_t{named} + ids; }
};

// The tree whose root directory lies at file offset `root`.
ResourceDirectory WalkResourceTree(const ByteReader& file, uint64_t root);

}  // namespace tarnwick
