"""The daily update and security-package checks end to end: the headless agent against the address
and update service simulator."""

import hashlib
import io
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from harness import Agent, RecordingProxy, UpdateSim, make_tls_files, peer_certificate, write_ini

QUILLOR_BIN = os.environ.get("QUILLOR_BIN")


def fingerprint(der):
    return hashlib.sha256(der).hexdigest()


def pem_to_der(pem_path):
    out = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"], check=True, capture_output=True)
    return out.stdout


@unittest.skipUnless(QUILLOR_BIN, "the quillor executable was not built")
class UpdateChecks(unittest.TestCase):
    def setUp(self):
        self.sim = UpdateSim({})
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.cleanup()
        self.sim.close()

    def configure(self, version_code=0, package=None, version_mode="ok"):
        self.sim.configure({
            "pathloader": {"menu": "Zarvel", "paths": "http://base\t" + self.sim.base},
            "update": {
                "CheckVersionNew": {"mode": version_mode, "iErrCode": version_code, "strErrMsg": ""},
                "GetLastSSLPackage": package or {},
            },
        })

    def start(self, checkupdate=1):
        env = {"XDG_CONFIG_HOME": tempfile.mkdtemp(prefix="quillor-cfg-"), "no_proxy": "127.0.0.1",
               "http_proxy": "", "HTTP_PROXY": "", "HOME": tempfile.mkdtemp(prefix="quillor-home-")}
        self.agent = Agent(binary=QUILLOR_BIN, ini={"OPTIONS": {"checkupdate": str(checkupdate)}}, env=env,
                           start=False)
        write_ini(os.path.join(self.agent.exe_dir, "quillor.ini"),
                  {"PathLoader": {"PathLoaderURLType": "2", "PathLoaderURL": self.sim.base + "/scripts/PathLoaderSrv.dll"}})
        self.agent.start()
        return self.agent

    def test_first_request_of_the_day_runs_both_checks(self):
        self.configure()
        agent = self.start()
        first = agent.post("/GETCERTS", b"", tls=True)
        self.assertEqual(first.status, 500)  # served: no certificates here
        agent.wait_for_log("вы используете последнюю версию пакета безопасности")
        texts = agent.texts()
        start = next(i for i, t in enumerate(texts) if t.endswith("выполняется проверка обновления..."))
        self.assertRegex(texts[start], r"^#S\d+ выполняется проверка обновления\.\.\.$")
        self.assertEqual(texts[start + 1], "вы используете последнюю версию программного обеспечения")
        self.assertRegex(texts[start + 2], r"^#S\d+ выполняется проверка безопасности\.\.\.$")
        self.assertEqual(texts[start + 3], "вы используете последнюю версию пакета безопасности")
        agent.post("/GETCERTS", b"", tls=False)
        self.assertEqual(self.sim.operations(), ["GetDllPathAndMenu", "CheckVersionNew", "GetLastSSLPackage"])

    def test_failing_program_check_blocks_until_a_check_succeeds(self):
        self.configure(version_mode="http:503")
        agent = self.start()
        for _ in range(2):
            r = agent.post("/GETCERTS", b"")
            self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(self.sim.operations().count("CheckVersionNew"), 2)
        self.assertNotIn("GetLastSSLPackage", self.sim.operations())
        self.assertIn("в процессе обновления возникла ошибка или обновление было прервано пользователем", agent.texts())
        self.configure()
        r = agent.post("/GETCERTS", b"")
        self.assertEqual(r.status, 500)
        self.assertEqual(self.sim.operations().count("CheckVersionNew"), 3)
        self.assertEqual(self.sim.operations().count("GetLastSSLPackage"), 1)

    def test_security_check_runs_once_a_day_without_the_program_check(self):
        self.configure()
        agent = self.start(checkupdate=0)
        agent.post("/GETCERTS", b"")
        agent.post("/GETCERTS", b"")
        self.assertEqual(self.sim.operations(), ["GetDllPathAndMenu", "GetLastSSLPackage"])

    def test_new_package_is_presented_to_new_connections(self):
        fresh = os.path.join(self.sim.dir, "fresh")
        make_tls_files(fresh, cn="127.0.0.1")
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as z:
            for name in ("hostcert.cer", "hostcertinter.cer", "hostkey.pem"):
                z.write(os.path.join(fresh, name), name)
            z.writestr("readme.txt", "not extracted")
            z.writestr("../escape.pem", "never written")
        package = os.path.join(self.sim.dir, "package.zip")
        with open(package, "wb") as f:
            f.write(buffer.getvalue())
        self.configure(package={"package_file": package})
        agent = self.start(checkupdate=0)
        old = fingerprint(peer_certificate(agent.https_port))
        self.assertEqual(old, fingerprint(pem_to_der(os.path.join(agent.exe_dir, "hostcert.cer"))))
        with agent.connect(tls=True) as kept:  # opened before the update: keeps working
            agent.post("/GETCERTS", b"")
            agent.wait_for_log("обновлен пакет безопасности")
            self.assertEqual(fingerprint(peer_certificate(agent.https_port)), fingerprint(pem_to_der(os.path.join(fresh, "hostcert.cer"))))
            self.assertEqual(kept.request("POST", "/GETCERTS").status, 500)
        self.assertEqual(agent.post("/GETCERTS", b"", tls=True).status, 500)
        self.assertFalse(os.path.exists(os.path.join(agent.exe_dir, "readme.txt")))
        self.assertFalse(os.path.exists(os.path.join(agent.root, "escape.pem")))

    def test_a_hanging_service_holds_neither_other_requests_nor_the_stop(self):
        # The address service takes the request and never answers.
        self.sim.configure({"pathloader": {"mode": "stall"}})
        agent = self.start()
        first = threading.Thread(target=lambda: self.post_quietly(agent, "/GETCERTS"), daemon=True)
        first.start()
        self.wait_until(lambda: "GetDllPathAndMenu" in self.sim.operations())
        # A request that never reaches the daily gate is answered, and its line logged, while the
        # check waits for the service.
        answers = []
        other = threading.Thread(target=lambda: answers.append(self.post_quietly(agent, "/GETCERTS", "GET")),
                                 daemon=True)
        other.start()
        other.join(timeout=20)
        self.assertEqual([a.status for a in answers if a], [500])
        agent.wait_for_log("передана неверная команда", timeout=5)
        # Nor does the check hold the stop: the agent ends while the service still says nothing.
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=20), 0)
        first.join(timeout=20)

    @staticmethod
    def post_quietly(agent, path, method="POST"):
        try:
            return agent.post(path, b"", method=method)
        except OSError:
            return None

    @staticmethod
    def wait_until(condition, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise TimeoutError("condition not reached")
            time.sleep(0.05)


@unittest.skipUnless(QUILLOR_BIN, "the quillor executable was not built")
class NoAddressService(unittest.TestCase):
    """A fresh install names no address-service host: no check, no dialog, no traffic, and every
    request is served. Any request the agent sent would pass through the recording proxy."""

    SKIPPED = "адрес сервиса обновлений не задан: проверка обновлений и пакета безопасности не выполняется"

    def setUp(self):
        self.proxy = RecordingProxy()
        self.env = {"http_proxy": self.proxy.url, "HTTP_PROXY": self.proxy.url, "https_proxy": self.proxy.url,
                    "HTTPS_PROXY": self.proxy.url, "no_proxy": "", "NO_PROXY": "",
                    "HOME": tempfile.mkdtemp(prefix="quillor-home-")}

    def tearDown(self):
        self.proxy.close()

    def test_requests_are_served_without_checks_or_traffic(self):
        for checkupdate in ("1", "0"):
            with self.subTest(checkupdate=checkupdate):
                with Agent(binary=QUILLOR_BIN, ini={"OPTIONS": {"checkupdate": checkupdate}}, env=self.env) as agent:
                    for tls in (True, False):
                        r = agent.post("/GETCERTS", b"", tls=tls)
                        # Served: this agent has no certificates (an unserved request is an empty 200).
                        self.assertEqual(r.status, 500)
                        self.assertTrue(r.body)
                    self.assertEqual([m for m in agent.messages() if m[1] == self.SKIPPED], [("warn", self.SKIPPED)])
                    self.assertFalse([t for t in agent.texts() if "выполняется проверка" in t])
        self.assertEqual(self.proxy.requests, [])

    def test_a_named_host_is_asked_as_before(self):
        # The proxy does see what the agent sends once an operator names a host.
        with Agent(binary=QUILLOR_BIN, ini={"OPTIONS": {"checkupdate": "0"}}, env=self.env, start=False) as agent:
            write_ini(os.path.join(agent.exe_dir, "quillor.ini"), {"PathLoader": {"DefaultHosts": "updates.invalid"}})
            agent.start()
            self.assertEqual(agent.post("/GETCERTS", b"").status, 500)
            self.assertIn(("POST", "http://updates.invalid/scripts/PathLoaderSrv.dll/soap/IPathLoaderSrv"),
                          self.proxy.requests)
            self.assertNotIn(self.SKIPPED, agent.texts())


if __name__ == "__main__":
    unittest.main()
