#include "server/server_context.h"

namespace tarnwick {

std::unique_ptr<ServerContext> g_server;

ServerContext::ServerContext() = default;

// Closes every connection first (replies not yet written are dropped).
ServerContext::~ServerContext() { http.reset(); }

}  // namespace tarnwick
