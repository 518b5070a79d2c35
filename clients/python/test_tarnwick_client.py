#!/usr/bin/env python3
"""Tests the Python client against the real server binary.

Usage: test_tarnwick_client.py SERVER_BINARY
"""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarnwick_client  # noqa: E402

SERVER = None
# The listen line's label: code page 936 as stored, or UTF-8 on a UTF-8 terminal.
LISTEN_LABELS = tuple("[监听地址] ".encode(charset) for charset in ("cp936", "utf-8"))


def minimal_pe():
    """A PE32+ file with headers only: DOS header, signature, file header, optional header."""
    dos = bytearray(0x80)
    dos[0:2] = b"MZ"
    struct.pack_into("<i", dos, 0x3C, 0x80)
    file_header = struct.pack("<HHIIIHH", 0x8664, 0, 0, 0, 0, 240, 0x22)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<Q", optional, 24, 0x140000000)
    struct.pack_into("<I", optional, 108, 16)
    return bytes(dos) + b"PE\0\0" + file_header + bytes(optional)


def pe_with_section_name(name):
    """minimal_pe with one section header whose 8-byte name is `name`."""
    data = bytearray(minimal_pe())
    struct.pack_into("<H", data, 0x80 + 6, 1)  # NumberOfSections
    section = bytearray(40)
    section[0:len(name)] = name
    struct.pack_into("<IIII", section, 8, 0x200, 0x1000, 0x200, 0x400)
    data += section
    data += bytes(0x600 - len(data))
    return bytes(data)


class DecodingTest(unittest.TestCase):
    """Replies are parsed from their bytes, then each text is decoded as code page 936 leniently."""

    def test_bytes_that_are_not_code_page_936_stay_visible(self):
        reply = tarnwick_client._decode(b'{"name":"A\x80B\xff","label":"\xbc\xe0\xcc\xfd"}')
        self.assertEqual(reply["name"], "A\\x80B\\xff")
        self.assertEqual(reply["label"], "\u76d1\u542c")
        self.assertEqual(tarnwick_client.raw_text(reply["name"]), b"A\x80B\xff")

    def test_a_trail_byte_0x5c_does_not_break_the_json(self):
        # 0x95 0x5C is one code page 936 character; the server escapes the 0x5C as a backslash.
        reply = tarnwick_client._decode(b'{"name":"\x95\\\\","next":"x"}')
        self.assertEqual(reply, {"name": "\u661e", "next": "x"})


