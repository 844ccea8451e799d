"""Keys on PKCS #11 tokens through the real agent: SoftHSM2 tokens in a folder of the test's own,
the module registered in a p11-kit configuration of the test's own, keys written onto the tokens
with the key tool. GETCERTS lists them; SIGNSTRING, SIGNSTRINGARRAY and SIGNFILEARRAY sign with
them, each signature checked with openssl cms -verify; a wrong PIN is a wrong password."""

import base64
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12

from harness import SEP, Agent, ClosedPort, cms_verify, cryptoservice_settings

BIN = os.environ.get("QUILLOR_BIN")
KEYS = os.environ.get("QUILLOR_KEYS")
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
LIST_SEP = "@!@!@!"
PIN = "4321"


def fqcn(*parts):
    return "\\\\.\\" + "\\".join(parts)


def params(**values):
    return SEP.join("%s=%s" % kv for kv in values.items()).encode("utf-8")


def untag(item, tag):
    assert item.startswith(tag + "!!!"), item[:40]
    return base64.b64decode(item[len(tag) + 3:], validate=True)


@unittest.skipUnless(BIN and KEYS and os.path.exists(MODULE) and shutil.which("softhsm2-util"),
                     "needs the agent, the key tool and SoftHSM2")
class TokenCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quillor-token-it-")
        cls.closed = ClosedPort()  # CryptoService is not running
        conf = os.path.join(cls.tmp, "softhsm2.conf")
        os.makedirs(os.path.join(cls.tmp, "tokens"))
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    % os.path.join(cls.tmp, "tokens"))
        p11 = os.path.join(cls.tmp, "p11-kit")
        os.makedirs(os.path.join(p11, "modules"))
        with open(os.path.join(p11, "pkcs11.conf"), "w") as f:
            f.write("user-config: none\n")
        with open(os.path.join(p11, "modules", "softhsm.module"), "w") as f:
            f.write("module: %s\n" % MODULE)
        cls.env = {"SOFTHSM2_CONF": conf, "QUILLOR_P11KIT_CONFIG": p11}
        cls.agent = Agent(binary=BIN, debug=True, start=False, env=cls.env,
                          ini={"OPTIONS": {"checkupdate": "0"},
                               "SimpleSignVerify": cryptoservice_settings(cls.closed.port)})
        try:
            cls.certs = {}
            for token, kind in (("Work", "rsa"), ("Home", "ec")):
                subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", token, "--so-pin", "87654321",
                                "--pin", PIN], check=True, capture_output=True, env=dict(os.environ, **cls.env))
                cls.certs[token] = cls.import_key(token, kind)
            cls.agent.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def import_key(cls, token, kind):
        key = rsa.generate_private_key(65537, 2048) if kind == "rsa" else ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "Держатель " + token)])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
        p12 = os.path.join(cls.tmp, token + ".p12")
        with open(p12, "wb") as f:
            f.write(pkcs12.serialize_key_and_certificates(b"x", key, cert, None,
                                                          serialization.BestAvailableEncryption(b"p12")))
        env = dict(os.environ, **cls.env, XDG_DATA_HOME=cls.agent.data_home, P12="p12", PIN=PIN)
        subprocess.run([KEYS, "import", p12, "signing", "--token", token, "--p12-pass-env", "P12",
                        "--pin-env", "PIN"], check=True, capture_output=True, env=env)
        return cert

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        cls.closed.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, command, tls=False, **values):
        r = self.agent.post("/" + command, params(**values), tls=tls)
        return r.status, r.body.decode("utf-8")

    def verified(self, der, content):
        ok, err = cms_verify(der, content, self.tmp)
        self.assertTrue(ok, err)

    def test_getcerts_lists_the_token_keys(self):
        status, body = self.call("GETCERTS")
        self.assertEqual(status, 200, body)
        listed = {c["CertificateID"]: c for c in json.loads(body)["CertificateList"]}
        for token in ("Work", "Home"):
            entry = listed[fqcn("softhsm", token, "signing")]
            self.assertTrue(entry["IsNeedPassword"])
            self.assertTrue(entry["CertificateName"].startswith("Держатель " + token), entry)

    def test_sign_commands_with_rsa_and_ec_token_keys(self):
        for token in ("Work", "Home"):
            with self.subTest(token=token):
                idcert = fqcn("softhsm", token, "signing")
                status, body = self.call("SIGNSTRING", IDCERT=idcert, PASSWORD=PIN, STRING="Платёж", TIMESTAMP="0")
                self.assertEqual(status, 200, body)
                self.verified(untag(json.loads(body)["SignatureInfo"]["SignatureBase64"], "80"),
                              "Платёж".encode("cp1251"))

                texts = ["первый", "второй"]
                status, body = self.call("SIGNSTRINGARRAY", tls=True, IDCERT=idcert, PASSWORD=PIN,
                                         STRING=LIST_SEP.join(texts))
                self.assertEqual(status, 200, body)
                items = json.loads(body)["SignatureInfo"]["SignaturesBase64List"].split(LIST_SEP)
                self.assertEqual(len(items), 2)
                for item, text in zip(items, texts):
                    self.verified(untag(item, "80"), text.encode("cp1251"))

                files = [b"%PDF-1.4\n\x00\xff", b"second file"]
                status, body = self.call("SIGNFILEARRAY", IDCERT=idcert, PASSWORD=PIN,
                                         STRING=LIST_SEP.join(base64.b64encode(f).decode("ascii") for f in files))
                self.assertEqual(status, 200, body)
                items = json.loads(body)["SignatureInfo"]["SignaturesBase64List"].split(LIST_SEP)
                for item, content in zip(items, files):
                    self.verified(untag(item, "80"), content)

    def test_key_tool_lists_tokens_and_refuses_a_wrong_pin(self):
        env = dict(os.environ, **self.env, XDG_DATA_HOME=self.agent.data_home, P12="p12", PIN="1111")
        listed = subprocess.run([KEYS, "tokens"], env=env, capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn('Module "softhsm"', listed.stdout)
        for token in ("Work", "Home"):
            self.assertIn('Token "%s"' % token, listed.stdout)
            self.assertIn(fqcn("softhsm", token, "signing"), listed.stdout)
        for token, pin, text in (("Work", "1111", "неверный PIN-код"), ("Nowhere", PIN, 'no token "Nowhere"')):
            env["PIN"] = pin
            failed = subprocess.run([KEYS, "import", os.path.join(self.tmp, "Work.p12"), "again", "--token", token,
                                     "--p12-pass-env", "P12", "--pin-env", "PIN"], env=env, capture_output=True,
                                    text=True)
            self.assertEqual(failed.returncode, 1)
            self.assertIn(text, failed.stderr)

    def test_wrong_pin_is_a_wrong_password(self):
        status, body = self.call("SIGNSTRING", IDCERT=fqcn("softhsm", "Home", "signing"), PASSWORD="0000",
                                 STRING="text")
        self.assertEqual(status, 500)
        self.assertIn("неверный pin-код", body)
        self.agent.wait_for_log("неверный пароль к ключу")


if __name__ == "__main__":
    unittest.main()
