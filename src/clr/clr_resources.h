// The ManifestResource rows of .NET metadata: each resource's name,
// visibility and where its bytes lie (in this file's CLR resources
// directory, another file of the assembly, or another assembly).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clr/clr_metadata.h"

namespace tarnwick::clr {

// ManifestResource flags: the visibility mask and its values.
constexpr uint32_t kResourceVisibilityMask = 0x7;
constexpr uint32_t kResourcePublic = 0x1;
constexpr uint32_t kResourcePrivate = 0x2;

// A resource embedded in this file: a 4-byte length at the CLR header's
// resources RVA plus the row's offset, then the bytes.
struct EmbeddedResource {
    std::optional<uint64_t> length_offset;  // file offset of the length; nothing when no section holds it
    uint32_t size = 0;                      // the declared length (0 when it cannot be read)
    std::optional<std::string_view> bytes;  // nothing when the length or the bytes leave the file
};

struct ManifestResourceRecord {
    uint32_t row;
    uint32_t offset;
    uint32_t flags;
    std::string name;
    CodedRow implementation;  // row 0: in this file
    std::string implementation_name;  // the File's or AssemblyRef's name, the ExportedType's
    std::optional<EmbeddedResource> embedded;  // for a resource in this file
};

std::vector<ManifestResourceRecord> ReadManifestResources(const PeHeaders& headers, const Metadata& metadata);

}  // namespace tarnwick::clr
