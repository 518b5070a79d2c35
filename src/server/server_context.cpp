#include "server/server_context.h"

#include "server/handler_result.h"

namespace tarnwick {

std::unique_ptr<ServerContext> g_server;

ServerContext::ServerContext() = default;

// Closes every connection first (replies not yet written are dropped).
ServerContext::~ServerContext() { http.reset(); }

RequestLock::RequestLock() {
    if (g_server) {
        mutex_ = &g_server->requestMutex;
        mutex_->lock();
    }
}

RequestLock::~RequestLock() {
    if (mutex_) mutex_->unlock();
}

HandlerResult HandlerResult::Error(std::string_view text) {
    HandlerResult out;
    cJSON* object = cJSON_CreateObject();
    if (object) {
        out.result.reset(object);
        cJSON* item = cJSON_CreateString(std::string(text).c_str());
        if (item) cJSON_AddItemToObject(object, "error", item);
    }
    return out;
}

}  // namespace tarnwick
