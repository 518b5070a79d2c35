// Interface "RVAToFOA": the file offset of an RVA, through the first section
// whose effective range (inclusive end) holds it.
#include "convert/conversion.h"
#include "text/cp936_texts.h"
#include "frame/handlers.h"

namespace tarnwick {

HandlerResult HandleRVAToFOA(const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build RVA to FOA response",
        "Unknown error, RVA conversion FOA process exception",
    };
    const uint64_t rva = convert::AddressParam(params, 32);
    return FileReport(kTexts, [rva](cJSON* result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);
        const std::span<const SectionHeader> sections = file.headers.SectionTable();

        JsonPtr info(NewObject());
        AddHexDec(info.get(), "target_rva", rva);
        AddHexDec(info.get(), "image_base", image.image_base);
        AddUnsigned(info.get(), "section_total_count", image.section_count);
        const std::optional<size_t> match = convert::ScanSections(
            AddArray(info.get(), "section_scan_info"), sections, "is_target_section",
            [rva](const SectionHeader& s) { return s.VirtualAddress <= rva && rva <= convert::EffectiveEnd(s); },
            [](cJSON* entry, const SectionHeader& s) {
                AddHexDec(entry, "section_rva_start", s.VirtualAddress);
                AddHexDec(entry, "section_rva_end", convert::EffectiveEnd(s));
                AddHexDec(entry, "section_foa_start", s.PointerToRawData);
            });
        AddBool(info.get(), "conversion_success", match.has_value());

        if (!match) {
            AddString(info.get(), "error_type", "RVA unmatched segment");
            AddString(info.get(), "error_reason",
                      "Target rva" CP936_LPAREN + FormatHex8(rva) +
                          CP936_RPAREN "Not within the RVA scope of any section, please check the validity of rva");
            AddString(info.get(), "all_section_rva_summary",
                      convert::RangeSummary("RVA range of all sections" CP936_COLON, sections,
                                            [](const SectionHeader& s) {
                                                return std::pair<uint64_t, uint64_t>(s.VirtualAddress,
                                                                                     convert::EffectiveEnd(s));
                                            }));
            convert::Finish(result, convert::MessageOrder::kFirst, "RVA failed to convert FOA", "rva_to_foa_result",
                            std::move(info));
            return;
        }

        const SectionHeader& s = sections[*match];
        const uint64_t va = image.image_base + rva;
        const uint64_t foa = s.PointerToRawData + (rva - s.VirtualAddress);
        cJSON* target = AddObject(info.get(), "target_section_info");
        AddString(target, "section_name", SectionName(s));
        AddHexDec(target, "section_rva_start", s.VirtualAddress);
        AddHexDec(target, "section_rva_end", static_cast<uint32_t>(convert::EffectiveEnd(s)));
        AddHexDec(target, "section_foa_start", s.PointerToRawData);
        AddHexDec(target, "section_virtual_size", s.VirtualSize);
        AddHexDec(target, "section_file_size", s.SizeOfRawData);

        cJSON* steps = AddArray(info.get(), "conversion_steps");
        convert::AppendStep(steps, 1, "Calculate VA (virtual address, auxiliary information)", "",
                            "VA = " + FormatHex8(image.image_base) + " + " + FormatHex8(rva) + " = " + FormatHex8(va));
        convert::AppendStep(steps, 2, "Calculate FOA (file offset address, core result)",
                            "FOA=start of nodal FOA+(RVA - start of nodal RVA)",
                            "FOA = " + FormatHex8(s.PointerToRawData) + " + (" + FormatHex8(rva) + " - " +
                                FormatHex8(s.VirtualAddress) + ") = " + FormatHex8(foa));

        cJSON* final_result = AddObject(info.get(), "final_result");
        AddHexDec(final_result, "va", va);
        AddHexDec(final_result, "foa", foa);
        convert::Finish(result, convert::MessageOrder::kFirst, "RVA converted FOA successfully", "rva_to_foa_result",
                        std::move(info));
    });
}

}  // namespace tarnwick
