// The reading of an application manifest (RT_MANIFEST): its encoding, its
// text, and the fields the loader acts on, parsed with expat.
//
// Encodings: UTF-8 with or without a byte order mark, UTF-16 (either byte
// order) with a byte order mark, and UTF-16LE without one when the text
// starts with "<"; the encoding found overrides the XML declaration's.
// Zero bytes (units) after the text are padding and are cut off.
//
// The parser never fetches anything and expands no entity: external
// entities are not read (no handler is installed and parameter entities
// are never parsed), and the first entity declaration stops the parse with
// kEntityRefusedText, so that a document built to grow by expansion
// ("billion laughs") costs no more than reading its declaration.
//
// A document that is not well-formed keeps the fields read before the fault,
// and the parser's reason with the line and column where it stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr const char* kEntityRefusedText =
    "Entity declaration refused: a manifest has no use for entities, and none is expanded";

// The attributes of an assemblyIdentity element (empty when absent).
struct AssemblyIdentity {
    std::string type;
    std::string name;
    std::string version;
    std::string processor_architecture;
    std::string public_key_token;
    std::string language;
};

struct ManifestError {
    std::string reason;
    uint64_t line = 0;
    uint64_t column = 0;
};

// Texts are in code page 936, like the other texts of the reports.
struct ManifestRecord {
    const char* encoding = "";
    std::string text;
    std::optional<ManifestError> error;
    std::optional<AssemblyIdentity> identity;  // the assembly's own
    std::optional<std::string> execution_level;
    std::optional<std::string> ui_access;
    std::optional<std::string> dpi_aware;
    std::optional<std::string> dpi_awareness;
    std::optional<std::string> long_path_aware;
    std::vector<std::string> supported_os;  // the Id attributes in document order
    std::vector<AssemblyIdentity> dependencies;
};

ManifestRecord ReadManifest(std::string_view bytes);

}  // namespace tarnwick
