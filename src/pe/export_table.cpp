/*
 * Reads the address, name pointer and name ordinal arrays of an export table, over a file or a
 * mapped image. Locate turns table and text RVAs into offsets and is where the two address spaces
 * differ. Slots joins the arrays into a full listing, using FirstNames to invert the ordinal
 * array. FindName goes the other way, from a name to its position, from which TryNameOrdinal and
 * TryAddress can lead to the RVA.
 */
#include "pe/export_table.h"

namespace tarnwick {

std::optional<uint64_t> ExportTable::Locate(uint64_t rva) const {
    if (file_) return file_->RvaToOffset(rva);
    return rva;
}

std::optional<ByteReader::ArrayView<uint32_t>> ExportTable::Addresses() const {
    const auto offset = Locate(directory_.AddressOfFunctions);
    if (!offset) return std::nullopt;
    if (directory_.NumberOfFunctions == 0) return ByteReader::ArrayView<uint32_t>();
    return bytes_.Array<uint32_t>(*offset, directory_.NumberOfFunctions, "export address table");
}

std::optional<uint32_t> ExportTable::TryAddress(uint64_t index) const {
    if (index >= directory_.NumberOfFunctions) return std::nullopt;
    const auto offset = Locate(directory_.AddressOfFunctions);
    if (!offset) return std::nullopt;
    return bytes_.Try<uint32_t>(*offset + index * 4);
}

std::optional<uint32_t> ExportTable::TryNamePointer(uint64_t index) const {
    const auto offset = Locate(directory_.AddressOfNames);
    if (!offset) return std::nullopt;
    return bytes_.Try<uint32_t>(*offset + index * 4);
}

std::optional<uint16_t> ExportTable::TryNameOrdinal(uint64_t index) const {
    const auto offset = Locate(directory_.AddressOfNameOrdinals);
    if (!offset) return std::nullopt;
    return bytes_.Try<uint16_t>(*offset + index * 2);
}

std::vector<std::optional<uint32_t>> ExportTable::FirstNames() const {
    std::vector<std::optional<uint32_t>> first(directory_.NumberOfFunctions);
    const auto names = Locate(directory_.AddressOfNames);
    const auto ordinals = Locate(directory_.AddressOfNameOrdinals);
    if (first.empty() || directory_.NumberOfNames == 0 || !names || !ordinals) return first;
    // Counts slots still without a name so the pass can stop early. With 2 slots and ordinals 0,
    // 0, 1, 1, the third entry brings it to 0 and the fourth is not read.
    uint64_t unnamed = first.size();
    for (uint32_t j = 0; j < directory_.NumberOfNames && unnamed != 0; ++j) {
        const auto slot = bytes_.Try<uint16_t>(*ordinals + uint64_t{j} * 2);
        if (!slot)
            throw OutsideFile("export ordinal table", *ordinals, uint64_t{directory_.NumberOfNames} * 2, bytes_.size());
        // An ordinal past the last slot is ignored, and a slot already named keeps its earlier
        // entry.
        if (*slot < first.size() && !first[*slot]) {
            first[*slot] = j;
            --unnamed;
        }
    }
    return first;
}

std::vector<ExportSlot> ExportTable::Slots(const ByteReader::ArrayView<uint32_t>& addresses) const {
    // Holds NumberOfFunctions elements, so `addresses` must come from this same table for the
    // index to fit both.
    const std::vector<std::optional<uint32_t>> first_name = FirstNames();
    const std::optional<uint64_t> names = Locate(directory_.AddressOfNames);  // held when a slot is named
    std::vector<ExportSlot> slots(addresses.size());
    for (uint32_t i = 0; i < addresses.size(); ++i) {
        ExportSlot& slot = slots[i];
        slot.rva = addresses[i];
        if (first_name[i]) {
            slot.named = true;
            const uint32_t name_rva = bytes_.U32(*names + uint64_t{*first_name[i]} * 4, "export name pointer table");
            // May be empty although `named` is true, when no section holds the name's RVA.
            slot.name = Text(name_rva, "export name");
        }
        slot.forwarder = IsForwarder(slot.rva);
        if (slot.forwarder)
            slot.forward_target = Text(slot.rva, "export forwarder").value_or("unknown");
    }
    return slots;
}

std::optional<std::string_view> ExportTable::Text(uint64_t rva, const char* what) const {
    const auto offset = Locate(rva);
    if (!offset) return std::nullopt;
    return bytes_.CString(*offset, UINT64_MAX, what);
}

std::optional<int> ExportTable::CompareName(uint32_t index, std::string_view name) const {
    const auto rva = TryNamePointer(index);
    const auto offset = rva ? Locate(*rva) : std::nullopt;
    if (!offset) return std::nullopt;
    bool hit_end = false;
    // One character beyond the sought length is enough to tell a longer name apart: for "Open",
    // the "OpenF" of "OpenFile" already compares greater.
    const auto text = bytes_.TryCString(*offset, name.size() + 1, &hit_end);
    if (!text || hit_end) return std::nullopt;
    return text->compare(name);
}

std::optional<uint32_t> ExportTable::FindName(std::string_view name, uint32_t name_count) const {
    uint32_t low = 0;
    uint32_t high = name_count;
    while (low < high) {
        // Halving the difference keeps the sum from overflowing 32 bits.
        const uint32_t middle = low + (high - low) / 2;
        const auto order = CompareName(middle, name);
        // An unreadable name gives no direction to continue in, so the search falls back to the
        // scan.
        if (!order) break;
        if (*order == 0) return middle;
        if (*order < 0) low = middle + 1;
        else high = middle;
    }
    // Runs after each miss, so an absent name costs up to `name_count` further comparisons. An
    // empty result is not equal to 0, so unreadable names are passed over.
    for (uint32_t i = 0; i < name_count; ++i)
        if (CompareName(i, name) == 0) return i;
    return std::nullopt;
}

}  // namespace tarnwick
