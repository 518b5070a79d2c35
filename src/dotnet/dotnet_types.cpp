// Interface "DotNetTypes": the TypeDef rows, paged, each with its fields and
// methods: flags spelled out, signatures decoded, method bodies located.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>

#include "clr/clr_signature.h"
#include "clr/clr_types.h"
#include "dotnet/dotnet_common.h"
#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "text/flag_texts.h"

namespace tarnwick {
namespace {

using namespace clr;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build .NET types response",
    "Unknown error, failed to parse the .NET types",
};

// Settings wider than one bit, compared as whole values under these masks. The remaining type
// flags are tested bit by bit.
constexpr uint32_t kVisibilityMask = 0x7;
constexpr uint32_t kLayoutMask = 0x18;
constexpr uint32_t kStringFormatMask = 0x30000;
// Visibility has an entry for each of its eight values, zero included, so a type is described by
// exactly one of them. Layout 0 and string format 0 have no entry and add no text. Flags 0x100101
// split into 0x1, 0x100 and 0x100000: Public, Sealed and BeforeFieldInit.
constexpr FlagText kTypeFlags[] = {
    {kVisibilityMask, 0x0, "NotPublic; "},          {kVisibilityMask, 0x1, "Public; "},
    {kVisibilityMask, 0x2, "NestedPublic; "},       {kVisibilityMask, 0x3, "NestedPrivate; "},
    {kVisibilityMask, 0x4, "NestedFamily; "},       {kVisibilityMask, 0x5, "NestedAssembly; "},
    {kVisibilityMask, 0x6, "NestedFamANDAssem; "},  {kVisibilityMask, 0x7, "NestedFamORAssem; "},
    {kLayoutMask, 0x08, "SequentialLayout; "},      {kLayoutMask, 0x10, "ExplicitLayout; "},
    Bit(0x20, "Interface; "),                        Bit(0x80, "Abstract; "),
    Bit(0x100, "Sealed; "),                          Bit(0x400, "SpecialName; "),
    Bit(0x800, "RTSpecialName; "),                   Bit(0x1000, "Import; "),
    Bit(0x2000, "Serializable; "),                   Bit(0x4000, "WindowsRuntime; "),
    {kStringFormatMask, 0x10000, "UnicodeClass; "}, {kStringFormatMask, 0x20000, "AutoClass; "},
    {kStringFormatMask, 0x30000, "CustomFormatClass; "},
    Bit(0x40000, "HasSecurity; "),                   Bit(0x100000, "BeforeFieldInit; "),
};

// Methods and fields encode their access in the same three low bits, so both tables below use this
// mask.
constexpr uint32_t kAccessMask = 0x7;
// An instance constructor commonly has 0x1886, which splits into 0x6, 0x80, 0x800 and 0x1000:
// Public, HideBySig, SpecialName and RTSpecialName.
constexpr FlagText kMethodFlags[] = {
    {kAccessMask, 0x0, "CompilerControlled; "}, {kAccessMask, 0x1, "Private; "}, {kAccessMask, 0x2, "FamANDAssem; "},
    {kAccessMask, 0x3, "Assembly; "},           {kAccessMask, 0x4, "Family; "},  {kAccessMask, 0x5, "FamORAssem; "},
    {kAccessMask, 0x6, "Public; "},             Bit(0x8, "UnmanagedExport; "), Bit(0x10, "Static; "),
    Bit(0x20, "Final; "),                       Bit(0x40, "Virtual; "),         Bit(0x80, "HideBySig; "),
    Bit(0x100, "NewSlot; "),                    Bit(0x200, "Strict; "),         Bit(0x400, "Abstract; "),
    Bit(0x800, "SpecialName; "),                Bit(0x1000, "RTSpecialName; "), Bit(0x2000, "PinvokeImpl; "),
    Bit(0x4000, "HasSecurity; "),               Bit(0x8000, "RequireSecObject; "),
};

constexpr uint32_t kCodeTypeMask = 0x3;
// Code type 0 has a text of its own, so the common value 0 reads as IL and not as None.
constexpr FlagText kMethodImplFlags[] = {
    {kCodeTypeMask, 0x0, "IL; "},          {kCodeTypeMask, 0x1, "Native; "},  {kCodeTypeMask, 0x2, "OPTIL; "},
    {kCodeTypeMask, 0x3, "Runtime; "},     Bit(0x4, "Unmanaged; "),          Bit(0x8, "NoInlining; "),
    Bit(0x10, "ForwardRef; "),             Bit(0x20, "Synchronized; "),       Bit(0x40, "NoOptimization; "),
    Bit(0x80, "PreserveSig; "),            Bit(0x100, "AggressiveInlining; "), Bit(0x1000, "InternalCall; "),
};

// Above the access bits, the same bit can mean something else than for a method: 0x20 is InitOnly
// here but Final there, so the two tables can't be swapped. A public static readonly field has
// 0x36, from 0x6, 0x10 and 0x20.
constexpr FlagText kFieldFlags[] = {
    {kAccessMask, 0x0, "CompilerControlled; "}, {kAccessMask, 0x1, "Private; "}, {kAccessMask, 0x2, "FamANDAssem; "},
    {kAccessMask, 0x3, "Assembly; "},           {kAccessMask, 0x4, "Family; "},  {kAccessMask, 0x5, "FamORAssem; "},
    {kAccessMask, 0x6, "Public; "},             Bit(0x10, "Static; "),          Bit(0x20, "InitOnly; "),
    Bit(0x40, "Literal; "),                     Bit(0x80, "NotSerialized; "),   Bit(0x100, "HasFieldRVA; "),
    Bit(0x200, "SpecialName; "),                Bit(0x400, "RTSpecialName; "),  Bit(0x1000, "HasFieldMarshal; "),
    Bit(0x2000, "PinvokeImpl; "),               Bit(0x8000, "HasDefault; "),
};

// The spelled-out text of each flags value, made once per distinct value
// (a large assembly repeats a few dozen values over its many methods).
class FlagDescriptions {
public:
    // Keeps a view of the table, not a copy, so the table must outlive the object; the constexpr
    // tables above do.
    explicit FlagDescriptions(std::span<const FlagText> table) : table_(table) {}
    // Joins the texts only when the value is first met. The returned reference stays valid while
    // later values are added, because an unordered_map does not move its elements when it
    // rehashes.
    const std::string& Of(uint32_t value) {
        auto found = texts_.find(value);
        if (found == texts_.end()) found = texts_.emplace(value, JoinFlagTexts(value, table_, "None")).first;
        return found->second;
    }

private:
    std::span<const FlagText> table_;
    // The key is the flags value alone, so an object must serve a single table: 0x20 would
    // otherwise return the text of whichever kind was asked for first.
    std::unordered_map<uint32_t, std::string> texts_;
};

// The two caches come from the caller, so texts made for one type's methods are reused for the
// methods of the following types.
void AddMethod(JsonWriter& out, const MethodRecord& m, FlagDescriptions& flags, FlagDescriptions& impl_flags) {
    out.BeginObject();
    out.AddHexDec("token", Token(kMethodDef, m.row));
    out.AddString("name", m.name);
    out.AddString("signature", m.signature);
    out.AddHexDecDesc("flags", m.flags, flags.Of(m.flags));
    out.AddHexDecDesc("impl_flags", m.impl_flags, impl_flags.Of(m.impl_flags));
    out.AddHexDec("rva", m.rva);
    // Two things can be missing: the body itself, or the file offset of a body that has an
    // address. Both reach ShownOffset as an empty optional, and the "body" text below tells them
    // apart.
    out.AddHexDec("body_offset", ShownOffset(m.body ? m.body->file_offset : std::nullopt));
    // Tested in this order because the offset can be read only once a body is known to exist. The
    // format is given only for a body located in the file.
    out.AddString("body", !m.body ? "none" : m.body->file_offset ? m.body->format : "outside the file");
    // 0 stands both for a method without a body and for a body whose code size is not known.
    out.AddUnsigned("code_size", m.body && m.body->code_size ? *m.body->code_size : 0);
    out.EndObject();
}

// About what a reply of `returned` types takes: the members shared out
// evenly over the types, each type, field and method at a little more than
// its mean in the reply of a large class library (mscorlib: 390, 185 and
// 430 bytes). The writer's buffer is reserved from it up front, so that a
// large reply is written without being moved as it grows.
constexpr uint64_t kBytesPerType = 400, kBytesPerField = 200, kBytesPerMethod = 450;
// With 1000 types, 5000 fields and 8000 methods the members take 4600000 bytes, or 4600 per type;
// with 400 for the type itself, a page of 100 types is put at 500000 bytes.
size_t ExpectedReplyBytes(const Metadata& md, uint32_t returned) {
    // Also guards the division below: a page that returns a type implies at least one TypeDef row.
    if (returned == 0) return 0;
    // The 64-bit constants make the products 64-bit. A full table of 16777215 methods at 450 bytes
    // would not fit in 32 bits.
    const uint64_t members = md.Rows(kField) * kBytesPerField + md.Rows(kMethodDef) * kBytesPerMethod;
    return static_cast<size_t>(returned * (kBytesPerType + members / md.Rows(kTypeDef)));
}

}  // namespace

