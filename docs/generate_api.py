#!/usr/bin/env python3
"""Writes docs/API.md, docs/openapi.json, clients/mcp/tools.json and the
generated part of clients/python/tarnwick_client.py from the server's
interface table (`SERVER_BINARY --list-interfaces`) and live replies of the
server, or checks them.

    generate_api.py SERVER_BINARY            # rewrite the four files
    generate_api.py SERVER_BINARY --check    # fail when they differ from the table and the reply shapes

A small sample EXE and DLL are built with mingw-w64 for the examples. The
check compares the shape of every example reply (its key paths and JSON
types, in order) with the shape recorded in API.md, so values that differ
from machine to machine (times, addresses, paths) do not matter, but a key
that is added, removed, renamed or moved does. openapi.json (request schemas
from the table, reply schemas from the reply shapes) and tools.json (the MCP
server's tools) and the Python client's methods and help list must match
what this script would write.

A new interface is one row in the server's table (src/server/interface_table.cpp);
then rebuild the server and rerun this script.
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
                 opened=None, tool_filter=None, synopsis="", line=""):
        self.name, self.example, self.what, self.notes, self.use = name, example, what, notes, use
        self.args, self.items, self.needs_file = list(args), items, needs_file
        self.tool = tool or snake_case(name)
        self.opened = opened  # the file the example opens instead of the sample EXE, if any
        # (argument, key, text): an MCP-only argument that keeps the list's elements whose key contains it
        self.tool_filter = tool_filter
        # The parameters and one line on what it answers, for the command-line client's help.
        self.synopsis, self.line = synopsis, line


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
    "switch": ({"type": "string", "enum": ["true", "false", "1", "0", ""]},
               "a switch: \"true\" or \"1\" is on, any other text off, an empty text keeps the default"),
}
# The MCP tools take switches as JSON booleans (sent as "true" or "false").
TOOL_FORMAT_TEXT = dict({name: text for name, (_, text) in FORMATS.items()}, switch="true or false")

# The interfaces, read from the server's own table (`tarnwick-server --list-interfaces`) by load_interfaces.
INTERFACES = []


def load_interfaces(binary):
    """The server's interface table, in number order, as Interface objects (also kept in INTERFACES)."""
    listed = json.loads(subprocess.run([binary, "--list-interfaces"], check=True, capture_output=True).stdout)
    INTERFACES[:] = [
        Interface(row["name"], row["example"], row["what"], row["notes"], row["use"],
                  [Arg(a["name"], a["format"], a["text"], a["optional"]) for a in row["params"]],
                  items=row["items"], needs_file=row["file"] == "reads", tool=row["tool"], opened=row["opened"],
                  tool_filter=(row["filter"]["name"], row["filter"]["key"], row["filter"]["text"])
                  if row["filter"] else None, synopsis=row["synopsis"], line=row["line"])
        for row in listed["interfaces"]]
    return INTERFACES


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
    load_interfaces(binary)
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
        replies = {}
        # Close runs last, as it releases the file the others read; the examples keep table order.
        for interface in sorted(INTERFACES, key=lambda i: i.name == "Close"):
            # An example on another file opens it first and reopens the sample EXE after it.
            if interface.opened:
                server.send(json.dumps({"class": "PE", "interface": "Open",
                                        "params": [interface.opened.format(**values)]}).encode())
            params = [p.format(**values) for p in interface.example]
            body = {"class": "PE", "interface": interface.name, "params": params}
            status, raw = server.send(json.dumps(body).encode())
            reply = decode(raw)
            replies[interface.name] = (interface.name, body, status, reply)
            if interface.opened:
                server.send(json.dumps({"class": "PE", "interface": "Open", "params": [values["exe"]]}).encode())
        examples += [replies[interface.name] for interface in INTERFACES]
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
    """Where the interface table disagrees with the live replies."""
    faults = []
    replies = {name: reply for name, _, _, reply in examples}
    for interface in INTERFACES:
        reply = replies[interface.name]
        if reply.get("status") != "success":
            faults.append("%s: the example request failed: %s" % (interface.name, json.dumps(reply)[:200]))
        elif interface.items and not isinstance(list_at(reply["result"], interface.items), list):
            faults.append("%s: result.%s is not a list" % (interface.name, interface.items))
    return faults


