// Icons' one parameter, shared with its check: it asks for the cursor groups
// instead of the icon groups.
#pragma once

namespace tarnwick {

constexpr const char* kIconsCursorKind = "cursors";

}  // namespace tarnwick
