/*
 * Turns metadata rows into the records that identify an assembly, and derives a hash over the
 * TypeRef names and a GUID from an attribute on the assembly. The readers share no state: they
 * take a Metadata whose tables are already laid out and fetch cells by table, 1-based row and
 * column. Cells that hold heap indexes go on to String, Blob or GuidAt, and coded indexes to
 * Decode. Empty tables give nothing or an empty vector, while lookups that Metadata cannot resolve
 * throw.
 */
#include "clr/clr_assembly.h"

#include <algorithm>
#include <string_view>

#include "platform/digest.h"

namespace tarnwick::clr {
namespace {

// Column numbers of the rows read here.
namespace module_col { constexpr size_t kGeneration = 0, kName = 1, kMvid = 2; }
namespace assembly_col {
constexpr size_t kHashAlg = 0, kMajor = 1, kFlags = 5, kPublicKey = 6, kName = 7, kCulture = 8;
}
namespace assembly_ref_col { constexpr size_t kMajor = 0, kFlags = 4, kKey = 5, kName = 6, kCulture = 7; }
namespace type_ref_col { constexpr size_t kName = 1, kNamespace = 2; }
namespace type_def_col { constexpr size_t kName = 1, kNamespace = 2, kMethodList = 5; }
namespace member_ref_col { constexpr size_t kClass = 0; }
namespace attribute_col { constexpr size_t kParent = 0, kType = 1, kValue = 2; }

constexpr size_t kTokenBytes = 8;
constexpr uint16_t kAttributeProlog = 0x0001;
constexpr std::string_view kGuidAttributeNamespace = "System.Runtime.InteropServices";
constexpr std::string_view kGuidAttributeName = "GuidAttribute";

// The four parts sit in consecutive columns, so `first` is the major part's column: 1 in Assembly,
// 0 in AssemblyRef. The result is filled by position.
AssemblyVersion ReadVersion(const Metadata& md, uint8_t table, uint32_t row, size_t first) {
    const auto part = [&](size_t i) { return static_cast<uint16_t>(md.Cell(table, row, first + i)); };
    return {part(0), part(1), part(2), part(3)};
}

// Where a name sorts among identifiers compared without case: punctuation
// first (in the order of the Unicode collation's defaults), then digits,
// then letters.
int SortRank(unsigned char c) {
    // A character's position is its rank, so reordering this string changes the sort order and
    // with it the TypeRef hash.
    static constexpr std::string_view kPunctuation = " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // Each class has its own band: '_' ranks 1, '7' ranks 0x137, and both 'Q' and 'q' rank 0x271.
    // Remaining bytes, such as those of non-ASCII UTF-8, come last.
    if (c >= 'a' && c <= 'z') return 0x200 + c;
    if (c >= '0' && c <= '9') return 0x100 + c;
    const size_t at = kPunctuation.find(static_cast<char>(c));
    return at != std::string_view::npos ? static_cast<int>(at) : 0x300 + c;
}

// A name that is a prefix of another comes first, as "System" before "System.IO". Names that
// differ only in case are less in neither direction.
bool NameLess(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return SortRank(static_cast<unsigned char>(x)) < SortRank(static_cast<unsigned char>(y));
    });
}

