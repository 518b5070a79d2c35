// The identification rules: one table in priority order, each with its kind,
// name and the public source of the traits it checks, and the overlay's
// format table. Every rule reads the file through the bounded reader.
#include <algorithm>
#include <array>
#include <string_view>

#include "clr/clr_assembly.h"
#include "identify/identify_scan.h"
#include "pe/file_layout.h"
#include "pe/rich_walk.h"
#include "platform/hex_digits.h"
#include "text/numbers.h"

namespace tarnwick {
namespace {

using namespace std::string_view_literals;

// ---- What every rule may look at ------------------------------------------

class Context {
public:
    // Gathers once what several rules need, so that they do not parse the headers again. The
    // initialisers depend on each other: bytes_ is read through reader_, and entry_offset_ uses
    // optional_. Members are initialised in the order they are declared below, whatever order this
    // list has, so the declarations must keep those two pairs in sequence.
    explicit Context(const PeFileState& file)
        : file_(file),
          reader_(file.reader()),
          bytes_(*reader_.TryBytes(0, reader_.size())),
          optional_(file.headers.OptionalFields()),
          rich_(FindRichHeader(file)),
          overlay_(OverlayStart(file)),
          entry_offset_(file.headers.RvaToOffset(optional_.AddressOfEntryPoint)),
          metadata_(ReadMetadata(file)) {}

    const PeFileState& file() const { return file_; }
    const ByteReader& reader() const { return reader_; }
    const OptionalHeader64& optional() const { return optional_; }
    const std::optional<RichHeader>& rich() const { return rich_; }
    std::optional<uint64_t> overlay() const { return overlay_; }
    // The .NET metadata, or nothing when the file has none or it is malformed.
    const std::optional<clr::Metadata>& metadata() const { return metadata_; }

    // The first occurrence of `needle` at or after `from`, below `to`.
    std::optional<uint64_t> Find(std::string_view needle, uint64_t from = 0, uint64_t to = UINT64_MAX) const {
        // Cutting the range at `to` means the whole needle has to end by `to`, not merely begin
        // before it: a 4-byte needle with `to` 0x1000 can start at 0xFFC at the latest. The range
        // begins at file offset 0, so the position found is itself a file offset.
        const std::string_view range = bytes_.substr(0, std::min<uint64_t>(to, bytes_.size()));
        // Tested while `from` is still 64 bits wide, before the cast to size_t could shorten it.
        if (from > range.size()) return std::nullopt;
        const size_t at = range.find(needle, static_cast<size_t>(from));
        if (at == std::string_view::npos) return std::nullopt;
        return at;
    }
    // `text` (ASCII) as UTF-16LE.
    std::optional<uint64_t> FindUtf16(std::string_view text) const {
        // Each character is followed by a zero high byte, so "AB" is searched as 41 00 42 00. The
        // zeros have to be part of the string's length, hence a std::string and not a C string.
        // The hit may be at an odd offset.
        std::string wide;
        for (char c : text) wide += {c, '\0'};
        return Find(wide);
    }
    // The printable ASCII text at `offset`, up to `max` bytes, cut at the
    // first byte that `stop` names or that is not printable.
    std::string TextAt(uint64_t offset, uint64_t max, std::string_view stop = ""sv) const {
        // An offset at or past the end of the file gives an empty text, because the loop does not
        // start.
        std::string text;
        for (uint64_t at = offset; at < bytes_.size() && text.size() < max; ++at) {
            const char c = bytes_[static_cast<size_t>(at)];
            // The two comparisons together reject bytes from 0x80 up whether char is signed (they
            // are below 0x20) or unsigned (they are above 0x7E). A terminating zero ends the text
            // in the same way. With an empty `stop` the find never succeeds, so just the printable
            // test and `max` cut the text.
            if (c < 0x20 || c > 0x7E || stop.find(c) != std::string_view::npos) break;
            text += c;
        }
        return text;
    }

    // Whether the bytes at the entry point match `pattern` ("60 E8 ?? 00":
    // hexadecimal pairs, "??" for any byte).
    std::optional<Evidence> EntryPointMatches(std::string_view pattern) const {
        // The entry point's address does not map to a file offset, so there are no bytes to
        // compare.
        if (!entry_offset_) return std::nullopt;
        std::string shown;
        uint64_t at = *entry_offset_;
        for (size_t i = 0; i + 2 <= pattern.size(); i += 3, ++at) {
            const auto byte = reader_.Try<uint8_t>(at);
            if (!byte) return std::nullopt;
            const std::string_view token = pattern.substr(i, 2);
            if (token != "??" && static_cast<uint64_t>(*byte) != ParseUnsigned(token, 16, 8).value) return std::nullopt;
            shown += HexPair(*byte);
            shown += ' ';
        }
        // Drops the trailing space. This needs a pattern of at least one pair, since pop_back on
        // an empty string is undefined; SectionsAndEntry calls here just for a pattern that is not
        // empty.
        shown.pop_back();
        return Evidence{Trait::kEntryPointBytes, "entry point bytes " + shown, *entry_offset_};
    }

    static std::string HexPair(uint8_t byte) {
        // High half first: 0x8D gives "8D".
        return {platform::kUpperHexDigits[byte >> 4], platform::kUpperHexDigits[byte & 0xF]};
    }

private:
    // Turns malformed metadata into an empty optional. Identify builds the Context outside its
    // per-rule try block, so a ReportError let out of here would end the whole identification
    // instead of just leaving the .NET rules without metadata.
    static std::optional<clr::Metadata> ReadMetadata(const PeFileState& file) {
        try {
            return clr::Metadata::Read(file.headers);
        } catch (const ReportError&) {
            return std::nullopt;
        }
    }

