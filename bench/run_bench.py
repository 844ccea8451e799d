#!/usr/bin/env python3
"""Benchmarks of the agent against references measured in the same run.

    run_bench.py --build BUILD_DIR [--rounds 3] [--duration 3] [--only B1,B4]

Starts what it needs on free loopback ports (the agent headless, nginx, the CryptoService
simulator, openssl s_server), runs every benchmark in interleaved rounds (agent, reference, agent,
reference ...) and prints one table of medians: the agent's figure, the reference's, their ratio
and the target. Load comes from separate processes: wrk for the envelope, certificate list and
small signatures, a Python client for the large bodies. Debug logging of the agent is off.
"""

import argparse
import base64
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import harness  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs12  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

SEP = harness.SEP
LIST_SEP = "@!@!@!"
PROVIDER = "Quillor Software CSP"
KEY_PASSWORD = "Bench-Pass-1"
BASE_INI = {"LOGS": {"debugmode": "0"}, "OPTIONS": {"checkupdate": "0"}}


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Measuring helpers.


def proc_status(pid, field):
    """A /proc/<pid>/status value in KiB (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def unique_memory(pid):
    """Bytes of the pages that only this process maps (private clean and dirty)."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1]) * 1024
    return total


def reset_peak(pid):
    """Resets the peak resident size (VmHWM) to the current one."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, children=False):
    """User + system CPU of a process (all its threads, live and ended); with children, also of
    its live child processes (nginx's workers)."""
    def one(p):
        with open("/proc/%d/stat" % p) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICK
    total = one(pid)
    if children:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            total += sum(one(int(child)) for child in f.read().split())
    return total


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median(values):
    return statistics.median(values)


WRK_SCRIPT = """
local f = assert(io.open(%r, "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
"""


class Wrk:
    def __init__(self, work):
        self.work = work
        self.count = 0

    def run(self, url, body, connections, threads, duration, expect, server=None, children=False):
        """Requests per second of a keep-alive POST load; fails when an answer is not `expect`.
        With the server's pid: (requests per second, requests per CPU-second of the server)."""
        cpu_before = cpu_seconds(server, children) if server else 0
        self.count += 1
        body_path = os.path.join(self.work, "wrk-body-%d" % self.count)
        script_path = os.path.join(self.work, "wrk-%d.lua" % self.count)
        with open(body_path, "wb") as f:
            f.write(body)
        with open(script_path, "w") as f:
            f.write(WRK_SCRIPT % body_path)
        out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % duration,
                              "--timeout", "30s", "-s", script_path, url],
                             check=True, capture_output=True, text=True).stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        total = int(re.search(r"(\d+) requests in", out).group(1))
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        bad = int(bad.group(1)) if bad else 0
        errors = re.search(r"Socket errors: (.*)", out)
        if errors:
            raise RuntimeError("wrk reported socket errors against %s: %s" % (url, errors.group(1)))
        if expect == 200 and bad:
            raise RuntimeError("%d of %d answers to %s were not 200" % (bad, total, url))
        if expect != 200 and bad != total:
            raise RuntimeError("%d of %d answers to %s were %d" % (total - bad, total, url, expect))
        if server:
            return rps, total / max(cpu_seconds(server, children) - cpu_before, 1.0 / CLOCK_TICK)
        return rps


