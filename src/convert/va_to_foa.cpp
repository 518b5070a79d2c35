// Interface "VAToFOA": the file offset of a VA, through the first section
// whose virtual range [ImageBase + VirtualAddress, + VirtualSize) holds it.
#include "convert/conversion.h"
#include "text/cp936_texts.h"
#include "frame/handlers.h"

namespace tarnwick {

HandlerResult HandleVAToFOA(const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build VA to FOA response",
        "Unknown error, VA conversion FOA process exception",
    };
    const uint64_t va = convert::AddressParam(params, 64);
    return FileReport(kTexts, [va](cJSON* result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);

        JsonPtr info(NewObject());
        AddHexDec(info.get(), "target_va", va);
        AddHexDec(info.get(), "image_base", image.image_base);
        AddUnsigned(info.get(), "section_total_count", image.section_count);

        if (va < image.image_base) {
            AddBool(info.get(), "conversion_success", false);
            AddString(info.get(), "error_type", "VA invalid");
            AddString(info.get(), "error_reason",
                      "Target VA" CP936_LPAREN + FormatHex8(va) +
                          CP936_RPAREN "Less than mirror base address" CP936_LPAREN + FormatHex8(image.image_base) +
                          CP936_RPAREN CP936_COMMA "Non compliance with PE specification");
            convert::Finish(result, convert::MessageOrder::kLast, "VA conversion FOA failed", "va_to_foa_result",
                            std::move(info));
            return;
        }

        const std::span<const SectionHeader> sections = file.headers.SectionTable();
        const uint64_t base = image.image_base;
        const std::optional<size_t> match = convert::ScanSections(
            AddArray(info.get(), "section_scan_info"), sections, "is_target_section",
            [va, base](const SectionHeader& s) {
                const uint64_t start = base + s.VirtualAddress;
                return start <= va && va < start + s.VirtualSize;
            },
            [base](cJSON* entry, const SectionHeader& s) {
                AddHexDec(entry, "section_va_start", base + s.VirtualAddress);
                AddHexDec(entry, "section_va_end", base + s.VirtualAddress + s.VirtualSize - 1);
                AddHexDec(entry, "section_rva_start", s.VirtualAddress);
                AddHexDec(entry, "section_virtual_size", s.VirtualSize);
            });
        AddBool(info.get(), "conversion_success", match.has_value());

        if (!match) {
            AddString(info.get(), "error_type", "VA unmatched section");
            AddString(info.get(), "error_reason",
                      "Target VA" CP936_LPAREN + FormatHex8(va) +
                          CP936_RPAREN "Not within the VA range of any section, which may belong to unallocated "
                                       "memory or exceed the image size" CP936_LPAREN +
                          FormatHex8(image.size_of_image) + CP936_RPAREN);
            AddHexDec(info.get(), "image_total_size", image.size_of_image);
            convert::Finish(result, convert::MessageOrder::kFirst, "VA conversion FOA failed", "va_to_foa_result",
                            std::move(info));
            return;
        }

        const SectionHeader& s = sections[*match];
        const uint64_t rva = va - base;
        const uint64_t foa = s.PointerToRawData + (rva - s.VirtualAddress);
        cJSON* target = AddObject(info.get(), "target_section_info");
        AddString(target, "section_name", SectionName(s));
        AddHexDec(target, "section_rva_start", s.VirtualAddress);
        AddHexDec(target, "section_foa_start", s.PointerToRawData);
        AddHexDec(target, "section_virtual_size", s.VirtualSize);

        cJSON* steps = AddArray(info.get(), "conversion_steps");
        convert::AppendStep(steps, 1, "Calculate RVA (relative virtual address)", "RVA = VA - Mirror base address",
                            "RVA = " + FormatHex8(va) + " - " + FormatHex8(base) + " = " + FormatHex8(rva));
        convert::AppendStep(steps, 2, "Calculate FOA (file offset address)",
                            "FOA=start of nodal FOA+(RVA - start of nodal RVA)",
                            "FOA = " + FormatHex8(s.PointerToRawData) + " + (" + FormatHex8(rva) + " - " +
                                FormatHex8(s.VirtualAddress) + ") = " + FormatHex8(foa));

        cJSON* final_result = AddObject(info.get(), "final_result");
        AddHexDec(final_result, "rva", rva);
        AddHexDec(final_result, "foa", foa);
        convert::Finish(result, convert::MessageOrder::kFirst, "VA converted FOA successfully", "va_to_foa_result",
                        std::move(info));
    });
}

}  // namespace tarnwick
