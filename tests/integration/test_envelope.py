"""The request envelope of the command server, driven over HTTP and HTTPS against the agent built
with test doubles (tests/integration/test_agent.cpp)."""

import http.client
import json
import os
import resource
import signal
import re
import socket
import ssl
import stat
import subprocess
import threading
import time
import unittest

from harness import WINDOWS_AGENT, Agent, Connection, FORM, SEP, STARTED, program_command

ACCESS = (b"access-control-allow-origin: *\r\n"
          b"access-control-allow-methods: post, options\r\n"
          b"access-control-max-age: 1000\r\n"
          b"access-control-allow-headers: origin, content-type, accept\r\n")

NO_CERTIFICATES = ("нет ни одного подходящего сертификата. \r\nесли у вас есть носитель ключевой информации, "
                   "вставьте его в usb-порт компьютера. \r\nесли носителя нет, убедитесь, что cryptoservice "
                   "запущен и повторите операцию")


def head(status_line, length, server):
    return (status_line.encode() + b"\r\nServer: " + server.encode()
            + b"\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Encoding: UTF-8\r\n" + ACCESS
            + b"Content-Length: " + str(length).encode() + b"\r\n\r\n")


def version():
    return os.environ.get("QUILLOR_VERSION", "3.2.0.27")


def params(*lines):
    return SEP.join(lines).encode("utf-8")


class SharedAgent(unittest.TestCase):
    """One debug-mode agent for the cases that do not change its state."""

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(debug=True)

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()

    def post(self, path, body=b"", **kw):
        return self.agent.post(path, body, **kw)

    def answer(self, path, body=b"", **kw):
        r = self.post(path, body, **kw)
        self.assertEqual(r.status, 200, r.body.decode("utf-8", "replace"))
        return json.loads(r.body)

    def request_lines(self, request_id):
        return [(k, m) for k, m in self.agent.messages() if m.startswith(request_id + " ")]


class ResponseShape(SharedAgent):
    def test_success_headers_and_body_bytes_over_both_ports(self):
        for tls, tag in ((False, "#N"), (True, "#S")):
            with self.subTest(tls=tls):
                r = self.post("/GETCERTS", b"", tls=tls)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.head, head("HTTP/1.1 200 OK", len(r.body), "Quillor v." + version()))
                answer = json.loads(r.body)
                self.assertTrue(answer["RequestId"].startswith(tag), answer)
                self.assertRegex(answer["RequestId"], r"^#[NS]\d{1,10}$")
                self.assertLessEqual(int(answer["RequestId"][2:]), 2147483646)
                self.assertEqual(answer["Containers"], 1)

    def test_error_answer_for_other_methods_by_label(self):
        cases = [
            ("GET", "/GETCERTS", "ошибка при поиске сертификатов (передана неверная команда)"),
            ("GET", "/SIGNSTRING", "ошибка при выработке ЭЦП (передана неверная команда)"),
            ("GET", "/nothing", "ошибка при выработке ЭЦП (передана неверная команда)"),
            ("GET", "/checkcryptoservice", "ошибка при проверке состояния криптосервиса (передана неверная команда)"),
        ]
        for method, path, text in cases:
            with self.subTest(path=path):
                r = self.post(path, b"", method=method, content_type=None)
                self.assertEqual(r.status, 500)
                self.assertEqual(r.text(), text)
                self.assertEqual(r.head, head("HTTP/1.1 500 Internal Server Error", len(r.body),
                                              "Quillor v." + version()))
                self.assertIn(("error", text), [(k, m.split(" ", 1)[1]) for k, m in self.agent.messages()
                                                if m.startswith("#")])

    def test_head_gets_the_headers_without_body(self):
        with self.agent.connect() as c:
            r = c.request("HEAD", "/GETCERTS", b"", content_type=None)
            self.assertEqual(r.status, 500)
            self.assertEqual(r.body, b"")
            # The connection still works: no stray body bytes were sent.
            self.assertEqual(c.request("POST", "/GETCERTS").status, 200)

    def test_other_methods_get_an_empty_200_without_the_headers(self):
        for method in ("OPTIONS", "PUT", "DELETE", "post"):
            with self.subTest(method=method):
                r = self.post("/GETCERTS", b"", method=method)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.head, ("HTTP/1.1 200 OK\r\nServer: Quillor v." + version()
                                          + "\r\nContent-Length: 0\r\n\r\n").encode())

    def test_command_recognition(self):
        self.assertEqual(self.answer("/getcerts")["Command"], "GETCERTS")
        self.assertEqual(self.answer("/GetCerts?x=1")["Command"], "GETCERTS")
        self.assertEqual(self.answer("/%47ETCERTS")["Command"], "GETCERTS")  # percent-decoded path
        for path in ("/GETCERTS/", "/GETCERTS.json", "/", "//GETCERTS", "/GETCERTSX"):
            with self.subTest(path=path):
                r = self.post(path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.head, head("HTTP/1.1 404 Not Found", 0, "Quillor v." + version()))

    def test_json_writer_escapes(self):
        r = self.post("/SIGNSTRING", params("IDCERT=c", "STRING=ESCAPES"))
        body = r.body.decode("utf-8")
        self.assertIn('"Text":"q\\"b\\\\s\\/b\\bt\\tn\\nf\\fr\\r\\u0001\\u001Fé","Flag":true,'
                      '"Inner":{"z":"1","a":"2"}', body)
        self.assertTrue(body.startswith('{"Command":"SIGNSTRING","RequestId":"#N'), body)
        self.assertNotIn(" ", body.replace("\\/", ""))


