// Identification: what built, installs, extracts or packed a file. The
// rules (identify_rules.cpp) are one table in priority order; each checks
// one documented trait of a tool chain, installer, self-extractor, packer or
// protector and, when it fires, records what it saw as evidence. The overlay
// is typed by its first bytes. Nothing here guesses: a file that no rule
// matches gets an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

// What a piece of evidence is.
enum class Trait {
    kRichEntry,        // an entry of the linker's Rich header
    kHeaderRecord,     // a field or record of the PE headers or of a format's own header
    kSectionName,      // a section header's name
    kEntryPointBytes,  // bytes at the entry point
    kString,           // a string (ASCII or UTF-16LE) in the file
    kOverlayBytes,     // the first bytes of the overlay
};
const char* TraitText(Trait trait);

struct Evidence {
    Trait trait;
    std::string seen;  // what the rule saw, as text
    uint64_t offset;   // its file offset
};

struct Detection {
    const char* kind;    // "compiler", "linker", "language runtime", "installer", "self-extractor", "packer", "protector"
    const char* name;
    const char* rule;    // the rule that fired
    const char* source;  // the public source of the traits it checks
    std::optional<std::string> version;  // where the file states one
    std::optional<std::string> variant;  // a flavour the file states (Unicode, a packed format)
    std::vector<Evidence> evidence;
};

struct OverlayType {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::optional<std::string> format;  // nothing when no known format starts it
    std::string first_bytes;            // up to 16, as hexadecimal pairs
};

struct Identification {
    std::vector<Detection> detections;  // in the rules' priority order
    std::optional<OverlayType> overlay;  // nothing when the file has no overlay
};

// Runs every rule over the opened file. Reads only through the bounded
// reader; a structure a rule needs that lies outside the file makes that
// rule find nothing.
Identification Identify(const PeFileState& file);

}  // namespace tarnwick
