#!/usr/bin/env python3
"""Writes docs/API.md, docs/openapi.json and clients/mcp/tools.json from the
interface table below and live replies of the server, or checks them.

    generate_api.py SERVER_BINARY            # rewrite the three files
    generate_api.py SERVER_BINARY --check    # fail when they differ from the table and the reply shapes

A small sample EXE and DLL are built with mingw-w64 for the examples. The
check compares the shape of every example reply (its key paths and JSON
types, in order) with the shape recorded in API.md, so values that differ
from machine to machine (times, addresses, paths) do not matter, but a key
that is added, removed, renamed or moved does. openapi.json (request schemas
from the table, reply schemas from the reply shapes) and tools.json (the MCP
server's tools) must match what this script would write, and the Python
client must have one method per interface and list them all in its help.

A new interface is one entry in INTERFACES; then rerun this script.
"""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
API_MD = os.path.join(HERE, "API.md")
OPENAPI_JSON = os.path.join(HERE, "openapi.json")
TOOLS_JSON = os.path.normpath(os.path.join(HERE, "..", "clients", "mcp", "tools.json"))
sys.path.insert(0, os.path.join(HERE, "..", "clients", "python"))
import tarnwick_client  # noqa: E402  (the check needs one method per interface)
# The listen line's label: code page 936 as stored, or UTF-8 on a UTF-8 terminal.
LISTEN_LABELS = tuple("[监听地址] ".encode(charset) for charset in ("cp936", "utf-8"))

SAMPLE_C = r"""
#include <windows.h>
#include <stdio.h>
__declspec(dllexport) int answer(void) { return 42; }
__declspec(dllexport) const char* greeting = "Hello from Tarnwick";
int main(void) {
    HMODULE k = GetModuleHandleA("kernel32.dll");
    printf("%p %d\n", (void*)GetProcAddress(k, "GetTickCount"), answer());
    ExitProcess(0);
}
"""
# The rules of YaraScan's example (--yara-rules): strings, tags, meta and the pe module.
SAMPLE_YARA = r"""
import "pe"
rule sample_greeting : sample text
{
    meta:
        description = "the sample's greeting and its exported function"
        version = 2
    strings:
        $greeting = "Hello from Tarnwick"
        $export = "answer"
    condition:
        pe.is_pe and $greeting and $export
}
"""
SAMPLE_RC = '1 RCDATA { "sample resource data" }\nSTRINGTABLE { 1, "Tarnwick sample" }\n'
RESOURCES_RC = r"""1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 1,2,0,0
FILEOS 0x40004
FILETYPE 0x2
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Tarnwick Sample\0"
      VALUE "FileDescription", "Tarnwick resource sample\0"
      VALUE "OriginalFilename", "resources.dll\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
STRINGTABLE
BEGIN
  1 "Tarnwick sample message"
  17 "Second block"
END
1 24 "resources.manifest"
1 ICON "resources.ico"
"""
RESOURCES_MANIFEST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security><requestedPrivileges><requestedExecutionLevel level="asInvoker" uiAccess="false"/></requestedPrivileges></security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application><supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/></application>
  </compatibility>
