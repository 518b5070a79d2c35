#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleResource(const Params&) { return NotAvailable("Resource"); }

}  // namespace tarnwick
