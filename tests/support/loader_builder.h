// Fixture DLLs for the module loader: a PE32+ DLL with a code section and an
// export table.
//
//   PeBuilder dll = LoaderDll("first.dll", {{"Alpha", 0x1010}, {"Beta", 0, "second.Gamma"}});
//   WriteDll(dir, "first.dll", dll.Build());
//
// Function i of the list gets ordinal `ordinal_base + i`. An entry with a
// forwarder text exports that text in place of code. With `sorted` the name
// table is in byte order (as linkers write it); otherwise in list order.
#pragma once

#include <string>
#include <vector>

#include "support/pe_builder.h"

namespace tarnwick::test {

struct LoaderExport {
    std::string name;     // empty: exported by ordinal only
    uint32_t rva = 0;     // address of the code (ignored for a forwarder)
    std::string forward;  // "MODULE.Function" or "MODULE.#ordinal"
};

constexpr uint32_t kLoaderCodeRva = 0x1000;    // ".text": 0x1000 bytes, filled with its own offsets
constexpr uint32_t kLoaderExportRva = 0x2000;  // ".edata": the export directory and its tables

PeBuilder LoaderDll(const std::string& dll_name, const std::vector<LoaderExport>& exports, bool sorted = true,
                    uint32_t ordinal_base = 1);

// Writes `bytes` as `directory`/`name` (the directory is made if needed) and returns the path.
std::string WriteDll(const std::string& directory, const std::string& name, const Bytes& bytes);

}  // namespace tarnwick::test
