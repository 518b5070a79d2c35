// Interface "RVAToFOA": the file offset of an RVA, through the first section
// whose effective range (inclusive end) holds it.
#include "convert/conversion.h"
#include "text/cp936_texts.h"

namespace tarnwick {

// Turns an RVA into a file offset through the first section whose loaded and file-backed part
// contains it. One section search decides the outcome: without a match the reply lists the ranges
// that were tried, and with one the offset within the section is added to the start of its raw
// data. The VA is worked out along the way as extra information and has no influence on the
// offset. Unlike the FOA conversion there is no size check ahead of the search, so both outcomes
// include the scan list and put the message first.
HandlerResult HandleRVAToFOA(RequestContext& context, const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build RVA to FOA response",
        "Unknown error, RVA conversion FOA process exception",
    };
    // RVAs are 32-bit quantities, but the value is kept in 64 bits so that the sums below are done
    // without 32-bit wrapping.
    const uint64_t rva = convert::AddressParam(params, 32);
    return FileReport(context, kTexts, [rva](JsonWriter& result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);
        const std::span<const SectionHeader> sections = file.headers.SectionTable();
        const char* const key = "rva_to_foa_result";

        // EffectiveEnd uses the smaller of the two sizes. For a section at 0x1000 with VirtualSize
        // 0x3000 and 0x200 raw bytes the end is 0x1200, so RVA 0x1800 finds no match here: it lies
        // in the part that is loaded but has no bytes in the file.
        const std::optional<size_t> match = convert::FirstHolding(
            sections, [rva](const SectionHeader& s) { return s.VirtualAddress <= rva && rva <= convert::EffectiveEnd(s); });
        // Writes the part common to both outcomes. It must run inside the Finish body, since the
        // keys belong in the object that Finish opens.
        const auto scanned = [&] {
            result.AddHexDec("target_rva", rva);
            result.AddHexDec("image_base", image.image_base);
            result.AddUnsigned("section_total_count", image.section_count);
            convert::AddScanList(result, "section_scan_info", sections, match, "is_target_section",
                                 [](JsonWriter& entry, const SectionHeader& s) {
                                     entry.AddHexDec("section_rva_start", s.VirtualAddress);
                                     // Takes the end from the same helper as the search, so the
                                     // listed range is the one that was tested.
                                     entry.AddHexDec("section_rva_end", convert::EffectiveEnd(s));
                                     entry.AddHexDec("section_foa_start", s.PointerToRawData);
                                 });
            result.AddBool("conversion_success", match.has_value());
        };

        // An RVA in the headers, below the first section, also ends here, because just the section
        // table is searched.
        if (!match) {
            return convert::Finish(result, convert::MessageOrder::kFirst, "RVA failed to convert FOA", key, [&] {
                scanned();
                result.AddString("error_type", "RVA unmatched segment");
                result.AddString("error_reason",
                                 "Target rva" CP936_LPAREN + FormatHex8(rva) +
                                     CP936_RPAREN "Not within the RVA scope of any section, please check the validity "
                                                  "of rva");
                result.AddString("all_section_rva_summary",
                                 convert::RangeSummary("RVA range of all sections" CP936_COLON, sections,
                                                       [](const SectionHeader& s) {
                                                           return std::pair<uint64_t, uint64_t>(
                                                               s.VirtualAddress, convert::EffectiveEnd(s));
                                                       }));
            });
        }

        const SectionHeader& s = sections[*match];
        const uint64_t va = image.image_base + rva;
        // RVA 0x1100 in a section at 0x1000 with raw data at 0x400 is 0x100 bytes in and gives
        // offset 0x500. The match has shown that rva is at least VirtualAddress, so the difference
        // can't go below zero.
        const uint64_t foa = s.PointerToRawData + (rva - s.VirtualAddress);
        convert::Finish(result, convert::MessageOrder::kFirst, "RVA converted FOA successfully", key, [&] {
            scanned();
            result.BeginObject("target_section_info");
            result.AddString("section_name", SectionName(s));
            result.AddHexDec("section_rva_start", s.VirtualAddress);
            result.AddHexDec("section_rva_end", static_cast<uint32_t>(convert::EffectiveEnd(s)));
            result.AddHexDec("section_foa_start", s.PointerToRawData);
            // Both sizes are reported because the smaller one sets the effective range: sizes
            // 0x1234 and 0x1400 give an effective size of 0x1234.
            result.AddHexDec("section_virtual_size", s.VirtualSize);
            result.AddHexDec("section_file_size", s.SizeOfRawData);
            result.EndObject();

            result.BeginArray("conversion_steps");
            // The formula is left empty for this step, yet the key is still written, so the step
            // objects all have the same four keys.
            convert::AppendStep(result, 1, "Calculate VA (virtual address, auxiliary information)", "",
                                "VA = " + FormatHex8(image.image_base) + " + " + FormatHex8(rva) + " = " +
                                    FormatHex8(va));
            convert::AppendStep(result, 2, "Calculate FOA (file offset address, core result)",
                                "FOA=start of nodal FOA+(RVA - start of nodal RVA)",
                                "FOA = " + FormatHex8(s.PointerToRawData) + " + (" + FormatHex8(rva) + " - " +
                                    FormatHex8(s.VirtualAddress) + ") = " + FormatHex8(foa));
            result.EndArray();

            result.BeginObject("final_result");
            result.AddHexDec("va", va);
            result.AddHexDec("foa", foa);
            result.EndObject();
        });
    });
}

}  // namespace tarnwick
