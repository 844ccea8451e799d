"""Which pages reach the keys: a page of an origin the operator has not listed used to get a
signature like any other. Headless it is refused with 403 on the header (before 100 Continue,
before its body); in a desktop session the person is asked once per origin (here a stand-in person
of the test agent), and the answer is remembered in a file of the user's."""

import base64
import json
import os
import socket
import stat
import subprocess
import tempfile
import threading
import unittest

from harness import SEP, Agent, cryptoservice_fixture, serve_cryptoservice

BIN = os.environ.get("QUILLOR_BIN")
ANSWERS = os.path.join("Zarvel", "Quillor", "origins.txt")


def params(**values):
    return SEP.join("%s=%s" % kv for kv in values.items()).encode("utf-8")


def raw_head(port, head):
    """Sends a request header alone and returns the first bytes answered (up to the blank line)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data


@unittest.skipUnless(BIN, "needs the agent (QUILLOR_BIN)")
class SignatureForAnUnlistedPage(unittest.TestCase):
    def check_signatures(self, cs_port, listed, body):
        ini = {"OPTIONS": {"checkupdate": "0", "allowedorigins": listed},
               "SimpleSignVerify": {"CryptoPort": cs_port}}
        with Agent(binary=BIN, ini=ini) as agent:
            evil = agent.post("/SIGNSTRING", body, headers=[("Origin", "https://evil.example")])
            self.assertEqual(evil.status, 403, evil.body[:200])
            self.assertEqual(evil.body, b"")
            self.assertIsNone(evil.header("access-control-allow-origin"))
            # A listed page, and a local program (no Origin), are served.
            for headers in ([[("Origin", listed)]] if listed else []) + [[]]:
                r = agent.post("/SIGNSTRING", body, headers=headers)
                self.assertEqual(r.status, 200, r.body[:200])
                signature = json.loads(r.body)["SignatureInfo"]["SignatureBase64"]
                self.assertTrue(base64.b64decode(signature.split("!!!")[1]))
                if headers:
                    self.assertEqual(r.header("access-control-allow-origin"), listed)
                    self.assertEqual(r.header("vary"), "Origin")
            self.assertTrue(any("evil.example" in m for k, m in agent.messages() if k == "warn"), agent.lines)

    def test_headless_signs_for_listed_pages_and_local_programs_only(self):
        tmp = tempfile.mkdtemp(prefix="quillor-origins-")
        keys, identifier = cryptoservice_fixture(
            tmp, [{"name": "k", "password": "pw", "subject": {"2.5.4.3": "Тест Источников"}}])
        sim, cs_port = serve_cryptoservice(keys)
        body = params(IDCERT=identifier, PASSWORD="pw", STRING="данные", TIMESTAMP="")
        try:
            # As shipped (nothing listed) any page used to get a signature.
            for listed in ("", "https://trade.example"):
                with self.subTest(allowedorigins=listed):
                    self.check_signatures(cs_port, listed, body)
        finally:
            sim.terminate()
            sim.wait()
            sim.stdout.close()
            subprocess.run(["rm", "-rf", tmp])


class RefusedOnTheHeader(unittest.TestCase):
    def test_no_continue_and_no_body_for_a_refused_page(self):
        with Agent(ini={"OPTIONS": {"checkupdate": "0", "allowedorigins": "https://trade.example"}}) as agent:
            head = ("POST /GETCERTS HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 536870912\r\n")
            # With Expect the answer is the refusal, not "100 Continue"; without it the refusal
            # comes while the body has not been sent at all.
            for extra in ("Expect: 100-continue\r\n", ""):
                answer = raw_head(agent.http_port, (head + extra + "\r\n").encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)


class DesktopAsksOnce(unittest.TestCase):
    def agent(self, answer, release=None, data_home=None):
        env = {"QUILLOR_TEST_ORIGIN_ANSWER": answer}
        if release:
            env["QUILLOR_TEST_ORIGIN_RELEASE"] = release
        agent = Agent(ini={"OPTIONS": {"checkupdate": "0", "allowedorigins": "https://trade.example"}},
                      env=env, start=False)
        if data_home:
            agent.env["XDG_DATA_HOME"] = data_home
        self.addCleanup(agent.cleanup)
        agent.start()
        return agent

    def asked(self, agent):
        return [m for m in agent.texts() if m.startswith("test: asked ")]

    def test_concurrent_requests_of_one_page_wait_for_one_answer_which_is_remembered(self):
        release = os.path.join(tempfile.mkdtemp(prefix="quillor-release-"), "answer")
        agent = self.agent("allow", release)
        shop = [("Origin", "https://shop.example")]
        results = []

        def send():
            results.append(agent.post("/GETCERTS", b"", headers=shop))

        threads = [threading.Thread(target=send) for _ in range(3)]
        for t in threads:
            t.start()
        agent.wait_for_log("test: asked https://shop.example main=1")
        # Listed pages and local programs are served meanwhile, without a question.
        self.assertEqual(agent.post("/GETCERTS", b"", headers=[("Origin", "https://trade.example")]).status, 200)
        self.assertEqual(agent.post("/GETCERTS", b"").status, 200)
        self.assertEqual(results, [])
        open(release, "w").close()
        for t in threads:
            t.join(60)
        self.assertEqual([r.status for r in results], [200, 200, 200])
        for r in results:
            self.assertEqual(r.header("access-control-allow-origin"), "https://shop.example")
        self.assertEqual(agent.post("/GETCERTS", b"", headers=shop).status, 200)
        self.assertEqual(self.asked(agent), ["test: asked https://shop.example main=1"])
        answers = os.path.join(agent.data_home, ANSWERS)
        self.assertEqual(stat.S_IMODE(os.stat(answers).st_mode), 0o600)
        with open(answers, encoding="utf-8") as f:
            self.assertEqual(f.read(), "allow https://shop.example\n")
        agent.stop()

        # The next run remembers: the person, who would now deny, is not asked.
        again = self.agent("deny", data_home=agent.data_home)
        self.assertEqual(again.post("/GETCERTS", b"", headers=shop).status, 200)
        denied = again.post("/GETCERTS", b"", headers=[("Origin", "https://evil.example")])
        self.assertEqual(denied.status, 403)
        self.assertEqual(again.post("/GETCERTS", b"", headers=[("Origin", "https://evil.example")]).status, 403)
        self.assertEqual(self.asked(again), ["test: asked https://evil.example main=1"])


if __name__ == "__main__":
    unittest.main()
