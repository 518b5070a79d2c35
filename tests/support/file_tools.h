// Fixtures and reply helpers for the tests of the file content tools.
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "support/pe_builder.h"
#include "support/server_process.h"

namespace tarnwick::test {

// A 0x700-byte PE32+ file (ImageBase 0x140000000) with one section ".text"
// (VA 0x1000, raw data 0x400..0x600) and data behind it up to 0x700:
//   0x300 "needle" (in the headers)      0x480 "needle" (in .text)
//   0x680 "needle" (behind .text)        0x6FC "xZZZ" (the last four bytes)
//   0x400 C3                             0x410 90 90 06 06 (06: invalid in 64-bit mode)
//   0x420 90 E8 0A 00 00 00 (call 0x10)  0x430 06
//   0x4A0 "aaaa"                         0x4B0 01 00 00 00 00 01
//   0x4C0 FF 12 FF 34 FF                 0x4E0 09 7F 80 20 22 5C 41
PeBuilder FileToolsFixture();
constexpr int kFixtureSize = 0x700;

std::string ErrorBody(const std::string& error);

// The member at a dotted path ("result.statistics.total_lines"; array
// elements by index, "matches.2") of a reply body, printed compactly;
// "<missing>" when there is none.
std::string JsonAt(const std::string& body, const std::string& path);

}  // namespace tarnwick::test
