// Places import and export tables into a PeBuilder for tests.
//
//   PeBuilder pe;
//   pe.AddSection(".idata", 0x2000, 0x1000, 0x600, 0x1000, 0xC0000040);
//   ImportLayout imports = PlaceImports(pe, 0x2000, {
//       {"KERNEL32.dll", {ByName("CloseHandle", 0x86), ByOrdinal(40000)}},
//   });
//   imports.modules[0].int_rva  // where the pieces went
//
// Everything is laid out from the given RVA upward in one block, so a test
// can overwrite any piece afterwards with PutAtRva / Patch (later patches win).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/pe_builder.h"

namespace tarnwick::test {

struct ImportedFunction {
    std::string name;                 // a name import unless `ordinal` is set
    uint16_t hint = 0;
    std::optional<uint16_t> ordinal;  // an ordinal import
};
inline ImportedFunction ByName(std::string name, uint16_t hint = 0) { return {std::move(name), hint, std::nullopt}; }
inline ImportedFunction ByOrdinal(uint16_t ordinal) { return {"", 0, ordinal}; }

struct ImportModule {
    std::string dll;
    std::vector<ImportedFunction> functions;
    uint32_t time_date_stamp = 0;
    uint32_t forwarder_chain = 0;
    bool with_int = true;  // false: OriginalFirstThunk is 0 and only the IAT is written
};

struct ImportLayout {
    struct Module {
        uint32_t descriptor = 0;  // RVA of the descriptor
        uint32_t int_rva = 0;     // 0 without an INT
        uint32_t iat_rva = 0;
        uint32_t name_rva = 0;
        std::vector<uint32_t> hint_name;  // RVA of each name import's record (0 for ordinals)
    };
    uint32_t directory = 0;  // RVA of the descriptor table
    uint32_t size = 0;       // bytes of the descriptor table with its terminator
    std::vector<Module> modules;
    uint32_t end = 0;        // first RVA after the block
};

// Writes the descriptor table (with its zero terminator) at `rva`, then for
// each module its INT, IAT (both zero-terminated, holding the same thunks),
// DLL name and hint/name records; sets the import directory entry.
ImportLayout PlaceImports(PeBuilder& pe, uint32_t rva, const std::vector<ImportModule>& modules);

constexpr uint64_t kOrdinalThunkFlag = uint64_t{1} << 63;

struct ExportContents {
    std::string module_name = "fixture.dll";
    uint32_t characteristics = 0;
    uint32_t time_date_stamp = 0;
    uint16_t major_version = 0;
    uint16_t minor_version = 0;
    uint32_t base = 1;
    std::vector<uint32_t> functions;                      // export address table: one RVA per slot (0: a gap)
    std::vector<std::pair<std::string, uint16_t>> names;  // name table in order: name and the slot it names
    std::vector<std::pair<uint32_t, std::string>> forwarders;  // slot -> forwarder text (placed in the directory range)
};

struct ExportLayout {
    uint32_t directory = 0;  // RVA of the 40-byte directory
    uint32_t size = 0;       // directory entry Size: the whole block
    uint32_t functions = 0, names = 0, ordinals = 0, module_name = 0;
    std::vector<uint32_t> name_rvas;  // RVA of each name, in name-table order
    std::vector<uint32_t> forwarder_rvas;  // RVA of each forwarder text, in the order given
};

// Writes the export directory at `rva`, then the address, name pointer and
// ordinal tables, the module name, the names and the forwarder texts; the
// forwarder slots point at their texts. Sets the export directory entry
// (Size covers the whole block).
ExportLayout PlaceExports(PeBuilder& pe, uint32_t rva, const ExportContents& contents);

}  // namespace tarnwick::test