</assembly>
"""


def resources_icon():
    """A one-image .ico: a 16x16 4-bit bitmap with its palette and AND mask."""
    dib = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 4, 0, 0, 0, 0, 0, 0)
    dib += bytes(range(0, 64)) + bytes([0x12] * 128) + bytes(64)
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 16, 0, 1, 4, len(dib), 22) + dib
DLL_C = "__declspec(dllexport) int answer(void) { return 42; }\n__declspec(dllexport) int twice(int x) { return 2 * x; }\n"


class Arg:
    """One parameter of an interface: its name as a tool or method argument, its format (a key of FORMATS),
    what it means, and whether it may be left out (only trailing parameters may)."""

    def __init__(self, name, fmt, text, optional=False):
        self.name, self.fmt, self.text, self.optional = name, fmt, text, optional


class Interface:
    """One interface: the example parameters used for the live reply, what it answers, the parameter notes
    for API.md, when a caller should use it, its parameters, the dotted path under "result" of the list
    that grows with the file (paged by the MCP tools), whether it works on the opened file, and the file its
    example opens instead of the sample EXE."""

    def __init__(self, name, example, what, notes, use, args=(), items=None, needs_file=True, tool=None,
                 opened=None, tool_filter=None):
        self.name, self.example, self.what, self.notes, self.use = name, example, what, notes, use
        self.args, self.items, self.needs_file = list(args), items, needs_file
        self.tool = tool or snake_case(name)
        self.opened = opened  # the file the example opens instead of the sample EXE, if any
        # (argument, key, text): an MCP-only argument that keeps the list's elements whose key contains it
        self.tool_filter = tool_filter


def snake_case(name):
    """RVAToFOA -> rva_to_foa, HexASCII -> hex_ascii, ImportByDll -> import_by_dll."""
    name = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    return re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name).lower()


# Parameter formats: the JSON schema of one parameter text, and how a tool argument describes it.
FORMATS = {
    "path": ({"type": "string", "minLength": 1}, "a path on the server's machine"),
    "text": ({"type": "string", "minLength": 1}, "non-empty text"),
    "number": ({"type": "string", "format": "dec-or-hex", "pattern": "^(0[xX][0-9A-Fa-f]+|[0-9]+)$"},
               "a decimal or 0x-prefixed hexadecimal number, e.g. \"4096\" or \"0x1000\""),
    "hex": ({"type": "string", "format": "hex", "pattern": "^(0[xX])?[0-9A-Fa-f]+$"},
            "a hexadecimal number with optional 0x, e.g. \"0x140001000\" or \"2F0\""),
    "page": ({"type": "string", "pattern": "^(all|ALL|(0[xX])?[0-9A-Fa-f]+)$"},
             "\"all\" or a hexadecimal page RVA, e.g. \"0x1000\""),
    "place": ({"type": "string", "enum": ["foa", "rva", "va"]},
              "where the address points: \"foa\" (a file offset), \"rva\" or \"va\""),
    "unit": ({"type": "string", "enum": ["instructions", "bytes"]},
             "what the count counts: \"instructions\" (the default) or \"bytes\""),
    "group_kind": ({"type": "string", "enum": ["cursors"]},
                   "\"cursors\": the cursor groups instead of the icon groups"),
    "switch": ({"type": "string", "enum": ["true", "false", "1", "0", ""]},
               "a switch: \"true\" or \"1\" is on, any other text off, an empty text keeps the default"),
}
# The MCP tools take switches as JSON booleans (sent as "true" or "false").
TOOL_FORMAT_TEXT = dict({name: text for name, (_, text) in FORMATS.items()}, switch="true or false")

INTERFACES = [
    Interface("Open", ["{exe}"], "Opens a PE32+ file by its path on the server's machine and keeps it for all later "
              "requests until Close or the next Open. A PE32 (32-bit) file is refused unless the server runs with "
              "`--pe32`; with it every interface reads a PE32 file at its own width (same keys, plus `base_of_data` "
              "in NtHead and the SafeSEH handlers in LoadConfig). With `--root DIR` the path is "
              "resolved beneath DIR (a relative path from DIR) and a path that leaves it (\"..\", an absolute path "
              "outside it, a symlink out) fails with \"Failed to open the file\", as does a file larger than "
              "`--max-file-size`.",
              "one parameter: the file path (no parser check; any other count fails in the handler)",
              "Call it first: every report works on the file opened last.",
              [Arg("path", "path", "the PE32+ file to open")], needs_file=False, tool="open_file"),
    Interface("FileBasicInfo", [], "One-page summary: file size, attributes and times on disk, where the file lies "
              "in the server's memory, the signatures and machine, and the most-asked optional-header values.",
              "none", "Use it for a first overview of the opened file."),
    Interface("DosHead", [], "Every field of the 64-byte DOS header; hexadecimal texts have 16 upper-case digits.",
              "none", "Use it to inspect the MZ header and e_lfanew."),
    Interface("NtHead", [], "The PE signature, the COFF file header and the PE32+ optional header field by field, "
              "each with hexadecimal text, decimal number and description.", "none",
              "Use it for ImageBase, entry point, subsystem, characteristics and other header fields."),
    Interface("Section", [], "The section table in table order with decoded characteristics.", "none",
              "Use it to see which section holds an address and how sections map between file and memory.",
              items="section_info.sections"),
    Interface("OptionalDataDirectory", [], "Every data directory slot: name, description, RVA, VA, file offset, "
              "size, whether in use.", "none",
              "Use it to find where the import, export, resource, relocation and other tables lie."),
    Interface("ImportByDll", [], "One entry per import descriptor: the DLL name and its tables' addresses; no "
              "functions.", "none", "Use it to list the DLLs a program imports from before asking for functions.",
              items="import_by_dll_info.import_dlls"),
    Interface("ImportByName", ["KERNEL32.dll"], "The functions imported from one DLL (a DLL that is not imported is a "
              "successful answer with a reason).", "one parameter: the DLL name",
              "Use it after import_by_dll to see what one DLL provides.",
              [Arg("dll_name", "text", "the DLL name as imported, e.g. \"KERNEL32.dll\"")],
              items="import_by_name_info.import_functions"),
    Interface("ImportByFunction", ["ExitProcess"], "Every import slot of one function (by name or ordinal) across "
              "all DLLs; two optional switches turn case-sensitive matching on and ordinal matching off.",
              "the function name or ordinal, then optionally two switches (\"true\"/\"1\")",
              "Use it to find whether and from where a program imports a given function.",
              [Arg("function", "text", "the function name or a decimal ordinal, e.g. \"ExitProcess\""),
               Arg("case_sensitive", "switch", "match the name case-sensitively (default off)", optional=True),
               Arg("match_ordinal", "switch", "also match the target as an ordinal number (default on)",
                   optional=True)],
              items="import_by_function_info.matched_functions"),
    Interface("ImportAll", [], "The whole import table: every descriptor with every INT/IAT entry.", "none",
              "Use it for the full import table; page through the functions of the DLLs.",
              items="import_all_info.import_modules[].import_functions"),
    Interface("Export", [], "The export directory and every export address table slot: ordinal, name, section, "
              "forwarder.", "none", "Use it to list what a DLL exports.", items="export_info.export_functions"),
    Interface("FixRelocPage", [], "The base relocation table block by block with every entry, the value stored at "
              "its target and the value after a simulated rebase by 0x10000.", "none",
              "Use it to inspect base relocations page by page.", items="fix_reloc_info.reloc_blocks[].reloc_entries"),
    Interface("FixReloc", ["all"], "Like FixRelocPage, for all blocks or the one block of a page RVA, with its own "
              "keys.", "one parameter: \"all\"/\"ALL\" or a hexadecimal page RVA (check C1)",
              "Use it for the relocations of one page.",
              [Arg("page", "page", "\"all\" for every block, or the page RVA of one block")],
              items="fix_reloc_filtered_info.matched_reloc_blocks[].reloc_entries_in_block"),
    Interface("Resource", [], "The resource tree as nested JSON down to the data entries.", "none",
              "Use it to list icons, manifests, version information and other resources.",
              items="resource_info.root_resource_directory.entries"),
    Interface("VAToFOA", ["0x140001000"], "Converts a virtual address to a file offset, explained in two steps.",
              "one VA, decimal or 0x-hexadecimal (check C2; read as 64-bit)",
              "Use it to find the bytes on disk of an address seen in a debugger.",
              [Arg("va", "number", "the virtual address (ImageBase + RVA)")]),
    Interface("RVAToFOA", ["0x1000"], "Converts an RVA to a file offset: the sections scanned, the matching section, "
              "two explained steps and the VA of the same place.", "one RVA, not 0 (check C3)",
              "Use it to find the bytes on disk of an RVA taken from a header or table.",
              [Arg("rva", "number", "the relative virtual address, not 0")]),
    Interface("FOAToVA", ["0x400"], "Converts a file offset to RVA and VA through the section whose raw data holds "
              "it.", "one file offset (check C4)",
              "Use it to find where bytes of the file appear in memory.",
              [Arg("foa", "number", "the file offset")]),
    Interface("VAToRVA", ["0x140001010"], "Converts a VA to an RVA and checks it against SizeOfImage.",
              "one VA (check C4; read as 64-bit)", "Use it to turn a debugger address into an RVA.",
              [Arg("va", "number", "the virtual address")]),
    Interface("RVAToVA", ["0x1010"], "Converts an RVA to a VA after checking it against SizeOfImage, and tells "
              "whether a section holds it.", "one RVA (check C4)",
              "Use it to turn an RVA into the address a debugger shows at the preferred ImageBase.",
              [Arg("rva", "number", "the relative virtual address")]),
    Interface("HexASCII", ["0", "48"], "Lines of 16 bytes of the file on disk as hex and printable characters.",
              "start offset (>= 0) and length (>= 1), decimal or 0x-hexadecimal (check C5)",
              "Use it to look at raw bytes at a file offset (see rva_to_foa to get one).",
              [Arg("start", "number", "the file offset to start at"),
               Arg("length", "number", "how many bytes to dump, at least 1")],
              items="hex_ascii_info.hex_ascii_data"),
    Interface("SearchSignature", ["0", "1024", "50 45 ?? 00"], "Every offset in a stretch where a byte signature "
              "with \"??\" wildcards matches, with the 16 bytes there.", "start, length, signature (check C6)",
              "Use it to find byte patterns such as code signatures.",
              [Arg("start", "number", "the file offset to start at"),
               Arg("length", "number", "how many bytes to search, at least 1"),
               Arg("signature", "text", "hexadecimal bytes separated by blanks, ?? for any byte, "
                   "e.g. \"48 8B ?? 24\"")],
              items="signature_search_info.match_result.matches"),
    Interface("SearchString", ["0", "4096", "KERNEL32"], "Every offset (and its VA) in a stretch where an exact "
              "text occurs.", "start, length, text (check C6)", "Use it to find an ASCII text in the file.",
              [Arg("start", "number", "the file offset to start at"),
               Arg("length", "number", "how many bytes to search, at least 1"),
               Arg("text", "text", "the exact ASCII text to find")],
              items="string_search_info.match_result.match_details"),
    Interface("ModuleStatus", [], "The module's kind, machine, subsystem and security flags.", "none",
              "Use it to check ASLR, DEP, CFG and similar hardening flags."),
    Interface("GetProcessAddress", ["{dll}", "answer"], "Looks up an exported function in a DLL loaded by the "
              "server's own PE image loader (the DLL's code is never run): base address, function address and "
              "offset. A DLL or function that cannot be found is a successful answer with \"success\" false. With "
              "`--root DIR` only the `--dll-path` folders and DIR are searched, beneath DIR, and a name that leaves "
              "DIR gets error code 5 (access denied).",
              "DLL name or path, function name (check C7)",
              "Use it to resolve a DLL export without opening the DLL; it does not need an opened file.",
              [Arg("dll_name", "text", "the DLL name or path, e.g. \"kernel32.dll\""),
               Arg("function", "text", "the exported function name")], needs_file=False),
    Interface("DisassembleCode", ["{entry_foa}", "32"], "x86-64 disassembly (capstone) of a stretch of the file.",
              "start offset (>= 0) and length 1 to 1048576 (check C8)",
              "Use it to read code at a file offset (the entry point's offset comes from rva_to_foa).",
              [Arg("start", "number", "the file offset to start at"),
               Arg("length", "number", "how many bytes to disassemble, 1 to 1048576")],
              items="disasm_result.disasm_instructions"),
    Interface("AddCalculator", ["0x140001000", "0x2F0"], "64-bit addition in hex, decimal, octal and binary.",
              "two hexadecimal operands with optional 0x (check C9)",
              "Use it to add addresses and offsets exactly; it does not need an opened file.",
              [Arg("x", "hex", "the first operand"), Arg("y", "hex", "the second operand")], needs_file=False),
    Interface("SubCalculator", ["1", "2"], "64-bit subtraction (wrapping) in hex, decimal, octal and binary.",
              "two hexadecimal operands with optional 0x (check C9)",
              "Use it to subtract addresses exactly; it does not need an opened file.",
              [Arg("x", "hex", "the operand to subtract from"), Arg("y", "hex", "the operand to subtract")],
              needs_file=False),
    Interface("Hashes", [], "Triage: MD5, SHA-1 and SHA-256 of the whole file; the import hash, export hash and Rich "
              "header hash as python3-pefile computes them (empty texts when there is nothing to hash); the stored and "
              "the computed checksum; the overlay (where it starts, its size and entropy, or a reason); and per section "
              "its raw data's entropy, MD5 and SHA-256.", "none",
              "Use it first on an unknown binary: to look it up by hash, to spot packed sections (entropy near 8) and "
              "an overlay."),
    Interface("DebugInfo", [], "Triage: every debug directory entry with its type; CodeView RSDS and NB10 records give "
              "the PDB GUID (upper case), age and path.", "none",
              "Use it to find the PDB a binary was built with and its build metadata."),
    Interface("TLS", [], "Triage: the TLS directory and every callback the loader runs before the entry point (VA, "
              "RVA, section), read up to the array's zero entry or the end of its section's raw data.", "none",
              "Use it to find code that runs before the entry point."),
    Interface("LoadConfig", [], "Triage: the load configuration fields that the structure's own Size covers (and the "
              "file holds), with the guard flags spelled out. For a PE32 file: the 32-bit layout under the same keys, the "
              "SafeSEH handler table (`se_handlers`) and a Size of 64 read through SEHandlerCount (`size_note`).", "none",
              "Use it to check Control Flow Guard, the security cookie and other load configuration fields."),
    Interface("DelayImport", [], "Triage: every delay-load descriptor with the functions it imports by name or "
              "ordinal.", "none", "Use it to see the DLLs a program loads only when first called."),
    Interface("RichHeader", [], "Triage: the linker's Rich header: XOR key, the checksum recomputed, and the entries "
              "(product id, build, count) in file order.", "none",
              "Use it to tell which tool chain built a binary."),
    Interface("ExceptionTable", [], "Triage: every RUNTIME_FUNCTION of the exception directory with its unwind "
              "information's version, flags, prolog size, code count and frame register (AMD64 files); ARM64 files get "
              "their 8-byte records with packed or unpacked (.xdata) unwind data decoded; an i386 file gets the "
              "not-found reply, another Machine an error naming it.", "none",
              "Use it to find function boundaries and their unwind data.",
              items="exception_info.runtime_functions"),
    Interface("Certificates", [], "Triage: the WIN_CERTIFICATE entries of the certificate table (slot 4, a file "
              "offset). For an Authenticode (PKCS#7 SignedData) entry: the digest algorithm, the digest recorded in the "
              "signature and the one computed over the file (all bytes except the CheckSum field, the certificate table "
              "slot and the certificate table), whether they match (MD5, SHA-1, SHA-256, SHA-384 and SHA-512 are "
              "computed; for another algorithm digest_matches is null with the reason), the signer, the signing time, "
              "the countersignatures (kind \"rfc3161\" for an RFC 3161 time-stamp token or \"authenticode\" for a "
              "legacy PKCS#9 countersignature, the time stamped, the time-stamping authority's certificate subject, "
              "the imprint's digest algorithm, and whether the imprint matches the signature value it stamps), every "
              "embedded certificate and nested signatures. Trust in a root is not evaluated. The Windows build lists the entries "
              "without decoding signatures. The example runs on a copy of the sample DLL signed with osslsigncode "
              "(opened for this example only).", "none",
              "Use it to learn whether a binary is signed, by whom, and whether the signature still matches its bytes.",
              opened="{signed}"),
    Interface("Strings", ["8"], "Triage: every run of printable ASCII (0x20 to 0x7E, and TAB 0x09 as GNU strings "
              "counts it) and of UTF-16LE code units with a printable ASCII low byte and a zero high byte, at least the minimum length long, in file order: file "
              "offset, RVA/VA and section when a section's raw data holds it, encoding (\"ascii\"/\"utf16\"), length "
              "in characters, text.", "none, or the minimum length 3 to 1024 (default 5), decimal or 0x-hexadecimal",
              "Use it to read the texts in a binary (URLs, paths, messages) with where they lie.",
              [Arg("min_length", "number", "the shortest run reported, 3 to 1024 (default 5)", optional=True)],
              items="strings_info.strings",
              tool_filter=("contains", "text", "only the strings whose text contains this, in any case")),
    Interface("Anomalies", [], "Triage: findings from a fixed table, each with a \"code\", a \"severity\" "
              "(\"info\", \"warning\", \"high\"), a \"description\" and a detail text: entry point outside every "
              "section, in a writable section or in the last one; a section both writable and executable; a section "
              "whose raw data has an entropy above 7.2 bits per byte (compressed or encrypted data lies near 8, code "
              "and ordinary data below 7), the detail naming a compressed format whose magic number the raw data "
              "starts with (zstd, zlib, gzip, xz, 7z, cabinet, zip, LZ4 frame, bzip2, as their format documents fix "
              "them), lowered to info when such a section is not executable and no executable section has high "
              "entropy; an executable section with virtual size but no raw data; a non-zero checksum that does not "
              "match (a warning for native-subsystem images and drivers, whose checksum Windows checks at load, info "
              "elsewhere with the reason in the detail); TLS callbacks; an overlay other than the certificate table; a "
              "time stamp of 0 or in the future; a signature whose digest does not match; an executable importing "
              "fewer than 10 functions (a C run time alone imports dozens, packers a handful; not EFI images, "
              "subsystems 10 to 13, which get their services from the firmware's system table); SizeOfImage other than the last section's end "
              "rounded up to SectionAlignment; SizeOfHeaders that does not cover the section table or reaches into the "
              "first section's raw data; import or export table outside every section; a Machine that does not fit the "
              "optional header's width; a PE32 file without SafeSEH, /GS or NX; a resource whose first bytes show an "
              "executable or an archive (as ResourceData detects them); a manifest asking for administrator rights "
              "(requestedExecutionLevel requireAdministrator or highestAvailable); a CompanyName in the version "
              "information naming a well-known vendor (Microsoft, Google, Adobe, ... as a whole word) in a file whose "
              "certificate table holds no signature; a packer or a protector that Identify detects; an installer "
              "(NSIS, Inno Setup, WiX Burn) whose overlay is not its own data format.", "none",
              "Use it for a quick list of what looks wrong or unusual in a binary."),
    Interface("Close", [], "Releases the opened file.", "none", "Use it when done with a file.",
              tool="close_file"),
    Interface("FileCheck", ["{exe}"], "What lies at a path on the server's machine, looked at as Open would (beneath "
              "`--root` when set) but without opening it for a session: whether it lies inside the root, exists, is a "
              "file or a directory, may be read, its size, the MZ and PE signatures and the optional header magic "
              "(PE32+ or PE32), whether Open would take it as PE32+, and a one-line reason. A path outside the root "
              "reveals nothing but that.", "one parameter: the path (not empty)",
              "Use it to learn why open_file failed (a missing path, a directory, an empty file, a PE32 file, a path "
              "outside --root).",
              [Arg("path", "path", "the path to check")], needs_file=False),
    Interface("VersionInfo", [], "Resources: every RT_VERSION resource (type, ID, language, place) decoded: the "
              "fixed file information (signature checked, file and product version as a.b.c.d, flags, OS, type and "
              "subtype spelled out, file date), every StringFileInfo table (language and code page spelled out) with "
              "its keys and values in order, the VarFileInfo translations, and \"problems\": each malformed part of "
              "the block (a length longer than its parent or shorter than its header, missing padding, a key without "
              "a value or without its terminating zero, a text length counted in bytes, VarFileInfo before "
              "StringFileInfo) with its file offset and a reason; what can be read is still shown, and nothing is "
              "read outside the resource. The example runs on a DLL with a version block (opened for this example "
              "only).", "none",
              "Use it to read who claims to have made a program: CompanyName, ProductName, OriginalFilename, versions.",
              opened="{resources}"),
    Interface("ResourceData", [], "Resources: every leaf of the resource tree (type, name, language as the Resource "
              "report shows them, data RVA, file offset, size): whether its data lies inside the file, its SHA-256, "
              "entropy in bits per byte, its first 16 bytes as hexadecimal text, and the type its first bytes show "
              "(\"detected_type\": PE/MZ executable, ZIP, CAB, 7z, RAR, GZIP, PNG, ICO, BMP, JPEG, GIF, PDF, RTF, XML, "
              "UTF-16 text, or Unknown) with its category (executable, archive, image, document, text, unknown). "
              "With type, name and language (each an ID as a number, a name, or * for any) only the leaves they "
              "select are listed (\"No resource matches the selection\" when none); with an offset and a length "
              "after them, each selected leaf also carries that stretch of its bytes (\"stretch_offset\", "
              "\"stretch_foa\", \"stretch_length\", \"stretch_hex\"), cut at the resource's end with a "
              "\"stretch_warning\".",
              "none; or type, name and language (each not empty: an ID, a name or *); or those and offset (>= 0) "
              "and length (1 to 65536) within each selected resource",
              "Use it to find a program or an archive hidden in a resource, to fingerprint resources, and to read "
              "one resource's bytes.",
              [Arg("type", "text", "the resource type: an ID (16, 0x10), a name, or *", optional=True),
               Arg("name", "text", "the resource name: an ID, a name, or *", optional=True),
               Arg("language", "text", "the language: an ID (1033, 0x409), or *", optional=True),
               Arg("offset", "number", "where the stretch starts within each selected resource", optional=True),
               Arg("length", "number", "how many bytes of it, 1 to 65536", optional=True)],
              items="resource_data_info.resources"),
    Interface("StringTable", [], "Resources: every RT_STRING block (ID, language, place) with its non-empty strings: "
              "string ID ((block ID - 1) * 16 + position), position in the block, file offset, length in UTF-16 "
              "units and text. A string or block that the resource's size cuts short is read up to the end with a "
              "warning; a block whose data lies outside the file says so. The example runs on a DLL with a string "
              "table (opened for this example only).", "none",
              "Use it to read a program's message texts with their IDs.",
              items="string_table_info.blocks", opened="{resources}"),
    Interface("Disassemble", ["foa", "{entry_foa}", "16"], "Code read as a reader of it needs: decoded from a file "
              "offset, RVA or VA in the file's machine mode (x86-64, i386 or ARM64; an ARM64 word the engine does not "
              "know is shown as \".inst\" with its value), each instruction with its file "
              "offset, RVA, VA, bytes, mnemonic and operands. Where an operand is an address (RIP-relative or absolute "
              "memory, a call or jump target, an immediate inside the image; on ARM64 an ADRP page plus the offset of "
              "the load, store or ADD through that register) a \"target\" gives its VA (RVA and file offset where known) and what lies "
              "there: \"import\" (\"KERNEL32.dll!GetLastError\", through the import address table slot read), "
              "\"export\", \"function\" (a start from the exception table), \"string\" (an ASCII or UTF-16 "
              "literal of at least 4 characters, cut at 64), \"section\" (name and offset) or \"outside_sections\". "
              "An instruction where a function starts (exception table or export) carries \"function_start\" (and "
              "\"function_name\" for an export). Decoding stops at the count, at bytes that are no valid "
              "instruction, or at the end of the section's raw data (\"stop_reason\"); at most 100,000 "
              "instructions per request. \"name_notes\" says which table (imports, exports, exception table) could "
              "not be read for names.",
              "where (foa, rva or va), the address, the count 1 to 100000 instructions, and optionally the unit "
              "(\"bytes\": the count is 1 to 1048576 bytes, still at most 100000 instructions)",
              "Use it to read code with names: what a call calls, which string an instruction loads, where functions "
              "start.",
              [Arg("place", "place", "where the address points: foa, rva or va"),
               Arg("address", "number", "the file offset, RVA or VA to start at"),
               Arg("count", "number", "how many instructions (1 to 100000), or bytes with unit \"bytes\""),
               Arg("unit", "unit", "\"instructions\" (default) or \"bytes\"", optional=True)],
              items="disassemble_result.instructions"),
    Interface("DotNet", [], ".NET metadata: the CLR header (data directory 14: runtime version, flags spelled out "
              "(IL only, 32-bit required or preferred, strong-name signed, native entry point), the entry point as a "
              "token or, with a native entry point, an RVA, and the metadata, resources, strong-name signature, "
              "VTable fixups and other directories), the metadata root (version text, every stream with its offset "
              "from the root, size and file offset), the tables stream (\"#~\" or the uncompressed \"#-\", HeapSizes "
              "and the index widths they give, the Valid and Sorted masks, the extra data word) with the row count, "
              "row size and file offset of every table, the Module (name, MVID), the Assembly (name, version, "
              "culture, flags, hash algorithm, public key and its token: the last 8 bytes of the key's SHA-1 digest "
              "in reverse order), every AssemblyRef (token, name, version, culture, flags, public key or token as "
              "written, and the token) and the ModuleRefs. `hashes` holds what analysts pivot on: `typeref_hash`, "
              "the TypeRef hash as G DATA defines it (SHA-256, lower-case hex, of the text made of every TypeRef "
              "row as \"namespace-name\" (an empty namespace gives \"-name\"), ordered by namespace and then by "
              "name compared without regard to case as .NET's invariant culture compares them (punctuation before "
              "digits before letters; rows that compare equal stay in table order; duplicates are kept), joined by "
              "\",\"; empty when there are no TypeRef rows), the MVID and the type library GUID (the assembly's "
              "System.Runtime.InteropServices.GuidAttribute, as written); absent values are empty texts. A file "
              "without a CLR header gets a success with a reason. Malformed metadata (a stream name that does not "
              "end within its 32 bytes, a missing heap that an index points into, a heap or table index outside "
              "its heap or table, a coded index whose tag names no table, a table that does not fit in its stream) "
              "gets an error naming the fault; nothing is read outside the file. The example runs on a small C# "
              "program compiled with mcs -platform:x64 (opened for this example only).", "none",
              "Use it on a .NET assembly: what it is, what it references, and the values to pivot on (TypeRef "
              "hash, MVID, type library GUID).",
              items="dotnet_info.assembly_refs", opened="{assembly}"),
    Interface("DotNetTypes", ["0", "10"], ".NET metadata: the TypeDef rows in table order, paged: \"type_count\" "
              "is the total, \"start\" the first index given (0-based) and \"returned\" how many follow. Each type "
              "has its token, namespace, name, full name (enclosing types first, joined by \"/\"), flags spelled "
              "out, base type, the token of its enclosing type (0 when not nested), its fields (token, name, type "
              "decoded, flags) and its methods (token, name, signature decoded to text such as \"string "
              "Decrypt(uint8[], int32)\" with \"!0\" and \"!!0\" for generic parameters, flags and implementation "
              "flags spelled out, RVA, the body's file offset (all ones when no section holds it or it lies past "
              "the end of the file), \"body\" (\"tiny\" or \"fat\" as its header says, \"unknown\", \"none\" "
              "for RVA 0, or \"outside the file\"; a body is never followed further) and the IL code size its "
              "header gives). A signature that cannot be read (cut short, an unknown element type, types nested "
              "deeper than 64 levels, a decoded text over 4096 bytes, more than 4096 types named) reads "
              "\"<malformed signature: reason>\". A member list that starts outside its table is an error naming "
              "it. The example runs on the C# sample of DotNet.",
              "none (the whole list), or the start index (0 or more) and the count (1 or more)",
              "Use it to read what a .NET assembly defines: namespaces, types, fields and methods with signatures.",
              [Arg("start", "number", "the index of the first type (0-based)", optional=True),
               Arg("count", "number", "how many types (1 or more)", optional=True)],
              items="dotnet_types.types", opened="{assembly}"),
    Interface("YaraScan", [], "YARA rules run over the opened file's bytes with libyara (modules pe, dotnet, hash and "
              "math): the rules the server compiled at start from `--yara-rules` (a rule file, or every .yar/.yara file "
              "of a folder, each file its own namespace), or rule text the request carries, compiled and run once, when "
              "the server runs with `--yara-client-rules` (at most 65536 bytes, namespace \"default\", `include` "
              "refused). Every matching rule (private rules are not listed) with its namespace, tags and meta (each "
              "value as text with its type), and for each string that matched: its exact \"match_count\" and the "
              "first `--yara-max-matches` (default 1000) matches, each with file offset, RVA, VA and section where a "
              "section's raw data holds it (\"Not in any section\" otherwise), length, and its first 64 bytes as "
              "hexadecimal (\"bytes_truncated\" when longer). \"limit_reason\" tells why a list is shorter than its "
              "count; past 1,000,000 matches of one string the scanner stops keeping them and the count is a lower "
              "bound. A scan that runs longer than `--yara-timeout` (default 10 seconds) fails with "
              "\"YARA scan stopped: it ran longer than the --yara-timeout of N seconds\"; without rules the reply is "
              "\"No YARA rules: ...\", rule text without `--yara-client-rules` is refused, and rule text that does "
              "not compile fails with the compiler's line and message. The example runs a sample rule file given "
              "with `--yara-rules`.",
              "nothing (the server's rules), or one parameter: YARA rule text (with `--yara-client-rules`)",
              "Use it to check a file against detection rules, or (when the server allows rule text) to write and "
              "test a YARA rule on the file.",
              [Arg("rules", "text", "YARA rule text to compile and run once instead of the server's rules (the "
                   "server must run with --yara-client-rules)", optional=True)],
              items="yara_scan_info.matches"),
    Interface("Identify", [], "Identification: what built, installs, extracts or packed the file, from one table of "
              "rules in priority order (MSVC, MinGW-w64 GCC, GNU ld, LLVM lld, Go, Rust, .NET, NSIS, Inno Setup, "
              "UPX, MPRESS, ASPack, PECompact, Themida/WinLicense, VMProtect, 7-Zip and WinRAR self-extractors, WiX "
              "Burn, Delphi/C++Builder). Each detection has a \"kind\" (compiler, linker, language runtime, "
              "installer, self-extractor, packer, protector), a \"name\", a \"version\" and a \"variant\" (Unicode "
              "or ANSI, a packed format, an archive format) where the file states them (null otherwise), the "
              "\"rule\" that fired with the public \"source\" of its traits, and its \"evidence\": each trait seen "
              "(rich_entry, header_record, section_name, entry_point_bytes, string, overlay_bytes) with what was "
              "seen and its file offset. The MSVC version is the Visual Studio generation of the Rich header's "
              "newest tool build (the linker version when the build is not one of the 14.x tool sets). \"overlay\" "
              "types the data after the image by its first bytes: NSIS data, Inno Setup data, 7z, ZIP, CAB, RAR, "
              "OLE compound file (MSI), a PE file, the Authenticode signature (the certificate table) or the COFF symbol table "
              "(debug information GNU ld leaves after the image); null when "
              "no known format starts it. A file that no rule matches gets an empty list, not a guess.", "none",
              "Use it first on an unknown file: which compiler, installer, self-extractor, packer or protector made "
              "it, with the evidence to check by hand.",
              items="identify_info.detections"),
    Interface("Manifest", [], "Resources: every RT_MANIFEST resource (ID, language, place; what the loader does "
              "with its ID) read with expat: its encoding (UTF-8 with or without a byte order mark, UTF-16 with "
              "one), whether it is well-formed (if not, \"parse_error\" gives the parser's reason, line and "
              "column, and the fields read before the fault stay), the requested execution level and uiAccess "
              "with what they mean, dpiAware, dpiAwareness and longPathAware as written (empty when absent), the "
              "supportedOS IDs with the Windows versions they name, the assembly's own identity, the dependent "
              "assemblies' identities, and the text. No entity is expanded and nothing is fetched: a document that "
              "declares an entity (billion laughs, an external entity) stops there with \"Entity declaration "
              "refused\". The example runs on a DLL with a manifest (opened for this example only).", "none",
              "Use it to see what a program asks of Windows: administrator rights, UI access, DPI behaviour, the "
              "Windows versions it declares, the side-by-side assemblies it loads.",
              items="manifest_info.resources", opened="{resources}"),
    Interface("Icons", [], "Resources: every icon group (RT_GROUP_ICON; ID, language, place) with its images "
              "(RT_ICON ID, width and height in pixels, colour count, planes, bit count, size, file offset, PNG or "
              "BMP) and the group rebuilt as an .ico file in base64 (\"ico_base64\"): the .ico that `wrestool -x "
              "-t 14` writes, without the stray bytes wrestool appends. A member whose RT_ICON is missing (in the "
              "group's language), empty or outside the file is left out and listed under \"missing\"; a size that "
              "differs from the group's is a \"problems\" entry, and the .ico states the RT_ICON's own. The images "
              "of all groups together may hold at most twice the file size; a group past that is not rebuilt "
              "(\"rebuilt\" false). With the parameter \"cursors\" the same for every cursor group "
              "(RT_GROUP_CURSOR) under \"cursors_info\": each image's RT_CURSOR ID (\"cursor_id\"), width, height, "
              "hotspot (\"hotspot_x\", \"hotspot_y\", read from the image's first 4 bytes), planes, bit count, size "
              "and file offset without the hotspot, and the group rebuilt as a .cur file (\"cur_base64\", "
              "\"cur_size\"): the .cur that went into the resource compiler, the file `wrestool -x -t 12` writes "
              "but for its entries' byte counts, which count the hotspot too. The example runs on a DLL with an "
              "icon (opened for this example only).", "none, or \"cursors\"",
              "Use it to see a program's icon (decode ico_base64 to an .ico file) and its image sizes, or its "
              "cursors with their hotspots.",
              [Arg("kind", "group_kind", "which groups (left out: the icon groups)",
                   optional=True)],
              items="icons_info.groups", opened="{resources}"),
    Interface("SimilarityHashes", [], "Similarity digests: ssdeep of the whole file (as the ssdeep command prints it) "
              "and TLSH (128 buckets, 1-byte checksum, with the \"T1\" version prefix; an empty text and "
              "\"tlsh_reason\" for a file under 256 bytes or with too little variety in its bytes); then, as pehash "
              "-a hashes them, the DOS header (64 bytes), the COFF file header (20 bytes after the PE signature), the "
              "optional header's fields before the directory slots (96 bytes in PE32, 112 in PE32+) and each "
              "section's raw data, each with its offset, size, MD5, SHA-1, SHA-256 and ssdeep. A section without raw "
              "data, or whose raw data runs past the end of the file, gets empty digests and \"hash_reason\".",
              "none",
              "Use it to find an unknown file's relatives: the ssdeep and TLSH values are what malware databases and "
              "sandboxes list, and per-section ssdeep finds files that share code but not headers.",
              items="similarity_info.sections"),
]


# Our own limits, each with what a client meets (kept in step with README.md).
LIMITS = [
    ("a request body over 3 MiB", "every HTTP request",
     "the connection is closed without a reply (at once when Content-Length announces more)"),
    ("a request line and headers over 64 KiB, or malformed HTTP (a garbage request line, a bad Content-Length, ...)",
     "every HTTP request",
     "HTTP 400, `Content-Type: application/json`, body `{\"status\":\"error\",\"error\":\"Bad request\"}`, "
     "and the connection is closed"),
    ("no progress on a connection for `--io-timeout` seconds (default 30): the timer restarts on every read or "
     "write that moves bytes, also while a reply is finished during the graceful stop", "every connection",
     "the connection is closed without a reply (a reply cut off this way ends short of its Content-Length)"),
    ("more than `--max-connections` connections (default 256) on one listener", "every connection",
     "HTTP 503 with `Retry-After: 1`, \"Server busy: too many connections are open (--max-connections); retry "
     "later\", and the connection is closed"),
    ("sections' raw data ranges that overlap: the distinct ranges measured add up to twice the file size",
     "Hashes, Anomalies, SimilarityHashes",
     "identical ranges are measured once and shared; a section past the bound gets empty digests, `hashed_size` 0 "
     "and \"hash_reason\": \"Not measured: the distinct raw data ranges measured before it already add up to twice "
     "the file size (sections that overlap)\" (Hashes, SimilarityHashes), or its entropy is not checked and the reply's "
     "\"entropy_reason\" counts such sections (Anomalies)"),
    ("a reply over 256 MiB", "every reply that grows with the file: Section, OptionalDataDirectory, ImportAll, "
     "ImportByDll, ImportByName, ImportByFunction, Export, FixRelocPage, FixReloc, Resource, the five conversions, "
     "HexASCII, SearchSignature, SearchString, DisassembleCode, ExceptionTable, Strings, VersionInfo, ResourceData, StringTable, Disassemble, DotNet, DotNetTypes, "
     "Manifest, Icons, SimilarityHashes",
     "HTTP 400, \"Reply exceeds the 256 MiB limit: the result list would be larger than one reply may carry; "
     "ask for a shorter stretch\""),
    ("one import slot per 8 bytes of the file, counted over all descriptors (descriptors may share one thunk "
     "array)", "ImportByName, ImportByFunction, ImportAll",
     "HTTP 400, \"The import table lists more functions than the file can hold (descriptors share their thunk "
     "arrays)\""),
    ("a resource directory below level 32", "Resource",
     "the entry carries \"warning\": \"Child directory lies deeper than level 32, not entered\""),
    ("a resource directory already on the path from the root (a cycle)", "Resource",
     "the entry carries \"warning\": \"Child directory is already on the path from the root directory (cycle), "
     "not entered again\""),
    ("more resource entries than one per 8 bytes of the file, over the whole tree", "Resource",
     "the entry carries \"warning\": \"Child directory not entered: the resource tree lists more entries than "
     "the file can hold\""),
    ("resource names of more than 259 UTF-16 units or 259 bytes in code page 936", "Resource",
     "the name is cut (never inside a character)"),
    ("more than `--max-sessions` sessions (default 16) holding an open file, none of them idle for 60 seconds",
     "Open with a `Tarnwick-Session` header",
     "HTTP 503, \"Too many sessions: N sessions hold an open file (--max-sessions); close one or retry later\" "
     "(a session idle for 60 seconds is ended instead, the one idle longest)"),
    ("the sessions' files over the `--max-reply-memory` budget", "Open with a `Tarnwick-Session` header",
     "HTTP 503, \"Server busy: the files open in sessions would exceed the memory budget of N MB "
     "(--max-reply-memory); close a session or retry later\""),
    ("no request in a session for `--session-idle-timeout` seconds (default 900)", "every session but the default one",
     "the session's file is released; its reports answer that no file is open"),
    ("a file path over 2047 bytes", "Open", "HTTP 400, \"Failed to open the file\""),
    ("forwarder chains of more than 16 hops, forwarder texts of 512 bytes or more", "GetProcessAddress",
     "\"success\" false, as a function that is not found (error 127)"),
    ("a YARA scan longer than `--yara-timeout` seconds (default 10)", "YaraScan",
     "HTTP 400, \"YARA scan stopped: it ran longer than the --yara-timeout of N seconds\""),
    ("more matches of one string than `--yara-max-matches` (default 1000); more than 1,000,000", "YaraScan",
     "the first ones are listed with the exact count and a \"limit_reason\"; past 1,000,000 the scanner stops "
     "keeping matches of that string and the count is a lower bound"),
    ("rule text over 65536 bytes", "YaraScan", "HTTP 400, \"Rule text exceeds the limit of 65536 bytes\""),
    ("instruction texts over 255 characters", "DisassembleCode", "the text is cut"),
    ("icon images of all groups adding up to more than twice the file size (groups that share images)", "Icons",
     "the group past it is not rebuilt: \"rebuilt\" false, empty \"ico_base64\" and the problem \"Not rebuilt: "
     "the images of the groups before it already add up to twice the file size (groups that share images)\""),
    ("more than 100,000 instructions per request (a count in bytes: at most 1 MiB)", "Disassemble",
     "a larger count is refused with HTTP 400 \"Invalid parameters\"; a count in bytes stops at 100,000 "
     "instructions with \"stop_reason\" \"instruction bound reached\""),
]


def build_samples(directory):
    exe = os.path.join(directory, "sample.exe")
    dll = os.path.join(directory, "sample.dll")
    with open(os.path.join(directory, "sample.c"), "w") as f:
        f.write(SAMPLE_C)
    with open(os.path.join(directory, "sample.rc"), "w") as f:
        f.write(SAMPLE_RC)
    with open(os.path.join(directory, "lib.c"), "w") as f:
        f.write(DLL_C)
    subprocess.run(["x86_64-w64-mingw32-windres", "sample.rc", "-O", "coff", "-o", "sample.res"], cwd=directory,
                   check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-s", "-Wl,--no-insert-timestamp", "-Wl,--dynamicbase",
                    "-Wl,--build-id", "-o", exe, "sample.c", "sample.res"], cwd=directory, check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-s", "-shared", "-Wl,--no-insert-timestamp", "-o", dll,
                    "lib.c"], cwd=directory, check=True)
    return exe, dll


def build_resources(directory):
    """A DLL whose resources the resource decoding interfaces show (windres)."""
    dll = os.path.join(directory, "resources.dll")
    with open(os.path.join(directory, "resources.rc"), "w") as f:
        f.write(RESOURCES_RC)
    with open(os.path.join(directory, "resources.manifest"), "w") as f:
        f.write(RESOURCES_MANIFEST)
    with open(os.path.join(directory, "resources.ico"), "wb") as f:
        f.write(resources_icon())
    subprocess.run(["x86_64-w64-mingw32-windres", "resources.rc", "-O", "coff", "-o", "resources.res"],
                   cwd=directory, check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-s", "-shared", "-Wl,--no-insert-timestamp", "-o", dll,
                    "lib.c", "resources.res"], cwd=directory, check=True)
    return dll


def build_signed(directory, dll):
    """A copy of the DLL signed with a throw-away key and time-stamped by osslsigncode's own RFC 3161
    responder with another (osslsigncode and openssl)."""
    signed = os.path.join(directory, "signed.dll")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                    "/CN=Tarnwick Sample Signer/O=Tarnwick", "-keyout", "key.pem", "-out", "cert.pem"],
                   cwd=directory, check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                    "/CN=Tarnwick Sample TSA/O=Tarnwick", "-addext", "extendedKeyUsage=critical,timeStamping",
                    "-keyout", "tsa_key.pem", "-out", "tsa_cert.pem"], cwd=directory, check=True, capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", "cert.pem", "-key", "key.pem",
                    "-TSA-certs", "tsa_cert.pem", "-TSA-key", "tsa_key.pem", "-in", dll,
                    "-out", signed], cwd=directory, check=True, capture_output=True)
    return signed


ASSEMBLY_CS = r"""
using System;
using System.Runtime.InteropServices;
[assembly: System.Reflection.AssemblyVersion("1.2.0.0")]
[assembly: Guid("0b6c7a1e-55d2-4c3e-9a41-7d2f1c0e9b35")]
namespace Tarnwick.Sample {
    public static class Program {
        [DllImport("kernel32.dll")] static extern uint GetTickCount();
        public static int Main() { Console.WriteLine("Tarnwick .NET sample"); return (int)GetTickCount(); }
    }
}
"""


def build_assembly(directory):
    """A small C# program compiled as a PE32+ assembly (mcs -platform:x64)."""
    assembly = os.path.join(directory, "assembly.exe")
    with open(os.path.join(directory, "assembly.cs"), "w") as f:
        f.write(ASSEMBLY_CS)
    subprocess.run(["mcs", "-platform:x64", "-out:" + assembly, "assembly.cs"], cwd=directory, check=True,
                   capture_output=True)
    return assembly


