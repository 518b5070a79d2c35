// Interface "DotNet": the CLR header, the metadata root and its streams, the
// row count of every table, the Module, the Assembly, its AssemblyRefs and
// ModuleRefs, and the TypeRef hash, MVID and type library GUID.
#include <string>

#include "clr/clr_assembly.h"
#include "clr/clr_metadata.h"
#include "dotnet/dotnet_common.h"
#include "frame/handler_frame.h"
#include "platform/digest.h"
#include "text/flag_texts.h"
#include "text/numbers.h"

namespace tarnwick {
namespace {

using namespace clr;

// Reports the .NET metadata of the opened file as one JSON object. The handler at the end reads
// the metadata and then the records built on it, and passes them to the small writers above it,
// which turn one record each into JSON and do no parsing. Optional records are the thread through
// the code: a missing one is shown by a present flag, an empty string or an empty array. A file
// without a CLR header takes a separate short reply.
constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build .NET metadata response",
    "Unknown error, failed to parse the .NET metadata",
};

// Independent bits, so several of these texts can apply to one value. Each text brings its own ";
// " to stay apart from the next.
constexpr FlagText kClrFlags[] = {
    Bit(kComIlOnly, "COMIMAGE_FLAGS_ILONLY (IL only); "),
    Bit(kCom32BitRequired, "COMIMAGE_FLAGS_32BITREQUIRED (32-bit required); "),
    Bit(kComIlLibrary, "COMIMAGE_FLAGS_IL_LIBRARY (IL library); "),
    Bit(kComStrongNameSigned, "COMIMAGE_FLAGS_STRONGNAMESIGNED (strong-name signed); "),
    Bit(kComNativeEntryPoint, "COMIMAGE_FLAGS_NATIVE_ENTRYPOINT (native entry point); "),
    Bit(kComTrackDebugData, "COMIMAGE_FLAGS_TRACKDEBUGDATA (track debug data); "),
    Bit(kCom32BitPreferred, "COMIMAGE_FLAGS_32BITPREFERRED (32-bit preferred); "),
};

// The processor architecture is a three-bit number within the flags, not three separate flags, so
// it has to be masked out and compared as a whole.
constexpr uint32_t kProcessorMask = 0x0070;
// Entries with a mask and a value are fields, the Bit entries single flags. 0x0030 contains the
// bits of 0x0010 and 0x0020, so testing bits one by one would name three architectures for an IA64
// assembly. The content type under 0x0E00 follows the same pattern. The table serves both the
// assembly and its references.
constexpr FlagText kAssemblyFlags[] = {
    Bit(kAssemblyPublicKey, "PublicKey (full public key); "),
    {kProcessorMask, 0x0010, "PA_MSIL (processor neutral); "},
    {kProcessorMask, 0x0020, "PA_x86; "},
    {kProcessorMask, 0x0030, "PA_IA64; "},
    {kProcessorMask, 0x0040, "PA_AMD64; "},
    {kProcessorMask, 0x0050, "PA_ARM; "},
    {kProcessorMask, 0x0070, "PA_NoPlatform (reference assembly); "},
    Bit(0x0080, "PA_Specified; "),
    Bit(0x0100, "Retargetable; "),
    {0x0E00, 0x0200, "ContentType_WindowsRuntime; "},
    Bit(0x4000, "DisableJITcompileOptimizer; "),
    Bit(0x8000, "EnableJITcompileTracking; "),
};

// Algorithm identifiers as stored in the Assembly row. They are whole values and not bit sets, so
// they are looked up by equality, with "Unknown" as the text for one that is not listed.
constexpr ValueText kHashAlgorithms[] = {
    {0x0000, "None"},   {0x8003, "MD5"},    {0x8004, "SHA1"},
    {0x800C, "SHA256"}, {0x800D, "SHA384"}, {0x800E, "SHA512"},
};

// The view holds raw blob bytes, not text. Its length is passed along, so zero bytes inside a key
// don't end it early.
std::string Hex(std::string_view bytes) {
    return platform::ToLowerHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Builds two keys from one stem: "metadata" becomes metadata_rva and metadata_size. The stem is
// copied to a string first because a string_view can't be joined to a literal with plus.
void AddDirectory(JsonWriter& out, std::string_view stem, const DataDirectory& directory) {
    const std::string key(stem);
    out.AddHexDec(key + "_rva", directory.VirtualAddress);
    out.AddHexDec(key + "_size", directory.Size);
}

void AddClrHeader(JsonWriter& out, const ClrHeader& header) {
    const Cor20Header& h = header.fields;
    out.BeginObject("clr_header");
    out.AddHexDec("offset", header.offset);
    out.AddHexDec("cb", h.cb);
    out.AddString("runtime_version", std::to_string(h.MajorRuntimeVersion) + "." + std::to_string(h.MinorRuntimeVersion));
    AddDirectory(out, "metadata", h.MetaData);
    out.AddHexDecDesc("flags", h.Flags, JoinFlagTexts(h.Flags, kClrFlags, "None"));
    // The header has one entry point field with two meanings: an RVA of native code when this flag
    // is set, otherwise a metadata token. The kind is written before the value so that a reader
    // knows how to take the number.
    const bool native = (h.Flags & kComNativeEntryPoint) != 0;
    out.AddString("entry_point_kind", native ? "rva" : "token");
    out.AddHexDec("entry_point", h.EntryPoint);
    AddDirectory(out, "resources", h.Resources);
    AddDirectory(out, "strong_name_signature", h.StrongNameSignature);
    AddDirectory(out, "code_manager_table", h.CodeManagerTable);
    AddDirectory(out, "vtable_fixups", h.VTableFixups);
    AddDirectory(out, "export_address_table_jumps", h.ExportAddressTableJumps);
    AddDirectory(out, "managed_native_header", h.ManagedNativeHeader);
    out.EndObject();
}

void AddRoot(JsonWriter& out, const MetadataRoot& root) {
    out.BeginObject("metadata_root");
    out.AddHexDec("offset", root.offset);
    out.AddHexDec("signature", root.signature);
    out.AddUnsigned("major_version", root.major);
    out.AddUnsigned("minor_version", root.minor);
    out.AddHexDec("version_length", root.version_length);
    out.AddString("version", root.version);
    out.AddHexDec("flags", root.flags);
    // Counts the streams that were read into the list, so it agrees with the length of the array
    // below.
    out.AddUnsigned("stream_count", root.streams.size());
    out.BeginArray("streams");
    for (const MetadataStream& stream : root.streams) {
        out.BeginObject();
        out.AddString("name", stream.name);
        // Both positions are given, because the offset in a stream header counts from the metadata
        // root and not from the start of the file.
        out.AddHexDec("offset", stream.offset);
        out.AddHexDec("size", stream.size);
        out.AddHexDec("file_offset", stream.file_offset);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

void AddTables(JsonWriter& out, const Metadata& md) {
    out.BeginObject("tables");
    const std::optional<TablesHeader>& tables = md.Tables();
    // Without a tables stream the object holds just this flag, set to false, and an empty
    // row_counts array.
    out.AddBool("present", tables.has_value());
    if (tables) {
        out.AddString("stream_name", tables->stream_name);
        out.AddUnsigned("major_version", tables->major);
        out.AddUnsigned("minor_version", tables->minor);
        out.AddHexDec("heap_sizes", tables->heap_sizes);
        // An index into a heap takes 4 bytes when the heap's bit is set and 2 otherwise. These
        // widths feed into the row sizes reported below, since rows store heap indexes.
        out.AddUnsigned("string_index_size", tables->heap_sizes & kHeapStringsWide ? 4 : 2);
        out.AddUnsigned("guid_index_size", tables->heap_sizes & kHeapGuidWide ? 4 : 2);
        out.AddUnsigned("blob_index_size", tables->heap_sizes & kHeapBlobWide ? 4 : 2);
        out.AddHex("valid", tables->valid);
        out.AddHex("sorted", tables->sorted);
        // Separates a stored value of zero from no value at all, as extra_data below is 0 in both
        // cases.
        out.AddBool("has_extra_data", tables->extra_data.has_value());
        out.AddHexDec("extra_data", tables->extra_data.value_or(0));
    }
    out.BeginArray("row_counts");
    // The test of tables sits in the loop condition, so the array is still opened and closed when
    // there is no tables stream.
    for (uint8_t table = 0; tables && table < kMaxTables; ++table) {
        // Bit n of valid says that table n is present. The shift binds before the mask, so a value
        // of 0x5 lists tables 0 and 2 and skips table 1.
        if ((tables->valid >> table & 1) == 0) continue;
        const TableInfo& info = md.Table(table);
        out.BeginObject();
        out.AddHexDec("table", table);
        out.AddString("name", TableName(table));
        out.AddUnsigned("rows", info.rows);
        // A row size is reported just for table numbers below kKnownTables; a higher one is listed
        // with its row count and a size of 0.
        out.AddUnsigned("row_size", table < kKnownTables ? info.row_size : 0);
        out.AddHexDec("file_offset", info.file_offset);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

// The keys are the same with or without a Module record; a missing one gives empty strings and a
// generation of 0.
void AddModule(JsonWriter& out, const std::optional<ModuleRecord>& module) {
    out.BeginObject("module");
    out.AddBool("present", module.has_value());
    out.AddString("name", module ? module->name : "");
    out.AddUnsigned("generation", module ? module->generation : 0);
    // Two conditions are needed, because a module may be there without an MVID. The order matters,
    // as module must be checked before it is dereferenced.
    out.AddString("mvid", module && module->mvid ? GuidText(*module->mvid) : "");
    out.EndObject();
}

// Here an absent record leaves out the other keys altogether, so a caller has to look at present
// first. A module without an assembly manifest, such as a netmodule, has no Assembly row.
void AddAssembly(JsonWriter& out, const std::optional<AssemblyRecord>& assembly) {
    out.BeginObject("assembly");
    out.AddBool("present", assembly.has_value());
    if (assembly) {
        out.AddString("name", assembly->name);
        out.AddString("version", VersionText(assembly->version));
        out.AddString("culture", assembly->culture);
        out.AddHexDecDesc("flags", assembly->flags, JoinFlagTexts(assembly->flags, kAssemblyFlags, "None"));
        out.AddHexDecDesc("hash_algorithm", assembly->hash_algorithm,
                          LookupText(assembly->hash_algorithm, kHashAlgorithms, "Unknown"));
        out.AddString("public_key", Hex(assembly->public_key));
        // The token is optional and becomes an empty string when there is none; the key itself is
        // written in full above.
        out.AddString("public_key_token", assembly->key_token.value_or(""));
    }
    out.EndObject();
}

void AddAssemblyRefs(JsonWriter& out, const std::vector<AssemblyRefRecord>& refs) {
    out.AddUnsigned("assembly_ref_count", refs.size());
    out.BeginArray("assembly_refs");
    for (const AssemblyRefRecord& ref : refs) {
        out.BeginObject();
        // A token holds the table number in its top byte and the row number, counted from 1, in
        // the lower three. AssemblyRef is table 0x23, so its first row is 0x23000001.
        out.AddHexDec("token", Token(kAssemblyRef, ref.row));
        out.AddString("name", ref.name);
        out.AddString("version", VersionText(ref.version));
        out.AddString("culture", ref.culture);
        out.AddHexDecDesc("flags", ref.flags, JoinFlagTexts(ref.flags, kAssemblyFlags, "None"));
        // The blob may hold a full public key or just its 8-byte token, and is written as stored.
        // The separate public_key_token gives callers one field to compare for both forms.
        out.AddString("public_key_or_token", Hex(ref.public_key_or_token));
        out.AddString("public_key_token", ref.key_token.value_or(""));
        out.EndObject();
    }
    out.EndArray();
}

}  // namespace

HandlerResult HandleDotNet(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        // An empty result means there is no CLR header to report, and it must be handled before
        // the reads below dereference md.
        const std::optional<Metadata> md = Metadata::Read(file.headers);
        if (!md) return AddNoClrHeader(result, "dotnet_info");
        // The records are all read before dotnet_info is opened. If one of these reads throws,
        // nothing of that object has been written yet.
        const std::optional<ModuleRecord> module = ReadModule(*md);
        const std::optional<AssemblyRecord> assembly = ReadAssembly(*md);
        const std::vector<AssemblyRefRecord> refs = ReadAssemblyRefs(*md);
        const std::vector<std::string> module_refs = ReadModuleRefs(*md);
        const std::optional<std::string> typeref_hash = TypeRefHash(*md);
        const std::optional<std::string> typelib = TypelibGuid(*md);
        result.BeginObject("dotnet_info");
        AddClrHeader(result, md->Header());
        AddRoot(result, md->Root());
        AddTables(result, *md);
        AddModule(result, module);
        AddAssembly(result, assembly);
        AddAssemblyRefs(result, refs);
        result.AddUnsigned("module_ref_count", module_refs.size());
        result.BeginArray("module_refs");
        // Plain array elements without keys, unlike the assembly references, which are objects.
        for (const std::string& name : module_refs) result.String(name);
        result.EndArray();
        result.BeginObject("hashes");
        result.AddString("typeref_hash", typeref_hash.value_or(""));
        // The same MVID text as in the module object, repeated so that the three identifiers used
        // to compare files stand together.
        result.AddString("mvid", module && module->mvid ? GuidText(*module->mvid) : "");
        result.AddString("typelib_guid", typelib.value_or(""));
        result.EndObject();
        result.EndObject();
        // Written after dotnet_info has been closed, so it is a sibling of that object and not
        // part of it.
        result.AddString("message", ".NET metadata parsed successfully");
    });
}

}  // namespace tarnwick
