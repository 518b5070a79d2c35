// Interface "RVAToVA": ImageBase plus an RVA below SizeOfImage, with a note of
// the first section whose effective range (inclusive end) holds the RVA.
#include "convert/conversion.h"
#include "text/cp936_texts.h"

namespace tarnwick {

// Adds the image base to an RVA, after checking that the RVA lies below SizeOfImage. That check
// alone decides success or failure. The section search that follows is informative: it fills the
// check list and picks the wording about validity, but an RVA outside the sections is still
// converted. The sum is therefore the same whether or not a section was found.
HandlerResult HandleRVAToVA(RequestContext& context, const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build RVA to VA response",
        "Unknown error, RVA conversion VA process is abnormal",
    };
    const uint64_t rva = convert::AddressParam(params, 32);
    return FileReport(context, kTexts, [rva](JsonWriter& result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);
        const char* const key = "rva_to_va_result";
        // Used by both outcomes, so a failed reply starts with the same four keys as a successful
        // one.
        const auto head = [&] {
            result.AddHexDec("target_rva", rva);
            result.AddHexDec("image_base", image.image_base);
            result.AddHexDec("module_total_size", image.size_of_image);
            result.AddUnsigned("section_total_count", image.section_count);
        };

        // SizeOfImage is one past the last RVA: with 0x5000, RVA 0x4FFF passes and 0x5000 is
        // refused. A SizeOfImage of zero refuses every RVA. The section table has not been fetched
        // yet, so the message goes last.
        if (rva >= image.size_of_image) {
            return convert::Finish(result, convert::MessageOrder::kLast, "RVA failed to convert VA", key, [&] {
                head();
                result.AddBool("conversion_success", false);
                result.AddString("error_type", "RVA invalid (over module size)");
                result.AddString("error_reason",
                                 "Target rva" CP936_LPAREN + FormatHex8(rva) +
                                     CP936_RPAREN "Exceeds total module size" CP936_LPAREN +
                                     FormatHex8(image.size_of_image) +
                                     CP936_RPAREN CP936_COMMA "Non compliance with PE specification");
            });
        }

        const std::span<const SectionHeader> sections = file.headers.SectionTable();
        // The sum needs no section. Base 0x400000 and RVA 0x1234 give 0x401234.
        const uint64_t va = image.image_base + rva;
        // An RVA can pass the size check and still match nothing. With the first section at
        // 0x1000, RVA 0x200 lies in the headers, and one in a gap between sections behaves the
        // same way.
        const std::optional<size_t> match = convert::FirstHolding(
            sections, [rva](const SectionHeader& s) { return s.VirtualAddress <= rva && rva <= convert::EffectiveEnd(s); });
        convert::Finish(result, convert::MessageOrder::kFirst, "RVA converted VA successfully", key, [&] {
            head();
            // Without a match the list runs over the whole table and is_rva_in_section is false in
            // each entry.
            convert::AddScanList(result, "section_check_info", sections, match, "is_rva_in_section",
                                 [](JsonWriter& entry, const SectionHeader& s) {
                                     entry.AddHexDec("section_rva_start", s.VirtualAddress);
                                     entry.AddHexDec("section_rva_end", convert::EffectiveEnd(s));
                                 });
            // A constant, unlike in the conversions that depend on a section: reaching this point
            // means the RVA passed the size check.
            result.AddBool("conversion_success", true);
            result.BeginArray("conversion_steps");
            convert::AppendStep(result, 1, "Core conversion: calculate VA (virtual address)",
                                "VA = Mirror base address + RVA",
                                "VA = " + FormatHex8(image.image_base) + " + " + FormatHex8(rva) + " = " +
                                    FormatHex8(va));
            result.EndArray();

            result.BeginObject("section_check_result");
            result.AddBool("is_rva_in_valid_section", match.has_value());
            // Just one arm of the conditional is evaluated, so match is dereferenced only when it
            // holds an index.
            result.AddString("valid_section_name", match ? SectionName(sections[*match]) : std::string("None"));
            result.AddString("check_desc", match ? "RVA is within the valid section, and VA address is valid"
                                                 : "RVA is not in any section and may belong to unallocated memory area");
            result.EndObject();

            result.BeginObject("final_result");
            result.AddHexDec("va", va);
            // Says again, next to the VA itself, what the section check found, so final_result can
            // be read without section_check_result.
            result.AddString("va_validity_desc",
                             match ? "VA valid (RVA is within the valid section)"
                                   : "VA syntax is valid but RVA is not in the section (possibly unallocated memory)");
            result.EndObject();
        });
    });
}

}  // namespace tarnwick
