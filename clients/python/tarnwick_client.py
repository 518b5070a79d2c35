#!/usr/bin/env python3
"""A small client for Tarnwick Server (standard library only).

    from tarnwick_client import Client
    c = Client("http://127.0.0.1:8000")
    c.open("/path/to/file.exe")
    print(c.nt_head())
    print(c.rva_to_foa("0x1000"))
    c.close()

Every method returns the decoded "result" object of a successful reply and
raises TarnwickError (with the server's "error" text and the HTTP status)
otherwise. Texts in replies are decoded as code page 936, the encoding of
the server's fixed Chinese texts and converted resource names. Section, DLL,
export and other names are sent as the file stores them, so a text may hold
bytes that are not valid code page 936: the client never fails on them. The
reply is parsed as JSON byte by byte first, and each text is then decoded
with errors="backslashreplace", so a byte that is not code page 936 stays
visible as \\xNN (the bytes 41 80 42 read "A\\x80B"); `raw_text(text)` gives the
stored bytes back for such a text.

A server started with a token file wants `Authorization: Bearer TOKEN`:
pass `token=` (or `Client.with_token_file(url, path)`), or set the
environment variable TARNWICK_TOKEN; without a token no header is sent.

Sessions: by default every client of a server shares one opened file, so
another client's Open replaces yours. Give the client a session token
(`session=`, 1 to 64 characters from A-Z a-z 0-9 . _ -) and its Open, Close
and reports work on a file of their own; `client.session()` gives a copy of
a client in a new session whose token the server makes (128 random bits,
asked for with the value "new" and taken from the first reply). The server bounds the number
of sessions (503 past --max-sessions) and releases an unused session's file
after --session-idle-timeout seconds.

Install it with `pip install ./clients/python` for `import tarnwick_client`
and the `tarnwick` command, or copy this one file: it needs nothing else.

Command line:
    tarnwick [--url URL] [--token-file FILE] [--session TOKEN] open PATH
    tarnwick [--url URL] [--token-file FILE] [--session TOKEN] call INTERFACE [PARAMS...]
    tarnwick [--url URL] [--token-file FILE] sections|imports|exports|hashes|similarity|anomalies [--json] FILE
    tarnwick [--url URL] [--token-file FILE] info
`tarnwick --help` lists the interfaces; a misspelt name is answered with the nearest ones before anything
is sent.
(or `python3 tarnwick_client.py ...` for the copied file).
"""

import base64
import argparse
import difflib
import json
import os
import re
import sys
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Dict, List, Optional, Tuple, Union

ENCODING = "cp936"
TOKEN_VARIABLE = "TARNWICK_TOKEN"
SESSION_HEADER = "Tarnwick-Session"
SESSION_PATTERN = re.compile(r"[A-Za-z0-9._-]{1,64}\Z")
# The session header value that asks the server to make a fresh random token (echoed back).
MINT_SESSION = "new"

Result = Dict[str, Any]
Number = Union[str, int]


class TarnwickError(Exception):
    """A reply that was not a success: `status` is the HTTP status (0 when no
    reply arrived), `error` the server's error text, `reply` the decoded body."""

    def __init__(self, status: int, error: str, reply: Optional[Result] = None) -> None:
        super().__init__("HTTP %d: %s" % (status, error))
        self.status = status
        self.error = error
        self.reply = reply


def _texts(value: Any) -> Any:
    """Decodes every text of a parsed reply from its bytes (see _decode)."""
    if isinstance(value, str):
        try:
            stored = value.encode("latin-1")
        except UnicodeEncodeError:  # a \uXXXX escape above U+00FF: already text
            return value
        return stored.decode(ENCODING, errors="backslashreplace")
    if isinstance(value, dict):
        return {_texts(key): _texts(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_texts(item) for item in value]
    return value


def _decode(raw: bytes) -> Any:
    """Parses a reply leniently. The JSON structure is read from the bytes
    (as Latin-1, which maps each byte to one character and never fails), so
    that a byte of a stored name can never break the JSON, even a code page
    936 trail byte 0x5C that the server wrote as an escaped backslash. Each
    text is then decoded as code page 936; bytes that are not valid code page
    936 are kept visible as \\xNN escapes (errors="backslashreplace")."""
    return _texts(json.loads(raw.decode("latin-1")))


def raw_text(text: str) -> bytes:
    """The bytes a decoded reply text stood for: code page 936 again, with
    each \\xNN escape of an undecodable byte turned back into that byte. (A
    stored backslash followed by "x" and two hexadecimal digits reads back
    the same way.)"""
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode(ENCODING, errors="backslashreplace"))