HandlerResult HandleDotNetTypes(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        const std::optional<Metadata> md = Metadata::Read(file.headers);
        if (!md) return AddNoClrHeader(result, "dotnet_types");
        const Page page = PageOf(params);
        const TypeNames names(*md);
        const uint32_t rows = md->Rows(kTypeDef);
        result.BeginObject("dotnet_types");
        // The start is compared first because rows - page.start is unsigned and would wrap for a
        // page beyond the end. With 120 rows, start 100 and count 50 give 20. The number is worked
        // out ahead because AddPage writes it before any type is visited, so it has to agree with
        // what VisitTypes delivers for the same page.
        const uint32_t returned = page.start >= rows ? 0 : std::min(page.count, rows - page.start);
        AddPage(result, "type_count", rows, page, returned);
        // Has to come before the first type is written, or the buffer would already be growing.
        result.Reserve(ExpectedReplyBytes(*md, returned));
        // Declared outside the visitor so that they last for the whole reply, with one object for
        // each flag table.
        FlagDescriptions type_flags(kTypeFlags), field_flags(kFieldFlags), method_flags(kMethodFlags),
            impl_flags(kMethodImplFlags);
        result.BeginArray("types");
        // Each type is written from the callback as it is visited, without first collecting the
        // page in a vector. The visitor takes a 1-based row, hence first_row().
        VisitTypes(file.headers, *md, names, page.first_row(), page.count, [&](const TypeRecord& type) {
            result.BeginObject();
            result.AddHexDec("token", Token(kTypeDef, type.row));
            result.AddString("namespace", type.name_space);
            result.AddString("name", type.name);
            result.AddString("full_name", type.full_name);
            result.AddHexDecDesc("flags", type.flags, type_flags.Of(type.flags));
            result.AddString("extends", type.extends);
            // An enclosing row of 0 means the type is not nested; the token is then 0 and not
            // 0x02000000, which would look like a TypeDef token.
            result.AddHexDec("enclosing_token", type.enclosing ? Token(kTypeDef, type.enclosing) : 0);
            // Paging applies to types only: a type on the page brings all the fields and methods
            // its record holds, so these counts equal the lengths of the arrays.
            result.AddUnsigned("field_count", type.fields.size());
            result.BeginArray("fields");
            for (const FieldRecord& f : type.fields) {
                result.BeginObject();
                result.AddHexDec("token", Token(kField, f.row));
                result.AddString("name", f.name);
                result.AddString("type", f.signature);
                result.AddHexDecDesc("flags", f.flags, field_flags.Of(f.flags));
                result.EndObject();
            }
            result.EndArray();
            result.AddUnsigned("method_count", type.methods.size());
            result.BeginArray("methods");
            // Method and implementation flags are separate values with separate tables, so each
            // goes with its own cache, in the order AddMethod expects; swapped arguments would
            // still compile.
            for (const MethodRecord& m : type.methods) AddMethod(result, m, method_flags, impl_flags);
            result.EndArray();
            result.EndObject();
        });
        result.EndArray();
        result.EndObject();
        result.AddString("message", ".NET types listed successfully");
    });
}

}  // namespace tarnwick
