#!/usr/bin/python3
"""A fleet of demo cameras loses its broker: how are the reconnections spread?

Starts the local cloud (Mosquitto over TLS), N kestrel_demo processes (one
device each) reaching it through a TCP pass-through, waits until all are
online, then cuts every link and refuses new ones for the outage (so each
attempt fails at once, the worst case for lockstep), restores the path and
waits until every camera says "Cloud Connected" again.

Prints the attempts per second from the cut on, the busiest second (count
and share of all attempts), and when each camera was back after the return
(first, median, last). Fails (exit 1) when a second holds more than a fifth
of the attempts or a camera is not back within 60 s of the return.

Takes about two minutes; not part of ctest:

    /usr/bin/python3 bench/fleet_reconnect.py --demo build/demo/app/kestrel_demo
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "devcloud"))

from devcloud_lib.chaos import CuttingProxy  # noqa: E402
from devcloud_lib.testing import LocalCloud  # noqa: E402

BACK_WITHIN_S = 60.0
BUSIEST_SHARE_MAX = 0.2


class CountingProxy(CuttingProxy):
    """The soak's cutting proxy, noting when each connection arrives."""

    def __init__(self, target_port):
        self.accepted = []
        super().__init__(target_port)

    def _arrived(self):
        self.accepted.append(time.monotonic())


class Camera:
    """One kestrel_demo; notes when it says "Cloud Connected"."""

    def __init__(self, demo, args, cwd):
        self.connected_at = []
        self.tail = []
        self.proc = subprocess.Popen([demo] + args, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)  # fmt: skip
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            if "Cloud Connected" in line:
                self.connected_at.append(time.monotonic())
            self.tail = (self.tail + [line])[-20:]

    def back_after(self, t):
        later = [c for c in self.connected_at if c >= t]
        return later[0] - t if later else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_until(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--demo", default=os.environ.get("KESTREL_DEMO",
                                                     os.path.join(ROOT, "build/demo/app/kestrel_demo")))  # fmt: skip
    ap.add_argument("--media", default=os.path.join(ROOT, "demo/media"))
    ap.add_argument("--cameras", type=int, default=50)
    ap.add_argument("--outage", type=float, default=20.0, help="seconds without a broker")
    ap.add_argument("--retry-max", type=int, default=0, help="the demos' -R (0: their default)")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="kestrel-fleet-")
    cloud = LocalCloud().start()
    proxy = CountingProxy(cloud.port)
    cams = []
    ok = False
    try:
        for i in range(a.cameras):
            dn = "fleet%02d" % i
            ds = "fleetSecret%02d0123456789abcdef" % i
            cloud.add_device("fleetPK", dn, ds)
            cwd = os.path.join(work, dn)
            os.makedirs(cwd)
            args = ["-p", "fleetPK", "-n", dn, "-s", ds, "-l", "2", "-H", "127.0.0.1",
                    "-P", str(proxy.port), "-C", cloud.ca, "-m", a.media]  # fmt: skip
            if a.retry_max:
                args += ["-R", str(a.retry_max)]
            cams.append(Camera(a.demo, args, cwd))
            time.sleep(0.05)
        if not wait_until(lambda: all(c.connected_at for c in cams), 120):
            late = [i for i, c in enumerate(cams) if not c.connected_at]
            print("cameras never online: %s\n%s" % (late, "".join(cams[late[0]].tail)))
            return 1
        print("%d cameras online; cutting the broker off for %.0f s" % (a.cameras, a.outage))
        time.sleep(2)
        proxy.refusing = True
        cut_at = time.monotonic()
        proxy.cut()
        time.sleep(a.outage)
        proxy.refusing = False
        back_at = time.monotonic()
        wait_until(lambda: all(c.back_after(back_at) is not None for c in cams), BACK_WITHIN_S + 30)

        attempts = [t - cut_at for t in proxy.accepted if t >= cut_at]
        backs = sorted(c.back_after(back_at) for c in cams if c.back_after(back_at) is not None)
        seconds = {}
        for t in attempts:
            seconds[int(t)] = seconds.get(int(t), 0) + 1
        last = max(seconds) if seconds else 0
        print("attempts per second from the cut (return at %.0f s):" % a.outage)
        print(" ".join("%d:%d" % (s, seconds.get(s, 0)) for s in range(last + 1)))
        busiest = max(seconds.items(), key=lambda kv: kv[1]) if seconds else (0, 0)
        share = busiest[1] / float(len(attempts)) if attempts else 1.0
        print("attempts %d, busiest second %d with %d (%.1f%%)"
              % (len(attempts), busiest[0], busiest[1], 100 * share))  # fmt: skip
        if backs:
            print("back after the return: %d of %d, first %.1f s, median %.1f s, last %.1f s"
                  % (len(backs), len(cams), backs[0], backs[len(backs) // 2], backs[-1]))  # fmt: skip
        ok = (share <= BUSIEST_SHARE_MAX and len(backs) == len(cams)
              and backs[-1] <= BACK_WITHIN_S)  # fmt: skip
        print("PASS" if ok else "FAIL")
    finally:
        for c in cams:
            c.stop()
        cloud.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
