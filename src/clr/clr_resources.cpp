/*
 * Lists the ManifestResource rows and, for those stored in this file, finds their bytes through
 * the CLR header's resources directory. A resource whose data cannot be reached still gets its
 * record, with the unreachable parts left empty, whereas a bad index in the row itself throws.
 */
#include "clr/clr_resources.h"

namespace tarnwick::clr {
namespace {

namespace resource_col { constexpr size_t kOffset = 0, kFlags = 1, kName = 2, kImplementation = 3; }
namespace named_col { constexpr size_t kFile = 1, kAssemblyRef = 6, kExportedType = 2; }

constexpr uint64_t kLengthBytes = 4;

// Fills the result step by step, so what is set shows how far the lookup came. With the directory
// at RVA 0x2000 and `offset` 0x10, the length lies at RVA 0x2010 and the data 4 bytes after it.
EmbeddedResource Locate(const PeHeaders& headers, const Metadata& md, uint32_t offset) {
    EmbeddedResource embedded;
    // Added in 64 bits so that a huge `offset` is caught by the UINT32_MAX test and does not wrap
    // to a low RVA.
    const uint64_t rva = uint64_t{md.Header().fields.Resources.VirtualAddress} + offset;
    if (md.Header().fields.Resources.VirtualAddress == 0 || rva > UINT32_MAX) return embedded;
    embedded.length_offset = headers.RvaToOffset(rva);
    if (!embedded.length_offset) return embedded;
    const ByteReader& file = headers.file();
    const std::optional<uint32_t> size = file.Try<uint32_t>(*embedded.length_offset);
    if (!size) return embedded;
    embedded.size = *size;
    embedded.bytes = file.TryBytes(*embedded.length_offset + kLengthBytes, *size);
    return embedded;
}

}  // namespace

std::vector<ManifestResourceRecord> ReadManifestResources(const PeHeaders& headers, const Metadata& md) {
    std::vector<ManifestResourceRecord> records;
    for (uint32_t row = 1; row <= md.Rows(kManifestResource); ++row) {
        ManifestResourceRecord record;
        record.row = row;
        record.offset = md.Cell(kManifestResource, row, resource_col::kOffset);
        record.flags = md.Cell(kManifestResource, row, resource_col::kFlags);
        record.name = std::string(md.String(md.Cell(kManifestResource, row, resource_col::kName)));
        const uint32_t implementation = md.Cell(kManifestResource, row, resource_col::kImplementation);
        record.implementation = implementation ? md.Decode(Coded::kImplementation, implementation) : CodedRow{kFile, 0};
        const CodedRow& at = record.implementation;
        // Row 0 means this file whatever the tag says, so no name is looked up for it.
        if (at.row == 0) {
            record.embedded = Locate(headers, md, record.offset);
        } else {
            const size_t column = at.table == kFile           ? named_col::kFile
                                  : at.table == kAssemblyRef ? named_col::kAssemblyRef
                                                              : named_col::kExportedType;
            record.implementation_name = std::string(md.String(md.Cell(at.table, at.row, column)));
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace tarnwick::clr