// The (namespace, name) of the type that declares a custom attribute's
// constructor, or nothing for a parent that is no type.
std::optional<std::pair<std::string_view, std::string_view>> AttributeType(const Metadata& md, uint32_t type) {
    const CodedRow ctor = md.Decode(Coded::kCustomAttributeType, type);
    if (ctor.table == kMemberRef) {
        const CodedRow parent = md.Decode(Coded::kMemberRefParent, md.Cell(kMemberRef, ctor.row, member_ref_col::kClass));
        if (parent.table == kTypeRef && md.HasRow(kTypeRef, parent.row))
            return std::make_pair(md.String(md.Cell(kTypeRef, parent.row, type_ref_col::kNamespace)),
                                  md.String(md.Cell(kTypeRef, parent.row, type_ref_col::kName)));
        if (parent.table != kTypeDef || !md.HasRow(kTypeDef, parent.row)) return std::nullopt;
        return std::make_pair(md.String(md.Cell(kTypeDef, parent.row, type_def_col::kNamespace)),
                              md.String(md.Cell(kTypeDef, parent.row, type_def_col::kName)));
    }
    // A MethodDef: the last TypeDef whose method list starts at or before it.
    uint32_t owner = 0;
    // The scan must not stop at the first match, because a type without methods shares its list
    // start with the next type. With starts 1, 1 and 4, method 3 matches rows 1 and 2 and belongs
    // to row 2.
    for (uint32_t row = 1; row <= md.Rows(kTypeDef); ++row)
        if (md.Cell(kTypeDef, row, type_def_col::kMethodList) <= ctor.row) owner = row;
    if (owner == 0) return std::nullopt;
    return std::make_pair(md.String(md.Cell(kTypeDef, owner, type_def_col::kNamespace)),
                          md.String(md.Cell(kTypeDef, owner, type_def_col::kName)));
}

// The string argument of a custom attribute blob with one string argument
// (prolog 0x0001, then a SerString), or nothing.
std::optional<std::string> FirstStringArgument(std::string_view blob) {
    // The prolog is stored low byte first, so a matching blob starts with the bytes 01 00.
    if (blob.size() < 2 || (static_cast<uint8_t>(blob[0]) | static_cast<uint8_t>(blob[1]) << 8) != kAttributeProlog)
        return std::nullopt;
    const std::string_view rest = blob.substr(2);
    const std::optional<CompressedValue> length = ReadCompressed(rest);
    // ReadCompressed never reports more bytes than it was given, so the subtraction cannot wrap.
    // The null string marker 0xFF is no valid length and gives nothing; length 0 gives an empty
    // string.
    if (!length || length->value > rest.size() - length->size) return std::nullopt;
    return std::string(rest.substr(length->size, length->value));
}

}  // namespace

