// Interfaces "AddCalculator" and "SubCalculator": unsigned 64-bit arithmetic.
#include <cinttypes>
#include <cstdio>

#include "text/numbers.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// All that differs between the two calculators, so that Calculate can serve both. `op` is printed
// in the expression and its first character also picks the operation: "+" adds, anything else
// subtracts.
struct CalculatorKind {
    const char* key;
    const char* op;
    const char* message;
    const char* note;  // null: no note
    FailureTexts failure;
};

constexpr CalculatorKind kAdd{"add_calculator", "+", "Addition calculation successful", nullptr,
                              {"Memory allocation failed, unable to construct addition response",
                               "Unknown error, addition calculation failed"}};
constexpr CalculatorKind kSub{
    "sub_calculator", "-", "Subtraction calculation successful",
    "Subtraction is based on DWORD64 unsigned calculation; negative numbers are automatically converted to modulo 2^32 "
    "values",
    {"Memory allocation failed, unable to construct subtraction response",
     "Unknown error, subtraction calculation failed"}};

// "hex", "dec", "oct", "bin", "expression" and the note of a result, into
// the open object.
void AddCalculationResult(JsonWriter& out, uint64_t x, uint64_t y, uint64_t r, const CalculatorKind& kind) {
    // Exactly "0x", 16 digits and the terminating null.
    char hex[19];
    std::snprintf(hex, sizeof hex, "0x%016" PRIX64, r);
    // Three 18-character numbers, " + " and " = " make 60 characters, plus the null. This holds
    // for a one-character `op`; with a longer one snprintf would cut the end of the result.
    char expression[61];
    std::snprintf(expression, sizeof expression, "0x%016" PRIX64 " %s 0x%016" PRIX64 " = 0x%016" PRIX64, x, kind.op,
                  y, r);
    out.AddString("hex", hex);
    out.AddUnsigned("dec", r);
    out.AddString("oct", FormatOctal(r));
    out.AddString("bin", FormatBinary(r));
    out.AddString("expression", expression);
    if (kind.note) out.AddString("note", kind.note);
}

HandlerResult Calculate(const Params& params, const CalculatorKind& kind) {
    return StatelessReport(kind.failure, [&](JsonWriter& result) {
        const std::string& x_text = params.at(0);
        const std::string& y_text = params.at(1);
        // ParseHexOperand reports no failure: it stops at the first character that is no
        // hexadecimal digit, reads an empty text as 0 and saturates above 16 significant digits.
        // The reply therefore gives the text as received next to the value used.
        const uint64_t x = ParseHexOperand(x_text);
        const uint64_t y = ParseHexOperand(y_text);
        // For example, 0xFFFFFFFFFFFFFFFF + 1 gives 0.
        const uint64_t r = kind.op[0] == '+' ? x + y : x - y;  // wraps modulo 2^64

        result.BeginObject(kind.key);
        result.BeginObject("input_params");
        result.AddString("x_hex", x_text);
        result.AddUnsigned("x_dec", x);
        result.AddString("y_hex", y_text);
        result.AddUnsigned("y_dec", y);
        result.EndObject();
        result.BeginObject("calculation_result");
        AddCalculationResult(result, x, y, r, kind);
        result.EndObject();
        // Closes the object named by `kind.key`, so "message" stands beside it and not inside it.
        result.EndObject();
        result.AddString("message", kind.message);
    });
}

}  // namespace

// The request context goes unused: the result depends on the two parameters alone.
HandlerResult HandleAddCalculator(RequestContext&, const Params& params) { return Calculate(params, kAdd); }
HandlerResult HandleSubCalculator(RequestContext&, const Params& params) { return Calculate(params, kSub); }

}  // namespace tarnwick
