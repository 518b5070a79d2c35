#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleImportAll(const Params&) { return NotAvailable("ImportAll"); }

}  // namespace tarnwick
