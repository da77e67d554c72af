"""End to end: kestrel_demo against a scripted hostile broker. Each TLS
connection meets one attack; once they are spent, connections pass through
to the local cloud's honest broker. Every protocol violation must end the
link within 10 s with a log line saying why, no bad topic may reach the
application, a 16 KiB message trickled over about 3 s must arrive whole,
refused subscriptions must be named and asked again, the reconnections must
be spread out, and the camera must come online through the pass-through.

Paths come from the environment (set by CMake), as for demo_e2e_test.py.
"""

import json
import os
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from demo_e2e_test import MEDIA, DemoProcess  # noqa: E402
from devcloud_lib.testing import LocalCloud  # noqa: E402

PK = "e2eHostilePK"
DN = "camera03"
DS = "e2eHostileSecret0123456789abcd"
SVC = "/sys/%s/%s/thing/service/" % (PK, DN)
CLOSE_WITHIN_S = 10.0
QUIET_S = 0.8  # no packet for this long: the device has settled


# --- MQTT 3.1.1 bytes ----------------------------------------------------------


def remaining_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first, body):
    return bytes([first]) + remaining_length(len(body)) + body


def mqtt_str(b):
    return struct.pack(">H", len(b)) + b


def publish(topic, payload, qos=0, packet_id=7):
    body = mqtt_str(topic) + (struct.pack(">H", packet_id) if qos else b"") + payload
    return packet(0x30 | (qos << 1), body)


def service_call(msg_id, name, params=None):
    return json.dumps({"id": msg_id, "version": "1.0", "params": params or {},
                       "method": "thing.service." + name}).encode()  # fmt: skip


def connect_packet():
    body = mqtt_str(b"MQTT") + bytes([4, 0x02]) + struct.pack(">H", 60) + mqtt_str(b"broker")
    return packet(0x10, body)


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def read_packet(s):
    first = read_exact(s, 1)[0]
    mult, rem = 1, 0
    while True:
        b = read_exact(s, 1)[0]
        rem += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return first >> 4, first & 0x0F, read_exact(s, rem)


# --- the broker ------------------------------------------------------------------

# (name, kind, argument, log text the device must print; None: not a violation)
ATTACKS = [
    ("16 KiB trickled over 3 s", "slow", None, None),
    ("reserved type 0", "raw", b"\x00\x00", "protocol violation: reserved type 0"),
    ("reserved type 15", "raw", b"\xf0\x00", "protocol violation: reserved type 15"),
    ("CONNECT from the broker", "raw", connect_packet(), "protocol violation: CONNECT"),
    ("PINGREQ from the broker", "raw", b"\xc0\x00", "protocol violation: PINGREQ"),
    ("QoS 2 PUBLISH", "publish", (SVC + "EvilQos2", 2), "PUBLISH at QoS 2"),
    ("'+' in a topic name", "publish", (SVC + "+", 0), "holding a wildcard"),
    ("'#' in a topic name", "publish", (SVC + "#", 1), "holding a wildcard"),
    ("NUL in a topic name", "publish", (SVC + "Evil\0Nul", 0), "holding a NUL"),
    ("invalid UTF-8 in a topic name", "publish", (SVC + "Evil\xff", 0), "holding invalid UTF-8"),
    ("every SUBSCRIBE refused", "refuse_subs", None, None),
    # Refusals in a row: each next attempt must still wait longer.
    ("CONNACK refused: server unavailable", "connack", 3, None),
    ("CONNACK refused: bad user name or password", "connack", 4, None),
    ("CONNACK refused: not authorised", "connack", 5, None),
]