    // Held by reference: the file state has to outlive the Context. The order of these members is
    // the order in which the constructor fills them.
    const PeFileState& file_;
    ByteReader reader_;
    std::string_view bytes_;
    OptionalHeader64 optional_;
    std::optional<RichHeader> rich_;
    std::optional<uint64_t> overlay_;
    std::optional<uint64_t> entry_offset_;
    std::optional<clr::Metadata> metadata_;
};

// What a rule found. A version or variant left unset is reported as null, which is different from
// an empty text.
struct Match {
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::vector<Evidence> evidence;
};

// A match that saw something, or nothing.
std::optional<Match> Fired(Match m) {
    // For rules that collect evidence as they go and have no single deciding test: no evidence
    // means the rule did not match.
    if (m.evidence.empty()) return std::nullopt;
    return m;
}

// The string at `offset` as evidence: up to `max` characters, cut before `stop`.
Evidence StringEvidence(const Context& c, uint64_t offset, uint64_t max, const char* where = "",
                        std::string_view stop = ""sv) {
    // The offset is that of the first character shown, so the evidence can be looked up in the
    // file even when the text was cut.
    return {Trait::kString, std::string("string ") + where + "\"" + c.TextAt(offset, max, stop) + "\"", offset};
}

// Offsets of the linker version fields in the optional header.
constexpr uint64_t kMajorLinkerVersionOffset = 2;

// Both numbers are printed in decimal without padding, such as "14.0" or "2.41". The offset points
// at the major version byte, which follows the 2-byte magic of the optional header; the minor
// version is the byte after it.
Evidence LinkerVersionEvidence(const Context& c) {
    return {Trait::kHeaderRecord,
            "optional header linker version " + FormatUDec64(c.optional().MajorLinkerVersion) + "." +
                FormatUDec64(c.optional().MinorLinkerVersion),
            c.file().headers.OptionalOffset() + kMajorLinkerVersionOffset};
}

// ---- Microsoft Visual C++ ---------------------------------------------------

// Rich header product IDs below this one count imports and unmarked objects,
// not a tool of the build.
constexpr uint16_t kFirstToolProduct = 2;
// The tool sets since Visual Studio 2015 (compiler 19.x) share product IDs
// from this one on; their build numbers tell the generations apart.
constexpr uint16_t kFirstVc14Product = 0x0100;

// Both ends belong to the range. Builds between two rows, such as 30500 between 30199 and 30700,
// match no row, and CheckMsvc then falls back to the linker version.
struct BuildGeneration {
    uint16_t first_build;
    uint16_t last_build;
    const char* generation;
};
// Build numbers of the 14.x tool sets (Microsoft Learn, "Microsoft C/C++
// compiler versions": _MSC_FULL_VER ends in the build number).
constexpr BuildGeneration kRichBuilds[] = {
    {23026, 24999, "Visual Studio 2015"},
    {25000, 27499, "Visual Studio 2017"},
    {27500, 30199, "Visual Studio 2019"},
    {30700, 35599, "Visual Studio 2022"},
    {35600, 39999, "Visual Studio 2026"},
};

// One major version with an inclusive range of minor versions. Major 14 is split over several
// rows, so the minor version decides there: 14.29 falls in 20 to 29 and gives Visual Studio 2019,
// while 14.5 matches no row.
struct LinkerGeneration {
    uint8_t major;
    uint8_t first_minor;
    uint8_t last_minor;
    const char* generation;
};
// The linker versions link.exe writes (Microsoft Learn, "Visual Studio
// version and toolset numbers").
constexpr LinkerGeneration kLinkerVersions[] = {
    {6, 0, 0, "Visual C++ 6.0"},          {7, 0, 0, "Visual Studio .NET 2002"},
    {7, 10, 10, "Visual Studio .NET 2003"}, {8, 0, 0, "Visual Studio 2005"},
    {9, 0, 0, "Visual Studio 2008"},       {10, 0, 0, "Visual Studio 2010"},
    {11, 0, 0, "Visual Studio 2012"},      {12, 0, 0, "Visual Studio 2013"},
    {14, 0, 0, "Visual Studio 2015"},      {14, 10, 16, "Visual Studio 2017"},
    {14, 20, 29, "Visual Studio 2019"},    {14, 30, 44, "Visual Studio 2022"},
    {14, 50, 59, "Visual Studio 2026"},
};

// A Rich header is what makes this rule fire; without one the linker version is not even looked
// at. Given one, the rule matches even if neither table knows the build, and then the version
// stays unset.
std::optional<Match> CheckMsvc(const Context& c) {
    if (!c.rich()) return std::nullopt;
    Match m;
    // Becomes the entry with the highest build number among the tool products. The comparison is
    // strict, so of two entries with the same build the earlier one stays. Entries with product ID
    // 0 or 1 are passed over.
    const RichEntry* newest = nullptr;
    for (const RichEntry& e : c.rich()->entries)
        if (e.product_id >= kFirstToolProduct && (!newest || e.build > newest->build)) newest = &e;
    if (newest) {
        m.evidence.push_back({Trait::kRichEntry,
                              "Rich header newest tool: product " + FormatHex8(newest->product_id) + ", build " +
                                  FormatUDec64(newest->build) + ", " + FormatUDec64(newest->count) + " objects",
                              newest->offset});
        // The product ID has to be tested first, because build numbers of older tools can fall
        // into these ranges: build 30729 under a product ID below 0x0100 would otherwise be read
        // as Visual Studio 2022. From 0x0100 on, build 27045 lies in 25000 to 27499 and gives
        // Visual Studio 2017. The ranges do not overlap, so at most one row applies.
        if (newest->product_id >= kFirstVc14Product)
            for (const BuildGeneration& g : kRichBuilds)
                if (newest->build >= g.first_build && newest->build <= g.last_build) m.version = g.generation;
    } else {
        // The header itself is still evidence, so its own offset is given in place of an entry's.
        m.evidence.push_back({Trait::kRichEntry, "Rich header without tool entries", c.rich()->rich_offset});
    }
    m.evidence.push_back(LinkerVersionEvidence(c));
    // The fallback for a Rich header whose newest build gave no generation. The build goes first
    // because a linker version is one value for the file, while the Rich header speaks of the
    // tools that made its objects.
    if (!m.version)
        for (const LinkerGeneration& g : kLinkerVersions)
            if (c.optional().MajorLinkerVersion == g.major && c.optional().MinorLinkerVersion >= g.first_minor &&
                c.optional().MinorLinkerVersion <= g.last_minor)
                m.version = g.generation;
    return m;
}

// ---- GCC, GNU ld, LLVM lld --------------------------------------------------

std::optional<Match> CheckGcc(const Context& c) {
    // The text in the brackets names the package and the version follows it. The opening bracket
    // is part of the needle so that a bare "GCC: " elsewhere does not count.
    constexpr std::string_view kIdent = "GCC: (";
    const auto at = c.Find(kIdent);
    if (!at) return std::nullopt;
    Match m;
    const std::string ident = c.TextAt(*at, 96);
    // In "GCC: (GNU) 13.2.0" the first ") " is at index 9, so the version starts at 11 and is
    // "13.2.0". When nothing follows the bracket, or the 96 characters end before it, the version
    // stays unset rather than empty and the rule still matches.
    if (const size_t close = ident.find(") "); close != std::string::npos && close + 2 < ident.size())
        m.version = ident.substr(close + 2);
    m.evidence.push_back(StringEvidence(c, *at, 96));
    // Supporting evidence: this message adds to a match but does not make one by itself.
    if (const auto runtime = c.Find("Mingw-w64 runtime failure:")) m.evidence.push_back(StringEvidence(c, *runtime, 64));
    return m;
}

// Delphi and C++Builder programs carry these resources by name (UTF-16LE in
// the resource directory).
constexpr std::string_view kDelphiResources[] = {"DVCLAL", "PACKAGEINFO"};

std::optional<Match> CheckGnuLd(const Context& c) {
    constexpr uint8_t kGnuLdMajor = 2;
    // A Rich header points to link.exe, which CheckMsvc handles, so its presence rules out this
    // match whatever the version says.
    if (c.rich() || c.optional().MajorLinkerVersion != kGnuLdMajor) return std::nullopt;
    // Borland's and Embarcadero's linker writes 2.25 too.
    for (std::string_view name : kDelphiResources)
        if (c.FindUtf16(name)) return std::nullopt;
    Match m;
    // The major version is known to be 2 here, so a minor version of 41 gives "2.41".
    m.version = "2." + FormatUDec64(c.optional().MinorLinkerVersion);
    m.evidence.push_back(LinkerVersionEvidence(c));
    return m;
}

std::optional<Match> CheckLld(const Context& c) {
    constexpr uint8_t kLldMajor = 14;
    // Linker version 14.0 is also in the Visual Studio 2015 row of kLinkerVersions. The Rich
    // header separates the two: CheckMsvc requires one and this rule requires that there is none,
    // so they cannot both match a file.
    if (c.rich() || c.optional().MajorLinkerVersion != kLldMajor || c.optional().MinorLinkerVersion != 0)
        return std::nullopt;
    Match m;
    m.evidence.push_back(LinkerVersionEvidence(c));
    // Extends the entry pushed just above, since the missing header is half of the reason for the
    // match. No version is set: 14.0 is the fixed value this rule tests for and tells nothing
    // about the lld release.
    m.evidence.back().seen += " without a Rich header";
    return m;
}

// ---- Go ------------------------------------------------------------------------

constexpr std::string_view kGoBuildInfoMagic = "\xff Go buildinf:";
// Inline strings begin this many bytes after the start of the magic.
constexpr uint64_t kGoBuildInfoHeaderSize = 32;
// The magic is 14 bytes long, so the pointer size is the byte right after it and the flags are the
// next one.
constexpr uint64_t kGoPointerSizeOffset = 14;
constexpr uint64_t kGoFlagsOffset = 15;
constexpr uint8_t kGoFlagInlineStrings = 0x2;  // Go 1.18 on: the strings follow the header
// A longer length is taken as a sign that the record is not what it seems, and no version is read.
constexpr uint64_t kGoMaxVersionLength = 64;

// A Go string of the build information: inline (a varint length and the
// bytes), or through a pointer to a string header (before Go 1.18).
std::optional<std::string> GoVersion(const Context& c, uint64_t header) {
    // `header` is the file offset of the magic. The flags choose between the two layouts; in both,
    // a field that cannot be read or a length outside 1 to 64 gives no version, and CheckGo still
    // reports the record itself.
    const ByteReader& r = c.reader();
    const auto pointer_size = r.Try<uint8_t>(header + kGoPointerSizeOffset);
    const auto flags = r.Try<uint8_t>(header + kGoFlagsOffset);
    if (!pointer_size || !flags) return std::nullopt;
    if (*flags & kGoFlagInlineStrings) {
        uint64_t length = 0;
        uint64_t at = header + kGoBuildInfoHeaderSize;
        // Seven bits per byte, lowest group first; a set top bit means another byte follows. The
        // single byte 08 is length 8, enough for "go1.21.5", while 88 01 is 8 + (1 << 7) = 136 and
        // is refused below. The bound on `shift` stops after ten bytes and keeps the shift within
        // the 64-bit width.
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const auto byte = r.Try<uint8_t>(at++);
            if (!byte) return std::nullopt;
            length |= uint64_t{*byte & 0x7Fu} << shift;
            if (!(*byte & 0x80)) break;
        }
        // Checked before the read, so that a damaged length does not ask for a large range. `at`
        // has already moved past the last length byte and stands on the text.
        if (length == 0 || length > kGoMaxVersionLength) return std::nullopt;
        const auto text = r.TryBytes(at, length);
        if (!text) return std::nullopt;
        return std::string(*text);
    }
    // In this layout the size decides how the next fields are read and how far apart they are, so
    // any other value ends the attempt.
    if (*pointer_size != 4 && *pointer_size != 8) return std::nullopt;
    // Reads a pointer of the recorded size and widens it to 64 bits, so that the code below is the
    // same for 32-bit and 64-bit files.
    auto pointer = [&](uint64_t offset) -> std::optional<uint64_t> {
        if (*pointer_size == 4) {
            if (const auto v = r.Try<uint32_t>(offset)) return *v;
            return std::nullopt;
        }
        return r.Try<uint64_t>(offset);
    };
    // The record holds virtual addresses, which count from the image base. With base 0x140000000,
    // address 0x140012340 is RVA 0x12340, which is then mapped to a file offset. An address below
    // the base has to be refused first, as the unsigned subtraction would wrap to a huge value.
    auto offset_of_va = [&](uint64_t va) -> std::optional<uint64_t> {
        const uint64_t base = c.file().headers.ImageBase();
        if (va < base) return std::nullopt;
        return c.file().headers.RvaToOffset(va - base);
    };
    // The first pointer follows the 14-byte magic and the two single bytes. It leads to a string
    // header and not to the text itself, so two address translations are needed.
    const auto string_va = pointer(header + 16);
    if (!string_va) return std::nullopt;
    const auto string_header = offset_of_va(*string_va);
    if (!string_header) return std::nullopt;
    const auto data_va = pointer(*string_header);
    // A string header is a data pointer followed by a length, both as wide as a pointer: in a
    // 64-bit file the length is 8 bytes in.
    const auto length = pointer(*string_header + *pointer_size);
    if (!data_va || !length || *length == 0 || *length > kGoMaxVersionLength) return std::nullopt;
    const auto data = offset_of_va(*data_va);
    if (!data) return std::nullopt;
    const auto text = r.TryBytes(*data, *length);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<Match> CheckGo(const Context& c) {
    const auto at = c.Find(kGoBuildInfoMagic);
    if (!at) return std::nullopt;
    Match m;
    // The magic alone is enough for a match. A version that cannot be read leaves this unset, and
    // the evidence text then omits it.
    m.version = GoVersion(c, *at);
    m.evidence.push_back({Trait::kHeaderRecord,
                          "Go build information \"\\xff Go buildinf:\"" +
                              (m.version ? ", Go version \"" + *m.version + "\"" : std::string()),
                          *at});
    return m;
}

// ---- Rust ----------------------------------------------------------------------

constexpr std::string_view kRustcPath = "/rustc/";
// A commit is written as 40 hexadecimal digits.
constexpr size_t kCommitDigits = 40;
// The occurrences of "/rustc/" a file may have before one with a commit.
constexpr int kRustcPathTries = 16;

std::optional<Match> CheckRust(const Context& c) {
    uint64_t from = 0;
    // Files may hold the bare path without a commit, so a failed candidate leads to the next one.
    // The limit bounds the work, because each try may scan the rest of the file.
    for (int tries = 0; tries < kRustcPathTries; ++tries) {
        const auto at = c.Find(kRustcPath, from);
        if (!at) return std::nullopt;
        // Set before the tests below, so that a `continue` resumes after this occurrence instead
        // of finding it again.
        from = *at + 1;
        // One character more than the commit, to see the slash that must close it.
        const std::string commit = c.TextAt(*at + kRustcPath.size(), kCommitDigits + 1);
        // The size test comes first and makes index 40 valid. A path such as
        // "/rustc/1.75.0/library" fails here, because no slash stands right after 40 characters.
        if (commit.size() <= kCommitDigits || commit[kCommitDigits] != '/') continue;
        if (!IsHexString(commit.substr(0, kCommitDigits))) continue;
        Match m;
        m.version = "rustc commit " + commit.substr(0, kCommitDigits);
        // The length covers the 7 characters of "/rustc/", the 40 digits and the closing slash, 48
        // in total.
        m.evidence.push_back(StringEvidence(c, *at, kRustcPath.size() + kCommitDigits + 1));
        return m;
    }
    return std::nullopt;
}

// ---- .NET ----------------------------------------------------------------------

constexpr uint32_t kMetadataSignature = 0x424A5342;  // "BSJB"
// The metadata root starts with the signature (4 bytes), two 2-byte version numbers and a reserved
// 4-byte field, which puts the length at 12 and the text at 16.
constexpr uint64_t kMetadataVersionLengthOffset = 12;
constexpr uint64_t kMetadataVersionOffset = 16;
constexpr uint64_t kMaxMetadataVersionLength = 255;

// Works in two stages. The CLR header has to be found and readable for a match; the metadata root
// then adds the version when it can be followed, and a failure there returns the match as it
// stands.
std::optional<Match> CheckDotNet(const Context& c) {
    const LocatedDirectory clr = LocateDirectory(c.file(), kDirComDescriptor);
    if (!clr.present || !clr.offset) return std::nullopt;
    const ByteReader& r = c.reader();
    // Offsets within the CLR header, whose first 4 bytes are its own size: runtime major at 4 and
    // minor at 6, the metadata directory's RVA at 8 with its size at 12, then the flags at 16.
    const auto major = r.Try<uint16_t>(*clr.offset + 4);
    const auto minor = r.Try<uint16_t>(*clr.offset + 6);
    const auto metadata_rva = r.Try<uint32_t>(*clr.offset + 8);
    const auto flags = r.Try<uint32_t>(*clr.offset + 16);
    if (!major || !minor || !metadata_rva || !flags) return std::nullopt;
    Match m;
    m.evidence.push_back({Trait::kHeaderRecord,
                          "CLR header: runtime " + FormatUDec64(*major) + "." + FormatUDec64(*minor) + ", flags " +
                              FormatHex8(*flags),
                          *clr.offset});
    const auto root = c.file().headers.RvaToOffset(*metadata_rva);
    // The signature is checked before the length is used, as an RVA that leads to other data would
    // give a meaningless length.
    if (!root || r.Try<uint32_t>(*root) != kMetadataSignature) return m;
    const auto length = r.Try<uint32_t>(*root + kMetadataVersionLengthOffset);
    if (!length) return m;
    // The stored length comes from the file and includes padding after the text, so it serves as
    // an upper bound for the search, itself capped at 255.
    const auto version = r.TryCString(*root + kMetadataVersionOffset, std::min<uint64_t>(*length, kMaxMetadataVersionLength));
    if (!version) return m;
    m.version = std::string(*version);
    m.evidence.push_back({Trait::kHeaderRecord, "metadata root \"BSJB\", version \"" + *m.version + "\"", *root});
    return m;
}

// ---- .NET obfuscators ------------------------------------------------------------

// A type an obfuscator adds to the assemblies it processes, as a rule an
// attribute it puts on the assembly or the module; `version_prefix` is the
// text before the version in the attribute's string argument ("" when the
// argument states none).
struct MarkerType {
    // Empty for a type in the global namespace.
    std::string_view name_space;
    std::string_view name;
    std::string_view version_prefix;
};

// An argument "ConfuserEx v1.0.0" leaves "1.0.0" once the prefix is removed. The markers with an
// empty prefix below can give a match but no version.
constexpr MarkerType kConfuserExMarkers[] = {{"", "ConfusedByAttribute", "ConfuserEx v"}};
constexpr MarkerType kDotfuscatorMarkers[] = {{"", "DotfuscatorAttribute", ""}};
constexpr MarkerType kSmartAssemblyMarkers[] = {{"SmartAssembly.Attributes", "PoweredByAttribute", "Powered by SmartAssembly "}};
// Two types for one product: a use of either one is enough for a match.
constexpr MarkerType kBabelMarkers[] = {{"", "BabelObfuscatorAttribute", ""}, {"", "BabelAttribute", ""}};
constexpr MarkerType kCryptoObfuscatorMarkers[] = {{"CryptoObfuscator", "ProtectedWithCryptoObfuscatorAttribute", ""}};
constexpr MarkerType kXenocodeMarkers[] = {{"Xenocode.Client.Attributes.AssemblyAttributes", "ProcessedByXenocode", ""}};
constexpr MarkerType kGoliathMarkers[] = {{"", "ObfuscatedByGoliath", ""}};
constexpr MarkerType kYanoMarkers[] = {{"", "YanoAttribute", ""}};

// Leaves out the dot when there is no namespace, so that a global type is not shown as
// ".YanoAttribute".
std::string TypeText(const MarkerType& marker) {
    return marker.name_space.empty() ? std::string(marker.name)
                                     : std::string(marker.name_space) + "." + std::string(marker.name);
}

// Plain words for the two usual places of a marker; another parent is shown by its metadata
// table's name.
const char* AttachedTo(const clr::CodedRow& parent) {
    switch (parent.table) {
        case clr::kAssembly: return "the assembly";
        case clr::kModule: return "the module";
        default: return clr::TableName(parent.table);
    }
}

// An attribute argument shown as evidence is cut after this many bytes.
constexpr size_t kMaxArgumentShown = 128;

// The array is a template argument, so each marker list gets its own function with the plain
// signature that Rule::check needs. That works because the arrays are named objects at namespace
// scope; a local array could not be passed this way.
template <const auto& kMarkers>
std::optional<Match> CheckObfuscator(const Context& c) {
    // A file without readable metadata has no types to look for, so native programs leave here.
    if (!c.metadata()) return std::nullopt;
    Match m;
    for (const MarkerType& marker : kMarkers)
        for (const clr::TypeUse& use : clr::FindTypeUses(*c.metadata(), marker.name_space, marker.name)) {
            std::string seen = std::string(clr::TableName(use.table)) + " row " + FormatUDec64(use.row) + " ";
            // A use in another table is recorded with the type's name alone; the parent and the
            // argument are looked at just for custom attribute rows.
            if (use.table != clr::kCustomAttribute) {
                m.evidence.push_back({Trait::kMetadataRecord, seen + "\"" + TypeText(marker) + "\"", use.file_offset});
                continue;
            }
            seen += "on " + std::string(AttachedTo(use.parent)) + ": " + TypeText(marker);
            if (use.argument) {
                // The cut applies to the evidence; the version below is taken from the full
                // argument.
                seen += "(\"" + use.argument->substr(0, kMaxArgumentShown) + "\")";
                // The size test keeps an argument that is nothing but the prefix from giving an
                // empty version. "Powered by SmartAssembly 8.1.0" gives "8.1.0". If several uses
                // state a version, the last one read stays.
                if (!marker.version_prefix.empty() && use.argument->starts_with(marker.version_prefix) &&
                    use.argument->size() > marker.version_prefix.size())
                    m.version = use.argument->substr(marker.version_prefix.size());
            }
            m.evidence.push_back({Trait::kMetadataRecord, seen, use.file_offset});
        }
    return Fired(std::move(m));
}

// ---- Installers ----------------------------------------------------------------

constexpr std::string_view kNsisSignature = "\xEF\xBE\xAD\xDENullsoftInst";
// The signature is not at the start of the NSIS header, so this is subtracted to get the header's
// offset, and added when the overlay's first bytes are tested.
constexpr uint64_t kNsisSignatureOffset = 4;  // after the flags of the first header

std::optional<Match> CheckNsis(const Context& c) {
    if (!c.overlay()) return std::nullopt;
    // Searched from the overlay's start to the end of the file, not just at its first byte, so
    // data placed ahead of the NSIS header does not hide it. A copy of the text inside the
    // sections is not counted.
    const auto at = c.Find(kNsisSignature, *c.overlay());
    // The second test keeps the subtraction below from wrapping under zero.
    if (!at || *at < kNsisSignatureOffset) return std::nullopt;
    Match m;
    m.evidence.push_back({Trait::kHeaderRecord, "NSIS first header (0xDEADBEEF \"NullsoftInst\")", *at - kNsisSignatureOffset});
    constexpr std::string_view kManifest = "Nullsoft Install System v";
    if (const auto manifest = c.Find(kManifest)) {
        // The manifest is XML, so the version ends at the next tag: "Nullsoft Install System
        // v3.08</description>" gives "3.08". The manifest and the error text below refine the
        // match; the signature alone has made it.
        m.version = c.TextAt(*manifest + kManifest.size(), 32, "<");
        m.evidence.push_back(StringEvidence(c, *manifest, 64, "in the manifest ", "<"));
    }
    constexpr std::string_view kError = "NSIS Error";
    // The two encodings cannot match the same bytes, as the wide form has a zero after each
    // letter. The wide form is tried first, so a file holding both is reported as Unicode.
    if (const auto wide = c.FindUtf16(kError)) {
        m.variant = "Unicode";
        m.evidence.push_back({Trait::kString, "string \"NSIS Error\" in UTF-16LE", *wide});
    } else if (const auto narrow = c.Find(kError)) {
        m.variant = "ANSI";
        m.evidence.push_back({Trait::kString, "string \"NSIS Error\" in ASCII", *narrow});
    }
    return m;
}

std::optional<Match> CheckInno(const Context& c) {
    constexpr std::string_view kLoaderTable = "rDlPtS";
    constexpr std::string_view kSetupId = "Inno Setup Setup Data (";
    const auto table = c.Find(kLoaderTable);
    const auto setup = c.Find(kSetupId);
    // Either ID is enough for a match: the loader's table and the setup data are separate records,
    // and one may be present without the other.
    if (!table && !setup) return std::nullopt;
    Match m;
    if (table) m.evidence.push_back({Trait::kHeaderRecord, "loader offset table ID \"" + c.TextAt(*table, 8) + "\"", *table});
    if (setup) {
        const std::string id = c.TextAt(*setup, 48);
        // The search starts after the 23 characters of the ID, where the version begins. In "Inno
        // Setup Setup Data (5.5.7) (u)" the bracket is found at 28, so the version is the 5
        // characters "5.5.7". Without a closing bracket the version stays unset.
        const size_t close = id.find(')', kSetupId.size());
        if (close != std::string::npos) m.version = id.substr(kSetupId.size(), close - kSetupId.size());
        // Looked for in the 48 characters after the setup ID, so a " (u)" elsewhere in the file
        // has no effect.
        if (id.find(" (u)") != std::string::npos) m.variant = "Unicode";
        m.evidence.push_back(StringEvidence(c, *setup, 48));
    }
    return m;
}

// ---- Packers and protectors ----------------------------------------------------

constexpr std::string_view kUpxMagic = "UPX!";
// UPX writes its pack header among the PE headers.
constexpr uint64_t kUpxHeaderSearch = 0x1000;
// How far back from the pack header the version text is followed.
constexpr size_t kUpxVersionChars = 8;

// A format ID from the pack header and the name shown as the variant. An ID without a row leaves
// the variant unset, and its number still appears in the evidence.
struct UpxFormat {
    uint8_t id;
    const char* name;
};
constexpr UpxFormat kUpxFormats[] = {{9, "win32/pe"}, {21, "wince/arm"}, {36, "win64/pe"}};

// The sections named one of `names` and, when `entry` is given, the bytes at
// the entry point when they match it.
template <size_t N>
Match SectionsAndEntry(const Context& c, const std::array<std::string_view, N>& names, std::string_view entry = ""sv) {
    // Section names and entry bytes are independent signs: one of them is enough for evidence, and
    // neither is required. The result may be empty, so callers pass it through Fired.
    Match m;
    const auto sections = c.file().headers.Sections();
    for (size_t i = 0; i < sections.size(); ++i) {
        // Names are compared whole and with their case, so ".UPX0" or "upx0" is not "UPX0". The
        // evidence counts sections from 1 while the offset uses the index from 0: the third
        // section is shown as 3 and its header lies two headers into the table.
        const std::string name = SectionName(sections[i]);
        if (std::find(names.begin(), names.end(), name) != names.end())
            m.evidence.push_back({Trait::kSectionName, "section " + FormatUDec64(i + 1) + " named \"" + name + "\"",
                                  c.file().headers.SectionTableOffset() + i * sizeof(SectionHeader)});
    }
    if (!entry.empty())
        if (auto at_entry = c.EntryPointMatches(entry)) m.evidence.push_back(*at_entry);
    return m;
}

std::optional<Match> CheckMpress(const Context& c) {
    // One of the two names is enough; they need not both be there.
    return Fired(SectionsAndEntry(c, std::array{".MPRESS1"sv, ".MPRESS2"sv}));
}
std::optional<Match> CheckAspack(const Context& c) {
    return Fired(SectionsAndEntry(c, std::array{".aspack"sv, ".adata"sv}, "60 E8 03 00 00 00 E9 EB"));
}
std::optional<Match> CheckPeCompact(const Context& c) {
    // B8 loads a 32-bit value into eax; its four bytes differ from file to file and are left open.
    // 50 pushes eax, and 64 FF 35 with a zero address pushes fs:[0].
    return Fired(SectionsAndEntry(c, std::array{"PEC2"sv, "PEC2TO"sv, "PEC2MO"sv}, "B8 ?? ?? ?? ?? 50 64 FF 35 00 00 00 00"));
}
std::optional<Match> CheckThemida(const Context& c) {
    return Fired(SectionsAndEntry(c, std::array{".themida"sv, ".winlice"sv}));
}
std::optional<Match> CheckVmProtect(const Context& c) {
    // The names are matched exactly, so a file whose sections carry other names is not recognised
    // by this rule.
    return Fired(SectionsAndEntry(c, std::array{".vmp0"sv, ".vmp1"sv, ".vmp2"sv}));
}
std::optional<Match> CheckWixBurn(const Context& c) { return Fired(SectionsAndEntry(c, std::array{".wixburn"sv})); }

std::optional<Match> CheckUpx(const Context& c) {
    // 60 is pushad, BE loads esi with an address that differs between files, and 8D BE begins the
    // lea that follows. The match is kept even without a pack header, so sections or entry bytes
    // alone can make the rule fire.
    Match m = SectionsAndEntry(c, std::array{"UPX0"sv, "UPX1"sv, "UPX2"sv}, "60 BE ?? ?? ?? ?? 8D BE");
    const auto at = c.Find(kUpxMagic, 0, kUpxHeaderSearch);
    // The 4-byte magic is followed by the header version and then the format. Both have to be
    // readable for the pack header to count.
    const auto version = at ? c.reader().Try<uint8_t>(*at + 4) : std::nullopt;
    const auto format = at ? c.reader().Try<uint8_t>(*at + 5) : std::nullopt;
    if (version && format) {
        std::string seen = "UPX pack header \"UPX!\": header version " + FormatUDec64(*version) + ", format " +
                           FormatUDec64(*format);
        for (const UpxFormat& f : kUpxFormats)
            if (f.id == *format) {
                m.variant = f.name;
                seen += std::string(" (") + f.name + ")";
            }
        // Goes in front of the section and entry evidence, as it is the strongest sign and the one
        // the variant comes from.
        m.evidence.insert(m.evidence.begin(), Evidence{Trait::kHeaderRecord, seen, *at});
        // The program's version ("4.02") ends right before the header, after a zero byte.
        if (*at >= 2 && c.reader().Try<uint8_t>(*at - 1) == uint8_t{0}) {
            // With "UPX!" at 0x3E0, the zero byte is at 0x3DF, which becomes `end`. For "4.02" the
            // loop moves `start` back over four characters to 0x3DB and stops at the first byte
            // that is neither a digit nor a dot. `end` itself is not part of the text.
            const uint64_t end = *at - 1;
            uint64_t start = end;
            for (; start > 0 && end - start < kUpxVersionChars; --start) {
                // Looks at the byte before `start`, so `start` remains on the first accepted
                // character when the loop breaks. The loop condition keeps start - 1 from wrapping
                // at the beginning of the file.
                const auto byte = c.reader().Try<uint8_t>(start - 1);
                if (!byte || !((*byte >= '0' && *byte <= '9') || *byte == '.')) break;
            }
            const std::string text = c.TextAt(start, end - start);
            // Digits without a dot, or no characters at all, are not taken as a version.
            if (text.find('.') != std::string::npos) m.version = text;
        }
    }
    return Fired(std::move(m));
}

// ---- Self-extractors -----------------------------------------------------------

constexpr std::string_view k7zSignature = "7z\xBC\xAF\x27\x1C";
constexpr std::string_view k7zSfxConfig = ";!@Install@!UTF-8!";
constexpr std::string_view k7zSfxConfigEnd = ";!@InstallEnd@!";
// The `sv` suffix is needed because the signature ends in a zero byte. Taken as a C string it
// would stop after "Rar!\x1A\x07", and those 6 bytes begin a RAR 5.0 archive too.
constexpr std::string_view kRar4Signature = "Rar!\x1A\x07\x00"sv;
constexpr std::string_view kRar5Signature = "Rar!\x1A\x07\x01\x00"sv;

Evidence OverlayEvidence(const Context& c, uint64_t offset, size_t length, std::string_view what) {
    std::string shown;
    // Bytes that cannot be read show as empty brackets instead of stopping the rule. The cast to
    // uint8_t matters where char is signed: 0xBC would otherwise be negative before it is split
    // into digits.
    for (char byte : c.reader().TryBytes(offset, length).value_or(""sv)) shown += Context::HexPair(static_cast<uint8_t>(byte)) + " ";
    if (!shown.empty()) shown.pop_back();
    return {Trait::kOverlayBytes, std::string(what) + " (" + shown + ")", offset};
}

bool StartsWith(const Context& c, uint64_t offset, std::string_view magic) {
    // A magic that would run past the end of the file counts as no match.
    const auto bytes = c.reader().TryBytes(offset, magic.size());
    return bytes && *bytes == magic;
}

// Accepts an overlay that starts with the archive itself, or with an SFX configuration followed by
// the archive. The configuration is enough for a match; the archive adds the format version as the
// variant.
std::optional<Match> Check7zSfx(const Context& c) {
    if (!c.overlay()) return std::nullopt;
    Match m;
    // Where the archive is expected: the overlay's start, or the first byte after the
    // configuration once one is found.
    uint64_t archive = *c.overlay();
    if (StartsWith(c, archive, k7zSfxConfig)) {
        m.evidence.push_back(StringEvidence(c, archive, k7zSfxConfig.size(), "(SFX configuration) "));
        const auto end = c.Find(k7zSfxConfigEnd, archive);
        // The configuration has no end mark, so the archive cannot be located; the match rests on
        // the configuration alone.
        if (!end) return m;
        archive = *end + k7zSfxConfigEnd.size();
    }
    // With a configuration in `m` this is still a match; without one, `m` is empty and Fired
    // returns nothing.
    if (!StartsWith(c, archive, k7zSignature)) return Fired(std::move(m));
    // The version is the two bytes after the 6-byte signature: 00 04 gives "7z archive format
    // 0.4".
    const auto major = c.reader().Try<uint8_t>(archive + k7zSignature.size());
    const auto minor = c.reader().Try<uint8_t>(archive + k7zSignature.size() + 1);
    if (!major || !minor) return Fired(std::move(m));
    m.evidence.push_back(OverlayEvidence(c, archive, k7zSignature.size() + 2, "7z signature and format version"));
    m.variant = "7z archive format " + FormatUDec64(*major) + "." + FormatUDec64(*minor);
    return m;
}

std::optional<Match> CheckRarSfx(const Context& c) {
    if (!c.overlay()) return std::nullopt;
    Match m;
    // The two signatures share their first 6 bytes and part at the seventh, 01 here and 00 in the
    // older form, so an overlay cannot match both. Just the overlay's first bytes are tested, not
    // an archive further in.
    if (StartsWith(c, *c.overlay(), kRar5Signature)) {
        m.variant = "RAR 5.0 archive";
        m.evidence.push_back(OverlayEvidence(c, *c.overlay(), kRar5Signature.size(), "RAR 5.0 signature"));
    } else if (StartsWith(c, *c.overlay(), kRar4Signature)) {
        m.variant = "RAR 1.5 archive";
        m.evidence.push_back(OverlayEvidence(c, *c.overlay(), kRar4Signature.size(), "RAR 1.5 signature"));
    } else {
        return std::nullopt;
    }
    return m;
}

// ---- Delphi and C++Builder -----------------------------------------------------

std::optional<Match> CheckDelphi(const Context& c) {
    // One of the names is enough. The file is searched as plain bytes, not by walking its resource
    // directory. CheckGnuLd looks for the same names and gives way when it finds one, so a change
    // to kDelphiResources affects both rules.
    Match m;
    for (std::string_view name : kDelphiResources)
        if (const auto at = c.FindUtf16(name))
            m.evidence.push_back({Trait::kString, "resource name \"" + std::string(name) + "\" in UTF-16LE", *at});
    return Fired(std::move(m));
}

// ---- The table -----------------------------------------------------------------

struct Rule {
    // The short identifier given in the report beside the name; `source` is reported as it is
    // written.
    const char* rule;
    const char* kind;
    const char* name;
    const char* source;
    // A plain function pointer, so a check keeps no state of its own and gets what it needs from
    // the Context. An empty result means no match; a ReportError it throws counts the same in
    // Identify.
    std::optional<Match> (*check)(const Context&);
};

// Detections are listed in the order of this table. A match does not end the search, so one file
// can appear as compiler, packer and installer at once.
constexpr Rule kRules[] = {
    {"msvc", "compiler", "Microsoft Visual C++",
     "Rich header written by link.exe (tool product and build per object); optional header MajorLinkerVersion/"
     "MinorLinkerVersion (Microsoft Learn: PE Format; Visual Studio version and toolset numbers)",
     CheckMsvc},
    {"gcc", "compiler", "MinGW-w64 GCC",
     "GCC's identification string \"GCC: (<package>) <version>\" (GCC manual: -fno-ident); the mingw-w64 CRT's "
     "\"Mingw-w64 runtime failure:\" message (mingw-w64-crt/crt/pseudo-reloc.c)",
     CheckGcc},
    {"gnu_ld", "linker", "GNU ld",
     "GNU binutils ld writes its own version into MajorLinkerVersion/MinorLinkerVersion (bfd/peXXigen.c)", CheckGnuLd},
    {"lld", "linker", "LLVM lld",
     "LLVM lld-link writes linker version 14.0 and no Rich header (lld/COFF/Writer.cpp)", CheckLld},
    {"go", "compiler", "Go",
     "Go build information record \"\\xff Go buildinf:\" with the toolchain version (Go source: "
     "src/debug/buildinfo/buildinfo.go)",
     CheckGo},
    {"rust", "compiler", "Rust",
     "rustc names its standard library's sources /rustc/<commit>/ in panic locations (The rustc book: "
     "--remap-path-prefix; rust-src)",
     CheckRust},
    {"dotnet", "language runtime", ".NET",
     "CLI header in the COM descriptor directory and the metadata root's version string (ECMA-335, II.25.3.3 and "
     "II.24.2.1)",
     CheckDotNet},
    {"confuserex", ".NET obfuscator", "ConfuserEx",
     "the attribute type ConfusedByAttribute that ConfuserEx adds to the module it protects, with the text "
     "\"ConfuserEx v<version>\" (ConfuserEx source: Confuser.Core/ConfuserEngine.cs)",
     CheckObfuscator<kConfuserExMarkers>},
    {"dotfuscator", ".NET obfuscator", "Dotfuscator",
     "the attribute type DotfuscatorAttribute that Dotfuscator adds to the assemblies it processes (PreEmptive "
     "Dotfuscator user guide: the Dotfuscator attribute)",
     CheckObfuscator<kDotfuscatorMarkers>},
    {"smartassembly", ".NET obfuscator", "SmartAssembly",
     "the attribute type SmartAssembly.Attributes.PoweredByAttribute, with the text \"Powered by SmartAssembly "
     "<version>\" (Redgate SmartAssembly documentation)",
     CheckObfuscator<kSmartAssemblyMarkers>},
    {"babel", ".NET obfuscator", "Babel Obfuscator",
     "the attribute types BabelObfuscatorAttribute and BabelAttribute that Babel Obfuscator adds (babelfor.NET "
     "user's guide)",
     CheckObfuscator<kBabelMarkers>},
    {"crypto_obfuscator", ".NET obfuscator", "Crypto Obfuscator",
     "the attribute type CryptoObfuscator.ProtectedWithCryptoObfuscatorAttribute (LogicNP Crypto Obfuscator "
     "documentation)",
     CheckObfuscator<kCryptoObfuscatorMarkers>},
    {"xenocode", ".NET obfuscator", "Xenocode Postbuild",
     "the attribute type Xenocode.Client.Attributes.AssemblyAttributes.ProcessedByXenocode (Xenocode Postbuild "
     "documentation)",
     CheckObfuscator<kXenocodeMarkers>},
    {"goliath", ".NET obfuscator", "Goliath .NET Obfuscator",
     "the attribute type ObfuscatedByGoliath (Cyberware Goliath .NET Obfuscator documentation)",
     CheckObfuscator<kGoliathMarkers>},
    {"yano", ".NET obfuscator", "Yano",
     "the attribute type YanoAttribute that Yano adds to the assemblies it processes (Yano .NET obfuscator "
     "documentation)",
     CheckObfuscator<kYanoMarkers>},
    {"nsis", "installer", "NSIS",
     "NSIS first header: flags, 0xDEADBEEF, \"NullsoftInst\" (NSIS source: Source/exehead/fileform.h); the stub's "
     "manifest description \"Nullsoft Install System v<version>\"; the stub's \"NSIS Error\" text in UTF-16LE in "
     "Unicode builds",
     CheckNsis},
    {"inno_setup", "installer", "Inno Setup",
     "Inno Setup loader offset table ID \"rDlPtS\" and setup data ID \"Inno Setup Setup Data (<version>)\", \" (u)\" "
     "for Unicode (Inno Setup source: Projects/Src/Struct.pas, SetupLdr)",
     CheckInno},
    {"upx", "packer", "UPX",
     "UPX pack header \"UPX!\" with header version, format, method and level after the program's version text; "
     "sections UPX0/UPX1; 32-bit stub entry pushad; mov esi (UPX source: src/packhead.cpp, src/conf.h, src/p_w32pe)",
     CheckUpx},
    {"mpress", "packer", "MPRESS", "MPRESS packed sections .MPRESS1 and .MPRESS2 (MATCODE MPRESS documentation)",
     CheckMpress},
    {"aspack", "packer", "ASPack",
     "ASPack's sections .aspack and .adata; its 32-bit loader's entry pushad; call $+8 (ASPack Software "
     "documentation)",
     CheckAspack},
    {"pecompact", "packer", "PECompact",
     "PECompact's sections PEC2, PEC2TO, PEC2MO; its loader's entry mov eax, imm32; push eax; push fs:[0] "
     "(Bitsum PECompact documentation)",
     CheckPeCompact},
    {"themida", "protector", "Themida/WinLicense",
     "sections .themida and .winlice of protected files (Oreans Technologies: Themida/WinLicense help)", CheckThemida},
    {"vmprotect", "protector", "VMProtect",
     "the protection's sections .vmp0, .vmp1, .vmp2 (VMProtect Software: user manual, default section names)",
     CheckVmProtect},
    {"sfx_7zip", "self-extractor", "7-Zip SFX",
     "a 7z archive (signature 37 7A BC AF 27 1C and format version) or the SFX configuration \";!@Install@!UTF-8!\" "
     "at the start of the overlay (7-Zip: DOC/7zFormat.txt, the SFX modules' documentation)",
     Check7zSfx},
    {"sfx_winrar", "self-extractor", "WinRAR SFX",
     "a RAR archive at the start of the overlay: 52 61 72 21 1A 07 00 (RAR 1.5) or 52 61 72 21 1A 07 01 00 (RAR "
     "5.0) (RARLAB: RAR 5.0 archive format)",
     CheckRarSfx},
    {"wix_burn", "installer", "WiX Burn bundle",
     "the bundle's section .wixburn (WiX Toolset: Burn engine, src/burn/engine/section.cpp)", CheckWixBurn},
    {"delphi", "compiler", "Delphi/C++Builder",
     "the RCDATA resources DVCLAL and PACKAGEINFO that Delphi and C++Builder link into programs (Embarcadero "
     "RAD Studio documentation: package information)",
     CheckDelphi},
};

// ---- The overlay ---------------------------------------------------------------

struct OverlayFormat {
    // Zero in every row but that of NSIS, whose signature comes after the 4 bytes of flags.
    uint64_t at;  // offset of the magic from the overlay's start
    std::string_view magic;
    const char* format;
};
// TypeOverlay takes the first row that matches. The `sv` suffix keeps the zero bytes of the CAB
// magic, which a C string would cut to "MSCF". The RAR row stops before the byte that separates
// the two formats and so covers both.
constexpr OverlayFormat kOverlayFormats[] = {
    {kNsisSignatureOffset, kNsisSignature, "NSIS data"},
    {0, "Inno Setup Setup Data ("sv, "Inno Setup data"},
    {0, "zlb\x1A"sv, "Inno Setup data"},
    {0, k7zSignature, "7z archive"},
    {0, k7zSfxConfig, "7-Zip SFX configuration"},
    {0, "PK\x03\x04"sv, "ZIP archive"},
    {0, "PK\x05\x06"sv, "ZIP archive"},
    {0, "MSCF\0\0\0\0"sv, "CAB archive"},
    {0, "Rar!\x1A\x07"sv, "RAR archive"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "OLE compound file (MSI)"},
    {0, "MZ"sv, "PE file"},
};
constexpr uint64_t kOverlayBytesShown = 16;

// `start` must not lie past the end of the file, or the size would wrap. The structures named by
// the headers are tried first, as an exact offset says more than a few magic bytes. If nothing
// fits, the format stays unset while the offset, size and first bytes are still reported.
OverlayType TypeOverlay(const Context& c, uint64_t start) {
    OverlayType overlay;
    overlay.offset = start;
    overlay.size = c.reader().size() - start;
    // The minimum keeps the request inside the file, which is what allows the result to be used
    // without a test.
    const std::string_view head = *c.reader().TryBytes(start, std::min(overlay.size, kOverlayBytesShown));
    // Written without spaces, unlike the byte evidence of the rules: 16 bytes give 32 digits.
    for (char byte : head) overlay.first_bytes += Context::HexPair(static_cast<uint8_t>(byte));
    // The certificate table's slot holds a file offset, not an RVA.
    const DataDirectory certificates = c.file().headers.Directory(kDirSecurity);
    // Zero means the file has no certificate table, so it must not be compared as an offset.
    if (certificates.VirtualAddress != 0 && certificates.VirtualAddress == start) {
        overlay.format = "Authenticode signature (certificate table)";
        return overlay;
    }
    // This header field is a file offset as well, so it compares directly with the overlay's
    // start.
    if (c.file().headers.File().PointerToSymbolTable == start) {
        overlay.format = "COFF symbol table";
        return overlay;
    }
    // Each magic is tested at its fixed place, so "NSIS data" needs the header right at the start,
    // while CheckNsis also finds it further in.
    for (const OverlayFormat& f : kOverlayFormats)
        if (StartsWith(c, start + f.at, f.magic)) {
            overlay.format = f.format;
            break;
        }
    return overlay;
}

}  // namespace

// These texts go into the report as they are, so changing one changes the output. There is no
// default label, which lets a compiler point out an enumerator that has no case; the empty text
// after the switch covers other values.
const char* TraitText(Trait trait) {
    switch (trait) {
        case Trait::kRichEntry: return "rich_entry";
        case Trait::kHeaderRecord: return "header_record";
        case Trait::kSectionName: return "section_name";
        case Trait::kEntryPointBytes: return "entry_point_bytes";
        case Trait::kString: return "string";
        case Trait::kOverlayBytes: return "overlay_bytes";
        case Trait::kMetadataRecord: return "metadata_record";
    }
    return "";
}

Identification Identify(const PeFileState& file) {
    // Built once for all the rules and outside the try block below: an error raised here reaches
    // the caller.
    const Context context(file);
    Identification result;
    for (const Rule& rule : kRules) {
        std::optional<Match> match;
        // The try block surrounds a single rule, so a broken structure costs that rule's result
        // and the others still run. Exceptions that are not a ReportError pass through to the
        // caller.
        try {
            match = rule.check(context);
        } catch (const ReportError&) {
            continue;  // a structure the rule needs is malformed or lies outside the file
        }
        if (!match) continue;
        // The match is moved from, which is fine because the next pass starts with a new one.
        result.detections.push_back(Detection{rule.kind, rule.name, rule.rule, rule.source, std::move(match->version),
                                              std::move(match->variant), std::move(match->evidence)});
    }
    // Done whether or not a rule matched, so a file without detections still has its overlay
    // described.
    if (const auto start = context.overlay()) result.overlay = TypeOverlay(context, *start);
    return result;
}

}  // namespace tarnwick
