/*
 * Decodes signature blobs to text and builds the type names that go into them. A public signature
 * call goes through Decoded, which resets the step counter, runs a SignatureReader over the blob
 * and turns a ReportError into text. The reader descends recursively and calls back into TypeNames
 * for named types; a TypeSpec starts another reader on its own blob, under the same depth and step
 * limits. The const methods write the counter and the name caches without a lock, so one TypeNames
 * object serves one thread at a time.
 */
#include "clr/clr_signature.h"

#include <charconv>
#include <optional>

#include "pe/errors.h"

namespace tarnwick::clr {
namespace {

// Element types (ECMA-335 II.23.1.16).
constexpr uint8_t kElementPtr = 0x0F;
constexpr uint8_t kElementByRef = 0x10;
constexpr uint8_t kElementValueType = 0x11;
constexpr uint8_t kElementClass = 0x12;
constexpr uint8_t kElementVar = 0x13;
constexpr uint8_t kElementArray = 0x14;
constexpr uint8_t kElementGenericInst = 0x15;
constexpr uint8_t kElementFnPtr = 0x1B;
constexpr uint8_t kElementSzArray = 0x1D;
constexpr uint8_t kElementMVar = 0x1E;
constexpr uint8_t kElementCModReqd = 0x1F;
constexpr uint8_t kElementCModOpt = 0x20;
constexpr uint8_t kElementSentinel = 0x41;
constexpr uint8_t kElementPinned = 0x45;

// The texts of the element types that stand alone.
constexpr const char* kSimpleTypes[] = {
    nullptr,   "void",    "bool",    "char",    "int8",    "uint8",   "int16",   "uint16",
    "int32",   "uint32",  "int64",   "uint64",  "float32", "float64", "string",
};
constexpr uint8_t kElementTypedByRef = 0x16;
constexpr uint8_t kElementNativeInt = 0x18;
constexpr uint8_t kElementNativeUint = 0x19;
constexpr uint8_t kElementObject = 0x1C;

// Calling convention bits of a method signature's first byte.
constexpr uint8_t kCallGeneric = 0x10;
constexpr uint8_t kCallKindMask = 0x0F;
constexpr uint8_t kCallVarArg = 0x05;
constexpr uint8_t kFieldSignature = 0x06;

constexpr size_t kTypeDefOrRefTagBits = 2;
constexpr uint32_t kTagTypeDef = 0, kTagTypeRef = 1, kTagTypeSpec = 2;

namespace type_ref_col { constexpr size_t kScope = 0, kName = 1, kNamespace = 2; }
namespace type_def_col { constexpr size_t kName = 1, kNamespace = 2; }
namespace nested_col { constexpr size_t kNested = 0, kEnclosing = 1; }

// A signature that cannot be read: its reason.
class Malformed : public ReportError {
public:
    explicit Malformed(const char* reason) : ReportError(reason) {}
};

// Appends `prefix` then the decimal digits of `number` to `out`.
std::string& AppendNumbered(std::string& out, std::string_view prefix, uint32_t number) {
    // Ten digits are just enough for the largest value, 4294967295. to_chars writes no terminating
    // zero, so the length comes from the end pointer.
    char digits[10];
    const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return out.append(prefix).append(digits, static_cast<size_t>(end - digits));
}

std::string Qualified(std::string_view space, std::string_view name) {
    return space.empty() ? std::string(name) : std::string(space) + "." + std::string(name);
}

// Reads one signature blob; throws Malformed.
class SignatureReader {
public:
    SignatureReader(const TypeNames& names, std::string_view blob) : names_(names), blob_(blob) {}

    uint8_t Byte() {
        if (at_ >= blob_.size()) throw Malformed("it ends early");
        return static_cast<uint8_t>(blob_[at_++]);
    }
    uint8_t Peek() const {
        if (at_ >= blob_.size()) throw Malformed("it ends early");
        return static_cast<uint8_t>(blob_[at_]);
    }
    uint32_t Compressed() {
        // At the end of the blob this passes an empty view, which ReadCompressed answers with
        // nothing. The min keeps substr from throwing its own out_of_range, which Decoded does not
        // catch.
        const std::optional<CompressedValue> value = ReadCompressed(blob_.substr(std::min(at_, blob_.size())));
        if (!value) throw Malformed("a compressed number is invalid or cut");
        at_ += value->size;
        return value->value;
    }
    // A count of items that each take at least one more byte of the blob.
    uint32_t Count() {
        const uint32_t count = Compressed();
        // Checked before a loop runs on the count, so a few bytes cannot demand millions of
        // rounds. The subtraction cannot wrap, because `at_` stays within the blob.
        if (count > blob_.size() - at_) throw Malformed("a count is larger than the blob");
        return count;
    }
    bool AtEnd() const { return at_ >= blob_.size(); }

