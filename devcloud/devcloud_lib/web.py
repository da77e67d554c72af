"""The web console's commands: `devcloud web` runs it in the foreground,
`devcloud up` starts it in the background and `devcloud down` stops it.

    devcloud web [--port P]

What it serves is in web_console.py.
"""

import argparse
import json
import os
import selectors
import signal
import subprocess
import sys
import time

from .cloud import Cloud, CloudError
from .procs import pid_alive, port_free, proc_cmdline, wait_exit

DEFAULT_PORT = 8880


# ---- background console for `devcloud up` -----------------------------------------


def _daemon_file(cloud):
    return cloud.path("web.json")


def daemon_url(cloud):
    """The URL of the console `up` started, while it runs; else None."""
    try:
        with open(_daemon_file(cloud)) as f:
            rec = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(rec, dict) or not pid_alive(rec.get("pid")):
        return None
    return rec.get("url")


def ensure_daemon(cloud, port=None, timeout=300.0):
    """Starts the console in the background unless it runs; its URL. The
    first start may run npm install, hence the long time-out."""
    url = daemon_url(cloud)
    if url:
        return url
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "devcloud")
    if port is None:
        port = DEFAULT_PORT if port_free(DEFAULT_PORT) else 0
    with open(cloud.path("web.log"), "ab") as log:
        proc = subprocess.Popen(["/usr/bin/python3", script, "--home", cloud.home, "web", "--port", str(port)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                start_new_session=True)  # fmt: skip
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    line = b""
    while time.monotonic() < deadline and not line.endswith(b"\n"):
        if not sel.select(deadline - time.monotonic()):
            break
        got = proc.stdout.read1(4096)
        if not got:
            break
        line += got
    sel.close()
    proc.stdout.close()
    text = line.decode("utf-8", "replace").strip()
    if not text.startswith("web_url="):
        proc.kill()
        proc.wait()
        raise CloudError("the web console did not start (see %s)" % cloud.path("web.log"))
    url = text[len("web_url="):]
    tmp = _daemon_file(cloud) + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"pid": proc.pid, "url": url}, f)
    os.replace(tmp, _daemon_file(cloud))
    return url


def stop_daemon(cloud, timeout=10.0):
    """Stops the console `up` started; True when one ran."""
    try:
        with open(_daemon_file(cloud)) as f:
            pid = json.load(f).get("pid")
    except (OSError, ValueError, AttributeError):
        return False
    try:
        os.unlink(_daemon_file(cloud))
    except OSError:
        pass
    # A pid reused by another program is left alone.
    if not isinstance(pid, int) or not pid_alive(pid) or "web" not in proc_cmdline(pid):
        return False
    os.kill(pid, signal.SIGTERM)
    if not wait_exit(pid, timeout):
        os.kill(pid, signal.SIGKILL)
        wait_exit(pid, timeout)
    return True


def _port(text):
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("a port is 0..65535, not %r" % text)
    return port


def cmd_web(cloud, a):
    # Late on purpose: the console needs paho (through the platform client),
    # and the other commands, which import this module, do not.
    from . import web_console

    def ready(url):
        print("web_url=%s" % url, flush=True)

    return web_console.serve(cloud, DEFAULT_PORT if a.port is None else a.port, ready)


def add_commands(sub):
    s = sub.add_parser("web", help="web console on loopback; prints web_url=")
    s.add_argument("--port", type=_port, default=None, help="HTTP port (default %d, 0: any free)" % DEFAULT_PORT)
    s.set_defaults(fn=cmd_web)


def main(argv=None):
    """python3 -m devcloud_lib.web [--home H] [--port P], for tests and
    before the sub-command exists."""
    p = argparse.ArgumentParser(prog="devcloud web")
    p.add_argument("--home")
    p.add_argument("--port", type=_port, default=None)
    a = p.parse_args(argv)
    try:
        return cmd_web(Cloud(a.home), a)
    except CloudError as e:
        sys.stderr.write("devcloud: %s\n" % e)
        return 1
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
