"""No secret in any log: a container password and a proxy password never appear in the log lines
(standard error of the headless agent, which carries the log window's lines), the daily file or
any other file the agent writes, whatever fails."""

import os
import subprocess
import tempfile
import unittest

from harness import SEP, Agent, ClosedPort, cryptoservice_fixture, cryptoservice_settings, serve_cryptoservice

BIN = os.environ.get("QUILLOR_BIN")

PASSWORD = "Тайна-Пароль-5521"
PROXY_PASSWORD = "proxy-secret-8817"


def params(**values):
    return SEP.join("%s=%s" % kv for kv in values.items()).encode("utf-8")


def forms(secret):
    """The secret as bytes in every encoding a log or file could hold it."""
    result = {secret.encode("utf-8"), secret.encode("utf-16-le")}
    try:
        result.add(secret.encode("cp1251"))
    except UnicodeEncodeError:
        pass
    return result


@unittest.skipUnless(BIN, "needs the agent (QUILLOR_BIN)")
class NoSecretInLogs(unittest.TestCase):
    def test_failing_requests_leave_no_password_anywhere(self):
        tmp = tempfile.mkdtemp(prefix="quillor-secrets-")
        keys, identifier = cryptoservice_fixture(
            tmp, [{"name": "k", "password": "the-right-one", "subject": {"2.5.4.3": "Секретов Тест"}}])
        sim, cs_port = serve_cryptoservice(keys)
        proxy = ClosedPort()  # a proxy that refuses
        self.addCleanup(proxy.close)
        ini = {"LOGS": {"debugmode": "1"}, "OPTIONS": {"checkupdate": "0"},
               "SimpleSignVerify": cryptoservice_settings(cs_port),
               "Proxy": {"proxy": "127.0.0.1:%d" % proxy.port, "user": "u", "password": PROXY_PASSWORD}}
        try:
            with Agent(binary=BIN, ini=ini) as agent:
                requests = [
                    # Wrong password at CryptoService, over both ports.
                    ("/SIGNSTRING", params(IDCERT=identifier, PASSWORD=PASSWORD, STRING="данные", TIMESTAMP="")),
                    ("/SIGNSTRINGARRAY", params(IDCERT=identifier, PASSWORD=PASSWORD, STRING="a@!@!@!b",
                                                TIMESTAMP="")),
                    # No such certificate; an unreadable time; no data; a password with odd bytes.
                    ("/SIGNSTRING", params(IDCERT="nope", PASSWORD=PASSWORD, STRING="x", TIMESTAMP="")),
                    ("/SIGNSTRING", params(IDCERT=identifier, PASSWORD=PASSWORD, STRING="x", TIMESTAMP="1.5")),
                    ("/SIGNSTRING", params(IDCERT=identifier, PASSWORD=PASSWORD, STRING="", TIMESTAMP="")),
                    ("/SIGNFILEARRAY", params(IDCERT=identifier, PASSWORD=PASSWORD, STRING="!!notbase64",
                                              TIMESTAMP="")),
                    ("/SIGNSTRING", ("IDCERT=%s%sPASSWORD=%s\"\\\x01%sSTRING=y" % (
                        identifier, SEP, PASSWORD, SEP)).encode("utf-8")),
                ]
                for tls in (False, True):
                    for path, body in requests:
                        r = agent.post(path, body, tls=tls)
                        self.assertEqual(r.status, 500, (path, r.body))
                        self.assertNotIn(PASSWORD.encode("utf-8"), r.body)
                # CryptoService gone: the connection failure with the password in hand.
                sim.terminate()
                sim.wait()
                r = agent.post("/SIGNSTRING", requests[0][1])
                self.assertEqual(r.status, 500)
                errors = [m for k, m in agent.messages() if k == "error"]
                self.assertGreaterEqual(len(errors), 2 * len(requests))
                stderr = "\n".join(agent.lines).encode("utf-8")
                agent.stop()
                written = {}
                for folder in (agent.exe_dir, agent.cwd, agent.data_home, agent.run_dir):
                    for base, _, files in os.walk(folder):
                        for name in files:
                            path = os.path.join(base, name)
                            if name.endswith(".ini"):
                                continue  # the settings we wrote hold the proxy password by design
                            with open(path, "rb") as f:
                                written[path] = f.read()
                self.assertTrue(any("Logs" in p for p in written), "no daily log file was written")
                for secret in (PASSWORD, PROXY_PASSWORD):
                    for form in forms(secret):
                        self.assertNotIn(form, stderr, secret)
                        for path, content in written.items():
                            self.assertNotIn(form, content, "%s in %s" % (secret, path))
        finally:
            if sim.poll() is None:
                sim.terminate()
                sim.wait()
            sim.stdout.close()
            subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    unittest.main()
