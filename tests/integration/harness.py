"""Integration test harness: starts the agent headless on free loopback ports in a private set of
folders and speaks HTTP and HTTPS to it as the web page would.

    with Agent(ini={"LOGS": {"debugmode": "1"}}) as agent:
        r = agent.post("/GETCERTS", b"", tls=True)
        r.status, r.head, r.headers, r.body
        agent.messages()            # [(kind, message), ...] in the order logged

Environment: QUILLOR_BIN (the agent, default quillor), QUILLOR_TEST_AGENT (the agent built with
test doubles). Other test files use Agent(binary=..., env=..., args=..., ini=...) with their own
settings and peers.

A Windows agent (a .exe of the Windows build) runs under QUILLOR_WINE (wine64) in the Wine prefix
QUILLOR_WINEPREFIX; its folders are those the Windows build reads: the prefix user's LocalAppData
and RoamingAppData, and paths on its command line in their Windows form (drive Z: is the host's
root). WINDOWS_AGENT tells the tests, which skip what stands on POSIX then.
"""

import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

FORM = "application/x-www-form-urlencoded"
SEP = "~a7d@"
STARTED = "порт успешно открыт"

# "time date [kind] message" as the headless agent writes its log lines (on Windows in the user's
# locale, whose time may end in AM or PM).
LOG_LINE = re.compile(r"^(\S+(?: [AP]M)?) (\S+) \[(\w+)\] (.*)$")


WINE = os.environ.get("QUILLOR_WINE")
WINEPREFIX = os.environ.get("QUILLOR_WINEPREFIX")


def is_windows_program(binary):
    return binary.lower().endswith(".exe")


WINDOWS_AGENT = is_windows_program(os.environ.get("QUILLOR_TEST_AGENT") or os.environ.get("QUILLOR_BIN", "quillor"))


def program_command(binary):
    """The command that starts the program: itself, or a Windows program under wine64."""
    if not is_windows_program(binary):
        return [binary]
    if not WINE or not WINEPREFIX:
        raise RuntimeError("a Windows program runs under QUILLOR_WINE in QUILLOR_WINEPREFIX")
    return [WINE, binary]


def program_env(binary, env):
    """The environment for the program: a Windows program gets the prefix, quiet and without the
    .NET and HTML installers Wine would offer."""
    if not is_windows_program(binary):
        return env
    return dict(env, WINEPREFIX=WINEPREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")


def native_path(binary, path):
    """A host path as the program names it."""
    if not is_windows_program(binary):
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_user_folder_name(variable):
    """A folder of the prefix's user (LOCALAPPDATA, APPDATA) as Windows programs name it, from the
    registry file where Wine keeps the user's environment."""
    with open(os.path.join(WINEPREFIX, "user.reg"), encoding="utf-8", errors="replace") as f:
        found = re.search(r'^"%s"="([A-Za-z]:(?:[^"\\]|\\.)*)"$' % variable, f.read(), re.MULTILINE)
    if not found:
        raise RuntimeError("no %s in the Wine prefix's user.reg" % variable)
    return found.group(1).replace("\\\\", "\\")


def wine_user_folder(variable):
    """The same folder as a host path."""
    name = wine_user_folder_name(variable)
    drive, rest = name[0].lower(), name[2:].replace("\\", "/")
    return os.path.realpath(os.path.join(WINEPREFIX, "dosdevices", drive + ":") + rest)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ClosedPort:
    """A loopback port that refuses connections while the object lives: a socket is bound to it and
    never listens, so a connection gets a reset at once and no other test can take the port
    meanwhile (as it could a port found free and released again)."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_tls_files(folder, cn="127.0.0.1"):
    """A small CA and a loopback certificate it signs: hostcert.cer (leaf, PEM),
    hostcertinter.cer (the CA), hostkey.pem (EC P-256 key). Returns the CA path."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "hostcertinter.cer", "-days", "30", "-subj", "/CN=Quillor test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "hostkey.pem", "-out", "leaf.csr", "-subj", "/CN=" + cn)
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "hostcertinter.cer", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "hostcert.cer", "-days", "30", "-extfile", "leaf.ext")
    for extra in ("leaf.csr", "leaf.ext", "hostcertinter.srl"):
        try:
            os.remove(os.path.join(folder, extra))
        except FileNotFoundError:
            pass
    os.chmod(os.path.join(folder, "hostkey.pem"), 0o600)
    return os.path.join(folder, "hostcertinter.cer")


