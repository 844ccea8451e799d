#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: small valid and nearly valid inputs for each
parser. Run again after a format changes; existing seeds with the same name are overwritten."""
import io
import os
import struct
import subprocess
import tempfile
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
SEP = "~a7d@"
DECL = '<?xml version="1.0" encoding="utf-8"?>'


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def http(method, path, body, ctype="application/x-www-form-urlencoded", host="127.0.0.1:7755",
         extra=""):
    body = body.encode("utf-8") if isinstance(body, str) else body
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n%sContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
        method, path, host, extra, ctype, len(body))
    return head.encode("utf-8") + body


sign = SEP.join(["IDCERT=c1", "PASSWORD=секрет", "STRING=Привет, мир", "TIMESTAMP=45640,5"])
put("http_request_fuzzer", "getcerts", http("POST", "/GETCERTS", ""))
put("http_request_fuzzer", "signstring", http("POST", "/SIGNSTRING", sign))
put("http_request_fuzzer", "signstring_query", http("POST", "/signstring?STRING=a", sign))
put("http_request_fuzzer", "idcard", http("POST", "/SIGNSTRINGIDCARD", "STRING=QUJD"))
put("http_request_fuzzer", "array", http("POST", "/SIGNSTRINGARRAY",
                                         SEP.join(["IDCERT=c1", "PASSWORD=", "STRING=a@!@!@!b", "TIMESTAMP="])))
put("http_request_fuzzer", "attr", http("POST", "/LOADATTRCERTIFICATE", "ATTRCERTIFICATE=MIIB=="))
put("http_request_fuzzer", "genkeys", http("POST", "/GENERATEKEYS", "STRING=CN=Test"))
put("http_request_fuzzer", "get", http("GET", "/GETCERTS", "", host="localhost"))
put("http_request_fuzzer", "options", b"OPTIONS /SIGNSTRING HTTP/1.1\r\nHost: [::1]:7756\r\nOrigin: https://trade.example\r\n\r\n")
put("http_request_fuzzer", "textplain", http("POST", "/SIGNSTRING", sign, ctype="text/plain"))
put("http_request_fuzzer", "chunked",
    b"POST /SIGNSTRING HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n5\r\nSTRIN\r\n3\r\nG=x\r\n0\r\n\r\n")
put("http_request_fuzzer", "percent", http("POST", "/%53IGN%53TRING", sign, extra="Origin: https://trade.example\r\n"))
put("http_request_fuzzer", "badtime", http("POST", "/SIGNSTRING", sign.replace("45640,5", "45640.5")))

put("params_fuzzer", "sign", sign)
put("params_fuzzer", "adjacent", "a=1" + SEP + SEP + "STRING=x=y==" + SEP)
put("params_fuzzer", "cut", "STRING=a~a7d" + SEP + "idcert=Z")
put("params_fuzzer", "latin1", b"STRING=\xe9\xff\x00" + SEP.encode() + b"TIMESTAMP=1e308")

cert = """<Certificate><CertificateValidity><NotBefore>2024-03-01T08:00:00Z</NotBefore><NotAfter>2025-03-01T07:59:59Z</NotAfter></CertificateValidity>
<Subject><Attr Oid="2.5.4.3">Иванов Иван</Attr><Attr Oid="2.5.4.6">BY</Attr></Subject>
<Issuer><Attr OID="2.5.4.3">Test CA</Attr></Issuer>
<Extensions><Ext Oid="2.5.29.14">0A1B2C</Ext><Ext Oid="1.2.112.1.2.1.1.1.1.1">AB1234567</Ext>
<LegalStatus><PrivatePerson Description="ИП"/></LegalStatus>
<Procuration><ProcurationType>Доверенность</ProcurationType><PrivilegesEndTime>2025-12-31T23:00:00Z</PrivilegesEndTime></Procuration></Extensions>
<SubjectPublicKeyInfo><PublicKey></PublicKey><SignPublicKey>04ABCD</SignPublicKey></SubjectPublicKeyInfo>
<KeyInfo Id="K1"/></Certificate>"""
answers = {
    "list": '<OperationResponse Type="privateKeysEnumeration"><Certificates ValidAmount="1">' + cert + "</Certificates></OperationResponse>",
    "sign": '<OperationResponse Type="sign">' + cert + "<Signature>\n\tMIIBAg==\n</Signature></OperationResponse>",
    "verify": '<OperationResponse Type="verify">' + cert + "<VerifyResult>true</VerifyResult><SigningTime>2024-03-01T08:00:00Z</SigningTime></OperationResponse>",
    "soap": '<OperationResponse Type="envelopSubscriber"><Soap>QUJD</Soap></OperationResponse>',
    "iap": '<OperationResponse Type="createIAP"><IAP>QUJD</IAP><SignPublicKey>04</SignPublicKey><CrptPublicKey>05</CrptPublicKey></OperationResponse>',
    "error": '<OperationResponse Type="errorReport"><Error>Неверный пароль</Error></OperationResponse>',
}
for name, xml in answers.items():
    put("cs_answer_fuzzer", name, DECL + xml)
    doc = (DECL + xml).encode("utf-8")
    put("cs_frame_fuzzer", name, b"\x11" + b"\x11" + struct.pack("<I", len(doc)) + doc)
put("cs_frame_fuzzer", "any", b"\x11" + b"\x60" + struct.pack("<I", 4) + b"<a/>")
put("cs_frame_fuzzer", "short", b"\x11" + b"\x11" + struct.pack("<I", 100) + b"<a")
put("cs_frame_fuzzer", "huge", b"\x11" + b"\x11" + struct.pack("<I", 0x7fffffff) + b"<a")

for name, text in {
    "ok": '{"error":36864,"sig":"MIIB\\/+=="}',
    "code": '{"error":"931"}',
    "float": '{"sig":"c2ln","error":36864.0}',
    "nested": '{"error":[{"a":{"b":[1,2,3]}}],"sig":{"x":null}}',
    "unicode": '{"error":36864,"sig":"\\u0410\\ud83d\\ude00"}',
}.items():
    put("idcard_answer_fuzzer", name, text)

ENV = '<?xml version="1.0"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/" xmlns:i="http://www.w3.org/2001/XMLSchema-instance"><e:Body>%s</e:Body></e:Envelope>'
put("soap_answer_fuzzer", "ok", ENV % '<q:OpResponse xmlns:q="urn:x"><q:return>true</q:return><Menu i:nil="true"/><Paths>a&amp;b</Paths></q:OpResponse>')
put("soap_answer_fuzzer", "fault", ENV % "<e:Fault><faultcode>e:Server</faultcode><faultstring>Нет доступа</faultstring></e:Fault>")
put("soap_answer_fuzzer", "int", ENV % '<q:CheckVersionResponse xmlns:q="urn:x"><return>1</return><strErrMsg></strErrMsg><iErrCode>0</iErrCode></q:CheckVersionResponse>')
put("soap_answer_fuzzer", "package", ENV % '<q:GetLastSSLPackageResponse xmlns:q="urn:x"><return>UEsDBA==</return></q:GetLastSSLPackageResponse>')


def zipped(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return buffer.getvalue()


put("security_package_fuzzer", "good", zipped([("hostcert.cer", "-----BEGIN CERTIFICATE-----\nAA==\n"),
                                               ("hostcertinter.cer", "B"), ("hostkey.pem", "K")]))
put("security_package_fuzzer", "paths", zipped([("../evil.cer", "x"), ("/abs.pem", "y"), ("sub/a.cer", "z"),
                                                ("readme.txt", "t"), ("a\\b.pem", "w"), ("..", "q")]))
put("security_package_fuzzer", "stored", b"PK" + zipped([("x.cer", "")])[2:])

put("ini_fuzzer", "settings", "[LOGS]\ndebugmode=1\n[OPTIONS]\ncheckupdate=0\nallowedorigins=https://a.example\n"
    "; comment\n[Proxy]\nproxy=\"host:3128\"\nport=$1F\n[PathLoader]\na = 0x10 \n")
put("ini_fuzzer", "odd", "\ufeff[ OPTIONS ]\r\n=v\r\nk\r\n[\r\n]x=1\r\n[Proxy\nport=99999999999\n")

with tempfile.TemporaryDirectory() as tmp:
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=tmp, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "k.pem", "-out", "c.der", "-outform", "DER", "-days", "30",
            "-subj", "/CN=Иванов Иван/O=ООО Ромашка/C=BY/emailAddress=a@b.by", "-utf8",
            "-addext", "subjectAltName=DNS:a.example,email:x@y.by",
            "-addext", "1.2.112.1.2.1.1.1.1.2=ASN1:UTF8String:290000002",
            "-addext", "1.3.6.1.4.1.12656.104.3=ASN1:BMPString:Тест")
    openssl("req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "r.pem", "-out", "r.der",
            "-outform", "DER", "-days", "1", "-subj", "/CN=rsa/OU=unit/L=Минск", "-utf8")
    for name in ("c.der", "r.der"):
        with open(os.path.join(tmp, name), "rb") as f:
            put("cert_decode_fuzzer", name, f.read())
