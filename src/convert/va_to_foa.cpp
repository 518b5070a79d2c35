// Interface "VAToFOA": the file offset of a VA, through the first section
// whose virtual range [ImageBase + VirtualAddress, + VirtualSize) holds it.
#include "convert/conversion.h"
#include "text/cp936_texts.h"

namespace tarnwick {

// Turns a VA into a file offset in two moves: subtract the image base to get the RVA, then shift
// the RVA from the section's virtual start to its raw start. A VA below the base is refused first,
// since it has no RVA. The section search then works on absolute addresses and on VirtualSize, not
// on the effective range that the RVA conversions use. The match it returns drives the scan list,
// the success flag and the final arithmetic.
HandlerResult HandleVAToFOA(RequestContext& context, const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build VA to FOA response",
        "Unknown error, VA conversion FOA process exception",
    };
    // Read as 64 bits, because images with a 64-bit base have VAs above 4 GB.
    const uint64_t va = convert::AddressParam(params, 64);
    return FileReport(context, kTexts, [va](JsonWriter& result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);
        const uint64_t base = image.image_base;
        const char* const key = "va_to_foa_result";
        const auto head = [&] {
            result.AddHexDec("target_va", va);
            result.AddHexDec("image_base", base);
            result.AddUnsigned("section_total_count", image.section_count);
        };

        // This guards the later subtraction: both values are unsigned, so a smaller va would wrap
        // to a huge RVA. A VA equal to the base is accepted here and stands for RVA 0.
        if (va < base) {
            return convert::Finish(result, convert::MessageOrder::kLast, "VA conversion FOA failed", key, [&] {
                head();
                result.AddBool("conversion_success", false);
                result.AddString("error_type", "VA invalid");
                result.AddString("error_reason",
                                 "Target VA" CP936_LPAREN + FormatHex8(va) +
                                     CP936_RPAREN "Less than mirror base address" CP936_LPAREN + FormatHex8(base) +
                                     CP936_RPAREN CP936_COMMA "Non compliance with PE specification");
            });
        }

        const std::span<const SectionHeader> sections = file.headers.SectionTable();
        // With base 0x400000, VirtualAddress 0x1000 and VirtualSize 0x800, the range runs from
        // 0x401000 up to but not including 0x401800. A section whose VirtualSize is zero can't
        // match. The base is 64 bits wide, so these sums are 64-bit too.
        const std::optional<size_t> match = convert::FirstHolding(sections, [va, base](const SectionHeader& s) {
            const uint64_t start = base + s.VirtualAddress;
            return start <= va && va < start + s.VirtualSize;
        });
        // Runs in the unmatched and the converted outcome, after the table has been searched. The
        // failure for a VA below the base calls head alone, as there is no scan to show.
        const auto scanned = [&] {
            head();
            convert::AddScanList(result, "section_scan_info", sections, match, "is_target_section",
                                 [base](JsonWriter& entry, const SectionHeader& s) {
                                     entry.AddHexDec("section_va_start", base + s.VirtualAddress);
                                     // The last address inside the section, 0x4017FF for a section
                                     // at 0x401000 with size 0x800. With VirtualSize zero it comes
                                     // out one below the start.
                                     entry.AddHexDec("section_va_end", base + s.VirtualAddress + s.VirtualSize - 1);
                                     entry.AddHexDec("section_rva_start", s.VirtualAddress);
                                     entry.AddHexDec("section_virtual_size", s.VirtualSize);
                                 });
            result.AddBool("conversion_success", match.has_value());
        };

        // A VA beyond the image also arrives here, since SizeOfImage is not tested separately. It
        // is just quoted in the reason and repeated as image_total_size for comparison.
        if (!match) {
            return convert::Finish(result, convert::MessageOrder::kFirst, "VA conversion FOA failed", key, [&] {
                scanned();
                result.AddString("error_type", "VA unmatched section");
                result.AddString("error_reason",
                                 "Target VA" CP936_LPAREN + FormatHex8(va) +
                                     CP936_RPAREN "Not within the VA range of any section, which may belong to "
                                                  "unallocated memory or exceed the image size" CP936_LPAREN +
                                     FormatHex8(image.size_of_image) + CP936_RPAREN);
                result.AddHexDec("image_total_size", image.size_of_image);
            });
        }

        const SectionHeader& s = sections[*match];
        // Can't wrap, as va is at least base from here on.
        const uint64_t rva = va - base;
        // VA 0x401234 with base 0x400000 gives RVA 0x1234. In a section at 0x1000 with raw data at
        // 0x600 that is 0x234 bytes in, so the offset is 0x834.
        const uint64_t foa = s.PointerToRawData + (rva - s.VirtualAddress);
        convert::Finish(result, convert::MessageOrder::kFirst, "VA converted FOA successfully", key, [&] {
            scanned();
            result.BeginObject("target_section_info");
            result.AddString("section_name", SectionName(s));
            result.AddHexDec("section_rva_start", s.VirtualAddress);
            result.AddHexDec("section_foa_start", s.PointerToRawData);
            result.AddHexDec("section_virtual_size", s.VirtualSize);
            result.EndObject();

            result.BeginArray("conversion_steps");
            convert::AppendStep(result, 1, "Calculate RVA (relative virtual address)", "RVA = VA - Mirror base address",
                                "RVA = " + FormatHex8(va) + " - " + FormatHex8(base) + " = " + FormatHex8(rva));
            // Uses the RVA from step 1 as its input, so the two steps have to stay in this order
            // to read as one calculation.
            convert::AppendStep(result, 2, "Calculate FOA (file offset address)",
                                "FOA=start of nodal FOA+(RVA - start of nodal RVA)",
                                "FOA = " + FormatHex8(s.PointerToRawData) + " + (" + FormatHex8(rva) + " - " +
                                    FormatHex8(s.VirtualAddress) + ") = " + FormatHex8(foa));
            result.EndArray();

            result.BeginObject("final_result");
            result.AddHexDec("rva", rva);
            result.AddHexDec("foa", foa);
            result.EndObject();
        });
    });
}

}  // namespace tarnwick
