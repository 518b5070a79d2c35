// Interface "VersionInfo": every RT_VERSION resource decoded: the fixed file
// information, the string tables with their keys and values in order, the
// translations, and what was found malformed (triage/version_walk.h).
#include <string>

#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "text/flag_texts.h"
#include "text/numbers.h"
#include "triage/resource_leaves.h"
#include "triage/version_walk.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build version information response",
    "Unknown error, failed to parse the version information",
};

constexpr FlagText kFileFlags[] = {
    Bit(0x01, "VS_FF_DEBUG (debug build); "),
    Bit(0x02, "VS_FF_PRERELEASE (prerelease); "),
    Bit(0x04, "VS_FF_PATCHED (patched); "),
    Bit(0x08, "VS_FF_PRIVATEBUILD (private build); "),
    Bit(0x10, "VS_FF_INFOINFERRED (information inferred); "),
    Bit(0x20, "VS_FF_SPECIALBUILD (special build); "),
};

// A value joins a base system in the high word with a windowing layer in the low word: 0x00040004
// is 0x00040000 (NT) plus 0x4 (Win32). Combinations are listed as whole values, so one that is not
// in the table is shown as unknown.
constexpr ValueText kFileOs[] = {
    {0x00000000, "VOS_UNKNOWN (unknown)"},
    {0x00000001, "VOS__WINDOWS16 (16-bit Windows)"},
    {0x00000004, "VOS__WINDOWS32 (32-bit Windows)"},
    {0x00010000, "VOS_DOS (MS-DOS)"},
    {0x00010001, "VOS_DOS_WINDOWS16 (16-bit Windows on MS-DOS)"},
    {0x00010004, "VOS_DOS_WINDOWS32 (32-bit Windows on MS-DOS)"},
    {0x00020000, "VOS_OS216 (16-bit OS/2)"},
    {0x00030000, "VOS_OS232 (32-bit OS/2)"},
    {0x00040000, "VOS_NT (Windows NT)"},
    {0x00040004, "VOS_NT_WINDOWS32 (Windows NT, Win32)"},
};

// These must agree with VFT_DRV and VFT_FONT in kFileTypes, because they decide which subtype
// table SubtypeText reads.
constexpr uint32_t kTypeDriver = 3;
constexpr uint32_t kTypeFont = 4;

// Entries are matched by value, not position: 6 has no entry.
constexpr ValueText kFileTypes[] = {
    {0, "VFT_UNKNOWN (unknown)"},    {1, "VFT_APP (application)"}, {2, "VFT_DLL (dynamic-link library)"},
    {3, "VFT_DRV (device driver)"},  {4, "VFT_FONT (font)"},       {5, "VFT_VXD (virtual device)"},
    {7, "VFT_STATIC_LIB (static-link library)"},
};

constexpr ValueText kDriverSubtypes[] = {
    {0, "VFT2_UNKNOWN (unknown)"},           {1, "VFT2_DRV_PRINTER (printer)"},
    {2, "VFT2_DRV_KEYBOARD (keyboard)"},     {3, "VFT2_DRV_LANGUAGE (language)"},
    {4, "VFT2_DRV_DISPLAY (display)"},       {5, "VFT2_DRV_MOUSE (mouse)"},
    {6, "VFT2_DRV_NETWORK (network)"},       {7, "VFT2_DRV_SYSTEM (system)"},
    {8, "VFT2_DRV_INSTALLABLE (installable)"}, {9, "VFT2_DRV_SOUND (sound)"},
    {10, "VFT2_DRV_COMM (communications)"},  {12, "VFT2_DRV_VERSIONED_PRINTER (versioned printer)"},
};

constexpr ValueText kFontSubtypes[] = {
    {0, "VFT2_UNKNOWN (unknown)"},
    {1, "VFT2_FONT_RASTER (raster font)"},
    {2, "VFT2_FONT_VECTOR (vector font)"},
    {3, "VFT2_FONT_TRUETYPE (TrueType font)"},
};

// The same subtype number means different things by file type: 1 is a printer for a driver but a
// raster font for a font. For other types the number is still reported, with a text saying it is
// not used.
const char* SubtypeText(uint32_t type, uint32_t subtype) {
    if (type == kTypeDriver) return LookupText(subtype, kDriverSubtypes, "Unknown driver subtype");
    if (type == kTypeFont) return LookupText(subtype, kFontSubtypes, "Unknown font subtype");
    return "Not used for this file type";
}

// Each 32-bit argument packs two 16-bit parts, the high word first: ms 0x000A0000 and ls
// 0x4A610001 give 10.0.19041.1.
std::string Version(uint32_t ms, uint32_t ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
}