class HostileBroker:
    """One attack per accepted connection, in ATTACKS order; then a plain TCP
    pass-through to the honest broker (TLS end to end with it)."""

    def __init__(self, cert, key, honest_port):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.honest_port = honest_port
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        self.connects = []  # monotonic time of each accepted connection
        self.results = {}  # attack name -> dict
        self.passed_through = threading.Event()
        self.errors = []
        self._piped = []
        threading.Thread(target=self._run, daemon=True).start()

    def close(self):
        for s in [self.srv] + self._piped:
            try:
                s.close()
            except OSError:
                pass

    def _run(self):
        n = 0
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            self.connects.append(time.monotonic())
            if n >= len(ATTACKS):
                self._pass_through(conn)
                continue
            name, kind, arg, _ = ATTACKS[n]
            n += 1
            try:
                self.results[name] = self._attack(conn, n, kind, arg)
            except Exception as e:  # noqa: BLE001 (reported by the test)
                self.errors.append("%s: %r" % (name, e))
            finally:
                conn.close()

    def _pass_through(self, conn):
        try:
            up = socket.create_connection(("127.0.0.1", self.honest_port), timeout=5)
        except OSError as e:
            self.errors.append("pass-through: %r" % e)
            conn.close()
            return
        self._piped += [conn, up]
        self.passed_through.set()

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        up.settimeout(None)
        threading.Thread(target=pump, args=(conn, up), daemon=True).start()
        threading.Thread(target=pump, args=(up, conn), daemon=True).start()

    @staticmethod
    def _closed_within(s, limit):
        """Seconds until the device closed the link (reading what it still
        sends), or None when it is still open after limit."""
        start = time.monotonic()
        while True:
            left = limit - (time.monotonic() - start)
            if left <= 0:
                return None
            s.settimeout(left)
            try:
                if not s.recv(4096):
                    break
            except socket.timeout:
                return None
            except OSError:
                break
        return time.monotonic() - start

    def _settle(self, s, refuse=False):
        """Answers the device until it has been quiet for QUIET_S. With
        refuse, every SUBSCRIBE gets 0x80; returns the first filter asked for
        a second time (or None)."""
        refused = set()
        end = time.monotonic() + 20
        while time.monotonic() < end:
            s.settimeout(QUIET_S)
            try:
                t, flags, body = read_packet(s)
            except socket.timeout:
                return None
            if t == 8:  # SUBSCRIBE
                pid, flen = struct.unpack(">HH", body[:4])
                topic = body[4:4 + flen]
                s.sendall(packet(0x90, struct.pack(">H", pid) + bytes([0x80 if refuse else 1])))
                if refuse:
                    if topic in refused:
                        return topic
                    refused.add(topic)
            elif t == 12:  # PINGREQ
                s.sendall(b"\xd0\x00")
            elif t == 3 and (flags >> 1) & 3 == 1:  # the device's QoS 1 reports
                tlen = struct.unpack(">H", body[:2])[0]
                s.sendall(packet(0x40, body[2 + tlen:4 + tlen]))
        return None

    def _attack(self, conn, n, kind, arg):
        s = self.ctx.wrap_socket(conn, server_side=True)
        try:
            return self._attack_on(s, n, kind, arg)
        finally:
            s.close()

    def _attack_on(self, s, n, kind, arg):
        s.settimeout(10)
        t, _, _ = read_packet(s)
        if t != 1:
            raise AssertionError("first packet of type %d" % t)
        if kind == "connack":
            s.sendall(packet(0x20, bytes([0, arg])))
            return {"closed_after": self._closed_within(s, CLOSE_WITHIN_S)}
        s.sendall(packet(0x20, b"\x00\x00"))
        if kind == "refuse_subs":
            again = self._settle(s, refuse=True)
            return {"asked_again": again}
        self._settle(s)
        if kind == "slow":
            return self._slow(s)
        # latin-1 keeps each character one byte: "\xff" stays a lone 0xff.
        sent = arg if kind == "raw" else publish(
            arg[0].encode("latin-1"), service_call("evil-%d" % n, "Evil%d" % n), arg[1])
        s.sendall(sent)
        return {"closed_after": self._closed_within(s, CLOSE_WITHIN_S)}

    def _slow(self, s):
        """A QoS 1 service call of 16 KiB sent in 64 pieces over ~3 s; the
        device's PUBACK says it was read whole."""
        pad = "x" * (16 * 1024 - 200)
        pkt = publish((SVC + "SlowLink").encode(), service_call("slow-1", "SlowLink", {"pad": pad}),
                      qos=1, packet_id=4242)  # fmt: skip
        pieces = 64
        step = (len(pkt) + pieces - 1) // pieces
        start = time.monotonic()
        for i in range(0, len(pkt), step):
            s.sendall(pkt[i:i + step])
            time.sleep(3.0 / pieces)
        took = time.monotonic() - start
        end = time.monotonic() + 10
        while time.monotonic() < end:
            s.settimeout(max(0.1, end - time.monotonic()))
            t, _, body = read_packet(s)
            if t == 4 and struct.unpack(">H", body[:2])[0] == 4242:
                return {"acked": True, "sent_over_s": took}
            if t == 12:
                s.sendall(b"\xd0\x00")
        return {"acked": False, "sent_over_s": took}


