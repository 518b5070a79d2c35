#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleFixRelocPage(const Params&) { return NotAvailable("FixRelocPage"); }

}  // namespace tarnwick