class Parameters(SharedAgent):
    def test_names_any_case_values_whole(self):
        a = self.answer("/SIGNSTRING", params("idcert=X=", "Password=p=w", "STRING=abc==", "timestamp="))
        self.assertEqual((a["IDCERT"], a["PASSWORD"], a["DataHex"]), ("X=", "p=w", "6162633d3d"))
        # The first line of a name wins; values are not trimmed nor percent-decoded.
        a = self.answer("/SIGNSTRING", params("IDCERT= a%41 ", "IDCERT=second", "STRING=x+y"))
        self.assertEqual(a["IDCERT"], " a%41 ")
        self.assertEqual(a["DataHex"], "782b79")

    def test_separator_inside_string_cuts_the_value(self):
        a = self.answer("/SIGNSTRING", b"IDCERT=c~a7d@STRING=one~a7d@two~a7d@PASSWORD=p")
        self.assertEqual(a["DataHex"], "6f6e65")
        self.assertEqual(a["PASSWORD"], "p")

    def test_parameter_text_rule(self):
        # Form body, then "&" and the query.
        a = self.answer("/SIGNSTRING?q=1", params("IDCERT=c", "STRING=data"))
        self.assertEqual(a["DataHex"], "data&q=1".encode().hex())
        # Any other content type: the body is not seen, the query alone is the parameter text.
        a = self.answer("/SIGNSTRING?IDCERT=c" + SEP + "STRING=q", params("IDCERT=x", "STRING=body"),
                        content_type="text/plain")
        self.assertEqual((a["IDCERT"], a["DataHex"]), ("c", "71"))
        a = self.answer("/SIGNSTRING", params("IDCERT=c", "STRING=z"), content_type="Application/X-WWW-Form-Urlencoded; charset=UTF-8")
        self.assertEqual(a["DataHex"], "7a")

    def test_text_plain_body_is_not_seen(self):
        r = self.post("/SIGNSTRING", params("IDCERT=c", "STRING=abc"), content_type="text/plain")
        self.assertEqual((r.status, r.text()), (500, "ошибка при выработке ЭЦП (не указан объект для выработки эцп)"))

    def test_value_checks(self):
        cases = [
            ("/SIGNSTRING", params("IDCERT=c", "PASSWORD=p"), "ошибка при выработке ЭЦП (не указан объект для выработки эцп)"),
            ("/SIGNSTRINGARRAY", params("STRING=s"), "ошибка при выработке ЭЦП (не указан сертификат для выработки эцп)"),
            ("/SIGNFILEARRAY", b"", "ошибка при выработке ЭЦП (не указан объект для выработки эцп)"),
            ("/GENERATEKEYS", b"", "ошибка при выработке ЭЦП (не указан объект для выработки эцп)"),
            ("/SIGNSTRINGIDCARD", params("IDCERT=c"), "ошибка при выработке ЭЦП (не указан обязательный параметр)"),
            ("/SIGNFILEARRAYIDCARD", b"", "ошибка при выработке ЭЦП (не указан обязательный параметр)"),
            ("/LOADATTRCERTIFICATE", params("STRING=s"), "ошибка при выработке ЭЦП (не передан атрибутный сертификат)"),
            # Beyond what any page sends: refused before the value is copied or quoted.
            ("/SIGNSTRING", params("IDCERT=" + "c" * 5000, "STRING=s"),
             "ошибка при выработке ЭЦП (слишком длинный идентификатор сертификата)"),
            ("/SIGNSTRING", params("IDCERT=c", "STRING=s", "N" * 300 + "=v"),
             "ошибка при выработке ЭЦП (слишком длинное имя параметра)"),
        ]
        for path, body, text in cases:
            with self.subTest(path=path):
                r = self.post(path, body)
                self.assertEqual((r.status, r.text()), (500, text))

    def test_commands_without_identifier_or_list(self):
        a = self.answer("/GENERATEKEYS", params("STRING=Иванов"))
        self.assertEqual((a["IDCERT"], a["Containers"], a["DataHex"]), ("", -1, "c8e2e0edeee2"))
        a = self.answer("/CHECKCRYPTOSERVICE", params("garbage"))
        self.assertEqual((a["Containers"], a["DataHex"]), (-1, ""))
        a = self.answer("/SIGNSTRINGARRAYIDCARD", params("STRING=x"))
        self.assertEqual(a["Containers"], -1)
        a = self.answer("/LOADATTRCERTIFICATE", params("ATTRCERTIFICATE=MIIB+/=="))
        self.assertEqual((a["ATTRCERTIFICATE"], a["Containers"]), ("MIIB+/==", 1))

    def test_timestamp_forms(self):
        a = self.answer("/SIGNSTRING", params("IDCERT=c", "STRING=s", "TIMESTAMP=45640,5"))
        self.assertEqual(a["TIMESTAMP"], 45640.5)
        a = self.answer("/SIGNSTRING", params("IDCERT=c", "STRING=s", "TIMESTAMP=45640"))
        self.assertEqual(a["TIMESTAMP"], 45640)
        before = time.time() / 86400 + 25569 - 2  # generous: local time zone offsets
        a = self.answer("/SIGNSTRING", params("IDCERT=c", "STRING=s"))
        self.assertGreater(a["TIMESTAMP"], before)
        # Numbers that name no date (years 1 to 9999) are refused like any other non-number.
        for bad in ("45640.5", "noon", "1,2,3", "1e300", "-1e19", "1000000000000", "2958466", "NaN",
                    "inf", "-Infinity"):
            with self.subTest(bad=bad):
                r = self.post("/SIGNSTRING", params("IDCERT=c", "STRING=s", "TIMESTAMP=" + bad))
                self.assertEqual((r.status, r.text()), (
                    500, "ошибка при выработке ЭЦП ('%s' is not a valid floating point value)" % bad.lower()))

    def test_data_in_the_8_bit_code_page(self):
        a = self.answer("/SIGNSTRING", params("IDCERT=c", "STRING=Привет €✓"))
        self.assertEqual(a["DataHex"], "cff0e8e2e5f220883f")

    def test_invalid_utf8_body_gets_a_clear_answer(self):
        r = self.post("/SIGNSTRING", b"IDCERT=c~a7d@STRING=\xff\xfe")
        self.assertEqual((r.status, r.text()), (500, "ошибка при выработке ЭЦП (параметры запроса переданы не в кодировке utf-8)"))
        self.assertEqual(self.post("/GETCERTS").status, 200)

    def test_all_parameters_rule(self):
        four = params("IDCERT=c", "PASSWORD=p", "STRING=s", "TIMESTAMP=")
        cases = [
            ("/SIGNSTRING", four, True), ("/SIGNSTRING", params("IDCERT=c", "STRING=s"), False),
            ("/GENERATEKEYS", params("STRING=s"), True), ("/GENERATEKEYS", four, False),
            ("/LOADATTRCERTIFICATE", params("ATTRCERTIFICATE=a"), True),
            ("/LOADATTRCERTIFICATE", params("ATTRCERTIFICATE=a", "b", "c", "d"), True),
            ("/SIGNSTRINGIDCARD", four, True), ("/SIGNSTRINGIDCARD", params("STRING=s"), False),
        ]
        for path, body, complete in cases:
            with self.subTest(path=path, body=body):
                request_id = self.answer(path, body)["RequestId"]
                expected = "получены все параметры" if complete else "получены не все параметры"
                self.assertIn(("ok", request_id + " " + expected), self.request_lines(request_id))


