#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleImportByDll(const Params&) { return NotAvailable("ImportByDll"); }

}  // namespace tarnwick
