#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleSection(const Params&) { return NotAvailable("Section"); }

}  // namespace tarnwick