class LogLines(SharedAgent):
    def test_debug_lines_of_a_request_in_order(self):
        request_id = self.answer("/SIGNSTRING", params("IDCERT=c", "PASSWORD=p", "STRING=s", "TIMESTAMP="))["RequestId"]
        self.assertEqual(self.request_lines(request_id), [
            ("ok", request_id + " получен очередной запрос /SIGNSTRING"),
            ("info", request_id + " команда распознана"),
            ("info", request_id + " разбор параметров для выработки ЭЦП"),
            ("ok", request_id + " получены все параметры"),
            ("info", request_id + " запрос на получение перечня сертификатов"),
            ("info", request_id + " найдено контейнеров с личными сертификатами: 1"),
            ("info", request_id + " test: body SIGNSTRING"),
            ("info", request_id + " отправка ответа"),
        ])

    def test_id_card_and_parsing_lines(self):
        before = len(self.agent.messages())
        request_id = self.answer("/SIGNSTRINGIDCARD", params("STRING=s"))["RequestId"]
        new = self.agent.messages()[before:]
        self.assertIn(("ok", "запрос на подписание ID-картой"), new)
        self.assertNotIn(("info", request_id + " отправка ответа"), new)
        for path, body, line in (("/GENERATEKEYS", params("STRING=s"), "разбор параметров для выработки запроса на получение СОК"),
                                 ("/LOADATTRCERTIFICATE", params("ATTRCERTIFICATE=a"), "разбор параметров для импорта атрибутного сертификата в хранилище")):
            request_id = self.answer(path, body)["RequestId"]
            self.assertIn(("info", request_id + " " + line), self.request_lines(request_id))

    def test_unknown_command_line(self):
        before = len(self.agent.messages())
        self.post("/NOPE")
        new = self.agent.messages()[before:]
        self.assertTrue(any(k == "error" and m.endswith(" передана неизвестная команда") for k, m in new), new)

    def test_failure_goes_to_window_line_and_daily_file(self):
        r = self.post("/SIGNSTRING", params("IDCERT=c", "STRING=FAIL:Ошибка ПРОВАЙДЕРА\r\nвторая строка"))
        self.assertEqual((r.status, r.text()), (500, "ошибка при выработке ЭЦП (ошибка провайдера\r\nвторая строка)"))
        line = [m for k, m in self.agent.messages() if k == "error" and "ошибка провайдера" in m][-1]
        self.assertRegex(line, r"^#N\d+ ошибка при выработке ЭЦП \(ошибка провайдеравторая строка\)$")
        logs = os.path.join(self.agent.exe_dir, "Logs")
        files = os.listdir(logs)
        self.assertEqual(len(files), 1)
        self.assertRegex(files[0], r"^\d\d\.\d\d\.\d{4}\.txt$")
        with open(os.path.join(logs, files[0]), "rb") as f:
            data = f.read()
        self.assertFalse(data.startswith(b"\xff\xfe"))
        text = data.decode("utf-16-le")
        self.assertRegex(text, r"\d\d\.\d\d\.\d{4} \d{1,2}:\d\d:\d\d #N\d+ ошибка при выработке ЭЦП "
                               r"\(ошибка провайдера\r\nвторая строка\)\r\n")


