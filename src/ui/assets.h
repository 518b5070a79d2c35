// The workbench page's files, embedded into the program at build time from
// src/ui/assets/ (see cmake/embed_assets.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick::ui {

struct Asset {
    const char* path;            // relative to the assets folder, e.g. "views/hex.js"
    const unsigned char* bytes;  // the file's bytes as they were at build time
    size_t size;
};

// Every embedded file, sorted by path.
std::span<const Asset> AllAssets();

// The file at `path`, or null when none is embedded there.
const Asset* FindAsset(std::string_view path);

// The extra header lines of a reply that carries the file at `path`: its
// Content-Type by extension ("application/octet-stream" for one not in the
// table) and no caching without asking again.
const char* ReplyHeadersFor(std::string_view path);

}  // namespace tarnwick::ui