CLIENT_PY = os.path.normpath(os.path.join(HERE, "..", "clients", "python", "tarnwick_client.py"))
CLIENT_BEGIN = "# ---- generated by docs/generate_api.py from the server's interface table: do not edit ----\n"
CLIENT_END = "# ---- end of the generated part ----\n"


def client_block():
    """The Python client's generated part: one method per interface and the INTERFACES tuple for its help."""
    lines = [CLIENT_BEGIN, "\n\n",
             "def _given(*params: Any) -> List[Any]:\n",
             "    \"\"\"The parameters up to the last one given (optional ones left out are None).\"\"\"\n",
             "    given = list(params)\n",
             "    while given and given[-1] is None:\n",
             "        given.pop()\n",
             "    return given\n", "\n\n",
             "class _Interfaces:\n",
             "    \"\"\"One method per interface, named after it in snake case. Numbers are decimal or 0x-hexadecimal\n",
             "    texts (or ints); calculator operands are hexadecimal.\"\"\"\n"]
    for interface in INTERFACES:
        args = []
        for arg in interface.args:
            kind = "Number" if arg.fmt == "number" else "str"
            args.append("%s: Optional[%s] = None" % (arg.name, kind) if arg.optional else "%s: %s" % (arg.name, kind))
        head = "    def %s(%s) -> Result:" % (snake_case(interface.name), ", ".join(["self"] + args))
        if len(head) > 116:
            indent = " " * (len("    def %s(" % snake_case(interface.name)))
            head = "    def %s(self,\n%s%s) -> Result:" % (snake_case(interface.name), indent,
                                                          (",\n" + indent).join(args))
        names = [arg.name for arg in interface.args]
        if any(arg.optional for arg in interface.args):
            call = "self.call(%s, *_given(%s))" % (json.dumps(interface.name), ", ".join(names))
        else:
            call = "self.call(%s)" % ", ".join([json.dumps(interface.name)] + names)
        lines += ["\n", head + "\n", "        \"\"\"%s.\"\"\"\n" % interface.line,
                  "        return %s  # type: ignore[attr-defined]\n" % call]
    lines += ["\n\n", "# Every interface with its parameters and one line on what it answers (the command's help).\n",
              "INTERFACES = (\n"]
    lines += ["    (%s, %s, %s),\n" % (json.dumps(i.name), json.dumps(i.synopsis), json.dumps(i.line)) for i in INTERFACES]
    lines += [")\n", CLIENT_END]
    return "".join(lines)


def client_text():
    """tarnwick_client.py with its generated part as client_block() writes it."""
    with open(CLIENT_PY, encoding="utf-8") as source:
        text = source.read()
    head, _, rest = text.partition(CLIENT_BEGIN)
    _, _, tail = rest.partition(CLIENT_END)
    return head + client_block() + tail


def as_json(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def main():
    binary = sys.argv[1]
    check = "--check" in sys.argv[2:]
    load_interfaces(binary)
    outputs = {CLIENT_PY: client_text()}
    if not check:  # first, as the replies are decoded by the client
        with open(CLIENT_PY, "w", encoding="utf-8") as out:
            out.write(outputs[CLIENT_PY])
    with tempfile.TemporaryDirectory(prefix="tarnwick-docs-") as workdir:
        examples = collect(binary, workdir)
        outputs.update({API_MD: render(examples, workdir), OPENAPI_JSON: as_json(openapi(examples)),
                        TOOLS_JSON: as_json(tool_table())})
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
    for path in (OPENAPI_JSON, TOOLS_JSON, CLIENT_PY):
        with open(path, encoding="utf-8") as recorded_file:
            if recorded_file.read() != outputs[path]:
                stale.append("%s differs from the interface table and the live replies" % os.path.relpath(path))
    if stale:
        print("\n".join(stale))
        print("run: python3 docs/generate_api.py <path to tarnwick-server>")
        return 1
    print("docs/API.md, docs/openapi.json, clients/mcp/tools.json and the Python client's interfaces match the "
          "interface table and reply shapes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
