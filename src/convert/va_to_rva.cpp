// Interface "VAToRVA": VA minus ImageBase, checked against SizeOfImage. No
// section is consulted.
#include "convert/conversion.h"
#include "text/cp936_texts.h"

namespace tarnwick {

// Subtracts the image base from a VA and accepts the result when it is below SizeOfImage. The two
// range checks run in a fixed order: the lower bound must hold before the subtraction means
// anything, and the upper bound is tested on its result. Each failure ends the report with its own
// error type, and neither they nor the success involve a section, so there is no scan list and no
// section count.
HandlerResult HandleVAToRVA(RequestContext& context, const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build VA to RVA response",
        "Unknown error, VA conversion RVA process exception",
    };
    // Takes the full 64 bits, so a VA above 4 GB keeps its upper half for the comparison with the
    // base.
    const uint64_t va = convert::AddressParam(params, 64);
    return FileReport(context, kTexts, [va](JsonWriter& result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);
        const uint64_t base = image.image_base;
        const char* const key = "va_to_rva_result";
        // Includes the module size even when the VA is below the base, so the three outcomes begin
        // with the same keys.
        const auto head = [&] {
            result.AddHexDec("target_va", va);
            result.AddHexDec("image_base", base);
            result.AddHexDec("module_total_size", image.size_of_image);
        };

        // Must stay ahead of the subtraction. With base 0x400000, VA 0x3FFFFF would otherwise wrap
        // to the largest 64-bit value and be reported as beyond the module instead of below it.
        if (va < base) {
            return convert::Finish(result, convert::MessageOrder::kLast, "VA conversion RVA failed", key, [&] {
                head();
                result.AddBool("conversion_success", false);
                result.AddString("error_type", "VA invalid (less than mirror base address)");
                result.AddString("error_reason",
                                 "Target VA" CP936_LPAREN + FormatHex8(va) +
                                     CP936_RPAREN "Less than mirror base address" CP936_LPAREN + FormatHex8(base) +
                                     CP936_RPAREN CP936_COMMA "Does not conform to PE virtual address specification");
            });
        }

        const uint64_t rva = va - base;
        // The bound is exclusive: with base 0x400000 and SizeOfImage 0x5000, VA 0x404FFF gives RVA
        // 0x4FFF and passes, while 0x405000 gives 0x5000 and fails. The comparison is made in 64
        // bits, so a distant VA is not cut down to a small RVA first.
        if (rva >= image.size_of_image) {
            return convert::Finish(result, convert::MessageOrder::kLast, "VA conversion RVA failed", key, [&] {
                head();
                result.AddBool("conversion_success", false);
                result.AddString("error_type", "RVA out of module range");
                result.AddString("error_reason",
                                 "VA " CP936_ARROW " RVA calculation result exceeds the valid range of the module"
                                 CP936_COLON "\n  VA: " + FormatHex8(va) + " | Mirror base address: " +
                                     FormatHex8(base) + "\n  Calculated rva: " + FormatHex8(rva) +
                                     "\n  Total module size" CP936_LPAREN "SizeOfImage" CP936_RPAREN ": " +
                                     FormatHex8(image.size_of_image) + CP936_COMMA "RVA should be less than this value");
                // The rejected RVA is also written as a field of its own, so a caller need not
                // pick it out of the multi-line reason. The failure above has no such key because
                // no RVA exists there.
                result.AddHexDec("calculated_rva", rva);
            });
        }

        // Both bounds hold here, which is why conversion_success and rva_valid are written as
        // constants.
        convert::Finish(result, convert::MessageOrder::kFirst, "VA successfully converted rva", key, [&] {
            head();
            result.AddBool("conversion_success", true);
            result.BeginArray("conversion_steps");
            convert::AppendStep(result, 1, "Core conversion: calculate RVA (relative virtual address)",
                                "RVA = VA - Mirror base address",
                                "RVA = " + FormatHex8(va) + " - " + FormatHex8(base) + " = " + FormatHex8(rva));
            result.EndArray();
            result.BeginObject("final_result");
            result.AddHexDec("rva", rva);
            result.AddBool("rva_valid", true);
            // This speaks of the module range alone; an RVA in the headers or between two sections
            // gets the same text.
            result.AddString("validity_desc", "RVA is within the effective range of the module (<total module size)");
            result.EndObject();
        });
    });
}

}  // namespace tarnwick
