// Interface "ImportByDll": the import descriptors, one element per DLL.
#include <string>
#include <utility>
#include <vector>

#include "text/time_stamp.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build import DLL response data",
    "Unknown error, failed to parse import DLL list",
};

// Only two values have a meaning of their own; any other, for example 5, is reported as
// forwarding. The returned pointers are string literals, so the caller has nothing to free.
const char* ForwarderChainText(uint32_t chain) {
    if (chain == 0xFFFFFFFF) return "No forwarding(-1)";
    if (chain == 0) return "Not set(0)";
    return "Forward (to other import functions)";
}

// The offset and VA groups of a table RVA; both are 0 for an RVA of 0.
void AddTableAddresses(JsonWriter& out, const PeFileState& file, const char* table, uint32_t rva,
                       uint64_t image_base, const char* rva_desc, const char* foa_desc, const char* va_desc) {
    // A std::string is needed so that + joins the stem and the suffix: the table "int" gives the
    // keys int_rva, int_foa and int_va.
    const std::string stem = table;
    // An RVA of 0 means that the descriptor has no such table, so it is not translated into an
    // offset.
    const uint64_t offset = rva == 0 ? 0 : ShownOffset(file.headers.RvaToOffset(rva));
    // Without the zero test an absent table would show the bare image base as its address. With
    // image base 0x140000000 and RVA 0x2000 the sum is 0x140002000, taken in 64 bits.
    const uint64_t va = rva == 0 ? 0 : image_base + rva;
    out.AddHexDecDesc(stem + "_rva", rva, rva_desc);
    out.AddHexDecDesc(stem + "_foa", offset, foa_desc);
    out.AddHexDecDesc(stem + "_va", va, va_desc);
}

// Adds one element to the array the caller has open. `index` counts from 0 and is shown from 1.
void AddDll(JsonWriter& out, const PeFileState& file, uint64_t index, const ImportDescriptor& d,
            const std::string& name, uint64_t image_base) {
    out.BeginObject();
    out.AddUnsigned("dll_index", index + 1);
    out.AddString("dll_name", name);
    AddTableAddresses(out, file, "int", d.OriginalFirstThunk, image_base,
                      "Relative virtual address of import name table (int)",
                      "File offset address of import name table (int)",
                      "Memory virtual address of import name table (int) (image base address+rva)");
    AddTableAddresses(out, file, "iat", d.FirstThunk, image_base,
                      "Import the relative virtual address of the address table (IAT)",
                      "File offset address of import address table (IAT)",
                      "Import the memory virtual address of the address table (IAT) (image base address+rva)");
    out.AddHexDec("timestamp", d.TimeDateStamp);
    // A stamp of 0 marks an import that was not bound, so it gets a text here instead of being
    // formatted as a date.
    out.AddString("timestamp_utc",
                  d.TimeDateStamp == 0 ? std::string("Unbound (0)") : FormatUtcStamp(d.TimeDateStamp));
    out.AddString("timestamp_desc", d.TimeDateStamp == 0 ? "Unbound (dynamically resolved on load)"
                                                         : "Bound (pre resolved import address)");
    out.AddHexDecDesc("forwarder_chain", d.ForwarderChain, ForwarderChainText(d.ForwarderChain));
    out.AddHexDec("dll_name_rva", d.Name);
    out.AddHexDec("dll_name_foa", ShownOffset(file.headers.RvaToOffset(d.Name)));
    out.AddString("dll_name_addr_desc", "Address information of DLL name string in file");
    out.EndObject();
}

}  // namespace

HandlerResult HandleImportByDll(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const ImportDirectory directory = ReadImportDirectory(file);
        // Tested before the offset because ReadImportDirectory returns early for an RVA of 0 and
        // leaves the offset unfilled.
        if (directory.rva == 0) throw ReportError(kImportRvaZeroText);
        if (!directory.offset) throw ReportError("Import table pointer is null, unable to traverse import DLL");

        // The descriptors in table order, each with its DLL name.
        std::vector<std::pair<ImportDescriptor, std::string>> dlls;
        // A descriptor whose name cannot be read is kept with an empty name, so the count and the
        // dll_index values still follow the table.
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
            dlls.emplace_back(d, ReadTextAtRva(file, d.Name, "import DLL name").value_or(""));
            return true;
        });

        result.BeginObject("import_by_dll_info");
        // The count is written ahead of the array, which is why the walk collects the descriptors
        // before any output starts.
        result.AddUnsigned("import_dll_count", dlls.size());
        result.AddString("import_dll_count_desc", "Total number of DLLs imported from PE file");
        result.BeginArray("import_dlls");
        for (size_t i = 0; i < dlls.size(); ++i)
            AddDll(result, file, i, dlls[i].first, dlls[i].second, directory.image_base);
        result.EndArray();
        result.EndObject();
        result.AddString("message", "Import DLL list resolved successfully");
    });
}

}  // namespace tarnwick
