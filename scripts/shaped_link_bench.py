#!/usr/bin/env python3
"""A live stream over a shaped link, beside ffmpeg -re -c copy over the same.

    sudo scripts/shaped_link_bench.py [--profile dip|stalls|twodips|all]
                                      [--short] [--bin PATH] [--out DIR]
                                      [--queue PACKETS] [--budget-ms MS]
                                      [--no-ffmpeg] [--file-keys] [--reanalyse]

Two veth pairs lead from this namespace into the network namespace
"i34r-rx" (10.34.0.0/24 for the SDK, 10.34.1.0/24 for ffmpeg); on each the
sending side's root qdisc is an htb whose one class changes its rate as the
profile says (its leaf a pfifo of --queue packets, default 50, as a router
would hold). In the namespace, `shaped_link_bench recv` stamps the arrival
of every message (CLOCK_MONOTONIC, shared by the namespaces). The SDK's
sender (`shaped_link_bench send`: the demo camera's 1 Mbit/s sample through
ks_stream_send_media, paced, started as the cloud's StartPushStreaming
starts it) and `ffmpeg -re -i <the same frames as FLV> -c copy -f flv` run
at the same time, each over its own link.

Profiles (seconds at a rate; "-" unlimited):
    dip      20 -, 120 at 600 kbit/s, 60 -        (--short: 10 -, 30, 20 -)
    stalls   20 -, then 5 at 8 kbit/s every 30 s, three times (--short: two)
    twodips  20 -, 60 at 600, 30 -, 60 at 600, 30 - (--short: 10 -, 20, 15 -, 20, 15 -)

For each side it reports: video frames sent, received and dropped, the gaps
and whether each restarts at a key frame, the lag of every video frame
(arrival minus timestamp, less the run's least) as p50/p95/max of the frames
captured while the link was shaped and of all, the lag of the last frame, the time from each return of the
bandwidth until the lag stays under the budget (--budget-ms, default 1000),
the connections used, and whether the received stream decodes cleanly
(ffmpeg -xerror). Per-frame lags go to DIR/<side>/lags.csv and everything
to DIR/summary.json (DIR defaults to /tmp/i34r-shaped). Needs root (ip, tc),
ffmpeg, and the bench built (cmake --build build --target shaped_link_bench;
--bin picks another build, e.g. of another branch).
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

NS = "i34r-rx"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROFILES = {
    "dip": ([(20, None), (120, 600), (60, None)], [(10, None), (30, 600), (20, None)]),
    "stalls": (
        [(20, None), (5, 8), (25, None), (5, 8), (25, None), (5, 8), (25, None)],
        [(20, None), (5, 8), (25, None), (5, 8), (15, None)],
    ),
    "twodips": (
        [(20, None), (60, 600), (30, None), (60, 600), (30, None)],
        [(10, None), (20, 600), (15, None), (20, 600), (15, None)],
    ),
}
SIDES = {"sdk": (0, 1935), "ffmpeg": (1, 1936)}


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stderr.strip()))
    return r


def teardown():
    sh("ip netns del %s" % NS, check=False)
    for k in (0, 1):
        sh("ip link del i34r-a%d" % k, check=False)


def setup(queue):
    teardown()
    sh("ip netns add %s" % NS)
    sh("ip -n %s link set lo up" % NS)
    for k in (0, 1):
        a, b = "i34r-a%d" % k, "i34r-b%d" % k
        sh("ip link add %s type veth peer name %s" % (a, b))
        sh("ip link set %s netns %s" % (b, NS))
        sh("ip addr add 10.34.%d.1/24 dev %s" % (k, a))
        # One wire packet per skb: with segmentation offload TCP hands the
        # veth up to 64 KB at once, which the shaper lets through whole (and
        # counts as one packet of its queue), where a real link sends packets.
        sh("ip link set %s gso_max_segs 1" % a)
        sh("ip link set %s up" % a)
        sh("ip -n %s addr add 10.34.%d.2/24 dev %s" % (NS, k, b))
        sh("ip -n %s link set %s up" % (NS, b))
        sh("tc qdisc add dev %s root handle 1: htb default 1" % a)
        sh("tc class add dev %s parent 1: classid 1:1 htb rate 1gbit" % a)
        sh("tc qdisc add dev %s parent 1:1 handle 10: pfifo limit %d" % (a, queue))


PROBE_PORT = 9000
# Stamps each probe's arrival in the namespace (CLOCK_MONOTONIC, as recv does).
PROBE_LISTENER = """
import select, socket, sys, time
socks = []
for k in (0, 1):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("10.34.%d.2" % k, PROBE_PORT))
    socks.append(s)
