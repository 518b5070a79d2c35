#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleVAToRVA(const Params&) { return NotAvailable("VAToRVA"); }

}  // namespace tarnwick
