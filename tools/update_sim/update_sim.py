#!/usr/bin/env python3
"""Address and update service simulator: SOAP 1.1 (RPC style, SOAP encoding, UTF-8) over HTTP on
a loopback port, answering IPathLoaderSrv.GetDllPathAndMenu and the IUpdateSrv operations from a
JSON configuration that is read again on every request (a test may change it between requests).

Configuration (all members optional):
{
  "pathloader": {                    # default behaviour of /scripts/PathLoaderSrv.dll/soap/IPathLoaderSrv
    "mode": "ok",                    # ok | refuse | http:<status> | fault:<text> | stall | reset |
                                     # trickle | huge (see below)
    "menu": "Main", "paths": "http://base\thttp://127.0.0.1:PORT/upd", "msg": "refused"
  },
  "endpoints": {"<name>": {...}},    # the same for /<name>/scripts/PathLoaderSrv.dll/soap/IPathLoaderSrv
  "update": {
    "mode": "ok",                    # applies to every IUpdateSrv operation unless overridden below
    "CheckVersionNew": {"mode": "ok", "iErrCode": 0, "strErrMsg": "", "return": 0},
    "GetDownloadLinkNew": {"mode": "ok", "iErrCode": 0, "strErrMsg": "", "return": "http://x/u.zip"},
    "GetLastSSLPackage": {"mode": "ok", "package_file": "/path/to.zip", "return": ""},
    "CheckVersion": {...}, "GetDownloadLink": {...}
  },
  "prefix": "ns1",                   # namespace prefix used in answers
  # Modes of any behaviour above: "stall" keeps the request open without answering for
  # "stall_seconds" [3600]; "trickle" sends an answer's head and then one byte of its body every
  # "trickle_interval" seconds [0.2] for "trickle_seconds" [3600]; "huge" answers a valid answer of
  # "size" bytes, padded with blanks (with "chunked": true in chunks, without Content-Length).
  "proxy_auth": "user:password"      # as a proxy, require Basic proxy authentication
}
Every request is appended as one JSON line to --log (operation, SOAPAction, parameters, path).
"""

import argparse
import base64
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit
from xml.sax.saxutils import escape

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
PATHLOADER_NS = "urn:uPathLoaderIntf-IPathLoaderSrv"
UPDATE_NS = "urn:UpdateSrvIntf-IUpdateSrv"
PATHLOADER_SUFFIX = "/scripts/PathLoaderSrv.dll/soap/IPathLoaderSrv"
UPDATE_SUFFIX = "/soap/IUpdateSrv"

CONFIG_PATH = None
LOG_PATH = None
LOG_LOCK = threading.Lock()
STOP = threading.Event()


def load_config():
    try:
        with open(CONFIG_PATH, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def local(tag):
    return tag.rsplit("}", 1)[-1]


def xsd_type(value):
    if isinstance(value, bool):
        return "xsd:boolean", "true" if value else "false"
    if isinstance(value, int):
        return "xsd:int", str(value)
    if isinstance(value, float):
        return "xsd:double", repr(value)
    return "xsd:string", escape(str(value))


def envelope(prefix, ns, operation, values):
    parts = []
    for name, value in values:
        kind, text = xsd_type(value)
        parts.append('<%s xsi:type="%s">%s</%s>' % (name, kind, text, name))
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/">'
        '<soapenv:Body soapenv:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
        '<%s:%sResponse xmlns:%s="%s">%s</%s:%sResponse></soapenv:Body></soapenv:Envelope>'
        % (SOAP_ENV, prefix, operation, prefix, ns, "".join(parts), prefix, operation)
    ).encode("utf-8")


