"""What a page, a request or another user of the machine can do with the keys and files of this
user, against the real agent: wrong passwords slow further attempts on that key; request values
quoted into error texts are short and never markup; text the code page cannot hold is signed as
its replacements and told; a settings file another user can write is not read; what the agent
creates is the user's alone whatever the umask."""

import base64
import concurrent.futures
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import pkcs12

from harness import SEP, Agent, cms_verify, cryptoservice_fixture, cryptoservice_settings, serve_cryptoservice
from test_engine_commands import Pki, fqcn

BIN = os.environ.get("QUILLOR_BIN")
KEYS = os.environ.get("QUILLOR_KEYS")
SOFT = "Quillor Software CSP"


def params(**values):
    return SEP.join("%s=%s" % kv for kv in values.items()).encode("utf-8")


@unittest.skipUnless(BIN and KEYS, "needs the agent and the key tool")
class KeysOfOneUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quillor-security-it-")
        keys, cls.cs_id = cryptoservice_fixture(cls.tmp, [
            {"name": "cs1", "password": "cs-pass", "subject": {"2.5.4.3": "Сидоров Сидор"}}])
        cls.sim, port = serve_cryptoservice(keys)
        cls.agent = Agent(binary=BIN, start=False,
                          ini={"OPTIONS": {"checkupdate": "0"},
                               "SimpleSignVerify": cryptoservice_settings(port, 10)})
        pki = Pki()
        for name, password in (("pin-key", "1234"), ("other", "x"), ("burst", "5678")):
            key, cert = pki.issue([("2.5.4.3", "Holder " + name)])
            p12 = os.path.join(cls.tmp, name + ".p12")
            with open(p12, "wb") as f:
                f.write(pkcs12.serialize_key_and_certificates(
                    b"x", key, cert, None, serialization.BestAvailableEncryption(b"p12")))
            env = dict(os.environ, XDG_DATA_HOME=cls.agent.data_home, P12="p12", CPASS=password)
            subprocess.run([KEYS, "import", p12, name, "--p12-pass-env", "P12", "--container-pass-env", "CPASS"],
                           check=True, env=env, capture_output=True)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        cls.sim.terminate()
        cls.sim.wait(timeout=30)
        cls.sim.stdout.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sign(self, ident, password, string="Платёж", **extra):
        r = self.agent.post("/SIGNSTRING", params(IDCERT=ident, PASSWORD=password, STRING=string, **extra))
        return r.status, r.body.decode("utf-8")

    def warnings(self, text):
        return [m for k, m in self.agent.messages() if k == "warn" and text in m]

    def recent(self):
        """The last log lines, each cut short, for a failure's message."""
        return [m[:300] for m in self.agent.texts()[-10:]]

    def test_wrong_passwords_slow_further_attempts_on_that_key_only(self):
        key = fqcn(SOFT, "pin-key")
        for attempt in (1, 2):
            status, body = self.sign(key, "000%d" % attempt)
            self.assertEqual((status, body), (500, "ошибка при выработке ЭЦП (неверный pin-код.)"))
            told = self.warnings('неверный пароль к ключу "%s" (неудачных попыток подряд: %d)' % (key, attempt))
            self.assertEqual(len(told), 1, self.recent())
            self.assertIn("следующая попытка с этим ключом не раньше чем через %d с" % attempt, told[0])
        # Another key is not held up by them.
        self.assertEqual(self.sign(fqcn(SOFT, "other"), "x")[0], 200)
        self.assertEqual(self.warnings('с ключом "%s"' % fqcn(SOFT, "other")), [])
        # The right password still has to wait its turn; then it signs and the count starts again.
        waits = len(self.warnings('с перед попыткой с ключом "%s"' % key))
        status, body = self.sign(key, "1234")
        self.assertEqual(status, 200, body)
        self.assertEqual(len(self.warnings('с перед попыткой с ключом "%s"' % key)), waits + 1, self.recent())
        self.assertEqual(self.sign(key, "9999")[0], 500)
        self.assertEqual(len(self.warnings('"%s" (неудачных попыток подряд: 1)' % key)), 2)

    def test_a_burst_of_wrong_pins_gets_few_tries(self):
        key = fqcn(SOFT, "burst")
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            answers = list(pool.map(lambda pin: self.sign(key, "%04d" % pin), range(10)))
        tried = [body for status, body in answers if "неверный pin-код" in body]
        refused = [body for status, body in answers if "уже ожидает своей очереди" in body]
        self.assertEqual(len(tried) + len(refused), 10, [a[1][:200] for a in answers])
        # Ten requests at once: the first fails, one more waits its second and fails too, the
        # rest are turned away at once instead of each taking a thread for a minute.
        self.assertLessEqual(len(tried), 3, answers)

    def test_a_wrong_cryptoservice_password_counts_too(self):
        status, body = self.sign(self.cs_id, "wrong")
        self.assertEqual(status, 500, body)
        self.assertEqual(len(self.warnings('неверный пароль к ключу "%s" (неудачных попыток подряд: 1)' % self.cs_id)), 1,
                         self.recent())
        status, body = self.sign(self.cs_id, "cs-pass")
        self.assertEqual(status, 200, body)
        self.assertTrue(json.loads(body)["SignatureInfo"]["SignatureBase64"].startswith("99999!!!"))

    def test_quoted_values_are_short_and_never_markup(self):
        logs = os.path.join(self.agent.exe_dir, "Logs")

        def logged():
            if not os.path.isdir(logs):
                return 0
            return sum(os.path.getsize(os.path.join(logs, n)) for n in os.listdir(logs))

        # An identifier just under the length cap is quoted shortened; a longer one is refused by
        # the cap without being quoted at all.
        long_id = "<script>alert(1)</script>" + "x" * 4000
        quoted_id = "‹script›alert(1)‹/script›" + "x" * 103 + "… (обрезано, всего символов: %d)" % len(long_id)
        huge = "<script>alert(1)</script>" + "x" * (1 << 20)
        quoted = "‹script›alert(1)‹/script›" + "x" * 103 + "… (обрезано, всего символов: %d)" % len(huge)
        before = logged()
        for _ in range(4):
            status, body = self.sign(long_id, "x")
            self.assertEqual(status, 500)
            self.assertTrue(body.startswith('ошибка при выработке ЭЦП (не удалось найти сертификат "' + quoted_id + '". \r\n'),
                            body[:300])
            self.assertNotIn("<", body)
            status, body = self.sign(huge, "x")
            self.assertEqual((status, body), (500, "ошибка при выработке ЭЦП (слишком длинный идентификатор сертификата)"))
        status, body = self.sign(fqcn(SOFT, "other"), "x", TIMESTAMP=huge)
        self.assertEqual((status, body), (500, "ошибка при выработке ЭЦП ('%s' is not a valid floating point value)" % quoted))
        # Four megabytes of identifiers grew the daily log by a few lines.
        self.assertLess(logged() - before, 16 << 10)
        # A value of a readable length is quoted as it was.
        status, body = self.sign("\\\\.\\" + SOFT + "\\absent", "x")
        self.assertIn('не удалось найти сертификат "\\\\.\\quillor software csp\\absent". \r\n', body)

    def test_text_outside_the_code_page_is_signed_as_replacements_and_told(self):
        text = "Подпись 日本語 😀 end"
        status, body = self.sign(fqcn(SOFT, "other"), "x", string=text)
        self.assertEqual(status, 200, body)
        der = base64.b64decode(json.loads(body)["SignatureInfo"]["SignatureBase64"][len("80!!!"):])
        ok, err = cms_verify(der, text.encode("cp1251", "replace"), self.tmp)
        self.assertTrue(ok, err)
        told = self.warnings("U+65E5")
        self.assertEqual(len(told), 1, self.recent())
        self.assertIn('нет в кодовой странице windows-1251, они заменены на "?": первый из них U+65E5 '
                      '(индекс 8, считая с 0), всего 4', told[0])
        # Text the code page holds is not mentioned.
        self.assertEqual(self.sign(fqcn(SOFT, "other"), "x", string="Ёлка €")[0], 200)
        self.assertEqual(len(self.warnings("кодовой странице")), 1)


