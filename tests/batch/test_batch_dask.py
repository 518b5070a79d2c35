#!/usr/bin/env python3
"""`tarnwick batch` on a real Dask cluster on 127.0.0.1: a `dask scheduler` and
two `dask worker` processes (Debian's python3-distributed), one worker killed
in the middle of the run; the records gathered equal those of the local run.

Usage: test_batch_dask.py SERVER_BINARY
"""

import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "..", "clients", "python", "tarnwick_client.py")
sys.path.insert(0, HERE)
from test_batch_mode import WINE_DLLS, without_elapsed  # noqa: E402

SERVER = None
PYTHON = "/usr/bin/python3"
DASK = "/usr/bin/dask"
PARTITION_SIZE = 4


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def tarnwick(*args, timeout=600):
    return subprocess.run([PYTHON, CLIENT, "batch"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def gathered(out_dir):
    """The records of every part file named in the manifest, in partition order, and the manifest."""
    with open(os.path.join(out_dir, "manifest.json")) as source:
        manifest = json.load(source)
    records = []
    for entry in manifest["partitions"]:
        with open(os.path.join(out_dir, entry["file"]), "rb") as part:
            records += [json.loads(line.decode("latin-1")) for line in part.read().splitlines()]
    return records, manifest


@unittest.skipUnless(os.path.exists(DASK), "Debian's python3-distributed is not installed")
class DaskBatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-dask-")
        dlls = sorted(glob.glob(os.path.join(WINE_DLLS, "*.dll")))
        if len(dlls) < 20:
            raise unittest.SkipTest("Wine's DLLs (wine64) are not installed")
        step = max(1, len(dlls) // 80)
        not_pe = os.path.join(cls.tmp.name, "not-pe.txt")
        with open(not_pe, "w") as target:
            target.write("not a program\n")
        cls.paths = dlls[::step][:80] + [not_pe, os.path.join(cls.tmp.name, "vanished.exe")]
        cls.list_file = os.path.join(cls.tmp.name, "paths.txt")
        with open(cls.list_file, "w") as target:
            target.writelines(path + "\n" for path in cls.paths)

        port = free_port()
        cls.address = "tcp://127.0.0.1:%d" % port
        cls.logs = logs = open(os.path.join(cls.tmp.name, "dask.log"), "wb")
        cls.processes = [subprocess.Popen([DASK, "scheduler", "--host", "127.0.0.1", "--port", str(port),
                                           "--dashboard-address", "127.0.0.1:0"], stdout=logs, stderr=logs)]
        cls.workers = []
        for index in range(2):
            worker = subprocess.Popen([DASK, "worker", cls.address, "--nthreads", "1", "--no-nanny",
                                       "--name", "worker-%d" % index, "--dashboard-address", "127.0.0.1:0",
                                       "--local-directory", os.path.join(cls.tmp.name, "worker-%d" % index)],
                                      stdout=logs, stderr=logs)
            cls.workers.append(worker)
            cls.processes.append(worker)
        from dask.distributed import Client
        with Client(cls.address, timeout=60) as client:
            client.wait_for_workers(2, timeout=120)

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in cls.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
        cls.logs.close()
        cls.tmp.cleanup()

    def test_a_worker_lost_mid_run_loses_no_record(self):
        local_dir = os.path.join(self.tmp.name, "local")
        local = tarnwick("--binary", SERVER, "--partition-size", str(PARTITION_SIZE), "--out", local_dir,
                         self.list_file)
        self.assertEqual(local.returncode, 0, local.stderr)
        local_records, local_manifest = gathered(local_dir)
        self.assertEqual([record["path"] for record in local_records], self.paths)
        self.assertEqual(sum(entry["errors"] for entry in local_manifest["partitions"]), 2)

        cluster_dir = os.path.join(self.tmp.name, "cluster")
        run = subprocess.Popen([PYTHON, CLIENT, "batch", "--scheduler", self.address, "--binary", SERVER,
                                "--partition-size", str(PARTITION_SIZE), "--out", cluster_dir, self.list_file],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        parts = len(local_manifest["partitions"])
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and run.poll() is None:
            if len(glob.glob(os.path.join(cluster_dir, "part-*.jsonl"))) >= 2:
                break
            time.sleep(0.01)
        done_at_kill = len(glob.glob(os.path.join(cluster_dir, "part-*.jsonl")))
        self.workers[0].kill()
        self.workers[0].wait()
        out, err = run.communicate(timeout=600)
        self.assertEqual(run.returncode, 0, err)
        self.assertLess(done_at_kill, parts, "the run ended before a worker could be killed")

        cluster_records, cluster_manifest = gathered(cluster_dir)
        self.assertEqual(len(cluster_manifest["partitions"]), parts)
        self.assertEqual([entry["worker"] for entry in cluster_manifest["partitions"]].count(socket.gethostname()),
                         parts)
        self.assertEqual([record["path"] for record in cluster_records], self.paths)
        self.assertTrue(without_elapsed(cluster_records) == without_elapsed(local_records))

        # Run again: every partition is in the manifest already, nothing runs.
        again = tarnwick("--scheduler", self.address, "--binary", SERVER, "--partition-size", str(PARTITION_SIZE),
                         "--out", cluster_dir, self.list_file)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("(0 run now", again.stderr.decode())

    def test_a_worker_without_the_binary_is_named(self):
        missing = tarnwick("--scheduler", self.address, "--binary", "/nonexistent/tarnwick-server", "--out",
                           os.path.join(self.tmp.name, "never"), self.list_file)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("'/nonexistent/tarnwick-server' is not on %s" % socket.gethostname(), missing.stderr.decode())


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
