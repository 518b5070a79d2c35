#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleOptionalDataDirectory(const Params&) { return NotAvailable("OptionalDataDirectory"); }

}  // namespace tarnwick
