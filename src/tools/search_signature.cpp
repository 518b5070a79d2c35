#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleSearchSignature(const Params&) { return NotAvailable("SearchSignature"); }

}  // namespace tarnwick
