#!/usr/bin/python3
"""vivodo-web over a narrow, slow link: what a person at another machine sees.

A 1920 × 1080 Xvfb desktop with a terminal scrolling random text and a window being dragged
about; vivodo-web serves it over HTTPS from a network namespace of its own, and headless
Chromium watches through a veth link shaped by tbf to each rate asked for, with a proxy
holding every byte 40 ms in each direction (the fixture of the browser tests,
Tests/Web/narrowlink.py). Everything runs inside namespaces this script creates; nothing is
sent anywhere else. For every rate it prints:

- painted pictures per second;
- change to paint: the desktop's background is recoloured every 1.5 s and the page's
  painted picture is watched for the new colour at a spot only the background covers
  (median and 95th percentile; recolourings never seen before the next are counted apart);
- stalls: gaps of more than 1 s between painted pictures, how many and the longest;
- bytes the server's side of the link carried (TLS, TCP and IP included).

    Benchmarks/WebNarrowLink.py [--build build] [--seconds 20] [--rates 2000,5000,20000]
                                [--delay 0.04] [--stacks follows,fixed,novnc | --fixed-rate | --both]

Three stacks are measured over the same link by default, printed side by side: vivodo-web as
it decides its rate ("follows"), vivodo-web with its stream's rate held (`--fixed-rate`,
"fixed"), and x11vnc behind websockify serving noVNC ("novnc", both in the server's
namespace, with a fresh VNC password; Benchmarks/vncpeers.py). --fixed-rate and --both are
the older spellings of "fixed" alone and "follows,fixed".
The page paints on its own thread here (the probe reads its canvas); the link, not the
painting, is what this measures. After the figures it prints where the time goes: the
shaper's and the proxy's queues, the page's round trip and decoder queue, the packets the
shaper dropped and every change of the stream's rate. Needs root (namespaces, tc), chromium,
xterm, xdotool, xsetroot, openssl, x11vnc, websockify, novnc (scripts/setup).
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "Tests", "Web"))
from devtools import Chromium, WebServer, Xvfb, private_network, spki_hash  # noqa: E402
from narrowlink import FAR, NEAR, NarrowLink  # noqa: E402
from vncpeers import VncPeer  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
# A spot the terminal (top left) and the dragged window (top right) never cover.
PROBE_X, PROBE_Y = 1880, 1040
COLOURS = {"red": "#ff0000", "blue": "#0000ff"}

# Takes the offscreen canvas away, so the page paints on its own thread where the probe reads it.
ON_PAGE = "HTMLCanvasElement.prototype.transferControlToOffscreen = undefined;"
PROBE = """window.probe = {changes: [], paints: []}; (() => {
  let colour = null, painted = 0;
  const canvas = document.getElementById('screen');
  function look() {
    if (window.vivodoStats && vivodoStats.framesPainted !== painted) {
      painted = vivodoStats.framesPainted;
      probe.paints.push(Date.now());
      if (vivodoStats.screen && canvas.width > 0) {
        const x = Math.floor(canvas.width * %d / vivodoStats.screen.width);
        const y = Math.floor(canvas.height * %d / vivodoStats.screen.height);
        const [r, g, b] = canvas.getContext('2d').getImageData(x, y, 1, 1).data;
        const seen = r > 160 && b < 96 && g < 96 ? 'red' : b > 160 && r < 96 && g < 96 ? 'blue' : null;
        if (seen && seen !== colour) { colour = seen; probe.changes.push([seen, Date.now()]); }
      }
    }
    requestAnimationFrame(look);
  }
  look(); })();""" % (PROBE_X, PROBE_Y)

# The same for noVNC, which draws on its shown canvas itself: every animation frame with a
# draw counts as one painted picture, and the spot is read after each draw.
VNC_PROBE = """window.probe = {changes: [], paints: []}; (() => {
  let colour = null, drawnThisFrame = false;
  const check = (context) => {
    const canvas = context.canvas;
    if (!(canvas instanceof HTMLCanvasElement) || !canvas.isConnected || canvas.width === 0) return;
    if (!drawnThisFrame) {
      drawnThisFrame = true;
      probe.paints.push(Date.now());
      requestAnimationFrame(() => { drawnThisFrame = false; });
    }
    const x = Math.floor(canvas.width * %d / %d), y = Math.floor(canvas.height * %d / %d);
    const [r, g, b] = context.getImageData(x, y, 1, 1).data;
    const seen = r > 160 && b < 96 && g < 96 ? 'red' : b > 160 && r < 96 && g < 96 ? 'blue' : null;
    if (seen && seen !== colour) { colour = seen; probe.changes.push([seen, Date.now()]); }
  };
  const proto = CanvasRenderingContext2D.prototype;
  for (const method of ['drawImage', 'putImageData', 'fillRect']) {
    const original = proto[method];
    proto[method] = function (...args) { const r = original.apply(this, args); check(this); return r; };
  }
})();""" % (PROBE_X, WIDTH, PROBE_Y, HEIGHT)
STACKS = ("follows", "fixed", "novnc")
STARTUP = 4  # seconds after the first picture


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


class Desktop:
    """The Xvfb desktop and what moves on it: scrolling text, a dragged window, and the
    background recoloured on a beat (each recolouring's wall-clock time kept)."""

    def __init__(self):
        self.xvfb = Xvfb(WIDTH, HEIGHT)
        self.env = self.xvfb.env()
        self.stop = threading.Event()
        self.recoloured = []
        self.children = [
            subprocess.Popen(["xterm", "-geometry", "150x55+0+0", "-e", "sh", "-c",
                              "while :; do head -c 20000 /dev/urandom | base64; sleep 0.05; done"],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["xterm", "-title", "dragged", "-geometry", "60x20+1100+100"], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        self.threads = [threading.Thread(target=self._drag, daemon=True),
                        threading.Thread(target=self._recolour, daemon=True)]
        for thread in self.threads:
            thread.start()

    def _x(self, *command):
        subprocess.run(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)

    def _drag(self):
        window = None
        while not window and not self.stop.wait(0.2):
            found = subprocess.run(["xdotool", "search", "--name", "^dragged$"], env=self.env, capture_output=True,
                                   text=True).stdout.split()
            window = found[0] if found else None
        step = 0
        while not self.stop.wait(1 / 30):
            step += 1
            x = 1100 + (step * 8) % 400
            y = 100 + (step * 5) % 300
            self._x("xdotool", "windowmove", window, str(x), str(y))

    def _recolour(self):
        names = list(COLOURS)
        turn = 0
        while not self.stop.wait(1.5):
            turn += 1
            name = names[turn % 2]
            before = time.time()
            self._x("xsetroot", "-solid", COLOURS[name])
            self.recoloured.append((name, before))

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(10)
        for child in self.children:
            child.terminate()
            child.wait(10)
        self.xvfb.close()


def offers_fixed_rate(args):
    text = subprocess.run([os.environ["VIVODO_WEB"], "--help"], capture_output=True, text=True).stdout
    return "--fixed-rate" in text


def measure(args, desktop, link, stack):
    if stack == "novnc":
        with VncPeer("x11vnc", desktop.xvfb.display, desktop.xvfb.authority, address=FAR, prefix=link.prefix,
                     port=link.port, url_host=NEAR) as peer:
            with Chromium(1280, 800) as chrome:
                page = chrome.open(peer.url, before_load=VNC_PROBE)
                page.wait_for("probe.paints.length >= 1", 120, "the first picture")
                return watch(args, desktop, link, page, None, "probe.paints.length")
    stream = ["--fps", "30", *(["--fixed-rate"] if stack == "fixed" else []), *link.server_args()]
    with WebServer(*stream, env=desktop.env, prefix=link.prefix) as server:
        certificate = os.path.join(server.state, "certificate.pem")
        with Chromium(1280, 800, args=[f"--ignore-certificate-errors-spki-list={spki_hash(certificate)}"]) as chrome:
            page = chrome.open(server.url, before_load=ON_PAGE)
            page.wait_for("window.vivodoStats && vivodoStats.framesPainted >= 1", 120, "the first picture")
            page.evaluate(PROBE)
            return watch(args, desktop, link, page, server, "vivodoStats.framesPainted")


def watch(args, desktop, link, page, server, painted):
    """The figures of one run on a page showing its first picture; `server` is vivodo-web's."""
    # Start-up is left out: the first picture, and for vivodo-web the rate found for the link
    # in its first seconds.
    time.sleep(STARTUP)
    sent, drops = link.far_bytes_sent(), link.far_drops()
    log_before = len(server.error_text().splitlines()) if server else 0
    errors = "vivodoStats.decodeErrors" if server else "0"
    first = page.evaluate(f"[{painted}, {errors}]")
    started, wall = time.monotonic(), time.time()
    # Where a picture waits on its way, sampled a few times a second: the shaper's
    # queue, the proxy's (its 40 ms always included), the page's round trip and
    # decoder queue.
    samples = {"shaper": [], "proxy": [], "rtt": [], "decoder": []}
    while time.monotonic() - started < args.seconds:
        samples["shaper"].append(link.far_queue() * 8 / link.kbit)
        samples["proxy"].append(link.proxy.held_from("far") * 8 / link.kbit)
        rtt, backlog = page.evaluate("[vivodoStats.rttMs, vivodoStats.decodeBacklog]") if server else (None, 0)
        if rtt is not None:
            samples["rtt"].append(rtt)
        samples["decoder"].append(backlog or 0)
        time.sleep(0.25)
    elapsed = time.monotonic() - started
    last = page.evaluate(f"[{painted}, {errors}]")
    sent, drops = link.far_bytes_sent() - sent, link.far_drops() - drops
    changes_of_rate = [line.split("stream rate ", 1)[1] for line in
                       (server.error_text().splitlines()[log_before:] if server else [])
                       if "stream rate " in line]
    changes = page.evaluate("probe.changes")
    paints = page.evaluate("probe.paints")
    # Each recolouring inside the window against the first time the page shows its colour
    # after it, before the next one.
    asked = [(name, at) for name, at in desktop.recoloured if wall <= at <= wall + args.seconds - 1.5]
    latencies, missed = [], 0
    for (name, at), following in zip(asked, asked[1:] + [(None, float("inf"))]):
        shown = next((t / 1000 for colour, t in changes if colour == name and at <= t / 1000 < following[1]), None)
        if shown is None:
            missed += 1
        else:
            latencies.append((shown - at) * 1000)
    paints = [p / 1000 for p in paints]
    gaps = [b - a for a, b in zip(paints, paints[1:])]
    stalls = [g for g in gaps if g > 1]
    return {"fps": (last[0] - first[0]) / elapsed, "p50": statistics.median(latencies) if latencies else float("nan"),
            "p95": percentile(latencies, 0.95), "missed": missed, "changes": len(asked), "stalls": len(stalls),
            "longest": max(gaps, default=0), "mbytes": sent / 1e6, "errors": last[1] - first[1], "drops": drops,
            "samples": samples, "rates": changes_of_rate}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rates", default="2000,5000,20000", help="link rates in kbit/s, comma-separated")
    parser.add_argument("--delay", type=float, default=0.04, help="seconds each way")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--stacks", default=",".join(STACKS),
                       help="which to run, comma-separated: follows (vivodo-web as it decides), fixed "
                            "(vivodo-web --fixed-rate), novnc (x11vnc + websockify + noVNC)")
    which.add_argument("--fixed-rate", action="store_const", dest="stacks", const="fixed")
    which.add_argument("--both", action="store_const", dest="stacks", const="follows,fixed")
    args = parser.parse_args()
    os.environ.setdefault("VIVODO_WEB", os.path.join(args.build, "Sources/vivodo-web/vivodo-web"))
    os.environ.setdefault("VIVODO_HELPER", os.path.join(args.build, "Sources/vivodo-dorezo-mac/vivodo-dorezo-mac"))
    rates = [int(r) for r in args.rates.split(",")]
    stacks = args.stacks.split(",")
    if any(stack not in STACKS for stack in stacks):
        sys.exit(f"--stacks takes {', '.join(STACKS)}")
    if "fixed" in stacks and not offers_fixed_rate(args):
        sys.exit("this vivodo-web has no --fixed-rate: its rate is always fixed; run without --fixed-rate")

    private_network()
    desktop = Desktop()
    rows = []
    try:
        with NarrowLink(rates[0], delay=args.delay) as link:
            for rate in rates:
                link.set_rate(rate)
                for stack in stacks:
                    rows.append((rate, stack, measure(args, desktop, link, stack)))
    finally:
        desktop.close()

    print(f"{WIDTH}x{HEIGHT} Xvfb desktop, scrolling terminal and a dragged window; {args.delay * 1000:g} ms each way; "
          f"{args.seconds:g} s per run after {STARTUP} s of start-up; HTTPS in headless Chromium")
    print(f"{'link':>9} {'stack':>9}  {'painted/s':>9} {'change p50':>10} {'p95':>7} {'unseen':>6}  "
          f"{'stalls>1s':>9} {'longest':>7}  {'MB sent':>7} {'errors':>6}")
    for rate, stack, r in rows:
        print(f"{rate / 1000:>6g} Mb {stack:>9}  {r['fps']:>9.1f} {r['p50']:>8.0f} ms "
              f"{r['p95']:>4.0f} ms {r['missed']:>3}/{r['changes']:<2}  {r['stalls']:>9} {r['longest']:>6.1f}s  "
              f"{r['mbytes']:>7.1f} {r['errors']:>6}")
    print("\nwhere the time goes (p50 / p95 / max over samples every 0.25 s): queue ms at the link's rate in the "
          "shaper and the proxy, the page's round trip ms and decoder queue; packets the shaper dropped; the "
          "stream's rate changes")
    for rate, stack, r in rows:
        if stack == "novnc":
            r["samples"] = {name: values for name, values in r["samples"].items() if name in ("shaper", "proxy")}
        figures = "  ".join(f"{name} {percentile(values, 0.5):.0f}/{percentile(values, 0.95):.0f}/"
                            f"{max(values, default=float('nan')):.0f}" for name, values in r["samples"].items())
        print(f"{rate / 1000:>6g} Mb {stack:>9}  {figures}  drops {r['drops']}  "
              f"rate changes {len(r['rates'])}")
        for change in r["rates"]:
            print(f"{'':>22}{change}")


if __name__ == "__main__":
    main()
