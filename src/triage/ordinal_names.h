// The ordinal-to-name tables the import hash uses.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick {

// The function name of `ordinal` in ws2_32.dll, wsock32.dll or oleaut32.dll
// (`dll_lower`: the DLL name in lower case, with its extension); null for
// any other DLL or an ordinal the table does not list.
const char* OrdinalImportName(std::string_view dll_lower, uint16_t ordinal);

}  // namespace tarnwick
