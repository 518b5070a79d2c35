#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleSearchString(const Params&) { return NotAvailable("SearchString"); }

}  // namespace tarnwick
