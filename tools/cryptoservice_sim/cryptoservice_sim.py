#!/usr/bin/env python3
"""A stand-in for CryptoService, the local key-holding program, for tests and trials.

It speaks the framed protocol (type byte, 32-bit little-endian length, UTF-8 XML document) on a
loopback port and serves the five operations from a folder of keys and certificates:

    KEYS/ca.pem                      optional issuing CA (certificates it issued verify as valid)
    KEYS/certs/<name>/cert.pem       the certificate
    KEYS/certs/<name>/key.pem        its private key, PKCS #8 encrypted with the key password
    KEYS/certs/<name>/extensions.xml optional elements appended to <Extensions> (procuration,
                                     trade permissions, legal status ...)

Commands:
    serve --keys KEYS [--port 0] [--fault MODE] [--record FILE] [--iap-keys public|split]
        prints "PORT <n>" on its first line once it listens.
    make-fixture KEYS SPEC.json
        creates a CA and the certificates SPEC describes; prints one "<name> <identifier>" line each.
        A certificate is valid from a day ago for "days" [365] days, or from "starts_in_days" days,
        or between the fixed UTC times "not_before" and "not_after" ("2024-03-01T00:00:00").

Fault modes (for transport tests): wrong-type, type-60, split, close-mid-body, stall,
no-declaration, zero-length, top-bit-length, huge-length, malformed.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtensionOID, NameOID

PACKAGE_TYPES = {
    0x61: "privateKeysEnumeration",
    0x62: "sign",
    0x63: "verify",
    0x64: "envelopSubscriber",
    0x65: "createIAP",
}

# ---------------------------------------------------------------------------------------------
# Minimal DER writer and reader, enough for a detached CMS SignedData.


def der_len(n):
    if n < 0x80:
        return bytes([n])
    out = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(out)]) + out


def tlv(tag, value):
    return bytes([tag]) + der_len(len(value)) + value


def seq(*items):
    return tlv(0x30, b"".join(items))


def der_set(*items):
    return tlv(0x31, b"".join(sorted(items)))


def der_int(n):
    raw = n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True)
    return tlv(0x02, raw)


def der_oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytearray([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body.extend(reversed(chunk))
    return tlv(0x06, bytes(body))


def der_time(moment):
    if 1950 <= moment.year < 2050:
        return tlv(0x17, moment.strftime("%y%m%d%H%M%SZ").encode())
    return tlv(0x18, moment.strftime("%Y%m%d%H%M%SZ").encode())


def der_read(data, pos=0):
    """Returns (tag, value, next position)."""
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, data[pos:pos + length], pos + length


def der_children(value):
    out, pos = [], 0
    while pos < len(value):
        tag, inner, nxt = der_read(value, pos)
        out.append((tag, inner, value[pos:nxt]))
        pos = nxt
    return out


def oid_text(value):
    first = value[0]
    parts = [first // 40, first % 40]
    n = 0
    for b in value[1:]:
        n = (n << 7) | (b & 0x7F)
        if not b & 0x80:
            parts.append(n)
            n = 0
    return ".".join(str(p) for p in parts)


OID_DATA = "1.2.840.113549.1.7.1"
OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_SIGNING_TIME = "1.2.840.113549.1.9.5"


def make_detached_cms(cert, key, content, signing_time):
    """A detached SignedData over content, signed by key, with signing_time as its signing time."""
    attrs = [
        seq(der_oid(OID_CONTENT_TYPE), der_set(der_oid(OID_DATA))),
        seq(der_oid(OID_SIGNING_TIME), der_set(der_time(signing_time))),
        seq(der_oid(OID_MESSAGE_DIGEST), der_set(tlv(0x04, hashlib.sha256(content).digest()))),
    ]
    signed_attrs = der_set(*attrs)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        signature = key.sign(signed_attrs, ec.ECDSA(hashes.SHA256()))
        sig_alg = seq(der_oid("1.2.840.10045.4.3.2"))
    else:
        signature = key.sign(signed_attrs, padding.PKCS1v15(), hashes.SHA256())
        sig_alg = seq(der_oid("1.2.840.113549.1.1.1"), tlv(0x05, b""))
    digest_alg = seq(der_oid(OID_SHA256), tlv(0x05, b""))
    signer_info = seq(
        der_int(1),
        seq(cert.issuer.public_bytes(), der_int(cert.serial_number)),
        digest_alg,
        b"\xa0" + signed_attrs[1:],  # [0] IMPLICIT SET OF Attribute
        sig_alg,
        tlv(0x04, signature),
    )
    cert_der = cert.public_bytes(serialization.Encoding.DER)
    signed_data = seq(
        der_int(1),
        der_set(digest_alg),
        seq(der_oid(OID_DATA)),
        tlv(0xA0, cert_der),
        der_set(signer_info),
    )
    return seq(der_oid(OID_SIGNED_DATA), tlv(0xA0, signed_data))


def read_cms(der):
    """The signer's certificate and signing time (or None) of a SignedData."""
    _, content_info, _ = der_read(der)
    parts = der_children(content_info)
    if oid_text(parts[0][1]) != OID_SIGNED_DATA:
        raise ValueError("not SignedData")
    _, signed_data, _ = der_read(parts[1][1])
    cert, signing_time = None, None
    for tag, value, _raw in der_children(signed_data):
        if tag == 0xA0 and cert is None:
            first = der_children(value)[0][2]
            cert = x509.load_der_x509_certificate(first)
        if tag == 0x31:
            signer = der_children(value)[0][1]
            for stag, svalue, _ in der_children(signer):
                if stag != 0xA0:
                    continue
                for _atag, attribute, _ in der_children(svalue):
                    items = der_children(attribute)
                    if oid_text(items[0][1]) != OID_SIGNING_TIME:
                        continue
                    ttag, tvalue, _ = der_children(items[1][1])[0]
                    text = tvalue.decode()
                    fmt = "%y%m%d%H%M%SZ" if ttag == 0x17 else "%Y%m%d%H%M%SZ"
                    signing_time = datetime.datetime.strptime(text, fmt)
    return cert, signing_time


