// What lies at the addresses code refers to: the import address table slots
// with the functions they import, the exports of the file, the function
// starts that the exception table and the exports give, and the string
// literals of the file. Built once per request; each lookup is a binary
// search (O(log n)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

class CodeMap {
public:
    // Reads the import, export and exception tables of `file`. A table that
    // cannot be read (it runs past the end of the file, or over a bound)
    // leaves its lookups empty and adds a note naming the table and why.
    explicit CodeMap(const PeFileState& file);

    // "KERNEL32.dll!GetLastError" (or "DLL!#ordinal") for the RVA of an
    // import address table slot.
    std::optional<std::string> ImportAt(uint64_t rva) const { return Find(imports_, rva); }
    // The export name (or "#ordinal") of an exported RVA (forwarders are no code).
    std::optional<std::string> ExportAt(uint64_t rva) const { return Find(exports_, rva); }
    // Whether a function starts at the RVA, by the exception table or an export.
    bool IsExceptionStart(uint64_t rva) const;
    bool IsFunctionStart(uint64_t rva) const { return IsExceptionStart(rva) || ExportAt(rva).has_value(); }

    const std::vector<std::string>& notes() const { return notes_; }

private:
    using Names = std::vector<std::pair<uint64_t, std::string>>;
    static std::optional<std::string> Find(const Names& names, uint64_t rva);
    void ReadImports(const PeFileState& file);
    void ReadExports(const PeFileState& file);
    void ReadExceptionStarts(const PeFileState& file);

    Names imports_;                        // by slot RVA
    Names exports_;                        // by RVA, the first name of each
    std::vector<uint32_t> exception_starts_;  // sorted
    std::vector<std::string> notes_;
};

// A string literal at a file offset: at least kMinLiteralChars printable
// ASCII characters, as bytes (ASCII) or as 16-bit little-endian units
// (UTF-16), ended by a zero, the end of the file or the cut at `max_chars`.
constexpr uint64_t kMinLiteralChars = 4;
struct StringLiteral {
    bool utf16 = false;
    std::string text;    // the characters, cut at `max_chars`
    bool cut = false;    // more characters follow the cut
};
std::optional<StringLiteral> StringLiteralAt(const ByteReader& file, uint64_t offset, uint64_t max_chars);

}  // namespace tarnwick
