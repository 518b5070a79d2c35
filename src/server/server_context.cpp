#include "server/server_context.h"

namespace tarnwick {

ServerContext::ServerContext() = default;

// Closes every connection first (replies not yet written are dropped).
ServerContext::~ServerContext() { http.reset(); }

}  // namespace tarnwick