std::string VersionText(const AssemblyVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

std::string PublicKeyToken(std::string_view public_key) {
    const std::string digest = platform::HexDigestOf(platform::DigestKind::kSha1, public_key);
    std::string token;
    // Stepping back two digits at a time reverses the bytes but not the digits within them. Of 40
    // digits, the first pass takes 38 and 39, the eighth 24 and 25.
    for (size_t i = 0; i < kTokenBytes; ++i) token += digest.substr(digest.size() - 2 * (i + 1), 2);
    return token;
}

std::optional<ModuleRecord> ReadModule(const Metadata& md) {
    if (md.Rows(kModule) == 0) return std::nullopt;
    return ModuleRecord{static_cast<uint16_t>(md.Cell(kModule, 1, module_col::kGeneration)),
                        std::string(md.String(md.Cell(kModule, 1, module_col::kName))),
                        md.GuidAt(md.Cell(kModule, 1, module_col::kMvid))};
}

std::optional<AssemblyRecord> ReadAssembly(const Metadata& md) {
    if (md.Rows(kAssembly) == 0) return std::nullopt;
    AssemblyRecord record;
    record.hash_algorithm = md.Cell(kAssembly, 1, assembly_col::kHashAlg);
    record.version = ReadVersion(md, kAssembly, 1, assembly_col::kMajor);
    record.flags = md.Cell(kAssembly, 1, assembly_col::kFlags);
    record.public_key = std::string(md.Blob(md.Cell(kAssembly, 1, assembly_col::kPublicKey)));
    // Hashing an empty key would still yield a token, so an assembly without a key must skip this.
    if (!record.public_key.empty()) record.key_token = PublicKeyToken(record.public_key);
    record.name = std::string(md.String(md.Cell(kAssembly, 1, assembly_col::kName)));
    record.culture = std::string(md.String(md.Cell(kAssembly, 1, assembly_col::kCulture)));
    return record;
}

std::vector<AssemblyRefRecord> ReadAssemblyRefs(const Metadata& md) {
    std::vector<AssemblyRefRecord> refs;
    for (uint32_t row = 1; row <= md.Rows(kAssemblyRef); ++row) {
        AssemblyRefRecord record;
        record.row = row;
        record.version = ReadVersion(md, kAssemblyRef, row, assembly_ref_col::kMajor);
        record.flags = md.Cell(kAssemblyRef, row, assembly_ref_col::kFlags);
        const std::string_view key = md.Blob(md.Cell(kAssemblyRef, row, assembly_ref_col::kKey));
        record.public_key_or_token = std::string(key);
        // The flag tells which form the blob has: the full key, whose token must be computed, or
        // the token itself, which is only written as hex in its stored order.
        if (record.flags & kAssemblyPublicKey) {
            if (!key.empty()) record.key_token = PublicKeyToken(key);
        } else if (!key.empty()) {
            record.key_token = platform::ToLowerHex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
        }
        record.name = std::string(md.String(md.Cell(kAssemblyRef, row, assembly_ref_col::kName)));
        record.culture = std::string(md.String(md.Cell(kAssemblyRef, row, assembly_ref_col::kCulture)));
        refs.push_back(std::move(record));
    }
    return refs;
}

std::vector<std::string> ReadModuleRefs(const Metadata& md) {
    std::vector<std::string> names;
    for (uint32_t row = 1; row <= md.Rows(kModuleRef); ++row) names.emplace_back(md.String(md.Cell(kModuleRef, row, 0)));
    return names;
}

std::optional<std::string> TypeRefHash(const Metadata& md) {
    if (md.Rows(kTypeRef) == 0) return std::nullopt;
    std::vector<std::pair<std::string_view, std::string_view>> names;
    for (uint32_t row = 1; row <= md.Rows(kTypeRef); ++row)
        names.emplace_back(md.String(md.Cell(kTypeRef, row, type_ref_col::kNamespace)),
                           md.String(md.Cell(kTypeRef, row, type_ref_col::kName)));
    // The name decides only when the namespaces tie, and namespaces that differ just in case do
    // tie. Stability matters because the hash below depends on the order of tied rows.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        if (NameLess(a.first, b.first)) return true;
        if (NameLess(b.first, a.first)) return false;
        return NameLess(a.second, b.second);
    });
    // Feeding the pieces one by one gives the digest of the joined text, such as
    // "System-Object,System-String". Names keep their original case here, and an empty namespace
    // leaves "-Name".
    platform::Digest digest(platform::DigestKind::kSha256);
    bool first = true;
    for (const auto& [space, name] : names) {
        if (!first) digest.Update(",");
        first = false;
        digest.Update(space);
        digest.Update("-");
        digest.Update(name);
    }
    return digest.HexDigest();
}

std::optional<std::string> TypelibGuid(const Metadata& md) {
    for (uint32_t row = 1; row <= md.Rows(kCustomAttribute); ++row) {
        const CodedRow parent = md.Decode(Coded::kHasCustomAttribute, md.Cell(kCustomAttribute, row, attribute_col::kParent));
        // Attributes can belong to many kinds of rows; skipping the others here also avoids
        // resolving their types.
        if (parent.table != kAssembly) continue;
        const auto type = AttributeType(md, md.Cell(kCustomAttribute, row, attribute_col::kType));
        if (!type || type->first != kGuidAttributeNamespace || type->second != kGuidAttributeName) continue;
        // The first matching attribute settles the result: if its blob holds no readable string,
        // later rows are not tried.
        return FirstStringArgument(md.Blob(md.Cell(kCustomAttribute, row, attribute_col::kValue)));
    }
    return std::nullopt;
}

}  // namespace tarnwick::clr
