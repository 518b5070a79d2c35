// The interface table (see interface_table.h). To add an interface: write
// its handler in its own file in a handler folder (reports, convert, tools,
// triage), declare it below, and append its row with the next number; a
// parameter check of its own goes beside its handler and is declared here
// too. Then rerun docs/generate_api.py.
#include "server/interface_table.h"

#include <cstring>
#include <string_view>

#include "frame/json_writer.h"
#include "server/param_checks.h"

namespace tarnwick {

// The handlers, one per interface, each defined in its own file.
HandlerResult HandleOpen(RequestContext&, const Params&);
// The row that uses a handler sits far below, so the notes on these declarations carry over what
// the row fixes for it: its check, its file use and its parameters. A declaration must match its
// definition exactly, in this namespace and outside the unnamed one below. With other parameter
// types it would declare a different function, and the table's pointer to it would not link.
HandlerResult HandleFileBasicInfo(RequestContext&, const Params&);
// Rows 1 to 12, 14, 23 and 28 have a null `check`, so for DosHead the table supplies no test of
// the parameter list. From row 29 on, the rows without parameters name CheckNoParameters instead.
HandlerResult HandleDosHead(RequestContext&, const Params&);
// Its reply follows the width of the file. By row 1's text a PE32 file, accepted with `--pe32`,
// gets the same keys plus `base_of_data`, a field that the PE32+ optional header does not have.
HandlerResult HandleNtHead(RequestContext&, const Params&);
// The row's `items` is a path of JSON keys, here "section_info.sections", that leads to the list
// inside this handler's result. Nothing at compile time ties the two together, so renaming a key
// in the handler means changing the path in the row as well.
HandlerResult HandleSection(RequestContext&, const Params&);
// The slot number is the meaning of a data directory entry, so the slots are reported by position,
// with a mark for whether each is in use. Slot 4, the certificate table, differs from the others
// in holding a file offset where they hold an RVA.
HandlerResult HandleOptionalDataDirectory(RequestContext&, const Params&);
// This lists descriptors without their functions, ImportByName gives the functions of one DLL, and
// ImportAll gives both at once. The three replies use different top-level keys, as their `items`
// paths show, so a reader of one cannot be pointed at another.
HandlerResult HandleImportByDll(RequestContext&, const Params&);
// The row declares one required parameter but no check, so the table leaves it to this handler to
// cope with a parameter list of the wrong length. A DLL that is not imported counts as a
// successful answer with a reason, not as an error.
HandlerResult HandleImportByName(RequestContext&, const Params&);
// Both switches are optional and have different defaults: case-sensitive matching is off and
// ordinal matching is on. With "ExitProcess" alone, as in the row's example, the name matches in
// any case. To turn ordinals off a caller has to give the case switch too, because parameters are
// told apart by position.
HandlerResult HandleImportByFunction(RequestContext&, const Params&);
// The functions lie one level deeper than in the other import reports. The `[]` in
// "import_all_info.import_modules[].import_functions" marks an array to step through, so the items
// are the functions of each module and not the modules themselves.
HandlerResult HandleImportAll(RequestContext&, const Params&);
// A slot of the export address table stands for an ordinal whether or not a name points at it, so
// functions exported by ordinal alone are listed as well. The ordinal is the slot's index plus the
// directory's base: with base 1, slot 0 is ordinal 1.
HandlerResult HandleExport(RequestContext&, const Params&);
// The rebase by 0x10000 is only simulated: the reply shows the stored value beside the value it
// would become, and the row is marked as reading the file. FixReloc covers the same table under
// other keys, so a change to the entries concerns both handlers.
HandlerResult HandleFixRelocPage(RequestContext&, const Params&);
// Relocation blocks each cover one page of 4096 bytes, so the parameter is the page's RVA and not
// that of an entry. A fix at RVA 0x1234 belongs to page 0x1000, at offset 0x234. The word "all" or
// "ALL" selects every block.
HandlerResult HandleFixReloc(RequestContext&, const Params&);
// Resource directories nest by type, name and language, so the result is a tree. The row's `items`
// path therefore stops at the entries of the root directory, and the data entries lie deeper
// inside them. ResourceData gives the same leaves as a flat list.
HandlerResult HandleResource(RequestContext&, const Params&);
// The two steps are VA to RVA, then RVA to file offset. With an ImageBase of 0x140000000 and a
// section at RVA 0x1000 whose raw data starts at 0x400, VA 0x140001010 gives RVA 0x1010, and
// 0x1010 - 0x1000 + 0x400 is file offset 0x410.
HandlerResult HandleVAToFOA(RequestContext&, const Params&);
// This is the second half of VAToFOA on its own. RVA 0 is refused here by the row's notes, while
// RVAToVA states no such limit, so the two checks cannot simply be exchanged although both take a
// single RVA.
HandlerResult HandleRVAToFOA(RequestContext&, const Params&);
// The inverse of VAToFOA, with sections matched by their raw data range instead of their virtual
// range. Offset 0x410 in a section with raw data at 0x400 and RVA 0x1000 gives RVA 0x1010. Headers
// and an overlay lie outside the sections' raw data, so their offsets match no section.
HandlerResult HandleFOAToVA(RequestContext&, const Params&);
// The value is read as 64-bit because a PE32+ address does not fit in 32 bits. The row's example
// 0x140001010 less an ImageBase of 0x140000000 is RVA 0x1010, which is then held against
// SizeOfImage.
HandlerResult HandleVAToRVA(RequestContext&, const Params&);
// The mirror of VAToRVA: the row's example 0x1010 plus an ImageBase of 0x140000000 is 0x140001010,
// the example of the row before it. An RVA can pass the SizeOfImage test and still lie in no
// section, for instance in the headers, which is why the reply tells the two apart.
HandlerResult HandleRVAToVA(RequestContext&, const Params&);
// The length counts bytes, not lines. The row's example of 48 bytes gives three full lines of 16,
// and 50 bytes would need a fourth line holding the last two.
HandlerResult HandleHexASCII(RequestContext&, const Params&);
HandlerResult HandleSearchSignature(RequestContext&, const Params&);
// The match is on exact ASCII bytes, so text stored as UTF-16LE is not found this way: there
// "KERNEL32" has a zero byte after every letter. Strings reports both encodings.
HandlerResult HandleSearchString(RequestContext&, const Params&);
// This is one of the names in kDefaultBatchInterfaces in batch.h. That list spells interface names
// as plain text, so renaming such a row here leaves the list pointing at a name that FindInterface
// no longer finds.
HandlerResult HandleModuleStatus(RequestContext&, const Params&);
// Marked FileUse::kNone, since the DLL is named by the parameters and has nothing to do with the
// opened file. Failure has two levels here: a DLL or function that is not found still makes a
// successful reply, whose own "success" value is false.
HandlerResult HandleGetProcessAddress(RequestContext&, const Params&);
// The start is a file offset, so an address taken from a header has to go through RVAToFOA first.
// The length is in bytes, at most 1048576 (1 MiB), and the stretch may end in the middle of an
// instruction because x86-64 instructions vary in length.
HandlerResult HandleDisassembleCode(RequestContext&, const Params&);
// The operands have the format "hex", unlike the "number" format of the address interfaces: "10"
// means 16 here but ten there. The row's example 0x140001000 + 0x2F0 gives 0x1400012F0.
HandlerResult HandleAddCalculator(RequestContext&, const Params&);
// The order of the operands matters, and a result below zero wraps round modulo 2 to the power 64.
// The row's example 1 - 2 gives 0xFFFFFFFFFFFFFFFF, or 18446744073709551615 in decimal.
HandlerResult HandleSubCalculator(RequestContext&, const Params&);
// ChangesFile recognises this interface by the address of this function. If the row were given a
// wrapper in its place, ChangesFile would return false for Close unless it were changed too.
HandlerResult HandleClose(RequestContext&, const Params&);
// The first of the rows that refuse parameters through CheckNoParameters. Its import, export and
// Rich hashes are empty texts when there is nothing to hash, so a caller has to test for an empty
// text before comparing the hashes of two files.
HandlerResult HandleHashes(RequestContext&, const Params&);
// The row gives no `items`, so InterfaceTableJson writes null for it and a reader of that JSON is
// told of no list to page through. The debug directory entries come whole in one reply.
HandlerResult HandleDebugInfo(RequestContext&, const Params&);
// The function is spelled Tls but the row's name is "TLS", and FindInterface compares names with
// their case. A lookup of "TLS" therefore succeeds, while "Tls" finds nothing.
HandlerResult HandleTls(RequestContext&, const Params&);
// The structure states its own length in Size, so a field counts only when Size reaches past it.
// The row describes one exception: in the 32-bit layout SEHandlerTable starts at offset 64 and
// SEHandlerCount ends at 72, so a Size of 64 would cut both off, yet they are read and a
// `size_note` is added.
HandlerResult HandleLoadConfig(RequestContext&, const Params&);
// Whether a function is imported by name or by ordinal is told by the top bit of its thunk, which
// is bit 63 in a PE32+ file and bit 31 in a PE32 file. The width of the opened file thus decides
// how the entries are split up.
HandlerResult HandleDelayImport(RequestContext&, const Params&);
// Once the XOR key is taken off, an entry is two 32-bit values: the product id in the high half
// and the build in the low half of the first, and the count in the second. For example 0x01057A6B
// is product 0x105 and build 0x7A6B, which is 31339.
HandlerResult HandleRichHeader(RequestContext&, const Params&);
// The record size depends on the file's Machine: 12 bytes on AMD64 and 8 bytes on ARM64. A
// directory of 120 bytes thus holds 10 records on the one and 15 on the other. An i386 file gets a
// not-found reply instead of an error, as the format has no such table there.
HandlerResult HandleExceptionTable(RequestContext&, const Params&);
// The certificate table slot holds a file offset, so it must not go through the RVA conversion.
// The digest leaves out the CheckSum field, the slot and the table itself because signing changes
// these three; with them included, the digest could not match the one stored in the signature.
HandlerResult HandleCertificates(RequestContext&, const Params&);
// The minimum length counts characters, not bytes. At the default of 5, an ASCII run needs 5 bytes
// and a UTF-16LE run needs 10. The limits of 3 to 1024 are stated in the row's text and notes, so
// a change in CheckStrings has to be repeated in both.
HandlerResult HandleStrings(RequestContext&, const Params&);
// Its findings rest on what other interfaces work out: by the row's text a resource's type is
// found as ResourceData finds it, and packers, protectors and installers come from Identify. A
// change to those rules therefore changes what is reported here. Entropy is in bits per byte and
// cannot pass 8, so the 7.2 limit lies close to the top.
HandlerResult HandleAnomalies(RequestContext&, const Params&);
// This takes a path as Open does but is marked FileUse::kNone, because it looks at the path
// without replacing the opened file. ChangesFile therefore returns false for it, and a client can
// ask why an Open failed without losing the file it has open.
HandlerResult HandleFileCheck(RequestContext&, const Params&);
// The fixed file information packs a version into two 32-bit values of two 16-bit parts each. The
// pair 0x000A0000 and 0x4A610001 reads as 10.0.19041.1. Faults in the block are listed under
// "problems" beside what could be read, so a malformed block does not by itself fail the request.
HandlerResult HandleVersionInfo(RequestContext&, const Params&);
// All five parameters are marked optional, but by the row's notes only three counts make sense:
// none, three (type, name, language) or five (with offset and length). The `optional` flags cannot
// express that grouping, so the synopsis and CheckResourceData have to. The offset is relative to
// each selected resource, not to the file.
HandlerResult HandleResourceData(RequestContext&, const Params&);
// A string's ID is not stored but follows from its block: (block ID - 1) * 16 + position. Position
// 3 in block 7 is string 99, and block 7 covers the IDs 96 to 111. Empty strings are left out, so
// the positions in a reply can have gaps.
HandlerResult HandleStringTable(RequestContext&, const Params&);
// Two limits apply when the count is in bytes: the count itself and the cap of 100000
// instructions. On ARM64 with 4-byte words, 1048576 bytes are 262144 words, so the cap ends the
// listing first. The unit comes last because it may be left out, and the count then means
// instructions.
HandlerResult HandleDisassemble(RequestContext&, const Params&);
// A file without a CLR header gets a successful reply with a reason, while a file with damaged
// metadata gets an error, so a caller can tell "not .NET" from "broken .NET". A token's top byte
// is its table: 0x23000001 is row 1 of AssemblyRef.
HandlerResult HandleDotNet(RequestContext&, const Params&);
// The start index counts from 0 but metadata rows count from 1, so index 0 is the type with token
// 0x02000001. The row's example "0", "10" thus asks for the rows 1 to 10. A signature that cannot
// be read becomes a marked text inside the reply and does not fail the whole page.
HandlerResult HandleDotNetTypes(RequestContext&, const Params&);
// The one optional parameter replaces the server's rules for a single request and is refused
// unless the server runs with `--yara-client-rules`. The rules and limits come from the settings,
// which is why RunBatch takes a YaraScanSettings. "match_count" can be larger than the number of
// matches listed, as the list stops at `--yara-max-matches`.
HandlerResult HandleYaraScan(RequestContext&, const Params&);
// The rules run in priority order and each detection carries the rule that fired and its evidence,
// so moving a rule can change a reply as much as editing one. No match gives an empty list in a
// successful reply.
HandlerResult HandleIdentify(RequestContext&, const Params&);
// A document that is not well-formed still yields a reply: the fields read before the fault stay,
// with the parser's reason beside them. An entity declaration ends the reading in the same way, so
// the fields after it are not filled.
HandlerResult HandleManifest(RequestContext&, const Params&);
// The parameter "cursors" switches the reply from "icons_info" to "cursors_info", and the row's
// `items` path describes the icon form. The images of all groups share one budget of twice the
// file size: in a file of 100000 bytes, groups are rebuilt until their images would pass 200000
// bytes.
HandlerResult HandleIcons(RequestContext&, const Params&);
// The icon digests cover the .ico bytes that Icons rebuilds, so a change to that rebuild changes
// these values too. The optional header is hashed up to the directory slots, 96 bytes in PE32 and
// 112 in PE32+: five fields grow from 4 to 8 bytes, which adds 20, and BaseOfData falls away,
// which takes off 4.
HandlerResult HandleSimilarityHashes(RequestContext&, const Params&);
// One start and one count apply to all three lists at the same time. The row's example "0", "10"
// can return up to 30 rows, ten from each list, and the lists can run out at different pages
// because each has its own total.
HandlerResult HandleDotNetReferences(RequestContext&, const Params&);
// The heap name comes first, so a caller who wants a page has to name the heap, and CheckPage
// cannot serve this row. The ldstr token is 0x70000000 plus the heap offset: offset 0x1A gives
// 0x7000001A. "size" counts the final flag byte, so a text of 5 UTF-16 units has size 11.
HandlerResult HandleDotNetStrings(RequestContext&, const Params&);
// The three parameters are optional only together, as the synopsis shows. An embedded resource
// starts with a 4-byte length, so its bytes begin 4 past the offset of the length: a length at
// file offset 0x400 puts the first byte at 0x404. The stretch's offset counts from that first
// byte.
HandlerResult HandleDotNetResources(RequestContext&, const Params&);

namespace {

// A row's place is its identity: row N stands at index N - 1, and FindInterface(int32_t) relies on
// it, so new rows go at the end. Initializers must keep the order in which InterfaceRow declares
// its members, and members left out keep their defaults, such as the null that AddText writes as
// JSON null. Texts split over several lines are joined without a blank, so each piece needs its
// own space at the seam. Parts in braces, such as "{exe}", are passed on as written; nothing in
// this table replaces them.
constexpr InterfaceRow kInterfaces[] = {
    {.number = 1, .name = "Open", .handler = HandleOpen, .check = nullptr, .file = FileUse::kOpens,
     .params = {{"path", "path", "the PE32+ file to open"}},
     .example = {"{exe}"},
     .synopsis = "PATH",
     .line = "open a PE32+ file by its path on the server's machine",
     .what = "Opens a PE32+ file by its path on the server's machine and keeps it for all later requests until Close "
             "or the next Open. A PE32 (32-bit) file is refused unless the server runs with `--pe32`; with it every "
             "interface reads a PE32 file at its own width (same keys, plus `base_of_data` in NtHead and the SafeSEH "
             "handlers in LoadConfig). With `--root DIR` the path is resolved beneath DIR (a relative path from DIR) "
             "and a path that leaves it (\"..\", an absolute path outside it, a symlink out) fails with \"Failed to "
             "open the file\", as does a file larger than `--max-file-size`.",
     .notes = "one parameter: the file path (no parser check; any other count fails in the handler)",
     .use = "Call it first: every report works on the file opened last.",
     .tool = "open_file"},
    {.number = 2, .name = "FileBasicInfo", .handler = HandleFileBasicInfo, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "file size, attributes, times and the most-asked header values",
     .what = "One-page summary: file size, attributes and times on disk, where the file lies in the server's memory, "
             "the signatures and machine, and the most-asked optional-header values.",
     .notes = "none",
     .use = "Use it for a first overview of the opened file."},
    {.number = 3, .name = "DosHead", .handler = HandleDosHead, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the DOS header field by field",
     .what = "Every field of the 64-byte DOS header; hexadecimal texts have 16 upper-case digits.",
     .notes = "none",
     .use = "Use it to inspect the MZ header and e_lfanew."},
    {.number = 4, .name = "NtHead", .handler = HandleNtHead, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the PE signature, file header and optional header",
     .what = "The PE signature, the COFF file header and the PE32+ optional header field by field, each with "
             "hexadecimal text, decimal number and description.",
     .notes = "none",
     .use = "Use it for ImageBase, entry point, subsystem, characteristics and other header fields."},
    {.number = 5, .name = "Section", .handler = HandleSection, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the section table",
     .what = "The section table in table order with decoded characteristics.",
     .notes = "none",
     .use = "Use it to see which section holds an address and how sections map between file and memory.",
     .items = "section_info.sections"},
    {.number = 6, .name = "OptionalDataDirectory", .handler = HandleOptionalDataDirectory, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the data directory slots",
     .what = "Every data directory slot: name, description, RVA, VA, file offset, size, whether in use.",
     .notes = "none",
     .use = "Use it to find where the import, export, resource, relocation and other tables lie."},
    {.number = 7, .name = "ImportByDll", .handler = HandleImportByDll, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the imported DLLs",
     .what = "One entry per import descriptor: the DLL name and its tables' addresses; no functions.",
     .notes = "none",
     .use = "Use it to list the DLLs a program imports from before asking for functions.",
     .items = "import_by_dll_info.import_dlls"},
    {.number = 8, .name = "ImportByName", .handler = HandleImportByName, .check = nullptr, .file = FileUse::kReads,
     .params = {{"dll_name", "text", "the DLL name as imported, e.g. \"KERNEL32.dll\""}},
     .example = {"KERNEL32.dll"},
     .synopsis = "DLL",
     .line = "the functions imported from one DLL",
     .what = "The functions imported from one DLL (a DLL that is not imported is a successful answer with a reason).",
     .notes = "one parameter: the DLL name",
     .use = "Use it after import_by_dll to see what one DLL provides.",
     .items = "import_by_name_info.import_functions"},
    {.number = 9, .name = "ImportByFunction", .handler = HandleImportByFunction, .check = nullptr, .file = FileUse::kReads,
     .params = {{"function", "text", "the function name or a decimal ordinal, e.g. \"ExitProcess\""},
                {"case_sensitive", "switch", "match the name case-sensitively (default off)", true},
                {"match_ordinal", "switch", "also match the target as an ordinal number (default on)", true}},
     .example = {"ExitProcess"},
     .synopsis = "FUNCTION [CASE [ORDINAL]]",
     .line = "where a function is imported from",
     .what = "Every import slot of one function (by name or ordinal) across all DLLs; two optional switches turn "
             "case-sensitive matching on and ordinal matching off.",
     .notes = "the function name or ordinal, then optionally two switches (\"true\"/\"1\")",
     .use = "Use it to find whether and from where a program imports a given function.",
     .items = "import_by_function_info.matched_functions"},
    {.number = 10, .name = "ImportAll", .handler = HandleImportAll, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "every imported DLL with every function",
     .what = "The whole import table: every descriptor with every INT/IAT entry.",
     .notes = "none",
     .use = "Use it for the full import table; page through the functions of the DLLs.",
     .items = "import_all_info.import_modules[].import_functions"},
    {.number = 11, .name = "Export", .handler = HandleExport, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the export directory and every exported function",
     .what = "The export directory and every export address table slot: ordinal, name, section, forwarder.",
     .notes = "none",
     .use = "Use it to list what a DLL exports.",
     .items = "export_info.export_functions"},
    {.number = 12, .name = "FixRelocPage", .handler = HandleFixRelocPage, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the base relocations block by block",
     .what = "The base relocation table block by block with every entry, the value stored at its target and the "
             "value after a simulated rebase by 0x10000.",
     .notes = "none",
     .use = "Use it to inspect base relocations page by page.",
     .items = "fix_reloc_info.reloc_blocks[].reloc_entries"},
    {.number = 13, .name = "FixReloc", .handler = HandleFixReloc, .check = CheckFixReloc, .file = FileUse::kReads,
     .params = {{"page", "page", "\"all\" for every block, or the page RVA of one block"}},
     .example = {"all"},
     .synopsis = "all|PAGE_RVA",
     .line = "the base relocations of all blocks or of one page",
     .what = "Like FixRelocPage, for all blocks or the one block of a page RVA, with its own keys.",
     .notes = "one parameter: \"all\"/\"ALL\" or a hexadecimal page RVA (check C1)",
     .use = "Use it for the relocations of one page.",
     .items = "fix_reloc_filtered_info.matched_reloc_blocks[].reloc_entries_in_block"},
    {.number = 14, .name = "Resource", .handler = HandleResource, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the resource tree",
     .what = "The resource tree as nested JSON down to the data entries.",
     .notes = "none",
     .use = "Use it to list icons, manifests, version information and other resources.",
     .items = "resource_info.root_resource_directory.entries"},
    {.number = 15, .name = "VAToFOA", .handler = HandleVAToFOA, .check = CheckVAToFOA, .file = FileUse::kReads,
     .params = {{"va", "number", "the virtual address (ImageBase + RVA)"}},
     .example = {"0x140001000"},
     .synopsis = "VA",
     .line = "a virtual address as a file offset",
     .what = "Converts a virtual address to a file offset, explained in two steps.",
     .notes = "one VA, decimal or 0x-hexadecimal (check C2; read as 64-bit)",
     .use = "Use it to find the bytes on disk of an address seen in a debugger."},
    {.number = 16, .name = "RVAToFOA", .handler = HandleRVAToFOA, .check = CheckRVAToFOA, .file = FileUse::kReads,
     .params = {{"rva", "number", "the relative virtual address, not 0"}},
     .example = {"0x1000"},
     .synopsis = "RVA",
     .line = "an RVA as a file offset",
     .what = "Converts an RVA to a file offset: the sections scanned, the matching section, two explained steps and "
             "the VA of the same place.",
     .notes = "one RVA, not 0 (check C3)",
     .use = "Use it to find the bytes on disk of an RVA taken from a header or table."},
    {.number = 17, .name = "FOAToVA", .handler = HandleFOAToVA, .check = CheckFOAToVA, .file = FileUse::kReads,
     .params = {{"foa", "number", "the file offset"}},
     .example = {"0x400"},
     .synopsis = "FOA",
     .line = "a file offset as a virtual address",
     .what = "Converts a file offset to RVA and VA through the section whose raw data holds it.",
     .notes = "one file offset (check C4)",
     .use = "Use it to find where bytes of the file appear in memory."},
    {.number = 18, .name = "VAToRVA", .handler = HandleVAToRVA, .check = CheckVAToRVA, .file = FileUse::kReads,
     .params = {{"va", "number", "the virtual address"}},
     .example = {"0x140001010"},
     .synopsis = "VA",
     .line = "a virtual address as an RVA",
     .what = "Converts a VA to an RVA and checks it against SizeOfImage.",
     .notes = "one VA (check C4; read as 64-bit)",
     .use = "Use it to turn a debugger address into an RVA."},
    {.number = 19, .name = "RVAToVA", .handler = HandleRVAToVA, .check = CheckRVAToVA, .file = FileUse::kReads,
     .params = {{"rva", "number", "the relative virtual address"}},
     .example = {"0x1010"},
     .synopsis = "RVA",
     .line = "an RVA as a virtual address",
     .what = "Converts an RVA to a VA after checking it against SizeOfImage, and tells whether a section holds it.",
     .notes = "one RVA (check C4)",
     .use = "Use it to turn an RVA into the address a debugger shows at the preferred ImageBase."},
    {.number = 20, .name = "HexASCII", .handler = HandleHexASCII, .check = CheckHexASCII, .file = FileUse::kReads,
     .params = {{"start", "number", "the file offset to start at"},
                {"length", "number", "how many bytes to dump, at least 1"}},
     .example = {"0", "48"},
     .synopsis = "START LENGTH",
     .line = "a hex and ASCII dump of the file",
     .what = "Lines of 16 bytes of the file on disk as hex and printable characters.",
     .notes = "start offset (>= 0) and length (>= 1), decimal or 0x-hexadecimal (check C5)",
     .use = "Use it to look at raw bytes at a file offset (see rva_to_foa to get one).",
     .items = "hex_ascii_info.hex_ascii_data"},
    {.number = 21, .name = "SearchSignature", .handler = HandleSearchSignature, .check = CheckSearchSignature, .file = FileUse::kReads,
     .params = {{"start", "number", "the file offset to start at"},
                {"length", "number", "how many bytes to search, at least 1"},
                {"signature", "text", "hexadecimal bytes separated by blanks, ?? for any byte, e.g. \"48 8B ?? 24\""}},
     .example = {"0", "1024", "50 45 ?? 00"},
     .synopsis = "START LENGTH SIGNATURE",
     .line = "byte pattern search (?? for any byte)",
     .what = "Every offset in a stretch where a byte signature with \"??\" wildcards matches, with the 16 bytes "
             "there.",
     .notes = "start, length, signature (check C6)",
     .use = "Use it to find byte patterns such as code signatures.",
     .items = "signature_search_info.match_result.matches"},
    {.number = 22, .name = "SearchString", .handler = HandleSearchString, .check = CheckSearchString, .file = FileUse::kReads,
     .params = {{"start", "number", "the file offset to start at"},
                {"length", "number", "how many bytes to search, at least 1"},
                {"text", "text", "the exact ASCII text to find"}},
     .example = {"0", "4096", "KERNEL32"},
     .synopsis = "START LENGTH TEXT",
     .line = "ASCII text search",
     .what = "Every offset (and its VA) in a stretch where an exact text occurs.",
     .notes = "start, length, text (check C6)",
     .use = "Use it to find an ASCII text in the file.",
     .items = "string_search_info.match_result.match_details"},
    {.number = 23, .name = "ModuleStatus", .handler = HandleModuleStatus, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "security properties (ASLR, DEP, CFG, ...)",
     .what = "The module's kind, machine, subsystem and security flags.",
     .notes = "none",
     .use = "Use it to check ASLR, DEP, CFG and similar hardening flags."},
    {.number = 24, .name = "GetProcessAddress", .handler = HandleGetProcessAddress, .check = CheckGetProcessAddress, .file = FileUse::kNone,
     .params = {{"dll_name", "text", "the DLL name or path, e.g. \"kernel32.dll\""},
                {"function", "text", "the exported function name"}},
     .example = {"{dll}", "answer"},
     .synopsis = "DLL FUNCTION",
     .line = "an export looked up in a DLL on the server's machine",
     .what = "Looks up an exported function in a DLL loaded by the server's own PE image loader (the DLL's code is "
             "never run): base address, function address and offset. A DLL or function that cannot be found is a "
             "successful answer with \"success\" false. With `--root DIR` only the `--dll-path` folders and DIR are "
             "searched, beneath DIR, and a name that leaves DIR gets error code 5 (access denied).",
     .notes = "DLL name or path, function name (check C7)",
     .use = "Use it to resolve a DLL export without opening the DLL; it does not need an opened file."},
    {.number = 25, .name = "DisassembleCode", .handler = HandleDisassembleCode, .check = CheckDisassembleCode, .file = FileUse::kReads,
     .params = {{"start", "number", "the file offset to start at"},
                {"length", "number", "how many bytes to disassemble, 1 to 1048576"}},
     .example = {"{entry_foa}", "32"},
     .synopsis = "START LENGTH",
     .line = "x86-64 disassembly from a file offset",
     .what = "x86-64 disassembly (capstone) of a stretch of the file.",
     .notes = "start offset (>= 0) and length 1 to 1048576 (check C8)",
     .use = "Use it to read code at a file offset (the entry point's offset comes from rva_to_foa).",
     .items = "disasm_result.disasm_instructions"},
    {.number = 26, .name = "AddCalculator", .handler = HandleAddCalculator, .check = CheckAddCalculator, .file = FileUse::kNone,
     .params = {{"x", "hex", "the first operand"},
                {"y", "hex", "the second operand"}},
     .example = {"0x140001000", "0x2F0"},
     .synopsis = "X Y",
     .line = "64-bit hexadecimal addition",
     .what = "64-bit addition in hex, decimal, octal and binary.",
     .notes = "two hexadecimal operands with optional 0x (check C9)",
     .use = "Use it to add addresses and offsets exactly; it does not need an opened file."},
    {.number = 27, .name = "SubCalculator", .handler = HandleSubCalculator, .check = CheckSubCalculator, .file = FileUse::kNone,
     .params = {{"x", "hex", "the operand to subtract from"},
                {"y", "hex", "the operand to subtract"}},
     .example = {"1", "2"},
     .synopsis = "X Y",
     .line = "64-bit hexadecimal subtraction",
     .what = "64-bit subtraction (wrapping) in hex, decimal, octal and binary.",
     .notes = "two hexadecimal operands with optional 0x (check C9)",
     .use = "Use it to subtract addresses exactly; it does not need an opened file."},
    {.number = 28, .name = "Close", .handler = HandleClose, .check = nullptr, .file = FileUse::kReads,
     .synopsis = "",
     .line = "release the opened file",
     .what = "Releases the opened file.",
     .notes = "none",
     .use = "Use it when done with a file.",
     .tool = "close_file"},
    {.number = 29, .name = "Hashes", .handler = HandleHashes, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "file, import, export, Rich and section hashes, checksum, overlay",
     .what = "Triage: MD5, SHA-1 and SHA-256 of the whole file; the import hash, export hash and Rich header hash as "
             "python3-pefile computes them (empty texts when there is nothing to hash); the stored and the computed "
             "checksum; the overlay (where it starts, its size and entropy, or a reason); and per section its raw "
             "data's entropy, MD5 and SHA-256. The example runs on a program linked by lld with a Rich header "
             "written in and an overlay appended (opened for this example only).",
     .notes = "none",
     .use = "Use it first on an unknown binary: to look it up by hash, to spot packed sections (entropy near 8) and "
            "an overlay.",
     .opened = "{full}"},
    {.number = 30, .name = "DebugInfo", .handler = HandleDebugInfo, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "debug directory entries and PDB information",
     .what = "Triage: every debug directory entry with its type; CodeView RSDS and NB10 records give the PDB GUID "
             "(upper case), age and path.",
     .notes = "none",
     .use = "Use it to find the PDB a binary was built with and its build metadata."},
    {.number = 31, .name = "TLS", .handler = HandleTls, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the TLS directory and its callbacks",
     .what = "Triage: the TLS directory and every callback the loader runs before the entry point (VA, RVA, "
             "section), read up to the array's zero entry or the end of its section's raw data.",
     .notes = "none",
     .use = "Use it to find code that runs before the entry point."},
    {.number = 32, .name = "LoadConfig", .handler = HandleLoadConfig, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the load configuration with its guard flags",
     .what = "Triage: the load configuration fields that the structure's own Size covers (and the file holds), with "
             "the guard flags spelled out. For a PE32 file: the 32-bit layout under the same keys, the SafeSEH "
             "handler table (`se_handlers`) and a Size of 64 read through SEHandlerCount (`size_note`). "
             "The example runs on a program linked by lld with a delay import and a load configuration, with a "
             "Rich header written in (opened for this example only).",
     .notes = "none",
     .use = "Use it to check Control Flow Guard, the security cookie and other load configuration fields.",
     .opened = "{full}"},
    {.number = 33, .name = "DelayImport", .handler = HandleDelayImport, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "delay-loaded DLLs and their functions",
     .what = "Triage: every delay-load descriptor with the functions it imports by name or ordinal. "
             "The example runs on a program linked by lld with a delay import and a load configuration, with a "
             "Rich header written in (opened for this example only).",
     .notes = "none",
     .use = "Use it to see the DLLs a program loads only when first called.",
     .opened = "{full}"},
    {.number = 34, .name = "RichHeader", .handler = HandleRichHeader, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the linker's Rich header",
     .what = "Triage: the linker's Rich header: XOR key, the checksum recomputed, and the entries (product id, "
             "build, count) in file order. The example runs on a program linked by lld with a delay "
             "import and a load configuration, with a Rich header written in (opened for this example only).",
     .notes = "none",
     .use = "Use it to tell which tool chain built a binary.",
     .opened = "{full}"},
    {.number = 35, .name = "ExceptionTable", .handler = HandleExceptionTable, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "RUNTIME_FUNCTION entries and their unwind information",
     .what = "Triage: every RUNTIME_FUNCTION of the exception directory with its unwind information's version, "
             "flags, prolog size, code count and frame register (AMD64 files); ARM64 files get their 8-byte records "
             "with packed or unpacked (.xdata) unwind data decoded; an i386 file gets the not-found reply, another "
             "Machine an error naming it.",
     .notes = "none",
     .use = "Use it to find function boundaries and their unwind data.",
     .items = "exception_info.runtime_functions"},
    {.number = 36, .name = "Certificates", .handler = HandleCertificates, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "certificate table entries and Authenticode signatures",
     .what = "Triage: the WIN_CERTIFICATE entries of the certificate table (slot 4, a file offset). For an "
             "Authenticode (PKCS#7 SignedData) entry: the digest algorithm, the digest recorded in the signature and "
             "the one computed over the file (all bytes except the CheckSum field, the certificate table slot and "
             "the certificate table), whether they match (MD5, SHA-1, SHA-256, SHA-384 and SHA-512 are computed; for "
             "another algorithm digest_matches is null with the reason), the signer, the signing time, the "
             "countersignatures (kind \"rfc3161\" for an RFC 3161 time-stamp token or \"authenticode\" for a legacy "
             "PKCS#9 countersignature, the time stamped, the time-stamping authority's certificate subject, the "
             "imprint's digest algorithm, and whether the imprint matches the signature value it stamps), every "
             "embedded certificate and nested signatures. Trust in a root is not evaluated. The Windows build lists "
             "the entries without decoding signatures. The example runs on a copy of the sample DLL signed with "
             "osslsigncode (opened for this example only).",
     .notes = "none",
     .use = "Use it to learn whether a binary is signed, by whom, and whether the signature still matches its bytes.",
     .opened = "{signed}"},
    {.number = 37, .name = "Strings", .handler = HandleStrings, .check = CheckStrings, .file = FileUse::kReads,
     .params = {{"min_length", "number", "the shortest run reported, 3 to 1024 (default 5)", true}},
     .example = {"8"},
     .synopsis = "[MIN_LENGTH]",
     .line = "printable ASCII and UTF-16LE strings with their places",
     .what = "Triage: every run of printable ASCII (0x20 to 0x7E, and TAB 0x09 as GNU strings counts it) and of "
             "UTF-16LE code units with a printable ASCII low byte and a zero high byte, at least the minimum length "
             "long, in file order: file offset, RVA/VA and section when a section's raw data holds it, encoding "
             "(\"ascii\"/\"utf16\"), length in characters, text.",
     .notes = "none, or the minimum length 3 to 1024 (default 5), decimal or 0x-hexadecimal",
     .use = "Use it to read the texts in a binary (URLs, paths, messages) with where they lie.",
     .items = "strings_info.strings", .filter = {"contains", "text", "only the strings whose text contains this, in any case"}},
    {.number = 38, .name = "Anomalies", .handler = HandleAnomalies, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "findings that look wrong or unusual",
     .what = "Triage: findings from a fixed table, each with a \"code\", a \"severity\" (\"info\", \"warning\", "
             "\"high\"), a \"description\" and a detail text: entry point outside every section, in a writable "
             "section or in the last one; a section both writable and executable; a section whose raw data has an "
             "entropy above 7.2 bits per byte (compressed or encrypted data lies near 8, code and ordinary data "
             "below 7), the detail naming a compressed format whose magic number the raw data starts with (zstd, "
             "zlib, gzip, xz, 7z, cabinet, zip, LZ4 frame, bzip2, as their format documents fix them), lowered to "
             "info when such a section is not executable and no executable section has high entropy; an executable "
             "section with virtual size but no raw data; a non-zero checksum that does not match (a warning for "
             "native-subsystem images and drivers, whose checksum Windows checks at load, info elsewhere with the "
             "reason in the detail); TLS callbacks; an overlay other than the certificate table; a time stamp of 0 "
             "or in the future; a signature whose digest does not match; an executable importing fewer than 10 "
             "functions (a C run time alone imports dozens, packers a handful; not EFI images, subsystems 10 to 13, "
             "which get their services from the firmware's system table, nor .NET assemblies, files with a CLR "
             "header, which import only _CorExeMain or _CorDllMain from mscoree.dll and get the rest from the "
             "runtime); SizeOfImage other than the last section's "
             "end rounded up to SectionAlignment; SizeOfHeaders that does not cover the section table or reaches "
             "into the first section's raw data; import or export table outside every section; a Machine that does "
             "not fit the optional header's width; a PE32 file without SafeSEH, /GS or NX; a resource whose first "
             "bytes show an executable or an archive (as ResourceData detects them); a manifest asking for "
             "administrator rights (requestedExecutionLevel requireAdministrator or highestAvailable); a CompanyName "
             "in the version information naming a well-known vendor (Microsoft, Google, Adobe, ... as a whole word) "
             "in a file whose certificate table holds no signature; a packer or a protector that Identify detects; "
             "an installer (NSIS, Inno Setup, WiX Burn) whose overlay is not its own data format.",
     .notes = "none",
     .use = "Use it for a quick list of what looks wrong or unusual in a binary."},
    {.number = 39, .name = "FileCheck", .handler = HandleFileCheck, .check = CheckFileCheck, .file = FileUse::kNone,
     .params = {{"path", "path", "the path to check"}},
     .example = {"{exe}"},
     .synopsis = "PATH",
     .line = "what lies at a path, and why Open would fail there",
     .what = "What lies at a path on the server's machine, looked at as Open would (beneath `--root` when set) but "
             "without opening it for a session: whether it lies inside the root, exists, is a file or a directory, "
             "may be read, its size, the MZ and PE signatures and the optional header magic (PE32+ or PE32), whether "
             "Open would take it as PE32+, and a one-line reason. A path outside the root reveals nothing but that.",
     .notes = "one parameter: the path (not empty)",
     .use = "Use it to learn why open_file failed (a missing path, a directory, an empty file, a PE32 file, a path "
            "outside --root)."},
    {.number = 40, .name = "VersionInfo", .handler = HandleVersionInfo, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the version information: fixed file info, string tables, translations",
     .what = "Resources: every RT_VERSION resource (type, ID, language, place) decoded: the fixed file information "
             "(signature checked, file and product version as a.b.c.d, flags, OS, type and subtype spelled out, file "
             "date), every StringFileInfo table (language and code page spelled out) with its keys and values in "
             "order, the VarFileInfo translations, and \"problems\": each malformed part of the block (a length "
             "longer than its parent or shorter than its header, missing padding, a key without a value or without "
             "its terminating zero, a text length counted in bytes, VarFileInfo before StringFileInfo) with its file "
             "offset and a reason; what can be read is still shown, and nothing is read outside the resource. The "
             "example runs on a DLL with a version block (opened for this example only).",
     .notes = "none",
     .use = "Use it to read who claims to have made a program: CompanyName, ProductName, OriginalFilename, versions.",
     .opened = "{resources}"},
    {.number = 41, .name = "ResourceData", .handler = HandleResourceData, .check = CheckResourceData, .file = FileUse::kReads,
     .params = {{"type", "text", "the resource type: an ID (16, 0x10), a name, or *", true},
                {"name", "text", "the resource name: an ID, a name, or *", true},
                {"language", "text", "the language: an ID (1033, 0x409), or *", true},
                {"offset", "number", "where the stretch starts within each selected resource", true},
                {"length", "number", "how many bytes of it, 1 to 65536", true}},
     .synopsis = "[TYPE NAME LANGUAGE [OFFSET LENGTH]]",
     .line = "every (or one selected) resource leaf with its SHA-256, entropy, detected type and bytes as hex",
     .what = "Resources: every leaf of the resource tree (type, name, language as the Resource report shows them, "
             "data RVA, file offset, size): whether its data lies inside the file, its SHA-256, entropy in bits "
             "per byte, its first 16 bytes as hexadecimal text, and the type its first bytes show "
             "(\"detected_type\": PE/MZ executable, ZIP, CAB, 7z, RAR, GZIP, PNG, ICO, BMP, JPEG, GIF, PDF, RTF, "
             "XML, UTF-16 text, or Unknown) with its category (executable, archive, image, document, text, "
             "unknown). With type, name and language (each an ID as a number, a name, or * for any) only the "
             "leaves they select are listed (\"No resource matches the selection\" when none); with an offset and "
             "a length after them, each selected leaf also carries that stretch of its bytes (\"stretch_offset\", "
             "\"stretch_foa\", \"stretch_length\", \"stretch_hex\"), cut at the resource's end with a "
             "\"stretch_warning\".",
     .notes = "none; or type, name and language (each not empty: an ID, a name or *); or those and offset (>= 0) "
              "and length (1 to 65536) within each selected resource",
     .use = "Use it to find a program or an archive hidden in a resource, to fingerprint resources, and to read "
            "one resource's bytes.",
     .items = "resource_data_info.resources"},
    {.number = 42, .name = "StringTable", .handler = HandleStringTable, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the string table resources with their string IDs",
     .what = "Resources: every RT_STRING block (ID, language, place) with its non-empty strings: string ID ((block "
             "ID - 1) * 16 + position), position in the block, file offset, length in UTF-16 units and text. A "
             "string or block that the resource's size cuts short is read up to the end with a warning; a block "
             "whose data lies outside the file says so. The example runs on a DLL with a string table (opened for "
             "this example only).",
     .notes = "none",
     .use = "Use it to read a program's message texts with their IDs.",
     .items = "string_table_info.blocks", .opened = "{resources}"},
    {.number = 43, .name = "Disassemble", .handler = HandleDisassemble, .check = CheckDisassemble, .file = FileUse::kReads,
     .params = {{"place", "place", "where the address points: foa, rva or va"},
                {"address", "number", "the file offset, RVA or VA to start at"},
                {"count", "number", "how many instructions (1 to 100000), or bytes with unit \"bytes\""},
                {"unit", "unit", "\"instructions\" (default) or \"bytes\"", true}},
     .example = {"foa", "{entry_foa}", "16"},
     .synopsis = "foa|rva|va ADDRESS COUNT [instructions|bytes]",
     .line = "disassembly with named call targets and strings",
     .what = "Code read as a reader of it needs: decoded from a file offset, RVA or VA in the file's machine mode "
             "(x86-64, i386 or ARM64; an ARM64 word the engine does not know is shown as \".inst\" with its "
             "value), each instruction with its file offset, RVA, VA, bytes, mnemonic and operands. Where an "
             "operand is an address (RIP-relative or absolute memory, a call or jump target, an immediate inside "
             "the image; on ARM64 an ADRP page plus the offset of the load, store or ADD through that register) a "
             "\"target\" gives its VA (RVA and file offset where known) and what lies there: \"import\" "
             "(\"KERNEL32.dll!GetLastError\", through the import address table slot read), \"export\", "
             "\"function\" (a start from the exception table), \"string\" (an ASCII or UTF-16 literal of at least "
             "4 characters, cut at 64), \"section\" (name and offset) or \"outside_sections\". An instruction "
             "where a function starts (exception table or export) carries \"function_start\" (and "
             "\"function_name\" for an export). Decoding stops at the count, at bytes that are no valid "
             "instruction, or at the end of the section's raw data (\"stop_reason\"); at most 100,000 instructions "
             "per request. \"name_notes\" says which table (imports, exports, exception table) could not be read "
             "for names.",
     .notes = "where (foa, rva or va), the address, the count 1 to 100000 instructions, and optionally the unit "
              "(\"bytes\": the count is 1 to 1048576 bytes, still at most 100000 instructions)",
     .use = "Use it to read code with names: what a call calls, which string an instruction loads, where "
            "functions start.",
     .items = "disassemble_result.instructions"},
    {.number = 44, .name = "DotNet", .handler = HandleDotNet, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = ".NET assembly: CLR header, metadata streams, tables, identity, references, TypeRef hash",
     .what = ".NET metadata: the CLR header (data directory 14: runtime version, flags spelled out (IL only, "
             "32-bit required or preferred, strong-name signed, native entry point), the entry point as a token "
             "or, with a native entry point, an RVA, and the metadata, resources, strong-name signature, VTable "
             "fixups and other directories), the metadata root (version text, every stream with its offset from "
             "the root, size and file offset), the tables stream (\"#~\" or the uncompressed \"#-\", HeapSizes and "
             "the index widths they give, the Valid and Sorted masks, the extra data word) with the row count, row "
             "size and file offset of every table, the Module (name, MVID), the Assembly (name, version, culture, "
             "flags, hash algorithm, public key and its token: the last 8 bytes of the key's SHA-1 digest in "
             "reverse order), every AssemblyRef (token, name, version, culture, flags, public key or token as "
             "written, and the token) and the ModuleRefs. `hashes` holds what analysts pivot on: `typeref_hash`, "
             "the TypeRef hash as G DATA defines it (SHA-256, lower-case hex, of the text made of every TypeRef "
             "row as \"namespace-name\" (an empty namespace gives \"-name\"), ordered by namespace and then by "
             "name compared without regard to case as .NET's invariant culture compares them (punctuation before "
             "digits before letters; rows that compare equal stay in table order; duplicates are kept), joined by "
             "\",\"; empty when there are no TypeRef rows), the MVID and the type library GUID (the assembly's "
             "System.Runtime.InteropServices.GuidAttribute, as written); absent values are empty texts. A file "
             "without a CLR header gets a success with a reason. Malformed metadata (a stream name that does not "
             "end within its 32 bytes, a missing heap that an index points into, a heap or table index outside its "
             "heap or table, a coded index whose tag names no table, a table that does not fit in its stream) gets "
             "an error naming the fault; nothing is read outside the file. The example runs on a small C# program "
             "compiled with mcs -platform:x64 (opened for this example only).",
     .notes = "none",
     .use = "Use it on a .NET assembly: what it is, what it references, and the values to pivot on (TypeRef hash, "
            "MVID, type library GUID).",
     .items = "dotnet_info.assembly_refs", .opened = "{assembly}"},
    {.number = 45, .name = "DotNetTypes", .handler = HandleDotNetTypes, .check = CheckPage, .file = FileUse::kReads,
     .params = {{"start", "number", "the index of the first type (0-based)", true},
                {"count", "number", "how many types (1 or more)", true}},
     .example = {"0", "10"},
     .synopsis = "[START COUNT]",
     .line = ".NET types with their fields and methods, signatures decoded",
     .what = ".NET metadata: the TypeDef rows in table order, paged: \"type_count\" is the total, \"start\" the "
             "first index given (0-based) and \"returned\" how many follow. Each type has its token, namespace, "
             "name, full name (enclosing types first, joined by \"/\"), flags spelled out, base type, the token of "
             "its enclosing type (0 when not nested), its fields (token, name, type decoded, flags) and its "
             "methods (token, name, signature decoded to text such as \"string Decrypt(uint8[], int32)\" with "
             "\"!0\" and \"!!0\" for generic parameters, flags and implementation flags spelled out, RVA, the "
             "body's file offset (all ones when no section holds it or it lies past the end of the file), \"body\" "
             "(\"tiny\" or \"fat\" as its header says, \"unknown\", \"none\" for RVA 0, or \"outside the file\"; a "
             "body is never followed further) and the IL code size its header gives). A signature that cannot be "
             "read (cut short, an unknown element type, types nested deeper than 64 levels, a decoded text over "
             "4096 bytes, more than 4096 types named) reads \"<malformed signature: reason>\". A member list that "
             "starts outside its table is an error naming it. The example runs on the C# sample of DotNet.",
     .notes = "none (the whole list), or the start index (0 or more) and the count (1 or more)",
     .use = "Use it to read what a .NET assembly defines: namespaces, types, fields and methods with signatures.",
     .items = "dotnet_types.types", .opened = "{assembly}"},
    {.number = 46, .name = "YaraScan", .handler = HandleYaraScan, .check = CheckYaraScan, .file = FileUse::kReads,
     .params = {{"rules", "text", "YARA rule text to compile and run once instead of the server's rules (the server must run with --yara-client-rules)", true}},
     .synopsis = "[RULE_TEXT]",
     .line = "the server's YARA rules (or rule text sent along) matched against the file",
     .what = "YARA rules run over the opened file's bytes with libyara (modules pe, dotnet, hash and math): the "
             "rules the server compiled at start from `--yara-rules` (a rule file, or every .yar/.yara file of a "
             "folder, each file its own namespace), or rule text the request carries, compiled and run once, when "
             "the server runs with `--yara-client-rules` (at most 65536 bytes, namespace \"default\", `include` "
             "refused). Every matching rule (private rules are not listed) with its namespace, tags and meta (each "
             "value as text with its type), and for each string that matched: its exact \"match_count\" and the "
             "first `--yara-max-matches` (default 1000) matches, each with file offset, RVA, VA and section where "
             "a section's raw data holds it (\"Not in any section\" otherwise), length, and its first 64 bytes as "
             "hexadecimal (\"bytes_truncated\" when longer). \"limit_reason\" tells why a list is shorter than its "
             "count; past 1,000,000 matches of one string the scanner stops keeping them and the count is a lower "
             "bound. A scan that runs longer than `--yara-timeout` (default 10 seconds) fails with \"YARA scan "
             "stopped: it ran longer than the --yara-timeout of N seconds\"; without rules the reply is \"No YARA "
             "rules: ...\", rule text without `--yara-client-rules` is refused, and rule text that does not "
             "compile fails with the compiler's line and message. The example runs a sample rule file given with "
             "`--yara-rules`.",
     .notes = "nothing (the server's rules), or one parameter: YARA rule text (with `--yara-client-rules`)",
     .use = "Use it to check a file against the server's detection rules (each match gives the file offset to "
            "read next with hex_ascii or disassemble_code), or, when the server allows rule text, to write a YARA "
            "rule for what you found in the file and test it at once before sharing it; after identify when the "
            "file's maker is known but its family is not.",
     .items = "yara_scan_info.matches"},
    {.number = 47, .name = "Identify", .handler = HandleIdentify, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "what built, installs, extracts or packed the file, with the evidence; the overlay typed",
     .what = "Identification: what built, installs, extracts or packed the file, from one table of rules in "
             "priority order (MSVC, MinGW-w64 GCC, GNU ld, LLVM lld, Go, Rust, .NET, the .NET obfuscators "
             "ConfuserEx, Dotfuscator, SmartAssembly, Babel, Crypto Obfuscator, Xenocode, Goliath and Yano by the "
             "marker types and attributes they add to the metadata, NSIS, Inno Setup, UPX, MPRESS, ASPack, "
             "PECompact, Themida/WinLicense, VMProtect, 7-Zip and WinRAR self-extractors, WiX Burn, "
             "Delphi/C++Builder). Each detection has a \"kind\" (compiler, linker, language runtime, installer, "
             "self-extractor, packer, protector, .NET obfuscator), a \"name\", a \"version\" and a \"variant\" (Unicode "
             "or ANSI, a packed format, an archive format) where the file states them (null otherwise), the "
             "\"rule\" that fired with the public \"source\" of its traits, and its \"evidence\": each trait seen "
             "(rich_entry, header_record, section_name, entry_point_bytes, string, overlay_bytes, "
             "metadata_record: a TypeDef, TypeRef or CustomAttribute row with the attribute's text; at most 16 "
             "rows of each table) with what was seen and its file offset. The MSVC version is the Visual Studio generation of the Rich header's "
             "newest tool build (the linker version when the build is not one of the 14.x tool sets). \"overlay\" "
             "types the data after the image by its first bytes: NSIS data, Inno Setup data, 7z, ZIP, CAB, RAR, "
             "OLE compound file (MSI), a PE file, the Authenticode signature (the certificate table) or the COFF "
             "symbol table (debug information GNU ld leaves after the image); null when no known format starts it. "
             "A file that no rule matches gets an empty list, not a guess.",
     .notes = "none",
     .use = "Use it first on an unknown file: which compiler, installer, self-extractor, packer, protector or "
            ".NET obfuscator made it, with the evidence to check by hand, before choosing the next tool (a packer "
            "or obfuscator means the code seen is not the code that runs; an installer means the payload is in "
            "the overlay).",
     .items = "identify_info.detections"},
    {.number = 48, .name = "Manifest", .handler = HandleManifest, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "the manifest: execution level, UI access, DPI, supported Windows, dependencies, text",
     .what = "Resources: every RT_MANIFEST resource (ID, language, place; what the loader does with its ID) read "
             "with expat: its encoding (UTF-8 with or without a byte order mark, UTF-16 with one), whether it is "
             "well-formed (if not, \"parse_error\" gives the parser's reason, line and column, and the fields read "
             "before the fault stay), the requested execution level and uiAccess with what they mean, dpiAware, "
             "dpiAwareness and longPathAware as written (empty when absent), the supportedOS IDs with the Windows "
             "versions they name, the assembly's own identity, the dependent assemblies' identities, and the text. "
             "No entity is expanded and nothing is fetched: a document that declares an entity (billion laughs, an "
             "external entity) stops there with \"Entity declaration refused\". The example runs on a DLL with a "
             "manifest (opened for this example only).",
     .notes = "none",
     .use = "Use it to see what a program asks of Windows: administrator rights, UI access, DPI behaviour, the "
            "Windows versions it declares, the side-by-side assemblies it loads.",
     .items = "manifest_info.resources", .opened = "{resources}"},
    {.number = 49, .name = "Icons", .handler = HandleIcons, .check = CheckIcons, .file = FileUse::kReads,
     .params = {{"kind", "group_kind", "which groups (left out: the icon groups)", true}},
     .synopsis = "[cursors]",
     .line = "the icon groups with their images, each rebuilt as an .ico file (base64); cursors: the cursor groups",
     .what = "Resources: every icon group (RT_GROUP_ICON; ID, language, place) with its images (RT_ICON ID, width "
             "and height in pixels, colour count, planes, bit count, size, file offset, PNG or BMP) and the group "
             "rebuilt as an .ico file in base64 (\"ico_base64\"): the .ico that `wrestool -x -t 14` writes, "
             "without the stray bytes wrestool appends. A member whose RT_ICON is missing (in the group's "
             "language), empty or outside the file is left out and listed under \"missing\"; a size that differs "
             "from the group's is a \"problems\" entry, and the .ico states the RT_ICON's own. The images of all "
             "groups together may hold at most twice the file size; a group past that is not rebuilt (\"rebuilt\" "
             "false). With the parameter \"cursors\" the same for every cursor group (RT_GROUP_CURSOR) under "
             "\"cursors_info\": each image's RT_CURSOR ID (\"cursor_id\"), width, height, hotspot (\"hotspot_x\", "
             "\"hotspot_y\", read from the image's first 4 bytes), planes, bit count, size and file offset without "
             "the hotspot, and the group rebuilt as a .cur file (\"cur_base64\", \"cur_size\"): the .cur that went "
             "into the resource compiler, the file `wrestool -x -t 12` writes but for its entries' byte counts, "
             "which count the hotspot too. The example runs on a DLL with an icon (opened for this example only).",
     .notes = "none, or \"cursors\"",
     .use = "Use it to see a program's icon (decode ico_base64 to an .ico file) and its image sizes, or its "
            "cursors with their hotspots.",
     .items = "icons_info.groups", .opened = "{resources}"},
    {.number = 50, .name = "SimilarityHashes", .handler = HandleSimilarityHashes, .check = CheckNoParameters, .file = FileUse::kReads,
     .synopsis = "",
     .line = "ssdeep and TLSH of the file, the icon's digests; digests and ssdeep of each header and section",
     .what = "Similarity digests: ssdeep of the whole file (as the ssdeep command prints it) and TLSH (128 "
             "buckets, 1-byte checksum, with the \"T1\" version prefix; an empty text and \"tlsh_reason\" for a "
             "file under 256 bytes or with too little variety in its bytes); the icon's MD5 and SHA-256 "
             "(\"icon_md5\", \"icon_sha256\"): the digests of the file's first icon group (RT_GROUP_ICON) in "
             "resource tree order, the icon the shell shows, rebuilt as an .ico file exactly as Icons gives it in "
             "\"ico_base64\" (the .ico `wrestool -x -t 14` writes, without the bytes it appends); empty texts and "
             "\"icon_reason\" when the file has no resource table, no icon group, a resource table that cannot be "
             "read or a first group that cannot be rebuilt; then, as pehash -a hashes them, the "
             "DOS header (64 bytes), the COFF file header (20 bytes after the PE signature), the optional header's "
             "fields before the directory slots (96 bytes in PE32, 112 in PE32+) and each section's raw data, each "
             "with its offset, size, MD5, SHA-1, SHA-256 and ssdeep. A section without raw data, or whose raw data "
             "runs past the end of the file, gets empty digests and \"hash_reason\".",
     .notes = "none",
     .use = "Use it to find an unknown file's relatives: the ssdeep and TLSH values are what malware databases "
            "and sandboxes list, per-section ssdeep finds files that share code but not headers, and the icon's "
            "MD5 finds files that wear the same icon (droppers dressed as documents, repacked installers).",
     .items = "similarity_info.sections"},
    {.number = 51, .name = "DotNetReferences", .handler = HandleDotNetReferences, .check = CheckPage, .file = FileUse::kReads,
     .params = {{"start", "number", "the index of the first row of each list (0-based)", true},
                {"count", "number", "how many rows of each list (1 or more)", true}},
     .example = {"0", "10"},
     .synopsis = "[START COUNT]",
     .line = ".NET TypeRefs, MemberRefs (signatures decoded) and P/Invoke entries",
     .what = ".NET metadata: what the assembly names outside itself, the .NET counterpart of the import table, in "
             "three lists paged alike (\"start\" is the first index given, 0-based; each list has its total as "
             "\"<list>_count\" and how many follow as \"<list>_returned\"): `type_refs`, every TypeRef (token, "
             "namespace, name, full name with enclosing TypeRefs first joined by \"/\", and its resolution scope: "
             "token, table (Module, ModuleRef, AssemblyRef, or TypeRef for a nested type) and name); `member_refs`, "
             "every MemberRef (token, kind \"method\" or \"field\", name, signature decoded as DotNetTypes decodes "
             "them, and its parent: token, table (TypeDef, TypeRef, ModuleRef, MethodDef or TypeSpec) and name, a "
             "TypeSpec decoded such as \"System.Collections.Generic.List`1<int32>\"); `pinvokes`, every ImplMap row "
             "(P/Invoke): the native DLL (its ModuleRef's name) and function each extern method calls, the "
             "PInvokeAttributes flags spelled out (character set, calling convention, SupportsLastError, ...), the "
             "member (token, table, \"Type::method\") with its signature, and the ModuleRef's token. A scope or "
             "parent row the table does not have, a coded index whose tag names no table, or a signature blob past "
             "the heap is an error naming it. The example runs on the C# sample of DotNet.",
     .notes = "none (every row of each list), or the start index (0 or more) and the count (1 or more), applied to "
              "each list",
     .use = "Use it to see what a .NET assembly calls: the types and members it uses from other assemblies and the "
            "native functions it calls through P/Invoke (process memory, crypto, networking).",
     .items = "dotnet_references.member_refs", .opened = "{assembly}"},
    {.number = 52, .name = "DotNetStrings", .handler = HandleDotNetStrings, .check = CheckDotNetStrings, .file = FileUse::kReads,
     .params = {{"heap", "text", "\"#US\" (user strings, the default) or \"#Strings\" (identifiers)", true},
                {"start", "number", "the index of the first string (0-based)", true},
                {"count", "number", "how many strings (1 or more)", true}},
     .synopsis = "[#US|#Strings [START COUNT]]",
     .line = ".NET user strings with the methods that load them, or identifiers",
     .what = ".NET metadata: the user strings of the \"#US\" heap (the literals IL loads with ldstr), in heap "
             "order, each non-empty entry with its heap offset, its ldstr token (0x70000000 plus the offset), "
             "\"size\" (the entry's bytes after its length: the UTF-16 text and the final flag byte), \"length\" "
             "(UTF-16 units), the text in code page 936 as the other UTF-16 texts (characters it cannot hold become "
             "\"?\") and \"loaded_by\": the tokens of the methods whose IL loads it (every method body in the file "
             "is decoded instruction by instruction, its code only and as far as it lies inside the file; a body is "
             "read up to an unknown opcode or a switch table that leaves its code). With \"#Strings\" as the first "
             "parameter it lists the identifiers of the \"#Strings\" heap instead: each zero-terminated run with "
             "its heap offset, as stored (UTF-8). \"heap_present\" says whether the heap exists; \"string_count\" "
             "is the total, \"start\" and \"returned\" the page. An entry whose length is invalid or runs past the "
             "end of the heap is an error naming its offset. The example runs on the C# sample of DotNet.",
     .notes = "none (every user string), or the heap (\"#US\" or \"#Strings\"), optionally followed by the start "
              "index (0 or more) and the count (1 or more)",
     .use = "Use it to read the literal strings a .NET program uses (URLs, paths, keys, messages) and find the "
            "methods that use them.",
     .items = "dotnet_strings.strings", .opened = "{assembly}"},
    {.number = 53, .name = "DotNetResources", .handler = HandleDotNetResources, .check = CheckDotNetResources, .file = FileUse::kReads,
     .params = {{"index", "number", "the resource's index in the list (0-based)", true},
                {"offset", "number", "the first byte of the stretch within the resource", true},
                {"length", "number", "how many bytes (1 to 65536)", true}},
     .synopsis = "[INDEX OFFSET LENGTH]",
     .line = ".NET manifest resources with digest and type; a stretch as hex",
     .what = ".NET metadata: every ManifestResource row with its index, token, name, flags (visibility: Public or "
             "Private), offset, and where its bytes lie: \"implementation\" is \"this file\" (embedded: a 4-byte "
             "length at the CLR header's resources RVA plus the offset, then the bytes), or the table (File, "
             "AssemblyRef, ExportedType) and \"implementation_name\" of the row that holds them. An embedded "
             "resource has the file offset of its length, its size, and, when its bytes lie inside the file, their "
             "file offset, SHA-256, entropy, the type their first bytes show (as ResourceData detects it, and "
             ".NET's ResourceManager format) and the first 16 bytes as hex; otherwise \"inside_file\" false and a "
             "warning. With three parameters (the resource's index, offset and length 1 to 65536) only that "
             "resource is listed, with that stretch of its bytes as hexadecimal text (\"stretch_*\" as in "
             "ResourceData, cut at its end with a warning). The example runs on the C# sample of DotNet, which "
             "embeds one resource.",
     .notes = "none (every resource), or the resource's index (0 or more), the offset (0 or more) and the length (1 "
              "to 65536) of a stretch of its bytes",
     .use = "Use it to find what a .NET program carries in its resources (embedded executables, encrypted payloads) "
            "and to read their bytes.",
     .items = "dotnet_resources.resources", .opened = "{assembly}"},
};

// Evaluated by the compiler through the static_assert below, so a misnumbered row stops the build
// and costs nothing at run time. It does not compare names with each other, so two rows with the
// same name would pass.
constexpr bool NumberedInOrder() {
    // Starts at 0 because the loop increments before it compares, which makes 1 the number
    // expected of the first row.
    int32_t number = 0;
    // The count goes up once per row whatever the outcome: the third row is compared with 3, so a
    // gap (1, 2, 4), a repeat (1, 2, 2) or a swap fails at the first row that is off. The name
    // test finds a null pointer and lets an empty text pass.
    for (const InterfaceRow& row : kInterfaces)
        if (row.number != ++number || !row.name) return false;
    // Reached only when every row matched, so the last row's number equals the number of rows.
    // That makes the upper bound in FindInterface(int32_t) exact.
    return true;
}
// (Whether each row has a handler is checked by the table's unit test: a
// function address is not a constant expression in a sanitizer build.)
static_assert(NumberedInOrder(), "interface rows are numbered 1, 2, ... in table order, each with a name");

// These words become the "file" value in the interface JSON, so changing one changes what readers
// of that JSON see. The results are string literals, which live as long as the program and can be
// handed to AddText without a copy.
const char* FileUseName(FileUse use) {
    // The switch has no default on purpose of coverage: compilers that warn about unhandled
    // enumerators can then point here when FileUse gains a value, which a default would silence.
    switch (use) {
        case FileUse::kNone: return "none";
        case FileUse::kReads: return "reads";
        case FileUse::kOpens: return "opens";
    }
    // Reached only by a value that is none of the three enumerators above. It gives the function a
    // result on every path, as flowing off the end would be undefined behaviour.
    return "reads";
}

// `text`, or null for a text the row leaves out.
void AddText(JsonWriter& out, std::string_view key, const char* text) {
    // The key goes out before the test, so a member left out of a row still appears in the object,
    // with null as its value. Exactly one value must follow a key, which is why both branches
    // below write one.
    out.Key(key);
    // Null and empty are kept apart: a row that sets `synopsis` to "" yields an empty JSON string,
    // while `items` left out yields null. The test also keeps a null pointer away from String.
    if (text) out.String(text);
    else out.Null();
}

// Writes one element of the "interfaces" array and has to be called while that array is open. The
// order of the calls below is the order of the keys in the output. Members that are function
// pointers, the handler and the check, have no JSON form and are left out, so a reader learns of a
// check only through the notes.
void WriteRow(JsonWriter& out, const InterfaceRow& row) {
    out.BeginObject();
    // The cast to unsigned loses nothing, because the static_assert above holds the numbers to 1
    // and up. A negative number would turn into a huge one: -1 would be written as
    // 18446744073709551615.
    out.AddUnsigned("number", static_cast<uint64_t>(row.number));
    AddText(out, "name", row.name);
    // The enumerator is written as a word and not as its numeric value, so reordering FileUse does
    // not change the JSON. For Close the word is "reads"; that it also releases the file is known
    // to ChangesFile and does not show in this value.
    AddText(out, "file", FileUseName(row.file));
    // A row without parameters gives an empty array and not null, so a reader can loop over
    // "params" without testing it first.
    out.BeginArray("params");
    // Array order is call order: parameters are passed by position, so the first object here
    // describes the first parameter of a request.
    for (const InterfaceParam& param : row.params) {
        // The array may have more places than a row fills, and the unfilled ones have a null name.
        // The first of them ends the list: ImportByName writes one object and ResourceData writes
        // five. A gap left in the middle of a row would hide every parameter after it.
        if (!param.name) break;
        out.BeginObject();
        AddText(out, "name", param.name);
        AddText(out, "format", param.format);
        AddText(out, "text", param.text);
        // Written for each parameter, false included, so a required parameter is stated and not
        // merely implied. In the table the optional parameters stand behind the required ones, as
        // they must when values are matched by position.
        out.AddBool("optional", param.optional);
        out.EndObject();
    }
    out.EndArray();
    // An example may hold fewer texts than "params" has objects, since optional ones can be left
    // out: ImportByFunction has three parameters and one example text. An empty array can mean
    // that the interface takes no parameters or, as in ResourceData, that the example gives none.
    out.BeginArray("example");
    for (const char* text : row.example) {
        // The same end mark as for the parameters, except that the text itself is the pointer
        // tested. An empty example text would still be written; only null ends the list.
        if (!text) break;
        // Examples are written as strings even when they look like numbers, as in "0" and "48" for
        // HexASCII. This keeps forms such as "0x140001000" and "{entry_foa}" intact, neither of
        // which JSON could hold as a number.
        out.String(text);
    }
    out.EndArray();
    // In the synopses square brackets mark what may be left out and a bar separates choices, as in
    // "all|PAGE_RVA". An empty text says that the interface takes nothing.
    AddText(out, "synopsis", row.synopsis);
    AddText(out, "line", row.line);
    AddText(out, "what", row.what);
    // The notes restate in words the limits that the row's check applies, such as "1 to 1048576"
    // for DisassembleCode. The two are not linked, so a limit changed in a check has to be changed
    // here, and in the parameter's own text as well.
    AddText(out, "notes", row.notes);
    // Some of these texts refer to other interfaces in lower case with underscores, such as
    // `rva_to_foa` for RVAToFOA or `hex_ascii` for HexASCII. They are plain prose, so renaming an
    // interface means searching the `use` texts too.
    AddText(out, "use", row.use);
    // A dot steps into an object and `[]` steps through an array, so
    // "import_all_info.import_modules[].import_functions" leads to the functions of each module.
    // Null means that the row names no list in its reply.
    AddText(out, "items", row.items);
    // Only Open and Close set this, to "open_file" and "close_file"; the other rows write null. It
    // is a separate name and not an alias for lookups: FindInterface compares `name` alone, so
    // "open_file" finds no row.
    AddText(out, "tool", row.tool);
    // Names the file behind the example when a row needs a special one, such as "{signed}" for
    // Certificates or "{assembly}" for the .NET rows. It is descriptive data about the example and
    // has no effect on how the interface runs.
    AddText(out, "opened", row.opened);
    // The key is written by hand because its value is either an object or null, which AddText
    // cannot express. Both branches below supply the one value that this key needs.
    out.Key("filter");
    // A null name means that the row has no filter. In this table the Strings row alone sets one,
    // so the other rows take the branch that writes null.
    if (row.filter.name) {
        out.BeginObject();
        AddText(out, "name", row.filter.name);
        AddText(out, "key", row.filter.key);
        AddText(out, "text", row.filter.text);
        out.EndObject();
    } else {
        // Null is written instead of leaving the key out, so each object in the array has the same
        // set of keys.
        out.Null();
    }
    // Closes the object opened at the top of the function. Every BeginObject and BeginArray in
    // between is closed before this point, on the early exits from the loops too, because `break`
    // leaves just the loop and the closing call comes after it.
    out.EndObject();
}

}  // namespace

// Gives a view of the table and not a copy. The array has static storage and is constant, so the
// span and pointers to its rows stay valid for the life of the program, and several threads can
// read them without a lock.
std::span<const InterfaceRow> InterfaceTable() { return kInterfaces; }

// Open is recognised by its file use and Close by its handler, because the Close row is marked
// kReads like the reports and could not be told from them otherwise. The result is true for rows 1
// and 28 and false for the rest, FileCheck included. A new interface that replaces the opened file
// is covered by marking it kOpens; one that releases it some other way has to be added here.
bool ChangesFile(const InterfaceRow& row) { return row.file == FileUse::kOpens || row.handler == HandleClose; }

// Returns the row with this number or null when there is none, in constant time, because the
// numbering check above guarantees that row N stands at index N - 1. The pointer refers into the
// static table and is not the caller's to free.
const InterfaceRow* FindInterface(int32_t number) {
    const std::span<const InterfaceRow> table = InterfaceTable();
    // The lower bound has to be tested first: for 0 the upper test alone would pass, and 0 - 1 in
    // size_t would wrap round to a huge index. With 53 rows, 53 gives the element at index 52,
    // while 54, 0 and negative numbers give null.
    return number >= 1 && static_cast<size_t>(number) <= table.size() ? &table[static_cast<size_t>(number) - 1]
                                                                       : nullptr;
}

// Finds a row by its exact name, including case: "TLS" gives row 31, "tls" gives null. The search
// is linear over a few dozen rows. An empty name gives null too, since no row has an empty name.
// As with the lookup by number, the caller has to test for null before using the row.
const InterfaceRow* FindInterface(std::string_view name) {
    for (const InterfaceRow& row : kInterfaces)
        if (name == row.name) return &row;
    // An unknown name is an ordinary outcome and not a failure of the table, so it is reported by
    // null and the caller chooses the error text.
    return nullptr;
}

// Describes the whole table as one JSON object with the key "interfaces", in table order, so the
// element at index 0 is interface 1. The text depends on constant data alone: each call builds it
// anew and gives the same result, and a caller who needs it often can keep the first one.
std::string InterfaceTableJson() {
    // The writer keeps track of which objects and arrays are open, so it is passed to WriteRow by
    // reference and each row continues the same document.
    JsonWriter out;
    out.BeginObject();
    out.BeginArray("interfaces");
    // WriteRow opens and closes its own object, so the loop only has to run between the start and
    // the end of the array.
    for (const InterfaceRow& row : kInterfaces) WriteRow(out, row);
    out.EndArray();
    out.EndObject();
    // The text is copied into a std::string because `out` is a local variable. Returning the view
    // itself could leave the caller with memory that is released when the function ends. Finish
    // comes after the last EndObject, when the document is complete.
    return std::string(out.Finish().view());
}

}  // namespace tarnwick
