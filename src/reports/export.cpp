#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleExport(const Params&) { return NotAvailable("Export"); }

}  // namespace tarnwick
