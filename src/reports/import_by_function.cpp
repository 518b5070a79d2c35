#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleImportByFunction(const Params&) { return NotAvailable("ImportByFunction"); }

}  // namespace tarnwick
