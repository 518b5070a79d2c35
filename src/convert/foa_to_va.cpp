// Interface "FOAToVA": the RVA and VA of a file offset, through the first
// section whose raw data [PointerToRawData, + SizeOfRawData) holds it.
#include "convert/conversion.h"
#include "text/cp936_texts.h"
#include "frame/handlers.h"

namespace tarnwick {

HandlerResult HandleFOAToVA(const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build FOA to VA response",
        "Unknown error, FOA conversion VA process exception",
    };
    const uint64_t foa = convert::AddressParam(params, 32);
    return FileReport(kTexts, [foa](cJSON* result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);

        JsonPtr info(NewObject());
        AddHexDec(info.get(), "target_foa", foa);
        AddHexDec(info.get(), "image_base", image.image_base);
        AddHexDec(info.get(), "file_total_size", file.fileSize);
        AddUnsigned(info.get(), "section_total_count", image.section_count);

        if (foa >= file.fileSize) {
            AddBool(info.get(), "conversion_success", false);
            AddString(info.get(), "error_type", "FOA exceeds file size");
            AddString(info.get(), "error_reason",
                      "Target FOA" CP936_LPAREN + FormatHex8(foa) +
                          CP936_RPAREN "Exceeds total file size" CP936_LPAREN + FormatHex8(file.fileSize) +
                          CP936_RPAREN CP936_COMMA "Invalid file offset");
            convert::Finish(result, convert::MessageOrder::kLast, "FOA conversion VA failed", "foa_to_va_result",
                            std::move(info));
            return;
        }

        const std::span<const SectionHeader> sections = file.headers.SectionTable();
        const std::optional<size_t> match = convert::ScanSections(
            AddArray(info.get(), "section_scan_info"), sections, "is_target_section",
            [foa](const SectionHeader& s) {
                return s.PointerToRawData <= foa && foa < uint64_t{s.PointerToRawData} + s.SizeOfRawData;
            },
            [](cJSON* entry, const SectionHeader& s) {
                AddHexDec(entry, "section_foa_start", s.PointerToRawData);
                AddHexDec(entry, "section_foa_end", convert::RawLast(s));
                AddHexDec(entry, "section_rva_start", s.VirtualAddress);
            });
        AddBool(info.get(), "conversion_success", match.has_value());

        if (!match) {
            AddString(info.get(), "error_type", "FOA unmatched section");
            AddString(info.get(), "error_reason",
                      "Target FOA" CP936_LPAREN + FormatHex8(foa) +
                          CP936_RPAREN "Not within the file offset range of any section, which may belong to section "
                                       "alignment gap or unallocated file area");
            AddString(info.get(), "all_section_foa_summary",
                      convert::RangeSummary("FOA scope of all sections" CP936_COLON, sections,
                                            [](const SectionHeader& s) {
                                                return std::pair<uint64_t, uint64_t>(s.PointerToRawData,
                                                                                     convert::RawLast(s));
                                            }));
            convert::Finish(result, convert::MessageOrder::kFirst, "FOA conversion VA failed", "foa_to_va_result",
                            std::move(info));
            return;
        }

        const SectionHeader& s = sections[*match];
        const uint64_t rva = s.VirtualAddress + (foa - s.PointerToRawData);
        const uint64_t va = image.image_base + rva;
        cJSON* target = AddObject(info.get(), "target_section_info");
        AddString(target, "section_name", SectionName(s));
        AddHexDec(target, "section_foa_start", s.PointerToRawData);
        AddHexDec(target, "section_foa_end", static_cast<uint32_t>(convert::RawLast(s)));
        AddHexDec(target, "section_rva_start", s.VirtualAddress);
        AddHexDec(target, "section_file_size", s.SizeOfRawData);

        cJSON* steps = AddArray(info.get(), "conversion_steps");
        convert::AppendStep(steps, 1, "Calculate RVA (relative virtual address)",
                            "RVA=start of RVA+(FOA - start of FOA)",
                            "RVA = " + FormatHex8(s.VirtualAddress) + " + (" + FormatHex8(foa) + " - " +
                                FormatHex8(s.PointerToRawData) + ") = " + FormatHex8(rva));
        convert::AppendStep(steps, 2, "Calculate VA (virtual address, core result)", "VA=mirror base address+rva",
                            "VA = " + FormatHex8(image.image_base) + " + " + FormatHex8(rva) + " = " + FormatHex8(va));

        cJSON* final_result = AddObject(info.get(), "final_result");
        AddHexDec(final_result, "rva", rva);
        AddHexDec(final_result, "va", va);
        convert::Finish(result, convert::MessageOrder::kFirst, "FOA converted VA successfully", "foa_to_va_result",
                        std::move(info));
    });
}

}  // namespace tarnwick
