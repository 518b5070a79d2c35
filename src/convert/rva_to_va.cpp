// Interface "RVAToVA": ImageBase plus an RVA below SizeOfImage, with a note of
// the first section whose effective range (inclusive end) holds the RVA.
#include "convert/conversion.h"
#include "text/cp936_texts.h"
#include "frame/handlers.h"

namespace tarnwick {

HandlerResult HandleRVAToVA(const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build RVA to VA response",
        "Unknown error, RVA conversion VA process is abnormal",
    };
    const uint64_t rva = convert::AddressParam(params, 32);
    return FileReport(kTexts, [rva](cJSON* result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);

        JsonPtr info(NewObject());
        AddHexDec(info.get(), "target_rva", rva);
        AddHexDec(info.get(), "image_base", image.image_base);
        AddHexDec(info.get(), "module_total_size", image.size_of_image);
        AddUnsigned(info.get(), "section_total_count", image.section_count);

        if (rva >= image.size_of_image) {
            AddBool(info.get(), "conversion_success", false);
            AddString(info.get(), "error_type", "RVA invalid (over module size)");
            AddString(info.get(), "error_reason",
                      "Target rva" CP936_LPAREN + FormatHex8(rva) +
                          CP936_RPAREN "Exceeds total module size" CP936_LPAREN + FormatHex8(image.size_of_image) +
                          CP936_RPAREN CP936_COMMA "Non compliance with PE specification");
            convert::Finish(result, convert::MessageOrder::kLast, "RVA failed to convert VA", "rva_to_va_result",
                            std::move(info));
            return;
        }

        const std::span<const SectionHeader> sections = file.headers.SectionTable();
        const uint64_t va = image.image_base + rva;
        const std::optional<size_t> match = convert::ScanSections(
            AddArray(info.get(), "section_check_info"), sections, "is_rva_in_section",
            [rva](const SectionHeader& s) { return s.VirtualAddress <= rva && rva <= convert::EffectiveEnd(s); },
            [](cJSON* entry, const SectionHeader& s) {
                AddHexDec(entry, "section_rva_start", s.VirtualAddress);
                AddHexDec(entry, "section_rva_end", convert::EffectiveEnd(s));
            });
        AddBool(info.get(), "conversion_success", true);
        convert::AppendStep(AddArray(info.get(), "conversion_steps"), 1,
                            "Core conversion: calculate VA (virtual address)", "VA = Mirror base address + RVA",
                            "VA = " + FormatHex8(image.image_base) + " + " + FormatHex8(rva) + " = " + FormatHex8(va));

        cJSON* check = AddObject(info.get(), "section_check_result");
        AddBool(check, "is_rva_in_valid_section", match.has_value());
        AddString(check, "valid_section_name", match ? SectionName(sections[*match]) : std::string("None"));
        AddString(check, "check_desc", match ? "RVA is within the valid section, and VA address is valid"
                                             : "RVA is not in any section and may belong to unallocated memory area");

        cJSON* final_result = AddObject(info.get(), "final_result");
        AddHexDec(final_result, "va", va);
        AddString(final_result, "va_validity_desc",
                  match ? "VA valid (RVA is within the valid section)"
                        : "VA syntax is valid but RVA is not in the section (possibly unallocated memory)");
        convert::Finish(result, convert::MessageOrder::kFirst, "RVA converted VA successfully", "rva_to_va_result",
                        std::move(info));
    });
}

}  // namespace tarnwick
