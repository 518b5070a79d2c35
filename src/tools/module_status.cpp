// Interface "ModuleStatus": the module's kind and the security properties
// its headers declare.
#include <cstdio>

#include "text/flag_texts.h"
#include "frame/handler_frame.h"
#include "pe/pe_constants.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to construct module status response",
                             "Unknown error, failed to parse module status"};

constexpr ValueText kMachineTexts[] = {
    {kMachineI386, "x86 (32-bit)"},
    {kMachineAmd64, "x64 (64-bit)"},
    {kMachineArm, "ARM"},
    {kMachineArm64, "ARM64"},
};

constexpr ValueText kSubsystemTexts[] = {
    {kSubsystemNative, "Windows native application"},
    {kSubsystemWindowsGui, "Graphical user interface application (GUI)"},
    {kSubsystemWindowsCui, "Console application (CUI)"},
    {kSubsystemPosixCui, "POSIX console application"},
    {kSubsystemEfiBootServiceDriver, "Windows driver (EFI)"},
};

// Gives the table's text, or the number itself when LookupText falls back to the null default:
// 0x1234, which has no entry, becomes "Unknown (0x1234)". That is 16 characters for any 16-bit
// value, so it fits the array, and the returned std::string holds its own copy.
std::string NamedOrUnknown(uint16_t value, std::span<const ValueText> table) {
    if (const char* text = LookupText(value, table, nullptr)) return text;
    char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown (0x%04X)", value);
    return unknown;
}

// A flag and its description: `yes` when set, `no` when not.
void AddFlag(JsonWriter& out, const char* key, const char* desc_key, bool set, const char* yes, const char* no) {
    // Callers pass a masked flag word or a comparison; any non-zero mask result converts to true,
    // so no shift is needed.
    out.AddBool(key, set);
    out.AddString(desc_key, set ? yes : no);
}

}  // namespace

// Reports what the headers declare and reads no section contents. The optional header fields and
// directory sizes are collected first, then written as three groups inside module_status_info.
// Most flags are single bits of DllCharacteristics passed through AddFlag, so adding one takes a
// key pair, a mask and two texts. The request parameters are not used.
HandlerResult HandleModuleStatus(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& out, const PeFileState& file) {
        const FileHeader& fh = file.headers.File();
        // Exactly the fields the report shows; slots beyond NumberOfRvaAndSizes are absent.
        const uint16_t major_image_version = TARNWICK_OPTIONAL_FIELD(file.headers, MajorImageVersion);
        const uint16_t minor_image_version = TARNWICK_OPTIONAL_FIELD(file.headers, MinorImageVersion);
        const uint16_t subsystem = TARNWICK_OPTIONAL_FIELD(file.headers, Subsystem);
        // One word feeds most of the flags below. For example 0x8160 is 0x8000 + 0x0100 + 0x0040 +
        // 0x0020: terminal server aware, DEP, ASLR and high entropy ASLR are reported as set,
        // while CFG, forced integrity and AppContainer are not.
        const uint16_t dll = TARNWICK_OPTIONAL_FIELD(file.headers, DllCharacteristics);
        // Only the size is used: non-zero means the headers declare a certificate table. The
        // signature is not verified, which is why the text below says "may be signed".
        const uint32_t certificate_size = file.headers.Directory(kDirSecurity).Size;
        // A non-zero size is enough for has_debug_info; the directory's entries are not read, so
        // the kind of debug data stays unknown.
        const uint32_t debug_size = file.headers.Directory(kDirDebug).Size;

        out.AddString("message", "Successfully parsed module properties and protection methods");
        out.BeginObject("module_status_info");
        out.AddString("file_path", file.filePath);

        out.BeginObject("basic_properties");
        // The DLL bit alone decides, so any image without it, a driver for instance, is shown as
        // an EXE.
        out.AddString("file_type", (fh.Characteristics & kFileDll) ? "DLL file" : "Executable file (EXE)");
        out.AddString("machine_architecture", NamedOrUnknown(fh.Machine, kMachineTexts));
        out.AddString("subsystem_type", NamedOrUnknown(subsystem, kSubsystemTexts));
        // Taken from the low bytes of the image version fields.
        out.AddString("linker_version",
                  std::to_string(major_image_version & 0xFF) + "." + std::to_string(minor_image_version & 0xFF));
        out.EndObject();

        out.BeginObject("security_features");
        AddFlag(out, "aslr_enabled", "aslr_description", dll & kDllDynamicBase, "Enabled", "Disabled");
        // Tested independently of kDllDynamicBase, so this can be true in a report where
        // aslr_enabled is false.
        AddFlag(out, "high_entropy_aslr_enabled", "high_entropy_aslr_description", dll & kDllHighEntropyVa,
                "Enabled (higher address space entropy)", "Disabled");
        AddFlag(out, "dep_enabled", "dep_description", dll & kDllNxCompat, "Compatible (data pages non-executable)",
                "Incompatible (may allow data execution)");
        // The header bit alone decides; the load configuration, which holds the guard function
        // table, is not consulted.
        AddFlag(out, "cfg_enabled", "cfg_description", dll & kDllGuardCf, "Enabled (blocks illegal indirect calls)",
                "Disabled");
        AddFlag(out, "force_integrity_enabled", "force_integrity_description", dll & kDllForceIntegrity,
                "Enabled (must pass integrity verification)", "Disabled");
        // The header bit is a negative one, so the test is inverted: a clear kDllNoSeh means that
        // handlers are allowed.
        AddFlag(out, "seh_enabled", "seh_description", !(dll & kDllNoSeh),
                "Allowed (supports structured exception handling)",
                "Disabled (does not allow structured exception handling)");
        AddFlag(out, "has_digital_certificate", "cert_description", certificate_size != 0,
                "Exists (may be signed)", "Does not exist");
        out.EndObject();

        out.BeginObject("other_features");
        AddFlag(out, "terminal_server_aware", "ts_aware_description", dll & kDllTerminalServerAware,
                "Yes (compatible with terminal services environment)", "No");
        AddFlag(out, "uac_virtualization_enabled", "uac_virtualization_description", !(dll & kDllDynamicBase),
                "Enabled", "Disabled (does not virtualize file system/registry)");
        AddFlag(out, "isolation_enabled", "isolation_description", dll & kDllAppContainer,
                "Enabled (must run in AppContainer)", "Disabled");
        AddFlag(out, "has_debug_info", "debug_info_description", debug_size != 0,
                "Exists (contains debug symbol directory)", "Does not exist");
        out.EndObject();
        // Closes module_status_info, after the call above closed other_features; a new group has
        // to be closed before this one.
        out.EndObject();
    });
}

}  // namespace tarnwick
