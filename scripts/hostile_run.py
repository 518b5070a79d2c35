#!/usr/bin/env python3
"""Hostile-file run (not part of CI): every interface over mutated and extreme files.

    scripts/hostile_run.py SERVER_BINARY [--files 1500] [--seed 1] [--clients 2]
                           [--timeout 60] [--slow 1.0] [--keep DIR] [--server-log FILE]

Builds a corpus from the PE files Debian ships (Wine's 64-bit DLLs and
programs, Mono's assemblies): seeded mutants of them (header bytes, extreme
values in header fields, bytes inside the structures the data directories
point at, truncations, scattered bytes) and synthetic extremes (section-table
bombs of 1,024 and 4,096 sections that each cover a 4 MiB file, a directory
count of 0xFFFFFFFF, an e_lfanew past the end, empty and two-byte files).
Starts the server with `--pe32` on a free loopback port and, from CLIENTS
threads each in a session of its own, opens every file and sends every
interface its documented example request.

Reports the files, requests, replies that are not JSON, requests over
`--timeout` seconds, the slowest requests, and every server death (the file
and interface are kept in `--keep`; the server is started again). With a
sanitizer build, pass `--server-log` and look for reports in it; the run
fails when the log holds one. Exit status 1 on a death, a reply that is not
JSON, a timeout or a sanitizer report.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SEED_FOLDERS = ("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/mono/4.5")
SEED_MIN, SEED_MAX = 16 * 1024, 700 * 1024
EXTREMES = (0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000, 0x1000)
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


def pick_seeds(limit):
    seeds = []
    for folder in SEED_FOLDERS:
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name.lower().endswith((".dll", ".exe")) and os.path.isfile(path) \
                    and SEED_MIN <= os.path.getsize(path) <= SEED_MAX:
                seeds.append(path)
    step = max(1, len(seeds) // limit)
    return seeds[::step][:limit]


def directory_spans(data):
    """File offsets of the structures the data directories point at (best effort, bounded)."""
    spans = []
    try:
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        sections = struct.unpack_from("<H", data, lfanew + 6)[0]
        optional_size = struct.unpack_from("<H", data, lfanew + 20)[0]
        optional = lfanew + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        table = optional + optional_size
        rows = []
        for i in range(min(sections, 96)):
            vsize, va, rsize, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            rows.append((va, max(vsize, rsize), raw))
        for i in range(16):
            rva, size = struct.unpack_from("<II", data, directories + 8 * i)
            for va, extent, raw in rows:
                if size and va <= rva < va + extent:
                    spans.append((raw + rva - va, size))
    except struct.error:
        pass
    return [(offset, size) for offset, size in spans if 0 <= offset < len(data)]


def mutate(data, rnd):
    out = bytearray(data)
    kind = rnd.choice(("header", "extreme", "structure", "truncate", "scatter"))
    if kind == "header":
        for _ in range(rnd.randint(1, 32)):
            out[rnd.randrange(min(len(out), 4096))] = rnd.randrange(256)
    elif kind == "extreme":
        for _ in range(rnd.randint(1, 8)):
            offset = rnd.randrange(0, min(len(out), 1024) - 4) & ~3
            struct.pack_into("<I", out, offset, rnd.choice(EXTREMES))
    elif kind == "structure":
        spans = directory_spans(data)
        if not spans:
            return mutate(data, rnd)
        offset, size = rnd.choice(spans)
        for _ in range(rnd.randint(1, 24)):
            at = offset + rnd.randrange(max(1, min(size, 512)))
            if at + 4 <= len(out):
                if rnd.random() < 0.5:
                    struct.pack_into("<I", out, at, rnd.choice(EXTREMES))
                else:
                    out[at] = rnd.randrange(256)
    elif kind == "truncate":
        out = out[:rnd.randrange(1, len(out))]
    else:
        for _ in range(max(1, len(out) // 1000)):
            out[rnd.randrange(len(out))] = rnd.randrange(256)
    return kind, bytes(out)


def section_bomb(sections, size, rnd):
    """A PE32+ file whose every section covers the whole file."""
    header = bytearray(0x40)
    header[0:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x40)
    pe = bytearray(b"PE\0\0")
    pe += struct.pack("<HHIIIHH", 0x8664, sections & 0xFFFF, 0, 0, 0, 240, 0x22)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<I", optional, 16, 0x1000)           # entry point
    struct.pack_into("<Q", optional, 24, 0x140000000)      # image base
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)   # alignments
    struct.pack_into("<I", optional, 56, 0x1000 * (sections + 2))
    struct.pack_into("<I", optional, 60, 0x400)
    struct.pack_into("<H", optional, 68, 3)
    struct.pack_into("<I", optional, 108, 16)
    table = bytearray()
    for i in range(sections):
        table += struct.pack("<8sIIIIIIHHI", b".s%05d" % i, size, 0x1000 * (i + 1), size, 0, 0, 0, 0, 0,
                             0x60000020)
    body = bytes(header + pe + optional + table)
    return body + rnd.randbytes(size - len(body))


def synthetic(rnd, small_seed):
    files = [("bomb1024.exe", section_bomb(1024, 4 << 20, rnd)), ("bomb4096.exe", section_bomb(4096, 4 << 20, rnd)),
             ("empty.exe", b""), ("mz.exe", b"MZ")]
    data = bytearray(small_seed)
    lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    optional = lfanew + 24
    count_at = optional + (108 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 92)
    many = bytearray(data)
    struct.pack_into("<I", many, count_at, 0xFFFFFFFF)
    files.append(("rva_count.dll", bytes(many)))
    past = bytearray(data)
    struct.pack_into("<I", past, 0x3C, len(data) - 2)
    files.append(("lfanew_past_end.dll", bytes(past)))
    return files


def build_corpus(folder, count, rnd):
    seeds = pick_seeds(60)
    contents = {path: open(path, "rb").read() for path in seeds}
    files = []
    for name, data in synthetic(rnd, contents[seeds[0]]):
        path = os.path.join(folder, name)
        open(path, "wb").write(data)
        files.append((path, "synthetic"))
    for index in range(count - len(files)):
        seed = rnd.choice(seeds)
        kind, data = mutate(contents[seed], rnd)
        path = os.path.join(folder, "%05d-%s-%s" % (index, kind, os.path.basename(seed)))
        open(path, "wb").write(data)
        files.append((path, kind))
    return files


def parses_as_json(text):
    """Fixed texts go out in code page 936; names from the file go out as the file holds them."""
    for charset in ("gb18030", "latin-1"):
        try:
            json.loads(text.decode(charset))
            return True
        except ValueError:
            continue
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, log_path):
        self.binary, self.log_path = binary, log_path
        self.process = None
        self.start()

    def start(self):
        self.port = free_port()
        log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        self.process = subprocess.Popen([self.binary, "--listen", "http://127.0.0.1:%d" % self.port, "--pe32",
                                         "--max-sessions", "64"], stdout=subprocess.DEVNULL, stderr=log)
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not start")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        self.process.send_signal(2)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()


def requests_for(interfaces, path):
    plan = []
    for row in interfaces:
        if row["name"] in ("Open", "Close", "GetProcessAddress"):
            continue
        params = [p.replace("{exe}", path).replace("{entry_foa}", "0x400") for p in row["example"]]
        plan.append((row["name"], params))
    plan.append(("Close", []))
    return plan


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--files", type=int, default=1500)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--clients", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--slow", type=float, default=1.0)
    parser.add_argument("--keep", default="hostile-kept")
    parser.add_argument("--server-log")
    args = parser.parse_args()

    interfaces = json.loads(subprocess.run([args.server, "--list-interfaces"], check=True,
                                           capture_output=True).stdout)["interfaces"]
    folder = tempfile.mkdtemp(prefix="tarnwick-hostile-")
    rnd = random.Random(args.seed)
    started = time.time()
    files = build_corpus(folder, args.files, rnd)
    print("corpus: %d files in %.0f s" % (len(files), time.time() - started), flush=True)

    server = Server(args.server, args.server_log)
    lock = threading.Lock()
    queue = list(files)
    stats = {"requests": 0, "opened": 0, "longest": (0.0, "", ""), "not_json": [], "timeouts": [], "deaths": [], "slow": [], "by_kind": {}}

    def record_death(path, name):
        with lock:
            stats["deaths"].append((path, name))
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(path, args.keep)
            if not server.alive():
                server.start()

    def client():
        while True:
            with lock:
                if not queue:
                    return
                path, kind = queue.pop()
            try:
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=args.timeout)
                connection.request("POST", "/", json.dumps({"class": "PE", "interface": "Open", "params": [path]}),
                                   {"Tarnwick-Session": "new", "Content-Type": "application/json"})
                reply = connection.getresponse()
                token = reply.getheader("Tarnwick-Session")
                opened = json.loads(reply.read()).get("status") == "success"
                with lock:
                    stats["opened"] += opened
            except (OSError, http.client.HTTPException):
                record_death(path, "Open")
                continue
            for name, params in requests_for(interfaces, path):
                body = {"class": "PE", "interface": name, "params": params}
                begun = time.time()
                try:
                    connection.request("POST", "/", json.dumps(body), {"Tarnwick-Session": token})
                    text = connection.getresponse().read()
                except socket.timeout:
                    with lock:
                        stats["timeouts"].append((path, name))
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=args.timeout)
                    continue
                except (OSError, http.client.HTTPException):
                    record_death(path, name)
                    break
                spent = time.time() - begun
                with lock:
                    stats["requests"] += 1
                    stats["by_kind"][kind] = stats["by_kind"].get(kind, 0) + 1
                    stats["longest"] = max(stats["longest"], (spent, name, os.path.basename(path)))
                    if spent > args.slow:
                        stats["slow"].append((spent, name, os.path.basename(path)))
                if not parses_as_json(text):
                    with lock:
                        stats["not_json"].append((path, name))
                        os.makedirs(args.keep, exist_ok=True)
                        shutil.copy(path, args.keep)
            connection.close()

    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    server.stop()
    spent = time.time() - started

    sanitizer = []
    if args.server_log and os.path.exists(args.server_log):
        log = open(args.server_log, "rb").read()
        sanitizer = [mark.decode() for mark in SANITIZER_MARKS if mark in log]
    print("files %d (opened %d), requests %d, %.0f s, kinds %s" % (len(files), stats["opened"], stats["requests"], spent,
                                                       json.dumps(stats["by_kind"], sort_keys=True)))
    print("server deaths %d, replies not JSON %d, timeouts over %.0f s %d, sanitizer reports %s" % (
        len(stats["deaths"]), len(stats["not_json"]), args.timeout, len(stats["timeouts"]), sanitizer or "none"))
    print("longest request: %.3f s %s on %s" % stats["longest"])
    for spent_one, name, base in sorted(stats["slow"], reverse=True)[:15]:
        print("  slow: %.2f s %s on %s" % (spent_one, name, base))
    for path, name in stats["deaths"] + stats["not_json"] + stats["timeouts"]:
        print("  fault: %s on %s" % (name, path))
    shutil.rmtree(folder, ignore_errors=True)
    return 1 if stats["deaths"] or stats["not_json"] or stats["timeouts"] or sanitizer else 0


if __name__ == "__main__":
    sys.exit(main())
