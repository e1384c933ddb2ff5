#!/usr/bin/python3
"""Paint latency in a browser against arrival latency in vivodo-view, for the same stream.

Runs vivodo-view and then vivodo-web with headless Chromium on the same helper settings, in
turns, and prints side by side: frame rate, and the capture-to-arrival latency of
vivodo-view (record timestamp to the read that completed it) against the capture-to-paint
latency of the page (record timestamp to the moment the decoded picture is drawn). Goal:
the page's median under twice vivodo-view's median plus one frame interval.

    Benchmarks/WebPaintLatency.py [--build build] [--seconds 10] [--rounds 2] [--fps 30]
                                  [--desktop]

--desktop streams an Xvfb desktop with a terminal scrolling random text (a heavy stream)
instead of the helper's test pattern. Needs chromium and python3-websocket (scripts/setup).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "Tests", "Web"))
from devtools import Chromium, WebServer, Xvfb  # noqa: E402


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def run_view(args, env, stream):
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([os.path.join(args.build, "Sources/vivodo-view/vivodo-view"), "--helper",
                        os.environ["VIVODO_HELPER"], "--out", out, "--duration", str(args.seconds + 1),
                        *stream], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
    return {"fps": summary["fps"], "median": summary["latencyMs"]["median"], "p99": summary["latencyMs"]["p99"]}


def run_web(args, env, stream):
    with WebServer(*stream, env=env) as server, Chromium() as chrome:
        page = chrome.open(server.url)
        page.wait_for("window.vivodoStats && vivodoStats.framesPainted >= 1", 60, "the first picture")
        time.sleep(1)  # start-up is left out
        first = page.evaluate("[vivodoStats.latencyUs.length, vivodoStats.framesPainted, vivodoStats.framesDecoded]")
        started = time.monotonic()
        time.sleep(args.seconds)
        last = page.evaluate("[vivodoStats.latencyUs.length, vivodoStats.framesPainted, vivodoStats.framesDecoded,"
                             " vivodoStats.decodeErrors]")
        elapsed = time.monotonic() - started
        latencies = [us / 1000 for us in page.evaluate(f"vivodoStats.latencyUs.slice({first[0]})")]
    return {"fps": (last[1] - first[1]) / elapsed, "decoded": (last[2] - first[2]) / elapsed,
            "median": statistics.median(latencies) if latencies else float("nan"),
            "p99": percentile(latencies, 0.99), "errors": last[3]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--desktop", action="store_true")
    args = parser.parse_args()
    os.environ.setdefault("VIVODO_WEB", os.path.join(args.build, "Sources/vivodo-web/vivodo-web"))
    os.environ.setdefault("VIVODO_HELPER", os.path.join(args.build, "Sources/vivodo-dorezo-mac/vivodo-dorezo-mac"))

    stream = ["--fps", str(args.fps)]
    env = dict(os.environ)
    xvfb = noise = None
    if args.desktop:
        xvfb = Xvfb()
        env["DISPLAY"] = xvfb.display
        env.pop("VANTLE_SCREEN_TEST_SOURCE", None)
        noise = subprocess.Popen(["xterm", "-geometry", "180x60+0+0", "-e", "sh", "-c",
                                  "while :; do head -c 20000 /dev/urandom | base64; sleep 0.05; done"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    else:
        stream.append("--test")
    try:
        views, webs = [], []
        for _ in range(args.rounds):
            views.append(run_view(args, env, stream))
            webs.append(run_web(args, env, stream))
    finally:
        if noise:
            noise.terminate()
            noise.wait()
        if xvfb:
            xvfb.close()

    interval = 1000 / args.fps
    print(f"{'desktop' if args.desktop else 'test pattern'}, {args.fps} fps asked, {args.seconds:g} s per run, "
          f"{args.rounds} rounds (vivodo-view, then vivodo-web in Chromium, in turns)")
    print(f"{'round':>5}  {'view fps':>8} {'arrive p50':>10} {'p99':>7}   {'page fps':>8} {'decoded':>7} "
          f"{'paint p50':>9} {'p99':>7} {'errors':>6}  {'goal ms':>7}  met")
    for i, (view, web) in enumerate(zip(views, webs), 1):
        goal = 2 * view["median"] + interval
        print(f"{i:>5}  {view['fps']:>8.1f} {view['median']:>10.1f} {view['p99']:>7.1f}   {web['fps']:>8.1f} "
              f"{web['decoded']:>7.1f} {web['median']:>9.1f} {web['p99']:>7.1f} {web['errors']:>6}  {goal:>7.1f}  "
              f"{'yes' if web['median'] < goal else 'no'}")
    view_median = statistics.median(v["median"] for v in views)
    web_median = statistics.median(w["median"] for w in webs)
    print(f"median of rounds: arrival {view_median:.1f} ms, paint {web_median:.1f} ms, "
          f"paint / (2 × arrival + frame) = {web_median / (2 * view_median + interval):.2f}")


if __name__ == "__main__":
    main()