def read_token_file(path: str) -> str:
    """The token is the first line of the file, without its line end."""
    with open(path, encoding="utf-8") as source:
        return source.readline().rstrip("\r\n")


# ---- generated by docs/generate_api.py from the server's interface table: do not edit ----


def _given(*params: Any) -> List[Any]:
    """The parameters up to the last one given (optional ones left out are None)."""
    given = list(params)
    while given and given[-1] is None:
        given.pop()
    return given


class _Interfaces:
    """One method per interface, named after it in snake case. Numbers are decimal or 0x-hexadecimal
    texts (or ints); calculator operands are hexadecimal."""

    def open(self, path: str) -> Result:
        """open a PE32+ file by its path on the server's machine."""
        return self.call("Open", path)  # type: ignore[attr-defined]

    def file_basic_info(self) -> Result:
        """file size, attributes, times and the most-asked header values."""
        return self.call("FileBasicInfo")  # type: ignore[attr-defined]

    def dos_head(self) -> Result:
        """the DOS header field by field."""
        return self.call("DosHead")  # type: ignore[attr-defined]

    def nt_head(self) -> Result:
        """the PE signature, file header and optional header."""
        return self.call("NtHead")  # type: ignore[attr-defined]

    def section(self) -> Result:
        """the section table."""
        return self.call("Section")  # type: ignore[attr-defined]

    def optional_data_directory(self) -> Result:
        """the data directory slots."""
        return self.call("OptionalDataDirectory")  # type: ignore[attr-defined]

    def import_by_dll(self) -> Result:
        """the imported DLLs."""
        return self.call("ImportByDll")  # type: ignore[attr-defined]

    def import_by_name(self, dll_name: str) -> Result:
        """the functions imported from one DLL."""
        return self.call("ImportByName", dll_name)  # type: ignore[attr-defined]

    def import_by_function(self,
                           function: str,
                           case_sensitive: Optional[str] = None,
                           match_ordinal: Optional[str] = None) -> Result:
        """where a function is imported from."""
        return self.call("ImportByFunction", *_given(function, case_sensitive, match_ordinal))  # type: ignore[attr-defined]

    def import_all(self) -> Result:
        """every imported DLL with every function."""
        return self.call("ImportAll")  # type: ignore[attr-defined]

    def export(self) -> Result:
        """the export directory and every exported function."""
        return self.call("Export")  # type: ignore[attr-defined]

    def fix_reloc_page(self) -> Result:
        """the base relocations block by block."""
        return self.call("FixRelocPage")  # type: ignore[attr-defined]

    def fix_reloc(self, page: str) -> Result:
        """the base relocations of all blocks or of one page."""
        return self.call("FixReloc", page)  # type: ignore[attr-defined]

    def resource(self) -> Result:
        """the resource tree."""
        return self.call("Resource")  # type: ignore[attr-defined]

    def va_to_foa(self, va: Number) -> Result:
        """a virtual address as a file offset."""
        return self.call("VAToFOA", va)  # type: ignore[attr-defined]

    def rva_to_foa(self, rva: Number) -> Result:
        """an RVA as a file offset."""
        return self.call("RVAToFOA", rva)  # type: ignore[attr-defined]

    def foa_to_va(self, foa: Number) -> Result:
        """a file offset as a virtual address."""
        return self.call("FOAToVA", foa)  # type: ignore[attr-defined]

    def va_to_rva(self, va: Number) -> Result:
        """a virtual address as an RVA."""
        return self.call("VAToRVA", va)  # type: ignore[attr-defined]

    def rva_to_va(self, rva: Number) -> Result:
        """an RVA as a virtual address."""
        return self.call("RVAToVA", rva)  # type: ignore[attr-defined]

    def hex_ascii(self, start: Number, length: Number) -> Result:
        """a hex and ASCII dump of the file."""
        return self.call("HexASCII", start, length)  # type: ignore[attr-defined]

    def search_signature(self, start: Number, length: Number, signature: str) -> Result:
        """byte pattern search (?? for any byte)."""
        return self.call("SearchSignature", start, length, signature)  # type: ignore[attr-defined]

    def search_string(self, start: Number, length: Number, text: str) -> Result:
        """ASCII text search."""
        return self.call("SearchString", start, length, text)  # type: ignore[attr-defined]

    def module_status(self) -> Result:
        """security properties (ASLR, DEP, CFG, ...)."""
        return self.call("ModuleStatus")  # type: ignore[attr-defined]

    def get_process_address(self, dll_name: str, function: str) -> Result:
        """an export looked up in a DLL on the server's machine."""
        return self.call("GetProcessAddress", dll_name, function)  # type: ignore[attr-defined]

    def disassemble_code(self, start: Number, length: Number) -> Result:
        """x86-64 disassembly from a file offset."""
        return self.call("DisassembleCode", start, length)  # type: ignore[attr-defined]

    def add_calculator(self, x: str, y: str) -> Result:
        """64-bit hexadecimal addition."""
        return self.call("AddCalculator", x, y)  # type: ignore[attr-defined]

    def sub_calculator(self, x: str, y: str) -> Result:
        """64-bit hexadecimal subtraction."""
        return self.call("SubCalculator", x, y)  # type: ignore[attr-defined]

    def close(self) -> Result:
        """release the opened file."""
        return self.call("Close")  # type: ignore[attr-defined]

    def hashes(self) -> Result:
        """file, import, export, Rich and section hashes, checksum, overlay."""
        return self.call("Hashes")  # type: ignore[attr-defined]

    def debug_info(self) -> Result:
        """debug directory entries and PDB information."""
        return self.call("DebugInfo")  # type: ignore[attr-defined]

    def tls(self) -> Result:
        """the TLS directory and its callbacks."""
        return self.call("TLS")  # type: ignore[attr-defined]

    def load_config(self) -> Result:
        """the load configuration with its guard flags."""
        return self.call("LoadConfig")  # type: ignore[attr-defined]

    def delay_import(self) -> Result:
        """delay-loaded DLLs and their functions."""
        return self.call("DelayImport")  # type: ignore[attr-defined]

    def rich_header(self) -> Result:
        """the linker's Rich header."""
        return self.call("RichHeader")  # type: ignore[attr-defined]

    def exception_table(self) -> Result:
        """RUNTIME_FUNCTION entries and their unwind information."""
        return self.call("ExceptionTable")  # type: ignore[attr-defined]

    def certificates(self) -> Result:
        """certificate table entries and Authenticode signatures."""
        return self.call("Certificates")  # type: ignore[attr-defined]

    def strings(self, min_length: Optional[Number] = None) -> Result:
        """printable ASCII and UTF-16LE strings with their places."""
        return self.call("Strings", *_given(min_length))  # type: ignore[attr-defined]

    def anomalies(self) -> Result:
        """findings that look wrong or unusual."""
        return self.call("Anomalies")  # type: ignore[attr-defined]

    def file_check(self, path: str) -> Result:
        """what lies at a path, and why Open would fail there."""
        return self.call("FileCheck", path)  # type: ignore[attr-defined]

    def version_info(self) -> Result:
        """the version information: fixed file info, string tables, translations."""
        return self.call("VersionInfo")  # type: ignore[attr-defined]

    def resource_data(self,
                      type: Optional[str] = None,
                      name: Optional[str] = None,
                      language: Optional[str] = None,
                      offset: Optional[Number] = None,
                      length: Optional[Number] = None) -> Result:
        """every (or one selected) resource leaf with its SHA-256, entropy, detected type and bytes as hex."""
        return self.call("ResourceData", *_given(type, name, language, offset, length))  # type: ignore[attr-defined]

    def string_table(self) -> Result:
        """the string table resources with their string IDs."""
        return self.call("StringTable")  # type: ignore[attr-defined]

    def disassemble(self, place: str, address: Number, count: Number, unit: Optional[str] = None) -> Result:
        """disassembly with named call targets and strings."""
        return self.call("Disassemble", *_given(place, address, count, unit))  # type: ignore[attr-defined]

    def dot_net(self) -> Result:
        """.NET assembly: CLR header, metadata streams, tables, identity, references, TypeRef hash."""
        return self.call("DotNet")  # type: ignore[attr-defined]

    def dot_net_types(self, start: Optional[Number] = None, count: Optional[Number] = None) -> Result:
        """.NET types with their fields and methods, signatures decoded."""
        return self.call("DotNetTypes", *_given(start, count))  # type: ignore[attr-defined]

    def yara_scan(self, rules: Optional[str] = None) -> Result:
        """the server's YARA rules (or rule text sent along) matched against the file."""
        return self.call("YaraScan", *_given(rules))  # type: ignore[attr-defined]

    def identify(self) -> Result:
        """what built, installs, extracts or packed the file, with the evidence; the overlay typed."""
        return self.call("Identify")  # type: ignore[attr-defined]

    def manifest(self) -> Result:
        """the manifest: execution level, UI access, DPI, supported Windows, dependencies, text."""
        return self.call("Manifest")  # type: ignore[attr-defined]

    def icons(self) -> Result:
        """the icon groups with their images, each rebuilt as an .ico file (base64)."""
        return self.call("Icons")  # type: ignore[attr-defined]

    def similarity_hashes(self) -> Result:
        """ssdeep and TLSH of the file; digests and ssdeep of each header and section."""
        return self.call("SimilarityHashes")  # type: ignore[attr-defined]


