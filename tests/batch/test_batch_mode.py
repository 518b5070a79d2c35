#!/usr/bin/env python3
"""The batch mode (tarnwick-server --batch) against the real binary: every
reply equal to what the HTTP API of the same binary answers for the same file,
hostile inputs, the directory walk, --file-timeout, and a killed and restarted
run.

Usage: test_batch_mode.py SERVER_BINARY

The real-world files are Wine's PE32+ DLLs (Debian's wine64); the fixtures are
built here byte by byte. Replies may carry code page 936 bytes, so lines and
replies are read as latin-1 (any byte is one character) before comparing.
"""

import glob
import hashlib
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "clients", "python"))
from test_tarnwick_client import LISTEN_LABELS, minimal_pe  # noqa: E402

SERVER = None
WINE_DLLS = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
TRIAGE = ["FileBasicInfo", "Hashes", "ModuleStatus", "Section", "ImportAll", "Export", "DebugInfo", "RichHeader",
          "Certificates", "Anomalies"]
BIG_FILE_BYTES = 64 << 20


def real_world(count):
    """`count` of Wine's DLLs, spread over the sorted list (sizes from a few KiB to MiB)."""
    found = sorted(glob.glob(os.path.join(WINE_DLLS, "*.dll")))
    if len(found) < count:
        return []
    step = len(found) // count
    return found[::step][:count]


def pe_with_section(extra=0, fill=b"\0"):
    """minimal_pe with one code section of 0x200 bytes, then `extra` bytes of `fill` after it (an overlay)."""
    data = bytearray(minimal_pe())
    struct.pack_into("<H", data, 0x80 + 6, 1)  # NumberOfSections
    struct.pack_into("<I", data, 0x80 + 24 + 56, 0x2000)  # SizeOfImage
    struct.pack_into("<I", data, 0x80 + 24 + 60, 0x200)  # SizeOfHeaders
    section = bytearray(40)
    section[0:5] = b".text"
    struct.pack_into("<IIII", section, 8, 0x200, 0x1000, 0x200, 0x200)
    struct.pack_into("<I", section, 36, 0x60000020)
    data += section
    data += bytes(0x200 - len(data))
    data += b"\xc3" * 0x200
    return bytes(data) + fill * extra


def normalised(result):
    """A reply's result without what differs from one load of the file to the next (where it was mapped)."""
    if isinstance(result, dict):
        return {key: normalised(value) for key, value in result.items() if not key.startswith("map_base_address")}
    if isinstance(result, list):
        return [normalised(value) for value in result]
    return result


def line_count(path):
    with open(path, "rb") as source:
        return source.read().count(b"\n")


def read_lines(path):
    with open(path, "rb") as source:
        return [json.loads(line.decode("latin-1")) for line in source.read().splitlines()]


def without_elapsed(records):
    return [normalised({key: value for key, value in record.items() if key != "elapsed_ms"}) for record in records]


