"""`tarnwick batch`: the server's batch mode over a list of files, split into
partitions, on this machine or on a Dask cluster.

Each partition is one run of `tarnwick-server --batch` over its paths; its JSON
lines land in DIR/part-NNNNN.jsonl, and DIR/manifest.json lists the partitions
(paths, records, error records, the worker that ran it, seconds, SHA-256 of
the part file). With a scheduler, Dask runs the partitions on its workers
(`client.map`; a partition that fails is retried, and the partitions of a
worker that is lost are run again elsewhere), and the lines travel back to
this machine. A partition whose part file is already in DIR is not run again,
so an interrupted run is resumed by running the same command.

Dask (Debian's python3-dask and python3-distributed) is needed only with
--scheduler; the functions the workers run are sent by value, so the workers
need the server binary, not this package.
"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List, Optional

MANIFEST = "manifest.json"
MANIFEST_VERSION = 1
DEFAULT_PARTITION_SIZE = 1000
DEFAULT_RETRIES = 3


class BinaryMissing(RuntimeError):
    """The server binary is not on the machine that was to run a partition."""


def part_name(index: int) -> str:
    return "part-%05d.jsonl" % index


def read_list(list_file: str) -> List[str]:
    """The paths of a list file, one a line (empty lines skipped)."""
    with open(list_file, "r", encoding="utf-8", newline=None) as source:
        return [line.rstrip("\r\n") for line in source if line.strip("\r\n")]


def split(paths: List[str], size: int) -> List[List[str]]:
    return [paths[start:start + size] for start in range(0, len(paths), size)]


def locate_binary(binary: str) -> str:
    """The binary's full path on this machine, or BinaryMissing naming the machine."""
    found = shutil.which(binary) if os.sep not in binary else (binary if os.access(binary, os.X_OK) else None)
    if not found:
        raise BinaryMissing("tarnwick-server binary %r is not on %s (install it there or pass --binary)"
                            % (binary, socket.gethostname()))
    return found


def run_partition(index: int, paths: List[str], binary: str, options: List[str]) -> Dict[str, Any]:
    """Runs the batch mode over `paths` on this machine; its lines and facts."""
    executable = locate_binary(binary)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tarnwick-part-") as work:
        list_file = os.path.join(work, "paths.txt")
        out_file = os.path.join(work, "out.jsonl")
        with open(list_file, "w", encoding="utf-8", newline="\n") as listing:
            listing.writelines(path + "\n" for path in paths)
        run = subprocess.run([executable, "--batch", "--out", out_file] + options + ["@" + list_file],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if run.returncode != 0:
            raise RuntimeError("partition %d: tarnwick-server --batch exited with %d on %s: %s"
                               % (index, run.returncode, socket.gethostname(),
                                  run.stderr.decode("utf-8", "replace").strip()))
        with open(out_file, "rb") as lines:
            text = lines.read()
    records = text.count(b"\n")
    if records != len(paths):
        raise RuntimeError("partition %d: %d lines for %d paths" % (index, records, len(paths)))
    # Replies may carry code page 936 bytes: latin-1 reads any byte.
    errors = sum(1 for line in text.splitlines() if "error" in json.loads(line.decode("latin-1")))
    return {"index": index, "lines": text, "records": records, "errors": errors, "worker": socket.gethostname(),
            "seconds": round(time.monotonic() - started, 3)}


def _write_part(out_dir: str, done: Dict[str, Any]) -> Dict[str, Any]:
    name = part_name(done["index"])
    temporary = os.path.join(out_dir, name + ".tmp")
    with open(temporary, "wb") as part:
        part.write(done["lines"])
    os.replace(temporary, os.path.join(out_dir, name))
    entry = {key: done[key] for key in ("index", "records", "errors", "worker", "seconds")}
    entry.update(file=name, sha256=hashlib.sha256(done["lines"]).hexdigest())
    return entry


def _load_manifest(out_dir: str) -> Dict[int, Dict[str, Any]]:
    try:
        with open(os.path.join(out_dir, MANIFEST), "r", encoding="utf-8") as source:
            manifest = json.load(source)
    except (OSError, ValueError):
        return {}
    return {entry["index"]: entry for entry in manifest.get("partitions", [])
            if os.path.exists(os.path.join(out_dir, entry["file"]))}


def _save_manifest(out_dir: str, list_file: str, total: int, size: int, entries: Dict[int, Dict[str, Any]]) -> None:
    manifest = {"manifest_version": MANIFEST_VERSION, "list_file": os.path.abspath(list_file), "paths": total,
                "partition_size": size, "partitions": [entries[index] for index in sorted(entries)]}
    temporary = os.path.join(out_dir, MANIFEST + ".tmp")
    with open(temporary, "w", encoding="utf-8") as target:
        json.dump(manifest, target, indent=1)
        target.write("\n")
    os.replace(temporary, os.path.join(out_dir, MANIFEST))


def _workers_without_binary(client: Any, binary: str) -> Dict[str, str]:
    def check() -> Optional[str]:
        try:
            locate_binary(binary)
            return None
        except BinaryMissing as missing:
            return str(missing)

    return {worker: problem for worker, problem in client.run(check).items() if problem}


def _send_by_value() -> None:
    """Lets workers run this module's functions without the package installed."""
    import cloudpickle
    cloudpickle.register_pickle_by_value(sys.modules[__name__])


def run(list_file: str, out_dir: str, scheduler: Optional[str], binary: str, options: List[str],
        partition_size: int = DEFAULT_PARTITION_SIZE, retries: int = DEFAULT_RETRIES,
        log=lambda text: print(text, file=sys.stderr)) -> int:
    """The `tarnwick batch` command; its exit status."""
    paths = read_list(list_file)
    parts = split(paths, partition_size)
    os.makedirs(out_dir, exist_ok=True)
    entries = _load_manifest(out_dir)
    todo = [index for index in range(len(parts)) if index not in entries]
    started = time.monotonic()

    def finished(done: Dict[str, Any]) -> None:
        entries[done["index"]] = _write_part(out_dir, done)
        _save_manifest(out_dir, list_file, len(paths), partition_size, entries)
        log("[batch] partition %d done on %s: %d records, %d errors (%d of %d partitions)"
            % (done["index"], done["worker"], done["records"], done["errors"], len(entries), len(parts)))

    if scheduler is None:
        try:
            locate_binary(binary)
        except BinaryMissing as missing:
            log("tarnwick batch: %s" % missing)
            return 1
        try:
            for index in todo:
                finished(run_partition(index, parts[index], binary, options))
        except (OSError, RuntimeError) as failure:
            log("tarnwick batch: %s" % failure)
            return 1
    else:
        from dask.distributed import Client, as_completed
        _send_by_value()
        with Client(scheduler) as client:
            missing = _workers_without_binary(client, binary)
            if missing:
                for worker, problem in sorted(missing.items()):
                    log("tarnwick batch: worker %s: %s" % (worker, problem))
                return 1
            futures = client.map(run_partition, todo, [parts[index] for index in todo], binary=binary,
                                 options=options, retries=retries, pure=False)
            try:
                for future in as_completed(futures):
                    finished(future.result())
            except Exception as failure:  # a partition failed on every try
                log("tarnwick batch: %s" % failure)
                return 1
    _save_manifest(out_dir, list_file, len(paths), partition_size, entries)
    seconds = time.monotonic() - started
    log("[batch] %d paths in %d partitions into %s (%d run now in %.1f s)"
        % (len(paths), len(parts), out_dir, len(todo), seconds))
    return 0
