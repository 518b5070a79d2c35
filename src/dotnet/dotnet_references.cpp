// Interface "DotNetReferences": what an assembly names outside itself, each
// list paged alike: TypeRefs with their resolution scope, MemberRefs with
// their parent and decoded signature, and the P/Invoke entries (ImplMap).
#include <string>

#include "clr/clr_references.h"
#include "clr/clr_signature.h"
#include "dotnet/dotnet_common.h"
#include "frame/handler_frame.h"
#include "text/flag_texts.h"

namespace tarnwick {
namespace {

using namespace clr;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build .NET references response",
    "Unknown error, failed to parse the .NET references",
};

// These masks cover settings wider than one bit, whose value has to be compared as a whole: 0x0006
// is CharSetAuto, although it also contains the bits of CharSetAnsi and CharSetUnicode.
constexpr uint32_t kCharSetMask = 0x0006;
constexpr uint32_t kBestFitMask = 0x0030;
constexpr uint32_t kCallConvMask = 0x0700;
constexpr uint32_t kThrowOnUnmappableMask = 0x3000;
// A setting whose value is zero has no entry and so adds no text. Flags 0x0342 split into 0x0300,
// 0x0040 and 0x0002, which name CallConvStdcall, SupportsLastError and CharSetAnsi.
constexpr FlagText kPInvokeFlags[] = {
    Bit(0x0001, "NoMangle; "),
    {kCharSetMask, 0x0002, "CharSetAnsi; "},
    {kCharSetMask, 0x0004, "CharSetUnicode; "},
    {kCharSetMask, 0x0006, "CharSetAuto; "},
    {kBestFitMask, 0x0010, "BestFitEnabled; "},
    {kBestFitMask, 0x0020, "BestFitDisabled; "},
    Bit(0x0040, "SupportsLastError; "),
    {kCallConvMask, 0x0100, "CallConvWinapi; "},
    {kCallConvMask, 0x0200, "CallConvCdecl; "},
    {kCallConvMask, 0x0300, "CallConvStdcall; "},
    {kCallConvMask, 0x0400, "CallConvThiscall; "},
    {kCallConvMask, 0x0500, "CallConvFastcall; "},
    {kThrowOnUnmappableMask, 0x1000, "ThrowOnUnmappableCharEnabled; "},
    {kThrowOnUnmappableMask, 0x2000, "ThrowOnUnmappableCharDisabled; "},
};

// "<stem>_token", "<stem>_table" and "<stem>" (the name) of a row a coded index names.
void AddNamedRow(JsonWriter& out, const std::string& stem, const NamedRow& named) {
    // Row 0 is the null reference of a coded index. Token and table are blanked for it, because
    // Token(table, 0) would look like a real token with only its top byte set.
    const bool present = named.row.row != 0;
    out.AddHexDec(stem + "_token", present ? Token(named.row.table, named.row.row) : 0);
    out.AddString(stem + "_table", present ? TableName(named.row.table) : "");
    out.AddString(stem, named.name);
}

// "<stem>_count", "<stem>_returned" and the list "<stem>s" of one paged table.
template <typename Record, typename AddOne>
void AddList(JsonWriter& out, const std::string& stem, uint32_t total, const std::vector<Record>& records,
             AddOne&& add_one) {
    // The count is the size of the whole table and the returned value is what this page holds, so
    // a caller can tell whether to ask for more. add_one writes the members of one record into the
    // same writer, between the object's begin and end, and must leave that object open.
    out.AddUnsigned(stem + "_count", total);
    out.AddUnsigned(stem + "_returned", records.size());
    const std::string key = stem + "s";
    out.BeginArray(key);
    for (const Record& record : records) {
        out.BeginObject();
        add_one(record);
        out.EndObject();
    }
    out.EndArray();
}

}  // namespace

HandlerResult HandleDotNetReferences(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        const std::optional<Metadata> md = Metadata::Read(file.headers);
        // AddNoClrHeader returns void like the rest of the lambda, so a file without a CLR header
        // still gives a reply whose ok is true.
        if (!md) return AddNoClrHeader(result, "dotnet_references");
        const Page page = PageOf(params);
        // Built once and lent to the three readers below, which all need type names.
        const TypeNames names(*md);
        // The one page applies to each table separately, and the readers take 1-based rows: start
        // 100 with count 50 asks for rows 101 to 150 of TypeRef, of MemberRef and of ImplMap. The
        // three reads come before any member is written.
        const auto type_refs = ReadTypeRefs(*md, names, page.first_row(), page.count);
        const auto member_refs = ReadMemberRefs(*md, names, page.first_row(), page.count);
        const auto pinvokes = ReadImplMaps(*md, names, page.first_row(), page.count);
        result.BeginObject("dotnet_references");
        // Written once because the lists share it. AddPage does not fit here, since each list has
        // a total of its own.
        result.AddUnsigned("start", page.start);
        AddList(result, "type_ref", md->Rows(kTypeRef), type_refs, [&](const TypeRefRecord& r) {
            // The record carries its own row number, so the token stays right on later pages:
            // TypeRef is table 0x01, and its row 5 gives 0x01000005.
            result.AddHexDec("token", Token(kTypeRef, r.row));
            result.AddString("namespace", r.name_space);
            result.AddString("name", r.name);
            result.AddString("full_name", r.full_name);
            AddNamedRow(result, "scope", r.scope);
        });
        AddList(result, "member_ref", md->Rows(kMemberRef), member_refs, [&](const MemberRefRecord& r) {
            result.AddHexDec("token", Token(kMemberRef, r.row));
            // MemberRef rows name fields as well as methods, so a reader of the reply needs the
            // kind to interpret the signature.
            result.AddString("kind", r.field ? "field" : "method");
            result.AddString("name", r.name);
            result.AddString("signature", r.signature);
            AddNamedRow(result, "parent", r.parent);
        });
        AddList(result, "pinvoke", md->Rows(kImplMap), pinvokes, [&](const ImplMapRecord& r) {
            result.AddHexDec("token", Token(kImplMap, r.row));
            result.AddString("dll", r.module.name);
            result.AddString("function", r.function);
            result.AddHexDecDesc("flags", r.flags, JoinFlagTexts(r.flags, kPInvokeFlags, "None"));
            AddNamedRow(result, "member", r.member);
            result.AddString("signature", r.signature);
            // The import scope of an ImplMap row is a plain index into ModuleRef, not a coded
            // index, so the table is fixed here and AddNamedRow is not used.
            result.AddHexDec("module_ref_token", Token(kModuleRef, r.module.row.row));
        });
        result.EndObject();
        // Added after the inner object is closed, which makes it a sibling of "dotnet_references"
        // in the result object that FileReport opened.
        result.AddString("message", ".NET references listed successfully");
    });
}

}  // namespace tarnwick
