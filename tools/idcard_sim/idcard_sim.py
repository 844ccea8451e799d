#!/usr/bin/env python3
"""Card-reader service simulator.

Speaks the card-reader service's wire format: an HTTP POST on a loopback port and path whose body is
a JSON object {"data": <Base64 text>}; the answer is a JSON object {"error": <code>, "sig": <Base64
of a detached CMS signature over the decoded data>}. 36864 (hexadecimal 9000) is success.

The signing key stands in for an ID card: a test key and self-signed certificate given with
--cert/--key, or generated at start (write it out with --write-cert to verify signatures).

Behaviour is set on the command line and can be changed while running through control requests:
  POST /__config   JSON object with any of the keys below; replaces the current behaviour
  POST /__release  lets every held answer go
  GET  /__requests the requests received on the signing path, oldest first, each with the
                   status and body of its answer once sent
  POST /__reset    forgets the recorded requests and the counters
  GET  /__stats    {"received": n, "in_flight": n, "max_in_flight": n}
  GET  /__cert     the signing certificate (PEM)

Behaviour keys:
  status  HTTP status of the answer (default 200)
  error   the JSON value of "error" (default 36864); any JSON value, e.g. "36864" or null
  omit_error  true: the answer has no "error" member
  sig     false: a success answer has no "sig" member (default true)
  body    a text sent verbatim instead of the JSON answer ("" for an empty body)
  delay   seconds to wait before answering
  hold    true: answers wait until POST /__release (at most 120 s)

The first line on standard output is "READY <port>" once the server listens.
"""

import argparse
import base64
import binascii
import datetime
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import NameOID

SUCCESS = 36864
MAX_BODY = 64 * 1024 * 1024
HOLD_LIMIT = 120.0


def make_test_card():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "BY"),
        x509.NameAttribute(NameOID.COMMON_NAME, "Test ID card holder"),
    ])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, True, False, False, False, False, False, False,
                                         False), critical=True)
            .sign(key, hashes.SHA256()))
    return cert, key


def load_card(cert_path, key_path):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return cert, key


class State:
    def __init__(self, behaviour, cert, key, path):
        self.lock = threading.Lock()
        self.behaviour = behaviour
        self.cert = cert
        self.key = key
        self.path = path
        self.requests = []
        self.received = 0
        self.in_flight = 0
        self.max_in_flight = 0
        self.release = threading.Event()

    def sign(self, data):
        options = [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.Binary,
                   pkcs7.PKCS7Options.NoCapabilities]
        return (pkcs7.PKCS7SignatureBuilder().set_data(data)
                .add_signer(self.cert, self.key, hashes.SHA256())
                .sign(serialization.Encoding.DER, options))


def is_success(value):
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return value == SUCCESS
    if isinstance(value, str):
        try:
            return int(value.strip()) == SUCCESS
        except ValueError:
            return False
    return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "idcard-sim/1.0"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    @property
    def state(self):
        return self.server.state

    def reply(self, status, body, content_type="application/json; charset=utf-8"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > MAX_BODY:
            return None
        return self.rfile.read(int(length))

    def do_GET(self):
        st = self.state
        if self.path == "/__requests":
            with st.lock:
                self.reply(200, json.dumps(st.requests))
        elif self.path == "/__stats":
            with st.lock:
                stats = {"received": st.received, "in_flight": st.in_flight,
                         "max_in_flight": st.max_in_flight}
            self.reply(200, json.dumps(stats))
        elif self.path == "/__cert":
            pem = st.cert.public_bytes(serialization.Encoding.PEM)
            self.reply(200, pem, "application/x-pem-file")
        else:
            self.reply(404, "")

    def do_POST(self):
        st = self.state
        body = self.read_body()
        if body is None:
            self.reply(411, "")
            return
        if self.path == "/__config":
            try:
                behaviour = json.loads(body.decode("utf-8"))
                if not isinstance(behaviour, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                self.reply(400, json.dumps({"config": str(e)}))
                return
            with st.lock:
                st.behaviour = behaviour
                st.release.clear()
            self.reply(200, "{}")
        elif self.path == "/__release":
            st.release.set()
            self.reply(200, "{}")
        elif self.path == "/__reset":
            with st.lock:
                st.requests.clear()
                st.received = 0
                st.max_in_flight = st.in_flight
            self.reply(200, "{}")
        elif self.path == st.path:
            self.sign_request(body)
        else:
            self.reply(404, "")

    def sign_request(self, body):
        st = self.state
        entry = {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        }
        with st.lock:
            st.requests.append(entry)
            st.received += 1
            st.in_flight += 1
            st.max_in_flight = max(st.max_in_flight, st.in_flight)
            behaviour = dict(st.behaviour)
        try:
            if behaviour.get("hold"):
                st.release.wait(HOLD_LIMIT)
            if behaviour.get("delay"):
                time.sleep(float(behaviour["delay"]))
            status, answer = self.answer(body, behaviour)
            with st.lock:
                entry["status"] = status
                entry["answer"] = answer
            self.reply(status, answer)
        finally:
            with st.lock:
                st.in_flight -= 1

    def answer(self, body, behaviour):
        status = int(behaviour.get("status", 200))
        if "body" in behaviour:
            return status, behaviour["body"]
        answer = {}
        error = behaviour.get("error", SUCCESS)
        if not behaviour.get("omit_error"):
            answer["error"] = error
        if is_success(error) and behaviour.get("sig", True):
            try:
                request = json.loads(body.decode("utf-8"))
                data = base64.b64decode(request["data"], validate=True)
            except (ValueError, KeyError, TypeError, binascii.Error):
                return 400, json.dumps({"error": 956})
            answer["sig"] = base64.b64encode(self.state.sign(data)).decode("ascii")
        return status, json.dumps(answer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--path", default="/sign_kta_cms")
    parser.add_argument("--cert", help="PEM certificate of the test ID card")
    parser.add_argument("--key", help="PEM private key of the test ID card")
    parser.add_argument("--write-cert", help="write the signing certificate (PEM) to this file")
    parser.add_argument("--config", default="{}", help="initial behaviour as a JSON object")
    args = parser.parse_args()

    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    cert, key = load_card(args.cert, args.key) if args.cert else make_test_card()
    if args.write_cert:
        with open(args.write_cert, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))

    behaviour = json.loads(args.config)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.state = State(behaviour, cert, key, args.path)
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
