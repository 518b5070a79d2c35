// Interfaces "AddCalculator" and "SubCalculator": unsigned 64-bit arithmetic.
#include <cinttypes>
#include <cstdio>

#include "text/numbers.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

struct CalculatorKind {
    const char* key;
    const char* op;
    const char* message;
    const char* note;  // null: no note
    const char* out_of_memory;
    const char* unknown;
};

constexpr CalculatorKind kAdd{"add_calculator", "+", "Addition calculation successful", nullptr,
                              "Memory allocation failed, unable to construct addition response",
                              "Unknown error, addition calculation failed"};
constexpr CalculatorKind kSub{
    "sub_calculator", "-", "Subtraction calculation successful",
    "Subtraction is based on DWORD64 unsigned calculation; negative numbers are automatically converted to modulo 2^32 "
    "values",
    "Memory allocation failed, unable to construct subtraction response", "Unknown error, subtraction calculation failed"};

// "hex", "dec", "oct", "bin" and "expression" of a result.
cJSON* BuildCalculationResult(uint64_t x, uint64_t y, uint64_t r, const char* op) {
    JsonPtr out(NewObject());
    char hex[19];
    std::snprintf(hex, sizeof hex, "0x%016" PRIX64, r);
    char expression[61];
    std::snprintf(expression, sizeof expression, "0x%016" PRIX64 " %s 0x%016" PRIX64 " = 0x%016" PRIX64, x, op, y, r);
    AddString(out.get(), "hex", hex);
    AddUnsigned(out.get(), "dec", r);
    AddString(out.get(), "oct", FormatOctal(r));
    AddString(out.get(), "bin", FormatBinary(r));
    AddString(out.get(), "expression", expression);
    return out.release();
}

HandlerResult Calculate(const Params& params, const CalculatorKind& kind) {
    return StatelessReport(kind.out_of_memory, kind.unknown, [&](cJSON* result) {
        const std::string& x_text = params.at(0);
        const std::string& y_text = params.at(1);
        const uint64_t x = ParseHexOperand(x_text);
        const uint64_t y = ParseHexOperand(y_text);
        const uint64_t r = kind.op[0] == '+' ? x + y : x - y;  // wraps modulo 2^64

        JsonPtr calculator(NewObject());
        cJSON* input = AddObject(calculator.get(), "input_params");
        AddString(input, "x_hex", x_text);
        AddUnsigned(input, "x_dec", x);
        AddString(input, "y_hex", y_text);
        AddUnsigned(input, "y_dec", y);
        JsonPtr calculation(BuildCalculationResult(x, y, r, kind.op));
        if (kind.note) AddString(calculation.get(), "note", kind.note);
        AddItem(calculator.get(), "calculation_result", calculation.release());
        AddItem(result, kind.key, calculator.release());
        AddString(result, "message", kind.message);
    });
}

}  // namespace

HandlerResult HandleAddCalculator(RequestContext&, const Params& params) { return Calculate(params, kAdd); }
HandlerResult HandleSubCalculator(RequestContext&, const Params& params) { return Calculate(params, kSub); }

}  // namespace tarnwick