    // Appends one type's text to `out` (the texts are built in place: a
    // large assembly decodes hundreds of thousands of them).
    void Type(int depth, std::string& out) {
        // Each nested type passes through here, so this bounds the recursion and with it the
        // stack.
        if (depth > kMaxSignatureDepth) throw Malformed("types nest deeper than 64 levels");
        names_.Step();
        const size_t start = out.size();
        Element(depth, out);
        // Measures only what this type added, not the text before it. A single type that is too
        // long is an error, while a method text that grows too long from many shorter types is cut
        // in Decoded.
        if (out.size() - start > kMaxSignatureText) throw Malformed("the decoded text passes 4096 bytes");
    }

    void Element(int depth, std::string& out) {
        const uint8_t element = Byte();
        // The element code is the index into the table: 0x08 gives "int32" and 0x0E "string". Code
        // 0 has a null entry and falls through to the unknown case below.
        if (element < std::size(kSimpleTypes) && kSimpleTypes[element]) {
            out += kSimpleTypes[element];
            return;
        }
        switch (element) {
            case kElementTypedByRef: out += "typedref"; return;
            case kElementNativeInt: out += "native int"; return;
            case kElementNativeUint: out += "native uint"; return;
            case kElementObject: out += "object"; return;
            case kElementPtr: Type(depth + 1, out); out += "*"; return;
            case kElementByRef: Type(depth + 1, out); out += "&"; return;
            case kElementPinned: Type(depth + 1, out); out += " pinned"; return;
            // The suffix follows the element type although its code comes first in the blob: 1D 1D
            // 08 reads as "int32[][]".
            case kElementSzArray: Type(depth + 1, out); out += "[]"; return;
            case kElementValueType:
            case kElementClass: names_.AppendTypeDefOrRef(TypeToken(), depth + 1, out); return;
            case kElementVar: AppendNumbered(out, "!", Compressed()); return;
            case kElementMVar: AppendNumbered(out, "!!", Compressed()); return;
            case kElementCModReqd:
            case kElementCModOpt: {
                // The blob puts the modifier before the type but the text puts it after, so it
                // waits in a string of its own.
                std::string modifier;  // named before the type it modifies is read
                names_.AppendTypeDefOrRef(TypeToken(), depth + 1, modifier);
                Type(depth + 1, out);
                out.append(element == kElementCModReqd ? " modreq(" : " modopt(").append(modifier).append(")");
                return;
            }
            case kElementGenericInst: {
                const uint8_t kind = Byte();
                // The byte after the generic code must say class or value type. It is checked but
                // leaves no trace in the text.
                if (kind != kElementClass && kind != kElementValueType) throw Malformed("a generic instance is no class");
                names_.AppendTypeDefOrRef(TypeToken(), depth + 1, out);
                out += "<";
                const uint32_t count = Count();
                // With a count of 2 and the bytes 08 0E, the arguments come out as "<int32,
                // string>".
                for (uint32_t i = 0; i < count; ++i) {
                    if (i) out += ", ";
                    Type(depth + 1, out);
                }
                out += ">";
                return;
            }
            case kElementArray: {
                Type(depth + 1, out);
                const uint32_t rank = Count();
                const uint32_t sizes = Count();
                // Sizes and lower bounds do not appear in the text, but they must be consumed,
                // because whatever follows the array in the blob starts right after them.
                for (uint32_t i = 0; i < sizes; ++i) Compressed();
                const uint32_t bounds = Count();
                for (uint32_t i = 0; i < bounds; ++i) Compressed();
                out += "[";
                // One comma fewer than the rank: rank 3 gives "[,,]".
                for (uint32_t i = 1; i < rank; ++i) out += ",";
                out += "]";
                return;
            }
            // A function pointer holds a whole method signature, written with "*" as its name,
            // such as "method void *(int32)".
            case kElementFnPtr: out += "method "; Method(depth + 1, "*", out); return;
            default: throw Malformed("an element type is unknown");
        }
    }

