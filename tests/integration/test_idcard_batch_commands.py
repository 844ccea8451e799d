"""The list-signing, ID-card and service commands against the real agent, over HTTP and HTTPS, with
the CryptoService and card-reader simulators on free ports, a software key and an Avest key made with
the key tool, and the Avest stand-in library. Every signature is checked with openssl cms -verify."""

import base64
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12

from harness import SEP, Agent, ClosedPort, cms_verify, cryptoservice_fixture, cryptoservice_settings, serve_cryptoservice, write_avest_stub

BIN = os.environ.get("QUILLOR_BIN")
KEYS = os.environ.get("QUILLOR_KEYS")
STUB = os.environ.get("QUILLOR_AVEST_STUB")
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
IDCARD_SIM = os.path.join(TOOLS, "idcard_sim", "idcard_sim.py")

LIST_SEP = "@!@!@!"
SOFT = "Quillor Software CSP"
AVEST = "Test AVEST CSP Bel"
SIGN_LABEL = "ошибка при выработке ЭЦП"
NO_SIG = "не удалось получить выработанную подпись"
BATCH_TEXT = ("пакетное подписание доступно только для криптографического по зао \"нтц контакт\" "
              "и зао \"авест\"")
# The unsigned attribute under which the Avest stand-in puts the attribute certificates it carries.
CARRIED_ATTR_OID = "2.25.52706011203041106669687877133349396724"


def params(**values):
    return SEP.join("%s=%s" % kv for kv in values.items()).encode("utf-8")


def fqcn(provider, container):
    return "\\\\.\\" + provider + "\\" + container


def untag(item, tag):
    if not item.startswith(tag + "!!!"):
        raise AssertionError("%r does not begin with %s!!!" % (item[:40], tag))
    return item[len(tag) + 3:]


def openssl_verify(der, content, folder, ca=None):
    return cms_verify(der, content, folder, ca)[0]


def carried_attributes(der, folder):
    sig = os.path.join(folder, "carried.der")
    with open(sig, "wb") as f:
        f.write(der)
    dump = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", sig],
                          capture_output=True, text=True).stdout
    return dump.count(CARRIED_ATTR_OID)


class IdCardSim:
    """The card-reader simulator as a child process with its control paths."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "idcard.pem")
        self.proc = subprocess.Popen([sys.executable, IDCARD_SIM, "--port", "0", "--write-cert", self.cert],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("card-reader simulator did not start")
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])
        self.url = self.base + "/sign_kta_cms"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(self.base + path, data=data, method="GET" if data is None else "POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=60) as r:
            return json.loads(r.read().decode("utf-8"))

    def configure(self, **behaviour):
        self.control("/__config", behaviour)
        self.control("/__reset", {})

    def requests(self):
        return self.control("/__requests")

    def wait_in_flight(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.control("/__stats")["in_flight"] >= count:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()


class Fixture:
    """Simulators, keys and the agent shared by the tests of a class."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="quillor-batch-it-")
        self.stub_dir = os.path.join(self.tmp, "avest")
        os.makedirs(os.path.join(self.stub_dir, "attr"))
        self.cs_sim = None
        self.idcard = None
        self.agent = None

    def start(self):
        self.start_cryptoservice()
        self.idcard = IdCardSim(self.tmp)
        self.agent = Agent(binary=BIN, start=False, ini={
            "LOGS": {"debugmode": "1"}, "OPTIONS": {"checkupdate": "0"},
            "SimpleSignVerify": cryptoservice_settings(self.cs_port, 20, AvestLibrary=STUB,
                                                       IdCardReaderURL=self.idcard.url)},
            env={"QUILLOR_AVEST_STUB_DIR": self.stub_dir})
        os.makedirs(self.agent.data_dir, exist_ok=True)
        with open(os.path.join(self.agent.data_dir, "providers.ini"), "w", encoding="utf-8") as f:
            f.write("[%s]\nType=80\n[%s]\nType=420\n" % (SOFT, AVEST))
        self.add_key("soft", SOFT, "Программный ключ")
        key, cert = self.add_key("avest", AVEST, "Avest Holder")
        write_avest_stub(self.stub_dir, key, cert, "1.3.6.1.4.1.40346.1=99\n")
        self.agent.start()

    def start_cryptoservice(self):
        keys, self.cs_id = cryptoservice_fixture(
            self.tmp, [{"name": "cs1", "password": "cs-pass", "subject": {"2.5.4.3": "Сидоров Сидор"}}])
        self.cs_ca = os.path.join(keys, "ca.pem")
        self.cs_sim, self.cs_port = serve_cryptoservice(keys, "--iap-keys", "split")

    def add_key(self, name, provider, common_name):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, common_name)])
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=365)).sign(key, hashes.SHA256()))
        p12 = os.path.join(self.tmp, name + ".p12")
        with open(p12, "wb") as f:
            f.write(pkcs12.serialize_key_and_certificates(
                b"x", key, cert, None, serialization.BestAvailableEncryption(b"p12")))
        env = dict(os.environ, XDG_DATA_HOME=self.agent.data_home, P12="p12", CPASS="")
        subprocess.run([KEYS, "import", p12, name, "--provider", provider, "--cert", "container",
                        "--p12-pass-env", "P12", "--container-pass-env", "CPASS"],
                       check=True, env=env, capture_output=True)
        return key, cert

    def cleanup(self):
        if self.agent:
            self.agent.cleanup()
        if self.idcard:
            self.idcard.stop()
        if self.cs_sim:
            if self.cs_sim.poll() is None:
                self.cs_sim.terminate()
                self.cs_sim.wait(timeout=30)
            self.cs_sim.stdout.close()
        subprocess.run(["rm", "-rf", self.tmp])


