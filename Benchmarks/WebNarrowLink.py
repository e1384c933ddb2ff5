#!/usr/bin/python3
"""vivodo-web behind a narrow link, with the rate following the link against a fixed rate.

Runs, inside a network namespace of its own (root; nothing leaves it), an Xvfb desktop with a
terminal scrolling random text, vivodo-web and headless Chromium, with the namespace's
loopback limited by tbf to each link rate in turn. For each rate it runs vivodo-web as it is
(the rate follows the link) and with --fixed-rate, and prints side by side: pictures painted
per second, capture-to-paint latency median and p95, stalls (no picture painted for more than
a second), the rate the page received and the stream's rate at the end. The first seconds of
each run (the rate finding the link) are left out of the figures.

    Benchmarks/WebNarrowLink.py [--build build] [--links 2,5,20] [--seconds 20] [--settle 15]
                                [--size 1920x1080]

Loopback has no delay of its own and this kernel has no netem, so the link is narrow but
short. Needs chromium, python3-websocket, xterm, iproute2 (scripts/setup).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "Tests", "Web"))
from devtools import Chromium, WebServer, Xvfb  # noqa: E402

# Paint times as the page's thread sees the count rise, for the stalls.
PAINT_PROBE = """window.paintTimes = []; (() => { let last = -1;
  setInterval(() => { const n = window.vivodoStats ? vivodoStats.framesPainted : 0;
    if (n !== last) { last = n; paintTimes.push(performance.now()); } }, 20); })();"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def shape(verb, mbit):
    subprocess.run(["tc", "qdisc", verb, "dev", "lo", "root", "tbf", "rate", f"{mbit}mbit", "burst", "64kb",
                    "latency", "300ms"], check=True)


def run(args, env, fixed):
    extra = ["--fixed-rate"] if fixed else []
    with WebServer("--fps", "30", *extra, env=env) as server, Chromium() as chrome:
        page = chrome.open(server.url, before_load=PAINT_PROBE)
        page.wait_for("window.vivodoStats && vivodoStats.framesPainted >= 1", 90, "the first picture")
        time.sleep(args.settle)
        first = page.evaluate("[vivodoStats.latencyUs.length, vivodoStats.framesPainted, vivodoStats.receivedBytes,"
                              " paintTimes.length]")
        started = time.monotonic()
        time.sleep(args.seconds)
        last = page.evaluate("[vivodoStats.framesPainted, vivodoStats.receivedBytes, vivodoStats.decodeErrors]")
        elapsed = time.monotonic() - started
        latencies = [us / 1000 for us in page.evaluate(f"vivodoStats.latencyUs.slice({first[0]})")]
        paints = page.evaluate(f"paintTimes.slice({max(0, first[3] - 1)})")
        stalls = sum(1 for a, b in zip(paints, paints[1:]) if b - a > 1000)
        rate = page.evaluate("vivodoStats.rate")
        changes = sum(1 for line in server.error_text().splitlines() if line.startswith("vivodo-web: stream rate "))
        return {"fps": (last[0] - first[1]) / elapsed, "p50": statistics.median(latencies) if latencies else float("nan"),
                "p95": percentile(latencies, 0.95), "stalls": stalls,
                "kbps": (last[1] - first[2]) * 8 / 1000 / elapsed,
                "rate": rate["kbps"] if rate else None, "changes": changes, "errors": last[2]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--links", default="2,5,20")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--settle", type=float, default=15)
    parser.add_argument("--size", default="1920x1080")
    args = parser.parse_args()
    if os.environ.get("VIVODO_PRIVATE_NETWORK") != "1":
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv],
                   dict(os.environ, VIVODO_PRIVATE_NETWORK="1"))
    os.environ.setdefault("VIVODO_WEB", os.path.join(args.build, "Sources/vivodo-web/vivodo-web"))
    os.environ.setdefault("VIVODO_HELPER", os.path.join(args.build, "Sources/vivodo-dorezo-mac/vivodo-dorezo-mac"))
    subprocess.run(["ip", "link", "set", "lo", "up", "mtu", "1500"], check=True)
    shape("add", 1000)

    width, height = (int(n) for n in args.size.split("x"))
    results = []
    with Xvfb(width, height) as xvfb:
        env = xvfb.env()
        noise = subprocess.Popen(["xterm", "-geometry", "200x70+0+0", "-e", "sh", "-c",
                                  "while :; do head -c 20000 /dev/urandom | base64; sleep 0.05; done"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for mbit in [float(n) for n in args.links.split(",")]:
                shape("change", mbit)
                for fixed in (False, True):
                    results.append((mbit, fixed, run(args, env, fixed)))
        finally:
            noise.terminate()
            noise.wait()

    print(f"{width}x{height} Xvfb desktop, a terminal scrolling random text, 30 fps asked; "
          f"{args.seconds:g} s measured after {args.settle:g} s; tbf on loopback, no added delay")
    print(f"{'link':>9} {'rate':>9}  {'painted/s':>9} {'p50 ms':>7} {'p95 ms':>7} {'stalls>1s':>9} "
          f"{'got kbit/s':>10} {'end kbit/s':>10} {'changes':>7} {'errors':>6}")
    for mbit, fixed, r in results:
        print(f"{mbit:>6g} Mb {'fixed' if fixed else 'follows':>9}  {r['fps']:>9.1f} {r['p50']:>7.0f} {r['p95']:>7.0f} "
              f"{r['stalls']:>9} {r['kbps']:>10.0f} {str(r['rate'] or 'plan'):>10} {r['changes']:>7} {r['errors']:>6}")


if __name__ == "__main__":
    main()
