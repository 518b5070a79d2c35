// Interface "VAToRVA": VA minus ImageBase, checked against SizeOfImage. No
// section is consulted.
#include "convert/conversion.h"
#include "text/cp936_texts.h"
#include "frame/handlers.h"

namespace tarnwick {

HandlerResult HandleVAToRVA(const Params& params) {
    static constexpr ReportTexts kTexts = {
        "PE file is not opened, please call open first",
        "Memory allocation failed, unable to build VA to RVA response",
        "Unknown error, VA conversion RVA process exception",
    };
    const uint64_t va = convert::AddressParam(params, 64);
    return FileReport(kTexts, [va](cJSON* result, const PeFileState& file) {
        const convert::ImageValues image = convert::ReadImageValues(file);
        const uint64_t base = image.image_base;

        JsonPtr info(NewObject());
        AddHexDec(info.get(), "target_va", va);
        AddHexDec(info.get(), "image_base", base);
        AddHexDec(info.get(), "module_total_size", image.size_of_image);

        if (va < base) {
            AddBool(info.get(), "conversion_success", false);
            AddString(info.get(), "error_type", "VA invalid (less than mirror base address)");
            AddString(info.get(), "error_reason",
                      "Target VA" CP936_LPAREN + FormatHex8(va) +
                          CP936_RPAREN "Less than mirror base address" CP936_LPAREN + FormatHex8(base) +
                          CP936_RPAREN CP936_COMMA "Does not conform to PE virtual address specification");
            convert::Finish(result, convert::MessageOrder::kLast, "VA conversion RVA failed", "va_to_rva_result",
                            std::move(info));
            return;
        }

        const uint64_t rva = va - base;
        if (rva >= image.size_of_image) {
            AddBool(info.get(), "conversion_success", false);
            AddString(info.get(), "error_type", "RVA out of module range");
            AddString(info.get(), "error_reason",
                      "VA " CP936_ARROW " RVA calculation result exceeds the valid range of the module" CP936_COLON
                      "\n  VA: " + FormatHex8(va) + " | Mirror base address: " + FormatHex8(base) +
                          "\n  Calculated rva: " + FormatHex8(rva) +
                          "\n  Total module size" CP936_LPAREN "SizeOfImage" CP936_RPAREN ": " +
                          FormatHex8(image.size_of_image) + CP936_COMMA "RVA should be less than this value");
            AddHexDec(info.get(), "calculated_rva", rva);
            convert::Finish(result, convert::MessageOrder::kLast, "VA conversion RVA failed", "va_to_rva_result",
                            std::move(info));
            return;
        }

        AddBool(info.get(), "conversion_success", true);
        convert::AppendStep(AddArray(info.get(), "conversion_steps"), 1,
                            "Core conversion: calculate RVA (relative virtual address)",
                            "RVA = VA - Mirror base address",
                            "RVA = " + FormatHex8(va) + " - " + FormatHex8(base) + " = " + FormatHex8(rva));
        cJSON* final_result = AddObject(info.get(), "final_result");
        AddHexDec(final_result, "rva", rva);
        AddBool(final_result, "rva_valid", true);
        AddString(final_result, "validity_desc",
                  "RVA is within the effective range of the module (<total module size)");
        convert::Finish(result, convert::MessageOrder::kFirst, "VA successfully converted rva", "va_to_rva_result",
                        std::move(info));
    });
}

}  // namespace tarnwick
