#!/usr/bin/env python3
"""Installs the client package into a fresh virtual environment, offline, and runs
its `tarnwick` command against the real server binary.

Usage: test_package.py SERVER_BINARY

pip builds the package in an isolated environment from Debian's own wheels of
setuptools and wheel (/usr/share/python-wheels, from python3-setuptools-whl and
python3-wheel-whl) with --no-index, so nothing is fetched from the network.
"""

import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_tarnwick_client import LISTEN_LABELS, minimal_pe  # noqa: E402

SERVER = None
DEBIAN_WHEELS = "/usr/share/python-wheels"
PACKAGE_FILES = ("pyproject.toml", "README.md", "tarnwick_client.py", "tarnwick_batch.py")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-package-")
        source = os.path.join(cls.tmp.name, "source")
        os.mkdir(source)
        for name in PACKAGE_FILES:  # a copy, so that the build leaves nothing in the work tree
            shutil.copy(os.path.join(HERE, name), source)
        venv = os.path.join(cls.tmp.name, "venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        cls.bin = os.path.join(venv, "bin")
        environment = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS=DEBIAN_WHEELS, PIP_NO_CACHE_DIR="1")
        subprocess.run([os.path.join(cls.bin, "pip"), "install", "--quiet", source], check=True, env=environment)

        cls.process = subprocess.Popen([SERVER, "--listen", "http://127.0.0.1:0"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
        for line in cls.process.stdout:
            if line.startswith(LISTEN_LABELS):
                cls.url = "http://127.0.0.1:%s" % line.rsplit(b":", 1)[1].strip().decode()
                break
        else:
            raise AssertionError("server did not start")

    @classmethod
    def tearDownClass(cls):
        cls.process.send_signal(2)
        assert cls.process.wait(timeout=10) == 0
        cls.tmp.cleanup()

    def tarnwick(self, *args, env=None):
        return subprocess.run([os.path.join(self.bin, "tarnwick"), "--url", self.url, *args], capture_output=True,
                              env=env)

    def test_module_comes_from_the_environment(self):
        out = subprocess.run([os.path.join(self.bin, "python"), "-c",
                              "import tarnwick_client; print(tarnwick_client.__file__)"],
                             check=True, capture_output=True, cwd=self.tmp.name)
        self.assertIn(os.path.join("venv", "lib"), out.stdout.decode())

    def test_command_against_the_server(self):
        info = self.tarnwick("info")
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(json.loads(info.stdout)["description"], "Windows HTTP Debugging Interface")

        path = os.path.join(self.tmp.name, "small.exe")
        with open(path, "wb") as out:
            out.write(minimal_pe())
        opened = self.tarnwick("open", path)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertEqual(json.loads(opened.stdout)["file_path"], path)
        dos = self.tarnwick("call", "DosHead")
        self.assertEqual(dos.returncode, 0, dos.stderr)
        self.assertEqual(json.loads(dos.stdout)["dos_header"]["e_magic"]["dec"], 0x5A4D)
        closed = self.tarnwick("call", "Close")
        self.assertEqual(closed.returncode, 0, closed.stderr)

        refused = self.tarnwick("call", "Close")
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr.decode().strip(),
                         "error (HTTP 400): PE file not opened, no need to close")
        invalid = self.tarnwick("call", "RVAToFOA", "0")
        self.assertEqual(invalid.stderr.decode().strip(), "error (HTTP 400): Invalid parameters")

    def test_relative_paths_and_a_reader_that_goes_away(self):
        folder = os.path.join(self.tmp.name, "here")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "relative.exe"), "wb") as out:
            out.write(minimal_pe() + bytes(0x10000))  # an overlay, for a long HexASCII below
        # The server runs in another folder: the command sends the file's absolute path.
        opened = subprocess.run([os.path.join(self.bin, "tarnwick"), "--url", self.url, "open", "relative.exe"],
                                capture_output=True, cwd=folder)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertEqual(json.loads(opened.stdout)["file_path"], os.path.join(folder, "relative.exe"))
        # `tarnwick ... | head -n 1`: a reply far longer than a pipe holds, a reader that stops after one line.
        shell = "%s --url %s call HexASCII 0 0x10000 | head -n 1" % (os.path.join(self.bin, "tarnwick"), self.url)
        piped = subprocess.run(["/bin/sh", "-c", shell], capture_output=True, cwd=folder)
        self.assertEqual(piped.stdout, b"{\n", piped.stderr)
        self.assertEqual(piped.stderr, b"")
        # A failed Open (it also closes the file) says where paths are looked up, and why it failed.
        missing = subprocess.run([os.path.join(self.bin, "tarnwick"), "--url", self.url, "open", "absent.exe"],
                                 capture_output=True, cwd=folder)
        self.assertEqual(missing.returncode, 1)
        self.assertIn(b"reason: The path does not exist on the server's machine\n", missing.stderr)
        self.assertIn(b"looked up on the server's machine", missing.stderr)

    def test_readable_reports_agree_with_objdump(self):
        source = os.path.join(self.tmp.name, "lib.c")
        with open(source, "w") as out:
            out.write("#include <windows.h>\n__declspec(dllexport) int answer(void) { return (int)GetTickCount(); }\n"
                      "__declspec(dllexport) int other(void) { Sleep(1); return 2; }\n")
        dll = os.path.join(self.tmp.name, "lib.dll")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", "-O1", "-s", "-o", dll, source], check=True)
        def objdump(option):
            return subprocess.run(["x86_64-w64-mingw32-objdump", option, dll], check=True, capture_output=True,
                                  text=True).stdout
        dump, headers = objdump("-p"), objdump("-h")
        image_base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", dump, re.M).group(1), 16)
        expected_sections = [(m.group(1), int(m.group(2), 16) - image_base)
                             for m in re.finditer(r"^\s*\d+\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s", headers, re.M)]

        sections = self.tarnwick("sections", dll)
        self.assertEqual(sections.returncode, 0, sections.stderr)
        lines = sections.stdout.decode().splitlines()
        self.assertEqual(lines[0].split()[:3], ["#", "Name", "RVA"])
        rows = [line.split() for line in lines[2:]]
        self.assertEqual([(row[1], int(row[2], 16)) for row in rows], expected_sections)
        # The columns line up: every RVA starts where the heading does.
        column = lines[0].index("RVA")
        self.assertTrue(all(line[column:column + 2] == "0x" for line in lines[2:]), sections.stdout)

        exports = self.tarnwick("exports", dll).stdout.decode()
        self.assertEqual(sorted(line.split()[1] for line in exports.splitlines()[2:]), ["answer", "other"])
        imports = self.tarnwick("imports", dll).stdout.decode()
        for name in ("GetTickCount", "Sleep"):
            self.assertRegex(imports, r"(?m)^KERNEL32\.dll\s+%s\s" % name)
            self.assertIn(name, dump)
        for command in ("hashes", "anomalies"):
            shown = self.tarnwick(command, dll)
            self.assertEqual(shown.returncode, 0, shown.stderr)
        raw = json.loads(self.tarnwick("hashes", "--json", dll).stdout)
        self.assertIn(raw["hashes_info"]["file_sha256"], self.tarnwick("hashes", dll).stdout.decode())
        with open(dll, "rb") as data:
            self.assertEqual(raw["hashes_info"]["file_sha256"], hashlib.sha256(data.read()).hexdigest())

    def test_help_lists_the_interfaces_and_a_misspelt_one_gets_the_nearest(self):
        for args in (["--help"], ["call", "--help"]):
            shown = self.tarnwick(*args).stdout.decode()
            for name in ("Open", "RVAToFOA", "HexASCII START LENGTH", "Anomalies", "FileCheck PATH"):
                self.assertIn("\n  %s " % name, shown)
        # Answered before anything is sent: no server listens at this address.
        refused = subprocess.run([os.path.join(self.bin, "tarnwick"), "--url", "http://127.0.0.1:9", "call", "Sectoin"],
                                 capture_output=True)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"unknown interface 'Sectoin'; did you mean Section", refused.stderr)

    def test_token_from_a_file_or_the_environment(self):
        seen = []

        class Recorder(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (the base class's name)
                seen.append(self.headers.get("Authorization"))
                body = b'{"status":"success","plugin_info":{"version":"1.0.0"}}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        fake = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
        thread = threading.Thread(target=fake.serve_forever, daemon=True)
        thread.start()
        try:
            url = "http://127.0.0.1:%d" % fake.server_address[1]
            token_file = os.path.join(self.tmp.name, "token")
            with open(token_file, "w") as out:
                out.write("from-the-file\nsecond line\n")
            command = [os.path.join(self.bin, "tarnwick"), "--url", url]
            environment = dict(os.environ, TARNWICK_TOKEN="from-the-environment")
            plain = {k: v for k, v in os.environ.items() if k != "TARNWICK_TOKEN"}
            for args, env in ((["--token-file", token_file], environment), ([], environment), ([], plain)):
                subprocess.run(command + args + ["info"], check=True, capture_output=True, env=env)
        finally:
            fake.shutdown()
            fake.server_close()
        self.assertEqual(seen, ["Bearer from-the-file", "Bearer from-the-environment", None])


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