# ---------------------------------------------------------------------------------------------
# Keys and certificates.

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def make_ca():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Бенч УЦ"),
                      x509.NameAttribute(NameOID.COMMON_NAME, "Quillor Bench CA")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - datetime.timedelta(days=1))
            .not_valid_after(NOW + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca, index, kind="ec"):
    ca_key, ca_cert = ca
    key = rsa.generate_private_key(65537, 2048) if kind == "rsa" else ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "BY"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "ООО Бенчмарк %d" % index),
        x509.NameAttribute(NameOID.SURNAME, "Иванов%d" % index),
        x509.NameAttribute(NameOID.GIVEN_NAME, "Иван Иванович"),
        x509.NameAttribute(NameOID.COMMON_NAME, "Иванов Иван Иванович %d" % index),
        x509.NameAttribute(NameOID.EMAIL_ADDRESS, "bench%d@example.org" % index),
    ])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - datetime.timedelta(days=1))
            .not_valid_after(NOW + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=True, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def import_container(keytool, data_home, folder, container, key, cert, password):
    """Imports key and certificate into a container of the default software provider."""
    p12_path = os.path.join(folder, container + ".p12")
    with open(p12_path, "wb") as f:
        f.write(pkcs12.serialize_key_and_certificates(
            container.encode(), key, cert, None, serialization.BestAvailableEncryption(b"p12")))
    env = dict(os.environ, XDG_DATA_HOME=data_home, BENCH_P12="p12", BENCH_CONTAINER=password)
    subprocess.run([keytool, "import", p12_path, container, "--cert", "container",
                    "--p12-pass-env", "BENCH_P12", "--container-pass-env", "BENCH_CONTAINER"],
                   check=True, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    folder = os.path.join(data_home, "Zarvel", "Quillor", "keys", PROVIDER, container)
    key_file = os.path.join(folder, "signature.key")
    if not os.path.exists(key_file):
        key_file = os.path.join(folder, "exchange.key")
    return key_file, os.path.join(folder, "certificate.cer")


def verify_cms(work, signature_der, data):
    """Checks a detached signature over the data with openssl (signer certificate not chained)."""
    ok, err = harness.cms_verify(signature_der, data, work)
    if not ok:
        raise RuntimeError("a signature does not verify: " + err.strip())


def signature_of(text, provider_type):
    prefix = "%d!!!" % provider_type
    if not text.startswith(prefix):
        raise RuntimeError("signature without the provider prefix %r: %r" % (prefix, text[:40]))
    der = base64.b64decode(text[len(prefix):], validate=True)
    if provider_type == 99999:
        # A CryptoService signature is carried as CryptoService's own text (Base64 of the CMS),
        # which the answer Base64-encodes once more.
        der = base64.b64decode(der, validate=True)
    return der


# ---------------------------------------------------------------------------------------------
# Processes.


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        # The headless agent itself (what quillor hands over to without a display).
        self.quillor = os.path.join(self.build, "src", "gui", "quillor-headless")
        self.keytool = os.path.join(self.build, "tools", "keytool", "quillor-keys")
        self.bench_decode = os.path.join(self.build, "bench", "bench_decode")
        self.bench_sign = os.path.join(self.build, "bench", "bench_sign_ref")
        self.bench_receive = os.path.join(self.build, "bench", "bench_receive_sign_ref")
        self.bench_token = os.path.join(self.build, "bench", "bench_token_sign_ref")
        self.work = tempfile.mkdtemp(prefix="quillor-bench-")
        self.wrk = Wrk(self.work)
        self.rows = []
        self.agents = []
        self.procs = []
        self.ca = make_ca()

    def cleanup(self):
        for agent in self.agents:
            agent.cleanup()
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def agent(self, ini=None, start=True):
        settings = {section: dict(values) for section, values in BASE_INI.items()}
        for section, values in (ini or {}).items():
            settings.setdefault(section, {}).update(values)
        agent = harness.Agent(binary=self.quillor, ini=settings, start=False)
        self.agents.append(agent)
        if start:
            agent.start()
        return agent

    def stop_agent(self, agent):
        agent.cleanup()
        self.agents.remove(agent)

    def closed_port(self):
        return str(harness.free_port())  # nothing listens there: CryptoService is down

    def row(self, number, what, agent, reference, ratio, target, ok, cpu=""):
        """cpu: the same ratio taken over CPU time instead of wall time (steadier under load)."""
        self.rows.append((number, what, agent, reference, ratio, target, ok, cpu))
        log("%s %s: agent %s, reference %s, ratio %s (target %s) %s; by CPU time %s"
            % (number, what, agent, reference, ratio, target, "ok" if ok else "MISSED", cpu or "-"))

    def rounds(self):
        return range(self.args.rounds)

    # -- B1, B2: the envelope against nginx --------------------------------------------------

    def nginx(self, tls_folder):
        folder = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(folder, "www"), exist_ok=True)
        open(os.path.join(folder, "www", "empty404"), "wb").close()
        chain = os.path.join(folder, "chain.pem")
        with open(chain, "wb") as out:
            for name in ("hostcert.cer", "hostcertinter.cer"):
                with open(os.path.join(tls_folder, name), "rb") as f:
                    out.write(f.read())
        http_port, https_port = harness.free_port(), harness.free_port()
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            # As root, workers would switch to an account that cannot enter the private folder.
            f.write(("user root;\n" if os.geteuid() == 0 else "") + """
worker_processes auto;
daemon off;
pid %(d)s/nginx.pid;
error_log stderr crit;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:%(http)d;
        listen 127.0.0.1:%(https)d ssl;
        ssl_certificate %(chain)s;
        ssl_certificate_key %(key)s;
        ssl_protocols TLSv1 TLSv1.1 TLSv1.2;
        # An empty 404: the error page is an empty file (nginx's own 404 page has a body).
        root %(d)s/www;
        open_file_cache max=16;
        error_page 404 /empty404;
        location = /empty404 { internal; }
        location / { return 404; }
    }
}
""" % {"d": folder, "http": http_port, "https": https_port, "chain": chain,
       "key": os.path.join(tls_folder, "hostkey.pem")})
        proc = subprocess.Popen(["nginx", "-p", folder, "-c", conf, "-e", "stderr"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_port(http_port, proc)
        wait_port(https_port, proc)
        return proc, http_port, https_port

    def bench_envelope(self):
        agent = self.agent()
        nginx, nginx_http, nginx_https = self.nginx(agent.tls_source)
        try:
            for tls, number in ((False, "B1"), (True, "B2")):
                scheme = "https" if tls else "http"
                a_url = "%s://127.0.0.1:%d/NOSUCHCOMMAND" % (scheme, agent.port(tls))
                n_url = "%s://127.0.0.1:%d/NOSUCHCOMMAND" % (scheme, nginx_https if tls else nginx_http)
                # Same answer from both: 404, empty body.
                for port in (agent.port(tls), nginx_https if tls else nginx_http):
                    with harness.Connection(port, tls=tls) as c:
                        r = c.request("POST", "/NOSUCHCOMMAND", b"")
                        if r.status != 404 or r.body:
                            raise RuntimeError("port %d: %d %r" % (port, r.status, r.body[:80]))
                a_values, n_values, a_cpu, n_cpu = [], [], [], []
                for i in self.rounds():
                    for who in ((0, 1) if i % 2 == 0 else (1, 0)):
                        if who == 0:
                            rps, per_cpu = self.wrk.run(a_url, b"", 50, 2, self.args.duration, 404,
                                                        server=agent.proc.pid)
                            a_values.append(rps)
                            a_cpu.append(per_cpu)
                        else:
                            rps, per_cpu = self.wrk.run(n_url, b"", 50, 2, self.args.duration, 404,
                                                        server=nginx.pid, children=True)
                            n_values.append(rps)
                            n_cpu.append(per_cpu)
                a, n = median(a_values), median(n_values)
                self.row(number, "envelope %s keep-alive, 404, 50 conn (req/s)" % scheme.upper(),
                         "%.0f" % a, "%.0f nginx" % n, "%.2f" % (a / n), ">= 0.60", a / n >= 0.6,
                         "%.2f" % (median(a_cpu) / median(n_cpu)))
        finally:
            nginx.terminate()
            nginx.wait()
            self.stop_agent(agent)

    # -- B3: the certificate list ------------------------------------------------------------

    def bench_certificate_list(self):
        agent = self.agent({"SimpleSignVerify": {"CryptoPort": self.closed_port()}}, start=False)
        certs = os.path.join(self.work, "certs20")
        os.makedirs(certs, exist_ok=True)
        for i in range(20):
            key, cert = make_leaf(self.ca, i)
            import_container(self.keytool, agent.data_home, self.work, "bench%02d" % i, key, cert, "")
            with open(os.path.join(certs, "%02d.cer" % i), "wb") as f:
                f.write(cert.public_bytes(serialization.Encoding.DER))
        agent.start()
        try:
            r = agent.post("/GETCERTS", b"")
            listed = json.loads(r.body)["CertificateList"] if r.status == 200 else []
            if len(listed) != 20:
                raise RuntimeError("GETCERTS answered %d %r" % (r.status, r.body[:200]))
            url = "http://127.0.0.1:%d/GETCERTS" % agent.http_port
            a_values, d_values, a_cpu, d_cpu = [], [], [], []
            for i in self.rounds():
                for who in ((0, 1) if i % 2 == 0 else (1, 0)):
                    if who == 0:
                        rps, per_cpu = self.wrk.run(url, b"", 1, 1, self.args.duration, 200, server=agent.proc.pid)
                        a_values.append(1e6 / rps)
                        a_cpu.append(1e6 / per_cpu)
                    else:
                        real, cpu = run_gbench([self.bench_decode, certs], cpu=True)
                        d_values.append(real)
                        d_cpu.append(cpu)
            a, d = median(a_values), median(d_values)
            self.row("B3", "GETCERTS, 20 containers, CryptoService down (us/request)",
                     "%.0f" % a, "%.0f decode" % d, "%.2f" % (a / d), "<= 3.00", a / d <= 3.0,
                     "%.2f" % (median(a_cpu) / median(d_cpu)))
        finally:
            self.stop_agent(agent)

    # -- B4: one small signature -------------------------------------------------------------

    def bench_single_signature(self):
        agent = self.agent({"SimpleSignVerify": {"CryptoPort": self.closed_port()}}, start=False)
        files = {}
        for kind, name in (("rsa", "RSA-2048"), ("ec", "P-256")):
            key, cert = make_leaf(self.ca, 100 + len(files), kind)
            files[name] = import_container(self.keytool, agent.data_home, self.work, "sign-" + kind, key, cert,
                                           KEY_PASSWORD)
        agent.start()
        try:
            listed = json.loads(agent.post("/GETCERTS", b"").body)["CertificateList"]
            ids = {("RSA-2048" if "sign-rsa" in c["CertificateID"] else "P-256"): c["CertificateID"]
                   for c in listed}
            data = bytes((0x41 + i % 26) for i in range(1024))
            url = "http://127.0.0.1:%d/SIGNSTRING" % agent.http_port
            for name, (key_file, cert_file) in files.items():
                body = agent.params(IDCERT=ids[name], PASSWORD=KEY_PASSWORD, STRING=data.decode(),
                                    TIMESTAMP="").encode()
                r = agent.post("/SIGNSTRING", body)
                if r.status != 200:
                    raise RuntimeError("SIGNSTRING %s: %d %s" % (name, r.status, r.text()))
                sig = signature_of(json.loads(r.body)["SignatureInfo"]["SignatureBase64"], 80)
                verify_cms(self.work, sig, data)
                ref_sig = os.path.join(self.work, "ref.sig")
                ref = [self.bench_sign, key_file, cert_file, KEY_PASSWORD, str(len(data)), ref_sig]
                run_gbench(ref + ["--benchmark_min_time=0.1"])
                with open(ref_sig, "rb") as f:
                    verify_cms(self.work, f.read(), b"x" * len(data))
                a_values, r_values, a_cpu, r_cpu = [], [], [], []
                for i in self.rounds():
                    for who in ((0, 1) if i % 2 == 0 else (1, 0)):
                        if who == 0:
                            rps, per_cpu = self.wrk.run(url, body, 2, 1, self.args.duration, 200,
                                                        server=agent.proc.pid)
                            a_values.append(rps)
                            a_cpu.append(per_cpu)
                        else:
                            real, cpu = run_gbench(ref, cpu=True)
                            r_values.append(1e6 / real)
                            r_cpu.append(1e6 / cpu)
                a, ref_ops = median(a_values), median(r_values)
                self.row("B4", "SIGNSTRING 1 KiB, %s, password (signatures/s)" % name,
                         "%.0f" % a, "%.0f in-process" % ref_ops, "%.2f" % (a / ref_ops), ">= 0.60",
                         a / ref_ops >= 0.6, "%.2f" % (median(a_cpu) / median(r_cpu)))
        finally:
            self.stop_agent(agent)

    # -- B8: one small signature with a key on a token -----------------------------------------

    def bench_token_signature(self):
        module = "/usr/lib/softhsm/libsofthsm2.so"
        folder = os.path.join(self.work, "softhsm")
        os.makedirs(os.path.join(folder, "tokens"))
        os.makedirs(os.path.join(folder, "p11-kit", "modules"))
        conf = os.path.join(folder, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    % os.path.join(folder, "tokens"))
        with open(os.path.join(folder, "p11-kit", "pkcs11.conf"), "w") as f:
            f.write("user-config: none\n")
        with open(os.path.join(folder, "p11-kit", "modules", "softhsm.module"), "w") as f:
            f.write("module: %s\n" % module)
        env = {"SOFTHSM2_CONF": conf, "QUILLOR_P11KIT_CONFIG": os.path.join(folder, "p11-kit")}
        pin = "4321"
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "Bench", "--so-pin", "87654321",
                        "--pin", pin], check=True, capture_output=True, env=dict(os.environ, **env))
        key, cert = make_leaf(self.ca, 200, "rsa")
        p12 = os.path.join(self.work, "token.p12")
        with open(p12, "wb") as f:
            f.write(pkcs12.serialize_key_and_certificates(b"token", key, cert, None,
                                                          serialization.BestAvailableEncryption(b"p12")))
        imported = subprocess.run([self.keytool, "import", p12, "bench", "--token", "Bench", "--p12-pass-env",
                                   "BENCH_P12", "--pin-env", "BENCH_PIN"], check=True, capture_output=True,
                                  text=True, env=dict(os.environ, **env, BENCH_P12="p12", BENCH_PIN=pin)).stdout
        key_id = re.search(r"CKA_ID ([0-9a-f]+)", imported).group(1)
        cert_file = os.path.join(self.work, "token-cert.der")
        with open(cert_file, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.DER))

        settings = {section: dict(values) for section, values in BASE_INI.items()}
        settings["SimpleSignVerify"] = {"CryptoPort": self.closed_port()}
        agent = harness.Agent(binary=self.quillor, ini=settings, env=env, start=False)
        self.agents.append(agent)
        agent.start()
        try:
            data = bytes((0x41 + i % 26) for i in range(1024))
            url = "http://127.0.0.1:%d/SIGNSTRING" % agent.http_port
            body = agent.params(IDCERT="\\\\.\\softhsm\\Bench\\bench", PASSWORD=pin, STRING=data.decode(),
                                TIMESTAMP="").encode()
            r = agent.post("/SIGNSTRING", body)
            if r.status != 200:
                raise RuntimeError("SIGNSTRING with the token key: %d %s" % (r.status, r.text()))
            verify_cms(self.work, signature_of(json.loads(r.body)["SignatureInfo"]["SignatureBase64"], 80), data)
            ref_sig = os.path.join(self.work, "token-ref.sig")
            ref = [self.bench_token, module, "Bench", pin, key_id, cert_file, str(len(data))]
            subprocess.run(ref + [ref_sig, "--benchmark_min_time=0.1"], check=True, capture_output=True,
                           env=dict(os.environ, **env))
            with open(ref_sig, "rb") as f:
                verify_cms(self.work, f.read(), b"x" * len(data))
            a_values, r_values, a_cpu, r_cpu = [], [], [], []
            for i in self.rounds():
                for who in ((0, 1) if i % 2 == 0 else (1, 0)):
                    if who == 0:
                        rps, per_cpu = self.wrk.run(url, body, 2, 1, self.args.duration, 200, server=agent.proc.pid)
                        a_values.append(rps)
                        a_cpu.append(per_cpu)
                    else:
                        out = subprocess.run(ref + ["--benchmark_format=json"], check=True, capture_output=True,
                                             text=True, env=dict(os.environ, **env)).stdout
                        result = json.loads(out)["benchmarks"][0]
                        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[result["time_unit"]]
                        r_values.append(1e6 / (result["real_time"] * scale))
                        r_cpu.append(1e6 / (result["cpu_time"] * scale))
            a, ref_ops = median(a_values), median(r_values)
            self.row("B8", "SIGNSTRING 1 KiB, RSA-2048 on a SoftHSM2 token, PIN (signatures/s)",
                     "%.0f" % a, "%.0f in-process" % ref_ops, "%.2f" % (a / ref_ops), ">= 0.60",
                     a / ref_ops >= 0.6, "%.2f" % (median(a_cpu) / median(r_cpu)))
        finally:
            self.stop_agent(agent)

    # -- B5: a batch through CryptoService ---------------------------------------------------

    def bench_batch_cryptoservice(self):
        keys, identifier = harness.cryptoservice_fixture(self.work, [
            {"name": "bench", "password": KEY_PASSWORD,
             "subject": {"2.5.4.10": "ООО Бенчмарк", "2.5.4.3": "Бенч Ключ"}}])
        sim, sim_port = harness.serve_cryptoservice(keys)
        self.procs.append(sim)
        agent = self.agent({"SimpleSignVerify": {"CryptoPort": str(sim_port)}})
        try:
            listed = json.loads(agent.post("/GETCERTS", b"").body)["CertificateList"]
            if not listed:
                raise RuntimeError("GETCERTS lists no CryptoService key")
            certificate_id = listed[0]["CertificateID"]
            files = [bytes(((i * 7 + j) & 0xFF) for j in range(256)) * 4096 for i in range(32)]
            items = [base64.b64encode(data).decode() for data in files]
            body = agent.params(IDCERT=certificate_id, PASSWORD=KEY_PASSWORD, STRING=LIST_SEP.join(items),
                                TIMESTAMP="").encode()
            a_times, a_peaks, d_times, a_cpu, d_cpu = [], [], [], [], []

            def cpu_used():
                # Both ways share the simulator and this client; the agent's way adds the agent.
                own = os.times()
                return cpu_seconds(sim.pid) + own.user + own.system

            for i in self.rounds():
                for who in ((0, 1) if i % 2 == 0 else (1, 0)):
                    if who == 0:
                        reset_peak(agent.proc.pid)
                        cpu = cpu_used() + cpu_seconds(agent.proc.pid)
                        start = time.perf_counter()
                        with agent.connect() as c:
                            r = c.request("POST", "/SIGNFILEARRAY", body)
                        a_times.append(time.perf_counter() - start)
                        a_cpu.append(cpu_used() + cpu_seconds(agent.proc.pid) - cpu)
                        a_peaks.append(proc_status(agent.proc.pid, "VmHWM") * 1024)
                        if r.status != 200:
                            raise RuntimeError("SIGNFILEARRAY: %d %s" % (r.status, r.text()[:300]))
                        if i == 0:
                            signatures = json.loads(r.body)["SignatureInfo"]["SignaturesBase64List"].split(LIST_SEP)
                            if len(signatures) != len(files):
                                raise RuntimeError("%d signatures for %d files" % (len(signatures), len(files)))
                            for sig, data in zip(signatures, files):
                                verify_cms(self.work, signature_of(sig, 99999), data)
                    else:
                        cpu = cpu_used()
                        start = time.perf_counter()
                        signatures = [direct_sign(sim_port, identifier, KEY_PASSWORD, item) for item in items]
                        d_times.append(time.perf_counter() - start)
                        d_cpu.append(cpu_used() - cpu)
                        if i == 0:
                            verify_cms(self.work, signatures[0], files[0])
            a, d, peak = median(a_times), median(d_times), median(a_peaks)
            self.row("B5", "SIGNFILEARRAY 32 x 1 MiB via CryptoService (s)", "%.2f" % a, "%.2f direct" % d,
                     "%.2f" % (a / d), "<= 1.50", a / d <= 1.5, "%.2f" % (median(a_cpu) / median(d_cpu)))
            self.row("B5", "  peak memory of the agent / request body (MiB)", "%.1f" % (peak / 2**20),
                     "%.1f body" % (len(body) / 2**20), "%.2f" % (peak / len(body)), "<= 4.00",
                     peak / len(body) <= 4.0)
        finally:
            self.stop_agent(agent)
            sim.terminate()
            sim.wait()

    # -- B6: one large text ------------------------------------------------------------------

    def bench_large_text(self):
        agent = self.agent({"SimpleSignVerify": {"CryptoPort": self.closed_port()}}, start=False)
        key, cert = make_leaf(self.ca, 200, "ec")
        key_file, cert_file = import_container(self.keytool, agent.data_home, self.work, "large", key, cert,
                                               KEY_PASSWORD)
        agent.start()
        try:
            certificate_id = json.loads(agent.post("/GETCERTS", b"").body)["CertificateList"][0]["CertificateID"]
            size = 64 << 20
            data = (bytes(range(0x20, 0x7F)) * (size // 95 + 1))[:size]
            data = data.replace(b"~", b"-")  # no accidental separator
            data_path = os.path.join(self.work, "large.data")
            with open(data_path, "wb") as f:
                f.write(data)
            pem_cert = os.path.join(self.work, "large.pem")
            with open(pem_cert, "wb") as f:
                f.write(cert.public_bytes(serialization.Encoding.PEM))
            body = agent.params(IDCERT=certificate_id, PASSWORD=KEY_PASSWORD, STRING=data.decode(),
                                TIMESTAMP="").encode()
            # The request's bytes are put together before the clock starts: joining a head to 64 MiB
            # is this client's work (tens of milliseconds), not the agent's.
            request = harness.request_bytes("POST", "/SIGNSTRING", body)
            ref = ["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-nosmimecap", "-in", data_path,
                   "-signer", pem_cert, "-inkey", key_file, "-keyform", "DER", "-passin", "pass:" + KEY_PASSWORD,
                   "-outform", "DER", "-out", os.path.join(self.work, "large-ref.sig")]
            # The floor: the same request received into memory and its value signed, nothing else.
            floor_port = None
            if os.path.exists(self.bench_receive):
                floor = subprocess.Popen([self.bench_receive, key_file, cert_file, KEY_PASSWORD],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.procs.append(floor)
                floor_port = int(floor.stdout.readline())
            a_times, a_peaks, r_times, r_peaks, a_cpu, r_cpu, f_times = [], [], [], [], [], [], []
            who_all = (0, 1, 2) if floor_port else (0, 1)
            for i in self.rounds():
                order = who_all[i % len(who_all):] + who_all[:i % len(who_all)]
                for who in order:
                    if who == 2:
                        start = time.perf_counter()
                        with harness.Connection(floor_port) as c:
                            c.send_raw(request)
                            r = c.read_response()
                        f_times.append(time.perf_counter() - start)
                        if r.status != 200:
                            raise RuntimeError("floor: %d" % r.status)
                        if i == 0:
                            verify_cms(self.work, base64.b64decode(r.body), data)
                    elif who == 0:
                        reset_peak(agent.proc.pid)
                        cpu = cpu_seconds(agent.proc.pid)
                        start = time.perf_counter()
                        with agent.connect() as c:
                            c.send_raw(request)
                            r = c.read_response()
                        a_times.append(time.perf_counter() - start)
                        a_cpu.append(cpu_seconds(agent.proc.pid) - cpu)
                        a_peaks.append(proc_status(agent.proc.pid, "VmHWM") * 1024)
                        if r.status != 200:
                            raise RuntimeError("SIGNSTRING 64 MiB: %d %s" % (r.status, r.text()[:300]))
                        if i == 0:
                            verify_cms(self.work, signature_of(
                                json.loads(r.body)["SignatureInfo"]["SignatureBase64"], 80), data)
                    else:
                        start = time.perf_counter()
                        proc = subprocess.Popen(ref, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                stderr=subprocess.PIPE)
                        _, status, usage = os.wait4(proc.pid, 0)
                        proc.returncode = os.waitstatus_to_exitcode(status)
                        r_times.append(time.perf_counter() - start)
                        r_cpu.append(usage.ru_utime + usage.ru_stime)
                        r_peaks.append(usage.ru_maxrss * 1024)
                        if proc.returncode != 0:
                            raise RuntimeError("openssl cms -sign failed: " + proc.stderr.read().decode())
                        if i == 0:
                            with open(os.path.join(self.work, "large-ref.sig"), "rb") as f:
                                verify_cms(self.work, f.read(), data)
            a, ref_time = median(a_times), median(r_times)
            peak, ref_peak = median(a_peaks), median(r_peaks)
            self.row("B6", "SIGNSTRING 64 MiB, software key (s)", "%.2f" % a, "%.2f openssl cms" % ref_time,
                     "%.2f" % (a / ref_time), "<= 1.50", a / ref_time <= 1.5,
                     "%.2f" % (median(a_cpu) / median(r_cpu)))
            if f_times:
                floor_time = median(f_times)
                self.row("B6", "  the same against receive-and-sign (s)", "%.2f" % a,
                         "%.3f floor" % floor_time, "%.2f" % (a / floor_time), "<= 1.30", a / floor_time <= 1.3)
            self.row("B6", "  peak memory of the agent / data (MiB)", "%.1f" % (peak / 2**20),
                     "%.1f openssl" % (ref_peak / 2**20), "%.2f of data" % (peak / size), "<= 4.00",
                     peak / size <= 4.0)
        finally:
            self.stop_agent(agent)

    # -- B7: idle memory and start -----------------------------------------------------------

    def bench_idle_start(self):
        a_start, a_rss, s_start, s_rss, a_uss, s_uss = [], [], [], [], [], []
        tls = self.agent_tls()  # the same kind of files as the agent's (EC P-256 and its CA)
        for i in self.rounds():
            for who in ((0, 1) if i % 2 == 0 else (1, 0)):
                if who == 0:
                    agent = self.agent(start=False)
                    start = time.perf_counter()
                    agent.start()
                    a_start.append(time.perf_counter() - start)
                    time.sleep(1.0)
                    a_rss.append(proc_status(agent.proc.pid, "VmRSS") * 1024)
                    a_uss.append(unique_memory(agent.proc.pid))
                    self.stop_agent(agent)
                else:
                    port = harness.free_port()
                    folder = tls
                    start = time.perf_counter()
                    proc = subprocess.Popen(
                        ["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:%d" % port,
                         "-cert", os.path.join(folder, "hostcert.cer"),
                         "-key", os.path.join(folder, "hostkey.pem"),
                         "-cert_chain", os.path.join(folder, "hostcertinter.cer")],
                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    self.procs.append(proc)
                    wait_port(port, proc, poll=0.001)
                    s_start.append(time.perf_counter() - start)
                    time.sleep(1.0)
                    s_rss.append(proc_status(proc.pid, "VmRSS") * 1024)
                    s_uss.append(unique_memory(proc.pid))
                    proc.terminate()
                    proc.wait()
        a, s = median(a_rss), median(s_rss)
        self.row("B7", "idle resident memory (MiB)", "%.1f" % (a / 2**20), "%.1f s_server" % (s / 2**20),
                 "%.2f" % (a / s), "<= 2.00", a / s <= 2.0)
        a, s = median(a_uss), median(s_uss)
        self.row("B7", "  of it only in this process (MiB)", "%.1f" % (a / 2**20), "%.1f s_server" % (s / 2**20),
                 "%.2f" % (a / s), "report", True)
        a, s = median(a_start), median(s_start)
        self.row("B7", "start to listening (ms)", "%.0f" % (a * 1000), "%.0f s_server" % (s * 1000),
                 "%.2f" % (a / s), "report", True)

    def agent_tls(self):
        folder = os.path.join(self.work, "tls")
        harness.make_tls_files(folder)
        return folder


def wait_port(port, proc, timeout=30, poll=0.01):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("%s ended (%d) before listening" % (proc.args[0], proc.returncode))
            if time.monotonic() > deadline:
                raise TimeoutError("nothing listens on %d" % port)
            time.sleep(poll)


def run_gbench(command, cpu=False):
    """Runs a Google Benchmark program; the real time of its benchmark in microseconds (and the
    CPU time, with cpu)."""
    out = subprocess.run(command + ["--benchmark_format=json"], check=True, capture_output=True,
                         text=True).stdout
    result = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[result["time_unit"]]
    if cpu:
        return result["real_time"] * scale, result["cpu_time"] * scale
    return result["real_time"] * scale


def direct_sign(port, identifier, password, content_base64):
    """One sign operation straight against CryptoService: the framed XML package, a fresh
    connection, the Signature element of the answer."""
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    document = ('<?xml version="1.0" encoding="utf-8"?><OperationRequest Type="sign">'
                "<CertificateId>%s</CertificateId><Password>%s</Password><SigningTime>%s</SigningTime>"
                "<Content>%s</Content><ReturnCertType>xml</ReturnCertType></OperationRequest>"
                % (identifier, password, when, content_base64)).encode("utf-8")
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"\x62" + len(document).to_bytes(4, "little") + document)
        head = recv_exactly(s, 5)
        answer = recv_exactly(s, int.from_bytes(head[1:], "little"))
    start = answer.find(b"<Signature>")
    end = answer.find(b"</Signature>")
    if start < 0 or end < 0:
        raise RuntimeError("CryptoService answered without a signature: %r" % answer[:300])
    return base64.b64decode(answer[start + len(b"<Signature>"):end])


def recv_exactly(sock, n):
    parts = []
    while n:
        chunk = sock.recv(min(n, 1 << 20))
        if not chunk:
            raise ConnectionError("closed early")
        parts.append(chunk)
        n -= len(chunk)
    return b"".join(parts)


BENCHMARKS = [("B1", "bench_envelope"), ("B3", "bench_certificate_list"), ("B4", "bench_single_signature"),
              ("B5", "bench_batch_cryptoservice"), ("B6", "bench_large_text"), ("B7", "bench_idle_start"),
              ("B8", "bench_token_signature")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=int, default=3, help="seconds of each wrk run")
    parser.add_argument("--only", default="", help="comma-separated: B1 (B1 and B2), B3 ... B8")
    args = parser.parse_args()
    only = set(filter(None, args.only.upper().split(",")))
    if "B2" in only:
        only.add("B1")

    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    failures = []
    load_before = loadavg()
    started = time.monotonic()
    try:
        for number, method in BENCHMARKS:
            if only and number not in only:
                continue
            log("== %s (load %s)" % (number, loadavg()))
            try:
                getattr(bench, method)()
            except Exception as e:  # one broken benchmark must not hide the others
                failures.append("%s: %s" % (number, e))
                log("%s could not run: %s" % (number, e))
    finally:
        bench.cleanup()
    print_table(bench.rows, failures, load_before, loadavg(), time.monotonic() - started, args.rounds)
    return 1 if failures else 0


def print_table(rows, failures, load_before, load_after, elapsed, rounds):
    header = ("#", "benchmark", "agent", "reference", "ratio", "target", "", "by CPU time")
    table = [header] + [(n, w, a, r, q, t, "ok" if ok else "MISSED", c) for n, w, a, r, q, t, ok, c in rows]
    widths = [max(len(str(line[i])) for line in table) for i in range(len(header))]
    print()
    print("Medians of %d interleaved rounds; %d CPUs; load average %s before, %s after; %.0f s."
          % (rounds, os.cpu_count(), load_before, load_after, elapsed))
    print("Ratios are agent / reference in the target's sense; 'by CPU time' is the same ratio over "
          "the CPU time the two used (steadier when other work shares the machine).")
    for index, line in enumerate(table):
        print("  ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(line)).rstrip())
        if index == 0:
            print("  ".join("-" * w for w in widths))
    for failure in failures:
        print("NOT MEASURED " + failure)


if __name__ == "__main__":
    sys.exit(main())
