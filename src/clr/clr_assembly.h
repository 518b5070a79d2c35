// The identity records of an assembly's metadata: the Module, the Assembly,
// its AssemblyRefs and ModuleRefs, and the values analysts pivot on (the
// TypeRef hash, the MVID, the type library GUID).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clr/clr_metadata.h"

namespace tarnwick::clr {

struct ModuleRecord {
    uint16_t generation;
    std::string name;
    std::optional<Guid> mvid;
};

struct AssemblyVersion {
    uint16_t major, minor, build, revision;
};
std::string VersionText(const AssemblyVersion& version);

// Assembly flags bits.
constexpr uint32_t kAssemblyPublicKey = 0x0001;

struct AssemblyRecord {
    uint32_t hash_algorithm;
    AssemblyVersion version;
    uint32_t flags;
    std::string public_key;                // the key's bytes (empty when none)
    std::optional<std::string> key_token;  // 16 hex digits; nothing without a key
    std::string name;
    std::string culture;
};

struct AssemblyRefRecord {
    uint32_t row;
    AssemblyVersion version;
    uint32_t flags;
    std::string public_key_or_token;       // the blob's bytes
    std::optional<std::string> key_token;  // 16 hex digits; nothing when the blob is empty
    std::string name;
    std::string culture;
};

// The public key token of a public key: the last 8 bytes of its SHA-1
// digest in reverse order, as 16 lower-case hex digits.
std::string PublicKeyToken(std::string_view public_key);

// The first Module row (nothing when the table is empty).
std::optional<ModuleRecord> ReadModule(const Metadata& metadata);
// The first Assembly row (nothing when the table is empty).
std::optional<AssemblyRecord> ReadAssembly(const Metadata& metadata);
std::vector<AssemblyRefRecord> ReadAssemblyRefs(const Metadata& metadata);
std::vector<std::string> ReadModuleRefs(const Metadata& metadata);

// The TypeRef hash: SHA-256 (lower-case hex) of the "namespace-name" texts
// of every TypeRef row, ordered by namespace and then name compared without
// regard to case (punctuation before digits before letters, rows that
// compare equal kept in table order), joined by ",". Nothing when the
// metadata has no TypeRef rows.
std::optional<std::string> TypeRefHash(const Metadata& metadata);

// The GUID text of the assembly's System.Runtime.InteropServices.GuidAttribute
// (the type library id), as written; nothing when there is none.
std::optional<std::string> TypelibGuid(const Metadata& metadata);

}  // namespace tarnwick::clr
