// Interface "Manifest": every RT_MANIFEST resource with its text and the
// fields the loader acts on (triage/manifest_walk.h): the requested execution
// level and UI access, DPI awareness, long path awareness, the supported
// operating systems by name, the assembly's identity and its dependencies.
#include <cctype>
#include <string>

#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "triage/manifest_walk.h"
#include "triage/resource_leaves.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build manifest response",
    "Unknown error, failed to parse the manifest",
};

// A row of a lookup table: the value as the manifest or resource spells it, and the description
// shown for it.
struct NamedText {
    const char* value;
    const char* text;
};

constexpr NamedText kExecutionLevels[] = {
    {"", "Not requested (runs with the rights of the process that starts it)"},
    {"asInvoker", "Runs with the rights of the process that starts it"},
    {"highestAvailable", "Runs with the highest rights the user can obtain (administrators are asked to elevate)"},
    {"requireAdministrator", "Requires administrator rights (the user is asked to elevate)"},
};

constexpr NamedText kUiAccess[] = {
    {"", "Not stated (no access to other programs' windows at a higher integrity level)"},
    {"false", "No access to other programs' windows at a higher integrity level"},
    {"true", "Asks to drive the windows of programs at a higher integrity level (accessibility tools; needs a "
             "signed program in a protected folder)"},
};

// The compatibility section's operating system IDs (lower case).
constexpr NamedText kSupportedOs[] = {
    {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "Windows Vista / Windows Server 2008"},
    {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "Windows 7 / Windows Server 2008 R2"},
    {"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "Windows 8 / Windows Server 2012"},
    {"{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "Windows 8.1 / Windows Server 2012 R2"},
    {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "Windows 10 / Windows 11 / Windows Server 2016 and later"},
};

// What the loader does with a manifest of each resource ID.
constexpr NamedText kManifestRoles[] = {
    {"1", "CREATEPROCESS_MANIFEST_RESOURCE_ID (read when a program starts)"},
    {"2", "ISOLATIONAWARE_MANIFEST_RESOURCE_ID (read when a DLL is loaded)"},
    {"3", "ISOLATIONAWARE_NOSTATICIMPORT_MANIFEST_RESOURCE_ID (a DLL's, activated only by the DLL itself)"},
};

// Compares the whole value, case included, and returns the first row's text that fits, or other.
// "asInvoker" finds its row, while "AsInvoker" is reported as an unknown level. The result is one
// of the pointers passed in, so it lives as long as the table or other does.
const char* Lookup(const std::string& value, std::span<const NamedText> table, const char* other) {
    for (const NamedText& row : table)
        if (value == row.value) return row.text;
    return other;
}

// Works on its own copy, so the caller's text keeps its case. The cast to unsigned char matters:
// the text may hold bytes of 0x80 and above, and std::tolower is undefined for negative values
// other than EOF.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Used for the assembly's own identity and for each dependency, so the two are written with the
// same keys.
void AddIdentity(JsonWriter& out, const AssemblyIdentity& identity) {
    out.AddString("type", identity.type);
    out.AddString("name", identity.name);
    out.AddString("version", identity.version);
    out.AddString("processor_architecture", identity.processor_architecture);
    out.AddString("public_key_token", identity.public_key_token);
    out.AddString("language", identity.language);
}

// Writes the same fields whether or not the XML parsed to its end. After a parse error they hold
// what was read before the error, so well_formed has to be looked at before an empty field is
// taken as not stated.
void AddRecord(JsonWriter& out, const ManifestRecord& record) {
    out.AddString("encoding", record.encoding);
    out.AddBool("well_formed", !record.error);
    if (record.error) {
        out.BeginObject("parse_error");
        out.AddString("reason", record.error->reason);
        out.AddUnsigned("line", record.error->line);
        out.AddUnsigned("column", record.error->column);
        out.EndObject();
    }
    // An absent element is reported like one without a level attribute; the reply does not tell
    // the two apart.
    const std::string level = record.execution_level.value_or("");
    out.AddString("requested_execution_level", level);
    out.AddString("requested_execution_level_desc", Lookup(level, kExecutionLevels, "Unknown level"));
    // Compared exactly as written, so a value such as "TRUE" gets the unknown text although the
    // raw value is still shown.
    const std::string ui_access = record.ui_access.value_or("");
    out.AddString("ui_access", ui_access);
    out.AddString("ui_access_desc", Lookup(ui_access, kUiAccess, "Unknown value"));
    // These three are passed on as written, without a description. dpiAwareness may be a
    // comma-separated list, which a lookup of whole values would not match.
    out.AddString("dpi_aware", record.dpi_aware.value_or(""));
    out.AddString("dpi_awareness", record.dpi_awareness.value_or(""));
    out.AddString("long_path_aware", record.long_path_aware.value_or(""));
    out.AddUnsigned("supported_os_count", record.supported_os.size());
    out.BeginArray("supported_os");
    for (const std::string& id : record.supported_os) {
        out.BeginObject();
        out.AddString("id", id);
        // Lowered for the lookup alone, because the table is in lower case and manifests may write
        // the hex digits in either case. The id above keeps the manifest's spelling.
        out.AddString("name", Lookup(Lower(id), kSupportedOs, "Unknown operating system ID"));
        out.EndObject();
    }
    out.EndArray();
    // Needed because the object below is written even without an identity, with its fields empty;
    // this flag is what tells that from an identity whose attributes are blank.
    out.AddBool("has_assembly_identity", record.identity.has_value());
    out.BeginObject("assembly_identity");
    AddIdentity(out, record.identity.value_or(AssemblyIdentity{}));
    out.EndObject();
    out.AddUnsigned("dependency_count", record.dependencies.size());
    out.BeginArray("dependencies");
    for (const AssemblyIdentity& dependency : record.dependencies) {
        out.BeginObject();
        AddIdentity(out, dependency);
        out.EndObject();
    }
    out.EndArray();
    // The text is there for malformed manifests too, so the position in parse_error can be looked
    // up in it.
    out.AddString("text", record.text);
}

}  // namespace

// Gives each manifest leaf its own entry, so a file with manifests under IDs 1 and 2 reports two
// records, each parsed by itself. No record is merged with or preferred over another.
HandlerResult HandleManifest(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const auto leaves = ResourceLeaves(file);
        if (!leaves) return AddNoResourceTable(result, "manifest_info", "resource_count");
        const std::vector<ResourceLeaf> manifests = LeavesOfType(*leaves, kRtManifest);
        result.AddString("message", manifests.empty() ? "No manifest resource" : "Manifest parsed successfully");
        result.BeginObject("manifest_info");
        result.AddUnsigned("resource_count", manifests.size());
        result.BeginArray("resources");
        for (const ResourceLeaf& leaf : manifests) {
            result.BeginObject();
            AddLeafPlace(result, leaf);
            // The role follows from the resource ID, not from the manifest's content. A named
            // resource has no ID to look up, so it is handled first; a number is turned into text
            // to fit the table, 2 becoming "2".
            result.AddString("manifest_role", leaf.name.named ? "Named resource (used only through the activation context functions)"
                                                              : Lookup(std::to_string(leaf.name.id), kManifestRoles,
                                                                       "Other ID (used only through the activation context functions)"));
            // When the bytes lie outside the file the entry keeps its place and role but has a
            // warning instead of the record's fields. XML that is merely malformed takes the other
            // branch and is reported through parse_error.
            if (const auto bytes = LeafBytes(file, leaf)) {
                AddRecord(result, ReadManifest(*bytes));
            } else {
                result.AddString("warning", "Resource data lies outside the file");
            }
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
