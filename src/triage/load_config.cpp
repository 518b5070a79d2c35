// Interface "LoadConfig": the fields of the load configuration directory
// (IMAGE_LOAD_CONFIG_DIRECTORY64 or 32) that its own Size covers, and the
// SafeSEH handler table of a PE32 file.
#include <optional>
#include <vector>

#include "text/flag_texts.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "pe/load_config_walk.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build load configuration response",
    "Unknown error, failed to parse the load configuration directory",
};

// Each text ends with its own separator, so a new row needs one too. Bits 28 to 31 have no row
// because they hold a number, not flags; the report writes them as the stride. For example,
// 0x10014500 has the rows 0x100, 0x400, 0x4000 and 0x10000, and a stride of 1.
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

// The SafeSEH handlers of a PE32 file, listed like TLS callbacks.
constexpr CodeAddressKeys kSafeSehKeys = {"se_handler_listed_count", "se_handlers_reason", "se_handlers",
                                          "handler_index", "handler_va", "handler_rva", false};

// The table holds RVAs, while the shared address list takes virtual addresses together with the
// image base, so the base is added first: base 0x400000 and RVA 0x1234 give 0x401234. The table's
// reason is handed on with whatever handlers were read.
void AddSafeSehHandlers(JsonWriter& info, const PeFileState& file, const SafeSehTable& table, uint64_t image_base) {
    std::vector<uint64_t> vas;
    vas.reserve(table.rvas.size());
    // The base is 64 bits wide, so the sum does not wrap at 32 bits even when a damaged table
    // holds a very large RVA.
    for (const uint32_t rva : table.rvas) vas.push_back(image_base + rva);
    AddCodeAddresses(info, file, kSafeSehKeys, vas, table.reason, image_base);
}

}  // namespace

// Locates the directory, reads its record and lists the fields found. An absent directory is an
// ordinary reply, while one whose RVA maps to no place in the file ends the report with an error.
HandlerResult HandleLoadConfig(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirLoadConfig);
        if (!directory.present)
            return result.AddTableNotFound(
                "load_config_info",
                "Load configuration directory not found (absent or RVA 0 in the data directory table)", "",
                "Load configuration directory not found");
        // This check has to come before the read below, which dereferences the offset.
        if (!directory.offset)
            throw ReportError("The load configuration directory RVA lies in no section, unable to read it");
        const LoadConfigRecord record = ReadLoadConfig(file.headers, *directory.offset);

        result.AddString("message", "Load configuration directory parsed successfully");
        result.BeginObject("load_config_info");
        AddDirectoryPlace(result, "load_config_dir", directory);
        // The number of entries varies from file to file, since a shorter structure simply yields
        // fewer fields; a reader of the reply must not count on a given key being there.
        for (const LoadConfigValue& field : record.fields) {
            result.AddHexDec(field.name, field.value);
            if (field.name == kLoadConfigGuardFlags) {
                result.AddString("guard_flags_desc", JoinFlagTexts(field.value, kGuardFlagTexts, "No guard flags"));
                // GuardFlags is a 32-bit field, so the shift leaves 0 to 15. The number is how
                // many extra bytes follow each 4-byte RVA in the CF function table: 1 means
                // entries of 5 bytes.
                result.AddUnsigned("guard_cf_function_table_stride", field.value >> 28);
            }
        }
        result.AddUnsigned("field_count", record.fields.size());
        if (record.cut_by_file)
            result.AddString("size_reason",
                             "Size reaches past the end of the file; only the fields inside the file are listed");
        if (record.size_quirk)
            result.AddString("size_note",
                             "Size is 64, as old x86 linkers wrote it; SEHandlerTable and SEHandlerCount follow "
                             "and are read as the loader reads them");
        // Both lookups may come back with nothing, when the record does not hold the field.
        const std::optional<uint64_t> handler_table = record.Value(kLoadConfigSeHandlerTable);
        const std::optional<uint64_t> handler_count = record.Value(kLoadConfigSeHandlerCount);
        // SafeSEH tables exist for 32-bit x86 images only, so the two fields are not followed in a
        // PE32+ file. A zero table address means there is no table to read; a zero count alone
        // does not stop the call.
        if (file.headers.IsPe32() && handler_table && handler_count && *handler_table != 0)
            AddSafeSehHandlers(result, file,
                               ReadSafeSehHandlers(file.headers, *handler_table, *handler_count),
                               file.headers.ImageBase());
        // Closed after the handlers, so that their keys land inside load_config_info.
        result.EndObject();
    });
}

}  // namespace tarnwick
