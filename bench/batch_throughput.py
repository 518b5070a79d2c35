#!/usr/bin/env python3
"""Files per second of the batch mode, as ratios measured in one run:

  1. tarnwick-server --batch --workers 1 --interfaces FIELDS (the reports that
     hold the script's fields: Hashes, Section, ImportAll, Export, DebugInfo,
     RichHeader) against a python3-pefile script that extracts the same fields
     (file hashes, imphash, sections with entropy and digests, imports,
     exports, Rich header, debug entries) in one process, in two forms: as
     pefile is usually called (the whole file parsed), and with fast_load and
     only the import, export and debug directories parsed;
  2. the default triage set (ten reports a file) on one worker, against the
     same scripts;
  3. --workers 2 against --workers 1 (FIELDS).

Usage: /usr/bin/python3 bench/batch_throughput.py SERVER_BINARY [FILES]

The corpus is the first FILES (default 100) of Wine's PE32+ DLLs (Debian's
wine64), read once before timing so both sides find them in the page cache.
Each side runs REPEATS times; the best time counts.
"""

import glob
import hashlib
import os
import subprocess
import sys
import tempfile
import time

import pefile

WINE_DLLS = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
REPEATS = 3


FIELDS = "Hashes,Section,ImportAll,Export,DebugInfo,RichHeader"
FIELD_DIRECTORIES = [pefile.DIRECTORY_ENTRY[name] for name in (
    "IMAGE_DIRECTORY_ENTRY_IMPORT", "IMAGE_DIRECTORY_ENTRY_EXPORT", "IMAGE_DIRECTORY_ENTRY_DEBUG")]


def parse_whole(data):
    return pefile.PE(data=data)


def parse_fields_only(data):
    pe = pefile.PE(data=data, fast_load=True)
    pe.parse_data_directories(directories=FIELD_DIRECTORIES)
    return pe


def pefile_fields(path, parse):
    """What the batch line carries that a pefile user would extract."""
    with open(path, "rb") as source:
        data = source.read()
    record = {"path": path, "size": len(data), "md5": hashlib.md5(data).hexdigest(),
              "sha1": hashlib.sha1(data).hexdigest(), "sha256": hashlib.sha256(data).hexdigest()}
    try:
        pe = parse(data)
    except pefile.PEFormatError as failure:
        record["error"] = str(failure)
        return record
    record["imphash"] = pe.get_imphash()
    record["sections"] = [{"name": section.Name.rstrip(b"\0").decode("latin-1"), "entropy": section.get_entropy(),
                           "md5": section.get_hash_md5(), "sha256": section.get_hash_sha256()}
                          for section in pe.sections]
    record["imports"] = [{"dll": entry.dll.decode("latin-1"),
                          "functions": [(imp.name or b"").decode("latin-1") or imp.ordinal for imp in entry.imports]}
                         for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    record["exports"] = [((symbol.name or b"").decode("latin-1"), symbol.ordinal, symbol.address)
                         for symbol in (exports.symbols if exports else [])]
    rich = pe.parse_rich_header()
    record["rich"] = rich["values"] if rich else None
    record["debug"] = [(entry.struct.Type, entry.struct.SizeOfData) for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])]
    return record


def best_of(run):
    times = []
    for _ in range(REPEATS):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    server = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    files = sorted(glob.glob(os.path.join(WINE_DLLS, "*.dll")))[:count]
    if not files:
        sys.exit("Wine's DLLs are not installed (%s)" % WINE_DLLS)
    for path in files:
        with open(path, "rb") as source:
            source.read()
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-") as work:
        list_file = os.path.join(work, "paths.txt")
        with open(list_file, "w") as target:
            target.writelines(path + "\n" for path in files)

        def batch(workers, *interfaces):
            def run():
                subprocess.run([server, "--batch", "--workers", str(workers), *interfaces, "@" + list_file],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return run

        def with_pefile(parse):
            def run():
                for path in files:
                    pefile_fields(path, parse)
            return run

        whole = best_of(with_pefile(parse_whole))
        fields_only = best_of(with_pefile(parse_fields_only))
        one = best_of(batch(1, "--interfaces", FIELDS))
        two = best_of(batch(2, "--interfaces", FIELDS))
        triage = best_of(batch(1))
    rate = lambda seconds: len(files) / seconds
    print("files: %d Wine DLLs, %.1f MiB" % (len(files), sum(os.path.getsize(path) for path in files) / 2**20))
    print("pefile script, whole file parsed:         %8.1f files/s" % rate(whole))
    print("pefile script, fast_load + 3 directories: %8.1f files/s" % rate(fields_only))
    print("batch --interfaces %s:" % FIELDS)
    print("  --workers 1:                            %8.1f files/s" % rate(one))
    print("  --workers 2:                            %8.1f files/s" % rate(two))
    print("batch, default triage set, --workers 1:   %8.1f files/s" % rate(triage))
    print("ratio batch(fields, 1 worker) / pefile (whole parse): %5.1fx (goal >= 20)" % (whole / one))
    print("ratio batch(fields, 1 worker) / pefile (fast_load):   %5.1fx" % (fields_only / one))
    print("ratio batch(triage set, 1 worker) / pefile (whole):   %5.1fx" % (whole / triage))
    print("ratio 2 workers / 1 worker (fields):                  %5.2fx (on %d cores)" % (one / two, os.cpu_count()))


if __name__ == "__main__":
    main()