def copy_tls_files(source, target):
    os.makedirs(target, exist_ok=True)
    for name in ("hostcert.cer", "hostcertinter.cer", "hostkey.pem"):
        shutil.copy(os.path.join(source, name), os.path.join(target, name))


def write_ini(path, ini):
    """ini: text, or {section: {key: value}}."""
    if isinstance(ini, dict):
        lines = []
        for section, keys in ini.items():
            lines.append("[%s]" % section)
            lines.extend("%s=%s" % (k, v) for k, v in keys.items())
        ini = "\n".join(lines) + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(ini)


def cms_verify(der, content, folder, ca=None):
    """Checks a detached CMS signature over content with openssl: against the CA file when given,
    else without chaining the signer. Returns (ok, openssl's error text)."""
    fd, sig = tempfile.mkstemp(dir=folder, suffix=".sig")
    os.close(fd)
    data = sig[:-4] + ".data"
    try:
        with open(sig, "wb") as f:
            f.write(der)
        with open(data, "wb") as f:
            f.write(content)
        trust = ["-CAfile", ca, "-purpose", "any"] if ca else ["-noverify"]
        result = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig,
                                 "-content", data, "-out", os.devnull, *trust], capture_output=True, text=True)
        return result.returncode == 0, result.stderr
    finally:
        for path in (sig, data):
            if os.path.exists(path):
                os.remove(path)


def peer_certificate(port):
    """The DER certificate a new TLS connection to the loopback port is shown (not verified)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def write_avest_stub(stub_dir, key, cert, attributes):
    """Gives the Avest stand-in library its key, certificate and attribute certificate lines."""
    from cryptography.hazmat.primitives import serialization
    with open(os.path.join(stub_dir, "key.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(os.path.join(stub_dir, "cert.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(stub_dir, "attr", "1.attr"), "wb") as f:
        f.write(attributes.encode("cp1251"))


CS_SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "cryptoservice_sim",
                      "cryptoservice_sim.py")
UPDATE_SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "update_sim",
                          "update_sim.py")


def cryptoservice_fixture(folder, certs):
    """Keys for the CryptoService simulator (certs: its make-fixture list) in folder/cs; returns the
    keys folder and the first certificate's identifier."""
    keys = os.path.join(folder, "cs")
    spec = os.path.join(folder, "cs.json")
    with open(spec, "w", encoding="utf-8") as f:
        json.dump({"certs": certs}, f)
    out = subprocess.run([sys.executable, CS_SIM, "make-fixture", keys, spec], check=True,
                         capture_output=True, text=True).stdout
    return keys, out.split()[1]


def cryptoservice_settings(port, seconds=5, **more):
    """The [SimpleSignVerify] keys that point the agent at a CryptoService on port, with the same
    send and receive time-out in seconds, and any further keys."""
    return {"CryptoPort": port, "CryptoSendTimeOut": str(seconds), "CryptoReciveTimeOut": str(seconds), **more}