def closed_for_nobody(port):
    """Whether the agent closes a connection that "nobody" makes without sending it a byte (the
    child's exit: 0 closed, 1 an answer came, 2 it could not try)."""
    "127.0.0.1".encode("idna")  # loaded here: the child may not read the interpreter's library
    child = os.fork()
    if child == 0:
        code = 2
        try:
            os.setgid(65534)
            os.setuid(65534)
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                code = 1
                s.sendall(b"POST /GETCERTS HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
                code = 1 if s.recv(1) else 0
        except ConnectionError:
            code = 0 if code == 1 else 2
        except BaseException:
            pass
        os._exit(code)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status)


class Connections(SharedAgent):
    @unittest.skipUnless(WINDOWS_AGENT, "on Linux the listener's own test covers it (tests/app/listener_test.cpp)")
    @unittest.skipUnless(os.geteuid() == 0, "a process of another user needs root to be made")
    def test_another_users_connection_is_closed_unanswered(self):
        # Under Wine the host's socket tables tell the owner: Wine's own table names no process.
        self.assertEqual(closed_for_nobody(self.agent.http_port), 0)
        self.assertEqual(self.post("/GETCERTS").status, 200)
        self.assertTrue(any(t.startswith("отклонено соединение процесса другого пользователя (uid ")
                            for t in self.agent.texts()), self.agent.texts()[-5:])

    def test_keep_alive_and_http_1_0(self):
        with self.agent.connect(tls=True) as c:
            first = json.loads(c.request("POST", "/GETCERTS").body)["RequestId"]
            second = json.loads(c.request("POST", "/GETCERTS").body)["RequestId"]
            self.assertNotEqual(first, second)
        with self.agent.connect() as c:
            c.send_raw(b"POST /GETCERTS HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
            r = c.read_response()
            self.assertEqual(r.status, 200)
            self.assertTrue(c.closed_by_peer())

    def test_expect_100_continue(self):
        body = params("IDCERT=c", "STRING=after continue")
        with self.agent.connect(tls=True) as c:
            c.send_raw(b"POST /SIGNSTRING HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + FORM.encode()
                       + b"\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            interim = c.read_response()
            self.assertEqual((interim.status, interim.head), (100, b"HTTP/1.1 100 Continue\r\n\r\n"))
            c.send_raw(body)
            answer = json.loads(c.read_response().body)
            self.assertEqual(answer["DataHex"], b"after continue".hex())

    def test_tls_versions_and_chain(self):
        # TLS 1.2 and 1.3 only.
        for version, works in ((ssl.TLSVersion.TLSv1_2, True), (ssl.TLSVersion.TLSv1_3, True)):
            with self.subTest(version=version):
                context = ssl.create_default_context(cafile=self.agent.ca)
                context.check_hostname = False
                context.minimum_version = context.maximum_version = version
                with socket.create_connection(("127.0.0.1", self.agent.https_port)) as raw:
                    with context.wrap_socket(raw) as s:
                        self.assertEqual(s.version(), {ssl.TLSVersion.TLSv1_2: "TLSv1.2", ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version])
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.agent.https_port,
                              "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], input=b"", capture_output=True, timeout=30)
        self.assertIn(b"Cipher is (NONE)", out.stdout)  # the handshake was refused
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.agent.https_port,
                              "-showcerts", "-CAfile", self.agent.ca, "-verify_return_error"],
                             input=b"", capture_output=True, timeout=30)
        self.assertEqual(out.stdout.count(b"-----BEGIN CERTIFICATE-----"), 2, out.stdout)
        self.assertIn(b"Verify return code: 0 (ok)", out.stdout)

    def test_malformed_requests_and_dropped_clients(self):
        with self.agent.connect() as c:
            c.send_raw(b"THIS IS NOT HTTP\r\n\r\n")
            self.assertEqual(c.read_response().status, 400)
            self.assertTrue(c.closed_by_peer())
        with self.agent.connect() as c:
            c.send_raw(b"POST /GETCERTS HTTP/1.1\r\nContent-Length: abc\r\n\r\n")
            self.assertEqual(c.read_response().status, 400)
        # A client that leaves in the middle of its request or before the answer.
        for data in (b"POST /GETCERTS HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
                     b"POST /SIGNSTRING HTTP/1.1\r\nContent-Type: " + FORM.encode()
                     + b"\r\nContent-Length: 19\r\n\r\nIDCERT=c~a7d@STRING=x"[:-2]):
            c = self.agent.connect()
            c.send_raw(data)
            c.close()
        # A TLS client that does not finish its handshake.
        raw = socket.create_connection(("127.0.0.1", self.agent.https_port))
        raw.sendall(b"\x16\x03\x01\x00")
        raw.close()
        self.assertEqual(self.post("/GETCERTS", tls=True).status, 200)

    def test_a_slow_request_does_not_block_other_connections(self):
        release = os.path.join(self.agent.root, "release-slow")
        results = {}

        def slow():
            results["slow"] = self.post("/SIGNSTRINGIDCARD", params("STRING=SLOW:" + release))
        thread = threading.Thread(target=slow)
        thread.start()
        try:
            self.agent.wait_for_log("запрос на подписание ID-картой")
            # The slow request is still waiting: other connections are served meanwhile.
            self.assertEqual(self.post("/GETCERTS").status, 200)
            self.assertNotIn("slow", results)
        finally:
            open(release, "w").close()
            thread.join(30)
        self.assertEqual(results["slow"].status, 200)