# Every interface with its parameters and one line on what it answers (the command's help).
INTERFACES = (
    ("Open", "PATH", "open a PE32+ file by its path on the server's machine"),
    ("FileBasicInfo", "", "file size, attributes, times and the most-asked header values"),
    ("DosHead", "", "the DOS header field by field"),
    ("NtHead", "", "the PE signature, file header and optional header"),
    ("Section", "", "the section table"),
    ("OptionalDataDirectory", "", "the data directory slots"),
    ("ImportByDll", "", "the imported DLLs"),
    ("ImportByName", "DLL", "the functions imported from one DLL"),
    ("ImportByFunction", "FUNCTION [CASE [ORDINAL]]", "where a function is imported from"),
    ("ImportAll", "", "every imported DLL with every function"),
    ("Export", "", "the export directory and every exported function"),
    ("FixRelocPage", "", "the base relocations block by block"),
    ("FixReloc", "all|PAGE_RVA", "the base relocations of all blocks or of one page"),
    ("Resource", "", "the resource tree"),
    ("VAToFOA", "VA", "a virtual address as a file offset"),
    ("RVAToFOA", "RVA", "an RVA as a file offset"),
    ("FOAToVA", "FOA", "a file offset as a virtual address"),
    ("VAToRVA", "VA", "a virtual address as an RVA"),
    ("RVAToVA", "RVA", "an RVA as a virtual address"),
    ("HexASCII", "START LENGTH", "a hex and ASCII dump of the file"),
    ("SearchSignature", "START LENGTH SIGNATURE", "byte pattern search (?? for any byte)"),
    ("SearchString", "START LENGTH TEXT", "ASCII text search"),
    ("ModuleStatus", "", "security properties (ASLR, DEP, CFG, ...)"),
    ("GetProcessAddress", "DLL FUNCTION", "an export looked up in a DLL on the server's machine"),
    ("DisassembleCode", "START LENGTH", "x86-64 disassembly from a file offset"),
    ("AddCalculator", "X Y", "64-bit hexadecimal addition"),
    ("SubCalculator", "X Y", "64-bit hexadecimal subtraction"),
    ("Close", "", "release the opened file"),
    ("Hashes", "", "file, import, export, Rich and section hashes, checksum, overlay"),
    ("DebugInfo", "", "debug directory entries and PDB information"),
    ("TLS", "", "the TLS directory and its callbacks"),
    ("LoadConfig", "", "the load configuration with its guard flags"),
    ("DelayImport", "", "delay-loaded DLLs and their functions"),
    ("RichHeader", "", "the linker's Rich header"),
    ("ExceptionTable", "", "RUNTIME_FUNCTION entries and their unwind information"),
    ("Certificates", "", "certificate table entries and Authenticode signatures"),
    ("Strings", "[MIN_LENGTH]", "printable ASCII and UTF-16LE strings with their places"),
    ("Anomalies", "", "findings that look wrong or unusual"),
    ("FileCheck", "PATH", "what lies at a path, and why Open would fail there"),
    ("VersionInfo", "", "the version information: fixed file info, string tables, translations"),
    ("ResourceData", "[TYPE NAME LANGUAGE [OFFSET LENGTH]]", "every (or one selected) resource leaf with its SHA-256, entropy, detected type and bytes as hex"),
    ("StringTable", "", "the string table resources with their string IDs"),
    ("Disassemble", "foa|rva|va ADDRESS COUNT [instructions|bytes]", "disassembly with named call targets and strings"),
    ("DotNet", "", ".NET assembly: CLR header, metadata streams, tables, identity, references, TypeRef hash"),
    ("DotNetTypes", "[START COUNT]", ".NET types with their fields and methods, signatures decoded"),
    ("YaraScan", "[RULE_TEXT]", "the server's YARA rules (or rule text sent along) matched against the file"),
    ("Identify", "", "what built, installs, extracts or packed the file, with the evidence; the overlay typed"),
    ("Manifest", "", "the manifest: execution level, UI access, DPI, supported Windows, dependencies, text"),
    ("Icons", "", "the icon groups with their images, each rebuilt as an .ico file (base64)"),
    ("SimilarityHashes", "", "ssdeep and TLSH of the file; digests and ssdeep of each header and section"),
)
# ---- end of the generated part ----