def serve_cryptoservice(keys, *extra):
    """The CryptoService simulator on a free port; returns the process and its port."""
    proc = subprocess.Popen([sys.executable, CS_SIM, "serve", "--keys", keys, "--port", "0", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return proc, int(proc.stdout.readline().split()[1])


class UpdateSim:
    """The address and update service simulator on a free port, configured through its JSON file
    (read again on every request) and logging every request it answers."""

    def __init__(self, config, folder=None):
        self.dir = folder or tempfile.mkdtemp(prefix="quillor-sim-")
        self.owns_dir = folder is None
        self.config_path = os.path.join(self.dir, "config.json")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        port_file = os.path.join(self.dir, "port")
        self.configure(config)
        self.proc = subprocess.Popen([sys.executable, UPDATE_SIM, "--config", self.config_path,
                                      "--log", self.log_path, "--port-file", port_file],
                                     stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("update service simulator did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        self.base = "http://127.0.0.1:%d" % self.port

    def configure(self, config):
        tmp = self.config_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(config, f)
        os.replace(tmp, self.config_path)

    def operations(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line)["operation"] for line in f if line.strip()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class RecordingProxy:
    """An HTTP proxy that forwards nothing: it records every request it is sent (method and target)
    and answers 502."""

    def __init__(self):
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                owner.requests.append((self.command, self.path))
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_CONNECT = do_HEAD = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Response:
    def __init__(self, status, head, headers, body):
        self.status = status  # int
        self.head = head  # the status line and header lines exactly as received (bytes)
        self.headers = headers  # [(name, value)] in order, case kept
        self.body = body  # bytes

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def text(self):
        return self.body.decode("utf-8")


def request_bytes(method, path, body=b"", content_type=FORM, headers=None):
    """The bytes of one HTTP/1.1 request as Connection.request sends them."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
    if content_type is not None:
        lines.append("Content-Type: " + content_type)
    if body or method in ("POST", "PUT"):
        lines.append("Content-Length: %d" % len(body))
    for name, value in (headers or []):
        lines.append("%s: %s" % (name, value))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Connection:
    """A raw HTTP/1.1 connection (keep-alive), so that header bytes can be checked exactly."""

    def __init__(self, port, tls=False, ca=None, timeout=30):
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            context = ssl.create_default_context(cafile=ca) if ca else ssl._create_unverified_context()
            if ca:
                context.check_hostname = False  # the certificate names an IP address
            sock = context.wrap_socket(sock, server_hostname="127.0.0.1" if ca else None)
        self.sock = sock
        self.buffer = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def request(self, method, path, body=b"", content_type=FORM, headers=None):
        self.sock.sendall(request_bytes(method, path, body, content_type, headers))
        return self.read_response(head_only=(method == "HEAD"))

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("connection closed by the agent")
        self.buffer += chunk

    def read_response(self, head_only=False):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split(b" ")[1])
        headers = []
        for line in lines[1:]:
            name, value = line.decode("latin-1").split(":", 1)
            headers.append((name, value.strip()))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        if head_only:
            length = 0
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return Response(status, head + b"\r\n\r\n", headers, body)

    def closed_by_peer(self, timeout=30):
        """True when the agent closes the connection (EOF or reset) within the time-out."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except (ConnectionError, ssl.SSLError):
            return True
        except socket.timeout:
            return False


SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Memory)Sanitizer|WARNING: ThreadSanitizer|runtime error: ")


class Agent:
    def __init__(self, binary=None, ini=None, env=None, args=None, tls="exe", debug=None,
                 start=True, cwd_ini=True, headless=True, preexec=None):
        """binary: the program (default $QUILLOR_TEST_AGENT, else $QUILLOR_BIN);
        ini: settings written as quillor.ini in the working directory (text or dict);
        tls: "exe" (TLS files beside the executable), "data" (in XDG data/Zarvel/Quillor), None;
        debug: shortcut for LOGS/debugmode; headless=False starts the desktop shell (set
        QT_QPA_PLATFORM=offscreen in env; the log then goes to the window, not to stderr);
        preexec: run in the agent's process before it starts (resource limits)."""
        self.binary = binary or os.environ.get("QUILLOR_TEST_AGENT") or os.environ.get("QUILLOR_BIN", "quillor")
        self.windows = is_windows_program(self.binary)
        # A Windows agent reads no settings file in a folder others may write, and under Wine the
        # host's /tmp is one: its files live in the prefix user's temporary folder.
        temp = None
        if self.windows:
            # A new prefix has no temporary folder until a program asks for one.
            temp = os.path.join(wine_user_folder("LOCALAPPDATA"), "Temp")
            os.makedirs(temp, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="quillor-it-", dir=temp)
        self.exe_dir = os.path.join(self.root, "exe")
        self.cwd = os.path.join(self.root, "cwd")
        self.data_home = os.path.join(self.root, "data")
        self.config_dir = os.path.join(self.root, "config", "Zarvel", "Quillor")
        if self.windows:
            # The prefix's user folders, emptied of what an earlier agent left there.
            self.data_home = wine_user_folder("LOCALAPPDATA")
            self.config_dir = os.path.join(wine_user_folder("APPDATA"), "Zarvel", "Quillor")
            for folder in (os.path.join(self.data_home, "Zarvel", "Quillor"), self.config_dir):
                shutil.rmtree(folder, ignore_errors=True)
        self.data_dir = os.path.join(self.data_home, "Zarvel", "Quillor")
        # The data folder as the agent names it in its messages.
        self.data_dir_name = (wine_user_folder_name("LOCALAPPDATA") + "\\Zarvel\\Quillor" if self.windows
                              else self.data_dir)
        self.run_dir = os.path.join(self.root, "run")
        for d in (self.exe_dir, self.cwd, self.data_home, self.run_dir):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.run_dir, 0o700)
        self.tls_source = os.path.join(self.root, "tls")
        self.ca = make_tls_files(self.tls_source)
        if tls == "exe":
            copy_tls_files(self.tls_source, self.exe_dir)
        elif tls == "data":
            copy_tls_files(self.tls_source, self.data_dir)
        ini = dict(ini) if isinstance(ini, dict) else ini
        if debug is not None:
            ini = ini or {}
            ini.setdefault("LOGS", {})["debugmode"] = "1" if debug else "0"
        if ini is not None and cwd_ini:
            write_ini(os.path.join(self.cwd, self.settings_name()), ini)
        self._pick_ports()
        self.extra_args = list(args or [])
        self.headless = headless
        self.preexec = preexec
        self.env = dict(os.environ)
        # The user's own settings and state folders are private too: a tester's ~/.config must not
        # change what a test sees.
        self.env.update({"XDG_DATA_HOME": self.data_home, "XDG_RUNTIME_DIR": self.run_dir,
                         "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
                         "XDG_STATE_HOME": os.path.join(self.root, "state"),
                         "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"})
        # Nor do the PKCS #11 modules registered on the machine: an empty p11-kit configuration of
        # the agent's own (a test with tokens names its own in env).
        p11kit = os.path.join(self.root, "p11-kit")
        os.makedirs(os.path.join(p11kit, "modules"), exist_ok=True)
        with open(os.path.join(p11kit, "pkcs11.conf"), "w") as f:
            f.write("user-config: none\n")
        self.env["QUILLOR_P11KIT_CONFIG"] = p11kit
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(env or {})
        self.env = program_env(self.binary, self.env)
        self.proc = None
        self.lines = []
        self._lines_lock = threading.Condition()
        self._reader = None
        if start:
            self.start()

    def _pick_ports(self):
        self.http_port = free_port()
        self.https_port = free_port()
        while self.https_port == self.http_port:
            self.https_port = free_port()

    def settings_name(self):
        name = os.path.basename(self.binary)
        return (name[:-4] if self.windows else name) + ".ini"

    def native_path(self, path):
        return native_path(self.binary, path)

    def command(self):
        return [*program_command(self.binary), *(["--headless"] if self.headless else []),
                "--http-port", str(self.http_port), "--https-port", str(self.https_port),
                "--exe-dir", self.native_path(self.exe_dir), *self.extra_args]

    def start(self, wait=True, timeout=30):
        # A port found free can be taken by another test's connection before the agent binds it;
        # then the agent ends at once and is started again on other ports.
        for attempt in range(5):
            first_line = len(self.lines)
            self._launch()
            if not wait:
                return self
            try:
                self.wait_for_log(STARTED, timeout=timeout)
                return self
            except RuntimeError:
                if attempt == 4 or not any("Could not bind socket" in line for line in self.lines[first_line:]):
                    raise
            self.proc.wait()
            self._pick_ports()
        return self

    def _launch(self):
        self.proc = subprocess.Popen(self.command(), cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=self.preexec)
        os.set_blocking(self.proc.stderr.fileno(), False)
        self._partial = b""
        self._eof = False
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _drain_locked(self):
        """Moves every byte now in the pipe into self.lines (lock held). The agent writes a line
        before it answers the request, so after an answer its lines are in the pipe."""
        if self._eof or self.proc.stderr.closed:
            return
        fd = self.proc.stderr.fileno()
        while not self._eof:
            try:
                data = os.read(fd, 1 << 16)
            except BlockingIOError:
                return
            if not data:
                self._eof = True
                data = b"\n" if self._partial else b""
            self._partial += data
            *complete, self._partial = self._partial.split(b"\n")
            for raw in complete:
                if self.windows:
                    raw = raw.removesuffix(b"\r")  # the C runtime ends text lines with CR LF there
                self.lines.append(raw.decode("utf-8", "replace"))
            self._lines_lock.notify_all()

    def _read_stderr(self):
        fd = self.proc.stderr.fileno()
        while True:
            select.select([fd], [], [], 0.5)
            with self._lines_lock:
                self._drain_locked()
                if self._eof:
                    return

    def messages(self):
        """[(kind, message)] of the log lines so far; kind is info, ok, error, warn or a number."""
        result = []
        with self._lines_lock:
            self._drain_locked()
            for line in self.lines:
                m = LOG_LINE.match(line)
                if m:
                    result.append((m.group(3), m.group(4)))
        return result

    def texts(self):
        return [m for _, m in self.messages()]

    def wait_for_log(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        with self._lines_lock:
            while True:
                self._drain_locked()
                for line in self.lines:
                    if text in line:
                        return line
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise RuntimeError("agent ended (%s) before logging %r:\n%s"
                                       % (self.proc.returncode, text, "\n".join(self.lines)))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("no log line %r:\n%s" % (text, "\n".join(self.lines)))
                self._lines_lock.wait(min(remaining, 0.2))

    def wait_for_port(self, tls=False, timeout=30):
        """For agents whose log is not on stderr (desktop shell): waits until the port answers."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("agent ended (%s):\n%s" % (self.proc.returncode, "\n".join(self.lines)))
            try:
                socket.create_connection(("127.0.0.1", self.port(tls)), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def port(self, tls):
        return self.https_port if tls else self.http_port

    def connect(self, tls=False, verify=False):
        return Connection(self.port(tls), tls=tls, ca=self.ca if verify else None)

    def post(self, path, body=b"", content_type=FORM, tls=False, method="POST", headers=None):
        with self.connect(tls) as c:
            return c.request(method, path, body, content_type, headers)

    def params(self, **values):
        return SEP.join("%s=%s" % (k, v) for k, v in values.items())

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._close_pipe()

    @property
    def stop_signal(self):
        """The request to stop: SIGTERM; for a Windows agent SIGINT, which Wine hands the program
        as Ctrl+C (a console control event, which it stops on), where SIGTERM would kill it."""
        return signal.SIGINT if self.windows else signal.SIGTERM

    def stop(self, sig=None):
        sig = sig or self.stop_signal
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._close_pipe()
        # Under the sanitizer builds a report on standard error fails the test that ran the agent.
        reports = [line for line in self.lines if SANITIZER_REPORT.search(line)]
        if reports:
            raise AssertionError("sanitizer report from the agent:\n" + "\n".join(self.lines[-200:]))
        return self.proc.returncode if self.proc else None

    def _close_pipe(self):
        if self._reader:
            self._reader.join(timeout=5)
        if self.proc and self.proc.stderr and not self._reader.is_alive():
            self.proc.stderr.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
