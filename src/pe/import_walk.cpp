/*
 * Turns import-table RVAs into file offsets through the section lookup and reads the directory,
 * texts and hint/name records there. An RVA that no section's raw data holds gives nothing, while
 * a read past the end of the file throws.
 */
#include "pe/import_walk.h"

namespace tarnwick {

ImportDirectory ReadImportDirectory(const PeFileState& file) {
    ImportDirectory directory;
    directory.rva = file.headers.Directory(kDirImport).VirtualAddress;
    if (directory.rva == 0) return directory;  // the "not found" answers need nothing else
    directory.image_base = file.headers.ImageBase();
    directory.offset = TableOffset(file, directory.rva);
    return directory;
}

std::optional<std::string> ReadTextAtRva(const PeFileState& file, uint64_t rva, const char* what) {
    const auto offset = file.headers.RvaToOffset(rva);
    if (!offset) return std::nullopt;
    return std::string(file.reader().CString(*offset, UINT64_MAX, what));
}

std::optional<HintName> ReadHintName(const PeFileState& file, uint64_t thunk) {
    const auto offset = file.headers.RvaToOffset(thunk);
    if (!offset) return std::nullopt;
    const ByteReader reader = file.reader();
    HintName record;
    record.hint = reader.U16(*offset, "import hint/name record");
    // The name follows the two-byte hint: a record at file offset 0x600 has its hint at 0x600 and
    // its text from 0x602 on.
    record.name = reader.CString(*offset + 2, UINT64_MAX, "import function name");
    return record;
}

std::optional<uint64_t> TableOffset(const PeFileState& file, uint32_t rva) {
    if (rva == 0) return std::nullopt;
    return file.headers.RvaToOffset(rva);
}

}  // namespace tarnwick
