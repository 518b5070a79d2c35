#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleHexASCII(const Params&) { return NotAvailable("HexASCII"); }

}  // namespace tarnwick