    // "ret name(params)" from the calling convention byte on, appended to `out`.
    void Method(int depth, std::string_view name, std::string& out) {
        const uint8_t convention = Byte();
        std::string generic;
        if (convention & kCallGeneric) AppendNumbered(generic, "<", Compressed()).append(">");
        const uint32_t count = Count();
        Type(depth, out);
        out.append(" ").append(name).append(generic).append("(");
        for (uint32_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            // The sentinel marks where the variable arguments begin. It is not counted as a
            // parameter, so it is consumed here and the parameter's type is read after it.
            if (Peek() == kElementSentinel) {
                Byte();
                out += "..., ";
            }
            Type(depth, out);
        }
        if ((convention & kCallKindMask) == kCallVarArg && count == 0) out += "...";
        out += ")";
    }

    void Field(std::string& out) {
        if (Byte() != kFieldSignature) throw Malformed("a field signature does not start with 0x06");
        Type(0, out);
    }

private:
    uint32_t TypeToken() {
        const uint32_t coded = Compressed();
        // AppendTypeDefOrRef accepts 0 and appends nothing, which inside a signature would leave a
        // type silently missing from the text.
        if (coded == 0) throw Malformed("a type index is null");
        return coded;
    }

    const TypeNames& names_;
    std::string_view blob_;
    size_t at_ = 0;
};

}  // namespace

// The depth limit bounds one chain of types but not their number: a TypeSpec naming another one
// twice, over 20 levels, would already decode about a million. The counter runs on across nested
// TypeSpecs because only Decoded resets it.
void TypeNames::Step() const {
    if (++steps_ > kMaxSignatureSteps) throw Malformed("it names more than 4096 types");
}

template <typename Decode>
void TypeNames::Decoded(std::string& out, Decode&& decode) const {
    // Since the counter restarts here, code already inside a decode must use AppendTypeDefOrRef
    // and not TypeDefOrRef, or the step limit would start afresh at each nested type.
    steps_ = 0;
    // Keeps the string's capacity for reuse. `decode` reads its blob and name after this, so
    // neither may point into `out`.
    out.clear();
    try {
        decode(out);
        if (out.size() > kMaxSignatureText) {
            // Leaves 4093 bytes plus the three dots, so the cut text is exactly kMaxSignatureText
            // long.
            out.resize(kMaxSignatureText - 3);
            out += "...";
        }
    } catch (const ReportError& failure) {
        // Replaces the partly built text, so a reader never sees half a signature.
        out.assign("<malformed signature: ").append(failure.what()).append(">");
    }
}

template <typename Make>
const std::string& TypeNames::Cached(std::vector<std::optional<std::string>>& cache, uint32_t row, Make&& make) const {
    // Rows beyond the table have no slot, so their result goes to the one shared string, which the
    // next such call overwrites. The vectors never change size after construction, which keeps
    // references to cached names valid.
    if (row >= cache.size()) return outside_ = make(row);
    std::optional<std::string>& name = cache[row];
    if (!name) name = make(row);
    return *name;
}

// The lists have one entry more than the table has rows, so that 1-based rows index them directly.
TypeNames::TypeNames(const Metadata& md)
    : md_(md),
      enclosing_(md.Rows(kTypeDef) + size_t{1}, 0),
      type_def_names_(md.Rows(kTypeDef) + size_t{1}),
      type_ref_names_(md.Rows(kTypeRef) + size_t{1}) {
    for (uint32_t row = 1; row <= md.Rows(kNestedClass); ++row) {
        const uint32_t nested = md.Cell(kNestedClass, row, nested_col::kNested);
        const uint32_t enclosing = md.Cell(kNestedClass, row, nested_col::kEnclosing);
        // Pairs naming a row that does not exist are dropped, so following `enclosing_` never
        // leaves the TypeDef table. If a type is listed twice, the later row wins.
        if (md.HasRow(kTypeDef, nested) && md.HasRow(kTypeDef, enclosing)) enclosing_[nested] = enclosing;
    }
}

const std::string& TypeNames::TypeDef(uint32_t row) const {
    return Cached(type_def_names_, row, [this](uint32_t at) { return MakeTypeDef(at); });
}

const std::string& TypeNames::TypeRef(uint32_t row) const {
    return Cached(type_ref_names_, row, [this](uint32_t at) { return MakeTypeRef(at); });
}

std::string TypeNames::MakeTypeDef(uint32_t row) const {
    std::string name;
    // Walks outwards from the type. For Inner inside N.Outer, the first round gives "Inner" and
    // the second puts "N.Outer/" in front. The depth limit ends the walk when types enclose each
    // other in a circle. Types in the middle of a chain are written without their namespace.
    for (int depth = 0; row != 0 && depth <= kMaxSignatureDepth; ++depth) {
        const std::string own = depth == 0 || EnclosingOf(row) == 0
                                    ? Qualified(md_.String(md_.Cell(kTypeDef, row, type_def_col::kNamespace)),
                                                md_.String(md_.Cell(kTypeDef, row, type_def_col::kName)))
                                    : std::string(md_.String(md_.Cell(kTypeDef, row, type_def_col::kName)));
        name = name.empty() ? own : own + "/" + name;
        row = EnclosingOf(row);
    }
    return name;
}

std::string TypeNames::MakeTypeRef(uint32_t row) const {
    std::string name;
    for (int depth = 0; depth <= kMaxSignatureDepth; ++depth) {
        const std::string own = Qualified(md_.String(md_.Cell(kTypeRef, row, type_ref_col::kNamespace)),
                                          md_.String(md_.Cell(kTypeRef, row, type_ref_col::kName)));
        name = name.empty() ? own : own + "/" + name;
        const CodedRow scope = md_.Decode(Coded::kResolutionScope, md_.Cell(kTypeRef, row, type_ref_col::kScope));
        // Only another TypeRef as scope means nesting. A module or assembly scope ends the name,
        // as does a TypeRef scope whose row does not exist.
        if (scope.table != kTypeRef || !md_.HasRow(kTypeRef, scope.row)) break;
        row = scope.row;
    }
    return name;
}

std::string TypeNames::TypeDefOrRef(uint32_t coded) const {
    std::string name;
    Decoded(name, [&](std::string& out) { AppendTypeDefOrRef(coded, 0, out); });
    return name;
}

void TypeNames::AppendTypeDefOrRef(uint32_t coded, int depth, std::string& out) const {
    if (coded == 0) return;
    // The low two bits are the tag and the rest is the row: 9 is binary 1001, so tag 1 and row 2,
    // the second TypeRef.
    const uint32_t tag = coded & ((1u << kTypeDefOrRefTagBits) - 1);
    const uint32_t row = coded >> kTypeDefOrRefTagBits;
    if (tag == kTagTypeDef) {
        out += TypeDef(row);
    } else if (tag == kTagTypeRef) {
        out += TypeRef(row);
    } else if (tag == kTagTypeSpec && depth <= kMaxSignatureDepth) {
        // The new reader has its own position but shares this object's step counter, and the depth
        // carries on from the caller. Without both, TypeSpecs that name each other would recurse
        // without end.
        SignatureReader(*this, md_.Blob(md_.Cell(kTypeSpec, row, 0))).Type(depth + 1, out);
    } else {
        throw Malformed(tag == kTagTypeSpec ? "types nest deeper than 64 levels" : "a type index has an unknown tag");
    }
}

void TypeNames::MethodSignature(std::string_view blob, std::string_view name, std::string& out) const {
    Decoded(out, [&](std::string& text) { SignatureReader(*this, blob).Method(0, name, text); });
}

void TypeNames::FieldSignature(std::string_view blob, std::string& out) const {
    Decoded(out, [&](std::string& text) { SignatureReader(*this, blob).Field(text); });
}

std::string TypeNames::MethodSignature(std::string_view blob, std::string_view name) const {
    std::string text;
    MethodSignature(blob, name, text);
    return text;
}

std::string TypeNames::FieldSignature(std::string_view blob) const {
    std::string text;
    FieldSignature(blob, text);
    return text;
}

}  // namespace tarnwick::clr
