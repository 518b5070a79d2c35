/*
 * Rebuilds an .ico file from an icon group resource and the separate icon resources that it names.
 * IconIndex first maps icon ID and language to resource leaves; RebuildIconGroup then walks the
 * group's entries, looks each one up there and collects the images whose bytes can be read.
 * Entries without usable data are listed as missing, and contradictions are noted as problems
 * while the work goes on. The file is put together last, and only if its images fit the caller's
 * remaining budget.
 */
#include "triage/icon_group_walk.h"

#include "pe/byte_reader.h"

namespace tarnwick {
namespace {

constexpr uint64_t kGroupHeaderSize = 6;   // idReserved, idType, idCount
constexpr uint64_t kGroupEntrySize = 14;   // GRPICONDIRENTRY
// Two bytes longer than a group entry: after the 12 shared bytes, the file has a 4-byte data
// offset where the group has a 2-byte icon ID.
constexpr uint64_t kFileEntrySize = 16;    // ICONDIRENTRY
constexpr uint64_t kSharedEntryBytes = 12; // the fields both entries share
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";

// Writes the low byte first whatever the host's byte order, as the .ico format needs: 0x1234
// becomes 34 12.
void Put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}
void Put32(std::string& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value & 0xFFFF));
    Put16(out, static_cast<uint16_t>(value >> 16));
}

// `data` must hold the bytes of `group.images` in the same order, each as long as its image's
// `size`, because the offsets are summed from those sizes.
std::string Ico(const IconGroup& group, const std::vector<std::string_view>& data) {
    std::string out;
    Put16(out, group.reserved);
    Put16(out, group.type);
    Put16(out, static_cast<uint16_t>(group.images.size()));
    // Image data starts behind the whole directory: with two images the first lies at 6 + 2 * 16 =
    // 38, and if it has 100 bytes the second lies at 138.
    uint64_t offset = kGroupHeaderSize + kFileEntrySize * group.images.size();
    for (const IconImage& image : group.images) {
        out += static_cast<char>(image.width);
        out += static_cast<char>(image.height);
        out += static_cast<char>(image.color_count);
        out += static_cast<char>(image.reserved);
        Put16(out, image.planes);
        Put16(out, image.bit_count);
        Put32(out, image.size);
        Put32(out, static_cast<uint32_t>(offset));
        offset += image.size;
    }
    for (std::string_view bytes : data) out.append(bytes);
    return out;
}

}  // namespace

IconIndex::Key IconIndex::KeyOf(uint16_t icon_id, const ResourceKey& language) {
    return {icon_id, language.named, language.id, language.name};
}

// Keeps pointers into `leaves`, so that vector must outlive the index and stay unchanged. Icons
// with a text name are left out, since a group refers to icons by number; of two leaves with the
// same key, the first stays.
IconIndex::IconIndex(const std::vector<ResourceLeaf>& leaves) {
    for (const ResourceLeaf& leaf : leaves)
        if (leaf.type.Is(kRtIcon) && !leaf.name.named) leaves_.emplace(KeyOf(leaf.name.id, leaf.language), &leaf);
}

// Matches the language exactly, with no fallback to another one.
const ResourceLeaf* IconIndex::Find(uint16_t icon_id, const ResourceKey& language) const {
    const auto found = leaves_.find(KeyOf(icon_id, language));
    return found == leaves_.end() ? nullptr : found->second;
}

IconGroup RebuildIconGroup(const PeFileState& file, const IconIndex& icons, const ResourceLeaf& group,
                           std::string_view group_bytes, uint64_t& budget) {
    IconGroup result;
    const ByteReader bytes(reinterpret_cast<const uint8_t*>(group_bytes.data()), group_bytes.size());
    if (!bytes.Contains(uint64_t{0}, kGroupHeaderSize)) {
        result.problems.push_back("The group's header needs 6 bytes, the resource holds " +
                                  std::to_string(group_bytes.size()));
        return result;
    }
    result.reserved = bytes.U16(0, "icon group");
    result.type = bytes.U16(2, "icon group");
    result.count = bytes.U16(4, "icon group");
    // The header check above keeps this subtraction from wrapping. A resource of 48 bytes has room
    // for (48 - 6) / 14 = 3 entries, whatever count it states.
    const uint64_t room = (bytes.size() - kGroupHeaderSize) / kGroupEntrySize;
    if (room < result.count)
        result.problems.push_back("The group states " + std::to_string(result.count) +
                                  " entries, the resource holds " + std::to_string(room) + "; those are read");

    std::vector<std::string_view> data;
    uint64_t total = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(result.count, room); ++i) {
        const uint64_t at = kGroupHeaderSize + i * kGroupEntrySize;
        IconImage image;
        image.width = bytes.U8(at, "icon group entry");
        image.height = bytes.U8(at + 1, "icon group entry");
        image.color_count = bytes.U8(at + 2, "icon group entry");
        image.reserved = bytes.U8(at + 3, "icon group entry");
        image.planes = bytes.U16(at + 4, "icon group entry");
        image.bit_count = bytes.U16(at + 6, "icon group entry");
        image.group_size = bytes.U32(at + 8, "icon group entry");
        image.icon_id = bytes.U16(at + kSharedEntryBytes, "icon group entry");
        const ResourceLeaf* leaf = icons.Find(image.icon_id, group.language);
        const auto icon = leaf ? LeafBytes(file, *leaf) : std::nullopt;
        // `icon` is also empty when there is no leaf, so this test has to come first to give the
        // right reason.
        if (!leaf) {
            result.missing.push_back({image.icon_id, "No RT_ICON resource of this ID in the group's language"});
            continue;
        }
        if (!icon) {
            result.missing.push_back({image.icon_id, "The RT_ICON resource's data lies outside the file"});
            continue;
        }
        if (icon->empty()) {
            result.missing.push_back({image.icon_id, "The RT_ICON resource is empty"});
            continue;
        }
        image.size = leaf->data_size;
        image.data_foa = *leaf->data_foa;
        image.png = icon->substr(0, kPngSignature.size()) == kPngSignature;
        if (image.size != image.group_size)
            result.problems.push_back("Icon " + std::to_string(image.icon_id) + ": the group states " +
                                      std::to_string(image.group_size) + " bytes, the RT_ICON resource holds " +
                                      std::to_string(image.size) + "; the .ico file states the latter");
        // Both lists grow together and only for usable icons, which keeps them matched for Ico and
        // makes the written image count that of the images found, not the group's stated count.
        result.images.push_back(image);
        data.push_back(*icon);
        total += image.size;
    }
    // Up to here `data` holds only views, so a group over the budget is turned down before its
    // bytes are copied. It keeps its image list but gets no .ico, and the budget is left as it
    // was.
    if (total > budget) {
        result.problems.push_back(kIconBudgetText);
        return result;
    }
    budget -= total;
    result.ico = Ico(result, data);
    return result;
}

}  // namespace tarnwick
