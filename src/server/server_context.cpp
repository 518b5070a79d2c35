#include "server/server_context.h"

namespace tarnwick {

std::unique_ptr<ServerContext> g_server;

ServerContext::ServerContext() { mg_mgr_init(&manager); }

ServerContext::~ServerContext() { mg_mgr_free(&manager); }

}  // namespace tarnwick
