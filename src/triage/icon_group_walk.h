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
//
// A cursor group (RT_GROUP_CURSOR) is read the same way and rebuilt as the
// .cur file that went into the resource compiler: the group entry states the
// width and twice the height as 16-bit values and no colour count, and each
// RT_CURSOR image starts with its hotspot (two 16-bit coordinates), which the
// .cur file holds in its entry instead (where an .ico entry has planes and
// bit count). `wrestool -x -t 12` writes the same file but for the byte
// count of each entry, which it takes from the RT_CURSOR resource with the
// hotspot's 4 bytes (one entry stating more bytes than the image has), and
// the bytes it appends after the images as for icons.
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

// What sets icon and cursor groups apart, with the texts that name them.
struct GroupKind {
    uint16_t group_type;  // kRtGroupIcon, kRtGroupCursor
    uint16_t image_type;  // kRtIcon, kRtCursor
    bool hotspot;         // images start with a hotspot; entries state 16-bit width and height
    const char* no_image;
    const char* image_outside;
    const char* image_empty;
    // A member whose size differs from the group's count: "<label> <ID>: the
    // group states <n> bytes, the <holds> <m>; <rule>".
    const char* size_label;
    const char* size_holds;
    const char* size_rule;
};
inline constexpr GroupKind kIconGroups = {
    kRtGroupIcon, kRtIcon, false,
    "No RT_ICON resource of this ID in the group's language",
    "The RT_ICON resource's data lies outside the file",
    "The RT_ICON resource is empty",
    "Icon", "RT_ICON resource holds", "the .ico file states the latter"};
inline constexpr GroupKind kCursorGroups = {
    kRtGroupCursor, kRtCursor, true,
    "No RT_CURSOR resource of this ID in the group's language",
    "The RT_CURSOR resource's data lies outside the file",
    "The RT_CURSOR resource holds no image after its hotspot",
    "Cursor", "RT_CURSOR resource holds", "the .cur file states the image's size without the hotspot"};

struct IconImage {
    uint16_t icon_id = 0;
    uint8_t width = 0;  // 0 stands for 256 (a cursor's 16-bit width cut to a byte, as in a .cur file)
    uint8_t height = 0;
    uint8_t color_count = 0;
    uint8_t reserved = 0;
    uint16_t planes = 0;
    uint16_t bit_count = 0;
    uint32_t group_size = 0;  // the byte count the group states
    uint32_t size = 0;        // the image's: the RT_ICON resource's, the RT_CURSOR's without the hotspot
    uint64_t data_foa = 0;    // of the image (behind a cursor's hotspot)
    bool png = false;
    uint16_t hotspot_x = 0;   // cursors only
    uint16_t hotspot_y = 0;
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

// The image leaves (RT_ICON or RT_CURSOR) of a tree by ID and language (the
// first in tree order).
class IconIndex {
public:
    explicit IconIndex(const std::vector<ResourceLeaf>& leaves, const GroupKind& kind = kIconGroups);
    const ResourceLeaf* Find(uint16_t icon_id, const ResourceKey& language) const;

private:
    using Key = std::tuple<uint16_t, bool, uint16_t, std::string>;
    static Key KeyOf(uint16_t icon_id, const ResourceKey& language);
    std::map<Key, const ResourceLeaf*> leaves_;
};

// `group_bytes` are the group leaf's bytes; `budget` the image bytes still
// allowed (lowered by what this group holds); `icons` indexes the images of
// the same kind.
IconGroup RebuildIconGroup(const PeFileState& file, const IconIndex& icons, const ResourceLeaf& group,
                           std::string_view group_bytes, uint64_t& budget, const GroupKind& kind = kIconGroups);

}  // namespace tarnwick
