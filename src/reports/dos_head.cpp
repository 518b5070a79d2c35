#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleDosHead(const Params&) { return NotAvailable("DosHead"); }

}  // namespace tarnwick