class StalledClient(unittest.TestCase):
    def test_a_stalled_request_is_dropped_and_the_server_keeps_serving(self):
        with Agent(args=["--read-timeout", "1", "--idle-timeout", "2"]) as agent:
            with agent.connect() as c:
                c.send_raw(b"POST /GETCERTS HTTP/1.1\r\nContent-Length: 10\r\n\r\nab")
                self.assertTrue(c.closed_by_peer(timeout=30))
            with agent.connect() as idle:
                self.assertTrue(idle.closed_by_peer(timeout=30))
            self.assertEqual(agent.post("/GETCERTS").status, 200)


class Stopping(unittest.TestCase):
    """SIGTERM (like the tray's "Закрыть" and the end of the session) ends the process within a few
    seconds whatever a peer does: requests still running are abandoned."""

    def test_a_request_that_waits_for_ever_does_not_hold_the_stop(self):
        with Agent(ini={"OPTIONS": {"checkupdate": "0"}}, debug=True) as agent:
            never = os.path.join(agent.root, "never-created")

            def stuck_request():
                try:
                    agent.post("/SIGNSTRINGIDCARD", params("STRING=SLOW:" + never))
                except (OSError, ConnectionError):
                    pass  # closed unanswered by the stop
            stuck = threading.Thread(target=stuck_request, daemon=True)
            stuck.start()
            agent.wait_for_log("запрос на подписание ID-картой")
            trickle = agent.connect()  # a client sending its body a byte at a time
            trickle.send_raw(b"POST /GETCERTS HTTP/1.1\r\nContent-Length: 100\r\n\r\na")
            agent.proc.send_signal(agent.stop_signal)
            # Before, the process waited for the card reader for ever.
            self.assertEqual(agent.proc.wait(timeout=20), 0)
            self.assertTrue(trickle.closed_by_peer(timeout=5))
            trickle.close()


