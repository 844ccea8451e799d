#!/usr/bin/env python3
"""The world of the browser test: the headless agent on free ports with a password-protected
software key and a key of the CryptoService simulator, and the demo page served by
`python3 -m http.server` from web/ on a port of its own (another origin), listed in allowedorigins.

Prints one JSON line describing it all, then obeys lines on standard input:
    stop-agent    stops the agent (answers {"stopped": true})
    quit          (or end of input) stops everything and removes the temporary folders

Environment: QUILLOR_HEADLESS (the agent, else QUILLOR_BIN), QUILLOR_KEYS (the key tool).
"""

import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs12  # noqa: E402

from harness import Agent, cryptoservice_fixture, free_port, serve_cryptoservice  # noqa: E402

SOFT = "Quillor Software CSP"
SOFT_CONTAINER = "web-demo"
SOFT_PASSWORD = "пароль-демо"
CS_PASSWORD = "cs-pass"


def software_key(folder):
    """A self-signed P-256 certificate with its key as PKCS #12 (password p12); returns the paths of
    the PKCS #12 file and of the certificate (PEM)."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "Демо Подписант"),
                      x509.NameAttribute(x509.oid.NameOID.ORGANIZATION_NAME, "ООО Пример")])
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=90))
            .sign(key, hashes.SHA256()))
    path = os.path.join(folder, "soft.p12")
    with open(path, "wb") as f:
        f.write(pkcs12.serialize_key_and_certificates(b"demo", key, cert, None,
                                                      serialization.BestAvailableEncryption(b"p12")))
    cert_path = os.path.join(folder, "soft.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return path, cert_path


def serve_demo(port, root):
    """The documented command: python3 -m http.server in web/."""
    proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"], cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/demo.html" % port, timeout=2).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("the demo page server did not start")
            time.sleep(0.1)


def main():
    binary = os.environ.get("QUILLOR_HEADLESS") or os.environ.get("QUILLOR_BIN")
    keytool = os.environ.get("QUILLOR_KEYS")
    if not binary or not keytool:
        sys.exit("set QUILLOR_HEADLESS (or QUILLOR_BIN) and QUILLOR_KEYS")
    binary, keytool = os.path.abspath(binary), os.path.abspath(keytool)
    tmp = tempfile.mkdtemp(prefix="quillor-web-")
    sim = agent = demo = None
    try:
        keys, cs_id = cryptoservice_fixture(tmp, [
            {"name": "cs-files", "password": CS_PASSWORD,
             "subject": {"2.5.4.3": "Файлов Файл", "2.5.4.10": "ИП Файлов"}}])
        sim, cs_port = serve_cryptoservice(keys)
        demo_port = free_port()
        demo_origin = "http://127.0.0.1:%d" % demo_port
        agent = Agent(binary=binary, start=False, ini={
            "LOGS": {"debugmode": "1"},
            "OPTIONS": {"checkupdate": "0", "allowedorigins": demo_origin},
            "SimpleSignVerify": {"CryptoPort": cs_port, "CryptoSendTimeOut": "10", "CryptoReciveTimeOut": "10"}})
        os.makedirs(agent.data_dir, exist_ok=True)
        with open(os.path.join(agent.data_dir, "providers.ini"), "w", encoding="utf-8") as f:
            f.write("[%s]\nType=80\n" % SOFT)
        env = dict(os.environ, XDG_DATA_HOME=agent.data_home, P12="p12", CPASS=SOFT_PASSWORD)
        p12, soft_cert = software_key(tmp)
        subprocess.run([keytool, "import", p12, SOFT_CONTAINER, "--provider", SOFT,
                        "--p12-pass-env", "P12", "--container-pass-env", "CPASS"],
                       check=True, env=env, capture_output=True)
        agent.start()
        demo = serve_demo(demo_port, os.path.join(ROOT, "web"))
        print(json.dumps({
            "httpPort": agent.http_port, "httpsPort": agent.https_port, "tlsCa": agent.ca,
            "demoPort": demo_port, "demoOrigin": demo_origin,
            "softwareId": "\\\\.\\%s\\%s" % (SOFT, SOFT_CONTAINER), "softwarePassword": SOFT_PASSWORD,
            "softwareCert": soft_cert,
            "cryptoServiceId": cs_id, "cryptoServicePassword": CS_PASSWORD,
            "cryptoServiceCa": os.path.join(keys, "ca.pem"), "tmp": tmp,
        }, ensure_ascii=False), flush=True)
        for line in sys.stdin:
            command = line.strip()
            if command == "stop-agent":
                agent.stop()
                print(json.dumps({"stopped": True}), flush=True)
            elif command == "quit":
                break
    finally:
        for proc in (demo, sim):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=30)
        if sim is not None:
            sim.stdout.close()
        if agent is not None:
            agent.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
