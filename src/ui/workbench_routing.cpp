#include "ui/workbench_routing.h"

#include "ui/assets.h"

namespace tarnwick::ui {
namespace {

constexpr std::string_view kApiPath = "/api";
constexpr std::string_view kAssetPrefix = "/assets/";
constexpr const char* kPagePath = "index.html";

HttpReply AssetReply(const Asset& asset) {
    // The bytes live as long as the program: shared without an owner.
    mg_buffer body{std::shared_ptr<const char>(reinterpret_cast<const char*>(asset.bytes), [](const char*) {}),
                   asset.size};
    return {200, ReplyHeadersFor(asset.path), std::move(body)};
}

}  // namespace

HttpReply RouteWorkbench(std::string_view method, std::string_view path, std::string_view body) {
    if (path == kApiPath) return Route(method, "/", body);
    if (method != "GET" && method != "POST") return MethodNotAllowed();
    if (method == "GET") {
        const Asset* asset = nullptr;
        if (path == "/") asset = FindAsset(kPagePath);
        else if (path.starts_with(kAssetPrefix)) asset = FindAsset(path.substr(kAssetPrefix.size()));
        if (asset) return AssetReply(*asset);
    }
    return NotFound();
}

void WorkbenchHandler(mg_connection* c, int ev, void* ev_data) {
    if (ev != MG_EV_HTTP_MSG) return;
    const auto* hm = static_cast<const mg_http_message*>(ev_data);
    HttpReply reply = RouteWorkbench(std::string_view(hm->method.buf, hm->method.len),
                                     std::string_view(hm->uri.buf, hm->uri.len),
                                     std::string_view(hm->body.buf, hm->body.len));
    mg_http_reply_body(c, reply.status, reply.headers, std::move(reply.body));
}

}  // namespace tarnwick::ui
