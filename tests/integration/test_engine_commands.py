"""GETCERTS and SIGNSTRING against the real agent: software key containers made with the key tool,
the personal store, an Avest-named provider over the stand-in library, and CryptoService keys
from its simulator. Every signature is checked with openssl cms -verify."""

import base64
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12

from harness import (SEP, WINDOWS_AGENT, Agent, ClosedPort, cms_verify, cryptoservice_fixture, cryptoservice_settings,
                     native_path, program_command, program_env, serve_cryptoservice, write_avest_stub)

BIN = os.environ.get("QUILLOR_BIN")
KEYS = os.environ.get("QUILLOR_KEYS")
STUB = os.environ.get("QUILLOR_AVEST_STUB")

SOFT = "Quillor Software CSP"
AVEST = "Test AVEST CSP Bel"
NOT_FOUND_TAIL = (". \r\nесли у вас есть носитель ключевой информации, вставьте его в usb-порт компьютера. "
                  "\r\nесли носителя нет, убедитесь, что cryptoservice запущен и повторите операцию")


def fqcn(provider, container):
    return "\\\\.\\" + provider + "\\" + container


def params(**values):
    return SEP.join("%s=%s" % kv for kv in values.items()).encode("utf-8")


class Pki:
    """A CA and the end-entity certificates it issues."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "Quillor Test Root"),
                               x509.NameAttribute(x509.oid.NameOID.ORGANIZATION_NAME, "Тестовый УЦ")])

    def issue(self, attributes):
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        subject = x509.Name([x509.NameAttribute(x509.ObjectIdentifier(oid), value) for oid, value in attributes])
        cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(self.name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=365))
                .sign(self.key, hashes.SHA256()))
        return key, cert


def display_name(holder, cert):
    fmt = "%d.%m.%Y"
    return "%s на период с %s по %s выдан Тестовый УЦ" % (
        holder, cert.not_valid_before_utc.strftime(fmt), cert.not_valid_after_utc.strftime(fmt))


def verify(signature, content, folder):
    ok, err = cms_verify(signature, content, folder)
    dump = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER"], input=signature,
                          capture_output=True).stdout.decode("utf-8", "replace")
    return (0 if ok else 1), err, dump


# The Avest stand-in is a Linux library: against the Windows agent the Avest key is left out.
@unittest.skipUnless(BIN and KEYS and (STUB or WINDOWS_AGENT), "needs the agent, the key tool and the Avest stand-in")
class EngineCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quillor-engine-it-")
        cls.stub_dir = os.path.join(cls.tmp, "avest")
        cls.stub_log = os.path.join(cls.tmp, "avest-calls.log")
        os.makedirs(os.path.join(cls.stub_dir, "attr"))
        cls.sim = None
        cls.agent = None
        try:
            cls._start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.start_cryptoservice()
        avest = {"AvestLibrary": STUB} if STUB else {}
        cls.agent = Agent(binary=BIN, debug=True, start=False,
                          ini={"LOGS": {"debugmode": "1"}, "OPTIONS": {"checkupdate": "0"},
                               "SimpleSignVerify": cryptoservice_settings(cls.cs_port, 10, **avest)},
                          env={"QUILLOR_AVEST_STUB_DIR": cls.stub_dir, "QUILLOR_AVEST_STUB_LOG": cls.stub_log})
        os.makedirs(cls.agent.data_dir, exist_ok=True)
        with open(os.path.join(cls.agent.data_dir, "providers.ini"), "w", encoding="utf-8") as f:
            f.write("[%s]\nType=80\n" % SOFT + ("[%s]\nType=420\n" % AVEST if STUB else ""))
        pki = Pki()
        cls.certs = {}
        # Certificate in the container; an employee of an organisation; Cyrillic password.
        cls.add("a-employee", pki, [("2.5.4.3", "Иванов Иван Иванович"), ("2.5.4.10", "ООО \"Ромашка\""),
                                    ("2.5.4.4", "Иванов"), ("2.5.4.41", "Иван Иванович")], "пароль1", "container")
        # Certificate only in the personal store; a private person.
        cls.add("b-private", pki, [("2.5.4.3", "Петров Петр"), ("2.5.4.4", "Петров"), ("2.5.4.41", "Петр")],
                "p2", "store")
        # Certificate in both; an organisation without surname and name; no password.
        cls.add("c-both", pki, [("2.5.4.3", "Сервер ОАО Завод"), ("2.5.4.10", "ОАО Завод")], "", "both")
        # A key without any certificate is not offered.
        cls.add("d-bare", pki, [("2.5.4.3", "Bare")], "", "container")
        os.remove(os.path.join(cls.agent.data_dir, "keys", SOFT, "d-bare", "certificate.cer"))
        # An Avest key: the container of the Avest-named provider, the stand-in holds the same key.
        if STUB:
            key, cert = cls.add("av-key", pki, [("2.5.4.3", "Avest Holder"), ("2.5.4.10", "ЧУП Авест"),
                                                ("2.5.4.7", "Гомель")], "", "container", provider=AVEST)
            write_avest_stub(cls.stub_dir, key, cert, "1.3.6.1.4.1.40346.1=99\n2.5.4.7=Минск\n")
        cls.agent.start()

    @classmethod
    def start_cryptoservice(cls):
        keys, cls.cs_id = cryptoservice_fixture(cls.tmp, [
            {"name": "cs1", "password": "cs-pass", "subject": {"2.5.4.3": "Сидоров Сидор", "2.5.4.10": "ИП Сидоров"}}])
        cls.sim, cls.cs_port = serve_cryptoservice(keys)

    @classmethod
    def add(cls, name, pki, attributes, password, place, provider=SOFT):
        key, cert = pki.issue(attributes)
        p12 = os.path.join(cls.tmp, name + ".p12")
        with open(p12, "wb") as f:
            f.write(pkcs12.serialize_key_and_certificates(
                b"x", key, cert, None, serialization.BestAvailableEncryption(b"p12-secret")))
        env = program_env(KEYS, dict(os.environ, XDG_DATA_HOME=cls.agent.data_home, P12="p12-secret", CPASS=password))
        subprocess.run([*program_command(KEYS), "import", native_path(KEYS, p12), name, "--provider", provider,
                        "--cert", place, "--p12-pass-env", "P12", "--container-pass-env", "CPASS"],
                       check=True, env=env, capture_output=True)
        cls.certs[name] = cert
        return key, cert

    @classmethod
    def tearDownClass(cls):
        if cls.agent:
            cls.agent.cleanup()
        if cls.sim:
            cls.sim.terminate()
            cls.sim.wait(timeout=30)
            cls.sim.stdout.close()
        subprocess.run(["rm", "-rf", cls.tmp])

    def sign(self, tls=False, **values):
        r = self.agent.post("/SIGNSTRING", params(**values), tls=tls)
        return r.status, r.body.decode("utf-8")

    def signature_of(self, body, prefix):
        text = json.loads(body)["SignatureInfo"]["SignatureBase64"]
        self.assertTrue(text.startswith(prefix), text[:40])
        return base64.b64decode(text[len(prefix):], validate=True)

    def test_getcerts_lists_every_kind_of_key_in_order(self):
        expected = [
            (display_name("Иванов Иван Иванович (ООО \"Ромашка\")", self.certs["a-employee"]),
             fqcn(SOFT, "a-employee"), True),
            (display_name("Петров Петр", self.certs["b-private"]), fqcn(SOFT, "b-private"), True),
            (display_name("Сервер ОАО Завод  (ОАО Завод)", self.certs["c-both"]), fqcn(SOFT, "c-both"), True),
        ]
        if STUB:
            expected.append((display_name("Avest Holder  (ЧУП Авест)", self.certs["av-key"]), fqcn(AVEST, "av-key"), False))
        for tls in (False, True):
            r = self.agent.post("/GETCERTS", b"", tls=tls)
            self.assertEqual(r.status, 200, r.body.decode("utf-8", "replace"))
            body = r.body.decode("utf-8")
            self.assertTrue(body.startswith('{"CertificateList":[{"CertificateName":"'), body)
            answer = json.loads(body)
            items = answer["CertificateList"]
            self.assertEqual([list(i.keys()) for i in items],
                             [["CertificateName", "CertificateID", "IsNeedPassword"]] * len(items))
            got = [(i["CertificateName"], i["CertificateID"], i["IsNeedPassword"]) for i in items]
            self.assertEqual(got[:len(expected)], expected)
            # The CryptoService key comes last, under its container (subject) name.
            self.assertEqual(len(got), len(expected) + 1)
            name, ident, need = got[-1]
            self.assertEqual((ident, need), (self.cs_id, True))
            self.assertTrue(name.startswith("Сидоров Сидор (ИП Сидоров) на период с "), name)
        texts = self.agent.texts()
        self.assertTrue(any(("в ответ на запрос обрабатывается сертификат №2 из %d \"%s\""
                             % (len(expected) + 1, fqcn(SOFT, "b-private")))
                            in t for t in texts), texts[-20:])

    def test_signstring_software_container_verifies_with_signing_time(self):
        text = "Платёжное поручение № 7 — OK"
        for tls in (False, True):
            status, body = self.sign(tls=tls, IDCERT=fqcn(SOFT, "a-employee"), PASSWORD="пароль1",
                                     STRING=text, TIMESTAMP="45356,5876")
            self.assertEqual(status, 200, body)
            self.assertTrue(body.startswith('{"SignatureInfo":{"SignatureBase64":"80!!!'), body[:60])
            der = self.signature_of(body, "80!!!")
            # The data are the windows-1251 bytes ("—" has a code there; "ё" too).
            rc, err, dump = verify(der, text.encode("cp1251"), self.tmp)
            self.assertEqual(rc, 0, err)
            # 45356.5876 = 2024-03-05 14:06:08.64, written as it is in the UTC form.
            self.assertIn("UTCTIME:Mar  5 14:06:08 2024 GMT", dump)
            self.assertEqual(dump.count("d.certificate:"), 1)
            self.assertIn("eContent: <ABSENT>", dump)
        rc, _, _ = verify(der, text.encode("utf-8"), self.tmp)
        self.assertNotEqual(rc, 0)  # not over the UTF-8 bytes
        self.assertTrue(any("выбран сертификат \"%s\"" % display_name("Иванов Иван Иванович (ООО \"Ромашка\")",
                                                                      self.certs["a-employee"]) in t
                            for t in self.agent.texts()))

    def test_signstring_large_texts_sign_what_arrived(self):
        # From a megabyte on a body is read as it arrives; what is signed must not change with that.
        ascii_text = bytes(0x20 + i % 95 for i in range(3 << 19))  # "=", "&" and "~" included
        cyrillic = "Платёжное поручение № 7 — " * 50000
        ident, password = fqcn(SOFT, "a-employee"), "пароль1"
        cases = [
            # path, body, the bytes the signature must cover
            ("/SIGNSTRING", params(IDCERT=ident, PASSWORD=password) + SEP.encode() + b"STRING="
             + ascii_text + SEP.encode() + b"TIMESTAMP=", ascii_text),
            ("/signstring", params(IDCERT=ident, PASSWORD=password, TIMESTAMP="") + SEP.encode()
             + b"STRING=" + ascii_text, ascii_text),
            # The query joins the last line.
            ("/%53IGNSTRING?x=1", params(IDCERT=ident, PASSWORD=password, TIMESTAMP="") + SEP.encode()
             + b"STRING=" + ascii_text, ascii_text + b"&x=1"),
            # The first STRING line counts.
            ("/SIGNSTRING", params(IDCERT=ident, PASSWORD=password, TIMESTAMP="") + SEP.encode()
             + b"string=" + ascii_text + SEP.encode() + b"STRING=other", ascii_text),
            ("/SIGNSTRING", params(IDCERT=ident, PASSWORD=password, STRING=cyrillic, TIMESTAMP=""),
             cyrillic.encode("cp1251")),
            # A text that is ASCII throughout.
            ("/SIGNSTRING", params(IDCERT=fqcn(SOFT, "c-both"), TIMESTAMP="") + SEP.encode() + b"STRING="
             + ascii_text, ascii_text),
        ]
        for path, body, signed in cases:
            self.assertGreater(len(body), 1 << 20)
            r = self.agent.post(path, body)
            text = r.body.decode("utf-8")
            self.assertEqual(r.status, 200, text)
            rc, err, _ = verify(self.signature_of(text, "80!!!"), signed, self.tmp)
            self.assertEqual(rc, 0, (path, err))

    def test_signstring_store_certificate_and_empty_password(self):
        status, body = self.sign(IDCERT=fqcn(SOFT, "b-private"), PASSWORD="p2", STRING="abc")
        self.assertEqual(status, 200, body)
        self.assertEqual(verify(self.signature_of(body, "80!!!"), b"abc", self.tmp)[0], 0)
        status, body = self.sign(IDCERT=fqcn(SOFT, "c-both"), STRING="abc")
        self.assertEqual(status, 200, body)
        self.assertEqual(verify(self.signature_of(body, "80!!!"), b"abc", self.tmp)[0], 0)

    def test_signstring_failures(self):
        status, body = self.sign(IDCERT=fqcn(SOFT, "a-employee"), PASSWORD="wrong", STRING="abc")
        self.assertEqual((status, body), (500, "ошибка при выработке ЭЦП (неверный pin-код.)"))
        status, body = self.sign(IDCERT=fqcn(SOFT, "a-employee"), STRING="abc")
        self.assertEqual((status, body), (500, "ошибка при выработке ЭЦП (неверный pin-код.)"))
        for ident in ("\\\\.\\Quillor Software CSP\\A-EMPLOYEE", "nothing"):
            status, body = self.sign(IDCERT=ident, PASSWORD="x", STRING="abc")
            self.assertEqual((status, body),
                             (500, "ошибка при выработке ЭЦП (не удалось найти сертификат \"%s\"%s)"
                              % (ident.lower(), NOT_FOUND_TAIL)))
        status, body = self.sign(IDCERT=fqcn(SOFT, "d-bare"), PASSWORD="", STRING="abc")
        self.assertEqual(status, 500)

    def test_signstring_cryptoservice_key(self):
        status, body = self.sign(IDCERT=self.cs_id, PASSWORD="cs-pass", STRING="Данные")
        self.assertEqual(status, 200, body)
        # CryptoService answers with Base64 text, which the command encodes once more.
        der = base64.b64decode(self.signature_of(body, "99999!!!"), validate=True)
        self.assertEqual(verify(der, "Данные".encode("cp1251"), self.tmp)[0], 0)
        status, body = self.sign(IDCERT=self.cs_id, PASSWORD="bad", STRING="Данные")
        self.assertEqual(status, 500, body)

    def test_timestamp_zero_means_now_for_every_kind_of_key(self):
        # The signing-time attribute holds the local wall-clock time in the UTC form.
        cases = [(fqcn(SOFT, "c-both"), "", "80!!!", False), (self.cs_id, "cs-pass", "99999!!!", True)]
        for ident, password, prefix, wrapped in cases:
            with self.subTest(key=ident):
                before = datetime.datetime.now().replace(microsecond=0)
                status, body = self.sign(IDCERT=ident, PASSWORD=password, STRING="x", TIMESTAMP="0")
                after = datetime.datetime.now()
                self.assertEqual(status, 200, body)
                der = self.signature_of(body, prefix)
                if wrapped:  # CryptoService's signature text is Base64 once more
                    der = base64.b64decode(der, validate=True)
                rc, err, dump = verify(der, b"x", self.tmp)
                self.assertEqual(rc, 0, err)
                found = re.search(r"UTCTIME:(\w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) GMT", dump)
                self.assertIsNotNone(found, dump)
                signed = datetime.datetime.strptime(found.group(1), "%b %d %H:%M:%S %Y")
                self.assertTrue(before <= signed <= after, (before, signed, after))

    @unittest.skipUnless(STUB, "the Avest stand-in is a Linux library, not built for Windows")
    def test_signstring_avest_key_through_the_stand_in(self):
        open(self.stub_log, "w").close()
        status, body = self.sign(IDCERT=fqcn(AVEST, "av-key"), STRING="Документ")
        self.assertEqual(status, 200, body)
        der = self.signature_of(body, "420!!!")
        self.assertEqual(verify(der, "Документ".encode("cp1251"), self.tmp)[0], 0)
        with open(self.stub_log) as f:
            calls = f.read().split("\n")
        # Written down from Avest's call list and the signing steps, not from what the agent does
        # today: log in to sign; a message over the 8 bytes of the text; the attribute
        # certificates enumerated for signing (selector 803, 0, no message; flags 8000); the first
        # one attached, then merged: its count (no index), every identifier (size, then text),
        # and, since one of them is the trading permission, every attribute again (both sizes,
        # then both texts); its handle closed; the next element is the end; the enumeration
        # closed; signed (2100000); the message read out (2000: its size, then its bytes); the
        # message closed; logged out.
        expected = [
            "AvCmLogin 1", "AvCmOpenMsg 100 8", "AvCmOpenCertEnum 1 803 0 0 8000", "AvCmEnumGet 80",
            "AvCmMsgSetAttribute 803",
            "AvCmGetCertAttr 804 - size", "AvCmGetCertAttr 804 - data",
            "AvCmGetCertAttr 4162 0 size", "AvCmGetCertAttr 4162 0 data",
            "AvCmGetCertAttr 4162 1 size", "AvCmGetCertAttr 4162 1 data",
            "AvCmGetCertAttr 4162 0 size", "AvCmGetCertAttr 4163 0 size",
            "AvCmGetCertAttr 4162 0 data", "AvCmGetCertAttr 4163 0 data",
            "AvCmGetCertAttr 4162 1 size", "AvCmGetCertAttr 4163 1 size",
            "AvCmGetCertAttr 4162 1 data", "AvCmGetCertAttr 4163 1 data",
            "AvCmCloseHandle", "AvCmEnumGet 40", "AvCmCloseHandle",
            "AvCmMsgSign 2100000", "AvCmGetMsg 2000 size", "AvCmGetMsg 2000 data",
            "AvCmCloseHandle", "AvCmLogout"]
        self.assertEqual([c for c in calls if c], expected)


@unittest.skipUnless(BIN, "needs the agent")
class NoKeys(unittest.TestCase):
    def test_getcerts_without_any_key(self):
        crypto_service = ClosedPort()  # not running
        self.addCleanup(crypto_service.close)
        agent = Agent(binary=BIN, ini={"OPTIONS": {"checkupdate": "0"},
                                       "SimpleSignVerify": cryptoservice_settings(crypto_service.port)})
        try:
            for tls in (False, True):
                r = agent.post("/GETCERTS", b"", tls=tls)
                self.assertEqual(r.status, 500)
                self.assertTrue(r.text().startswith("ошибка при поиске сертификатов (нет ни одного подходящего сертификата"),
                                r.text())
        finally:
            agent.cleanup()


@unittest.skipIf(WINDOWS_AGENT, "the Windows build has only quillor-headless, and no /proc of its own to look at")
class HeadlessHandOver(unittest.TestCase):
    """Headless, quillor hands the process over to its Qt-free sibling, which still acts as quillor."""

    def check_agent(self, binary, expected_exe):
        agent = Agent(binary=binary, debug=True, ini={"OPTIONS": {"checkupdate": "0"}})
        try:
            # quillor.ini was read (debug lines only come with it) and the listener serves.
            agent.wait_for_log("запуск слушателя")
            self.assertEqual(agent.post("/nowhere").status, 404)
            self.assertEqual(os.path.basename(os.readlink("/proc/%d/exe" % agent.proc.pid)), expected_exe)
            with open("/proc/%d/maps" % agent.proc.pid) as f:
                maps = f.read()
            return "libQt6" in maps
        finally:
            agent.cleanup()

    def test_the_headless_sibling_takes_over_under_quillors_name(self):
        self.assertFalse(self.check_agent(BIN, "quillor-headless"))

    def test_without_the_sibling_quillor_serves_headless_itself(self):
        with tempfile.TemporaryDirectory() as folder:
            alone = os.path.join(folder, "quillor")
            shutil.copy2(BIN, alone)
            self.assertTrue(self.check_agent(alone, "quillor"))


if __name__ == "__main__":
    unittest.main()
