/*
 * Builds a small DLL image by writing the export directory straight into a PeBuilder, and saves
 * finished images to disk. The table positions follow from the export and name counts, while
 * strings are appended behind the tables through a running cursor. That cursor's final position
 * gives the directory size, so the directory entry is set last.
 */
#include "support/loader_builder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tarnwick::test {

PeBuilder LoaderDll(const std::string& dll_name, const std::vector<LoaderExport>& exports, bool sorted,
                    uint32_t ordinal_base) {
    PeBuilder pe;
    pe.file.Characteristics |= 0x2000;  // DLL
    pe.AddSection(".text", kLoaderCodeRva, 0x1000, 0x400, 0x1000, 0x60000020);
    pe.AddSection(".edata", kLoaderExportRva, 0x1000, 0x1400, 0x1000, 0x40000040);
    Bytes code(0x1000);
    // The pattern repeats after 256 bytes (1, 8, 15, ...), and within one such run no two bytes
    // are equal, so a read from a slightly wrong offset shows up.
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
    pe.PutAtRva(kLoaderCodeRva, code);

    // Directory, then the three tables, then the strings.
    const uint32_t count = static_cast<uint32_t>(exports.size());
    // Indexes into `exports`, not names. Sorting them reorders the name table alone, and every
    // function keeps its slot and therefore its ordinal.
    std::vector<uint32_t> named;
    for (uint32_t i = 0; i < count; ++i)
        if (!exports[i].name.empty()) named.push_back(i);
    if (sorted)
        std::sort(named.begin(), named.end(), [&](uint32_t a, uint32_t b) { return exports[a].name < exports[b].name; });
    // With three exports, two of them named, the tables start at 0x2028, 0x2034 and 0x203C, and
    // the strings at 0x2040.
    const uint32_t functions = kLoaderExportRva + 40;
    const uint32_t names = functions + 4 * count;
    const uint32_t ordinals = names + 4 * static_cast<uint32_t>(named.size());
    uint32_t strings = ordinals + 2 * static_cast<uint32_t>(named.size());
    // Places a zero-terminated string at the cursor, moves the cursor past the terminator and
    // returns where the string starts.
    auto put_string = [&](const std::string& text) {
        const uint32_t rva = strings;
        pe.PutStringAtRva(rva, text);
        strings += static_cast<uint32_t>(text.size()) + 1;
        return rva;
    };

    pe.PutU32AtRva(kLoaderExportRva + 12, put_string(dll_name));
    pe.PutU32AtRva(kLoaderExportRva + 16, ordinal_base);
    pe.PutU32AtRva(kLoaderExportRva + 20, count);
    pe.PutU32AtRva(kLoaderExportRva + 24, static_cast<uint32_t>(named.size()));
    pe.PutU32AtRva(kLoaderExportRva + 28, functions);
    pe.PutU32AtRva(kLoaderExportRva + 32, names);
    pe.PutU32AtRva(kLoaderExportRva + 36, ordinals);
    // A forwarder's slot gets the RVA of its text, which lies inside the directory range set
    // below; a code export's RVA is written unchanged.
    for (uint32_t i = 0; i < count; ++i)
        pe.PutU32AtRva(functions + 4 * i, exports[i].forward.empty() ? exports[i].rva : put_string(exports[i].forward));
    for (size_t k = 0; k < named.size(); ++k) {
        pe.PutU32AtRva(names + 4 * static_cast<uint32_t>(k), put_string(exports[named[k]].name));
        // Stores the index without `ordinal_base`: with base 5, index 1 is written as 1 and means
        // ordinal 6.
        pe.PutU16AtRva(ordinals + 2 * static_cast<uint32_t>(k), static_cast<uint16_t>(named[k]));
    }
    pe.SetDirectory(kDirExport, kLoaderExportRva, strings - kLoaderExportRva);
    return pe;
}

std::string WriteDll(const std::string& directory, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(directory);
    const std::string path = directory + "/" + name;
    // Truncation replaces an older file of the same name completely, even when the new image is
    // shorter. The stream closes on return, before the caller uses the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace tarnwick::test