def run_batch(*args, timeout=600):
    done = subprocess.run([SERVER, "--batch"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return done


class HttpApi:
    """The same binary serving HTTP on a free loopback port."""

    def __init__(self, *options):
        self.process = subprocess.Popen([SERVER, "--listen", "http://127.0.0.1:0"] + list(options),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for line in self.process.stdout:
            if line.startswith(LISTEN_LABELS):
                self.url = "http://127.0.0.1:%s/" % line.rsplit(b":", 1)[1].strip().decode()
                return
        raise AssertionError("server did not start")

    def call(self, interface, *params):
        body = json.dumps({"class": "PE", "interface": interface, "params": list(params)}).encode()
        request = urllib.request.Request(self.url, data=body, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=120) as reply:
                raw = reply.read()
        except urllib.error.HTTPError as failure:
            raw = failure.read()
        return json.loads(raw.decode("latin-1"))

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        assert self.process.wait(timeout=30) == 0
        self.process.stdout.close()


class BatchModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-batch-")
        cls.dir = cls.tmp.name
        cls.real = real_world(12)

        def fixture(name, data):
            path = os.path.join(cls.dir, name)
            with open(path, "wb") as target:
                target.write(data)
            return path

        cls.good = fixture("good.exe", pe_with_section(0x100))
        cls.truncated = fixture("truncated.exe", minimal_pe()[:0xA0])
        cls.not_pe = fixture("notes.txt", b"just some text, not a program\n" * 10)
        cls.folder = os.path.join(cls.dir, "a-folder")
        os.mkdir(cls.folder)
        cls.missing = os.path.join(cls.dir, "vanished.exe")
        cls.paths = cls.real + [cls.good, cls.truncated, cls.not_pe, cls.folder, cls.missing]
        cls.list_file = fixture("paths.txt", "".join(path + "\n" for path in cls.paths).encode())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_reply_equals_the_http_api(self):
        out = os.path.join(self.dir, "equal.jsonl")
        done = run_batch("--workers", "2", "--out", out, "@" + self.list_file)
        self.assertEqual(done.returncode, 0, done.stderr)
        records = read_lines(out)
        errors = sum(1 for record in records if "error" in record)
        self.assertRegex(done.stderr.decode(), r"\[batch\] %d files in .* %d errors" % (len(self.paths), errors))
        self.assertEqual([record["path"] for record in records], self.paths)
        api = HttpApi()
        try:
            for record in records:
                with self.subTest(path=record["path"]):
                    self.assertEqual(record["schema_version"], 1)
                    self.assertIsInstance(record["elapsed_ms"], float)
                    opened = api.call("Open", record["path"])
                    if opened["status"] != "success":
                        self.assertEqual(set(record), {"path", "schema_version", "error", "elapsed_ms"})
                        self.assertEqual(record["error"], opened["result"]["error"])
                        continue
                    self.assertEqual(record["size"], os.path.getsize(record["path"]))
                    self.assertEqual(list(record["replies"]), TRIAGE)
                    with open(record["path"], "rb") as source:
                        self.assertEqual(record["sha256"], hashlib.sha256(source.read()).hexdigest())
                    for interface in TRIAGE:
                        reply = api.call(interface)
                        expected = {"status": reply["status"]}
                        if "result" in reply:
                            expected["result"] = normalised(reply["result"])
                        self.assertEqual(normalised(record["replies"][interface]), expected, interface)
        finally:
            api.stop()
        by_path = {record["path"]: record for record in records}
        self.assertEqual(by_path[self.folder]["error"], "Failed to open the file")
        self.assertEqual(by_path[self.missing]["error"], "Failed to open the file")
        self.assertEqual(by_path[self.good]["replies"]["Section"]["status"], "success")

    def test_pe32_and_interfaces_apply_as_in_the_server(self):
        pe32 = bytearray(pe_with_section())
        struct.pack_into("<H", pe32, 0x80 + 4, 0x14C)  # i386
        struct.pack_into("<H", pe32, 0x80 + 24, 0x10B)  # PE32 magic
        path = os.path.join(self.dir, "thirty-two.exe")
        with open(path, "wb") as target:
            target.write(pe32)
        without = read_lines_of(run_batch("--interfaces", "NtHead", path))
        self.assertIn("error", without[0])
        api = HttpApi("--pe32")
        try:
            self.assertEqual(api.call("Open", path)["status"], "success")
            expected = api.call("NtHead")
        finally:
            api.stop()
        with_pe32 = read_lines_of(run_batch("--pe32", "--interfaces", "NtHead", path))
        self.assertEqual(with_pe32[0]["replies"]["NtHead"], {"status": expected["status"],
                                                             "result": expected["result"]})
        self.assertEqual(with_pe32[0]["sha256"], hashlib.sha256(pe32).hexdigest())  # digested without Hashes
        too_large = read_lines_of(run_batch("--max-file-size", "1", "--interfaces", "DosHead", self.real[-1]))
        self.assertEqual(too_large[0].get("error"), None if os.path.getsize(self.real[-1]) <= 1 << 20
                         else "Failed to open the file")

    def test_bad_interface_lists_and_inputs_stop_the_start(self):
        for interface in ("NoSuchThing", "HexASCII", "Open", "AddCalculator", "FileCheck"):
            with self.subTest(interface=interface):
                done = run_batch("--interfaces", interface, self.good)
                self.assertEqual(done.returncode, 2)
                self.assertIn(interface, done.stderr.decode())
        self.assertEqual(run_batch("@" + os.path.join(self.dir, "no-such-list")).returncode, 2)
        self.assertEqual(run_batch().returncode, 2)
        foreign = os.path.join(self.dir, "foreign.txt")  # --out naming a file that is not batch output
        with open(foreign, "wb") as target:
            target.write(b"notes\nmore notes")
        self.assertEqual(run_batch("--out", foreign, self.good).returncode, 2)
        with open(foreign, "rb") as source:
            self.assertEqual(source.read(), b"notes\nmore notes")
        served = subprocess.run([SERVER, self.good], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(served.returncode, 2)  # a path without --batch is still an unknown option

    def test_yara_rules_hunt_across_the_files(self):
        """The --yara-rules compiled once serve YaraScan on every line: each reply is the HTTP API's, and the
        rules and string offsets are those the yara command finds (every match listed under the default cap)."""
        rules = os.path.join(self.dir, "hunt.yar")
        with open(rules, "w") as target:
            target.write('import "pe"\n'
                         'rule returns : code { meta: author = "tests" strings: $ret = { C3 C3 C3 C3 C3 C3 C3 C3 } '
                         'condition: #ret > 8 }\n'
                         'rule dll { condition: pe.is_dll() }\n'
                         'rule wine { strings: $w = "Wine builtin DLL" condition: $w }\n')
        paths = self.real[:4] + [self.good, self.not_pe]
        records = read_lines_of(run_batch("--yara-rules", rules, "--interfaces", "YaraScan", "--workers", "2", *paths))
        self.assertEqual([record["path"] for record in records], paths)
        api = HttpApi("--yara-rules", rules)
        try:
            for record in records:
                with self.subTest(path=record["path"]):
                    scanned = subprocess.run(["yara", "-s", rules, record["path"]], stdout=subprocess.PIPE, check=True)
                    theirs = set()
                    for line in scanned.stdout.decode("latin-1").splitlines():
                        if not line.startswith("0x"):
                            rule = line.split(" ", 1)[0]
                            theirs.add((rule,))
                        else:
                            offset, identifier = line.split(":")[:2]
                            theirs.add((rule, identifier, int(offset, 16)))
                    if record["path"] == self.not_pe:
                        self.assertEqual(record["error"], "The file does not adhere to the DOS structure")
                        continue
                    reply = record["replies"]["YaraScan"]
                    self.assertEqual(api.call("Open", record["path"])["status"], "success")
                    served = api.call("YaraScan")
                    self.assertEqual(reply, {"status": served["status"], "result": served["result"]})
                    ours = set()
                    for match in reply["result"]["yara_scan_info"]["matches"]:
                        ours.add((match["rule"],))
                        for string in match["strings"]:
                            self.assertEqual(string["match_count"], string["listed_count"])
                            ours.update((match["rule"], string["identifier"], item["foa_dec"])
                                        for item in string["matches"])
                    self.assertEqual(ours, theirs)
        finally:
            api.stop()
        by_path = {record["path"]: record for record in records}
        self.assertEqual([match["rule"] for match in by_path[self.good]["replies"]["YaraScan"]["result"]
                          ["yara_scan_info"]["matches"]], ["returns"])
        broken = os.path.join(self.dir, "broken.yar")
        with open(broken, "w") as target:
            target.write("rule broken { condition: $missing }\n")
        done = run_batch("--yara-rules", broken, "--interfaces", "YaraScan", self.good)
        self.assertEqual(done.returncode, 2)
        self.assertIn("broken.yar(1)", done.stderr.decode())
        self.assertEqual(done.stdout, b"")

    def test_directories_are_walked_in_order_without_following_symlinks(self):
        tree = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(tree, "b", "deep"))
        os.mkdir(os.path.join(tree, "a"))
        for name in ("b/deep/z.exe", "a/y.exe", "x.exe", "b/w.exe"):
            with open(os.path.join(tree, name), "wb") as target:
                target.write(pe_with_section())
        os.symlink(self.good, os.path.join(tree, "link-to-file.exe"))
        os.symlink(self.dir, os.path.join(tree, "link-to-dir"))
        os.mkfifo(os.path.join(tree, "pipe"))
        records = read_lines_of(run_batch("--interfaces", "DosHead", tree))
        self.assertEqual([record["path"] for record in records],
                         [os.path.join(tree, name) for name in ("a/y.exe", "b/deep/z.exe", "b/w.exe", "x.exe")])
        self.assertTrue(all(record["replies"]["DosHead"]["status"] == "success" for record in records))

    def test_file_timeout_ends_one_file_and_the_run_goes_on(self):
        # The slow file: a PE whose 128 MiB overlay is printable text; Hashes digests it, Strings lists its
        # run and SimilarityHashes digests it piecewise, about six seconds of processor time (well over the
        # bound of 1 s on an idle, fast machine too), against a bound wide enough that the small file after
        # it stays inside it on a loaded machine while the abandoned worker winds down. The file that
        # vanishes is deleted while the only worker is busy with the slow one.
        slow = os.path.join(self.dir, "slow.exe")
        with open(slow, "wb") as target:
            target.write(pe_with_section(BIG_FILE_BYTES // 8, b"printable text! "))
        vanishing = os.path.join(self.dir, "vanishing.exe")
        with open(vanishing, "wb") as target:
            target.write(pe_with_section())
        started = time.monotonic()
        process = subprocess.Popen([SERVER, "--batch", "--workers", "1", "--file-timeout", "1", "--interfaces",
                                    "Hashes,Strings,SimilarityHashes,DosHead", slow, vanishing, self.good],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.remove(vanishing)
        out, err = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0, err)
        records = [json.loads(line.decode("latin-1")) for line in out.splitlines()]
        self.assertEqual([record["path"] for record in records], [slow, vanishing, self.good])
        self.assertEqual(records[0]["error"], "The file's work took longer than --file-timeout and was ended")
        self.assertGreaterEqual(records[0]["elapsed_ms"], 1000)
        self.assertEqual(records[1]["error"], "Failed to open the file")
        self.assertIn("replies", records[2], records[2])
        self.assertEqual(records[2]["replies"]["DosHead"]["status"], "success")
        self.assertIn("(1 over --file-timeout)", err.decode())
        self.assertLess(time.monotonic() - started, 60)

    def test_a_killed_run_restarted_gives_the_same_file(self):
        paths = (self.real * 4)[:40] + [self.good, self.not_pe]
        list_file = os.path.join(self.dir, "many.txt")
        with open(list_file, "w") as target:
            target.writelines(path + "\n" for path in paths)
        whole = os.path.join(self.dir, "whole.jsonl")
        self.assertEqual(run_batch("--workers", "2", "--out", whole, "@" + list_file).returncode, 0)

        cut = os.path.join(self.dir, "cut.jsonl")
        process = subprocess.Popen([SERVER, "--batch", "--workers", "2", "--out", cut, "@" + list_file],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            if os.path.exists(cut) and line_count(cut) >= 5:
                break
            time.sleep(0.01)
        process.kill()
        process.wait()
        written = line_count(cut)
        self.assertLess(written, len(paths), "the run ended before it could be killed")
        with open(cut, "ab") as target:  # as if the kill had come in the middle of a line
            target.write(b'{"path":"' + paths[written].encode() + b'","size":12')
        done = run_batch("--workers", "2", "--out", cut, "@" + list_file)
        self.assertEqual(done.returncode, 0)
        self.assertIn("%d skipped as already written" % written, done.stderr.decode())
        resumed, uninterrupted = without_elapsed(read_lines(cut)), without_elapsed(read_lines(whole))
        self.assertEqual([record["path"] for record in resumed], paths)
        self.assertTrue(resumed == uninterrupted)


def read_lines_of(done):
    assert done.returncode == 0, done.stderr
    return [json.loads(line.decode("latin-1")) for line in done.stdout.splitlines()]


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
