#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleModuleStatus(const Params&) { return NotAvailable("ModuleStatus"); }

}  // namespace tarnwick