class Client(_Interfaces):
    def __init__(self, url: str = "http://127.0.0.1:8000", timeout: float = 60.0,
                 token: Optional[str] = None, session: Optional[str] = None) -> None:
        if session is not None and not SESSION_PATTERN.match(session):
            raise ValueError("a session token is 1 to 64 characters from A-Z a-z 0-9 . _ -")
        self.url = url.rstrip("/") + "/"
        self.timeout = timeout
        self.token = token if token is not None else os.environ.get(TOKEN_VARIABLE) or None
        self.session_token = session

    @classmethod
    def with_token_file(cls, url: str, path: str, timeout: float = 60.0,
                        session: Optional[str] = None) -> "Client":
        return cls(url, timeout, read_token_file(path), session)

    def session(self) -> "Client":
        """A client for the same server in a new session of its own, under a token the server makes."""
        return Client(self.url, self.timeout, self.token, MINT_SESSION)

    def _adopt_session(self, echoed: Optional[str]) -> None:
        """Keeps the token the server made when this client asked for one."""
        if self.session_token == MINT_SESSION and echoed and echoed != MINT_SESSION:
            self.session_token = echoed

    def _send(self, data: Optional[bytes] = None) -> Tuple[int, bytes]:
        request = urllib.request.Request(self.url, data=data, method="POST" if data is not None else "GET")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        if self.session_token:
            request.add_header(SESSION_HEADER, self.session_token)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                self._adopt_session(response.headers.get(SESSION_HEADER))
                return response.status, response.read()
        except urllib.error.HTTPError as failure:
            self._adopt_session(failure.headers.get(SESSION_HEADER))
            return failure.code, failure.read()
        except (urllib.error.URLError, OSError) as failure:
            raise TarnwickError(0, str(failure)) from failure

    def info(self) -> Result:
        """The interface description returned by GET /."""
        status, raw = self._send()
        try:
            reply = _decode(raw)
        except ValueError as failure:
            raise TarnwickError(status, "reply is not JSON: %r" % raw[:200]) from failure
        if status != 200:
            raise TarnwickError(status, reply.get("error", ""), reply)
        return reply["plugin_info"]

    def call(self, interface: str, *params: Any) -> Result:
        """Posts one request and returns its "result" object."""
        body = json.dumps({"class": "PE", "interface": interface, "params": [str(p) for p in params]},
                          ensure_ascii=False).encode(ENCODING, errors="replace")
        status, raw = self._send(body)
        try:
            reply = _decode(raw)
        except ValueError as failure:
            raise TarnwickError(status, "reply is not JSON: %r" % raw[:200]) from failure
        if status != 200 or reply.get("status") != "success":
            result = reply.get("result") or {}
            error = result.get("error") or reply.get("error") or "request failed"
            raise TarnwickError(status, error, reply)
        return reply.get("result", {})

    # The methods of the interfaces come from _Interfaces (generated); this one keeps a default.
    def fix_reloc(self, page: str = "all") -> Result: return self.call("FixReloc", page)

    def icon_files(self) -> Dict[str, bytes]:
        """Every rebuilt icon group as .ico file bytes, by "<group ID or name>_<language ID>.ico"."""
        files = {}
        for group in self.icons().get("icons_info", {}).get("groups", []):
            if group["rebuilt"]:
                name = group.get("resource_name", group.get("resource_id_dec"))
                files["%s_%s.ico" % (name, group.get("language_id_dec", group.get("language_name")))] = \
                    base64.b64decode(group["ico_base64"])
        return files


