// Interface "LoadConfig": the fields of the load configuration directory
// (IMAGE_LOAD_CONFIG_DIRECTORY64) that its own Size covers.
#include <algorithm>

#include "text/flag_texts.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build load configuration response",
    "Unknown error, failed to parse the load configuration directory",
};

struct LoadConfigField {
    uint32_t offset;
    uint32_t width;  // 2, 4 or 8 bytes
    const char* name;
};

// The structure's fields in order; a field is listed when it ends within Size.
constexpr LoadConfigField kFields[] = {
    {0, 4, "size"},
    {4, 4, "time_date_stamp"},
    {8, 2, "major_version"},
    {10, 2, "minor_version"},
    {12, 4, "global_flags_clear"},
    {16, 4, "global_flags_set"},
    {20, 4, "critical_section_default_timeout"},
    {24, 8, "de_commit_free_block_threshold"},
    {32, 8, "de_commit_total_free_threshold"},
    {40, 8, "lock_prefix_table"},
    {48, 8, "maximum_allocation_size"},
    {56, 8, "virtual_memory_threshold"},
    {64, 8, "process_affinity_mask"},
    {72, 4, "process_heap_flags"},
    {76, 2, "csd_version"},
    {78, 2, "dependent_load_flags"},
    {80, 8, "edit_list"},
    {88, 8, "security_cookie"},
    {96, 8, "se_handler_table"},
    {104, 8, "se_handler_count"},
    {112, 8, "guard_cf_check_function_pointer"},
    {120, 8, "guard_cf_dispatch_function_pointer"},
    {128, 8, "guard_cf_function_table"},
    {136, 8, "guard_cf_function_count"},
    {144, 4, "guard_flags"},
    {148, 2, "code_integrity_flags"},
    {150, 2, "code_integrity_catalog"},
    {152, 4, "code_integrity_catalog_offset"},
    {156, 4, "code_integrity_reserved"},
    {160, 8, "guard_address_taken_iat_entry_table"},
    {168, 8, "guard_address_taken_iat_entry_count"},
    {176, 8, "guard_long_jump_target_table"},
    {184, 8, "guard_long_jump_target_count"},
    {192, 8, "dynamic_value_reloc_table"},
    {200, 8, "chpe_metadata_pointer"},
    {208, 8, "guard_rf_failure_routine"},
    {216, 8, "guard_rf_failure_routine_function_pointer"},
    {224, 4, "dynamic_value_reloc_table_offset"},
    {228, 2, "dynamic_value_reloc_table_section"},
    {230, 2, "reserved2"},
    {232, 8, "guard_rf_verify_stack_pointer_function_pointer"},
    {240, 4, "hot_patch_table_offset"},
    {244, 4, "reserved3"},
    {248, 8, "enclave_configuration_pointer"},
    {256, 8, "volatile_metadata_pointer"},
    {264, 8, "guard_eh_continuation_table"},
    {272, 8, "guard_eh_continuation_count"},
    {280, 8, "guard_xfg_check_function_pointer"},
    {288, 8, "guard_xfg_dispatch_function_pointer"},
    {296, 8, "guard_xfg_table_dispatch_function_pointer"},
    {304, 8, "cast_guard_os_determined_failure_mode"},
    {312, 8, "guard_memcpy_function_pointer"},
};
constexpr uint32_t kGuardFlagsOffset = 144;

constexpr FlagText kGuardFlagTexts[] = {
    Bit(0x00000100, "CF instrumented; "),
    Bit(0x00000200, "CFW instrumented; "),
    Bit(0x00000400, "CF function table present; "),
    Bit(0x00000800, "Security cookie unused; "),
    Bit(0x00001000, "Protect delay-load IAT; "),
    Bit(0x00002000, "Delay-load IAT in its own section; "),
    Bit(0x00004000, "CF export suppression info present; "),
    Bit(0x00008000, "CF export suppression enabled; "),
    Bit(0x00010000, "CF long jump table present; "),
    Bit(0x00020000, "RF instrumented; "),
    Bit(0x00040000, "RF enabled; "),
    Bit(0x00080000, "RF strict; "),
    Bit(0x00100000, "Retpoline present; "),
    Bit(0x00400000, "EH continuation table present; "),
    Bit(0x00800000, "XFG enabled; "),
    Bit(0x01000000, "CastGuard present; "),
    Bit(0x02000000, "Memcpy present; "),
};

uint64_t FieldValue(const ByteReader& reader, uint64_t at, uint32_t width) {
    switch (width) {
        case 2: return reader.U16(at, "load configuration directory");
        case 4: return reader.U32(at, "load configuration directory");
        default: return reader.U64(at, "load configuration directory");
    }
}

}  // namespace

HandlerResult HandleLoadConfig(const Params&) {
    return FileTextReport(kTexts, [](JsonWriter& result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirLoadConfig);
        if (!directory.present)
            return result.AddTableNotFound(
                "load_config_info",
                "Load configuration directory not found (absent or RVA 0 in the data directory table)", "",
                "Load configuration directory not found");
        if (!directory.offset)
            throw ReportError("The load configuration directory RVA lies in no section, unable to read it");
        const ByteReader reader = file.reader();
        const uint32_t size = reader.U32(*directory.offset, "load configuration directory");
        // The bytes a field may come from: those within Size that the file holds.
        const uint64_t available = std::min<uint64_t>(size, reader.size() - *directory.offset);

        result.AddString("message", "Load configuration directory parsed successfully");
        result.BeginObject("load_config_info");
        AddDirectoryPlace(result, "load_config_dir", directory);
        uint64_t listed = 0;
        for (const LoadConfigField& field : kFields) {
            if (field.offset + field.width > available) break;
            const uint64_t value = FieldValue(reader, *directory.offset + field.offset, field.width);
            result.AddHexDec(field.name, value);
            if (field.offset == kGuardFlagsOffset) {
                result.AddString("guard_flags_desc", JoinFlagTexts(value, kGuardFlagTexts, "No guard flags"));
                result.AddUnsigned("guard_cf_function_table_stride", value >> 28);
            }
            ++listed;
        }
        result.AddUnsigned("field_count", listed);
        if (available < size)
            result.AddString("size_reason",
                             "Size reaches past the end of the file; only the fields inside the file are listed");
        result.EndObject();
    });
}

}  // namespace tarnwick
