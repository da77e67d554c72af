"""The web console's HTTP plumbing: a threaded loopback server, the origin
check, replies (JSON, errors, files with ranges, chunked streams, event
streams) and request bodies. What a path means is the routes' business
(web.py, web_devices.py, web_media.py); nothing here knows the cloud.
"""

import json
import os
import re
import subprocess
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .procs import HOST

MAX_BODY = 64 * 1024 * 1024
CONSOLE_HEADER = "X-Devcloud-Console"
# A route that does not claim a request answers this, so the next one may.
NOT_MINE = object()

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".map": "application/json",
    ".jpg": "image/jpeg",
    ".png": "image/png",
    ".mp4": "video/mp4",
    ".flv": "video/x-flv",
    ".wav": "audio/wav",
}


def content_type(path):
    return CONTENT_TYPES.get(os.path.splitext(path)[1], "application/octet-stream")


class WebError(Exception):
    def __init__(self, status, message):
        Exception.__init__(self, message)
        self.status = status


def route(path):
    return [urllib.parse.unquote(p) for p in path.split("/") if p]


def chunk(data):
    """One chunk of a chunked body. An empty one would end the body, so it
    is left out; the last chunk is LAST_CHUNK."""
    return b"%x\r\n%s\r\n" % (len(data), data) if data else b""


LAST_CHUNK = b"0\r\n\r\n"


class Handler(BaseHTTPRequestHandler):
    """Replies and bodies; `server.routes(handler, method, parts, query)`
    answers the request."""

    server_version = "devcloud-web"
    protocol_version = "HTTP/1.1"

    def send_response(self, code, message=None):
        self.replied = True
        BaseHTTPRequestHandler.send_response(self, code, message)

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("web: " + fmt % args + "\n")

    # replies

    def send(self, status, body, ctype, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def json(self, value, status=200):
        self.send(status, json.dumps(value).encode("utf-8"), "application/json")

    def error(self, status, message):
        self.json({"error": message}, status)

    def body(self):
        try:
            n = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise WebError(400, "Content-Length is not a number")
        if n < 0 or n > MAX_BODY:
            raise WebError(413, "body too large")
        return self.rfile.read(n) if n else b""

    def json_body(self):
        try:
            return json.loads(self.body().decode("utf-8") or "null")
        except (ValueError, UnicodeDecodeError) as e:
            raise WebError(400, "the body is not JSON: %s" % e)

    def json_object(self):
        """A JSON object body; none at all is an empty one."""
        value = self.json_body()
        if value is None:
            return {}
        if not isinstance(value, dict):
            raise WebError(400, "the body is not a JSON object")
        return value

    def file(self, path, ctype):
        size = os.path.getsize(path)
        start, end = 0, size - 1
        rng = self.headers.get("Range")
        status = 200
        m = re.match(r"bytes=(\d*)-(\d*)$", rng or "")
        if m and size:
            if m.group(1):
                start = int(m.group(1))
                if m.group(2):
                    end = min(int(m.group(2)), size - 1)
            elif m.group(2):
                start = max(0, size - int(m.group(2)))
            if start > end:
                self.send(416, b"", "text/plain", {"Content-Range": "bytes */%d" % size})
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(end - start + 1 if size else 0))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Cache-Control", "no-store")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1 if size else 0
            while left > 0:
                data = f.read(min(65536, left))
                if not data:
                    break
                self.wfile.write(data)
                left -= len(data)

    def static(self, base, rel):
        """A file under base; nothing outside it, whatever rel says."""
        base = os.path.realpath(base)
        path = os.path.realpath(os.path.join(base, rel))
        if not path.startswith(base + os.sep) or not os.path.isfile(path):
            raise WebError(404, "no file %s" % rel)
        return self.file(path, content_type(path))

    def chunked(self, pieces, ctype):
        """A body of unknown length, sent as pieces (bytes) come; the
        connection closes after it."""
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.close_connection = True
        for data in pieces:
            self.wfile.write(chunk(data))
            self.wfile.flush()
        self.wfile.write(LAST_CHUNK)

    def pipe(self, argv, ctype):
        """A program's output streamed as it is made; the program ends when
        the browser goes away."""
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.chunked(iter(lambda: proc.stdout.read1(65536), b""), ctype)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            self.close_connection = True

    def event_stream(self, wait, seq):
        """Server-Sent Events from seq on: wait(seq, timeout) gives the
        events (dicts with "seq") after seq; a quiet spell sends a comment
        so that proxies and the browser see the stream alive."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(b"retry: 1000\n\n")
        self.wfile.flush()
        while not self.server.stopping.is_set():
            events = wait(seq, 15.0)
            if not events:
                self.wfile.write(b": keep-alive\n\n")
            for e in events:
                seq = e["seq"]
                self.wfile.write(b"id: %d\ndata: %s\n\n" % (seq, json.dumps(e).encode("utf-8")))
            self.wfile.flush()

    # methods

    def do_GET(self):
        self._dispatch("GET")

    def do_HEAD(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def _origin_ok(self, method):
        """Any web page the user opens can send requests to loopback. A
        foreign Host (DNS rebinding) is refused, and so is a POST without the
        console's own header: another origin cannot add one without a CORS
        preflight, which this server never grants."""
        port = self.server.server_address[1]
        if self.headers.get("Host", "") not in ("%s:%d" % (HOST, port), "localhost:%d" % port):
            return "a request for another host (%s)" % self.headers.get("Host")
        if method == "POST" and self.headers.get(CONSOLE_HEADER) != "1":
            return "a POST without the %s header" % CONSOLE_HEADER
        return None

    def _dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        self.replied = False
        refused = self._origin_ok(method)
        if refused:
            # A small body is read so the refusal reaches the client instead
            # of a reset; a large one is not worth reading.
            try:
                n = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                n = -1
            if 0 <= n <= 65536:
                self.rfile.read(n)
            else:
                self.close_connection = True
            return self.error(403, "refused %s" % refused)
        try:
            if self.server.routes(self, method, route(url.path), query) is NOT_MINE:
                raise WebError(404, "nothing at %s" % self.path)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except WebError as e:
            self._fail(e.status, str(e))
        except (ValueError, TypeError) as e:
            # A value of the wrong kind in a request (a number that is not
            # one, a list where a number goes) reaches a handler as these.
            self._fail(400, "bad request: %s" % e)
        except self.server.upstream_errors as e:
            self._fail(502, str(e))

    def _fail(self, status, message):
        if self.replied:
            # Part of an answer is out: an error now would corrupt it.
            self.close_connection = True
            return
        self.error(status, message)


class Server(ThreadingHTTPServer):
    """routes(handler, method, parts, query) answers each request; an
    exception of upstream_errors is a peer's failure (502)."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, routes, port, upstream_errors=(), verbose=False):
        self.routes = routes
        self.upstream_errors = tuple(upstream_errors)
        self.verbose = verbose
        self.stopping = threading.Event()
        ThreadingHTTPServer.__init__(self, (HOST, port), Handler)