while True:
    for s in select.select(socks, [], [])[0]:
        data = s.recv(64)
        print("%s,%d" % (data.decode(), int(time.monotonic() * 1000)), flush=True)
""".replace("PROBE_PORT", str(PROBE_PORT))


def set_rate(kbit, probe=None):
    rate = "1gbit" if kbit is None else "%dkbit" % kbit
    for k in (0, 1):
        sh("tc class change dev i34r-a%d parent 1: classid 1:1 htb rate %s ceil %s" % (k, rate, rate))
        # htb keeps the debt a slow packet ran up across the change: the link
        # carries nothing new until it is paid, up to a packet's time at the
        # slow rate (1.5 s at 8 kbit/s), where a real link would just be back.
        # A datagram queued behind whatever waits tells when it really is.
        if probe is not None:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(("%d,%d" % (k, probe)).encode(), ("10.34.%d.2" % k, PROBE_PORT))


def read_arrivals(path):
    rows = []
    with open(path) as f:
        next(f, None)
        for line in f:
            p = line.strip().split(",")
            if len(p) == 5:
                rows.append(tuple(int(x) for x in p))
    return rows  # conn, type, ts, key, arrival_ms


def pct(values, q):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def analyse(side_dir, phases, sent_video, budget_ms, link=0):
    rows = read_arrivals(os.path.join(side_dir, "arrivals.csv"))
    video = [r for r in rows if r[1] == 9 and r[3] != 2]
    out = {"connections": len({r[0] for r in rows}), "received_video": len(video)}
    if not video:
        return out
    least = min(r[4] - r[2] for r in video)
    lags = [(r[4], r[4] - r[2] - least, r[2], r[3]) for r in video]  # arrival, lag, ts, key
    with open(os.path.join(side_dir, "lags.csv"), "w") as f:
        f.write("arrival_ms,ts,key,lag_ms\n")
        for a, lag, ts, key in lags:
            f.write("%d,%d,%d,%d\n" % (a, ts, key, lag))
    # A frame is captured about `least` after its timestamp (the run's
    # quickest frame waited next to nothing): those captured while the link
    # was shaped tell what a viewer sees then, stalls with no arrivals too.
    shaped = [lag for _, lag, ts, _ in lags
              if any(p["kbit"] and p["start"] <= least + ts < p["end"] for p in phases)]
    all_lags = [lag for _, lag, _, _ in lags]
    out.update(
        {
            "lag_shaped_p50_ms": pct(shaped, 0.5),
            "lag_shaped_p95_ms": pct(shaped, 0.95),
            "lag_shaped_max_ms": max(shaped) if shaped else None,
            "lag_p50_ms": pct(all_lags, 0.5),
            "lag_max_ms": max(all_lags),
            "lag_last_ms": lags[-1][1],
        }
    )
    # Gaps in the video timestamps (one frame is 40 ms).
    gaps, gap_frames, not_key = 0, 0, 0
    for prev, cur in zip(lags, lags[1:]):
        step = cur[2] - prev[2]
        if step > 60:
            gaps += 1
            gap_frames += round(step / 40) - 1
            not_key += cur[3] != 1
    out.update({"gaps": gaps, "frames_in_gaps": gap_frames, "gaps_not_at_key_frame": not_key})
    if sent_video is not None:
        out["sent_video"] = sent_video
        out["dropped_video"] = sent_video - len(video)
    # Each return of the bandwidth: how long until every later frame of that
    # unshaped stretch is under the budget, and until the first one is.
    recovery, resume, link_back, resume_after_link = [], [], [], []
    for i, p in enumerate(phases):
        if p["kbit"] is not None or i == 0 or phases[i - 1]["kbit"] is None:
            continue
        # The last stretch takes in what arrives after the profile too.
        end = p["end"] if i + 1 < len(phases) else p["end"] + 600000
        stretch = [(a, lag) for a, lag, _, _ in lags if p["start"] <= a < end]
        back = p.get("link_back", {}).get(str(link))
        link_back.append(None if back is None else back - p["start"])
        if not stretch or all(lag >= budget_ms for _, lag in stretch):
            recovery.append(None)
            resume.append(None)
            resume_after_link.append(None)
            continue
        first = min(a for a, lag in stretch if lag < budget_ms)
        resume.append(first - p["start"])
        resume_after_link.append(None if back is None else max(0, first - back))
        last_over = max((a for a, lag in stretch if lag >= budget_ms), default=None)
        recovery.append(0 if last_over is None else last_over - p["start"])
    out["recovery_ms"] = recovery
    out["resume_ms"] = resume
    # When the shaper really let packets through again, and the first frame
    # within the budget after that.
    out["link_back_ms"] = link_back
    out["resume_after_link_ms"] = resume_after_link
    r = sh("ffmpeg -nostdin -v error -xerror -i %s -f null -" % os.path.join(side_dir, "received.flv"), check=False)
    errors = [line for line in r.stderr.splitlines() if line.strip()]
    out["decodes_cleanly"] = r.returncode == 0 and not errors
    out["decode_errors"] = errors[:5]
    return out


def run_profile(name, steps, args):
    out = os.path.join(args.out, name)
    os.makedirs(out, exist_ok=True)
    total = sum(d for d, _ in steps)
    sh("%s flv %s/sample.flv %d" % (args.bin, out, total))
    procs = {}
    for side, (k, port) in SIDES.items():
        if side == "ffmpeg" and args.no_ffmpeg:
            continue
        d = os.path.join(out, side)
        os.makedirs(d, exist_ok=True)
        procs["recv-" + side] = subprocess.Popen(
            ["ip", "netns", "exec", NS, args.bin, "recv", str(port), d, "--idle", "20"],
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(d, "recv.err"), "w"),
        )
    probes_path = os.path.join(out, "probes.csv")
    procs["probes"] = subprocess.Popen(["ip", "netns", "exec", NS, sys.executable, "-c", PROBE_LISTENER],
                                       stdout=open(probes_path, "w"), stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    set_rate(None)
    sdk_out = open(os.path.join(out, "sdk", "send.out"), "w")
    procs["send-sdk"] = subprocess.Popen(
        [args.bin, "send", "rtmp://10.34.0.2:1935/live/cam", str(total)] + (["--file-keys"] if args.file_keys else []),
        stdout=sdk_out,
        stderr=open(os.path.join(out, "sdk", "send.err"), "w"),
    )
    if not args.no_ffmpeg:
        procs["send-ffmpeg"] = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", "%s/sample.flv" % out, "-c", "copy", "-f", "flv",
             "rtmp://10.34.1.2:1936/live/ff"],
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(out, "ffmpeg", "send.err"), "w"),
        )
    phases = []
    t = time.monotonic()
    for secs, kbit in steps:
        # Stamped before the change: the first link's rate changes at once.
        phases.append({"start": int(t * 1000), "end": int((t + secs) * 1000), "kbit": kbit})
        returning = kbit is None and len(phases) > 1 and phases[-2]["kbit"] is not None
        set_rate(kbit, probe=len(phases) - 1 if returning else None)
        t += secs
        time.sleep(max(0.0, t - time.monotonic()))
    set_rate(None)
    # Whatever is still queued goes at full speed now; ffmpeg never drops.
    for key in ("send-sdk", "send-ffmpeg"):
        if key in procs:
            try:
                procs[key].wait(timeout=args.drain_s)
            except subprocess.TimeoutExpired:
                procs[key].send_signal(signal.SIGINT)
                procs[key].wait(timeout=10)
    procs["probes"].kill()
    procs["probes"].wait()
    for line in open(probes_path):
        k, i, at = (int(x) for x in line.strip().split(","))
        phases[i].setdefault("link_back", {})[str(k)] = at
    for key in [k for k in procs if k.startswith("recv-")]:
        try:
            procs[key].wait(timeout=30)
        except subprocess.TimeoutExpired:
            procs[key].kill()
            procs[key].wait()
    sdk_out.close()
    sent = None
    with open(os.path.join(out, "sdk", "send.out")) as f:
        for line in f:
            if line.startswith("sent_video "):
                sent = int(line.split()[1])
    # ffmpeg sends every video frame of its input.
    r = sh("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
           "-of csv=p=0 %s/sample.flv" % out, check=False)
    in_file = int(r.stdout.strip()) if r.stdout.strip().isdigit() else None
    summary = {"profile": name, "steps": steps, "phases": phases, "queue_packets": args.queue,
               "budget_ms": args.budget_ms}
    for side in SIDES:
        if side == "ffmpeg" and args.no_ffmpeg:
            continue
        summary[side] = analyse(os.path.join(out, side), phases, sent if side == "sdk" else in_file,
                                args.budget_ms, SIDES[side][0])
    return summary


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, bool):
        return "yes" if v else "NO"
    if isinstance(v, list):
        return ",".join(fmt(x) for x in v) or "-"
    return str(v)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--profile", default="all", choices=list(PROFILES) + ["all"])
    ap.add_argument("--short", action="store_true", help="the quick variants")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/bench/shaped_link_bench"))
    ap.add_argument("--out", default="/tmp/i34r-shaped")
    ap.add_argument("--queue", type=int, default=50, help="packets the shaped link holds")
    ap.add_argument("--budget-ms", type=int, default=1000)
    ap.add_argument("--drain-s", type=int, default=120, help="how long a sender may take past the profile")
    ap.add_argument("--no-ffmpeg", action="store_true")
    ap.add_argument("--file-keys", action="store_true",
                    help="the SDK's sender ignores key-frame requests (key frames only where the sample has them)")
    ap.add_argument("--reanalyse", action="store_true", help="recompute DIR's figures from its files")
    args = ap.parse_args()
    if args.reanalyse:
        with open(os.path.join(args.out, "summary.json")) as f:
            old = json.load(f)
        for s in old:
            # Runs before the phases were stamped ahead of the change.
            for prev, cur in zip(s["phases"], s["phases"][1:]):
                cur["start"] = min(cur["start"], prev["end"])
            for side in SIDES:
                if side in s:
                    s[side] = analyse(os.path.join(args.out, s["profile"], side), s["phases"],
                                      s[side].get("sent_video"), args.budget_ms, SIDES[side][0])
        report(old, args.out)
        return
    if os.geteuid() != 0:
        sys.exit("shaped_link_bench.py: needs root for ip netns and tc")
    if not os.access(args.bin, os.X_OK):
        sys.exit("shaped_link_bench.py: no bench at %s (cmake --build build --target shaped_link_bench)" % args.bin)
    names = list(PROFILES) if args.profile == "all" else [args.profile]
    results = []
    try:
        setup(args.queue)
        for name in names:
            steps = PROFILES[name][1 if args.short else 0]
            results.append(run_profile(name, steps, args))
            set_rate(None)
    finally:
        teardown()
    report(results, args.out)


def report(results, out_dir):
    with open(os.path.join(out_dir, "summary.json"), "w") as f:
        json.dump(results, f, indent=1)
    keys = [
        "connections", "sent_video", "received_video", "dropped_video", "gaps", "frames_in_gaps",
        "gaps_not_at_key_frame", "lag_shaped_p50_ms", "lag_shaped_p95_ms", "lag_shaped_max_ms",
        "lag_p50_ms", "lag_max_ms", "lag_last_ms", "recovery_ms", "resume_ms", "link_back_ms", "resume_after_link_ms", "decodes_cleanly",
    ]  # fmt: skip
    for s in results:
        sides = [x for x in SIDES if x in s]
        print("profile %s %s (queue %d packets, budget %d ms)" % (
            s["profile"], " ".join("%s%s" % (d, "" if k is None else "@%d" % k) for d, k in s["steps"]),
            s["queue_packets"], s["budget_ms"]))
        print("  %-22s %s" % ("", "".join("%16s" % x for x in sides)))
        for key in keys:
            print("  %-22s %s" % (key, "".join("%16s" % fmt(s[x].get(key)) for x in sides)))
    print("summary: %s" % os.path.join(out_dir, "summary.json"))


if __name__ == "__main__":
    main()
