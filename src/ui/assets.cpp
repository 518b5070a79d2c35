/*
 * Looks up embedded files by binary search over the sorted list and picks reply headers by the
 * ending of a path. The two lookups do not depend on each other. Headers come from the path's text
 * alone, so a reply made at run time can ask for them under a path that has no embedded file.
 */
#include "ui/assets.h"

#include <algorithm>

namespace tarnwick::ui {
namespace {

// The embedded files never change while the program runs, but a new build
// may bring new ones: the browser asks again each time.
#define TARNWICK_ASSET_HEADERS(type) \
    "Content-Type: " type "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"

struct TypeRow {
    std::string_view extension;
    const char* headers;
};

constexpr TypeRow kHeaders[] = {
    {".html", TARNWICK_ASSET_HEADERS("text/html; charset=utf-8")},
    {".css", TARNWICK_ASSET_HEADERS("text/css; charset=utf-8")},
    {".js", TARNWICK_ASSET_HEADERS("text/javascript; charset=utf-8")},
    {".json", TARNWICK_ASSET_HEADERS("application/json")},
    {".svg", TARNWICK_ASSET_HEADERS("image/svg+xml")},
    {".png", TARNWICK_ASSET_HEADERS("image/png")},
};
constexpr const char* kOtherHeaders = TARNWICK_ASSET_HEADERS("application/octet-stream");
#undef TARNWICK_ASSET_HEADERS

}  // namespace

// The search gives the first path not below the key, which for a missing file is its neighbour or
// the end, so both are tested before a pointer goes out.
const Asset* FindAsset(std::string_view path) {
    const std::span<const Asset> assets = AllAssets();
    const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                     [](const Asset& asset, std::string_view key) { return std::string_view(asset.path) < key; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

const char* ReplyHeadersFor(std::string_view path) {
    for (const TypeRow& row : kHeaders)
        if (path.ends_with(row.extension)) return row.headers;
    return kOtherHeaders;
}

}  // namespace tarnwick::ui
