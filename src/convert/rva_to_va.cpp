#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleRVAToVA(const Params&) { return NotAvailable("RVAToVA"); }

}  // namespace tarnwick
