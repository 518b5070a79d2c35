#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleFixReloc(const Params&) { return NotAvailable("FixReloc"); }

}  // namespace tarnwick
