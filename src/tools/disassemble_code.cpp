#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleDisassembleCode(const Params&) { return NotAvailable("DisassembleCode"); }

}  // namespace tarnwick
