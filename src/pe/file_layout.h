// Where a file's parts lie: a data directory's table as the optional header
// declares it, and where the overlay (data behind the image) starts.
#pragma once

#include <cstdint>
#include <optional>

#include "pe/pe_file_state.h"

namespace tarnwick {

// A directory as a report finds it: absent (slot not declared or RVA 0), or
// present with the file offset of its RVA (nothing when no section holds it).
// Throws OutsideFile when the slot runs past the end of the file.
struct LocatedDirectory {
    bool present = false;
    uint32_t rva = 0;
    uint32_t size = 0;
    std::optional<uint64_t> offset;
};
LocatedDirectory LocateDirectory(const PeFileState& file, DirectoryIndex index);

// Where the overlay starts (see file_layout.cpp for the rule); nothing when
// the file ends where its headers, sections and data directories end.
std::optional<uint64_t> OverlayStart(const PeFileState& file);

}  // namespace tarnwick
