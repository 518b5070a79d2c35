/*
 * Builds the resource tree by depth-first recursion: Header reads a directory's counts, Enter
 * fills its entries, Entry decodes one of them, and Child decides whether to descend, which leads
 * back to Header and Enter. The path of open directories and the remaining entry budget are shared
 * by the whole recursion.
 */
#include "pe/resource_walk.h"

#include <algorithm>

namespace tarnwick {
namespace {

constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint64_t kDirectoryHeaderSize = 16;
constexpr uint64_t kEntrySize = 8;
constexpr uint64_t kDataEntrySize = 16;
constexpr uint32_t kLanguageLevel = 3;  // the level whose entries point at data

// Serves one tree: the budget is spent as directories are entered and is not refunded.
class Walk {
public:
    Walk(const ByteReader& file, uint64_t root) : file_(file), root_(root), entry_budget_(file.size() / 8) {}

    ResourceDirectory Header(uint64_t foa, uint32_t level) const {
        file_.Bytes(foa, kDirectoryHeaderSize, "resource directory");
        ResourceDirectory directory;
        directory.foa = foa;
        directory.level = level;
        directory.named = file_.U16(foa + 12, "resource directory");
        directory.ids = file_.U16(foa + 14, "resource directory");
        // Proves that the entry table lies in the file before Enter reserves memory for it.
        file_.Bytes(foa + kDirectoryHeaderSize, uint64_t{directory.total()} * kEntrySize, "resource directory entries");
        return directory;
    }

    void Enter(ResourceDirectory& directory) {
        // Charged before the loop, so descendants see only what is left: a 4096-byte file starts
        // with 512, and a root of 3 entries leaves 509.
        entry_budget_ -= std::min<uint64_t>(entry_budget_, directory.total());
        // On the path only while its entries are read, so an entry pointing back here is a cycle,
        // but two siblings sharing one directory are not.
        path_.push_back(directory.foa);
        directory.entries.reserve(directory.total());
        for (uint32_t i = 0; i < directory.total(); ++i)
            directory.entries.push_back(Entry(directory.foa + kDirectoryHeaderSize + uint64_t{i} * kEntrySize, i,
                                              directory.level));
        path_.pop_back();
    }

private:
    ResourceEntry Entry(uint64_t foa, uint32_t i, uint32_t level) {
        const uint32_t name = file_.U32(foa, "resource directory entry");
        const uint32_t data = file_.U32(foa + 4, "resource directory entry");
        ResourceEntry entry;
        entry.index = i + 1;
        entry.target = data & ~kHighBit;
        entry.named = (name & kHighBit) != 0;
        if (entry.named) {
            const uint64_t record = root_ + (name & ~kHighBit);
            entry.name_length = file_.U16(record, "resource name");
            // The length counts 2-byte units, so 5 units take 10 bytes. The view points into the
            // file's bytes and must not outlive them.
            entry.name_units = file_.Bytes(record + 2, uint64_t{entry.name_length} * 2, "resource name");
        } else {
            entry.id = static_cast<uint16_t>(name);
        }
        // The high bit is tested before the level, so a child is followed even from level 3. Data
        // at another level is marked misplaced and its record is not read.
        if (data & kHighBit) {
            entry.content = ResourceEntry::Content::kChild;
            Child(entry, root_ + entry.target, level + 1);
        } else if (level == kLanguageLevel) {
            entry.content = ResourceEntry::Content::kData;
            const uint64_t at = root_ + data;
            file_.Bytes(at, kDataEntrySize, "resource data entry");
            entry.data_rva = file_.U32(at, "resource data entry");
            entry.data_size = file_.U32(at + 4, "resource data entry");
            entry.code_page = file_.U32(at + 8, "resource data entry");
        } else {
            entry.content = ResourceEntry::Content::kMisplacedData;
        }
        return entry;
    }

    void Child(ResourceEntry& entry, uint64_t foa, uint32_t level) {
        // Tested before the depth, so a loop met at the limit is still reported as a cycle. The
        // path holds at most kMaxResourceLevel offsets, which keeps this search short.
        if (std::find(path_.begin(), path_.end(), foa) != path_.end()) {
            entry.skipped = ResourceEntry::Skipped::kCycle;
            return;
        }
        if (level > kMaxResourceLevel) {
            entry.skipped = ResourceEntry::Skipped::kTooDeep;
            return;
        }
        // The header must be read first because the budget test needs its count; a header outside
        // the file therefore throws even when little budget is left.
        auto child = std::make_unique<ResourceDirectory>(Header(foa, level));
        if (child->total() > entry_budget_) {
            entry.skipped = ResourceEntry::Skipped::kOverBudget;
            return;
        }
        Enter(*child);
        entry.child = std::move(child);
    }

    const ByteReader file_;
    const uint64_t root_;
    uint64_t entry_budget_;
    std::vector<uint64_t> path_;  // file offsets of the directories from the root down
};

}  // namespace

ResourceDirectory WalkResourceTree(const ByteReader& file, uint64_t root) {
    Walk walk(file, root);
    // The root does not go through Child, as nothing has been spent or put on the path yet.
    ResourceDirectory directory = walk.Header(root, 1);
    walk.Enter(directory);
    return directory;
}

}  // namespace tarnwick
