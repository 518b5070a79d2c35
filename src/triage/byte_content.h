// What the bytes of an embedded blob (a resource) show: the file type its
// first bytes name, its first bytes as hex, and a stretch of it as hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/json_writer.h"

namespace tarnwick {

// What kind of content a magic number names ("detected_category").
enum class ContentCategory { kExecutable, kArchive, kImage, kDocument, kText, kResources };

struct Magic {
    std::string_view prefix;
    const char* type;
    ContentCategory category;
};

// The category as the replies spell it ("executable", "archive", ...).
const char* CategoryText(ContentCategory category);

// The first entry of the magic table whose prefix `bytes` start with, or null.
const Magic* DetectMagic(std::string_view bytes);

// "detected_type" and "detected_category" ("Unknown"/"unknown" when no prefix matches).
void AddDetectedType(JsonWriter& out, std::string_view bytes);

// The first 16 bytes as lower-case hex.
std::string HeadHex(std::string_view bytes);

// The stretch [offset, offset + length) of `bytes` (which start at file
// offset `data_foa`) as "stretch_*" keys, cut at their end with a warning.
void AddStretch(JsonWriter& out, std::string_view bytes, uint64_t data_foa, uint64_t offset, uint64_t length);

}  // namespace tarnwick
