#!/usr/bin/env python3
"""The Debian package as a person meets it.

Run as root (apt needs it); the person is the unprivileged user "nobody" with a fresh home folder.
1. cpack makes the .deb of this build folder; apt-get installs it with its dependencies.
2. The installed headless agent starts in the empty home folder (as the autostart entry and the
   user unit start it): no settings file, no TLS files. It makes its TLS files, GETCERTS and
   SIGNSTRING with a key the installed key tool imported are served at once, and no update
   traffic happens: every HTTP request the agent sent would reach a recording proxy.
3. `quillor-keys trust`, then chromium (headless, no certificate-error switch) on a page of
   another origin listed in allowedorigins lists the certificates and signs over HTTPS;
   `quillor-keys untrust`, and the same page fails on HTTPS with a certificate error.
4. apt-get purge removes the package; every file of the user is still there.

Exit status 77 (skipped) when not root or without apt. Environment: QUILLOR_BUILD_DIR,
QUILLOR_SOURCE_DIR, QUILLOR_PLAYWRIGHT_DIR, QUILLOR_NODE, QUILLOR_VERSION.
"""

import base64
import datetime
import fcntl
import json
import os
import pwd
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ.get("QUILLOR_SOURCE_DIR") or os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))

from harness import SEP, STARTED, RecordingProxy, cms_verify, free_port  # noqa: E402

SKIP = 77
USER = "nobody"
PROVIDER = "Quillor Software CSP"
CONTAINER = "my-key"
PASSWORD = "container-pass"
SKIPPED_CHECKS = "адрес сервиса обновлений не задан: проверка обновлений и пакета безопасности не выполняется"
INSTALLED = ["/usr/bin/quillor", "/usr/bin/quillor-headless", "/usr/bin/quillor-keys",
             "/usr/share/applications/quillor.desktop", "/etc/xdg/autostart/quillor.desktop",
             "/usr/lib/systemd/user/quillor-headless.service",
             "/usr/share/icons/hicolor/scalable/apps/quillor.svg",
             "/usr/share/icons/hicolor/48x48/apps/quillor.png",
             "/usr/share/icons/hicolor/256x256/apps/quillor.png"]


def log(text):
    print(text, flush=True)


