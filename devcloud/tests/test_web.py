"""The web console's HTTP side: what a request of the wrong kind gets back,
the refusals and the chunked bodies, through a real HTTP client."""

import http.client
import json
import shutil
import socket
import tempfile
import threading
import unittest

import helpers  # noqa: F401  (puts devcloud_lib on the path)

from devcloud_lib import web_console, web_http
from devcloud_lib.cloud import Cloud

PK, DN = "pkWeb1", "camWeb"


def start(server):
    t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    t.start()
    return server


class Client(object):
    """One keep-alive connection, so a dropped one shows."""

    def __init__(self, server):
        self.port = server.server_address[1]
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def close(self):
        self.conn.close()

    def request(self, method, path, body=None, headers=None):
        h = {"X-Devcloud-Console": "1"} if method == "POST" else {}
        h.update(headers or {})
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        return r.status, r.read(), r


class ConsoleAnswersTest(unittest.TestCase):
    """The console's routes on a cloud that is not running: everything here
    is answered before a peer is needed."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="devcloud-web-")
        cloud = Cloud(cls.home)
        cloud.add_device(PK, DN, "0123456789abcdef0123456789abcdef")
        cls.server = start(web_console.make_server(web_console.Console(cloud), 0))

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.client = Client(self.server)
        self.addCleanup(self.client.close)

    def test_values_of_the_wrong_kind_get_400_and_the_connection_stays(self):
        dev = "/api/devices/%s/%s" % (PK, DN)
        cases = [
            ("POST", dev + "/live", b'{"stream_type": "main"}', "main"),  # ValueError
            ("POST", dev + "/live", b'{"stream_type": [1]}', "list"),  # TypeError
            ("POST", dev + "/live", b"[1, 2]", "not a JSON object"),
            ("POST", dev + "/live", b"{", "not JSON"),
            ("POST", "/api/vod/tok1/seek", b'"5"', "not a JSON object"),
            ("GET", dev + "/records?begin=1&end=x", None, "begin and end"),
        ]
        for method, path, body, reason in cases:
            with self.subTest(path=path, body=body):
                status, data, r = self.client.request(method, path, body)
                self.assertEqual(400, status, data)
                self.assertEqual("application/json", r.getheader("Content-Type"))
                self.assertIn(reason, json.loads(data)["error"])
        # Every answer above came on the one connection, and it still serves.
        status, data, _ = self.client.request("GET", "/api/devices")
        self.assertEqual(200, status)
        self.assertEqual([(PK, DN)], [(d["pk"], d["dn"]) for d in json.loads(data)["devices"]])

    def test_refusals_and_unknown_paths_keep_their_statuses(self):
        cases = [
            ("GET", "/api/devices/%s/nobody/objects" % PK, {}, 404, "not registered"),
            ("GET", "/api/devices/%s/%s/nothing" % (PK, DN), {}, 404, "no API GET devices/%s/%s/nothing" % (PK, DN)),
            ("GET", "/api/nothing", {}, 404, "no API GET nothing"),
            ("GET", "/nothing/here", {}, 404, "nothing at /nothing/here"),
            ("GET", "/static/../../devcloud", {}, 404, "no file"),
            ("GET", "/object/%s/%s/picture/none.jpg" % (PK, DN), {}, 404, "no object"),
            ("GET", "/api/devices", {"Host": "evil.example:80"}, 403, "another host"),
            ("POST", "/api/live/stop/s1", {"X-Devcloud-Console": ""}, 403, "without the X-Devcloud-Console"),
            ("POST", "/api/live/stop/s1", {}, 404, "no live stream s1"),
            ("POST", "/api/devices/%s/%s/live" % (PK, DN), {"Content-Length": "many"}, 400, "Content-Length"),
        ]
        for method, path, headers, code, reason in cases:
            with self.subTest(path=path, headers=headers):
                client = Client(self.server)
                self.addCleanup(client.close)
                status, data, _ = client.request(method, path, headers=headers)
                self.assertEqual(code, status, data)
                self.assertIn(reason, json.loads(data)["error"])


class ChunkedTest(unittest.TestCase):
    def serve(self, routes):
        server = start(web_http.Server(routes, 0))
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        client = Client(server)
        self.addCleanup(client.close)
        return client

    def test_pieces_arrive_whole_and_an_empty_one_does_not_end_the_body(self):
        pieces = [b"ab", b"", b"c" * 70000, b"", b"de"]
        client = self.serve(lambda req, method, parts, query: req.chunked(iter(pieces), "video/x-flv"))
        status, data, r = client.request("GET", "/any")
        self.assertEqual((200, "chunked"), (status, r.getheader("Transfer-Encoding")))
        self.assertEqual(b"".join(pieces), data)

    def test_a_failure_after_the_answer_began_ends_the_connection(self):
        def pieces():
            yield b"head"
            raise ValueError("the source broke")

        client = self.serve(lambda req, method, parts, query: req.chunked(pieces(), "video/x-flv"))
        with socket.create_connection(("127.0.0.1", client.port), timeout=10) as s:
            s.sendall(b"GET /any HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % client.port)
            raw = b""
            while True:
                got = s.recv(65536)
                if not got:
                    break
                raw += got
        # The body stops short and the connection closes: no error answer is
        # spliced into it.
        self.assertTrue(raw.startswith(b"HTTP/1.0 200") or raw.startswith(b"HTTP/1.1 200"), raw)
        self.assertTrue(raw.endswith(b"\r\n\r\n4\r\nhead\r\n"), raw)

if __name__ == "__main__":
    unittest.main()
