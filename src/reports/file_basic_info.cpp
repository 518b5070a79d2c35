#include "server/handlers.h"

namespace tarnwick {

HandlerResult HandleFileBasicInfo(const Params&) { return NotAvailable("FileBasicInfo"); }

}  // namespace tarnwick
