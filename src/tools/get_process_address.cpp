#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleGetProcessAddress(const Params&) { return NotAvailable("GetProcessAddress"); }

}  // namespace tarnwick