INTERFACE_NAMES = tuple(name for name, _, _ in INTERFACES)


def interface_help() -> str:
    """One line per interface: its name, its parameters and what it answers."""
    width = max(len(name) + len(params) + 1 for name, params, _ in INTERFACES)
    return "interfaces (tarnwick call NAME [PARAMS...]):\n" + "\n".join(
        "  %-*s  %s" % (width, (name + " " + params).strip(), text) for name, params, text in INTERFACES)


def nearest_interfaces(name: str) -> List[str]:
    """The interface names closest to a misspelt one (any case)."""
    by_lower = {known.lower(): known for known in INTERFACE_NAMES}
    close = difflib.get_close_matches(name.lower(), list(by_lower), n=3, cutoff=0.5)
    return [by_lower[match] for match in close]


def _table(headings: List[str], rows: List[List[Any]]) -> str:
    """Rows in columns as wide as their widest cell; numbers right-aligned."""
    cells = [[str(cell) for cell in row] for row in rows]
    widths = [max([len(heading)] + [len(row[i]) for row in cells]) for i, heading in enumerate(headings)]
    numeric = [all(isinstance(row[i], int) for row in rows) and bool(rows) for i in range(len(headings))]

    def line(row: List[str]) -> str:
        return "  ".join(cell.rjust(widths[i]) if numeric[i] else cell.ljust(widths[i])
                         for i, cell in enumerate(row)).rstrip()
    return "\n".join([line(headings), line(["-" * w for w in widths])] + [line(row) for row in cells])


