#!/usr/bin/env python3
"""Writes docs/API.md from live replies of the server, or checks it.

    generate_api.py SERVER_BINARY            # rewrite docs/API.md
    generate_api.py SERVER_BINARY --check    # fail when reply shapes differ from docs/API.md

A small sample EXE and DLL are built with mingw-w64 for the examples. The
check compares the shape of every example reply (its key paths and JSON
types, in order) with the shape recorded in API.md, so values that differ
from machine to machine (times, addresses, paths) do not matter, but a key
that is added, removed, renamed or moved does.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
API_MD = os.path.join(HERE, "API.md")
LISTEN_LABEL = "[监听地址] ".encode("cp936")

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
SAMPLE_RC = '1 RCDATA { "sample resource data" }\nSTRINGTABLE { 1, "Tarnwick sample" }\n'
DLL_C = "__declspec(dllexport) int answer(void) { return 42; }\n__declspec(dllexport) int twice(int x) { return 2 * x; }\n"

# (interface, parameters, what it does, parameter notes)
INTERFACES = [
    ("Open", ["{exe}"], "Opens a PE32+ file by its path on the server's machine and keeps it for all later "
     "requests until Close or the next Open. A PE32 (32-bit) file is refused. With `--root DIR` the path is "
     "resolved beneath DIR (a relative path from DIR) and a path that leaves it (\"..\", an absolute path "
     "outside it, a symlink out) fails with \"Failed to open the file\", as does a file larger than "
     "`--max-file-size`.",
     "one parameter: the file path (no parser check; any other count fails in the handler)"),
    ("FileBasicInfo", [], "One-page summary: file size, attributes and times on disk, where the file lies in the "
     "server's memory, the signatures and machine, and the most-asked optional-header values.", "none"),
    ("DosHead", [], "Every field of the 64-byte DOS header; hexadecimal texts have 16 upper-case digits.", "none"),
    ("NtHead", [], "The PE signature, the COFF file header and the PE32+ optional header field by field, each "
     "with hexadecimal text, decimal number and description.", "none"),
    ("Section", [], "The section table in table order with decoded characteristics.", "none"),
    ("OptionalDataDirectory", [], "Every data directory slot: name, description, RVA, VA, file offset, size, "
     "whether in use.", "none"),
    ("ImportByDll", [], "One entry per import descriptor: the DLL name and its tables' addresses; no functions.",
     "none"),
    ("ImportByName", ["KERNEL32.dll"], "The functions imported from one DLL (a DLL that is not imported is a "
     "successful answer with a reason).", "one parameter: the DLL name"),
    ("ImportByFunction", ["ExitProcess"], "Every import slot of one function (by name or ordinal) across all DLLs; "
     "two optional switches turn case-sensitive matching on and ordinal matching off.",
     "the function name or ordinal, then optionally two switches (\"true\"/\"1\")"),
    ("ImportAll", [], "The whole import table: every descriptor with every INT/IAT entry.", "none"),
    ("Export", [], "The export directory and every export address table slot: ordinal, name, section, "
     "forwarder.", "none"),
    ("FixRelocPage", [], "The base relocation table block by block with every entry, the value stored at its "
     "target and the value after a simulated rebase by 0x10000.", "none"),
    ("FixReloc", ["all"], "Like FixRelocPage, for all blocks or the one block of a page RVA, with its own keys.",
     "one parameter: \"all\"/\"ALL\" or a hexadecimal page RVA (check C1)"),
    ("Resource", [], "The resource tree as nested JSON down to the data entries.", "none"),
    ("VAToFOA", ["0x140001000"], "Converts a virtual address to a file offset, explained in two steps.",
     "one VA, decimal or 0x-hexadecimal (check C2; read as 64-bit)"),
    ("RVAToFOA", ["0x1000"], "Converts an RVA to a file offset: the sections scanned, the matching section, two "
     "explained steps and the VA of the same place.", "one RVA, not 0 (check C3)"),
    ("FOAToVA", ["0x400"], "Converts a file offset to RVA and VA through the section whose raw data holds it.",
     "one file offset (check C4)"),
    ("VAToRVA", ["0x140001010"], "Converts a VA to an RVA and checks it against SizeOfImage.",
     "one VA (check C4; read as 64-bit)"),
    ("RVAToVA", ["0x1010"], "Converts an RVA to a VA after checking it against SizeOfImage, and tells whether a "
     "section holds it.", "one RVA (check C4)"),
    ("HexASCII", ["0", "48"], "Lines of 16 bytes of the file on disk as hex and printable characters.",
     "start offset (>= 0) and length (>= 1), decimal or 0x-hexadecimal (check C5)"),
    ("SearchSignature", ["0", "1024", "50 45 ?? 00"], "Every offset in a stretch where a byte signature with "
     "\"??\" wildcards matches, with the 16 bytes there.", "start, length, signature (check C6)"),
    ("SearchString", ["0", "4096", "KERNEL32"], "Every offset (and its VA) in a stretch where an exact text "
     "occurs.", "start, length, text (check C6)"),
    ("ModuleStatus", [], "The module's kind, machine, subsystem and security flags.", "none"),
    ("GetProcessAddress", ["{dll}", "answer"], "Looks up an exported function in a DLL loaded by the server's own "
     "PE image loader (the DLL's code is never run): base address, function address and offset. A DLL or function "
     "that cannot be found is a successful answer with \"success\" false. With `--root DIR` only the `--dll-path` "
     "folders and DIR are searched, beneath DIR, and a name that leaves DIR gets error code 5 (access denied).",
     "DLL name or path, function name (check C7)"),
    ("DisassembleCode", ["{entry_foa}", "32"], "x86-64 disassembly (capstone) of a stretch of the file.",
     "start offset (>= 0) and length 1 to 1048576 (check C8)"),
    ("AddCalculator", ["0x140001000", "0x2F0"], "64-bit addition in hex, decimal, octal and binary.",
     "two hexadecimal operands with optional 0x (check C9)"),
    ("SubCalculator", ["1", "2"], "64-bit subtraction (wrapping) in hex, decimal, octal and binary.",
     "two hexadecimal operands with optional 0x (check C9)"),
    ("Close", [], "Releases the opened file.", "none"),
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
                    "-o", exe, "sample.c", "sample.res"], cwd=directory, check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-s", "-shared", "-Wl,--no-insert-timestamp", "-o", dll,
                    "lib.c"], cwd=directory, check=True)
    return exe, dll


def entry_file_offset(exe):
    data = open(exe, "rb").read()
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
    def __init__(self, binary):
        self.process = subprocess.Popen([binary, "--listen", "http://127.0.0.1:0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        for line in self.process.stdout:
            if line.startswith(LISTEN_LABEL):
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


def collect(binary, workdir):
    exe, dll = build_samples(workdir)
    values = {"exe": exe, "dll": dll, "entry_foa": str(entry_file_offset(exe))}
    server = Server(binary)
    examples = []
    try:
        status, raw = server.send()
        examples.append(("GET /", None, status, json.loads(raw.decode("cp936"))))
        for interface, params, _, _ in INTERFACES:
            params = [p.format(**values) for p in params]
            body = {"class": "PE", "interface": interface, "params": params}
            status, raw = server.send(json.dumps(body).encode())
            reply = json.loads(raw.decode("cp936", errors="replace"))
            examples.append((interface, body, status, reply))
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
        "`GET /` returns the interface description. Other paths get 404, other methods 405.",
        "",
        "Server options that change replies (see the README): with `--token-file`, every request except `GET /`",
        "must carry `Authorization: Bearer TOKEN`, or gets HTTP 401 `{\"status\":\"error\",\"error\":\"Unauthorized\"}`",
        "with `WWW-Authenticate: Bearer`. When the replies still being sent hold the reply memory budget",
        "(`--max-reply-memory`, default 1024 MB), a request whose reply would not fit gets HTTP 503 with",
        "`Retry-After: 1` and a JSON error naming the limit. With `--root`, the file content tools (HexASCII,",
        "SearchSignature, SearchString, DisassembleCode) read the opened file again beneath the root too.",
        "",
        "With `--ui-listen URL` the same requests can also be sent as `POST /api` to the workbench listener (the",
        "browser page served there uses it): same replies, same opened file, same token.",
        "",
        "Numbers come in pairs: `*_hex` (text, `0x` and at least 8 lower-case digits) and `*_dec` (a JSON number;",
        "values above 2^53 are rounded). Texts with Chinese characters or full-width punctuation are sent in code page",
        "936 (GBK): decode replies as code page 936. In the examples below long arrays are cut to two elements.",
        "",
    ]
    by_name = {name: (params, what, notes) for name, params, what, notes in INTERFACES}
    for name, body, status, reply in examples:
        if body is None:
            lines += ["## GET /", "", "The interface description.", ""]
        else:
            _, what, notes = by_name[name]
            lines += ["## " + name, "", what, "", "Parameters: " + notes + ".", ""]
            lines += ["Request:", "", "```json", normalise(json.dumps(body, ensure_ascii=False), workdir), "```", ""]
        lines += ["Reply (HTTP %d):" % status, "", "```json",
                  normalise(json.dumps(trimmed(reply), indent=2, ensure_ascii=False), workdir), "```", "",
                  "<!-- shape %s %s -->" % (name.replace(" ", "_"), shape_hash(reply)), ""]
    return "\n".join(lines)


def main():
    binary = sys.argv[1]
    check = "--check" in sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="tarnwick-docs-") as workdir:
        examples = collect(binary, workdir)
        text = render(examples, workdir)
    if not check:
        with open(API_MD, "w", encoding="utf-8") as out:
            out.write(text)
        print("wrote", API_MD)
        return 0
    recorded = dict(re.findall(r"<!-- shape (\S+) (\S+) -->", open(API_MD, encoding="utf-8").read()))
    current = dict(re.findall(r"<!-- shape (\S+) (\S+) -->", text))
    changed = sorted(k for k in set(recorded) | set(current) if recorded.get(k) != current.get(k))
    if changed:
        print("reply shapes changed without regenerating docs/API.md:", ", ".join(changed))
        print("run: python3 docs/generate_api.py <path to tarnwick-server>")
        return 1
    print("docs/API.md matches the reply shapes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