class Person:
    """The user "nobody" with a fresh home folder; runs programs as that user."""

    def __init__(self, root, proxy_url):
        entry = pwd.getpwnam(USER)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "run")
        for folder in (self.home, self.runtime):
            os.makedirs(folder, mode=0o700)
            os.chown(folder, self.uid, self.gid)
        # What a login session gives: HOME and a runtime folder, no XDG folders set, no display.
        self.env = {"HOME": self.home, "USER": USER, "LOGNAME": USER, "PATH": "/usr/bin:/bin",
                    "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "XDG_RUNTIME_DIR": self.runtime,
                    "http_proxy": proxy_url, "HTTP_PROXY": proxy_url, "https_proxy": proxy_url,
                    "HTTPS_PROXY": proxy_url, "no_proxy": "", "NO_PROXY": ""}

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def popen(self, args, **kwargs):
        env = dict(self.env, **kwargs.pop("env", {}))
        return subprocess.Popen(args, user=self.uid, group=self.gid, extra_groups=[], env=env,
                                cwd=kwargs.pop("cwd", self.home), **kwargs)

    def run(self, args, env=None, timeout=300):
        proc = self.popen(args, env=env or {}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def give(self, path, data, mode=0o600):
        """A file of the user's (its folders made the user's too, 0700)."""
        folder = os.path.dirname(path)
        missing = []
        while not os.path.isdir(folder):
            missing.append(folder)
            folder = os.path.dirname(folder)
        for folder in reversed(missing):
            os.mkdir(folder, 0o700)
            os.chown(folder, self.uid, self.gid)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        os.chown(path, self.uid, self.gid)


# The system's python: the one running this test may live where the person cannot read.
PERSON_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# One POST made by a process of the person, answered as JSON on standard output.
POST_AS_PERSON = r"""
import base64, json, ssl, sys, urllib.error, urllib.request
r = json.loads(sys.argv[1])
headers = {"Content-Type": "application/x-www-form-urlencoded"}
if r["origin"]:
    headers["Origin"] = r["origin"]
request = urllib.request.Request(r["url"], data=base64.b64decode(r["body"]), method="POST", headers=headers)
context = ssl.create_default_context(cafile=r["ca"]) if r["url"].startswith("https:") else None
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context))
try:
    with opener.open(request, timeout=120) as response:
        status, body = response.status, response.read()
except urllib.error.HTTPError as e:
    status, body = e.code, e.read()
print(json.dumps({"status": status, "body": base64.b64encode(body).decode()}))
"""


class InstalledAgent:
    """The installed headless agent run by the person in the home folder on free ports."""

    def __init__(self, person):
        self.person = person
        self.http_port, self.https_port = free_port(), free_port()
        while self.https_port == self.http_port:
            self.https_port = free_port()
        self.lines = []
        # As the installed user unit starts it (its ExecStart, in the home folder), on free ports.
        with open("/usr/lib/systemd/user/quillor-headless.service", encoding="utf-8") as f:
            command = [line.split("=", 1)[1].split() for line in f if line.startswith("ExecStart=")][0]
        self.proc = person.popen([*command, "--http-port", str(self.http_port), "--https-port", str(self.https_port)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(STARTED)

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(text in line for line in self.lines):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("no log line %r:\n%s" % (text, "\n".join(self.lines)))
                self._cond.wait(0.2)

    def post(self, path, body, tls=False, ca=None, origin=None):
        """Sent by a process of the person: the agent serves its own user's processes only."""
        scheme, port = ("https", self.https_port) if tls else ("http", self.http_port)
        request = {"url": "%s://127.0.0.1:%d%s" % (scheme, port, path), "ca": ca, "origin": origin,
                   "body": base64.b64encode(body).decode()}
        code, out, err = self.person.run([PERSON_PYTHON, "-c", POST_AS_PERSON, json.dumps(request)])
        if code != 0:
            raise AssertionError("the person's request failed: " + err)
        answer = json.loads(out)
        return answer["status"], base64.b64decode(answer["body"])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=60)
        self.proc.stderr.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def make_p12(folder):
    """A self-signed P-256 certificate with its key as PKCS #12 (password p12); returns the paths
    of the PKCS #12 file and of the certificate."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.serialization import pkcs12
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "Пакетов Тест")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    p12 = pkcs12.serialize_key_and_certificates(b"me", key, cert, None, serialization.BestAvailableEncryption(b"p12"))
    cert_path = os.path.join(folder, "me.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return p12, cert_path


def serve_page(folder):
    """The test page and the client module from their own web server: another origin."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(SOURCE, "web", "quillor.js"), folder)
    shutil.copy(os.path.join(SOURCE, "tests", "package", "page.html"), folder)
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                "http://127.0.0.1:%d/page.html" % port, timeout=2).close()
            return proc, "http://127.0.0.1:%d" % port
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("the page's web server did not start")
            time.sleep(0.1)


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", *args], env=env,
                          capture_output=True, text=True, timeout=900)