def _sections_text(result: Result) -> str:
    rows = [[s["section_index"], s["section_name"], s["virtual_address_rva_hex"], s["virtual_size_hex"],
             s["raw_data_offset_foa_hex"], s["raw_data_size_hex"], s["characteristics_hex"],
             s["characteristics_desc"].strip().rstrip(";")]
            for s in result["section_info"]["sections"]]
    return _table(["#", "Name", "RVA", "VirtualSize", "RawOffset", "RawSize", "Flags", "Meaning"], rows)


def _imports_text(result: Result) -> str:
    info = result.get("import_all_info", {})
    if "reason" in info:
        return info["reason"]
    rows = [[m["dll_name"], f["function_info"], f.get("hint_value", ""), f["iat_va_hex"]]
            for m in info["import_modules"] for f in m["import_functions"]]
    return _table(["DLL", "Function", "Hint", "IAT VA"], rows)


def _exports_text(result: Result) -> str:
    info = result.get("export_info", {})
    if "reason" in info:
        return info["reason"]
    rows = [[f["export_ordinal"], f["function_name"], f["function_rva_hex"], f["section_name"],
             "" if f["forward_target"] == "nothing" else f["forward_target"]] for f in info["export_functions"]]
    return _table(["Ordinal", "Name", "RVA", "Section", "Forwarded to"], rows)


def _hashes_text(result: Result) -> str:
    info = result["hashes_info"]
    keys = ("file_md5", "file_sha1", "file_sha256", "imphash", "exphash", "rich_header_hash")
    lines = ["%-16s %s" % (key, info[key]) for key in keys if info.get(key)]
    lines.append("%-16s stored %s, computed %s" % ("checksum", info["checksum_stored_hex"],
                                                   info["checksum_computed_hex"]))
    rows = [[s["section_index"], s["section_name"], "%.3f" % s["entropy"], s["md5"], s["sha256"]]
            for s in info["sections"]]
    return "\n".join(lines) + "\n\n" + _table(["#", "Section", "Entropy", "MD5", "SHA-256"], rows)


def _similarity_text(result: Result) -> str:
    info = result["similarity_info"]
    lines = ["%-8s %s" % ("ssdeep", info["ssdeep"]), "%-8s %s" % ("tlsh", info["tlsh"] or info.get("tlsh_reason", ""))]
    rows = [[piece.get("section_name", piece.get("header_name")), piece["md5"] or piece["hash_reason"], piece["ssdeep"]]
            for piece in info["headers"] + info["sections"]]
    return "\n".join(lines) + "\n\n" + _table(["Piece", "MD5", "ssdeep"], rows)


def _anomalies_text(result: Result) -> str:
    rows = [[f["severity"], f["code"], f["description"], f["detail"]] for f in result["anomalies_info"]["findings"]]
    return _table(["Severity", "Code", "Description", "Detail"], rows) if rows else "No findings"


