// Interface "FOAToVA": the RVA and VA of a file offset, through the first
// section whose raw data [PointerToRawData, + SizeOfRawData) holds it.
#include "convert/conversion.h"
#include "text/cp936_texts.h"

namespace tarnwick {

// Turns a file offset into an RVA and a VA by finding the section whose raw bytes contain it. The
// offset is first checked against the file size, then against the sections in table order, and the
// first hit supplies the two bases for the arithmetic. Each of the three outcomes writes one
// result object through Finish: past the end of the file, in no section, or converted. The two
// small lambdas inside keep the keys the outcomes share in the same order.
HandlerResult HandleFOAToVA(RequestContext& context, const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build FOA to VA response",
        "Unknown error, FOA conversion VA process exception",
    };
    // The offset is read before the report starts and captured by value. Input "0x650" and input
    // "1616" give the same number here.
    const uint64_t foa = convert::AddressParam(params, 32);
    return FileReport(context, kTexts, [foa](JsonWriter& result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);
        const char* const key = "foa_to_va_result";
        // Opens the result object in each of the three outcomes. It captures by reference, which
        // holds because Finish runs its body before it returns.
        const auto head = [&] {
            result.AddHexDec("target_foa", foa);
            result.AddHexDec("image_base", image.image_base);
            result.AddHexDec("file_total_size", file.fileSize);
            result.AddUnsigned("section_total_count", image.section_count);
        };

        // An offset equal to the file size is already outside: in a file of 0x2000 bytes the last
        // one accepted is 0x1FFF. This test comes before the section table is fetched, so this
        // failure carries no scan list and puts its message last.
        if (foa >= file.fileSize) {
            return convert::Finish(result, convert::MessageOrder::kLast, "FOA conversion VA failed", key, [&] {
                head();
                result.AddBool("conversion_success", false);
                result.AddString("error_type", "FOA exceeds file size");
                result.AddString("error_reason",
                                 "Target FOA" CP936_LPAREN + FormatHex8(foa) +
                                     CP936_RPAREN "Exceeds total file size" CP936_LPAREN + FormatHex8(file.fileSize) +
                                     CP936_RPAREN CP936_COMMA "Invalid file offset");
            });
        }

        const std::span<const SectionHeader> sections = file.headers.SectionTable();
        // The range is half open, so a section with no raw data can't match. Widening the start to
        // 64 bits keeps start plus size from wrapping at 4 GB, which would make the upper bound
        // too small.
        const std::optional<size_t> match = convert::FirstHolding(sections, [foa](const SectionHeader& s) {
            return s.PointerToRawData <= foa && foa < uint64_t{s.PointerToRawData} + s.SizeOfRawData;
        });
        // Shared by the unmatched and the converted outcome. The list stops at the match, so it
        // shows just the sections that were tried, and conversion_success follows from the same
        // match.
        const auto scanned = [&] {
            head();
            convert::AddScanList(result, "section_scan_info", sections, match, "is_target_section",
                                 [](JsonWriter& entry, const SectionHeader& s) {
                                     entry.AddHexDec("section_foa_start", s.PointerToRawData);
                                     // The end is the last byte held, not one past it: raw data at
                                     // 0x400 with size 0x600 ends at 0x9FF.
                                     entry.AddHexDec("section_foa_end", convert::RawLast(s));
                                     entry.AddHexDec("section_rva_start", s.VirtualAddress);
                                 });
            result.AddBool("conversion_success", match.has_value());
        };

        if (!match) {
            return convert::Finish(result, convert::MessageOrder::kFirst, "FOA conversion VA failed", key, [&] {
                scanned();
                result.AddString("error_type", "FOA unmatched section");
                result.AddString("error_reason",
                                 "Target FOA" CP936_LPAREN + FormatHex8(foa) +
                                     CP936_RPAREN "Not within the file offset range of any section, which may belong "
                                                  "to section alignment gap or unallocated file area");
                // The scan list already covers the whole table when nothing matched; this repeats
                // the same start and end pairs as a single line of text.
                result.AddString("all_section_foa_summary",
                                 convert::RangeSummary("FOA scope of all sections" CP936_COLON, sections,
                                                       [](const SectionHeader& s) {
                                                           return std::pair<uint64_t, uint64_t>(s.PointerToRawData,
                                                                                                convert::RawLast(s));
                                                       }));
            });
        }

        // The unmatched case has returned above, so match holds an index from here on.
        const SectionHeader& s = sections[*match];
        // The distance into the raw data is the same as the distance into the loaded section. With
        // raw data at 0x400 and VirtualAddress 0x1000, offset 0x650 is 0x250 bytes in and gives
        // RVA 0x1250. The match ensures that foa is not below PointerToRawData, so the subtraction
        // can't wrap.
        const uint64_t rva = s.VirtualAddress + (foa - s.PointerToRawData);
        // With an image base of 0x140000000, RVA 0x1250 becomes 0x140001250.
        const uint64_t va = image.image_base + rva;
        convert::Finish(result, convert::MessageOrder::kFirst, "FOA converted VA successfully", key, [&] {
            scanned();
            result.BeginObject("target_section_info");
            result.AddString("section_name", SectionName(s));
            result.AddHexDec("section_foa_start", s.PointerToRawData);
            // Written as a 32-bit value here, while the scan list passes the full 64-bit result of
            // the same helper.
            result.AddHexDec("section_foa_end", static_cast<uint32_t>(convert::RawLast(s)));
            result.AddHexDec("section_rva_start", s.VirtualAddress);
            result.AddHexDec("section_file_size", s.SizeOfRawData);
            result.EndObject();

            result.BeginArray("conversion_steps");
            // The step texts are put together from the variables used in the calculation above, so
            // a change to that arithmetic has to be repeated in the formula strings.
            convert::AppendStep(result, 1, "Calculate RVA (relative virtual address)",
                                "RVA=start of RVA+(FOA - start of FOA)",
                                "RVA = " + FormatHex8(s.VirtualAddress) + " + (" + FormatHex8(foa) + " - " +
                                    FormatHex8(s.PointerToRawData) + ") = " + FormatHex8(rva));
            convert::AppendStep(result, 2, "Calculate VA (virtual address, core result)", "VA=mirror base address+rva",
                                "VA = " + FormatHex8(image.image_base) + " + " + FormatHex8(rva) + " = " +
                                    FormatHex8(va));
            result.EndArray();

            result.BeginObject("final_result");
            result.AddHexDec("rva", rva);
            result.AddHexDec("va", va);
            result.EndObject();
        });
    });
}

}  // namespace tarnwick
