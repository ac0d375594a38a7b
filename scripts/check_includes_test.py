#!/usr/bin/env python3
"""The include-rule checker fails on a bad include and names it: each case copies the source
tree, adds one include that breaks one rule (a quoted one, or a <Qt> header), and runs
scripts/check_includes.py on the copy."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHECKER = os.path.join(HERE, "check_includes.py")
COPIED = ("engine", "ui", "kvutil", "platform", "tests")

# (the file that gets the include, the include, words of the rule it breaks)
CASES = [
    ("engine/ntfs/ntfs_label.cpp", "engine/hpfs/hpfs_state.h", "another file system"),
    ("engine/kvmove.cpp", "engine/fat/kvfat.h", "through the class rows"),
    ("engine/kvavail.cpp", "engine/batch/kvboot.h", "engine/batch/"),
    ("engine/hpfs/hpfs_format.cpp", "engine/kvmove_internal.h", "public headers"),
    ("engine/kvlimits.h", "engine/kvmove.h", "include circle"),
    ("ui/model/vdrive.cpp", "engine/state_map.h", "public headers"),
    ("ui/main/dlg_copy.cpp", "engine/kvmove.h", "public headers"),
    ("ui/controls/columnlist.cpp", "ui/model/vdrive.h", "platform/ alone"),
    ("platform/winfile.cpp", "engine/kvcodes.h", "platform/ includes no engine"),
    ("engine/kvmem.cpp", "tests/support/test_support.h", "test header"),
    ("tests/engine/ntfs_label_test.cpp", "engine/fatfile_fixture.h", "its own root"),
    # The form classes call their toolkit through the widget set, and only the binding names Qt.
    ("platform/forms/application.cpp", "platform/forms/qt/qt_widgetset.h", "widget set"),
    ("ui/main/dlg_about.cpp", "<QWidget>", "Qt binding"),
    ("engine/kvmem.cpp", "<QtCore/QString>", "Qt binding"),
    # The layers outside the engine.
    ("platform/winfile.cpp", "platform/forms/forms.h", "form layer"),
    ("ui/model/vengine_apply.cpp", "ui/main/dlg_main.h", "nothing of the windows"),
    ("ui/model/ci_commands.cpp", "platform/forms/forms.h", "nothing of the windows"),
    ("ui/wizards/wizard_frame.cpp", "ui/main/dlg_ops.h", "nothing of ui/main/"),
    # Circles outside the engine: the disk model reaching up to its bridge, one between two
    # units of the platform, one in the controls.
    ("ui/model/vengine.cpp", "ui/model/bridge_ui.h", "include circle"),
    ("platform/disk_driver.cpp", "platform/drive_map.h", "include circle"),
    ("ui/controls/ivtranslator.cpp", "ui/controls/ivdialogs.h", "include circle"),
]


def run_checker(root):
    return subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)


class IncludeRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="include-rules-")
        for top in COPIED:
            source = os.path.join(ROOT, top)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(cls.scratch, top),
                                ignore=shutil.ignore_patterns("*.png", "*.lng", "*.dat",
                                                              "*.img", "*.gz", "*.bin",
                                                              "fixtures", "golden"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_tree_keeps_the_rules(self):
        result = run_checker(self.scratch)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_a_bad_include_fails_with_its_line(self):
        for path, included, rule in CASES:
            with self.subTest(path=path, included=included):
                full = os.path.join(self.scratch, path)
                with open(full, encoding="utf-8") as f:
                    before = f.read()
                lines = before.split("\n")
                # After the first include (the file's own header, or the first one there is).
                at = next(i for i, line in enumerate(lines) if line.startswith("#include")) + 1
                shown = included if included.startswith("<") else f'"{included}"'
                lines.insert(at, f'#include {shown}')
                try:
                    with open(full, "w", encoding="utf-8") as f:
                        f.write("\n".join(lines))
                    result = run_checker(self.scratch)
                finally:
                    with open(full, "w", encoding="utf-8") as f:
                        f.write(before)
                self.assertEqual(result.returncode, 1, result.stdout)
                expected = f'{path}:{at + 1}: #include {shown}'
                offending = [l for l in result.stdout.splitlines() if l.startswith(expected)]
                self.assertTrue(offending, result.stdout)
                self.assertTrue(any(rule in l for l in offending), result.stdout)


if __name__ == "__main__":
    unittest.main()
