"""The web console's media: live watch, playback, voice intercom, and the
stored pictures and recordings, with the routes that serve them. The
camera pushes to devcloud's relays; the page gets FLV from an ffmpeg pipe
(live), the relay's recording as it grows (playback), or a remuxed MP4.
"""

import base64
import json
import os
import re
import secrets
import shutil
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from . import relay_nginx, storage
from .cloud import HOST, CloudError
from .console import registry, send_request, stream_url, wait_state, wav_to_g711
from .platform import PlatformClient
from .web_http import NOT_MINE, WebError, content_type

FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"


def relay_call(port, method, path, params):
    """A request to the relay daemon's HTTP side; its JSON answer."""
    url = "http://%s:%d%s?%s" % (HOST, port, path, urllib.parse.urlencode(params))
    req = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            body = r.read()
    except urllib.error.HTTPError as e:
        raise WebError(502, "relay %s %s: HTTP %d %s" % (method, path, e.code, e.read()[:300]))
    except (urllib.error.URLError, OSError) as e:
        raise WebError(502, "relay %s %s failed: %s" % (method, path, e))
    try:
        return json.loads(body.decode("utf-8")) if body else {}
    except ValueError:
        return {}


class Media(object):
    """Live and playback sessions the page started, and the files it plays."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.lives = {}  # stream -> live session record
        self.vods = {}  # token -> playback session record
        self._lock = threading.Lock()

    def stop(self):
        with self._lock:
            lives = list(self.lives.values())
        for s in lives:
            self._end_live(s)

    def live_streams(self):
        with self._lock:
            return sorted(self.lives)

    def _relays(self):
        st = self.cloud.status()
        if not (st.get("relay_pid") and st.get("nginx_pid")):
            raise WebError(503, "the relays are not running: run 'devcloud up'")
        return st

    # stored objects

    def object_path(self, key):
        try:
            key = storage.check_key(key)
        except storage.StoreError as e:
            raise WebError(400, e.reason)
        path = storage.object_path(self.cloud.home, key)
        if not os.path.isfile(path):
            raise WebError(404, "no object %s" % key)
        return path

    def mp4(self, path):
        """A stored FLV as MP4, remuxed once and kept in the console's cache,
        so the browser can seek in it; the MP4's path."""
        cache = self.cloud.path(os.path.join("web", "mp4"))
        os.makedirs(cache, exist_ok=True)
        st = os.stat(path)
        name = "%s-%d-%d.mp4" % (re.sub(r"[^A-Za-z0-9_.-]", "_", path), st.st_size, int(st.st_mtime))
        out = os.path.join(cache, name[-200:])
        if not os.path.isfile(out):
            tmp = out + ".%d.tmp" % threading.get_ident()
            r = subprocess.run([FFMPEG, "-v", "error", "-y", "-i", path, "-c:v", "copy", "-c:a", "aac",
                                "-movflags", "+faststart", "-f", "mp4", tmp],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)  # fmt: skip
            if r.returncode != 0:
                raise WebError(422, "ffmpeg cannot remux %s: %s"
                               % (os.path.basename(path), r.stderr.decode("utf-8", "replace")[-400:]))  # fmt: skip
            os.replace(tmp, out)
        return out

    # live

    def start_live(self, pk, dn, stream_type=0, wait=20.0):
        st = self._relays()
        s = registry(self.cloud).create(pk, dn, "live")
        url = stream_url(st["rtmp_port"], relay_nginx.APP, s, private=False)
        send_request(self.cloud, pk, dn, "StartPushStreaming", {"PushUrl": url, "StreamType": stream_type})
        rec = {"pk": pk, "dn": dn, "stream": s.stream, "token": s.token, "url": url, "session": s,
               "play": "rtmp://%s:%d/%s/%s" % (HOST, st["rtmp_port"], relay_nginx.APP, s.stream)}  # fmt: skip
        with self._lock:
            self.lives[s.stream] = rec
        state = wait_state(st, s.token, "publishing", wait)
        if state.get("state") not in ("publishing",):
            with self._lock:
                self.lives.pop(s.stream, None)
            raise WebError(504, "the camera did not publish %s within %gs: %s"
                           % (s.stream, wait, state.get("reason") or state.get("state")))  # fmt: skip
        return {"stream": s.stream, "flv": "/live/%s.flv" % s.stream, "url": url}

    def stop_live(self, stream):
        with self._lock:
            rec = self.lives.pop(stream, None)
        if rec is None:
            raise WebError(404, "no live stream %s" % stream)
        return self._end_live(rec)

    def _end_live(self, rec):
        st = self._relays()
        # nginx's control module drops the publisher: the camera sees the
        # relay close its connection, as with 'devcloud live'.
        url = "http://%s:%d/control/drop/publisher?%s" % (
            HOST, st["nginx_http_port"], urllib.parse.urlencode({"app": relay_nginx.APP, "name": rec["stream"]}))
        try:
            urllib.request.urlopen(url, timeout=5).read()
        except (urllib.error.URLError, OSError) as e:
            raise WebError(502, "nginx did not drop %s: %s" % (rec["stream"], e))
        state = wait_state(st, rec["token"], "recorded", 15)
        return {"stream": rec["stream"], "state": state.get("state"), "record": state.get("record")}

    def live_source(self, stream):
        with self._lock:
            rec = self.lives.get(stream)
        if rec is None:
            raise WebError(404, "no live stream %s" % stream)
        return rec["play"]

    # playback

    def records(self, pk, dn, begin, end, timeout=5.0):
        """The camera's record list for [begin, end) (epoch seconds), names
        decoded."""
        params = {"BeginTime": begin, "EndTime": end, "Type": 0, "QuerySize": 100}
        with PlatformClient.for_cloud(self.cloud).connect() as p:
            reply = p.rrpc(pk, dn, "QueryRecordList", json.dumps(params), timeout)
        if reply is None:
            raise WebError(504, "the camera did not answer the record query within %gs" % timeout)
        j = reply.json()
        if not isinstance(j, dict):
            raise WebError(502, "the record list is not a JSON object: %s" % reply.text[:300])
        data = j.get("data", j)
        out = []
        for rec in (data.get("RecordList") or []) if isinstance(data, dict) else []:
            if not isinstance(rec, dict) or not isinstance(rec.get("FileName"), str):
                continue
            rec = dict(rec)
            try:
                rec["name"] = base64.b64decode(rec["FileName"], validate=True).decode("utf-8", "replace")
            except ValueError:
                rec["name"] = rec["FileName"]
            out.append(rec)
        return {"reply": j, "records": out}

    def start_vod(self, pk, dn, body, wait=20.0):
        st = self._relays()
        speed = float(body.get("speed") or 1.0)
        plan = []
        if speed != 1.0 or body.get("key_only"):
            plan.append({"at": 0, "status": "setplayparam", "speed": speed, "key_only": bool(body.get("key_only"))})
        if body.get("file"):
            service = "StartVod"
            params = {"FileName": base64.b64encode(str(body["file"]).encode("utf-8")).decode()}
        elif "begin" in body and "end" in body:
            service = "StartVodByTime"
            params = {"BeginTime": int(body["begin"]), "EndTime": int(body["end"])}
        else:
            raise WebError(400, "a playback takes a file, or begin and end (epoch seconds)")
        s = registry(self.cloud).create(pk, dn, "vod", plan=plan)
        url = stream_url(st["relay_port"], "vod", s)
        send_request(self.cloud, pk, dn, service, dict({"SessionID": s.session_id, "PushUrl": url}, **params))
        state = wait_state(st, s.token, "publishing", wait)
        if state.get("state") != "publishing" or not state.get("record"):
            raise WebError(504, "the camera did not start the playback within %gs: %s"
                           % (wait, state.get("reason") or state.get("state")))  # fmt: skip
        with self._lock:
            self.vods[s.token] = {"stream": s.stream, "record": state["record"], "pk": pk, "dn": dn}
        return {"token": s.token, "stream": s.stream, "flv": "/vod/%s.flv" % s.token}

    def vod_control(self, token, action, position=None):
        """Pause, resume or seek a running playback: the relay sends the
        status code to the camera at once."""
        v = self.vod_session(token)
        st = self._relays()
        if action == "seek":
            if position is None:
                raise WebError(400, "a seek takes a position in seconds")
            desc = "%d" % int(float(position) * 1000)
        elif action in ("pause", "unpause"):
            desc = "%d" % int(time.time() * 1000)
        elif action == "stop":
            return relay_call(st["relay_http_port"], "POST", "/drop", {"name": v["stream"]})
        else:
            raise WebError(400, "unknown playback action %r" % action)
        r = relay_call(st["relay_http_port"], "POST", "/status",
                       {"name": v["stream"], "code": action, "description": desc})  # fmt: skip
        if not r.get("sent"):
            raise WebError(409, "the playback %s is no longer connected" % v["stream"])
        return r

    def vod_session(self, token):
        with self._lock:
            v = self.vods.get(token)
        if v is None:
            raise WebError(404, "no playback %s" % token)
        return v

    def session_closed(self, token, timeout):
        return wait_state(self._relays(), token, "closed", timeout).get("state") == "closed"

    def vod_pieces(self, token, stopping):
        """The playback as the relay records it, followed while the session
        runs: the camera paces it, and pause, seek and speed show. An
        unknown token fails here, before any of the answer is sent."""
        f = open(self.vod_session(token)["record"], "rb")

        def pieces():
            with f:
                while not stopping.is_set():
                    data = f.read(65536)
                    if data:
                        yield data
                        continue
                    # The relay writes the file and says nothing per tag; its
                    # state wait returns early when the session closes.
                    if self.session_closed(token, 0.2):
                        yield f.read()
                        return

        return pieces()

    # talk

    def talk(self, pk, dn, wav, codec="pcma", wait=20.0):
        """The WAV down a voice session; what the camera sent up comes back
        as a WAV the browser plays."""
        if codec not in ("pcma", "pcmu"):
            raise WebError(400, "codec is pcma or pcmu")
        st = self._relays()
        work = self.cloud.path(os.path.join("web", "talk"))
        os.makedirs(work, exist_ok=True)
        stamp = "%d-%s" % (int(time.time() * 1000), secrets.token_hex(3))
        src = os.path.join(work, stamp + ".in.wav")
        with open(src, "wb") as f:
            f.write(wav)
        raw = os.path.join(work, stamp + "." + codec)
        try:
            seconds = wav_to_g711(src, raw, codec)
        except CloudError as e:
            raise WebError(400, str(e))
        s = registry(self.cloud).create(pk, dn, "voice", audio={"path": raw, "codec": codec})
        url = stream_url(st["relay_port"], "voice", s, private=True)
        send_request(self.cloud, pk, dn, "StartVoiceIntercom", {"IntercomUrl": url, "Key": "{}"})
        state = wait_state(st, s.token, "publishing", wait)
        if state.get("state") not in ("publishing", "closed"):
            raise WebError(504, "the camera did not open the voice session within %gs: %s"
                           % (wait, state.get("reason") or state.get("state")))  # fmt: skip
        state = wait_state(st, s.token, "closed", seconds + 2)
        if state.get("state") != "closed":
            relay_call(st["relay_http_port"], "POST", "/drop", {"name": s.stream})
            state = wait_state(st, s.token, "closed", 15)
        if not state.get("record"):
            raise WebError(502, "the relay recorded nothing: %s" % (state.get("reason") or state))
        out = os.path.join(work, stamp + ".up.wav")
        r = subprocess.run([FFMPEG, "-v", "error", "-y", "-i", state["record"], "-vn", "-f", "wav", out],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)  # fmt: skip
        if r.returncode != 0:
            raise WebError(502, "what came up does not decode: %s" % r.stderr.decode("utf-8", "replace")[-300:])
        return {"sent_seconds": round(seconds, 2), "uplink": "/talk/%s.up.wav" % stamp,
                "problems": state.get("problems"), "stream": s.stream}  # fmt: skip

    def talk_file(self, name):
        if not re.match(r"^[0-9]+-[0-9a-f]+\.up\.wav$", name):
            raise WebError(404, "no talk file %s" % name)
        path = self.cloud.path(os.path.join("web", "talk", name))
        if not os.path.isfile(path):
            raise WebError(404, "no talk file %s" % name)
        return path

    # routes

    def route(self, req, method, parts, query):
        """Stored objects, the live and playback FLV, talk replies, and the
        playback and live controls under /api."""
        head = parts[0] if parts else None
        if method == "GET" and head == "object" and len(parts) > 1:
            key = "/".join(parts[1:])
            path = self.object_path(key)
            if query.get("format") == "mp4":
                return req.file(self.mp4(path), "video/mp4")
            return req.file(path, content_type(key))
        if method == "GET" and head == "live" and len(parts) == 2 and parts[1].endswith(".flv"):
            src = self.live_source(parts[1][:-4])
            return req.pipe([FFMPEG, "-v", "error", "-fflags", "nobuffer", "-i", src, "-c", "copy",
                             "-f", "flv", "pipe:1"], "video/x-flv")  # fmt: skip
        if method == "GET" and head == "vod" and len(parts) == 2 and parts[1].endswith(".flv"):
            pieces = self.vod_pieces(parts[1][:-4], req.server.stopping)
            return req.chunked(pieces, "video/x-flv")
        if method == "GET" and head == "talk" and len(parts) == 2:
            return req.file(self.talk_file(parts[1]), "audio/wav")
        if method == "POST" and len(parts) == 4 and parts[:2] == ["api", "vod"]:
            return req.json(self.vod_control(parts[2], parts[3], req.json_object().get("position")))
        if method == "POST" and len(parts) == 4 and parts[:3] == ["api", "live", "stop"]:
            return req.json(self.stop_live(parts[3]))
        return NOT_MINE

    def device_route(self, req, method, pk, dn, action, query):
        """/api/devices/PK/DN/ACTION of a registered device."""
        if action == "live" and method == "POST":
            return req.json(self.start_live(pk, dn, int(req.json_object().get("stream_type", 0))))
        if action == "records" and method == "GET":
            try:
                begin, end = int(query["begin"]), int(query["end"])
            except (KeyError, ValueError):
                raise WebError(400, "records take begin and end (epoch seconds)")
            return req.json(self.records(pk, dn, begin, end))
        if action == "vod" and method == "POST":
            return req.json(self.start_vod(pk, dn, req.json_object()))
        if action == "talk" and method == "POST":
            return req.json(self.talk(pk, dn, req.body(), query.get("codec", "pcma")))
        return NOT_MINE