class SettingsAndFiles(unittest.TestCase):
    def test_a_settings_file_another_user_can_write_is_not_read(self):
        agent = Agent(debug=True, start=False)
        try:
            path = os.path.join(agent.cwd, agent.settings_name())
            os.chmod(path, 0o664)
            agent.start()
            refusals = [m for k, m in agent.messages() if path in m]
            self.assertEqual(len(refusals), 1, agent.texts())
            self.assertIn("доступен для записи группе", refusals[0])
            self.assertNotIn("получение версии клиента", agent.texts())  # debugmode=1 was not read
        finally:
            agent.cleanup()

    def test_log_folder_and_files_are_the_users_alone_whatever_the_umask(self):
        agent = Agent(start=False)
        try:
            old = os.umask(0)
            try:
                agent.start()
            finally:
                os.umask(old)
            self.assertEqual(agent.post("/GETCERTS", method="GET").status, 500)  # an error line
            logs = os.path.join(agent.exe_dir, "Logs")
            self.assertEqual(oct(os.stat(logs).st_mode & 0o7777), "0o700")
            files = os.listdir(logs)
            self.assertEqual(len(files), 1)
            self.assertEqual(oct(os.stat(os.path.join(logs, files[0])).st_mode & 0o7777), "0o600")
        finally:
            agent.cleanup()


if __name__ == "__main__":
    unittest.main()
