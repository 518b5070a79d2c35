#!/usr/bin/env python3
"""Soak test (not part of CI): mixed requests from many concurrent clients.

    scripts/soak.py SERVER_BINARY [--minutes 10] [--clients 32]

Builds a few real PE files with mingw-w64 and a few hostile ones, starts the
server on a free loopback port and keeps CLIENTS threads sending a random mix
of every interface, with Open and Close interleaved, for MINUTES. Reports the
requests served, the error replies, and the server's resident memory at the
start and the end. Fails when the server dies or a reply is not JSON.
"""

import argparse
import http.client
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

# The listen line's label: code page 936 as stored, or UTF-8 on a UTF-8 terminal.
LISTEN_LABELS = tuple("[监听地址] ".encode(charset) for charset in ("cp936", "utf-8"))

REQUESTS = [
    ("FileBasicInfo", []), ("DosHead", []), ("NtHead", []), ("Section", []), ("OptionalDataDirectory", []),
    ("ImportByDll", []), ("ImportByName", ["KERNEL32.dll"]), ("ImportByFunction", ["ExitProcess"]),
    ("ImportAll", []), ("Export", []), ("FixRelocPage", []), ("FixReloc", ["all"]), ("Resource", []),
    ("VAToFOA", ["0x140001000"]), ("RVAToFOA", ["0x1000"]), ("FOAToVA", ["0x400"]), ("VAToRVA", ["0x140001000"]),
    ("RVAToVA", ["0x1000"]), ("HexASCII", ["0", "256"]), ("SearchSignature", ["0", "65536", "48 8B ?? 24"]),
    ("SearchString", ["0", "65536", "GetProc"]), ("ModuleStatus", []), ("DisassembleCode", ["1024", "512"]),
    ("AddCalculator", ["0x140001000", "ff"]), ("SubCalculator", ["1", "2"]),
    ("GetProcessAddress", ["kernel32.dll", "GetProcAddress"]),
]


def build_files(directory):
    files = []
    src = os.path.join(directory, "a.c")
    with open(src, "w") as f:
        f.write('#include <windows.h>\n__declspec(dllexport) int f(void){return 1;}\n'
                'int main(void){return (int)(size_t)GetProcAddress(GetModuleHandleA("k"), "x");}\n')
    for name, flags in (("real.exe", []), ("real.dll", ["-shared"])):
        out = os.path.join(directory, name)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", *flags, "-o", out, src], check=True)
        files.append(out)
    data = open(files[0], "rb").read()
    rnd = random.Random(7)
    for i in range(4):
        mutated = bytearray(data)
        for _ in range(200):
            mutated[rnd.randrange(0x40, len(mutated))] = rnd.randrange(256)
        path = os.path.join(directory, "hostile%d.exe" % i)
        open(path, "wb").write(mutated)
        files.append(path)
    cut = os.path.join(directory, "cut.exe")
    open(cut, "wb").write(data[:1024])
    files.append(cut)
    return files


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--clients", type=int, default=32)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        files = build_files(directory)
        process = subprocess.Popen([args.server, "--listen", "http://127.0.0.1:0"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        port = None
        for line in process.stdout:
            if line.startswith(LISTEN_LABELS):
                port = int(re.search(rb":(\d+)\s*$", line).group(1))
                break
        threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
        counts = {"served": 0, "errors": 0, "bad": 0}
        lock = threading.Lock()
        stop = time.time() + args.minutes * 60
        failures = []

        def client(seed):
            rnd = random.Random(seed)
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            while time.time() < stop and not failures:
                roll = rnd.random()
                if roll < 0.05:
                    interface, params = "Open", [rnd.choice(files)]
                elif roll < 0.07:
                    interface, params = "Close", []
                else:
                    interface, params = rnd.choice(REQUESTS)
                body = json.dumps({"class": "PE", "interface": interface, "params": params})
                try:
                    connection.request("POST", "/", body)
                    response = connection.getresponse()
                    raw = response.read()
                    json.loads(raw.decode("cp936", errors="replace"))
                except (ValueError, http.client.HTTPException, OSError) as failure:
                    if process.poll() is not None:
                        failures.append("server died: %r" % failure)
                        return
                    if isinstance(failure, ValueError):
                        with lock:
                            counts["bad"] += 1
                        failures.append("reply is not JSON: %r" % failure)
                        return
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                    continue
                with lock:
                    counts["served"] += 1
                    if response.status != 200:
                        counts["errors"] += 1

        start_rss = None
        threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for t in threads:
            t.start()
        time.sleep(min(20, args.minutes * 60 / 4))
        start_rss = rss_kib(process.pid)
        for t in threads:
            t.join()
        end_rss = rss_kib(process.pid) if process.poll() is None else 0
        alive = process.poll() is None
        if alive:
            process.send_signal(2)
            process.wait(timeout=30)
        print("requests served: %d" % counts["served"])
        print("error replies (HTTP 400): %d" % counts["errors"])
        print("non-JSON replies: %d" % counts["bad"])
        print("server RSS after warm-up: %d KiB, at the end: %d KiB" % (start_rss, end_rss))
        print("server exit status: %s" % process.returncode)
        if failures or not alive or process.returncode != 0:
            print("FAILED:", failures or "server exited %s" % process.returncode)
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
