/*
 * Reads the load configuration directory into a list of named 64-bit values and collects SafeSEH
 * handler RVAs. One table gives each field's place in both layouts; ReadLoadConfig picks the
 * columns by the file's width and keeps the fields that end within both the extent and the file.
 * Value then searches that list by name. ReadSafeSehHandlers works apart from the record: it takes
 * the handler table's virtual address and count as arguments.
 */
#include "pe/load_config_walk.h"

#include <algorithm>

namespace tarnwick {
namespace {

// Offsets count from the start of the record and widths are in bytes. FieldValue reads a width
// other than 2 or 4 as 8 bytes, so a new row must use 2, 4 or 8.
struct FieldPlace {
    uint32_t offset64, width64;  // IMAGE_LOAD_CONFIG_DIRECTORY64
    uint32_t offset32, width32;  // IMAGE_LOAD_CONFIG_DIRECTORY32
    const char* name;
};

// The fields in key order. The 32-bit record holds ProcessHeapFlags before
// ProcessAffinityMask; the keys keep the 64-bit order.
constexpr FieldPlace kFields[] = {
    {0, 4, 0, 4, "size"},
    {4, 4, 4, 4, "time_date_stamp"},
    {8, 2, 8, 2, "major_version"},
    {10, 2, 10, 2, "minor_version"},
    {12, 4, 12, 4, "global_flags_clear"},
    {16, 4, 16, 4, "global_flags_set"},
    {20, 4, 20, 4, "critical_section_default_timeout"},
    {24, 8, 24, 4, "de_commit_free_block_threshold"},
    {32, 8, 28, 4, "de_commit_total_free_threshold"},
    {40, 8, 32, 4, "lock_prefix_table"},
    {48, 8, 36, 4, "maximum_allocation_size"},
    {56, 8, 40, 4, "virtual_memory_threshold"},
    {64, 8, 48, 4, "process_affinity_mask"},
    {72, 4, 44, 4, "process_heap_flags"},
    {76, 2, 52, 2, "csd_version"},
    {78, 2, 54, 2, "dependent_load_flags"},
    {80, 8, 56, 4, "edit_list"},
    {88, 8, 60, 4, "security_cookie"},
    {96, 8, 64, 4, "se_handler_table"},
    {104, 8, 68, 4, "se_handler_count"},
    {112, 8, 72, 4, "guard_cf_check_function_pointer"},
    {120, 8, 76, 4, "guard_cf_dispatch_function_pointer"},
    {128, 8, 80, 4, "guard_cf_function_table"},
    {136, 8, 84, 4, "guard_cf_function_count"},
    {144, 4, 88, 4, "guard_flags"},
    {148, 2, 92, 2, "code_integrity_flags"},
    {150, 2, 94, 2, "code_integrity_catalog"},
    {152, 4, 96, 4, "code_integrity_catalog_offset"},
    {156, 4, 100, 4, "code_integrity_reserved"},
    {160, 8, 104, 4, "guard_address_taken_iat_entry_table"},
    {168, 8, 108, 4, "guard_address_taken_iat_entry_count"},
    {176, 8, 112, 4, "guard_long_jump_target_table"},
    {184, 8, 116, 4, "guard_long_jump_target_count"},
    {192, 8, 120, 4, "dynamic_value_reloc_table"},
    {200, 8, 124, 4, "chpe_metadata_pointer"},
    {208, 8, 128, 4, "guard_rf_failure_routine"},
    {216, 8, 132, 4, "guard_rf_failure_routine_function_pointer"},
    {224, 4, 136, 4, "dynamic_value_reloc_table_offset"},
    {228, 2, 140, 2, "dynamic_value_reloc_table_section"},
    {230, 2, 142, 2, "reserved2"},
    {232, 8, 144, 4, "guard_rf_verify_stack_pointer_function_pointer"},
    {240, 4, 148, 4, "hot_patch_table_offset"},
    {244, 4, 152, 4, "reserved3"},
    {248, 8, 156, 4, "enclave_configuration_pointer"},
    {256, 8, 160, 4, "volatile_metadata_pointer"},
    {264, 8, 164, 4, "guard_eh_continuation_table"},
    {272, 8, 168, 4, "guard_eh_continuation_count"},
    {280, 8, 172, 4, "guard_xfg_check_function_pointer"},
    {288, 8, 176, 4, "guard_xfg_dispatch_function_pointer"},
    {296, 8, 180, 4, "guard_xfg_table_dispatch_function_pointer"},
    {304, 8, 184, 4, "cast_guard_os_determined_failure_mode"},
    {312, 8, 188, 4, "guard_memcpy_function_pointer"},
};

// Old x86 linkers wrote Size 64 although the record goes on through
// SEHandlerTable and SEHandlerCount (72 bytes); the loader reads them.
constexpr uint32_t kQuirkSize = 64;
// In the 32-bit columns se_handler_table is at 64 and se_handler_count at 68, four bytes each, so
// both end by 72.
constexpr uint32_t kQuirkExtent = 72;

constexpr const char* kWhat = "load configuration directory";

uint64_t FieldValue(const ByteReader& reader, uint64_t at, uint32_t width) {
    switch (width) {
        case 2: return reader.U16(at, kWhat);
        case 4: return reader.U32(at, kWhat);
        default: return reader.U64(at, kWhat);
    }
}

}  // namespace

// Nothing means that the record did not reach the field or that the name is unknown, which differs
// from a field that is present with value 0.
std::optional<uint64_t> LoadConfigRecord::Value(std::string_view name) const {
    for (const LoadConfigValue& field : fields)
        if (field.name == name) return field.value;
    return std::nullopt;
}

LoadConfigRecord ReadLoadConfig(const PeHeaders& headers, uint64_t offset) {
    const ByteReader& reader = headers.file();
    LoadConfigRecord record;
    // Must come first: it throws unless four bytes at `offset` lie in the file, so `reader.size()
    // - offset` below cannot wrap.
    record.size = reader.U32(offset, kWhat);
    record.size_quirk = headers.IsPe32() && record.size == kQuirkSize;
    record.extent = record.size_quirk ? kQuirkExtent : record.size;
    // The bytes a field may come from: those within the extent that the file holds.
    const uint64_t available = std::min<uint64_t>(record.extent, reader.size() - offset);
    // With an extent of 320 at offset 1000 of a 1200-byte file, 200 bytes are available and this
    // is true. In the 64-bit layout dynamic_value_reloc_table (192 + 8) is still kept, and
    // chpe_metadata_pointer (200 + 8) is not.
    record.cut_by_file = available < record.extent;
    const bool pe32 = headers.IsPe32();
    for (const FieldPlace& field : kFields) {
        const uint32_t at = pe32 ? field.offset32 : field.offset64;
        const uint32_t width = pe32 ? field.width32 : field.width64;
        // Goes on instead of stopping, because the 32-bit offsets do not rise with the rows: with
        // 48 bytes available process_affinity_mask (48 + 4) is left out, yet the next row,
        // process_heap_flags (44 + 4), still fits.
        if (at + width > available) continue;
        record.fields.push_back({field.name, FieldValue(reader, offset + at, width)});
    }
    return record;
}

SafeSehTable ReadSafeSehHandlers(const PeHeaders& headers, uint64_t table_va, uint64_t count) {
    SafeSehTable table;
    const uint64_t image_base = headers.ImageBase();
    // The address includes the image base: 0x403000 with base 0x400000 looks up RVA 0x3000. An
    // address below the base is turned away first, since the unsigned subtraction would wrap to a
    // huge RVA.
    const std::optional<uint64_t> offset =
        table_va < image_base ? std::nullopt : headers.RvaToOffset(table_va - image_base);
    if (!offset) {
        table.reason = "The SafeSEH handler table lies in no section's raw data";
        return table;
    }
    const ByteReader& reader = headers.file();
    if (!reader.Contains(*offset, count * sizeof(uint32_t))) {
        table.reason = "The SafeSEH handler table runs past the end of the file";
        return table;
    }
    table.rvas.reserve(count);
    for (uint64_t i = 0; i < count; ++i) table.rvas.push_back(reader.U32(*offset + i * 4, "SafeSEH handler table"));
    return table;
}

}  // namespace tarnwick