def entry_file_offset(exe):
    with open(exe, "rb") as source:
        data = source.read()
    nt = int.from_bytes(data[0x3C:0x40], "little")
    entry = int.from_bytes(data[nt + 24 + 16:nt + 24 + 20], "little")
    count = int.from_bytes(data[nt + 6:nt + 8], "little")
    table = nt + 24 + int.from_bytes(data[nt + 20:nt + 22], "little")
    for i in range(count):
        s = table + 40 * i
        va, raw_size, raw_ptr = (int.from_bytes(data[s + o:s + o + 4], "little") for o in (12, 16, 20))
        if va <= entry < va + raw_size:
            return entry - va + raw_ptr
    return 0


class Server:
    def __init__(self, binary, *options):
        self.process = subprocess.Popen([binary, "--listen", "http://127.0.0.1:0", *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        for line in self.process.stdout:
            if line.startswith(LISTEN_LABELS):
                self.url = "http://127.0.0.1:%s/" % re.search(rb":(\d+)\s*$", line).group(1).decode()
                return
        raise RuntimeError("server did not start")

    def send(self, body=None):
        request = urllib.request.Request(self.url, data=body, method="POST" if body is not None else "GET")
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as failure:
            return failure.code, failure.read()

    def stop(self):
        self.process.send_signal(2)
        self.process.wait(timeout=10)
        self.process.stdout.close()


def shape(value, path="$"):
    """Key paths and JSON types in order; arrays are described by their first element."""
    if isinstance(value, dict):
        out = [path + ":object"]
        for key, item in value.items():
            out += shape(item, path + "." + key)
        return out
    if isinstance(value, list):
        out = [path + ":array"]
        if value:
            out += shape(value[0], path + "[]")
        return out
    kind = {bool: "bool", int: "number", float: "number", str: "string", type(None): "null"}[type(value)]
    return [path + ":" + kind]


def shape_hash(value):
    return hashlib.sha256("\n".join(shape(value)).encode()).hexdigest()[:16]


def trimmed(value, depth=0):
    """A copy with long arrays cut to their first elements, for readable examples."""
    if isinstance(value, dict):
        return {k: trimmed(v, depth + 1) for k, v in value.items()}
    if isinstance(value, list):
        head = [trimmed(v, depth + 1) for v in value[:2]]
        if len(value) > 2:
            head.append("... %d more" % (len(value) - 2))
        return head
    return value


def decode(raw):
    """A reply as the Python client reads it (JSON from the bytes, texts as code page 936, leniently)."""
    sys.path.insert(0, os.path.join(HERE, "..", "clients", "python"))
    import tarnwick_client
    return tarnwick_client._decode(raw)


def collect(binary, workdir):
    exe, dll = build_samples(workdir)
    values = {"exe": exe, "dll": dll, "entry_foa": str(entry_file_offset(exe)), "signed": build_signed(workdir, dll),
              "resources": build_resources(workdir), "assembly": build_assembly(workdir)}
    rules = os.path.join(workdir, "sample.yar")
    with open(rules, "w") as f:
        f.write(SAMPLE_YARA)
    server = Server(binary, "--yara-rules", rules)
    examples = []
    try:
        status, raw = server.send()
        examples.append(("GET /", None, status, decode(raw)))
        for interface in INTERFACES:
            # An example on another file opens it first and reopens the sample EXE after it.
            if interface.opened:
                server.send(json.dumps({"class": "PE", "interface": "Open",
                                        "params": [interface.opened.format(**values)]}).encode())
            params = [p.format(**values) for p in interface.example]
            body = {"class": "PE", "interface": interface.name, "params": params}
            status, raw = server.send(json.dumps(body).encode())
            reply = decode(raw)
            examples.append((interface.name, body, status, reply))
            if interface.opened:
                server.send(json.dumps({"class": "PE", "interface": "Open", "params": [values["exe"]]}).encode())
    finally:
        server.stop()
    return examples


def normalise(text, workdir):
    text = text.replace(workdir, "/samples")
    return re.sub(r'"timestamp": \d+', '"timestamp": 123456789', text)


def render(examples, workdir):
    lines = [
        "# Tarnwick Server API",
        "",
        "Generated by `docs/generate_api.py` from live replies of the server on a small sample EXE and DLL built",
        "with mingw-w64; do not edit by hand. Regenerate with",
        "`python3 docs/generate_api.py build/test/tarnwick-server` after a change to a reply.",
        "",
        "## Requests",
        "",
        "`POST /` with a JSON body `{\"class\":\"PE\",\"interface\":NAME,\"params\":[TEXT, ...]}`. Only string",
        "elements of \"params\" count. A body that is not JSON gets HTTP 400 `{\"status\":\"error\",\"error\":\"Invalid JSON\"}`;",
        "a request with a wrong shape, an unknown interface or parameters that fail the interface's check gets HTTP 400",
        "`{\"status\":\"error\",\"error\":\"Invalid parameters\"}`. Otherwise the reply is the envelope",
        "`{\"status\":\"success\"|\"error\",\"result\":{...},\"timestamp\":MS}` with HTTP 200 on success and 400 on failure;",
        "a failed handler's \"result\" holds one key, \"error\", with its fixed text. When a structure the report needs",
        "runs past the end of the file, the error text is",
        "\"Truncated PE structure: WHAT at file offset 0x... needs N bytes, file size is M\".",
        "",
        "`GET /` returns the interface description. Other paths get 404, other methods 405. Malformed HTTP gets",
        "HTTP 400 with `{\"status\":\"error\",\"error\":\"Bad request\"}`: every reply is JSON.",
        "",
        "Server options that change replies (see the README): with `--token-file`, every request except `GET /`",
        "must carry `Authorization: Bearer TOKEN`, or gets HTTP 401 `{\"status\":\"error\",\"error\":\"Unauthorized\"}`",
        "with `WWW-Authenticate: Bearer`. When the replies still being sent hold the reply memory budget",
        "(`--max-reply-memory`, default 1024 MB), a request whose reply would not fit gets HTTP 503 with",
        "`Retry-After: 1` and a JSON error naming the limit. With `--root`, FileBasicInfo's attributes and times and",
        "the file content tools (HexASCII, SearchSignature, SearchString, DisassembleCode) read the opened file",
        "again beneath the root too. YaraScan runs the rules of `--yara-rules` with the bounds of `--yara-timeout`",
        "and `--yara-max-matches`, and takes rule text from requests only with `--yara-client-rules`.",
        "",
        "Browser pages: a request that carries an `Origin` header is served only from the workbench",
        "(`http://HOST:PORT` with the workbench's port and a loopback or `--allow-host` HOST); any other gets HTTP 403",
        "`{\"status\":\"error\",\"error\":\"Forbidden: requests from web pages are served only from this server's",
        "workbench (Origin)\"}`. A listener bound to a loopback address answers a `Host` header that names neither a",
        "loopback address nor an `--allow-host` name with HTTP 403 `{\"status\":\"error\",\"error\":\"Forbidden: the",
        "Host header names neither a loopback address nor an --allow-host name\"}`. Clients that send no `Origin`",
        "(curl, the Python client) are not affected.",
        "With `--pe32`, Open also accepts PE32 (32-bit) files; see the README's \"32-bit files\" section.",
        "",
        "With `--ui-listen URL` the same requests can also be sent as `POST /api` to the workbench listener (the",
        "browser page served there uses it): same replies, same opened file, same token.",
        "",
        "Sessions: a request with the header `Tarnwick-Session: TOKEN` (1 to 64 characters from",
        "`A-Z a-z 0-9 . _ -`) works on that session's own opened file (Open, Close and every report that reads",
        "the opened file); without it, on the default session's file, shared by all clients. Every reply to a",
        "request with a valid header carries the header back; a malformed value gets HTTP 400",
        "`{\"status\":\"error\",\"error\":\"Invalid Tarnwick-Session header: 1 to 64 characters from A-Z a-z 0-9 . _ -\"}`.",
        "The value `new` asks the server for a fresh token of 128 random bits (32 hexadecimal digits), which",
        "the reply carries back; later requests send that token. A session ends with Close, a failed Open or",
        "`--session-idle-timeout`; when every one of the `--max-sessions` slots is taken, an Open in a new session",
        "ends the session idle longest if it has been idle for 60 seconds, and otherwise (or when its file would",
        "bring the sessions' files over the `--max-reply-memory` budget) gets HTTP 503 with a JSON error naming the",
        "limit (see Limits). GetProcessAddress, the calculators and FileCheck ignore the header.",
        "",
        "Numbers come in pairs: `*_hex` (text, `0x` and at least 8 lower-case digits) and `*_dec` (a JSON number;",
        "values above 2^53 are rounded). Texts with Chinese characters or full-width punctuation are sent in code page",
        "936 (GBK). Section, DLL, export and import names, forwarder texts and the like are sent as the file stores",
        "them, so a reply can hold bytes that are not valid code page 936: parse the JSON from the reply's bytes, then",
        "decode each text as code page 936 leniently. The Python client (`clients/python/tarnwick_client.py`) does",
        "so with `errors=\"backslashreplace\"`: a byte that is not code page 936 stays visible as `\\xNN`, and",
        "`raw_text()` gives the stored bytes back. In the examples below long arrays are cut to two elements.",
        "",
        "## Limits",
        "",
        "These limits are the server's own, beyond the interfaces' rules. What a client meets at each:",
        "",
        "| Limit | Where | What the client gets |",
        "|---|---|---|",
    ]
    lines += ["| %s | %s | %s |" % limit for limit in LIMITS]
    lines += [
        "",
        "A structure that really runs past the end of the file is not a limit but an answer of its own (the",
        "\"Truncated PE structure\" text above); each report reads only the fields and tables it uses.",
        "",
    ]
    by_name = {interface.name: interface for interface in INTERFACES}
    for name, body, status, reply in examples:
        if body is None:
            lines += ["## GET /", "", "The interface description.", ""]
        else:
            interface = by_name[name]
            lines += ["## " + name, "", interface.what, "", "Parameters: " + interface.notes + ".", ""]
            lines += ["Request:", "", "```json", normalise(json.dumps(body, ensure_ascii=False), workdir), "```", ""]
        lines += ["Reply (HTTP %d):" % status, "", "```json",
                  normalise(json.dumps(trimmed(reply), indent=2, ensure_ascii=False), workdir), "```", "",
                  "<!-- shape %s %s -->" % (name.replace(" ", "_"), shape_hash(reply)), ""]
    return "\n".join(lines)


def schema_of(values):
    """A JSON schema that every one of the sample values satisfies: the JSON types seen, the properties of
    objects (merged over all samples, none required: replies leave keys out, e.g. a "reason" in place of a
    list whose directory is absent) and the items of arrays (merged over all elements)."""
    kinds = []
    for value in values:
        kind = {dict: "object", list: "array", bool: "boolean", int: "number", float: "number", str: "string",
                type(None): "null"}[type(value)]
        if kind not in kinds:
            kinds.append(kind)
    schema = {"type": kinds[0] if len(kinds) == 1 else kinds} if kinds else {}
    if "object" in kinds:
        members = {}
        for value in values:
            if isinstance(value, dict):
                for key, item in value.items():
                    members.setdefault(key, []).append(item)
        schema["properties"] = {key: schema_of(items) for key, items in members.items()}
    if "array" in kinds:
        schema["items"] = schema_of([item for value in values if isinstance(value, list) for item in value])
    return schema


def reference(name):
    return {"$ref": "#/components/schemas/" + name}


def example_params(interface, placeholders):
    return [p.format(**placeholders) for p in interface.example]


DOC_PLACEHOLDERS = {"exe": "/path/to/program.exe", "dll": "/path/to/library.dll", "entry_foa": "1024"}


def request_schema(interface):
    items = []
    for arg in interface.args:
        schema, text = FORMATS[arg.fmt]
        items.append(dict(schema, title=arg.name, description="%s: %s" % (arg.text, text)))
    required = sum(1 for arg in interface.args if not arg.optional)
    return {
        "type": "object",
        "description": interface.what,
        "required": ["class", "interface", "params"],
        "properties": {
            "class": {"const": "PE"},
            "interface": {"const": interface.name},
            "params": {"type": "array", "prefixItems": items, "items": False, "minItems": required,
                       "maxItems": len(items)},
        },
        "examples": [{"class": "PE", "interface": interface.name,
                      "params": example_params(interface, DOC_PLACEHOLDERS)}],
    }


def openapi(examples):
    """The OpenAPI 3.1 document: requests from the interface table, replies from the shapes of the live ones."""
    replies = {name: reply for name, _, _, reply in examples}
    schemas = {"Request": {
        "description": "One request: the interface name selects the parameter list.",
        "oneOf": [reference(i.name + "Request") for i in INTERFACES],
        "discriminator": {"propertyName": "interface",
                          "mapping": {i.name: "#/components/schemas/%sRequest" % i.name for i in INTERFACES}},
    }}
    for interface in INTERFACES:
        schemas[interface.name + "Request"] = request_schema(interface)
    for interface in INTERFACES:
        result = schema_of([replies[interface.name]["result"]])
        result["description"] = interface.what
        schemas[interface.name + "Result"] = result
        schemas[interface.name + "Reply"] = {
            "type": "object",
            "required": ["status", "result", "timestamp"],
            "properties": {"status": {"const": "success"}, "result": reference(interface.name + "Result"),
                           "timestamp": {"type": "number", "description": "milliseconds of the server's clock"}},
        }
    schemas["Reply"] = {"description": "A successful reply; its result depends on the interface of the request.",
                        "anyOf": [reference(i.name + "Reply") for i in INTERFACES]}
    schemas["HandlerError"] = {
        "type": "object", "description": "The interface ran and failed; result.error is its fixed text.",
        "required": ["status", "result", "timestamp"],
        "properties": {"status": {"const": "error"},
                       "result": {"type": "object", "required": ["error"], "properties": {"error": {"type": "string"}}},
                       "timestamp": {"type": "number"}},
    }
    schemas["RequestError"] = {
        "type": "object", "description": "The body is not JSON, or the request has a wrong shape, an unknown "
        "interface or parameters that fail the interface's check, or a malformed Tarnwick-Session header; no "
        "interface ran.",
        "required": ["status", "error"],
        "properties": {"status": {"const": "error"}, "error": {"enum": [
            "Invalid JSON", "Invalid parameters",
            "Invalid Tarnwick-Session header: 1 to 64 characters from A-Z a-z 0-9 . _ -"]}},
    }
    schemas["PlainError"] = {
        "type": "object", "required": ["status", "error"],
        "properties": {"status": {"const": "error"}, "error": {"type": "string"}},
    }
    schemas["Description"] = schema_of([replies["GET /"]])

    def body(description, schema):
        return {"description": description, "content": {"application/json": {"schema": schema}}}

    return {
        "openapi": "3.1.0",
        "info": {
            "title": "Tarnwick Server",
            "version": replies["GET /"]["plugin_info"]["version"],
            "description": "Inspects one PE32+ file at a time: open it by path, then ask for its headers, imports, "
            "exports, relocations, resources, address conversions, dumps, searches and disassembly. Every request "
            "is one JSON document POSTed to /. Replies are encoded in code page 936 (GBK): decode them as such. "
            "Generated by docs/generate_api.py; the reply schemas are derived from live replies on a sample "
            "program and give the JSON type of every key it showed (no key is marked required, because some "
            "replies leave keys out). Other paths get 404 and other methods 405, both with a PlainError body.",
        },
        "servers": [{"url": "http://127.0.0.1:8000"}],
        "paths": {"/": {
            "parameters": [{
                "name": "Tarnwick-Session", "in": "header", "required": False,
                "description": "A session of the client's own: Open, Close and the reports over the opened file "
                "work on that session's file instead of the one shared by all clients. Echoed on the reply. The "
                "value \"new\" asks the server for a fresh random token, which the reply carries instead.",
                "schema": {"type": "string", "pattern": "^[A-Za-z0-9._-]{1,64}$"},
            }],
            "get": {"operationId": "describe", "summary": "The interface description.",
                    "responses": {"200": body("The description.", reference("Description"))}},
            "post": {
                "operationId": "call", "summary": "Calls one interface.",
                "requestBody": {"required": True, "content": {"application/json": {"schema": reference("Request")}}},
                # No token unless the server runs with --token-file.
                "security": [{}, {"bearer": []}],
                "responses": {
                    "200": body("The interface succeeded.", reference("Reply")),
                    "400": body("The request was refused or the interface failed.",
                                {"oneOf": [reference("HandlerError"), reference("RequestError")]}),
                    "401": body("The server runs with --token-file and the request has no Authorization header "
                                "with its token.", {
                                    "type": "object", "required": ["status", "error"],
                                    "properties": {"status": {"const": "error"}, "error": {"const": "Unauthorized"}}}),
                    "403": body("The request carries an Origin other than the workbench's, or (on a loopback "
                                "listener) a Host that names neither a loopback address nor an --allow-host name.",
                                reference("PlainError")),
                    "500": body("The reply could not be built.", reference("PlainError")),
                    "503": body("An Open in a new session past --max-sessions, a reply or session file over the "
                                "--max-reply-memory budget, or a connection past --max-connections.",
                                reference("PlainError")),
                },
            },
        }},
        "components": {"schemas": schemas, "securitySchemes": {"bearer": {
            "type": "http", "scheme": "bearer",
            "description": "Only with --token-file: every request except GET / carries Authorization: Bearer "
            "TOKEN (the file's first line)."}}},
    }


def tool_description(interface):
    """What an AI agent reads about a tool: what it answers, when to use it, its arguments and an example."""
    text = [interface.what, interface.use]
    if interface.needs_file:
        text.append("Needs a file opened with open_file.")
    if interface.args:
        text.append("Arguments: " + "; ".join(
            "%s%s (%s): %s" % (arg.name, ", optional" if arg.optional else "", TOOL_FORMAT_TEXT[arg.fmt], arg.text)
            for arg in interface.args) + ".")
    example = dict(zip((arg.name for arg in interface.args), example_params(interface, DOC_PLACEHOLDERS)))
    text.append("Example arguments: %s." % json.dumps(example))
    if interface.items:
        outer, _, inner = interface.items.partition("[].")
        what = ("the entries of every element's %s list" % inner) if inner else "the items"
        text.append("The list result.%s is paged by %s: offset (default 0) and limit (default %d) choose the "
                    "items returned; the reply's \"paging\" gives the total count and the next offset. A page "
                    "is shortened to stay under %d characters (%d when limit is given)."
                    % (outer, what, DEFAULT_PAGE, DEFAULT_REPLY_CHARS, MAX_REPLY_CHARS))
    if interface.tool_filter:
        name, key, filter_text = interface.tool_filter
        text.append("%s (optional): %s." % (name, filter_text))
    return " ".join(text)


DEFAULT_PAGE = 200
# The MCP tools' bounds on a reply's characters: with the default page size, and with a limit given.
DEFAULT_REPLY_CHARS = 20000
MAX_REPLY_CHARS = 60000


def tool_table():
    """The table that clients/mcp/index.js serves: one tool per interface."""
    return {
        "formats": {name: dict(schema, description=TOOL_FORMAT_TEXT[name]) for name, (schema, _) in FORMATS.items()},
        "default_limit": DEFAULT_PAGE,
        "tools": [{"name": i.tool, "interface": i.name, "description": tool_description(i),
                   "arguments": [{"name": a.name, "format": a.fmt, "description": a.text, "optional": a.optional}
                                 for a in i.args],
                   "items": i.items,
                   **({"filter": dict(zip(("name", "key", "description"), i.tool_filter))} if i.tool_filter else {})}
                  for i in INTERFACES],
    }


def list_at(result, path):
    """The list at a dotted path under result; for "list[].inner", the outer list when every element's inner
    key holds a list."""
    outer, _, inner = path.partition("[].")
    value = result
    for key in outer.split("."):
        value = value.get(key) if isinstance(value, dict) else None
    if inner and isinstance(value, list) and not all(
            isinstance(element, dict) and isinstance(element.get(inner), list) for element in value):
        return None
    return value


def table_faults(examples):
    """Where the interface table disagrees with the live replies or the Python client."""
    faults = []
    replies = {name: reply for name, _, _, reply in examples}
    for interface in INTERFACES:
        reply = replies[interface.name]
        if reply.get("status") != "success":
            faults.append("%s: the example request failed: %s" % (interface.name, json.dumps(reply)[:200]))
        elif interface.items and not isinstance(list_at(reply["result"], interface.items), list):
            faults.append("%s: result.%s is not a list" % (interface.name, interface.items))
        method = snake_case(interface.name)
        if not callable(getattr(tarnwick_client.Client, method, None)):
            faults.append("%s: clients/python/tarnwick_client.py has no method Client.%s" % (interface.name, method))
    if list(tarnwick_client.INTERFACE_NAMES) != [interface.name for interface in INTERFACES]:
        faults.append("clients/python/tarnwick_client.py: INTERFACES does not list the interfaces in table order")
    return faults


def as_json(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def main():
    binary = sys.argv[1]
    check = "--check" in sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="tarnwick-docs-") as workdir:
        examples = collect(binary, workdir)
        outputs = {API_MD: render(examples, workdir), OPENAPI_JSON: as_json(openapi(examples)),
                   TOOLS_JSON: as_json(tool_table())}
    faults = table_faults(examples)
    if faults:
        print("\n".join(faults))
        return 1
    if not check:
        for path, text in outputs.items():
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
            print("wrote", path)
        return 0
    stale = []
    recorded = dict(re.findall(r"<!-- shape (\S+) (\S+) -->", open(API_MD, encoding="utf-8").read()))
    current = dict(re.findall(r"<!-- shape (\S+) (\S+) -->", outputs[API_MD]))
    changed = sorted(k for k in set(recorded) | set(current) if recorded.get(k) != current.get(k))
    if changed:
        stale.append("reply shapes changed without regenerating docs/API.md: " + ", ".join(changed))
    for path in (OPENAPI_JSON, TOOLS_JSON):
        with open(path, encoding="utf-8") as recorded_file:
            if recorded_file.read() != outputs[path]:
                stale.append("%s differs from the interface table and the live replies" % os.path.relpath(path))
    if stale:
        print("\n".join(stale))
        print("run: python3 docs/generate_api.py <path to tarnwick-server>")
        return 1
    print("docs/API.md, docs/openapi.json and clients/mcp/tools.json match the interface table and reply shapes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
