// Writes the code-page-936 conversion of every UTF-16 code unit, and of a few
// sequences of units, one line each, to the file named by the argument. The
// Windows test run writes the table with both builds and compares them.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace {

void WriteLine(std::FILE* out, const std::vector<uint16_t>& units) {
    const std::string bytes = tarnwick::platform::Utf16ToCp936(units.data(), units.size());
    for (uint16_t unit : units) std::fprintf(out, "%04X ", unit);
    std::fputs("->", out);
    for (unsigned char c : bytes) std::fprintf(out, " %02X", c);
    std::fputc('\n', out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: codepage-table OUTPUT\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) return 1;
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) WriteLine(out, {static_cast<uint16_t>(unit)});
    const std::vector<std::vector<uint16_t>> sequences = {
        {0xD83D, 0xDE00},                  // a surrogate pair (outside the code page)
        {0xD83D, 0x0041},                  // a lone high surrogate before a letter
        {0x0041, 0xDE00, 0x0042},          // a lone low surrogate between letters
        {0x4E2D, 0x0041, 0xE000, 0x6587},  // CJK, ASCII, private use, CJK
        {0x4E2D, 0x0000, 0x6587},          // an embedded zero unit
        {0x20AC, 0x00E9, 0x3000, 0xFF01},  // euro, e acute, ideographic space, full-width "!"
    };
    for (const auto& sequence : sequences) WriteLine(out, sequence);
    return std::fclose(out) == 0 ? 0 : 1;
}
