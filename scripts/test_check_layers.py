#!/usr/bin/env python3
"""The layer rule holds against every way of slipping an include past it.

Runs check_layers.py on small source trees: a clean one passes, and each kind
of fault (an include that points up, written plainly, relative to the
including file, through "..", or in angle brackets; into a lower layer the
table does not let it use; sideways without leave; a folder in no layer; a
cycle; an include root that differs from the table) fails with its line.

With TARNWICK_INCLUDE_ROOTS (the build's include roots) and CXX set, it also
compiles includes that slip against the real tree with a layer's own include
root, and checks that the build refuses the ones it can see, while the
script, run on a copy of the real layer table, refuses the others.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")
SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

TABLE = """| layer | folders | uses layers | what |
| --- | --- | --- | --- |
| 0 | base | none | ground |
| 1 | model, walks | 0 | middle (walks may include model) |
| 2 | wire | 0 | beside the middle, on the ground alone |
| 3 | top | 0, 1, 2 | the rest |
| 4 | top/main | 0, 1, 2, 3 | entry |
"""


def run(files, table=TABLE, roots=None):
    with tempfile.TemporaryDirectory() as root:
        src = pathlib.Path(root) / "src"
        src.mkdir()
        (src / "README.md").write_text(table)
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        command = [sys.executable, str(CHECK), str(src)]
        if roots is not None:
            root_dir = pathlib.Path(root) / "include"
            for library, folders in roots.items():
                (root_dir / library).mkdir(parents=True)
                for folder in folders:
                    (root_dir / library / folder).symlink_to(src / folder)
            command += ["--roots", str(root_dir)]
        done = subprocess.run(command, capture_output=True, text=True)
        return done.returncode, done.stdout


CLEAN = {
    "base/a.h": "",
    "model/m.h": '#include "base/a.h"\n',
    "walks/w.cpp": '#include "model/m.h"\n#include <vector>\n#include "not/ours.h"\n',
    "wire/x.h": '#include <base/a.h>\n',
    "top/t.h": '#include "walks/w.cpp"\n#include "wire/x.h"\n',
    "top/main.cpp": '#include "top/t.h"\n',
}
CLEAN_ROOTS = {"base": ["base"], "middle": ["base", "model", "walks"], "wire": ["base", "wire"],
               "top": ["base", "model", "walks", "wire", "top"]}


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run(CLEAN, roots=CLEAN_ROOTS), (0, ""))

    def test_faults(self):
        above = "which lies in layer 3 above layer 0"
        cases = [
            ("upward", {"base/a.h": '#include "top/t.h"\n'}, above),
            ("upward, relative to the including file", {"base/a.h": '#include "../top/t.h"\n'}, above),
            ("upward, through ..", {"base/a.h": '#include "base/../top/t.h"\n'}, above),
            ("upward, in angle brackets", {"base/a.h": "#include <top/t.h>\n"}, above),
            ("a lower layer it does not use", {"wire/x.h": '#include "model/m.h"\n'},
             "lies in layer 1 not used by layer 2"),
            ("sideways", {"model/m.h": '#include "walks/w.cpp"\n'}, "model and walks share layer 1 without leave"),
            ("no layer", {"stray/s.h": ""}, "stray/s.h: in no layer"),
            ("into the path entry", {"top/t.h": '#include "top/main.cpp"\n'}, "lies in layer 4 above layer 3"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                status, out = run({**CLEAN, **change})
                self.assertEqual(status, 1)
                self.assertIn(expected, out)

    def test_cycle_within_a_layer_with_leave_both_ways(self):
        table_leave = TABLE.replace("(walks may include model)", "(walks may include model) (model may include walks)")
        status, out = run({**CLEAN, "model/m.h": '#include "walks/w.cpp"\n'}, table_leave)
        self.assertEqual(status, 1)
        self.assertIn("folder cycle: model -> walks -> model", out)

    def test_include_root_that_differs_from_the_table(self):
        for name, roots, expected in [
            ("a folder too many", {**CLEAN_ROOTS, "wire": ["base", "wire", "model"]}, "include root wire (layer 2)"),
            ("a folder missing", {**CLEAN_ROOTS, "top": ["base", "top"]}, "include root top (layer 3)"),
        ]:
            with self.subTest(name):
                status, out = run(CLEAN, roots=roots)
                self.assertEqual(status, 1)
                self.assertIn(expected, out)


@unittest.skipUnless(os.environ.get("TARNWICK_INCLUDE_ROOTS") and os.environ.get("CXX"),
                     "needs the build's include roots and compiler")
class SlippingIncludesOnTheRealTree(unittest.TestCase):
    """Each way of reaching a higher layer, refused by the build where the
    compiler can see it and by the script where it cannot."""

    roots = pathlib.Path(os.environ.get("TARNWICK_INCLUDE_ROOTS", "."))

    def compile(self, layer, folder, text):
        """Compiles `text` as a file of src/<folder> with the layer's own include root."""
        with tempfile.TemporaryDirectory() as scratch:
            # The file sits in a folder of the same depth as src/<folder>, so
            # that an include relative to it reaches what it would in the tree.
            place = pathlib.Path(scratch) / "src" / folder
            place.mkdir(parents=True)
            for sibling in SRC.iterdir():
                if sibling.is_dir() and sibling.name != folder:
                    (pathlib.Path(scratch) / "src" / sibling.name).symlink_to(sibling)
            source = place / "slip.cpp"
            source.write_text(text + "\nint main() { return 0; }\n")
            done = subprocess.run([os.environ["CXX"], "-std=c++20", "-fsyntax-only", "-I", str(self.roots / layer),
                                   str(source)], capture_output=True, text=True)
            return done.returncode, done.stderr

    def script(self, folder, text):
        """Runs the script on a tree with the real layer table, the real
        headers named, and `text` as a file of src/<folder>."""
        with tempfile.TemporaryDirectory() as scratch:
            src = pathlib.Path(scratch) / "src"
            (src / folder).mkdir(parents=True)
            (src / "README.md").write_text((SRC / "README.md").read_text())
            for header in ("server/routing.h", "server/request.h", "frame/handler_frame.h", "frame/json_writer.h", "pe/errors.h"):
                (src / header).parent.mkdir(parents=True, exist_ok=True)
                (src / header).write_text("")
            (src / folder / "slip.cpp").write_text(text + "\n")
            done = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)
            return done.returncode, done.stdout

    def test_a_layer_compiles_with_its_own_and_lower_headers(self):
        for layer, folder, text in [
            ("pe", "pe", '#include "pe/errors.h"\n#include "text/numbers.h"\n#include "platform/file_io.h"'),
            ("http", "http", '#include "http/message.h"\n#include "platform/kernel.h"'),
        ]:
            with self.subTest(layer):
                status, err = self.compile(layer, folder, text)
                self.assertEqual(status, 0, err)

    def test_slipping_includes_are_refused(self):
        cases = [
            # (what, layer, folder, include, refused by)
            ("a higher layer's header", "pe", "pe", '#include "server/routing.h"', "build"),
            ("the same in angle brackets", "pe", "pe", "#include <server/request.h>", "build"),
            ("a higher layer's constant, header only", "pe", "pe",
             '#include "frame/json_writer.h"\nstatic_assert(tarnwick::kTextHeadRoom > 0);', "build"),
            ("a lower layer the HTTP layer does not use", "http", "http", '#include "pe/errors.h"', "build"),
            ("relative to the including file", "pe", "pe", '#include "../server/routing.h"', "script"),
            ("through .. from a lower folder", "pe", "pe", '#include "pe/../frame/handler_frame.h"', "script"),
        ]
        for what, layer, folder, text, refused_by in cases:
            with self.subTest(what):
                status, err = self.compile(layer, folder, text)
                if refused_by == "build":
                    self.assertNotEqual(status, 0, "the build accepted it")
                    self.assertIn("No such file or directory", err)
                script_status, out = self.script(folder, text)
                self.assertEqual(script_status, 1, f"the script accepted it: {out}")
                self.assertIn("slip.cpp:1: includes", out)


if __name__ == "__main__":
    unittest.main()
