// An icon group (RT_GROUP_ICON) read and rebuilt as an .ico file: the
// group's header and entries, each entry's RT_ICON resource (the same ID
// and language as the group), and the file a reader of .ico files expects:
//   ICONDIR (reserved, type, count), one 16-byte ICONDIRENTRY per image (the
//   group entry's first 12 bytes, then the image's offset in the file), and
//   the images' bytes in entry order.
// This is the file `wrestool -x -t 14` writes, without the bytes it appends
// after the images (as many as the group resource has, from a buffer it
// never writes). Where the two part ways on a malformed group, the rebuilt
// file stays well-formed instead:
//   - a member whose RT_ICON is missing or lies outside the file is left out
//     and reported (wrestool writes nothing for the group), as is an empty
//     one (wrestool leaves it out too);
//   - a member whose RT_ICON size differs from the group's byte count gets
//     the RT_ICON's own size in its entry, with a problem (wrestool keeps the
//     group's count and fills the difference with whatever its memory holds).
// The images of all groups together may hold at most kIconBytesPerFile times
// the file size (groups that share images); a group past it is not rebuilt.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pe/pe_file_state.h"
#include "triage/resource_leaves.h"

namespace tarnwick {

inline constexpr uint64_t kIconBytesPerFile = 2;
inline constexpr const char* kIconBudgetText =
    "Not rebuilt: the images of the groups before it already add up to twice the file size (groups that share "
    "images)";

struct IconImage {
    uint16_t icon_id = 0;
    uint8_t width = 0;  // 0 stands for 256
    uint8_t height = 0;
    uint8_t color_count = 0;
    uint8_t reserved = 0;
    uint16_t planes = 0;
    uint16_t bit_count = 0;
    uint32_t group_size = 0;  // the byte count the group states
    uint32_t size = 0;        // the RT_ICON resource's
    uint64_t data_foa = 0;
    bool png = false;
};

struct IconMember {
    uint16_t icon_id = 0;
    const char* reason = "";
};

struct IconGroup {
    uint16_t reserved = 0;
    uint16_t type = 0;
    uint16_t count = 0;  // entries the group states
    std::vector<IconImage> images;    // those in the rebuilt file, in group order
    std::vector<IconMember> missing;  // those left out
    std::vector<std::string> problems;
    std::optional<std::string> ico;  // nothing when the group was not rebuilt
};

// The RT_ICON leaves of a tree by ID and language (the first in tree order).
class IconIndex {
public:
    explicit IconIndex(const std::vector<ResourceLeaf>& leaves);
    const ResourceLeaf* Find(uint16_t icon_id, const ResourceKey& language) const;

private:
    using Key = std::tuple<uint16_t, bool, uint16_t, std::string>;
    static Key KeyOf(uint16_t icon_id, const ResourceKey& language);
    std::map<Key, const ResourceLeaf*> leaves_;
};

// `group_bytes` are the RT_GROUP_ICON leaf's bytes; `budget` the image bytes
// still allowed (lowered by what this group holds).
IconGroup RebuildIconGroup(const PeFileState& file, const IconIndex& icons, const ResourceLeaf& group,
                           std::string_view group_bytes, uint64_t& budget);

}  // namespace tarnwick
