#!/usr/bin/python3
"""Paint latency in a browser against arrival latency in vivodo-view, for the same stream.

Runs vivodo-view and then vivodo-web with headless Chromium on the same helper settings, in
turns, and prints side by side: frame rate, and the capture-to-arrival latency of
vivodo-view (record timestamp to the read that completed it) against the capture-to-paint
latency of the page (record timestamp to the moment the decoded picture is drawn). Goal:
the page's median under twice vivodo-view's median plus one frame interval.

    Benchmarks/WebPaintLatency.py [--build build] [--seconds 10] [--rounds 2] [--fps 30]
                                  [--desktop] [--busy-core N]

--desktop streams an Xvfb desktop with a terminal scrolling random text (a heavy stream)
instead of the helper's test pattern. --busy-core N holds the browser to core N with another
process spinning on it (a browser short of CPU). The page runs twice a round: painting in its
worker (as it does) and on its own thread (as a browser without OffscreenCanvas does); "lag
p99" is how late a 10 ms timer on the page's thread fires, what input handling waits behind
there. Needs chromium and python3-websocket (scripts/setup).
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


# Takes the offscreen canvas away, so the page paints on its own thread.
ON_PAGE = "HTMLCanvasElement.prototype.transferControlToOffscreen = undefined;"
LAG_PROBE = """window.pageLag = []; (() => { let last = performance.now();
  setInterval(() => { const now = performance.now(); pageLag.push(now - last - 10); last = now; }, 10); })();"""


def hold_to_core(chrome, core):
    """Every process of the browser on one core (renderers forked later inherit it)."""
    pids = subprocess.run(["ps", "-o", "pid=", "-g", str(chrome.process.pid)], capture_output=True,
                          text=True).stdout.split()
    for pid in pids:
        subprocess.run(["taskset", "-a", "-cp", str(core), pid], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def run_web(args, env, stream, way):
    with WebServer(*stream, env=env) as server, Chromium() as chrome:
        spinner = None
        if args.busy_core is not None:
            hold_to_core(chrome, args.busy_core)
            spinner = subprocess.Popen(["taskset", "-c", str(args.busy_core), sys.executable, "-c",
                                        "while True: pass"])
        try:
            return measure_page(args, chrome, server, way)
        finally:
            if spinner:
                spinner.kill()
                spinner.wait()


def measure_page(args, chrome, server, way):
    page = chrome.open(server.url, before_load=ON_PAGE if way == "page" else None)
    page.wait_for("window.vivodoStats && vivodoStats.framesPainted >= 1", 60, "the first picture")
    if page.evaluate("vivodoStats.paintedBy") != way:
        raise AssertionError(f"the page paints by {page.evaluate('vivodoStats.paintedBy')}, not {way}")
    time.sleep(1)  # start-up is left out
    page.evaluate(LAG_PROBE)
    first = page.evaluate("[vivodoStats.latencyUs.length, vivodoStats.framesPainted, vivodoStats.framesDecoded]")
    started = time.monotonic()
    time.sleep(args.seconds)
    last = page.evaluate("[vivodoStats.latencyUs.length, vivodoStats.framesPainted, vivodoStats.framesDecoded,"
                         " vivodoStats.decodeErrors]")
    elapsed = time.monotonic() - started
    latencies = [us / 1000 for us in page.evaluate(f"vivodoStats.latencyUs.slice({first[0]})")]
    lag = page.evaluate("pageLag")
    return {"fps": (last[1] - first[1]) / elapsed, "decoded": (last[2] - first[2]) / elapsed,
            "median": statistics.median(latencies) if latencies else float("nan"),
            "p99": percentile(latencies, 0.99), "errors": last[3], "lag": percentile(lag, 0.99)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--desktop", action="store_true")
    parser.add_argument("--busy-core", type=int, default=None)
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
        views, webs, on_page = [], [], []
        for _ in range(args.rounds):
            views.append(run_view(args, env, stream))
            webs.append(run_web(args, env, stream, "worker"))
            on_page.append(run_web(args, env, stream, "page"))
    finally:
        if noise:
            noise.terminate()
            noise.wait()
        if xvfb:
            xvfb.close()

    interval = 1000 / args.fps
    print(f"{'desktop' if args.desktop else 'test pattern'}, {args.fps} fps asked, {args.seconds:g} s per run, "
          f"{args.rounds} rounds (vivodo-view, then vivodo-web in Chromium, in turns)"
          + (f", browser held to busy core {args.busy_core}" if args.busy_core is not None else ""))
    print(f"{'round':>5}  {'view fps':>8} {'arrive p50':>10} {'p99':>7}   {'paints in':>9} {'page fps':>8} "
          f"{'decoded':>7} {'paint p50':>9} {'p99':>7} {'lag p99':>7} {'errors':>6}  {'goal ms':>7}  met")
    for i, (view, web, page) in enumerate(zip(views, webs, on_page), 1):
        goal = 2 * view["median"] + interval
        for way, run in (("worker", web), ("page", page)):
            first = way == "worker"
            print((f"{i:>5}  {view['fps']:>8.1f} {view['median']:>10.1f} {view['p99']:>7.1f}   " if first else
                   f"{'':>5}  {'':>8} {'':>10} {'':>7}   ") +
                  f"{way:>9} {run['fps']:>8.1f} {run['decoded']:>7.1f} {run['median']:>9.1f} {run['p99']:>7.1f} "
                  f"{run['lag']:>7.1f} {run['errors']:>6}  {goal:>7.1f}  {'yes' if run['median'] < goal else 'no'}")
    view_median = statistics.median(v["median"] for v in views)
    web_median = statistics.median(w["median"] for w in webs)
    print(f"median of rounds: arrival {view_median:.1f} ms, paint {web_median:.1f} ms, "
          f"paint / (2 × arrival + frame) = {web_median / (2 * view_median + interval):.2f}")


if __name__ == "__main__":
    main()
