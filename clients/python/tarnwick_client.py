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
otherwise. Replies are decoded as code page 936, the encoding of the
server's fixed Chinese texts and converted resource names.

Command line:
    tarnwick_client.py --url URL open PATH
    tarnwick_client.py --url URL call INTERFACE [PARAMS...]
    tarnwick_client.py --url URL info
"""

import argparse
import json
import sys
import urllib.error
import urllib.request

ENCODING = "cp936"


class TarnwickError(Exception):
    """A reply that was not a success: `status` is the HTTP status (0 when no
    reply arrived), `error` the server's error text, `reply` the decoded body."""

    def __init__(self, status, error, reply=None):
        super().__init__("HTTP %d: %s" % (status, error))
        self.status = status
        self.error = error
        self.reply = reply


def _decode(raw):
    return json.loads(raw.decode(ENCODING, errors="replace"))


class Client:
    def __init__(self, url="http://127.0.0.1:8000", timeout=60.0, token=None):
        self.url = url.rstrip("/") + "/"
        self.timeout = timeout
        self.token = token  # sent as "Authorization: Bearer <token>" (servers started with --token-file)

    def _send(self, data=None):
        request = urllib.request.Request(self.url, data=data, method="POST" if data is not None else "GET")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as failure:
            return failure.code, failure.read()
        except (urllib.error.URLError, OSError) as failure:
            raise TarnwickError(0, str(failure)) from failure

    def info(self):
        """The interface description returned by GET /."""
        status, raw = self._send()
        reply = _decode(raw)
        if status != 200:
            raise TarnwickError(status, reply.get("error", ""), reply)
        return reply["plugin_info"]

    def call(self, interface, *params):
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

    # One method per interface.
    def open(self, path): return self.call("Open", path)
    def close(self): return self.call("Close")
    def file_basic_info(self): return self.call("FileBasicInfo")
    def dos_head(self): return self.call("DosHead")
    def nt_head(self): return self.call("NtHead")
    def section(self): return self.call("Section")
    def optional_data_directory(self): return self.call("OptionalDataDirectory")
    def import_by_dll(self): return self.call("ImportByDll")
    def import_by_name(self, dll_name): return self.call("ImportByName", dll_name)
    def import_by_function(self, function, *switches): return self.call("ImportByFunction", function, *switches)
    def import_all(self): return self.call("ImportAll")
    def export(self): return self.call("Export")
    def fix_reloc_page(self): return self.call("FixRelocPage")
    def fix_reloc(self, page="all"): return self.call("FixReloc", page)
    def resource(self): return self.call("Resource")
    def va_to_foa(self, va): return self.call("VAToFOA", va)
    def rva_to_foa(self, rva): return self.call("RVAToFOA", rva)
    def foa_to_va(self, foa): return self.call("FOAToVA", foa)
    def va_to_rva(self, va): return self.call("VAToRVA", va)
    def rva_to_va(self, rva): return self.call("RVAToVA", rva)
    def hex_ascii(self, start, length): return self.call("HexASCII", start, length)
    def search_signature(self, start, length, signature): return self.call("SearchSignature", start, length, signature)
    def search_string(self, start, length, text): return self.call("SearchString", start, length, text)
    def module_status(self): return self.call("ModuleStatus")
    def get_process_address(self, dll_name, function): return self.call("GetProcessAddress", dll_name, function)
    def disassemble_code(self, start, length): return self.call("DisassembleCode", start, length)
    def add_calculator(self, x, y): return self.call("AddCalculator", x, y)
    def sub_calculator(self, x, y): return self.call("SubCalculator", x, y)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Talk to a Tarnwick Server.")
    parser.add_argument("--url", default="http://127.0.0.1:8000")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("info", help="print the interface description")
    open_command = commands.add_parser("open", help="open a PE file by its path on the server's machine")
    open_command.add_argument("path")
    call_command = commands.add_parser("call", help="call any interface")
    call_command.add_argument("interface")
    call_command.add_argument("params", nargs="*")
    args = parser.parse_args(argv)

    client = Client(args.url)
    try:
        if args.command == "info":
            result = client.info()
        elif args.command == "open":
            result = client.open(args.path)
        else:
            result = client.call(args.interface, *args.params)
    except TarnwickError as failure:
        print("error (HTTP %d): %s" % (failure.status, failure.error), file=sys.stderr)
        return 1
    print(json.dumps(result, indent=2, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
