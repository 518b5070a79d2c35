#!/usr/bin/env python3
"""Checks scripts/run-server.sh with a binary already built (TARNWICK_SERVER_BINARY): without --listen it
serves 127.0.0.1 only and says so in its first line; --listen and the other arguments go to the server.
Where the server listens is read from the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6).

Usage: test_run_server.py SERVER_BINARY
"""

import os
import signal
import socket
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "run-server.sh")
SERVER = None
TCP_LISTEN = "0A"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening_addresses(port):
    """The local addresses of the sockets listening on `port`, IPv4 and IPv6, as the kernel lists them."""
    found = set()
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        if not os.path.exists(table):
            continue
        with open(table, encoding="ascii") as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                address, hex_port = fields[1].split(":")
                if fields[3] != TCP_LISTEN or int(hex_port, 16) != port:
                    continue
                raw = bytes.fromhex(address)
                # Each 32-bit word is in the host's (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.add(socket.inet_ntop(family, raw))
    return found


class RunServerScriptTest(unittest.TestCase):
    def run_script(self, args, port):
        """Starts the script, reads its output up to the server's listening line, and gives the first line,
        the output read, the addresses listening on `port` and GET /'s status; then stops the server."""
        env = dict(os.environ, TARNWICK_SERVER_BINARY=SERVER, TARNWICK_PORT=str(port))
        process = subprocess.Popen([SCRIPT, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                   encoding="utf-8", errors="replace")
        try:
            lines = []
            for line in process.stdout:
                lines.append(line)
                if "[http]" in line and "listening on http" in line:
                    break
            self.assertTrue(lines and "[http]" in lines[-1], "".join(lines))
            addresses = listening_addresses(port)
            host = next(iter(addresses)) if len(addresses) == 1 else "127.0.0.1"
            with urllib.request.urlopen("http://%s:%d/" % (host, port), timeout=30) as reply:
                status = reply.status
        finally:
            process.send_signal(signal.SIGTERM)
            # Read through the text stream: lines it already buffered past the listening line belong to `rest`
            # (communicate() would read the pipe beneath it and lose them).
            rest = process.stdout.read()
            process.wait(timeout=30)
        self.assertEqual(process.returncode, 0, rest)
        return lines[0].rstrip("\n"), "".join(lines) + rest, addresses, status

    def test_without_listen_serves_this_machine_only(self):
        port = free_port()
        first, output, addresses, status = self.run_script(["--pe32"], port)
        self.assertEqual(first, "run-server.sh: listening on http://127.0.0.1:%d (this machine only); "
                                "--listen URL chooses another address" % port)
        self.assertEqual(addresses, {"127.0.0.1"})
        self.assertEqual(status, 200)
        self.assertIn("[pe32]", output)  # the other arguments reach the server

    def test_listen_is_passed_through(self):
        port = free_port()
        url = "http://127.0.0.2:%d" % port
        first, _, addresses, status = self.run_script(["--listen", url], port)
        self.assertEqual(first, "run-server.sh: listening on %s, as --listen says" % url)
        self.assertEqual(addresses, {"127.0.0.2"})
        self.assertEqual(status, 200)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
