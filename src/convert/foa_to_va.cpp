#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleFOAToVA(const Params&) { return NotAvailable("FOAToVA"); }

}  // namespace tarnwick
