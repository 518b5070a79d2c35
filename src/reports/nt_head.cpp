#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleNtHead(const Params&) { return NotAvailable("NtHead"); }

}  // namespace tarnwick