// Offsets in the record count from the start of the resource, so `base`, its file offset, is added
// here and in the functions below. A wrong signature does not hold the fields back: they are
// written as read, with signature_valid false.
void AddFixed(JsonWriter& out, uint64_t base, const FixedFileInfo& fixed) {
    out.BeginObject("fixed_file_info");
    out.AddHexDec("offset", base + fixed.offset);
    out.AddHexDec("signature", fixed.signature);
    out.AddBool("signature_valid", fixed.signature == kFixedFileInfoSignature);
    out.AddHexDec("struc_version", fixed.struc_version);
    out.AddString("file_version", Version(fixed.file_version_ms, fixed.file_version_ls));
    out.AddString("product_version", Version(fixed.product_version_ms, fixed.product_version_ls));
    out.AddHexDec("file_flags_mask", fixed.file_flags_mask);
    out.AddHexDecDesc("file_flags", fixed.file_flags, JoinFlagTexts(fixed.file_flags, kFileFlags, "None"));
    out.AddHexDecDesc("file_os", fixed.file_os, LookupText(fixed.file_os, kFileOs, "Unknown"));
    out.AddHexDecDesc("file_type", fixed.file_type, LookupText(fixed.file_type, kFileTypes, "Unknown"));
    out.AddHexDecDesc("file_subtype", fixed.file_subtype, SubtypeText(fixed.file_type, fixed.file_subtype));
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined; the ms half then
    // takes bits 32 to 63.
    out.AddHexDec("file_date", uint64_t{fixed.file_date_ms} << 32 | fixed.file_date_ls);
    out.EndObject();
}

// Shared by string tables and translations so that both use the same keys for the pair.
void AddLanguageAndCodePage(JsonWriter& out, uint16_t language, uint16_t code_page) {
    out.AddHexDecDesc("language_id", language, LanguageName(language));
    out.AddHexDecDesc("code_page", code_page, CodePageName(code_page));
}

void AddRecord(JsonWriter& out, uint64_t base, const VersionInfoRecord& record) {
    out.AddString("key", record.key);
    // The object is missing from the reply when the walk could not read a whole structure; the two
    // arrays below are written even when empty.
    if (record.fixed) AddFixed(out, base, *record.fixed);
    out.AddUnsigned("string_table_count", record.tables.size());
    out.BeginArray("string_tables");
    for (const VersionStringTable& table : record.tables) {
        out.BeginObject();
        out.AddHexDec("offset", base + table.offset);
        out.AddString("table_key", table.key);
        // The walk sets both or neither, from a table key of 8 hexadecimal digits; with another
        // key, table_key alone identifies the table.
        if (table.language && table.code_page) AddLanguageAndCodePage(out, *table.language, *table.code_page);
        out.AddUnsigned("string_count", table.strings.size());
        out.BeginArray("strings");
        for (const VersionString& string : table.strings) {
            out.BeginObject();
            out.AddString("key", string.key);
            // An absent value and an empty one both give "" here, and has_value tells them apart:
            // a value length of 0 leaves the value absent, while a value that starts with a zero
            // character is present and empty.
            out.AddString("value", string.value.value_or(""));
            out.AddBool("has_value", string.value.has_value());
            out.EndObject();
        }
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
    out.AddUnsigned("translation_count", record.translations.size());
    out.BeginArray("translations");
    for (const VersionTranslation& translation : record.translations) {
        out.BeginObject();
        AddLanguageAndCodePage(out, translation.language, translation.code_page);
        out.EndObject();
    }
    out.EndArray();
}

void AddProblems(JsonWriter& out, uint64_t base, const std::vector<VersionProblem>& problems) {
    out.AddUnsigned("problem_count", problems.size());
    out.BeginArray("problems");
    for (const VersionProblem& problem : problems) {
        out.BeginObject();
        out.AddHexDec("offset", base + problem.offset);
        out.AddString("reason", problem.reason);
        out.EndObject();
    }
    out.EndArray();
}

}  // namespace

HandlerResult HandleVersionInfo(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const auto leaves = ResourceLeaves(file);
        // A file without a resource table ends the report here; a table without version resources
        // goes on and gives an empty list with a count of 0.
        if (!leaves) return AddNoResourceTable(result, "version_info", "resource_count");
        const std::vector<ResourceLeaf> versions = LeavesOfType(*leaves, kRtVersion);
        result.AddString("message", versions.empty() ? "No version information resource"
                                                     : "Version information parsed successfully");
        result.BeginObject("version_info");
        result.AddUnsigned("resource_count", versions.size());
        result.BeginArray("resources");
        for (const ResourceLeaf& leaf : versions) {
            result.BeginObject();
            AddLeafPlace(result, leaf);
            if (const auto bytes = LeafBytes(file, leaf)) {
                // The walk returns a record even when the root block cannot be read, so the usual
                // keys are still written and the problems say what went wrong.
                const VersionInfoRecord record = WalkVersionInfo(*bytes);
                AddRecord(result, *leaf.data_foa, record);
                AddProblems(result, *leaf.data_foa, record.problems);
            } else {
                // There is no walk to report on, so the one problem is made here. Its offset is
                // already a file offset, hence the base of 0.
                AddProblems(result, 0, {{ShownOffset(leaf.data_foa), "Resource data lies outside the file"}});
            }
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
