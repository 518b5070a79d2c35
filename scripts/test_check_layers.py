#!/usr/bin/env python3
"""Runs check_layers.py on small source trees: a clean one passes, and each
kind of fault (an include that points up, sideways without leave, a folder
in no layer, a cycle through a path entry) fails with its line."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")

TABLE = """| layer | folders | what |
| --- | --- | --- |
| 0 | base | ground |
| 1 | model, walks | middle (walks may include model) |
| 2 | top | the rest |
| 3 | top/main | entry |
"""


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        src = pathlib.Path(root)
        (src / "README.md").write_text(table)
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)
        return done.returncode, done.stdout


CLEAN = {
    "base/a.h": "",
    "model/m.h": '#include "base/a.h"\n',
    "walks/w.cpp": '#include "model/m.h"\n#include <vector>\n#include "not/ours.h"\n',
    "top/t.h": '#include "walks/w.cpp"\n',
    "top/main.cpp": '#include "top/t.h"\n',
}


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run(CLEAN), (0, ""))

    def test_faults(self):
        cases = [
            ("upward", {"base/a.h": '#include "top/t.h"\n'}, "base/a.h:1: includes top/t.h, which lies in layer 2 above layer 0"),
            ("sideways", {"model/m.h": '#include "walks/w.cpp"\n'}, "model and walks share layer 1 without leave"),
            ("no layer", {"stray/s.h": ""}, "stray/s.h: in no layer"),
            ("into the path entry", {"top/t.h": '#include "top/main.cpp"\n'}, "lies in layer 3 above layer 2"),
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


if __name__ == "__main__":
    unittest.main()