def _yara_text(result: Result) -> str:
    """One row per listed string match (a rule that matched on its condition alone gets one row)."""
    rows = []
    for m in result["yara_scan_info"]["matches"]:
        tags = " ".join(m["tags"])
        if not m["strings"]:
            rows.append([m["namespace"], m["rule"], tags, "", "", "", "", "", ""])
        for s in m["strings"]:
            for f in s["matches"]:
                rows.append([m["namespace"], m["rule"], tags, s["identifier"], s["match_count"], f["foa_hex"],
                             f.get("rva_hex", ""), f["section_name"], f["bytes_hex"][:32]])
    if not rows:
        return "No rule matched"
    return _table(["Namespace", "Rule", "Tags", "String", "Count", "Offset", "RVA", "Section", "Bytes"], rows)


def _identify_text(result: Result) -> str:
    info = result["identify_info"]
    rows = [[d["kind"], d["name"], d["version"] or "", d["variant"] or "",
             "; ".join("%s at %s" % (e["seen"], e["offset_hex"]) for e in d["evidence"])] for d in info["detections"]]
    text = _table(["Kind", "Name", "Version", "Variant", "Evidence"], rows) if rows else "Nothing recognised"
    overlay = info["overlay"]
    if "reason" in overlay:
        return text + "\n\n" + overlay["reason"]
    return text + "\n\nOverlay at %s, %d bytes: %s" % (overlay["overlay_offset_hex"], overlay["overlay_size_dec"],
                                                       overlay["format"] or "unknown format, starts " + overlay["first_bytes"])


# The readable reports: command, interface, renderer.
READABLE_REPORTS = {
    "sections": ("Section", _sections_text),
    "imports": ("ImportAll", _imports_text),
    "exports": ("Export", _exports_text),
    "hashes": ("Hashes", _hashes_text),
    "similarity": ("SimilarityHashes", _similarity_text),
    "anomalies": ("Anomalies", _anomalies_text),
    "yara": ("YaraScan", _yara_text),
    "identify": ("Identify", _identify_text),
}


LOOPBACK_HOSTS = ("localhost", "::1")


def is_loopback_url(url: str) -> bool:
    """Whether the server at `url` runs on this machine (a loopback name or address)."""
    host = (urllib.parse.urlsplit(url).hostname or "").lower()
    return host in LOOPBACK_HOSTS or host.startswith("127.") or host.endswith(".localhost")


def path_for_server(path: str, url: str) -> str:
    """The path to send to Open. The server resolves a relative path from its own working folder (or its
    --root): a relative path that names a file here is made absolute when the server runs on this machine."""
    if os.path.isabs(path) or not is_loopback_url(url) or not os.path.exists(path):
        return path
    return os.path.abspath(path)


def open_failure_reason(client: Client, path: str) -> Optional[str]:
    """Why an Open of `path` failed, as the server's FileCheck sees the path; None when it cannot say."""
    try:
        return client.file_check(path)["file_check_info"]["reason"]
    except (TarnwickError, KeyError, TypeError):
        return None


