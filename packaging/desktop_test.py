"""The desktop program's menu entry and icon as `cmake --install` puts them (into a temporary
prefix): "install" checks the two files and what they say, "validate" runs desktop-file-validate
on the installed entry (status 77, skipped, where that tool is not installed)."""

import argparse
import configparser
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ARGS = None


def app_id(source_dir):
    """The application id the program gives the toolkit (its Wayland app id)."""
    with open(os.path.join(source_dir, "cmd/tessolink-app/entry.h")) as f:
        m = re.search(r'\bkAppID\s*=\s*"([^"]+)"', f.read())
    if not m:
        raise AssertionError("no kAppID in cmd/tessolink-app/entry.h")
    return m.group(1)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="tl-desktop-install-")
        p = subprocess.run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", cls.prefix, "--component", "desktop"],
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            raise AssertionError(f"cmake --install failed ({p.returncode}): {p.stdout}{p.stderr}")
        cls.id = app_id(ARGS.source_dir)
        cls.entry = os.path.join(cls.prefix, "share/applications", cls.id + ".desktop")
        cls.icon = os.path.join(cls.prefix, "share/icons/hicolor/scalable/apps", cls.id + ".svg")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def installed_files(self):
        out = []
        for root, _, files in os.walk(self.prefix):
            out += [os.path.relpath(os.path.join(root, f), self.prefix) for f in files]
        return sorted(out)

    def test_entry_and_icon_are_in_place(self):
        self.assertEqual(self.installed_files(),
                         sorted([os.path.relpath(self.entry, self.prefix), os.path.relpath(self.icon, self.prefix)]))
        for path in (self.entry, self.icon):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644, path)

    def test_icon_is_the_themes_logo(self):
        with open(self.icon, "rb") as f:
            installed = f.read()
        with open(os.path.join(ARGS.source_dir, "src/gui/theme/icons/logo.svg"), "rb") as f:
            self.assertEqual(installed, f.read())
        root = ET.fromstring(installed)
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        box = [float(v) for v in root.get("viewBox", "").split()]
        self.assertEqual(len(box), 4, root.attrib)
        self.assertEqual(box[2], box[3], "an application icon is square")

    def test_entry_starts_the_program_with_its_icon(self):
        cp = configparser.ConfigParser(interpolation=None, strict=True)
        cp.optionxform = str   # keys are case-sensitive
        with open(self.entry, encoding="utf-8") as f:
            cp.read_file(f)
        e = cp["Desktop Entry"]
        self.assertEqual(e.get("Type"), "Application")
        self.assertTrue(e.get("Name"), "no Name")
        self.assertTrue(e.get("Comment"), "no Comment")
        self.assertEqual(e.get("Exec"), ARGS.program)
        self.assertEqual(e.get("TryExec"), ARGS.program)
        self.assertEqual(e.get("Icon"), self.id)
        self.assertEqual(e.get("Terminal"), "false")
        # What the toolkit puts in the window's WM_CLASS on X11 (the program's name).
        self.assertEqual(e.get("StartupWMClass"), ARGS.program)
        self.assertIn("Network", e.get("Categories", "").split(";"))


class Validated(unittest.TestCase):
    def test_desktop_file_validate_accepts_the_entry(self):
        tool = shutil.which("desktop-file-validate")
        prefix = tempfile.mkdtemp(prefix="tl-desktop-validate-")
        try:
            p = subprocess.run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix, "--component", "desktop"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            entry = os.path.join(prefix, "share/applications", app_id(ARGS.source_dir) + ".desktop")
            v = subprocess.run([tool, entry], capture_output=True, text=True, timeout=30)
            # Not even a hint: the entry shows up where it belongs in every menu.
            self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["install", "validate"])
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--program", required=True)
    ARGS = ap.parse_args()
    if ARGS.what == "validate" and not shutil.which("desktop-file-validate"):
        print("skipped: desktop-file-validate is not installed (package desktop-file-utils)")
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Installed if ARGS.what == "install" else Validated)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
