"""quillor-keys: import from PKCS #12 into containers and the personal store, listing, removal,
and its refusals (wrong PKCS #12 password, existing name, unknown provider)."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

KEYS = os.environ.get("QUILLOR_KEYS")


@unittest.skipUnless(KEYS, "needs the key tool")
class KeyTool(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quillor-keys-")
        self.data = os.path.join(self.root, "data", "Zarvel", "Quillor")
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.root, "data"), P12="p12-pass", PIN="pin")
        self.p12 = os.path.join(self.root, "id.p12")
        run = lambda *a: subprocess.run(["openssl", *a], check=True, cwd=self.root, capture_output=True)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "k.pem",
            "-out", "c.pem", "-days", "10", "-utf8", "-subj", "/CN=Тестов Тест/SN=Тестов/name=Тест")
        run("pkcs12", "-export", "-inkey", "k.pem", "-in", "c.pem", "-out", "id.p12", "-passout", "pass:p12-pass")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def keys(self, *args, env=None, preexec_fn=None):
        r = subprocess.run([KEYS, *args], env=env or self.env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           preexec_fn=preexec_fn)
        return r.returncode, r.stdout, r.stderr

    def imp(self, name, *extra, env=None, preexec_fn=None):
        return self.keys("import", self.p12, name, "--p12-pass-env", "P12", "--container-pass-env", "PIN", *extra,
                         env=env, preexec_fn=preexec_fn)

    def modes(self):
        """{path below the data home: permission bits} of everything the tool created."""
        top = os.path.join(self.root, "data")
        found = {}
        for folder, dirs, files in os.walk(top):
            for name in [*dirs, *files]:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, top)] = os.lstat(path).st_mode & 0o7777
        return found

    def test_everything_created_is_the_users_alone_whatever_the_umask(self):
        rc, _, err = self.imp("one", "--cert", "both", preexec_fn=lambda: os.umask(0))
        self.assertEqual(rc, 0, err)
        modes = self.modes()
        folder = os.path.join("Zarvel", "Quillor")
        for expected in ("keys", "keys/Quillor Software CSP", "keys/Quillor Software CSP/one", "store", "store/MY"):
            self.assertIn(os.path.join(folder, expected), modes)
        self.assertEqual(len([p for p in modes if p.endswith((".cer", ".prov", ".key"))]), 4, modes)
        for path, mode in modes.items():
            wanted = 0o700 if os.path.isdir(os.path.join(self.root, "data", path)) else 0o600
            self.assertEqual(oct(mode), oct(wanted), path)

    def test_import_list_remove(self):
        self.assertEqual(self.imp("one")[0], 0)
        self.assertEqual(self.imp("two", "--cert", "store")[0], 0)
        self.assertEqual(self.imp("three")[0], 0)
        folder = os.path.join(self.data, "keys", "Quillor Software CSP")
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "one"))), ["certificate.cer", "signature.key"])
        self.assertEqual(os.listdir(os.path.join(folder, "two")), ["signature.key"])
        self.assertEqual(oct(os.stat(os.path.join(folder, "one", "signature.key")).st_mode & 0o777), "0o600")
        # The key is encrypted with the container password.
        with open(os.path.join(folder, "one", "signature.key"), "rb") as f:
            der = f.read()
        probe = subprocess.run(["openssl", "pkcs8", "-inform", "DER", "-passin", "pass:pin", "-out", os.devnull],
                               input=der, capture_output=True)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        probe = subprocess.run(["openssl", "pkcs8", "-inform", "DER", "-passin", "pass:nope", "-out", os.devnull],
                               input=der, capture_output=True)
        self.assertNotEqual(probe.returncode, 0)

        rc, out, _ = self.keys("list")
        self.assertEqual(rc, 0)
        self.assertIn("\\\\.\\Quillor Software CSP\\one\n    Тестов Тест на период с ", out)
        self.assertIn("\\\\.\\Quillor Software CSP\\two\n    no certificate in the container", out)
        self.assertIn("key: \\\\.\\Quillor Software CSP\\two (type 80)", out)

        self.assertEqual(self.keys("remove", "two")[0], 0)
        rc, out, _ = self.keys("list")
        self.assertNotIn("\\two", out)
        self.assertNotIn("key: ", out)  # its store certificate went with it
        self.assertEqual(self.keys("providers")[1].split("\t")[:2], ["80", "Quillor Software CSP"])

    def test_refusals(self):
        self.assertEqual(self.imp("one")[0], 0)
        cases = [
            (self.imp("one"), "a container named \"one\" already exists"),
            (self.imp("x", env=dict(self.env, P12="wrong")), "wrong PKCS #12 password"),
            (self.imp("x", "--provider", "Nope"), "unknown provider \"Nope\""),
            (self.imp("../escape"), "cannot be a container name"),
            (self.keys("remove", "absent"), "no container \"absent\""),
        ]
        for (rc, _, err), text in cases:
            self.assertEqual(rc, 1, err)
            self.assertIn(text, err)
        self.assertFalse(os.path.exists(os.path.join(self.data, "keys", "escape")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "keys", "Quillor Software CSP", "x")))

    def test_an_interrupted_import_leaves_nothing_behind(self):
        # A file size limit of 0 kills the tool (SIGXFSZ) at its first write: a crash in the middle
        # of the import, after its folders exist and before any file is whole.
        def crash_on_first_write():
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

        folder = os.path.join(self.data, "keys", "Quillor Software CSP")
        store = os.path.join(self.data, "store", "MY")
        for place in ("container", "both"):
            with self.subTest(cert=place):
                name = "key-" + place
                rc, _, err = self.imp(name, "--cert", place, preexec_fn=crash_on_first_write)
                self.assertEqual(rc, -signal.SIGXFSZ, err)
                rc, out, _ = self.keys("list")
                self.assertEqual(rc, 0)
                self.assertNotIn("\\" + name, out)
                self.assertNotIn("key: ", out)

                rc, _, err = self.imp(name, "--cert", place)
                self.assertEqual(rc, 0, err)
                self.assertIn("\\" + name + "\n", self.keys("list")[1])
                # The crashed attempt's remains are gone.
                self.assertIn(name, os.listdir(folder))
                self.assertTrue(all(not n.startswith(".") for n in os.listdir(folder)), os.listdir(folder))
                if os.path.isdir(store):
                    self.assertTrue(all(not n.startswith(".") for n in os.listdir(store)), os.listdir(store))


if __name__ == "__main__":
    unittest.main()
