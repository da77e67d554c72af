"""Web console of the local cloud: one page on loopback that shows the
devices, their live events, pictures and recordings, and drives the camera
(property set, snapshot, live watch, recordings, talk, firmware).

The console puts together the device views (web_devices.py) and the media
(web_media.py) behind the HTTP plumbing (web_http.py). Events reach the
page through Server-Sent Events at /api/events. Browser libraries come from
npm into devcloud/web/node_modules and are served from there.
"""

import os
import shutil
import subprocess

from .cloud import HOST, CloudError
from .web_devices import DeviceViews
from .web_http import NOT_MINE, Server, WebError
from .web_media import Media

WEB_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web")


class Console(object):
    """The page's state (device views and media sessions) and its routes."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.views = DeviceViews(cloud)
        self.media = Media(cloud)

    def start(self, timeout=10.0):
        self.views.start(timeout)

    def stop(self):
        self.views.stop()
        self.media.stop()

    def routes(self, req, method, parts, query):
        if not parts:
            return req.static(WEB_DIR, "index.html")
        head = parts[0]
        if head == "static" and method == "GET":
            return req.static(WEB_DIR, "/".join(parts[1:]))
        if head == "lib" and method == "GET":
            return req.static(WEB_DIR, "/".join(["node_modules"] + parts[1:]))
        if head == "api":
            return self._api(req, method, parts, query)
        return self.media.route(req, method, parts, query)

    def _api(self, req, method, parts, query):
        if parts == ["api", "status"] and method == "GET":
            return req.json({"status": self.cloud.status(), "lives": self.media.live_streams()})
        if len(parts) >= 5 and parts[1] == "devices":
            pk, dn, action = parts[2], parts[3], parts[4]
            self.views.known(pk, dn)
            for part in (self.views, self.media):
                if part.device_route(req, method, pk, dn, action, query) is not NOT_MINE:
                    return None
        else:
            for part in (self.views, self.media):
                if part.route(req, method, parts, query) is not NOT_MINE:
                    return None
        raise WebError(404, "no API %s %s" % (method, "/".join(parts[1:])))


def ensure_libraries():
    """npm install when the browser libraries are missing (first run)."""
    if os.path.isdir(os.path.join(WEB_DIR, "node_modules", "mpegts.js")):
        return
    npm = shutil.which("npm")
    if npm is None:
        raise CloudError("npm is missing: install Debian's npm to fetch the page's player")
    r = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--omit=dev"], cwd=WEB_DIR,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)  # fmt: skip
    if r.returncode != 0:
        raise CloudError("npm install failed in %s: %s" % (WEB_DIR, r.stdout.decode("utf-8", "replace")[-500:]))


def make_server(console, port):
    """The console's HTTP server on loopback (port 0: any free one)."""
    return Server(console.routes, port, upstream_errors=(CloudError,))


def serve(cloud, port, ready=None):
    if not cloud.running():
        raise CloudError("the cloud in %s is not running: run 'devcloud up'" % cloud.home)
    ensure_libraries()
    console = Console(cloud)
    server = make_server(console, port)
    console.start()
    url = "http://%s:%d/" % (HOST, server.server_address[1])
    if ready:
        ready(url)
    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        server.stopping.set()
        console.stop()
        server.server_close()
    return 0