@unittest.skipUnless(BIN and KEYS and STUB, "needs the agent, the key tool and the Avest stand-in")
class BatchAndIdCardCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = Fixture()
        try:
            cls.fx.start()
        except Exception:
            cls.fx.cleanup()
            raise
        cls.agent = cls.fx.agent
        cls.idcard = cls.fx.idcard

    @classmethod
    def tearDownClass(cls):
        cls.fx.cleanup()

    def setUp(self):
        self.idcard.configure()

    def call(self, command, tls=False, **values):
        r = self.agent.post("/" + command, params(**values) if values else b"", tls=tls)
        return r.status, r.body.decode("utf-8")

    def answer(self, command, member, tls=False, **values):
        status, body = self.call(command, tls=tls, **values)
        self.assertEqual(status, 200, body)
        self.assertTrue(body.startswith('{"SignatureInfo":{"%s":"' % member), body[:80])
        return json.loads(body)["SignatureInfo"][member]

    def sim_signatures(self):
        return [json.loads(r["answer"])["sig"] for r in self.idcard.requests()]

    def sim_data(self):
        return [json.loads(base64.b64decode(r["body_b64"]))["data"] for r in self.idcard.requests()]

    def test_idcard_commands_answer_the_services_signatures(self):
        for tls in (False, True):
            self.idcard.configure()
            text = "Счёт № 5 ✓"  # "✓" is not in windows-1251 and is signed as "?"
            single = self.answer("SIGNSTRINGIDCARD", "SignatureBase64", tls=tls, STRING=text)
            self.assertNotIn(LIST_SEP, single)
            strings = self.answer("SIGNSTRINGARRAYIDCARD", "SignaturesBase64List", tls=tls,
                                  STRING="первый" + LIST_SEP + "второй")
            files = [b"%PDF-1.4\n\x00\xff", "Договор".encode("cp1251")]
            encoded = [base64.b64encode(f).decode("ascii") for f in files]
            listed = self.answer("SIGNFILEARRAYIDCARD", "SignaturesBase64List", tls=tls,
                                 STRING=LIST_SEP.join(encoded))
            items = [single] + strings.split(LIST_SEP) + listed.split(LIST_SEP)
            contents = [text.encode("cp1251", "replace"), "первый".encode("cp1251"), "второй".encode("cp1251")] + files
            self.assertEqual(len(items), 5)
            # One request per signature; each answer is the service's "sig" unchanged.
            self.assertEqual([untag(i, "424") for i in items], self.sim_signatures())
            self.assertEqual(self.sim_data()[3:], encoded)
            for item, content in zip(items, contents):
                der = base64.b64decode(untag(item, "424"))
                self.assertTrue(openssl_verify(der, content, self.fx.tmp, self.idcard.cert))
                self.assertFalse(openssl_verify(der, content + b"x", self.fx.tmp, self.idcard.cert))
        self.assertIn("запрос на подписание ID-картой", self.agent.texts())

    def test_card_reader_answers(self):
        cases = [
            ({"error": 36864}, None),
            ({"error": "36864"}, None),
            ({"error": 36864, "sig": False}, NO_SIG),
            ({"status": 400, "error": 931}, "некорректный пароль"),
            ({"error": 25538}, "неверный pin 1"),
            ({"error": -1}, "неверный pin 2"),
            ({"error": 922}, "не удалось загрузить crl"),
            ({"error": 942}, "не удалось найти роль в сок"),
            ({"error": 903}, "эцп вычислена позже, чем 300\u00a0с"),
            ({"error": None}, "неизвестная ошибка, код -99"),
            ({"omit_error": True}, "неизвестная ошибка, код -99"),
            ({"error": 5}, "неизвестная ошибка, код 5"),
            ({"status": 500, "error": 36864}, NO_SIG),
            ({"body": ""}, NO_SIG),
        ]
        for behaviour, failure in cases:
            with self.subTest(behaviour=behaviour):
                self.idcard.configure(**behaviour)
                status, body = self.call("SIGNSTRINGIDCARD", STRING="данные")
                if failure is None:
                    self.assertEqual(status, 200, body)
                    der = base64.b64decode(untag(json.loads(body)["SignatureInfo"]["SignatureBase64"], "424"))
                    self.assertTrue(openssl_verify(der, "данные".encode("cp1251"), self.fx.tmp, self.idcard.cert))
                else:
                    self.assertEqual((status, body), (500, "%s (%s)" % (SIGN_LABEL, failure)))

    def test_card_reader_not_listening(self):
        card_reader = ClosedPort()
        self.addCleanup(card_reader.close)
        agent = Agent(binary=BIN, ini={"OPTIONS": {"checkupdate": "0"},
                                       "SimpleSignVerify": {"IdCardReaderURL":
                                                            "http://127.0.0.1:%d/sign_kta_cms" % card_reader.port}})
        try:
            r = agent.post("/SIGNSTRINGIDCARD", params(STRING="x"))
            self.assertEqual(r.status, 500)
            self.assertTrue(r.text().startswith(SIGN_LABEL + " (нет связи со службой считывателя id-карт"), r.text())
        finally:
            agent.cleanup()

    def test_empty_items_sign_nothing(self):
        for command, values in (("SIGNSTRINGARRAYIDCARD", {}), ("SIGNFILEARRAYIDCARD", {}),
                                ("SIGNSTRINGARRAY", {"IDCERT": self.fx.cs_id, "PASSWORD": "cs-pass"}),
                                ("SIGNFILEARRAY", {"IDCERT": self.fx.cs_id, "PASSWORD": "cs-pass"})):
            with self.subTest(command=command):
                status, body = self.call(command, STRING="YWJj" + LIST_SEP, **values)
                self.assertEqual((status, body), (500, SIGN_LABEL + " (нельзя подписывать пустые файлы)"))
        self.assertEqual(self.idcard.requests(), [])

    def test_cryptoservice_lists(self):
        texts = ["Платёж 1", "Платёж 2"]
        for tls in (False, True):
            listed = self.answer("SIGNSTRINGARRAY", "SignaturesBase64List", tls=tls, IDCERT=self.fx.cs_id,
                                 PASSWORD="cs-pass", STRING=LIST_SEP.join(texts), TIMESTAMP="45640,5")
            items = listed.split(LIST_SEP)
            self.assertEqual(len(items), 2)
            for item, text in zip(items, texts):
                # The signature stream holds CryptoService's own text: Base64 of the CMS.
                der = base64.b64decode(base64.b64decode(untag(item, "99999")))
                self.assertTrue(openssl_verify(der, text.encode("cp1251"), self.fx.tmp, self.fx.cs_ca))
        files = [b"\x00\x01\x02", b"second file"]
        listed = self.answer("SIGNFILEARRAY", "SignaturesBase64List", IDCERT=self.fx.cs_id, PASSWORD="cs-pass",
                             STRING=LIST_SEP.join(base64.b64encode(f).decode("ascii") for f in files))
        for item, content in zip(listed.split(LIST_SEP), files):
            der = base64.b64decode(base64.b64decode(untag(item, "99999")))
            self.assertTrue(openssl_verify(der, content, self.fx.tmp, self.fx.cs_ca))
        status, body = self.call("SIGNSTRINGARRAY", IDCERT=self.fx.cs_id, PASSWORD="wrong", STRING="a")
        self.assertEqual(status, 500)
        self.assertTrue(body.startswith(SIGN_LABEL + " ("), body)

    def test_cryptoservice_list_with_timestamp_zero_is_signed_now(self):
        # TIMESTAMP 0 means now: CryptoService gets the local wall-clock time, not the earliest
        # time it can take.
        before = datetime.datetime.now().replace(microsecond=0)
        listed = self.answer("SIGNSTRINGARRAY", "SignaturesBase64List", IDCERT=self.fx.cs_id,
                             PASSWORD="cs-pass", STRING="a" + LIST_SEP + "b", TIMESTAMP="0")
        after = datetime.datetime.now()
        for item in listed.split(LIST_SEP):
            der = base64.b64decode(base64.b64decode(untag(item, "99999")))
            dump = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER"], input=der,
                                  capture_output=True, check=True).stdout.decode("utf-8", "replace")
            found = re.search(r"UTCTIME:(\w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) GMT", dump)
            self.assertIsNotNone(found, dump)
            signed = datetime.datetime.strptime(found.group(1), "%b %d %H:%M:%S %Y")
            self.assertTrue(before <= signed <= after, (before, signed, after))

    def test_batch_with_a_software_key_is_refused(self):
        for command in ("SIGNSTRINGARRAY", "SIGNFILEARRAY"):
            status, body = self.call(command, IDCERT=fqcn(SOFT, "soft"), PASSWORD="", STRING="YWJj")
            self.assertEqual((status, body), (500, "%s (%s)" % (SIGN_LABEL, BATCH_TEXT)))

    def test_avest_batch_and_attribute_certificate_import(self):
        texts = ["один", "два", "три"]
        listed = self.answer("SIGNSTRINGARRAY", "SignaturesBase64List", IDCERT=fqcn(AVEST, "avest"),
                             STRING=LIST_SEP.join(texts))
        ders = [base64.b64decode(untag(i, "420")) for i in listed.split(LIST_SEP)]
        self.assertEqual(len(ders), 3)
        for der, text in zip(ders, texts):
            self.assertTrue(openssl_verify(der, text.encode("cp1251"), self.fx.tmp))
        # Only the first message of the batch carries the attribute certificate.
        self.assertEqual([carried_attributes(d, self.fx.tmp) for d in ders], [1, 0, 0])

        imported = base64.b64encode("1.3.6.1.4.1.40346.1=5\n".encode("cp1251")).decode("ascii")
        status, body = self.call("LOADATTRCERTIFICATE", ATTRCERTIFICATE=imported)
        self.assertEqual((status, body), (200, "{}"))
        listed = self.answer("SIGNFILEARRAY", "SignaturesBase64List", IDCERT=fqcn(AVEST, "avest"), STRING="YWJj")
        der = base64.b64decode(untag(listed, "420"))
        self.assertTrue(openssl_verify(der, b"abc", self.fx.tmp))
        self.assertEqual(carried_attributes(der, self.fx.tmp), 2)

        # Text that is not Base64 reaches the import empty; the library's refusal is the answer.
        status, body = self.call("LOADATTRCERTIFICATE", ATTRCERTIFICATE="not base64!")
        self.assertEqual(status, 500)
        self.assertTrue(body.startswith(SIGN_LABEL + " (") and "(avcmimport)" in body, body)
        status, body = self.call("LOADATTRCERTIFICATE")
        self.assertEqual((status, body), (500, SIGN_LABEL + " (не передан атрибутный сертификат)"))

    def test_check_cryptoservice(self):
        for tls in (False, True):
            status, body = self.call("CHECKCRYPTOSERVICE", tls=tls)
            self.assertEqual((status, body), (200, '{"CryptoServiceState":"True","CryptoServiceMessage":""}'))

    def test_generate_keys(self):
        subscriber = "<Subscriber><CommonName>Абонент ✓</CommonName></Subscriber>"
        status, body = self.call("GENERATEKEYS", STRING=subscriber)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["CertificateRequest", "PublicKeyForSign", "PublicKeyForEncrypt"])
        csr = x509.load_der_x509_csr(base64.b64decode(answer["CertificateRequest"]))
        # The data went through windows-1251 ("✓" became "?") and over as UTF-16LE.
        self.assertEqual(csr.subject.get_attributes_for_oid(x509.oid.NameOID.COMMON_NAME)[0].value,
                         "Абонент ?")
        self.assertTrue(answer["PublicKeyForSign"] and answer["PublicKeyForEncrypt"])
        status, body = self.call("GENERATEKEYS", IDCERT="x", PASSWORD="y")
        self.assertEqual((status, body), (500, SIGN_LABEL + " (не указан объект для выработки эцп)"))

    def test_idcard_requests_run_beside_each_other_and_beside_container_requests(self):
        # The simulator holds its answers until released, as a user entering a PIN would.
        self.idcard.configure(hold=True)
        results = {}

        def send(name, command, text):
            results[name] = self.call(command, STRING=text)

        threads = [threading.Thread(target=send, args=("one", "SIGNSTRINGIDCARD", "первый")),
                   threading.Thread(target=send, args=("two", "SIGNSTRINGARRAYIDCARD", "второй"))]
        for t in threads:
            t.start()
        try:
            # Both ID-card requests reach the service while neither is answered ...
            self.assertTrue(self.idcard.wait_in_flight(2))
            # ... and a container request, which needs the engine lock, completes meanwhile.
            status, body = self.call("SIGNSTRINGARRAY", IDCERT=self.fx.cs_id, PASSWORD="cs-pass", STRING="x")
            self.assertEqual(status, 200, body)
            self.assertEqual(self.idcard.control("/__stats")["in_flight"], 2)
            self.assertEqual(results, {})
        finally:
            self.idcard.control("/__release", {})
            for t in threads:
                t.join(timeout=60)
        self.assertEqual(results["one"][0], 200, results["one"])
        self.assertEqual(results["two"][0], 200, results["two"])


@unittest.skipUnless(BIN, "needs the agent")
class CryptoServiceDown(unittest.TestCase):
    def test_check_cryptoservice_reports_false_with_the_transport_text(self):
        crypto_service = ClosedPort()  # not running
        self.addCleanup(crypto_service.close)
        agent = Agent(binary=BIN, ini={"OPTIONS": {"checkupdate": "0"},
                                       "SimpleSignVerify": cryptoservice_settings(crypto_service.port)})
        try:
            r = agent.post("/CHECKCRYPTOSERVICE", b"", tls=True)
            self.assertEqual(r.status, 200, r.text())
            self.assertEqual(json.loads(r.text()),
                             {"CryptoServiceState": "False",
                              "CryptoServiceMessage": "Winsock НЕ удалось установить связь с CryptoServise"})
            self.assertTrue(r.text().startswith('{"CryptoServiceState":"False","CryptoServiceMessage":'))
        finally:
            agent.cleanup()


if __name__ == "__main__":
    unittest.main()
