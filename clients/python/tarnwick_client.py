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
a client in a new session with a random token. The server bounds the number
of sessions (503 past --max-sessions) and releases an unused session's file
after --session-idle-timeout seconds.

Install it with `pip install ./clients/python` for `import tarnwick_client`
and the `tarnwick` command, or copy this one file: it needs nothing else.

Command line:
    tarnwick [--url URL] [--token-file FILE] [--session TOKEN] open PATH
    tarnwick [--url URL] [--token-file FILE] [--session TOKEN] call INTERFACE [PARAMS...]
    tarnwick [--url URL] [--token-file FILE] info
(or `python3 tarnwick_client.py ...` for the copied file).
"""

import argparse
import json
import os
import re
import secrets
import sys
import urllib.error
import urllib.request
from typing import Any, Dict, List, Optional, Tuple, Union

ENCODING = "cp936"
TOKEN_VARIABLE = "TARNWICK_TOKEN"
SESSION_HEADER = "Tarnwick-Session"
SESSION_PATTERN = re.compile(r"[A-Za-z0-9._-]{1,64}\Z")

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


class Client:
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
        """A client for the same server in a new session of its own (a random token)."""
        return Client(self.url, self.timeout, self.token, secrets.token_hex(16))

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
                return response.status, response.read()
        except urllib.error.HTTPError as failure:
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

    # One method per interface, named after it in snake case (docs/generate_api.py checks this).
    # Numbers are decimal or 0x-hexadecimal texts (or ints); calculator operands are hexadecimal.
    def open(self, path: str) -> Result: return self.call("Open", path)
    def close(self) -> Result: return self.call("Close")
    def file_basic_info(self) -> Result: return self.call("FileBasicInfo")
    def dos_head(self) -> Result: return self.call("DosHead")
    def nt_head(self) -> Result: return self.call("NtHead")
    def section(self) -> Result: return self.call("Section")
    def optional_data_directory(self) -> Result: return self.call("OptionalDataDirectory")
    def import_by_dll(self) -> Result: return self.call("ImportByDll")
    def import_by_name(self, dll_name: str) -> Result: return self.call("ImportByName", dll_name)

    def import_by_function(self, function: str, *switches: str) -> Result:
        return self.call("ImportByFunction", function, *switches)

    def import_all(self) -> Result: return self.call("ImportAll")
    def export(self) -> Result: return self.call("Export")
    def fix_reloc_page(self) -> Result: return self.call("FixRelocPage")
    def fix_reloc(self, page: str = "all") -> Result: return self.call("FixReloc", page)
    def resource(self) -> Result: return self.call("Resource")
    def va_to_foa(self, va: Number) -> Result: return self.call("VAToFOA", va)
    def rva_to_foa(self, rva: Number) -> Result: return self.call("RVAToFOA", rva)
    def foa_to_va(self, foa: Number) -> Result: return self.call("FOAToVA", foa)
    def va_to_rva(self, va: Number) -> Result: return self.call("VAToRVA", va)
    def rva_to_va(self, rva: Number) -> Result: return self.call("RVAToVA", rva)

    def hex_ascii(self, start: Number, length: Number) -> Result:
        return self.call("HexASCII", start, length)

    def search_signature(self, start: Number, length: Number, signature: str) -> Result:
        return self.call("SearchSignature", start, length, signature)

    def search_string(self, start: Number, length: Number, text: str) -> Result:
        return self.call("SearchString", start, length, text)

    def module_status(self) -> Result: return self.call("ModuleStatus")

    def get_process_address(self, dll_name: str, function: str) -> Result:
        return self.call("GetProcessAddress", dll_name, function)

    def disassemble_code(self, start: Number, length: Number) -> Result:
        return self.call("DisassembleCode", start, length)

    def add_calculator(self, x: str, y: str) -> Result: return self.call("AddCalculator", x, y)
    def sub_calculator(self, x: str, y: str) -> Result: return self.call("SubCalculator", x, y)

    # Triage interfaces.
    def hashes(self) -> Result: return self.call("Hashes")
    def debug_info(self) -> Result: return self.call("DebugInfo")
    def tls(self) -> Result: return self.call("TLS")
    def load_config(self) -> Result: return self.call("LoadConfig")
    def delay_import(self) -> Result: return self.call("DelayImport")
    def rich_header(self) -> Result: return self.call("RichHeader")
    def exception_table(self) -> Result: return self.call("ExceptionTable")
    def certificates(self) -> Result: return self.call("Certificates")

    def strings(self, min_length: Optional[Union[int, str]] = None) -> Result:
        return self.call("Strings") if min_length is None else self.call("Strings", str(min_length))

    def anomalies(self) -> Result: return self.call("Anomalies")

    def disassemble(self, place: str, address: Number, count: Number, unit: Optional[str] = None) -> Result:
        """Instructions from a file offset, RVA or VA ("foa", "rva", "va"), with the names of address operands;
        `unit` "bytes" counts bytes instead of instructions."""
        args = [place, address, count] + ([] if unit is None else [unit])
        return self.call("Disassemble", *args)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="tarnwick", description="Talk to a Tarnwick Server.")
    parser.add_argument("--url", default="http://127.0.0.1:8000")
    parser.add_argument("--token-file", help="send the first line of this file as a bearer token "
                        "(default: the environment variable %s, when set)" % TOKEN_VARIABLE)
    parser.add_argument("--session", help="work in this session (1 to 64 characters from A-Z a-z 0-9 . _ -); "
                        "a session's file is kept between commands until Close or the server's idle timeout")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("info", help="print the interface description")
    open_command = commands.add_parser("open", help="open a PE file by its path on the server's machine")
    open_command.add_argument("path")
    call_command = commands.add_parser("call", help="call any interface")
    call_command.add_argument("interface")
    call_command.add_argument("params", nargs="*")
    args = parser.parse_args(argv)

    try:
        client = (Client.with_token_file(args.url, args.token_file, session=args.session) if args.token_file
                  else Client(args.url, session=args.session))
    except OSError as failure:
        print("error: cannot read the token file: %s" % failure, file=sys.stderr)
        return 1
    except ValueError as failure:
        print("error: %s" % failure, file=sys.stderr)
        return 1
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