# ---------------------------------------------------------------------------------------------
# The key folder.


class KeyStore:
    def __init__(self, folder):
        self.folder = folder

    def ca(self):
        path = os.path.join(self.folder, "ca.pem")
        if os.path.exists(path):
            with open(path, "rb") as f:
                return x509.load_pem_x509_certificate(f.read())
        return None

    def entries(self):
        root = os.path.join(self.folder, "certs")
        if not os.path.isdir(root):
            return []
        out = []
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            cert_path = os.path.join(path, "cert.pem")
            if os.path.exists(cert_path):
                with open(cert_path, "rb") as f:
                    out.append((path, x509.load_pem_x509_certificate(f.read())))
        return out

    def find(self, identifier):
        for path, cert in self.entries():
            if cert_identifier(cert) == identifier:
                return path, cert
        return None, None


def cert_identifier(cert):
    try:
        ski = cert.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_KEY_IDENTIFIER)
        return ski.value.digest.hex().upper()
    except x509.ExtensionNotFound:
        return cert.fingerprint(hashes.SHA1()).hex().upper()


def load_key(path, password):
    with open(os.path.join(path, "key.pem"), "rb") as f:
        data = f.read()
    try:
        return serialization.load_pem_private_key(data, password.encode("utf-8") or None)
    except (ValueError, TypeError):
        return None