def busiest_window(times, width):
    best = 0
    for i, t in enumerate(times):
        best = max(best, sum(1 for u in times[i:] if u - t < width))
    return best


class DemoAgainstAHostileBroker(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kestrel-hostile-")
        self.cloud = LocalCloud().start()
        self.cloud.add_device(PK, DN, DS)
        home = self.cloud.cloud
        self.broker = HostileBroker(home.path("server.pem"), home.path("server.key"),
                                    self.cloud.port)  # fmt: skip
        self.demo = None

    def tearDown(self):
        if self.demo is not None:
            self.demo.stop(10)
        self.broker.close()
        self.cloud.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def test_every_attack_ends_its_link_and_the_camera_still_comes_online(self):
        args = ["-p", PK, "-n", DN, "-s", DS, "-l", "4", "-H", "127.0.0.1",
                "-P", str(self.broker.port), "-C", self.cloud.ca, "-m", MEDIA, "-R", "5000"]  # fmt: skip
        self.demo = DemoProcess(args, self.workdir)
        self.assertTrue(self.broker.passed_through.wait(150),
                        "attacks not over: %s\n%s" % (self.broker.results,
                                                       self.demo.output()[-4000:]))  # fmt: skip
        # Online through the pass-through: a property set is answered.
        reply = None
        end = time.monotonic() + 30
        while reply is None and time.monotonic() < end:
            reply = self.cloud.set_property(PK, DN, {"MicSwitch": 1}, timeout=2)
        self.assertIsNotNone(reply, "no answer through the pass-through:\n" + self.demo.output()[-4000:])
        self.assertEqual(200, reply.json().get("code"), reply.text)

        out = self.demo.output()
        self.assertEqual([], self.broker.errors)
        res = self.broker.results
        report = []
        for name, kind, _, line in ATTACKS:
            r = res.get(name)
            self.assertIsNotNone(r, name)
            report.append("%-32s %s" % (name, r))
            if kind in ("raw", "publish", "connack"):
                self.assertIsNotNone(r["closed_after"], "%s: link still open after 10 s" % name)
            if line:
                self.assertIn(line, out, name)
        slow = res["16 KiB trickled over 3 s"]
        self.assertTrue(slow["acked"], slow)
        self.assertGreater(slow["sent_over_s"], 2.5)
        self.assertIn("ID slow-1", out)
        self.assertIsNotNone(res["every SUBSCRIBE refused"]["asked_again"],
                             "a refused subscription was not asked again")  # fmt: skip
        self.assertIn("ack code is 0x80, topic = " + SVC, out)
        # No bad topic (nor the QoS 2 message) reached the application.
        for text in ("evil-", "Service ID: +", "Service ID: #"):
            self.assertNotIn(text, out)
        times = self.broker.connects
        gaps = ["%.1f" % (b - a) for a, b in zip(times, times[1:])]
        busiest = busiest_window(times, 10.0)
        print("\n".join(report))
        print("\n".join(x for x in out.splitlines() if "protocol violation" in x or "0x80" in x))
        print("connects %d, gaps (s) %s, busiest 10 s window %d" % (len(times), gaps, busiest))
        self.assertLess(busiest, 10, gaps)


if __name__ == "__main__":
    unittest.main(verbosity=2)