def print_quietly(text: str) -> None:
    """Prints `text`; a reader that went away (`tarnwick ... | head`) ends the output without a traceback."""
    try:
        print(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # Python flushes stdout again at exit: point it at nothing first.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _report_file(client: Client, url: str, command: str, path: str) -> Tuple[Result, str]:
    """Opens `path` in a session of its own, asks for the command's report and closes the session."""
    interface, render = READABLE_REPORTS[command]
    own = client.session()
    own.open(path_for_server(path, url))
    try:
        result = own.call(interface)
    finally:
        own.close()
    return result, render(result)


def _batch(args: argparse.Namespace) -> int:
    import tarnwick_batch
    options = list(args.server_options)
    for option, value in (("--interfaces", args.interfaces), ("--file-timeout", args.file_timeout),
                          ("--workers", args.workers if args.workers is not None
                           else (1 if args.scheduler else None))):
        if value is not None:
            options += [option, str(value)]
    if args.partition_size < 1:
        print("error: --partition-size needs a number from 1", file=sys.stderr)
        return 2
    return tarnwick_batch.run(args.list_file, args.out, args.scheduler, args.binary, options,
                              partition_size=args.partition_size, retries=args.retries)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="tarnwick", description="Talk to a Tarnwick Server.",
                                     epilog=interface_help(), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--url", default="http://127.0.0.1:8000")
    parser.add_argument("--token-file", help="send the first line of this file as a bearer token "
                        "(default: the environment variable %s, when set)" % TOKEN_VARIABLE)
    parser.add_argument("--session", help="work in this session (1 to 64 characters from A-Z a-z 0-9 . _ -); "
                        "a session's file is kept between commands until Close or the server's idle timeout")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("info", help="print the interface description")
    open_command = commands.add_parser("open", help="open a PE file by its path on the server's machine")
    open_command.add_argument("path")
    call_command = commands.add_parser("call", help="call any interface", epilog=interface_help(),
                                       formatter_class=argparse.RawDescriptionHelpFormatter)
    call_command.add_argument("interface")
    call_command.add_argument("params", nargs="*")
    for command, (interface, _) in READABLE_REPORTS.items():
        report = commands.add_parser(command, help="open FILE in a session of its own and print its %s report as "
                                     "a table" % interface)
        report.add_argument("path", metavar="FILE")
        report.add_argument("--json", action="store_true", help="print the raw reply's result instead")
    batch = commands.add_parser(
        "batch", help="run the server's batch mode (tarnwick-server --batch) over the files of LISTFILE, on this "
        "machine or on a Dask cluster; one JSON-lines file per partition plus manifest.json in DIR",
        description="Splits LISTFILE (one path a line, as the machines that run the partitions see it) into "
        "partitions and runs tarnwick-server --batch on each: here, or with --scheduler on the workers of a Dask "
        "cluster (each worker machine needs the binary; failed partitions are retried). DIR gets "
        "part-NNNNN.jsonl per partition and manifest.json; running the same command again resumes.")
    batch.add_argument("list_file", metavar="LISTFILE")
    batch.add_argument("--out", required=True, metavar="DIR", help="where the part files and manifest.json go")
    batch.add_argument("--scheduler", metavar="tcp://HOST:8786", help="a Dask scheduler (default: run here)")
    batch.add_argument("--binary", default="tarnwick-server",
                       help="the server binary on the machines that run partitions (default: tarnwick-server on PATH)")
    batch.add_argument("--partition-size", type=int, default=1000, metavar="N", help="paths per partition (default 1000)")
    batch.add_argument("--interfaces", metavar="LIST", help="passed to --batch (default: its triage set)")
    batch.add_argument("--workers", type=int, metavar="N", help="files at once in each partition's run (default: "
                       "1 with --scheduler, where the Dask worker's threads run partitions side by side; one per "
                       "core here)")
    batch.add_argument("--file-timeout", metavar="SECS", help="passed to --batch")
    batch.add_argument("--retries", type=int, default=3, metavar="N", help="tries after a partition fails (default 3)")
    batch.add_argument("server_options", nargs="*", metavar="-- OPTION",
                       help="further tarnwick-server options after --, e.g. -- --pe32 --max-file-size 256")
    args = parser.parse_args(argv)

    if args.command == "batch":
        return _batch(args)
    if args.command == "call" and args.interface not in INTERFACE_NAMES:
        nearest = nearest_interfaces(args.interface)
        print("error: unknown interface %r%s (tarnwick --help lists them)"
              % (args.interface, "; did you mean %s?" % " or ".join(nearest) if nearest else ""), file=sys.stderr)
        return 2
    try:
        client = (Client.with_token_file(args.url, args.token_file, session=args.session) if args.token_file
                  else Client(args.url, session=args.session))
    except OSError as failure:
        print("error: cannot read the token file: %s" % failure, file=sys.stderr)
        return 1
    except ValueError as failure:
        print("error: %s" % failure, file=sys.stderr)
        return 1
    text = None
    try:
        if args.command == "info":
            result = client.info()
        elif args.command == "open":
            result = client.open(path_for_server(args.path, args.url))
        elif args.command in READABLE_REPORTS:
            result, text = _report_file(client, args.url, args.command, args.path)
        else:
            result = client.call(args.interface, *args.params)
    except TarnwickError as failure:
        print("error (HTTP %d): %s" % (failure.status, failure.error), file=sys.stderr)
        if args.command not in ("info", "call") and failure.status == 400:
            reason = open_failure_reason(client, path_for_server(args.path, args.url))
            if reason:
                print("reason: %s" % reason, file=sys.stderr)
            print("note: the path is looked up on the server's machine (%s), not here" % args.url, file=sys.stderr)
        return 1
    if text is None or getattr(args, "json", False):
        text = json.dumps(result, indent=2, ensure_ascii=False)
    print_quietly(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