def time_text(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def extension_text(ext):
    value = ext.value
    if isinstance(value, x509.KeyUsage):
        names = ["digital_signature", "content_commitment", "key_encipherment",
                 "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign"]
        return ", ".join(n for n in names if getattr(value, n))
    if isinstance(value, x509.BasicConstraints):
        return "CA:TRUE" if value.ca else "CA:FALSE"
    if isinstance(value, x509.ExtendedKeyUsage):
        return ", ".join(o.dotted_string for o in value)
    if isinstance(value, x509.AuthorityKeyIdentifier):
        return (value.key_identifier or b"").hex().upper()
    if isinstance(value, x509.UnrecognizedExtension):
        raw = value.value
        try:
            tag, inner, _ = der_read(raw)
            if tag in (0x0C, 0x13, 0x16):
                return inner.decode("utf-8")
        except Exception:
            pass
        return raw.hex().upper()
    return None


def certificate_element(parent, path, cert):
    element = ET.SubElement(parent, "Certificate")
    validity = ET.SubElement(element, "CertificateValidity")
    ET.SubElement(validity, "NotBefore").text = time_text(cert.not_valid_before_utc)
    ET.SubElement(validity, "NotAfter").text = time_text(cert.not_valid_after_utc)
    for section, name in (("Subject", cert.subject), ("Issuer", cert.issuer)):
        node = ET.SubElement(element, section)
        for attribute in name:
            ET.SubElement(node, "Attribute", Oid=attribute.oid.dotted_string).text = str(attribute.value)
    extensions = ET.SubElement(element, "Extensions")
    ET.SubElement(extensions, "Extension", Oid="2.5.29.14").text = cert_identifier(cert)
    for ext in cert.extensions:
        if ext.oid == ExtensionOID.SUBJECT_KEY_IDENTIFIER:
            continue
        text = extension_text(ext)
        if text is not None:
            ET.SubElement(extensions, "Extension", Oid=ext.oid.dotted_string).text = text
    extras = os.path.join(path, "extensions.xml") if path else None
    if extras and os.path.exists(extras):
        with open(extras, encoding="utf-8") as f:
            wrapper = ET.fromstring("<x>" + f.read() + "</x>")
        for child in list(wrapper):
            extensions.append(child)
    key_info = ET.SubElement(element, "SubjectPublicKeyInfo")
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    ET.SubElement(key_info, "PublicKey").text = base64.b64encode(spki).decode()
    return element


# ---------------------------------------------------------------------------------------------
# Operations. Each returns the answer's root element.


class Failure(Exception):
    pass


def response(kind):
    return ET.Element("OperationResponse", Type=kind)


def error_report(text):
    root = response("errorReport")
    ET.SubElement(root, "Error").text = text
    return root


def child_text(root, name):
    node = root.find(name)
    return (node.text or "") if node is not None else ""


def parse_signing_time(text):
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ")
    except ValueError:
        raise Failure("Неверный формат времени подписи: " + text)


def decode_b64(text, what):
    try:
        return base64.b64decode(text.encode(), validate=False)
    except Exception:
        raise Failure("Неверный формат данных: " + what)


def signer(store, request):
    identifier = child_text(request, "CertificateId")
    path, cert = store.find(identifier)
    if cert is None:
        raise Failure("Сертификат с идентификатором " + identifier + " не найден")
    key = load_key(path, child_text(request, "Password"))
    if key is None:
        raise Failure("Неверный пароль доступа к личному ключу")
    return path, cert, key


def op_list(store, request):
    mask = int(child_text(request, "KeyUsageMask") or "0xFF", 16)
    only_valid = child_text(request, "Restrictions") == "valid"
    now = datetime.datetime.now(datetime.timezone.utc)
    root = response("privateKeysEnumeration")
    certificates = ET.SubElement(root, "Certificates")
    count = 0
    for path, cert in store.entries():
        if only_valid and not (cert.not_valid_before_utc <= now <= cert.not_valid_after_utc):
            continue
        try:
            usage = cert.extensions.get_extension_for_class(x509.KeyUsage).value
            bits = ((0x80 if usage.digital_signature else 0) | (0x40 if usage.content_commitment else 0)
                    | (0x20 if usage.key_encipherment else 0) | (0x10 if usage.data_encipherment else 0)
                    | (0x08 if usage.key_agreement else 0))
        except x509.ExtensionNotFound:
            bits = 0xFF
        if mask != 0xFF and not bits & mask:
            continue
        certificate_element(certificates, path, cert)
        count += 1
    certificates.set("ValidAmount", str(count))
    return root


def op_sign(store, request):
    path, cert, key = signer(store, request)
    when = parse_signing_time(child_text(request, "SigningTime"))
    content = decode_b64(child_text(request, "Content"), "Content")
    cms = make_detached_cms(cert, key, content, when)
    root = response("sign")
    ET.SubElement(root, "Signature").text = base64.b64encode(cms).decode()
    certificate_element(root, path, cert)
    return root


def op_verify(store, request):
    content = decode_b64(child_text(request, "Content"), "Content")
    signature = decode_b64(child_text(request, "Signature"), "Signature")
    try:
        cert, signing_time = read_cms(signature)
    except Exception:
        raise Failure("Неверный формат подписи")
    if cert is None:
        raise Failure("В подписи нет сертификата подписанта")
    with tempfile.TemporaryDirectory() as tmp:
        sig_path = os.path.join(tmp, "sig.der")
        data_path = os.path.join(tmp, "data.bin")
        with open(sig_path, "wb") as f:
            f.write(signature)
        with open(data_path, "wb") as f:
            f.write(content)
        result = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig_path,
                                 "-content", data_path, "-noverify", "-out", os.devnull],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    signature_ok = result.returncode == 0
    now = datetime.datetime.now(datetime.timezone.utc)
    cert_ok, cert_reason = True, ""
    if not cert.not_valid_before_utc <= now <= cert.not_valid_after_utc:
        cert_ok, cert_reason = False, "Срок действия сертификата истёк или не наступил"
    ca = store.ca()
    if cert_ok and ca is not None:
        try:
            cert.verify_directly_issued_by(ca)
        except Exception:
            cert_ok, cert_reason = False, "Сертификат выдан недоверенным издателем"
    root = response("verify")
    certificate_element(root, None, cert)
    ET.SubElement(root, "CertificateValid").text = "yes" if cert_ok else "no"
    if not cert_ok:
        ET.SubElement(root, "CertificateValidDescription").text = cert_reason
    ET.SubElement(root, "SignatureValid").text = "yes" if signature_ok else "no"
    if not signature_ok:
        ET.SubElement(root, "SignatureValidDescription").text = "Подпись не соответствует данным"
    if signing_time is not None:
        ET.SubElement(root, "SigningTime").text = time_text(signing_time)
    return root


