// Conversion of UTF-16 text to the narrow code page (936), the same bytes on
// every platform (iconv on POSIX systems, the system's conversion on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::platform {

// Converts `count` UTF-16LE code units to code page 936. Characters that the
// code page cannot represent (among them every character outside the Basic
// Multilingual Plane and the Private Use Area U+E000..U+F8FF), and unpaired
// surrogates, become "?".
std::string Utf16ToCp936(const uint16_t* units, size_t count);

// Converts UTF-8 text to code page 936 the same way (used by tests and tools).
std::string Utf8ToCp936(const std::string& utf8);

// A console line, given in code page 936, in the character set of the
// terminal. The Windows build writes code page 936 as stored. Elsewhere the
// text is converted to the character set that the locale names (LC_ALL,
// LC_CTYPE, LANG; UTF-8 on a UTF-8 terminal); when that set is unknown or
// cannot hold the text (the "C" locale's ASCII), the code page 936 bytes are
// kept. Replies are never converted.
std::string ConsoleText(const std::string& cp936);

}  // namespace tarnwick::platform
