#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleRVAToFOA(const Params&) { return NotAvailable("RVAToFOA"); }

}  // namespace tarnwick
