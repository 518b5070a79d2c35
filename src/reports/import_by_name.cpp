#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleImportByName(const Params&) { return NotAvailable("ImportByName"); }

}  // namespace tarnwick
