// The two section lookups most reports use.
#pragma once

#include <cstdint>

#include "pe/pe_file_state.h"

namespace tarnwick {

constexpr uint64_t kNotFound = UINT64_MAX;

// File offset of an RVA: the first section (in table order) with
// VirtualAddress <= rva < VirtualAddress + SizeOfRawData (sum in 32 bits).
// kNotFound when no section holds it or no file is open. Section headers
// that lie outside the file end the walk.
uint64_t RvaToFileOffset(const PeFileState& state, uint64_t rva);

// RVA of a file offset: the first section with
// PointerToRawData <= offset < PointerToRawData + SizeOfRawData (sum in 32
// bits). 0 when no section holds it or no file is open.
uint64_t FileOffsetToRva(const PeFileState& state, uint64_t offset);

}  // namespace tarnwick
