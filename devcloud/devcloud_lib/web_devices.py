"""The web console's device views: what each registered device is doing
(online, properties, versions), the live event feed the page follows, and
the device actions that are not media (property set, snapshot, stored
objects, firmware).

Three followers feed the views: the platform's MQTT subscription (what
devices publish), the broker log (connections, refusals) and the relay and
store logs.
"""

import collections
import json
import os
import re
import secrets
import threading
import time

from . import https_service, identity, ota, storage, topics
from .cloud import HOST, CloudError
from .platform import PlatformClient, envelope, json_line, next_id
from .storage_cli import store_base, wait_object
from .web_http import NOT_MINE, WebError

MAX_EVENTS = 2000

# mosquitto's connection lines (log_type all, connection_messages true).
_RE_CONNECTED = re.compile(r"New client connected from \S+ as (\S+) \(.*u'([^']*)'\)")
_RE_GONE = re.compile(
    r"(?:Client (\S+?) (?:disconnected|closed its connection|has exceeded timeout)"
    r"|Socket error on client (\S+?), disconnecting)"
)


class Hub(object):
    """Events in arrival order with a sequence number each; SSE clients wait
    on the condition for numbers they have not sent yet."""

    def __init__(self):
        self._cond = threading.Condition()
        self._events = collections.deque(maxlen=MAX_EVENTS)
        self._seq = 0

    def add(self, rec):
        with self._cond:
            self._seq += 1
            rec = dict(rec, seq=self._seq)
            rec.setdefault("time", round(time.time(), 3))
            self._events.append(rec)
            self._cond.notify_all()
        return rec

    def since(self, seq, timeout):
        with self._cond:
            self._cond.wait_for(lambda: self._seq > seq, timeout)
            return [e for e in self._events if e["seq"] > seq]


class Devices(object):
    """What the console knows of each registered device."""

    def __init__(self, cloud):
        self.cloud = cloud
        self._lock = threading.Lock()
        self._state = {}
        self._clients = {}  # broker client id -> (pk, dn)

    def _get(self, pk, dn):
        return self._state.setdefault((pk, dn), {"online": False, "last_seen": None, "version": None,
                                                  "properties": {}, "client_id": None})  # fmt: skip

    def connected(self, client_id, user, when):
        dn, _, pk = user.partition("&")
        if not pk:
            return None
        with self._lock:
            d = self._get(pk, dn)
            d.update(online=True, last_seen=when, client_id=client_id)
            self._clients[client_id] = (pk, dn)
        return pk, dn

    def gone(self, client_id, when):
        with self._lock:
            who = self._clients.pop(client_id, None)
            if who is None:
                return None
            d = self._get(*who)
            if d.get("client_id") == client_id:
                d.update(online=False, last_seen=when)
        return who

    def message(self, pk, dn, kind, payload, when):
        """A device's upstream message: it is alive; properties and versions
        are kept."""
        with self._lock:
            d = self._get(pk, dn)
            d["last_seen"] = when
            if not isinstance(payload, dict):
                return
            params = payload.get("params")
            method = payload.get("method")
            if kind == "property.post" and isinstance(params, dict):
                d["properties"].update(params)
            elif method == "IpcNvrSDKVersion" and isinstance(params, dict):
                d["sdk_version"] = params.get("version")
            elif kind == "ota.inform" and isinstance(params, dict) and params.get("version"):
                d["version"] = params.get("version")

    def set_applied(self, pk, dn, params):
        with self._lock:
            self._get(pk, dn)["properties"].update(params)

    def listing(self):
        out = []
        with self._lock:
            for dev in self.cloud.devices():
                d = dict(self._get(dev.product_key, dev.device_name))
                d["properties"] = dict(d["properties"])
                d.pop("client_id", None)
                out.append(dict(d, pk=dev.product_key, dn=dev.device_name))
        return out


class LogTail(object):
    """New complete lines of a file that may not exist yet."""

    def __init__(self, path, from_end=False):
        self.path = path
        self._pos = None if from_end else 0
        self._partial = ""

    def lines(self):
        try:
            with open(self.path, "r", errors="replace") as f:
                f.seek(0, 2)
                end = f.tell()
                if self._pos is None:
                    self._pos = end
                if end < self._pos:
                    self._pos = 0
                f.seek(self._pos)
                data = f.read()
                self._pos = f.tell()
        except OSError:
            return []
        data = self._partial + data
        lines = data.split("\n")
        self._partial = lines.pop()
        return lines