def op_envelop(store, request):
    path, cert, key = signer(store, request)
    when = parse_signing_time(child_text(request, "SigningTime"))
    node = request.find("Subscriber")
    if node is None or node.get("Encoding") != "Base64":
        raise Failure("Неизвестная кодировка данных абонента")
    subscriber = decode_b64(node.text or "", "Subscriber")
    cms = make_detached_cms(cert, key, subscriber, when)
    envelope = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                "<soapenv:Body><Subscriber>" + base64.b64encode(subscriber).decode() + "</Subscriber>"
                "<Signature>" + base64.b64encode(cms).decode() + "</Signature>"
                "</soapenv:Body></soapenv:Envelope>")
    root = response("envelopSubscriber")
    ET.SubElement(root, "SOAP", Encoding="Base64").text = base64.b64encode(envelope.encode()).decode()
    return root


def public_key_text(key):
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(spki).decode()


def op_iap(store, request, split_keys):
    node = request.find("SOAP")
    if node is None or node.get("Encoding") != "Base64":
        raise Failure("Неизвестная кодировка SOAP")
    soap = decode_b64(node.text or "", "SOAP")
    if soap[1:2] == b"\x00":
        # The agent hands subscriber data over as UTF-16LE without a byte-order mark.
        soap = soap.decode("utf-16-le", "replace")
    common_name = "Subscriber"
    try:
        for element in ET.fromstring(soap).iter():
            if element.tag.split("}")[-1] == "CommonName" and element.text:
                common_name = element.text.strip()
                break
    except ET.ParseError:
        raise Failure("Неверный SOAP-документ")
    sign_key = ec.generate_private_key(ec.SECP256R1())
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
           .sign(sign_key, hashes.SHA256()))
    generated = os.path.join(store.folder, "generated")
    os.makedirs(generated, exist_ok=True)
    with open(os.path.join(generated, hashlib.sha1(csr.public_bytes(serialization.Encoding.DER)).hexdigest() + ".pem"),
              "wb") as f:
        f.write(sign_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    root = response("createIAP")
    ET.SubElement(root, "IAP", Encoding="Base64").text = base64.b64encode(
        csr.public_bytes(serialization.Encoding.DER)).decode()
    if split_keys:
        ET.SubElement(root, "SignPublicKey").text = public_key_text(sign_key)
        ET.SubElement(root, "CrptPublicKey").text = public_key_text(ec.generate_private_key(ec.SECP256R1()))
    else:
        ET.SubElement(root, "PublicKey").text = public_key_text(sign_key)
    return root


# ---------------------------------------------------------------------------------------------
# The server.


MAX_REQUEST = 256 * 1024 * 1024


def read_exactly(sock, count):
    if count > MAX_REQUEST:
        raise ConnectionError("request too large")
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(min(count - len(data), 1 << 20))
        if not chunk:
            raise ConnectionError("peer closed")
        data += chunk
    return bytes(data)


def frame(package_type, document):
    return bytes([package_type]) + len(document).to_bytes(4, "little") + document


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        sock = self.request
        sock.settimeout(30)
        try:
            package_type = read_exactly(sock, 1)[0]
            length = int.from_bytes(read_exactly(sock, 4), "little")
            document = read_exactly(sock, length)
        except (ConnectionError, socket.timeout, OSError):
            return
        server.record(package_type, document)
        answer = self.answer(package_type, document)
        self.send(package_type, answer)

    def answer(self, package_type, document):
        server = self.server
        try:
            request = ET.fromstring(document)
            kind = request.get("Type")
            if PACKAGE_TYPES.get(package_type) != kind:
                raise Failure("Тип пакета не соответствует операции")
            store = KeyStore(server.keys)
            if kind == "privateKeysEnumeration":
                root = op_list(store, request)
            elif kind == "sign":
                root = op_sign(store, request)
            elif kind == "verify":
                root = op_verify(store, request)
            elif kind == "envelopSubscriber":
                root = op_envelop(store, request)
            else:
                root = op_iap(store, request, server.iap_keys == "split")
        except Failure as failure:
            root = error_report(str(failure))
        except ET.ParseError:
            root = error_report("Неверный формат запроса")
        body = ET.tostring(root, encoding="unicode").encode("utf-8")
        if server.fault == "no-declaration":
            return body
        return b"<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body

    def send(self, package_type, document):
        fault = self.server.fault
        sock = self.request
        if fault == "stall":
            # Hold the connection open without answering until the client gives up.
            sock.settimeout(None)
            try:
                while sock.recv(1024):
                    pass
            except OSError:
                pass
            return
        answer_type = {"wrong-type": (package_type + 1) & 0xFF, "type-60": 0x60}.get(fault, package_type)
        if fault == "zero-length":
            sock.sendall(bytes([answer_type]) + b"\0\0\0\0")
            return
        if fault == "top-bit-length":
            sock.sendall(bytes([answer_type]) + (0x80000010).to_bytes(4, "little") + document[:16])
            return
        if fault == "huge-length":
            # Announces far more than it sends, then ends: nothing may be allocated up front.
            sock.sendall(bytes([answer_type]) + (0x7FFFFFF0).to_bytes(4, "little") + document)
            return
        if fault == "malformed":
            document = document[:-5]
        package = frame(answer_type, document)
        if fault == "close-mid-body":
            sock.sendall(package[:5 + len(document) // 2])
            return
        if fault == "split":
            # Type byte, the length over two writes, then the body in small pieces.
            pieces = [package[:1], package[1:3], package[3:5]]
            body = package[5:]
            pieces += [body[i:i + 7] for i in range(0, len(body), 7)]
            for piece in pieces:
                sock.sendall(piece)
                time.sleep(0.002)
            return
        sock.sendall(package)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, keys, fault, record_path, iap_keys):
        super().__init__(address, Handler)
        self.keys = keys
        self.fault = fault
        self.record_path = record_path
        self.iap_keys = iap_keys
        self.lock = threading.Lock()
        self.connections = 0

    def record(self, package_type, document):
        if not self.record_path:
            return
        with self.lock:
            self.connections += 1
            line = json.dumps({"connection": self.connections, "type": package_type,
                               "xml": document.decode("utf-8", "replace")}, ensure_ascii=False)
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")


def serve(args):
    server = Server((args.host, args.port), args.keys, args.fault, args.record, args.iap_keys)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


# ---------------------------------------------------------------------------------------------
# Fixture maker.


def name_from(attributes):
    return x509.Name([x509.NameAttribute(x509.ObjectIdentifier(oid), value) for oid, value in attributes.items()])


def fixed_time(entry, name):
    """An entry's fixed validity bound ("2024-03-01T00:00:00", UTC), or None."""
    text = entry.get(name)
    if not text:
        return None
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)


def make_fixture(folder, spec_path):
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    os.makedirs(os.path.join(folder, "certs"), exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = name_from(spec.get("ca", {"2.5.4.3": "Quillor Test CA"}))
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=30))
          .not_valid_after(now + datetime.timedelta(days=3650))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(ca_ski, critical=False)
          .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    ids = {}
    for entry in spec.get("certs", []):
        key = ec.generate_private_key(ec.SECP256R1())
        usage = set(entry.get("key_usage", ["digital_signature", "content_commitment"]))
        names = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
                 "key_agreement", "key_cert_sign", "crl_sign"]
        flags = {n: n in usage for n in names}
        builder = (x509.CertificateBuilder().subject_name(name_from(entry["subject"])).issuer_name(ca_name)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(fixed_time(entry, "not_before")
                                     or now + datetime.timedelta(days=entry.get("starts_in_days", -1)))
                   .not_valid_after(fixed_time(entry, "not_after")
                                    or now + datetime.timedelta(days=entry.get("days", 365)))
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(encipher_only=False, decipher_only=False, **flags), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                                  critical=False))
        for oid, value in entry.get("national", {}).items():
            raw = value.encode("utf-8")
            builder = builder.add_extension(
                x509.UnrecognizedExtension(x509.ObjectIdentifier(oid), tlv(0x0C, raw)), critical=False)
        cert = builder.sign(entry.get("self_signed") and key or ca_key, hashes.SHA256())
        path = os.path.join(folder, "certs", entry["name"])
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "cert.pem"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        password = entry.get("password", "")
        encryption = (serialization.BestAvailableEncryption(password.encode("utf-8")) if password
                      else serialization.NoEncryption())
        with open(os.path.join(path, "key.pem"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption))
        if entry.get("extensions_xml"):
            with open(os.path.join(path, "extensions.xml"), "w", encoding="utf-8") as f:
                f.write(entry["extensions_xml"])
        ids[entry["name"]] = cert_identifier(cert)
    for name, identifier in ids.items():
        print(name, identifier)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("serve")
    s.add_argument("--keys", required=True)
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=49018)
    s.add_argument("--fault", default="none",
                   choices=["none", "wrong-type", "type-60", "split", "close-mid-body", "stall",
                            "no-declaration", "zero-length", "top-bit-length", "huge-length", "malformed"])
    s.add_argument("--record")
    s.add_argument("--iap-keys", default="public", choices=["public", "split"])
    m = commands.add_parser("make-fixture")
    m.add_argument("folder")
    m.add_argument("spec")
    args = parser.parse_args()
    if args.command == "serve":
        serve(args)
    else:
        make_fixture(args.folder, args.spec)


if __name__ == "__main__":
    sys.exit(main())
