// Signatures (ECMA-335 II.23.2) decoded to text, and the names of the types
// that TypeDef, TypeRef and TypeSpec rows give.
//
// Bounds: types nest at most kMaxSignatureDepth deep, a text is cut at
// kMaxSignatureText bytes (ending in "..."), one text decodes at most
// kMaxSignatureSteps types (TypeSpecs that name each other), and no count in
// a blob is trusted beyond the blob's own bytes. A malformed blob gives a
// text that says why ("<malformed signature: ...>"), never a read outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clr/clr_metadata.h"

namespace tarnwick::clr {

constexpr int kMaxSignatureDepth = 64;
constexpr size_t kMaxSignatureText = 4096;
constexpr size_t kMaxSignatureSteps = 4096;  // types decoded for one text, TypeSpecs followed included

// Names of rows: "Namespace.Name", with enclosing types first joined by "/"
// for nested ones ("Namespace.Outer/Inner"). Reads NestedClass once; each
// TypeDef and TypeRef name is made at its first use and kept (a large
// assembly's signatures name the same few hundred types over and over).
class TypeNames {
public:
    explicit TypeNames(const Metadata& metadata);
    // Valid while this object lives.
    const std::string& TypeDef(uint32_t row) const;
    const std::string& TypeRef(uint32_t row) const;
    // A TypeDefOrRef coded index (or the TypeDefOrRefEncoded of a
    // signature, which has the same tags): TypeDef and TypeRef by name,
    // TypeSpec decoded; "" for the null index, the malformed text for a bad one.
    std::string TypeDefOrRef(uint32_t coded) const;
    // As TypeDefOrRef, `depth` levels into a signature, appended to `out`;
    // throws ReportError for a bad index (the signature decoder turns it
    // into its text).
    void AppendTypeDefOrRef(uint32_t coded, int depth, std::string& out) const;
    // The enclosing TypeDef of a nested TypeDef, or 0.
    uint32_t EnclosingOf(uint32_t type_def) const {
        return type_def < enclosing_.size() ? enclosing_[type_def] : 0;
    }

    // A method signature as "ret name(param, param)" (with "<n>" generic arity after the name
    // and "..." for varargs); a field signature as its type.
    std::string MethodSignature(std::string_view blob, std::string_view name) const;
    std::string FieldSignature(std::string_view blob) const;
    // The same texts written over `out`, whose room is reused.
    void MethodSignature(std::string_view blob, std::string_view name, std::string& out) const;
    void FieldSignature(std::string_view blob, std::string& out) const;

    // Counts one decoded type against kMaxSignatureSteps (for the decoder).
    void Step() const;

private:
    template <typename Decode>
    void Decoded(std::string& out, Decode&& decode) const;
    // The name of `row` from `cache` (by row), made by `make` when first asked for.
    template <typename Make>
    const std::string& Cached(std::vector<std::optional<std::string>>& cache, uint32_t row, Make&& make) const;
    std::string MakeTypeDef(uint32_t row) const;
    std::string MakeTypeRef(uint32_t row) const;

    const Metadata& md_;
    mutable size_t steps_ = 0;
    std::vector<uint32_t> enclosing_;  // by TypeDef row
    mutable std::vector<std::optional<std::string>> type_def_names_;  // by row
    mutable std::vector<std::optional<std::string>> type_ref_names_;  // by row
    mutable std::string outside_;  // the last name asked for outside its cache (a read of such a row throws)
};

}  // namespace tarnwick::clr
