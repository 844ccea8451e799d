"""The Avest stand-in library on its own, called as the agent calls it (through ctypes, from fresh
processes as after a restart of the agent)."""

import os
import subprocess
import sys
import tempfile
import unittest

STUB = os.environ.get("QUILLOR_AVEST_STUB")

# Logs in to import and imports argv[2]; exits with the import's result code.
IMPORT = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
u32 = ctypes.c_uint32
for name in ("AvCmInit", "AvCmLogin", "AvCmImport", "AvCmLogout"):
    getattr(lib, name).restype = u32
assert lib.AvCmInit(u32(1)) == 0
session = u32()
assert lib.AvCmLogin(u32(0), u32(0), ctypes.byref(session), u32(4)) == 0
data = sys.argv[2].encode("cp1251")
rc = lib.AvCmImport(session, u32(9), data, u32(len(data)), u32(0), u32(0), u32(0))
lib.AvCmLogout(session, u32(0))
lib.AvCmInit(u32(2))
sys.exit(0 if rc == 0 else 1)
"""


def sanitizer_environment():
    """A sanitized stand-in needs its runtime loaded first in the plain python that loads it; the
    interpreter's own allocations are no leaks of ours."""
    if not os.environ.get("QUILLOR_SANITIZED"):
        return {}
    linked = subprocess.run(["ldd", STUB], capture_output=True, text=True).stdout
    for line in linked.splitlines():
        if "libasan" in line and "=>" in line:
            return {"LD_PRELOAD": line.split("=>")[1].split()[0], "ASAN_OPTIONS": "detect_leaks=0"}
    return None


@unittest.skipUnless(STUB, "needs the Avest stand-in")
class AvestStandIn(unittest.TestCase):
    def test_imports_of_separate_runs_are_all_kept(self):
        preload = sanitizer_environment()
        if preload is None:
            self.skipTest("this sanitizer's runtime cannot be loaded into python")
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, QUILLOR_AVEST_STUB_DIR=folder, **preload)
            texts = ["1.3.6.1.4.1.40346.1=1\n", "1.3.6.1.4.1.40346.1=2\n2.5.4.7=Минск\n",
                     "1.3.6.1.4.1.40346.1=3\n"]
            for text in texts:
                subprocess.run([sys.executable, "-c", IMPORT, STUB, text], env=env, check=True)
            attr = os.path.join(folder, "attr")
            names = sorted(os.listdir(attr))
            contents = []
            for name in names:
                with open(os.path.join(attr, name), encoding="cp1251") as f:
                    contents.append(f.read())
            # Every import kept, in the order they were made.
            self.assertEqual(contents, texts, names)


if __name__ == "__main__":
    unittest.main()