WINE_NOTEPAD = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe"


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.process = subprocess.Popen([SERVER, "--listen", "http://127.0.0.1:0"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
        port = None
        for line in cls.process.stdout:
            if line.startswith(LISTEN_LABELS):
                port = int(re.search(rb":(\d+)\s*$", line).group(1))
                break
        assert port, "server did not start"
        cls.url = "http://127.0.0.1:%d" % port
        cls.client = tarnwick_client.Client(cls.url)
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.process.send_signal(2)
        assert cls.process.wait(timeout=10) == 0
        cls.tmp.cleanup()

    def test_info(self):
        info = self.client.info()
        self.assertEqual(info["version"], "1.0.0")
        self.assertEqual(info["description"], "Windows HTTP Debugging Interface")

    def test_calculators_return_the_result_object(self):
        result = self.client.add_calculator("0x10", "20")
        self.assertEqual(result["add_calculator"]["calculation_result"]["hex"], "0x0000000000000030")
        result = self.client.sub_calculator("1", "2")
        self.assertEqual(result["sub_calculator"]["calculation_result"]["bin"], "1" * 64)

    def test_errors_carry_the_server_text_and_status(self):
        with self.assertRaises(tarnwick_client.TarnwickError) as caught:
            self.client.close()
        self.assertEqual(caught.exception.status, 400)
        self.assertEqual(caught.exception.error, "PE file not opened, no need to close")
        with self.assertRaises(tarnwick_client.TarnwickError) as caught:
            self.client.add_calculator("0x", "1")
        self.assertEqual(caught.exception.error, "Invalid parameters")

    def test_open_and_close(self):
        path = os.path.join(self.tmp.name, "small.exe")
        with open(path, "wb") as out:
            out.write(minimal_pe())
        result = self.client.open(path)
        self.assertEqual(result["file_path"], path)
        self.assertEqual(self.client.close()["message"], "PE file closed, resource released")

    @unittest.skipUnless(os.path.exists(WINE_NOTEPAD), "Wine's notepad.exe is not installed")
    def test_icon_files_and_manifest(self):
        client = self.client.session()
        client.open(WINE_NOTEPAD)
        files = client.icon_files()
        self.assertEqual(list(files), ["768_0.ico"])
        self.assertEqual(files["768_0.ico"][:6], b"\0\0\1\0\x0a\0")
        self.assertEqual(client.manifest()["manifest_info"]["resources"][0]["encoding"], "UTF-8")
        client.close()

    def test_sessions_keep_their_own_files(self):
        first, second = self.client.session(), self.client.session()
        for client, name in ((first, b".first"), (second, b".second")):
            path = os.path.join(self.tmp.name, name.decode() + ".exe")
            with open(path, "wb") as out:
                out.write(pe_with_section_name(name))
            client.open(path)
        # Each took the token the server made for its first request.
        for client in (first, second):
            self.assertRegex(client.session_token, r"\A[0-9a-f]{32}\Z")
        self.assertNotEqual(first.session_token, second.session_token)
        self.assertEqual(first.section()["section_info"]["sections"][0]["section_name"], ".first")
        self.assertEqual(second.section()["section_info"]["sections"][0]["section_name"], ".second")
        first.close()
        with self.assertRaises(tarnwick_client.TarnwickError):
            first.section()
        self.assertEqual(second.close()["message"], "PE file closed, resource released")
        with self.assertRaises(ValueError):
            tarnwick_client.Client(self.url, session="no spaces")

    def test_names_that_are_not_code_page_936(self):
        # Section names are sent as the file stores them.
        path = os.path.join(self.tmp.name, "names.exe")
        with open(path, "wb") as out:
            out.write(pe_with_section_name(b"\x80\x95\\X\xff"))
        self.client.open(path)
        sections = self.client.section()["section_info"]["sections"]
        self.assertEqual(sections[0]["section_name"], "\\x80\u661eX\\xff")
        self.assertEqual(tarnwick_client.raw_text(sections[0]["section_name"]), b"\x80\x95\\X\xff")
        self.client.close()

    def test_triage_methods(self):
        path = os.path.join(self.tmp.name, "triage.exe")
        with open(path, "wb") as out:
            out.write(minimal_pe())
        self.client.open(path)
        try:
            hashes = self.client.hashes()["hashes_info"]
            self.assertEqual(hashes["file_sha256"], hashlib.sha256(minimal_pe()).hexdigest())
            self.assertEqual(hashes["imphash"], "")
            for method, key in [(self.client.debug_info, "debug_info"), (self.client.tls, "tls_info"),
                                (self.client.load_config, "load_config_info"),
                                (self.client.delay_import, "delay_import_info"),
                                (self.client.rich_header, "rich_header_info"),
                                (self.client.exception_table, "exception_info")]:
                self.assertIn("reason", method()[key])
        finally:
            self.client.close()

    def test_certificates_and_strings(self):
        path = os.path.join(self.tmp.name, "strings.exe")
        with open(path, "wb") as out:
            out.write(minimal_pe() + b"\0hello tarnwick\0")
        self.client.open(path)
        self.assertEqual(self.client.certificates()["certificates_info"]["entry_count"], 0)
        texts = [s["text"] for s in self.client.strings()["strings_info"]["strings"]]
        self.assertIn("hello tarnwick", texts)
        self.assertEqual(self.client.strings(1024)["strings_info"]["string_count"], 0)
        codes = [f["code"] for f in self.client.anomalies()["anomalies_info"]["findings"]]
        self.assertIn("few_imports", codes)
        self.client.close()

    def test_disassemble(self):
        path = os.path.join(self.tmp.name, "code.exe")
        data = bytearray(pe_with_section_name(b".text"))
        data[0x400:0x402] = b"\x90\xc3"  # nop; ret at RVA 0x1000
        with open(path, "wb") as out:
            out.write(bytes(data))
        self.client.open(path)
        result = self.client.disassemble("va", 0x140001000, 2)["disassemble_result"]
        self.assertEqual([i["mnemonic"] for i in result["instructions"]], ["nop", "ret"])
        self.assertEqual(result["instructions"][1]["foa_hex"], "0x00000401")
        self.assertEqual(self.client.disassemble("foa", 0x400, 1, "bytes")["disassemble_result"]["statistics"],
                         {"instruction_count": 1, "bytes_decoded": 1, "stop_reason": "byte count reached"})
        self.client.close()

    def test_similarity_hashes(self):
        path = os.path.join(self.tmp.name, "similar.exe")
        with open(path, "wb") as out:
            out.write(minimal_pe())
        self.client.open(path)
        info = self.client.similarity_hashes()["similarity_info"]
        self.client.close()
        self.assertEqual([h["header_name"] for h in info["headers"]],
                         ["IMAGE_DOS_HEADER", "IMAGE_COFF_HEADER", "IMAGE_OPTIONAL_HEADER"])
        self.assertEqual(info["headers"][0]["md5"], hashlib.md5(minimal_pe()[:64]).hexdigest())
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tarnwick_client.py")
        out = subprocess.run([sys.executable, script, "--url", self.url, "similarity", path], check=True,
                             capture_output=True, text=True).stdout
        self.assertIn("ssdeep   " + info["ssdeep"], out)
        self.assertRegex(out, r"\nIMAGE_COFF_HEADER +" + info["headers"][1]["md5"] + " ")

    def test_command_line(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tarnwick_client.py")
        out = subprocess.run([sys.executable, script, "--url", self.url, "call", "AddCalculator", "1", "2"],
                             check=True, capture_output=True)
        self.assertEqual(json.loads(out.stdout)["add_calculator"]["calculation_result"]["dec"], 3)
        failed = subprocess.run([sys.executable, script, "--url", self.url, "call", "Close"], capture_output=True)
        self.assertEqual(failed.returncode, 1)
        self.assertIn(b"PE file not opened", failed.stderr)


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