def fault(text):
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body><SOAP-ENV:Fault>'
        "<faultcode>SOAP-ENV:Server</faultcode><faultstring>%s</faultstring>"
        "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>" % (SOAP_ENV, escape(text))
    ).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the JSON log is the record
        pass

    def send_body(self, status, body, content_type="text/xml; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reset(self):
        # Abort the connection with a TCP reset.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        action = self.headers.get("SOAPAction", "")
        try:
            root = ET.fromstring(raw)
            body = next(c for c in root if local(c.tag) == "Body")
            call = next(iter(body))
            operation = local(call.tag)
            namespace = call.tag[1:].split("}")[0] if call.tag.startswith("{") else ""
            params = {}
            types = {}
            for child in call:
                params[local(child.tag)] = child.text or ""
                types[local(child.tag)] = child.get("{http://www.w3.org/2001/XMLSchema-instance}type", "")
        except (ET.ParseError, StopIteration):
            self.send_body(500, fault("Malformed SOAP request"))
            return
        record = {"path": self.path, "operation": operation, "namespace": namespace, "soapaction": action,
                  "params": params, "types": types, "content_type": self.headers.get("Content-Type", "")}
        if LOG_PATH:
            with LOG_LOCK, open(LOG_PATH, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")

        config = load_config()
        prefix = config.get("prefix", "ns1")
        # Used as a proxy (absolute request URL) with "proxy_auth": "user:password", it wants Basic
        # proxy authentication.
        if config.get("proxy_auth") and self.path.startswith("http://"):
            expected = "Basic " + base64.b64encode(config["proxy_auth"].encode("utf-8")).decode("ascii")
            if self.headers.get("Proxy-Authorization", "") != expected:
                body = b"proxy authentication required"
                self.send_response(407)
                self.send_header("Proxy-Authenticate", 'Basic realm="update_sim"')
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
        path = urlsplit(self.path).path if self.path.startswith("http://") else self.path
        if path.endswith(PATHLOADER_SUFFIX):
            name = path[: -len(PATHLOADER_SUFFIX)].strip("/")
            behaviour = config.get("endpoints", {}).get(name) if name else config.get("pathloader")
            if behaviour is None:
                self.send_body(404, b"Not Found", "text/plain")
                return
            ns = PATHLOADER_NS
        elif path.endswith(UPDATE_SUFFIX):
            update = config.get("update", {})
            behaviour = dict(update)
            behaviour.update(update.get(operation, {}))
            ns = UPDATE_NS
        else:
            self.send_body(404, b"Not Found", "text/plain")
            return
        if action != '"%s#%s"' % (ns, operation) or namespace != ns:
            self.send_body(500, fault("Unknown SOAPAction %s" % action))
            return

        mode = behaviour.get("mode", "ok")
        if mode.startswith("http:"):
            self.send_body(int(mode[5:]), b"error", "text/plain")
            return
        if mode.startswith("fault:"):
            self.send_body(500, fault(mode[6:]))
            return
        if mode == "stall":
            STOP.wait(float(behaviour.get("stall_seconds", 3600)))
            self.close_connection = True
            return
        if mode == "reset":
            self.reset()
            return
        if mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Type", "text/xml; charset=utf-8")
            self.send_header("Content-Length", str(100000))  # more than it ever sends
            self.end_headers()
            interval = float(behaviour.get("trickle_interval", 0.2))
            deadline = time.monotonic() + float(behaviour.get("trickle_seconds", 3600))
            try:
                while time.monotonic() < deadline and not STOP.is_set():
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    STOP.wait(interval)
            except OSError:
                pass
            self.close_connection = True
            return
        if mode == "huge":
            size = int(behaviour.get("size", 64 << 20))
            head = envelope(prefix, ns, operation, [("return", True), ("Menu", "M"), ("Paths", "p")])
            body = head + b" " * max(0, size - len(head))
            self.send_response(200)
            self.send_header("Content-Type", "text/xml; charset=utf-8")
            try:
                if behaviour.get("chunked"):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for start in range(0, len(body), 1 << 16):
                        chunk = body[start:start + (1 << 16)]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
            except OSError:
                pass
            self.close_connection = True
            return

        if operation == "GetDllPathAndMenu":
            ok = mode != "refuse"
            values = [("return", ok), ("Menu", behaviour.get("menu", "") if ok else ""),
                      ("Paths", behaviour.get("paths", "") if ok else ""), ("Msg", behaviour.get("msg", "") if not ok else "")]
        elif operation in ("CheckVersionNew", "CheckVersion"):
            values = [("return", int(behaviour.get("return", 0))),
                      ("strErrMsg", behaviour.get("strErrMsg", "")),
                      ("iErrCode", int(behaviour.get("iErrCode", 0)))]
        elif operation in ("GetDownloadLinkNew", "GetDownloadLink"):
            values = [("return", behaviour.get("return", "")),
                      ("strErrMsg", behaviour.get("strErrMsg", "")),
                      ("iErrCode", int(behaviour.get("iErrCode", 0)))]
        elif operation == "GetLastSSLPackage":
            package = behaviour.get("return", "")
            if behaviour.get("package_file"):
                with open(behaviour["package_file"], "rb") as f:
                    package = base64.b64encode(f.read()).decode("ascii")
            values = [("return", package), ("strErrMsg", behaviour.get("strErrMsg", "")),
                      ("iErrCode", int(behaviour.get("iErrCode", 0)))]
        else:
            self.send_body(500, fault("Unknown operation %s" % operation))
            return
        self.send_body(200, envelope(prefix, ns, operation, values))


def main():
    global CONFIG_PATH, LOG_PATH
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="loopback port (0: a free one)")
    parser.add_argument("--config", required=True, help="JSON configuration file")
    parser.add_argument("--log", help="JSON-lines file that records every request")
    parser.add_argument("--port-file", help="file to write the port into once listening")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    CONFIG_PATH, LOG_PATH = args.config, args.log
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    print("update_sim listening on 127.0.0.1:%d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        STOP.set()
        server.server_close()


if __name__ == "__main__":
    main()
