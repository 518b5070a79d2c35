#include "ui/workbench_routing.h"

#include <optional>
#include <string_view>
#include <utility>

#include "server/interface_table.h"
#include "ui/assets.h"

namespace tarnwick::ui {
namespace {

constexpr std::string_view kApiPath = "/api";
constexpr std::string_view kAssetPrefix = "/assets/";
constexpr std::string_view kPagePath = "index.html";
constexpr std::string_view kInterfacesPath = "/interfaces.json";

// The interface table as `--list-interfaces` prints it, made once: the page's
// Call view takes the names and parameters from it.
http::Response InterfacesReply() {
    static const std::string table = InterfaceTableJson();
    return {200, ReplyHeadersFor(kInterfacesPath), http::Body::Static(table)};
}

// The embedded bytes live as long as the program: sent without a copy.
http::Response AssetReply(const Asset& asset) {
    return {200, ReplyHeadersFor(asset.path),
            http::Body::Static(std::string_view(reinterpret_cast<const char*>(asset.bytes), asset.size))};
}

http::Response PageReply(const http::Request& request, const RoutePolicy& policy) {
    if (std::optional<http::Response> refused = RefuseForeign(request, policy)) return std::move(*refused);
    if (request.method != "GET" && request.method != "POST") return MethodNotAllowed();
    if (request.method == "GET") {
        const Asset* asset = nullptr;
        if (request.path == kInterfacesPath) return InterfacesReply();
        if (request.path == "/") asset = FindAsset(kPagePath);
        else if (request.path.starts_with(kAssetPrefix)) asset = FindAsset(request.path.substr(kAssetPrefix.size()));
        if (asset) return AssetReply(*asset);
    }
    return NotFound();
}

}  // namespace

Routed PrepareWorkbench(const http::Request& request, const RoutePolicy& policy) {
    if (request.path == kApiPath) {
        http::Request api = request;
        api.path = "/";
        return Prepare(api, policy);
    }
    return {PageReply(request, policy), std::nullopt};
}

}  // namespace tarnwick::ui