class LargeBody(unittest.TestCase):
    @unittest.skipIf(os.environ.get("QUILLOR_SANITIZED"), "a sanitizer's shadow memory needs the address space")
    @unittest.skipIf(WINDOWS_AGENT, "an address-space limit (setrlimit) binds Wine's own reservations, which "
                     "do not fit under it: the Windows agent cannot start so limited")
    def test_a_length_the_machine_cannot_give(self):
        # The announced length fits the body limit but not the agent's address space: the body is
        # refused when memory runs out (503), the connection closes, and the agent goes on serving.
        # Before, the whole length was reserved at once and the failure ended the process.
        limit = 1024 * 1024 * 1024

        def small_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        with Agent(preexec=small_address_space) as agent:
            with agent.connect() as c:
                size = 1800 * 1000 * 1000
                c.send_raw(b"POST /SIGNFILEARRAY HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded"
                           b"\r\nContent-Length: %d\r\n\r\nSTRING=" % size)
                piece = b"QUJD" * (1 << 18)
                sent = 0
                try:
                    while sent < size:
                        c.sock.sendall(piece)
                        sent += len(piece)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertLess(sent, size)
                try:
                    r = c.read_response()
                    self.assertIn(r.status, (413, 503))
                except (ConnectionError, RuntimeError):
                    pass  # the close can overtake the answer: the unread body makes it a reset
            self.assertIsNone(agent.proc.poll())
            self.assertEqual(agent.post("/GETCERTS").status, 200)

    def test_bodies_beyond_the_memory_budget_get_503(self):
        # maxbodymemory=1: one MiB for the bodies of all requests in flight together.
        with Agent(ini={"OPTIONS": {"maxbodymemory": "1", "checkupdate": "0"}}) as agent:
            with agent.connect() as c:
                c.send_raw(b"POST /GETCERTS HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded"
                           b"\r\nContent-Length: %d\r\n\r\n" % (2 << 20))
                self.assertEqual(c.read_response().status, 503)  # on the header, nothing read
            self.assertEqual(agent.post("/GETCERTS", params("STRING=" + "x" * 100000)).status, 200)

    def test_a_256_mib_body(self):
        size = 256 * 1024 * 1024
        body = b"IDCERT=c~a7d@PASSWORD=~a7d@TIMESTAMP=~a7d@STRING=" + b"QUJD" * (size // 4)
        with Agent() as agent:
            with agent.connect() as c:
                r = c.request("POST", "/SIGNFILEARRAY", body)
                self.assertEqual(r.status, 200, r.body[:300])
                self.assertEqual(json.loads(r.body)["DataSize"], size)
                del body
                self.assertEqual(c.request("POST", "/GETCERTS").status, 200)


class CertificateListStep(unittest.TestCase):
    def test_no_container_and_count(self):
        with Agent(env={"QUILLOR_TEST_CONTAINERS": "0"}) as agent:
            for path, label in (("/GETCERTS", "ошибка при поиске сертификатов"), ("/SIGNSTRING", "ошибка при выработке ЭЦП")):
                r = agent.post(path, params("IDCERT=c", "STRING=s"))
                self.assertEqual((r.status, r.text()), (500, label + " (" + NO_CERTIFICATES + ")"))
            self.assertEqual(agent.post("/CHECKCRYPTOSERVICE").status, 200)
        with Agent(env={"QUILLOR_TEST_CONTAINERS": "3"}) as agent:
            request_id = json.loads(agent.post("/GETCERTS").body)["RequestId"]
            self.assertIn(("info", request_id + " найдено контейнеров с личными сертификатами: 3"), agent.messages())
            # Without debug mode only that line and no debug line of the request is logged.
            self.assertEqual([m for _, m in agent.messages() if m.startswith(request_id)],
                             [request_id + " найдено контейнеров с личными сертификатами: 3"])


class UpdateGate(unittest.TestCase):
    def gate_lines(self, agent):
        return [m.split(" #")[0] if m.startswith("test:") else m for k, m in agent.messages()
                if m.startswith("test:") or m == "проверка обновлений не выполнялась"]

    def test_failed_check_blocks_until_a_check_succeeds(self):
        with Agent(env={"QUILLOR_TEST_APP_RESULTS": "2,7,0"}) as agent:
            for expected in (b"", b"", None, None):
                r = agent.post("/GETCERTS", tls=True)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.head[-len(ACCESS) - 40:].count(b"access-control"), 4)
                if expected is not None:
                    self.assertEqual(r.body, expected)
                else:
                    self.assertEqual(json.loads(r.body)["Command"], "GETCERTS")
            calls = [m for _, m in agent.messages() if m.startswith("test:")]
            self.assertEqual(len(calls), 4, calls)
            self.assertRegex(calls[0], r"^test: CheckProgramUpdate #S\d+ main=1 result=2$")
            self.assertRegex(calls[1], r"^test: CheckProgramUpdate #S\d+ main=1 result=7$")
            self.assertRegex(calls[2], r"^test: CheckProgramUpdate #S\d+ main=1 result=0$")
            self.assertRegex(calls[3], r"^test: CheckSecurityPackage #S\d+ main=1$")
            self.assertEqual(calls[2].split()[2], calls[3].split()[2])  # same request

    def test_once_a_day_with_concurrent_requests(self):
        with Agent() as agent:
            clock = os.path.join(agent.root, "clock")
            with open(clock, "w") as f:
                f.write("45640.9")
            agent.stop()
            agent.env["QUILLOR_TEST_CLOCK_FILE"] = clock
            agent.lines.clear()
            agent.start()
            threads = [threading.Thread(target=agent.post, args=("/GETCERTS",)) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            self.assertEqual(len([m for _, m in agent.messages() if m.startswith("test: CheckProgramUpdate")]), 1)
            with open(clock, "w") as f:
                f.write("45641.0001")  # just after midnight: a new day
            agent.post("/GETCERTS")
            agent.post("/GETCERTS")
            calls = [m for _, m in agent.messages() if m.startswith("test:")]
            self.assertEqual([c.split()[1] for c in calls], ["CheckProgramUpdate", "CheckSecurityPackage"] * 2)

    def test_check_off_still_runs_the_security_check_daily(self):
        with Agent(ini={"OPTIONS": {"checkupdate": "0"}}) as agent:
            clock = os.path.join(agent.root, "clock")
            with open(clock, "w") as f:
                f.write("45640.5")
            agent.stop()
            agent.env["QUILLOR_TEST_CLOCK_FILE"] = clock
            agent.lines.clear()
            agent.start()
            self.assertEqual(agent.post("/GETCERTS").status, 200)
            agent.post("/GETCERTS")
            with open(clock, "w") as f:
                f.write("45641.5")
            agent.post("/GETCERTS")
            gate = [(k, m.split(" #")[0]) for k, m in agent.messages()
                    if m.startswith("test:") or m == "проверка обновлений не выполнялась"]
            self.assertEqual(gate, [("warn", "проверка обновлений не выполнялась"), ("info", "test: CheckSecurityPackage"),
                                    ("warn", "проверка обновлений не выполнялась"), ("info", "test: CheckSecurityPackage")])

    def test_outdated_program_ends_the_process(self):
        with Agent(env={"QUILLOR_TEST_APP_RESULTS": "1"}) as agent:
            r = agent.post("/GETCERTS")
            self.assertEqual((r.status, r.body), (200, b""))
            self.assertEqual(agent.wait(timeout=30), 0)


class Startup(unittest.TestCase):
    DEBUG_LINES = ["получение версии клиента", "получение локальных настроек форматирования",
                   "конфигурирование подсистемы проверки обновлений", "подготовка к работе через SSL",
                   "установка настроек слушателя", "запуск слушателя"]

    def test_debug_lines_in_order(self):
        with Agent(debug=True) as agent:
            self.assertEqual(agent.messages()[:7], [("info", l) for l in self.DEBUG_LINES] + [("ok", STARTED)])

    def test_settings_come_from_the_working_directory(self):
        # No settings file: no debug line; a settings file only beside the executable is not read.
        with Agent(ini=None) as agent:
            self.assertEqual(agent.messages(), [("ok", STARTED)])
        with Agent(ini={"LOGS": {"debugmode": "1"}}, cwd_ini=False, start=False) as agent:
            with open(os.path.join(agent.exe_dir, agent.settings_name()), "w") as f:
                f.write("[LOGS]\ndebugmode=1\n")
            agent.start()
            self.assertEqual(agent.messages(), [("ok", STARTED)])
        for value, debug in (("yes", False), ("2", True), ("0", False)):
            with self.subTest(value=value):
                with Agent(ini={"LOGS": {"debugmode": value}}) as agent:
                    self.assertEqual(len(agent.messages()) > 1, debug)
        # Without one in the working directory (an installed agent started in the home folder),
        # the user's quillor.ini in the config folder is read; one in the working directory wins.
        for cwd_debug in (None, "0"):
            with self.subTest(cwd_debug=cwd_debug):
                ini = None if cwd_debug is None else {"LOGS": {"debugmode": cwd_debug}}
                with Agent(ini=ini, start=False) as agent:
                    config = agent.config_dir
                    os.makedirs(config)
                    with open(os.path.join(config, "quillor.ini"), "w") as f:
                        f.write("[LOGS]\ndebugmode=1\n")
                    agent.start()
                    self.assertEqual(len(agent.messages()) > 1, cwd_debug is None)

    def test_second_instance_ends_silently(self):
        # The second instance is given ports this test holds: had it tried to serve, binding them
        # would fail loudly instead of passing unseen.
        held = [socket.socket() for _ in range(2)]
        try:
            for s in held:
                s.bind(("127.0.0.1", 0))
            ports = [str(s.getsockname()[1]) for s in held]
            with Agent() as agent:
                second = subprocess.run([*program_command(agent.binary), "--headless", "--http-port", ports[0], "--https-port",
                                         ports[1], "--exe-dir", agent.native_path(agent.exe_dir)], cwd=agent.cwd,
                                        env=agent.env, capture_output=True, timeout=30)
                self.assertEqual((second.returncode, second.stdout, second.stderr), (0, b"", b""))
                self.assertEqual(agent.post("/GETCERTS").status, 200)
        finally:
            for s in held:
                s.close()

    def failed_start(self, agent):
        code = agent.wait(timeout=30)
        self.assertNotEqual(code, 0)
        return agent.texts()

    def test_held_port_names_the_tls_port(self):
        for hold_tls in (False, True):
            with self.subTest(hold_tls=hold_tls):
                with Agent(start=False) as agent:
                    holder = socket.socket()
                    holder.bind(("127.0.0.1", agent.port(hold_tls)))
                    holder.listen()
                    try:
                        agent.start(wait=False)
                        texts = self.failed_start(agent)
                    finally:
                        holder.close()
                    title = "Не удалось открыть порт %d" % agent.https_port
                    name = os.path.splitext(os.path.basename(agent.binary))[0] if WINDOWS_AGENT \
                        else os.path.basename(agent.binary)
                    box = [l for l in agent.lines if l.startswith(name + ": ")]
                    self.assertEqual(len(box), 1, agent.lines)
                    self.assertTrue(box[0].startswith(name + ": " + title.lower() + ": " + title + ". " + title + " ("),
                                    box[0])
                    self.assertIn(":%d" % agent.port(hold_tls), box[0])
                    # The failure is a red line, written to the daily file too.
                    self.assertIn(("error", title + " (" + box[0].split(" (", 1)[1]), agent.messages())
                    self.assertTrue(os.listdir(os.path.join(agent.exe_dir, "Logs")))

    def test_tls_files_lookup(self):
        with Agent(tls="data") as agent:
            self.assertEqual(agent.post("/GETCERTS", tls=True).status, 200)
        # hostcert.cer beside the executable: all three are taken from there.
        with Agent(tls="data", start=False) as agent:
            import shutil
            shutil.copy(os.path.join(agent.tls_source, "hostcert.cer"), agent.exe_dir)
            agent.start(wait=False)
            texts = self.failed_start(agent)
            self.assertTrue(any("Could not load root certificate "
                                + agent.native_path(os.path.join(agent.exe_dir, "hostcertinter.cer")) in t
                                for t in texts), texts)
        # None anywhere: the first start makes them in the data folder, and HTTPS then verifies
        # against the CA it made, for 127.0.0.1 and localhost by name. A restart keeps them.
        with Agent(tls=None) as agent:
            self.assertIn("созданы сертификат и центр сертификации для 127.0.0.1 и localhost в " + agent.data_dir_name,
                          agent.texts())
            if not WINDOWS_AGENT:  # there the folder's rights are an ACL, not mode bits
                self.assertEqual(stat.S_IMODE(os.stat(agent.data_dir).st_mode), 0o700)
            made = {}
            for name in ("hostcert.cer", "hostcertinter.cer", "hostkey.pem"):
                path = os.path.join(agent.data_dir, name)
                if not WINDOWS_AGENT:
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, name)
                with open(path, "rb") as f:
                    made[name] = f.read()
            context = ssl.create_default_context(cafile=os.path.join(agent.data_dir, "hostcertinter.cer"))
            for host in ("127.0.0.1", "localhost"):
                connection = http.client.HTTPSConnection(host, agent.https_port, context=context, timeout=30)
                connection.request("POST", "/GETCERTS", body=b"")
                self.assertEqual(connection.getresponse().status, 200, host)
                connection.close()
            agent.stop()
            agent.start()
            for name, data in made.items():
                with open(os.path.join(agent.data_dir, name), "rb") as f:
                    self.assertEqual(f.read(), data, name)
        # A partial set is not replaced: the start fails on the missing file as before.
        with Agent(tls=None, start=False) as agent:
            os.makedirs(agent.data_dir, exist_ok=True)
            import shutil
            shutil.copy(os.path.join(agent.tls_source, "hostkey.pem"), agent.data_dir)
            agent.start(wait=False)
            texts = self.failed_start(agent)
            self.assertTrue(any(t.startswith("Не удалось открыть порт %d (Could not load certificate " % agent.https_port)
                                and t.split(" (Could not load certificate ", 1)[1].startswith(
                                    agent.data_dir_name + ("\\" if WINDOWS_AGENT else "/") + "hostcert.cer")
                                for t in texts), texts)
        with Agent(start=False) as agent:
            other = os.path.join(agent.root, "other")
            from harness import make_tls_files
            make_tls_files(other)
            import shutil
            shutil.copy(os.path.join(other, "hostkey.pem"), agent.exe_dir)
            agent.start(wait=False)
            texts = self.failed_start(agent)
            self.assertTrue(any(t.startswith("Не удалось открыть порт %d (Could not load key " % agent.https_port)
                                and "mismatch" in t for t in texts), texts)

    def test_stop_signals_let_requests_in_flight_finish(self):
        import signal
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                if WINDOWS_AGENT and sig == signal.SIGTERM:
                    self.skipTest("SIGTERM has no Windows form: Wine ends the program at once (its stop "
                                  "request there is Ctrl+C, which Wine makes of SIGINT)")
                with Agent(debug=True) as agent:
                    release = os.path.join(agent.root, "release")
                    results = {}
                    idle = agent.connect()
                    thread = threading.Thread(target=lambda: results.setdefault(
                        "r", agent.post("/SIGNSTRINGIDCARD", params("STRING=SLOW:" + release))))
                    thread.start()
                    agent.wait_for_log("запрос на подписание ID-картой")
                    agent.proc.send_signal(sig)
                    time.sleep(0.3)
                    self.assertIsNone(agent.proc.poll())  # waits for the request in flight
                    open(release, "w").close()
                    thread.join(30)
                    self.assertEqual(agent.wait(timeout=30), 0)
                    self.assertEqual(results["r"].status, 200)
                    self.assertTrue(idle.closed_by_peer(timeout=5))
                    idle.close()
                    self.assertIn("test: body SIGNSTRINGIDCARD", agent.texts()[-1])