class Package(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quillor-package-")
        os.chmod(self.root, 0o755)
        self.installed = False
        self.agent = None
        self.page = None
        self.proxy = RecordingProxy()

    def tearDown(self):
        if self.agent:
            self.agent.kill()
        if self.page and self.page.poll() is None:
            self.page.terminate()
            self.page.wait()
        self.proxy.close()
        if self.installed:
            apt("purge", "quillor")
        shutil.rmtree(self.root, ignore_errors=True)

    def make_deb(self):
        out = os.path.join(self.root, "deb")
        made = subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=os.environ["QUILLOR_BUILD_DIR"],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        debs = [name for name in os.listdir(out) if name.startswith("quillor_") and name.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        self.assertTrue(debs[0].startswith("quillor_%s_" % os.environ["QUILLOR_VERSION"]), debs[0])
        return os.path.join(out, debs[0])

    def install(self, deb):
        # apt reads the file as its own unprivileged user: it must be able to.
        os.chmod(os.path.dirname(deb), 0o755)
        os.chmod(deb, 0o644)
        self.installed = True
        done = apt("install", "--no-install-recommends", deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}|${Depends}", "quillor"],
                                capture_output=True, text=True)
        state, depends = status.stdout.split("|", 1)
        self.assertEqual(state, "install ok installed")
        for needed in ("libnss3-tools", "libqt6widgets6", "libssl3", "libcurl4"):
            self.assertIn(needed, depends)
        for path in INSTALLED:
            self.assertTrue(os.path.exists(path), path)

    def browser(self, person, page_origin, agent, text, password):
        """The page in chromium as the person; returns (the page's result, failed requests)."""
        profile = person.path("chromium-profile-%d" % time.monotonic_ns())
        # The checkout and the build folder may be closed to the person (a private temporary
        # folder): the script and playwright-core go to a folder the person can read.
        tools = os.path.join(self.root, "browser-tools")
        if not os.path.isdir(tools):
            shutil.copytree(os.environ["QUILLOR_PLAYWRIGHT_DIR"], os.path.join(tools, "node"), symlinks=True)
            # The script imports ../web/chromium.mjs: the copies keep the layout of tests/.
            for script in (("package", "browser_check.mjs"), ("web", "chromium.mjs")):
                os.makedirs(os.path.join(tools, script[0]), exist_ok=True)
                shutil.copy(os.path.join(SOURCE, "tests", *script), os.path.join(tools, *script))
            for folder, _, _ in os.walk(tools):
                os.chmod(folder, 0o755)
        code, out, err = person.run(
            [os.environ.get("QUILLOR_NODE") or "node", os.path.join(tools, "package", "browser_check.mjs")],
            env={"QUILLOR_PLAYWRIGHT_DIR": os.path.join(tools, "node"), "PROFILE": profile,
                 "PAGE_URL": "%s/page.html?https=%d" % (page_origin, agent.https_port),
                 "PASSWORD": password, "TEXT": text,
                 # The browser's own traffic is not the agent's: it does not go to the recorder.
                 "http_proxy": "", "HTTP_PROXY": "", "https_proxy": "", "HTTPS_PROXY": ""})
        self.assertEqual(code, 0, out + err)
        line = json.loads(out.strip().splitlines()[-1])
        return line["result"], line["failed"]

    def test_install_first_start_trust_and_remove(self):
        if not shutil.which("cpack"):
            self.skipTest("cpack is missing")
        log("making the package")
        deb = self.make_deb()
        log("installing " + os.path.basename(deb))
        self.install(deb)
        for program in ("quillor", "quillor-headless", "quillor-keys"):
            version = subprocess.run(["/usr/bin/" + program, "--version"], capture_output=True, text=True)
            self.assertEqual(version.stdout, "%s %s\n" % (program, os.environ["QUILLOR_VERSION"]))
        self.assertIn("Usage: quillor-headless", subprocess.run(["/usr/bin/quillor-headless", "--help"],
                                                                capture_output=True, text=True).stdout)

        person = Person(self.root, self.proxy.url)
        p12, cert = make_p12(self.root)
        person.give(person.path("me.p12"), p12)
        code, out, err = person.run(["/usr/bin/quillor-keys", "import", person.path("me.p12"), CONTAINER,
                                     "--p12-pass-env", "P12", "--container-pass-env", "CPASS"],
                                    env={"P12": "p12", "CPASS": PASSWORD})
        self.assertEqual(code, 0, out + err)

        # The first start in the home folder: no settings file, no TLS files.
        log("first start of the installed agent")
        self.agent = agent = InstalledAgent(person)
        data = person.path(".local", "share", "Zarvel", "Quillor")
        ca = os.path.join(data, "hostcertinter.cer")
        for name in ("hostcert.cer", "hostcertinter.cer", "hostkey.pem"):
            info = os.stat(os.path.join(data, name))
            self.assertEqual((info.st_uid, info.st_mode & 0o777), (person.uid, 0o600), name)
        status, body = agent.post("/GETCERTS", b"", tls=True, ca=ca)
        self.assertEqual(status, 200, body)
        ident = "\\\\.\\%s\\%s" % (PROVIDER, CONTAINER)
        self.assertEqual([c["CertificateID"] for c in json.loads(body)["CertificateList"]], [ident])
        text = "Payment order 17"
        status, body = agent.post("/SIGNSTRING", SEP.join(["IDCERT=" + ident, "PASSWORD=" + PASSWORD,
                                                           "STRING=" + text, "TIMESTAMP="]).encode())
        self.assertEqual(status, 200, body)
        signature = json.loads(body)["SignatureInfo"]["SignatureBase64"]
        self.assertTrue(signature.startswith("80!!!"), signature[:20])
        ok, why = cms_verify(base64.b64decode(signature[5:]), text.encode(), self.root, ca=cert)
        self.assertTrue(ok, why)
        # An error line goes to the user's state folder: /usr/bin is not the user's to write.
        status, body = agent.post("/SIGNSTRING", SEP.join(["IDCERT=" + ident, "PASSWORD=wrong",
                                                           "STRING=" + text, "TIMESTAMP="]).encode())
        self.assertEqual(status, 500, body)
        logs = person.path(".local", "state", "Zarvel", "Quillor", "Logs")
        self.assertTrue(os.listdir(logs))
        self.assertFalse(os.path.exists("/usr/bin/Logs"))
        self.assertEqual(agent.stop(), 0)
        # No update check ran: one amber line, and not one request reached the proxy.
        self.assertEqual(len([line for line in agent.lines if SKIPPED_CHECKS in line and "[warn]" in line]), 1,
                         agent.lines)
        self.assertFalse([line for line in agent.lines if "выполняется проверка" in line], agent.lines)
        self.assertEqual(self.proxy.requests, [])

        # The person's settings: the page's origin may use the agent.
        self.page, origin = serve_page(os.path.join(self.root, "page"))
        person.give(person.path(".config", "Zarvel", "Quillor", "quillor.ini"),
                    ("[OPTIONS]\nallowedorigins=%s\n" % origin).encode())
        log("quillor-keys trust")
        code, out, err = person.run(["/usr/bin/quillor-keys", "trust"])
        self.assertEqual(code, 0, out + err)
        self.assertIn("Chromium and Chrome [%s]: trusted now (certificate database created)"
                      % person.path(".pki", "nssdb"), out)
        self.agent = agent = InstalledAgent(person)
        log("chromium on the page, trusted")
        result, failed = self.browser(person, origin, agent, text, PASSWORD)
        self.assertTrue(result["ok"], (result, failed))
        self.assertEqual(result["url"], "https://127.0.0.1:%d" % agent.https_port)
        self.assertEqual(result["certificates"], [ident])
        ok, why = cms_verify(base64.b64decode(result["base64"]), text.encode(), self.root, ca=cert)
        self.assertTrue(ok, why)

        code, out, err = person.run(["/usr/bin/quillor-keys", "untrust"])
        self.assertEqual(code, 0, out + err)
        self.assertIn("Chromium and Chrome [%s]: no longer trusted" % person.path(".pki", "nssdb"), out)
        log("chromium on the page, no longer trusted")
        result, failed = self.browser(person, origin, agent, text, PASSWORD)
        self.assertFalse(result["ok"], result)
        self.assertEqual(result["code"], "agent-not-running", result)
        https = [f for f in failed if f["url"].startswith("https://127.0.0.1:%d/" % agent.https_port)]
        self.assertTrue(https and all(f["error"] == "net::ERR_CERT_AUTHORITY_INVALID" for f in https), failed)
        # The agent itself still answers on HTTPS: only the browser's trust is gone.
        self.assertEqual(agent.post("/GETCERTS", b"", tls=True, ca=ca, origin=origin)[0], 200)
        self.assertEqual(agent.stop(), 0)
        self.agent = None
        self.assertEqual(self.proxy.requests, [])

        # Removing the package leaves the person's keys, settings, TLS files, logs and trust store.
        log("removing the package")
        kept = [os.path.join(data, "hostcert.cer"), os.path.join(data, "hostkey.pem"), ca,
                os.path.join(data, "keys", PROVIDER, CONTAINER),
                person.path(".config", "Zarvel", "Quillor", "quillor.ini"), logs,
                person.path(".pki", "nssdb", "cert9.db")]
        before = {path: os.stat(path).st_mtime_ns for path in kept}
        done = apt("purge", "quillor")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.installed = False
        for path in INSTALLED:
            self.assertFalse(os.path.exists(path), path)
        self.assertEqual({path: os.stat(path).st_mtime_ns for path in kept}, before)


def main():
    if os.geteuid() != 0:
        print("package test skipped: it installs with apt and needs root", flush=True)
        return SKIP
    for program in ("apt-get", "dpkg-query"):
        if not shutil.which(program):
            print("package test skipped: %s is missing" % program, flush=True)
            return SKIP
    # One run at a time on a machine: two would install and remove the same package.
    with open("/tmp/quillor-package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "quillor"], capture_output=True, text=True)
        if state.returncode == 0 and "installed" in state.stdout.split():
            print("package test skipped: a quillor package is installed here and is not replaced", flush=True)
            return SKIP
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
        return 0 if result.wasSuccessful() and not result.skipped else (SKIP if result.skipped else 1)


if __name__ == "__main__":
    sys.exit(main())
