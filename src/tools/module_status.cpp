// Interface "ModuleStatus": the module's kind and the security properties
// its headers declare.
#include <cstdio>

#include "pe/flag_texts.h"
#include "server/handler_frame.h"
#include "server/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to construct module status response",
                             "Unknown error, failed to parse module status"};

constexpr ValueText kMachineTexts[] = {
    {0x014C, "x86 (32-bit)"},
    {0x8664, "x64 (64-bit)"},
    {0x01C0, "ARM"},
    {0xAA64, "ARM64"},
};

constexpr ValueText kSubsystemTexts[] = {
    {1, "Windows native application"},
    {2, "Graphical user interface application (GUI)"},
    {3, "Console application (CUI)"},
    {7, "POSIX console application"},
    {11, "Windows driver (EFI)"},
};

// DllCharacteristics bits.
constexpr uint16_t kHighEntropyVa = 0x0020;
constexpr uint16_t kDynamicBase = 0x0040;
constexpr uint16_t kForceIntegrity = 0x0080;
constexpr uint16_t kNxCompat = 0x0100;
constexpr uint16_t kNoSeh = 0x0400;
constexpr uint16_t kAppContainer = 0x1000;
constexpr uint16_t kGuardCf = 0x4000;
constexpr uint16_t kTerminalServerAware = 0x8000;

constexpr uint16_t kImageFileDll = 0x2000;

std::string NamedOrUnknown(uint16_t value, std::span<const ValueText> table) {
    if (const char* text = LookupText(value, table, nullptr)) return text;
    char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown (0x%04X)", value);
    return unknown;
}

// A flag and its description: `yes` when set, `no` when not.
void AddFlag(cJSON* out, const char* key, const char* desc_key, bool set, const char* yes, const char* no) {
    AddBool(out, key, set);
    AddString(out, desc_key, set ? yes : no);
}

}  // namespace

HandlerResult HandleModuleStatus(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const FileHeader fh = ReadFileHeader(file);
        // Exactly the fields the report shows; slots beyond NumberOfRvaAndSizes are absent.
        const uint16_t major_image_version = TARNWICK_OPTIONAL_FIELD(file, MajorImageVersion);
        const uint16_t minor_image_version = TARNWICK_OPTIONAL_FIELD(file, MinorImageVersion);
        const uint16_t subsystem = TARNWICK_OPTIONAL_FIELD(file, Subsystem);
        const uint16_t dll = TARNWICK_OPTIONAL_FIELD(file, DllCharacteristics);
        const uint32_t certificate_size = ReadDirectorySlot(file, kDirSecurity).Size;
        const uint32_t debug_size = ReadDirectorySlot(file, kDirDebug).Size;

        AddString(result, "message", "Successfully parsed module properties and protection methods");
        cJSON* info = AddObject(result, "module_status_info");
        AddString(info, "file_path", file.filePath);

        cJSON* basic = AddObject(info, "basic_properties");
        AddString(basic, "file_type", (fh.Characteristics & kImageFileDll) ? "DLL file" : "Executable file (EXE)");
        AddString(basic, "machine_architecture", NamedOrUnknown(fh.Machine, kMachineTexts));
        AddString(basic, "subsystem_type", NamedOrUnknown(subsystem, kSubsystemTexts));
        // Taken from the low bytes of the image version fields.
        AddString(basic, "linker_version",
                  std::to_string(major_image_version & 0xFF) + "." + std::to_string(minor_image_version & 0xFF));

        cJSON* security = AddObject(info, "security_features");
        AddFlag(security, "aslr_enabled", "aslr_description", dll & kDynamicBase, "Enabled", "Disabled");
        AddFlag(security, "high_entropy_aslr_enabled", "high_entropy_aslr_description", dll & kHighEntropyVa,
                "Enabled (higher address space entropy)", "Disabled");
        AddFlag(security, "dep_enabled", "dep_description", dll & kNxCompat, "Compatible (data pages non-executable)",
                "Incompatible (may allow data execution)");
        AddFlag(security, "cfg_enabled", "cfg_description", dll & kGuardCf, "Enabled (blocks illegal indirect calls)",
                "Disabled");
        AddFlag(security, "force_integrity_enabled", "force_integrity_description", dll & kForceIntegrity,
                "Enabled (must pass integrity verification)", "Disabled");
        AddFlag(security, "seh_enabled", "seh_description", !(dll & kNoSeh),
                "Allowed (supports structured exception handling)",
                "Disabled (does not allow structured exception handling)");
        AddFlag(security, "has_digital_certificate", "cert_description", certificate_size != 0,
                "Exists (may be signed)", "Does not exist");

        cJSON* other = AddObject(info, "other_features");
        AddFlag(other, "terminal_server_aware", "ts_aware_description", dll & kTerminalServerAware,
                "Yes (compatible with terminal services environment)", "No");
        AddFlag(other, "uac_virtualization_enabled", "uac_virtualization_description", !(dll & kDynamicBase),
                "Enabled", "Disabled (does not virtualize file system/registry)");
        AddFlag(other, "isolation_enabled", "isolation_description", dll & kAppContainer,
                "Enabled (must run in AppContainer)", "Disabled");
        AddFlag(other, "has_debug_info", "debug_info_description", debug_size != 0,
                "Exists (contains debug symbol directory)", "Does not exist");
    });
}

}  // namespace tarnwick