@unittest.skipUnless(os.environ.get("QUILLOR_BIN"), "QUILLOR_BIN names the shipped agent")
class ShippedBinary(unittest.TestCase):
    def test_headless_serves_and_stops(self):
        with Agent(binary=os.environ["QUILLOR_BIN"], debug=True) as agent:
            # GET ends before the update gate, so no update service is needed.
            r = agent.post("/GETCERTS", tls=True, method="GET")
            self.assertEqual((r.status, r.text()), (500, "ошибка при поиске сертификатов (передана неверная команда)"))
            self.assertEqual(r.header("Server"), "Quillor v." + version())
            self.assertEqual(agent.stop(), 0)  # SIGTERM, or Ctrl+C for a Windows agent
            self.assertEqual(agent.texts()[:6], Startup.DEBUG_LINES)

    @unittest.skipIf(WINDOWS_AGENT, "the Windows build has no desktop shell yet (no Qt): quillor-headless only")
    def test_desktop_shell_offscreen(self):
        with Agent(binary=os.environ["QUILLOR_BIN"], headless=False, start=False,
                   env={"QT_QPA_PLATFORM": "offscreen"}) as agent:
            agent.start(wait=False)
            agent.wait_for_port(tls=True)
            r = agent.post("/NOPE", tls=True, method="GET")
            self.assertEqual(r.status, 500)
            # A second start (the menu entry) asks this one for its log window and ends at once.
            socket_path = os.path.join(agent.run_dir, "quillor-%d" % os.getuid(), "show-log.sock")
            self.assertTrue(os.path.exists(socket_path))
            second = subprocess.run(agent.command(), cwd=agent.cwd, env=agent.env, capture_output=True, timeout=30)
            self.assertEqual((second.returncode, second.stdout, second.stderr), (0, b"", b""))
            self.assertEqual(agent.post("/NOPE", tls=True, method="GET").status, 500)
            self.assertEqual(agent.stop(), 0)
            self.assertFalse([l for l in agent.lines if STARTED in l])  # the log went to the window
            self.assertFalse(os.path.exists(socket_path))


if __name__ == "__main__":
    unittest.main()
