/*
 * Locates the import directory and reads the names, hint/name records and table offsets that its
 * RVAs lead to. RVAs are translated with RvaToFileOffset, and the readers that return an optional
 * turn kNotFound into an empty one, so callers can skip an entry without knowing that constant.
 */
#include "reports/import_walk.h"

#include "pe/json_out.h"

namespace tarnwick {

ImportDirectory ReadImportDirectory(const PeFileState& file) {
    ImportDirectory directory;
    directory.rva = ReadDirectorySlot(file, kDirImport).VirtualAddress;
    if (directory.rva == 0) return directory;  // the "not found" answers need nothing else
    directory.image_base = ReadImageBase(file);
    directory.offset = RvaToFileOffset(file, directory.rva);
    return directory;
}

std::optional<std::string> ReadTextAtRva(const PeFileState& file, uint64_t rva, const char* what) {
    const uint64_t offset = RvaToFileOffset(file, rva);
    if (offset == kNotFound) return std::nullopt;
    return std::string(file.reader().CString(offset, UINT64_MAX, what));
}

// The whole thunk value is used as an RVA, so callers test for an ordinal thunk first.
std::optional<HintName> ReadHintName(const PeFileState& file, uint64_t thunk) {
    const uint64_t offset = RvaToFileOffset(file, thunk);
    if (offset == kNotFound) return std::nullopt;
    const ByteReader reader = file.reader();
    HintName record;
    record.hint = reader.U16(offset, "import hint/name record");
    // The name follows the two-byte hint: a record at offset 0x600 has its name at 0x602.
    record.name = reader.CString(offset + 2, UINT64_MAX, "import function name");
    return record;
}

std::optional<uint64_t> TableOffset(const PeFileState& file, uint32_t rva) {
    if (rva == 0) return std::nullopt;
    const uint64_t offset = RvaToFileOffset(file, rva);
    if (offset == kNotFound) return std::nullopt;
    return offset;
}

void AddSlotAddresses(cJSON* object, const PeFileState& file, const char* table, uint64_t rva,
                      uint64_t image_base) {
    const std::string stem = table;
    AddHexDec(object, stem + "_rva", rva);
    AddHexDec(object, stem + "_foa", RvaToFileOffset(file, rva));
    AddHexDec(object, stem + "_va", image_base + rva);
}

}  // namespace tarnwick
