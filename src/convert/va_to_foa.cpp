#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleVAToFOA(const Params&) { return NotAvailable("VAToFOA"); }

}  // namespace tarnwick