class DeviceViews(object):
    """The devices' state and event feed, the followers that keep them
    current, and the device actions."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.hub = Hub()
        self.devices = Devices(cloud)
        self._stop = threading.Event()
        self._subscribed = threading.Event()
        self._threads = []

    # followers

    def start(self, timeout=10.0):
        """Starts the followers; returns once the platform subscription is
        in place, so nothing a device publishes after that is missed."""
        for fn in (self._follow_mqtt, self._follow_logs):
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            self._threads.append(t)
        if not self._subscribed.wait(timeout):
            raise CloudError("the console could not subscribe to the broker within %gs" % timeout)

    def stop(self):
        self._stop.set()

    def _follow_mqtt(self):
        while not self._stop.is_set():
            try:
                p = PlatformClient.for_cloud(self.cloud, history=False).connect()
            except CloudError as e:
                self.hub.add({"source": "console", "error": "cannot reach the broker: %s" % e})
                self._stop.wait(2.0)
                continue
            with p:
                p.subscribe_devices()
                self._subscribed.set()
                while not self._stop.is_set() and not p.lost:
                    m = p.pop(0.5)
                    if m is None:
                        continue
                    rec = json.loads(json_line(m))
                    rec["source"] = "mqtt"
                    if rec.get("direction") == topics.UP and rec.get("pk"):
                        self.devices.message(rec["pk"], rec["dn"], rec.get("kind"), rec.get("payload"), m.time)
                    self.hub.add(rec)
            if not self._stop.is_set():
                self.hub.add({"source": "console", "error": "lost the broker; reconnecting"})
                self._stop.wait(1.0)

    def _follow_logs(self):
        broker = LogTail(self.cloud.log_path)
        relay = LogTail(self.cloud.path("relay.log"), from_end=True)
        store = LogTail(storage.log_path(self.cloud.home), from_end=True)
        first = True
        while not self._stop.is_set():
            for line in broker.lines():
                self._broker_line(line, quiet=first)
            first = False
            for src, tail in (("relay", relay), ("store", store)):
                for line in tail.lines():
                    try:
                        rec = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(rec, dict):
                        self.hub.add(dict(rec, source=src, relay_event=rec.get("event")))
            # The logs are files written by other processes; a short poll is
            # the only notice they give.
            self._stop.wait(0.25)

    def _broker_line(self, line, quiet):
        now = time.time()
        m = _RE_CONNECTED.search(line)
        if m:
            who = self.devices.connected(m.group(1), m.group(2), now)
            if who and not quiet:
                self.hub.add({"source": "broker", "pk": who[0], "dn": who[1], "kind": "online",
                              "text": "connected as %s" % m.group(1)})  # fmt: skip
            return
        m = _RE_GONE.search(line)
        if m:
            who = self.devices.gone(m.group(1) or m.group(2), now)
            if who and not quiet:
                self.hub.add({"source": "broker", "pk": who[0], "dn": who[1], "kind": "offline",
                              "text": line.split(": ", 1)[-1]})  # fmt: skip

    # actions

    def known(self, pk, dn):
        try:
            identity.check_names(pk, dn)
        except identity.IdentityError as e:
            raise WebError(400, str(e))
        if self.cloud.device(pk, dn) is None:
            raise WebError(404, "device %s/%s is not registered" % (pk, dn))

    def set_property(self, pk, dn, params, timeout=5.0):
        if not isinstance(params, dict) or not params:
            raise WebError(400, "a property set takes a non-empty JSON object")
        with PlatformClient.for_cloud(self.cloud).connect() as p:
            reply = p.set_property(pk, dn, json.dumps(params), timeout)
        if reply is None:
            raise WebError(504, "the camera did not answer the property set within %gs" % timeout)
        j = reply.json()
        if not isinstance(j, dict):
            raise WebError(502, "the reply is not a JSON object: %s" % reply.text[:300])
        if j.get("code") == 200:
            self.devices.set_applied(pk, dn, params)
        return j

    def snapshot(self, pk, dn, timeout=20.0):
        stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime())
        key = "%spicture/%s-%s.jpg" % (storage.device_prefix(pk, dn), stamp, secrets.token_hex(3))
        url = storage.presign(storage.master_key(self.cloud.home), store_base(self.cloud), key)
        with PlatformClient.for_cloud(self.cloud, history=False).connect() as p:
            p.publish("/sys/%s/%s/thing/service/TriggerPicCapture" % (pk, dn),
                      envelope(next_id(), {"UploadUrl": url}, "thing.service.TriggerPicCapture"))  # fmt: skip
        info = wait_object(self.cloud, key, timeout)
        if info is None:
            raise WebError(504, "no picture reached the store within %gs (see the store events)" % timeout)
        return info

    def objects(self, pk, dn):
        out = []
        for key, size, mtime in storage.list_objects(self.cloud.home, storage.device_prefix(pk, dn)):
            out.append({"key": key, "size": size, "time": mtime})
        out.sort(key=lambda o: o["time"], reverse=True)
        return out

    def push_firmware(self, pk, dn, data, version):
        if not data:
            raise WebError(400, "the firmware file is empty")
        if not version or not re.match(r"^[A-Za-z0-9_.+-]{1,64}$", version):
            raise WebError(400, "a firmware version is 1..64 of A-Za-z0-9_.+-")
        base = "https://%s:%d" % (HOST, https_service.ensure_daemon(self.cloud))

        def store(name, blob):
            d = os.path.join(self.cloud.home, "files")
            os.makedirs(d, exist_ok=True)
            tmp = os.path.join(d, "." + name + ".tmp")
            with open(tmp, "wb") as f:
                f.write(blob)
            os.replace(tmp, os.path.join(d, name))

        with PlatformClient.for_cloud(self.cloud, history=False).connect() as p:
            url, d = ota.push_firmware(p, base, store, pk, dn, data, version)
        return {"url": url, "size": d["size"], "md5": d["md5"], "sha256": d["sha256"], "version": version}

    # routes

    def route(self, req, method, parts, query):
        """/api/events and /api/devices."""
        if parts == ["api", "events"] and method == "GET":
            try:
                seq = int(req.headers.get("Last-Event-ID") or query.get("since") or 0)
            except ValueError:
                seq = 0
            return req.event_stream(self.hub.since, seq)
        if parts == ["api", "devices"] and method == "GET":
            return req.json({"devices": self.devices.listing()})
        return NOT_MINE

    def device_route(self, req, method, pk, dn, action, query):
        """/api/devices/PK/DN/ACTION of a registered device."""
        if action == "set" and method == "POST":
            return req.json(self.set_property(pk, dn, req.json_body()))
        if action == "snapshot" and method == "POST":
            return req.json(self.snapshot(pk, dn))
        if action == "objects" and method == "GET":
            return req.json({"objects": self.objects(pk, dn)})
        if action == "firmware" and method == "POST":
            return req.json(self.push_firmware(pk, dn, req.body(), query.get("version", "")))
        return NOT_MINE
