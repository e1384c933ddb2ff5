#!/usr/bin/python3
"""Change-to-canvas latency of vivodo-web beside x11vnc + noVNC and TigerVNC + noVNC, on one
Xvfb desktop, in one run.

A square on the desktop's root window turns black or white (XFillRectangle, then XSync: the
server has it); the page notes the moment its canvas shows the new colour at the square, from
a probe wrapped around the canvas's drawImage and putImageData (in the paint worker too,
where vivodo-web paints). The next change waits for that one or for --miss seconds, then a
random 100-300 ms, so changes never fall in step with a capture tick. Each stack runs in its
own headless Chromium at 1920x1080, in turns, on a quiet machine and then with every browser
process held to one core another process spins on (a browser short of CPU). Printed side by
side: p50/p99 change-to-canvas, changes never shown, painted pictures per second (animation
frames in which the canvas was drawn), bytes the page received on its WebSocket, and the CPU
of the server side (vivodo-web with its helper; the VNC server with websockify) and of the
browser, in % of one core.

    Benchmarks/WebPeerLatency.py [--build build] [--seconds 15] [--rounds 2] [--busy-core N] [--breakdown]
                                 [--motion] [--stacks vivodo,whole,x11vnc,tigervnc] [--quiet-only]
                                 [--before DIR] [--no-change-notes]

Beside the square a terminal shows a page of text and stays still; with --motion it scrolls
random text (a heavy stream; painted pictures/s and bytes then say how each stack keeps up). --busy-core N (default: the last core)
is where the short-of-CPU runs hold the browser. --before DIR adds vivodo-web and its helper
from another build (DIR holds both) as one more stack, for a before-and-after in one run. The
stack "whole" is this build's vivodo-web with --no-change-notes (every picture drawn whole).
--breakdown adds where vivodo-web's time goes for each change shown, stage by stage: X damage
to the grab (the record's capture time), grab and conversion, x264 (the helper's own notes with
VIVODO_UNIT_TRACE), the helper's output (helpertap.py stamps each record as it leaves the
helper), the web server and socket (the page's WebSocket), the hop to the paint worker, the
decoder, and the draw up to the probe reading the square's pixel back (which makes the canvas
raster the draw, as showing it would). Needs chromium, python3-websocket, x11vnc,
tigervnc-scraping-server, websockify and novnc (scripts/setup).
"""

import argparse
import ctypes
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "Tests", "Web"))
sys.path.insert(0, here)
from devtools import Chromium, WebServer, Xvfb  # noqa: E402
from vncpeers import VncPeer, cpu_seconds  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
OWN_STACKS = ("vivodo", "whole", "before")
SQUARE = (1700, 880, 128, 128)  # clear of the terminal --motion puts at the top left
PROBE_X, PROBE_Y = SQUARE[0] + SQUARE[2] // 2, SQUARE[1] + SQUARE[3] // 2

# Runs in the page and, put before the paint worker's own script, in the worker: after every
# draw onto a canvas that is shown, the square's pixel; a new shade is said on a channel with
# the wall-clock moment, and every animation frame with a draw counts as one painted picture.
PROBE = f"""(() => {{
  const channel = new BroadcastChannel('vivodo-probe');
  let last = -1, drawnThisFrame = false;
  const nextFrame = (f) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(f) : setTimeout(f, 16));
  const check = (context) => {{
    const canvas = context.canvas;
    if (typeof HTMLCanvasElement !== 'undefined' && canvas instanceof HTMLCanvasElement && !canvas.isConnected) return;
    if (!drawnThisFrame) {{
      drawnThisFrame = true;
      channel.postMessage({{ t: 'painted' }});
      nextFrame(() => {{ drawnThisFrame = false; }});
    }}
    // Where the square's middle is on a canvas of any size (a stream may be scaled down).
    const x = Math.floor(canvas.width * {PROBE_X / WIDTH}), y = Math.floor(canvas.height * {PROBE_Y / HEIGHT});
    const d = context.getImageData(x, y, 1, 1).data;
    const value = d[0] + d[1] + d[2] > 384 ? 1 : 0;
    if (value === last) return;
    last = value;
    channel.postMessage({{ t: 'shade', value, at: performance.timeOrigin + performance.now() }});
  }};
  for (const name of ['CanvasRenderingContext2D', 'OffscreenCanvasRenderingContext2D']) {{
    const proto = self[name] && self[name].prototype;
    if (!proto) continue;
    for (const method of ['drawImage', 'putImageData']) {{
      const original = proto[method];
      proto[method] = function (...args) {{ const r = original.apply(this, args); check(this); return r; }};
    }}
  }}
}})();
"""

# With --breakdown, in the paint worker: when each unit came in, went into the decoder, came
# out of it, and when its picture's draw began, by the unit's capture time.
STAGES = """(() => {
  if (typeof VideoDecoder !== 'function' || typeof window !== 'undefined') return;
  const channel = new BroadcastChannel('vivodo-probe');
  const now = () => performance.timeOrigin + performance.now();
  const stage = (capture, name) => { if (capture !== undefined) channel.postMessage({ t: 'stage', capture, name, at: now() }); };
  const captures = new Map(); // chunk number -> capture time
  let arriving;
  addEventListener('message', (e) => {
    if (e.data && e.data.t === 'unit') { arriving = e.data.timestamp; stage(arriving, 'worker'); }
  });
  const Decoder = VideoDecoder;
  self.VideoDecoder = class extends Decoder {
    constructor(init) {
      super({ ...init, output: (frame) => { stage(captures.get(frame.timestamp), 'decoded'); init.output(frame); } });
    }
    decode(chunk) {
      captures.set(chunk.timestamp, arriving);
      if (captures.size > 1000) captures.delete(captures.keys().next().value);
      stage(arriving, 'decode');
      return super.decode(chunk);
    }
  };
  const proto = OffscreenCanvasRenderingContext2D.prototype, draw = proto.drawImage;
  proto.drawImage = function (image, ...rest) {
    if (typeof VideoFrame === 'function' && image instanceof VideoFrame) stage(captures.get(image.timestamp), 'draw');
    return draw.call(this, image, ...rest);
  };
})();
"""

PAGE = PROBE + """
window.probe = { shades: [], painted: 0, bytes: 0, breakdown: BREAKDOWN };
probe.stages = {}; // capture time -> { stage: moment }, with --breakdown
new BroadcastChannel('vivodo-probe').onmessage = (e) => {
  if (e.data.t === 'painted') probe.painted++;
  else if (e.data.t === 'stage') (probe.stages[e.data.capture] ||= {})[e.data.name] ??= e.data.at; // a refinement keeps its picture's capture time
  else probe.shades.push(e.data);
};
(() => {
  const Socket = window.WebSocket;
  // A real socket comes back (noVNC looks for the socket's methods on its own prototype).
  window.WebSocket = function (...args) {
    const socket = new Socket(...args);
    socket.addEventListener('message', (e) => {
      const d = e.data;
      probe.bytes += typeof d === 'string' ? d.length : (d.byteLength !== undefined ? d.byteLength : d.size);
      // vivodo-web's video records: when each arrived, by its capture time (--breakdown).
      if (probe.breakdown && d instanceof ArrayBuffer && d.byteLength >= 14) {
        const view = new DataView(d);
        if (view.getUint8(0) === 1) {
          const capture = Number(view.getBigUint64(2, true));
          (probe.stages[capture] ||= {}).received ??= performance.timeOrigin + performance.now();
        }
      }
    });
    return socket;
  };
  window.WebSocket.prototype = Socket.prototype;
  for (const name of ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']) window.WebSocket[name] = Socket[name];
  // The paint worker's script comes as a blob: the probe goes in front of it.
  const Parts = window.Blob;
  window.Blob = class extends Parts {
    constructor(parts, options) {
      super(options && /javascript/.test(options.type) ? [PROBE_SOURCE, ...(probe.breakdown ? [STAGES_SOURCE] : []), ...parts] : parts, options);
    }
  };
})();
""".replace("PROBE_SOURCE", json.dumps(PROBE)).replace("STAGES_SOURCE", json.dumps(STAGES))


class RootSquare:
    """The square on the X server's root window, through Xlib."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XDefaultGC.restype = ctypes.c_void_p
        self.x.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            raise AssertionError(f"cannot open X display {display}")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.gc = self.x.XDefaultGC(self.display, 0)
        self.fill(0x5a6b7c, (0, 0, WIDTH, HEIGHT))

    def fill(self, colour, rectangle=SQUARE):
        self.x.XSetForeground(self.display, self.gc, colour)
        self.x.XFillRectangle(self.display, self.root, self.gc, *rectangle)
        self.x.XSync(self.display, 0)
        return time.time() * 1000

    def close(self):
        self.x.XCloseDisplay(self.display)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def hold_to_core(chrome, core):
    for pid in subprocess.run(["ps", "-o", "pid=", "-g", str(chrome.process.pid)], capture_output=True,
                              text=True).stdout.split():
        subprocess.run(["taskset", "-a", "-cp", str(core), pid], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


# The breakdown's stages: (name, from, to) over the moments one change goes through, in ms.
STAGE_SPANS = [
    ("X damage, wake-up", "changed", "capture"),
    ("grab, conversion, hop", "capture", "submitted"),
    ("x264 encode", "submitted", "encoded"),
    ("helper output", "encoded", "out"),
    ("web server, socket", "out", "received"),
    ("page to worker", "received", "worker"),
    ("worker to decoder", "worker", "decode"),
    ("decode", "decode", "decoded"),
    ("decoded to draw", "decoded", "draw"),
    ("draw, pixel read", "draw", "seen"),
]


def stage_moments(changes, stages, tap):
    """Per change that was shown: the moment of each stage, from the page's stage notes and
    the helper tap's log, matched by the capture time of the picture drawn when it showed."""
    units, outs = {}, {}
    if os.path.exists(tap):
        with open(tap) as log:
            for line in log:
                entry = json.loads(line)
                (units if entry["t"] == "unit" else outs).setdefault(entry["capture"], entry)
    else:
        print(f"the helper tap wrote no log ({tap}): the helper's stages are left out", file=sys.stderr)
    drawn = sorted((notes["draw"], int(capture)) for capture, notes in stages.items() if "draw" in notes)
    found = []
    for changed, seen in changes:
        before = [capture for at, capture in drawn if changed <= at <= seen]
        if not before:
            continue
        capture = before[-1]
        notes = stages[str(capture)]
        moments = {"changed": changed, "seen": seen, "capture": capture / 1000, **notes}
        if capture in units:
            moments["submitted"] = units[capture]["submitted"] / 1000
            moments["encoded"] = units[capture]["encoded"] / 1000
        if capture in outs:
            moments["out"] = outs[capture]["at"] / 1000
        found.append(moments)
    return found


def measure(args, chrome, url, server_pids, square, shown, tap=None):
    """Changes the square while the page at url watches; the figures of one run."""
    page = chrome.open(url, WIDTH, HEIGHT, before_load=PAGE.replace("BREAKDOWN", json.dumps(tap is not None)))
    wanted = 1 - square.shade
    square.shade = wanted
    square.fill(0xffffff if wanted else 0)
    try:
        page.wait_for(f"probe.shades.length && probe.shades[probe.shades.length - 1].value === {wanted}", 60,
                      "the page's first picture of the square")
    except AssertionError as error:
        state = page.evaluate("JSON.stringify({probe, stats: window.vivodoStats && Object.fromEntries("
                              "Object.entries(vivodoStats).filter(([, v]) => !Array.isArray(v)))})")
        raise AssertionError(f"{error}; the page: {state}") from None
    time.sleep(1)  # start-up is left out
    seen = page.evaluate("probe.shades.length")
    first = page.evaluate("[probe.painted, probe.bytes]")
    server_cpu, browser_cpu = cpu_seconds(server_pids), cpu_seconds([chrome.process.pid])
    started = time.monotonic()
    latencies, missed, answered, lowest = [], 0, [], None
    while time.monotonic() - started < args.seconds:
        wanted = 1 - square.shade
        square.shade = wanted
        changed = square.fill(0xffffff if wanted else 0)
        deadline = time.monotonic() + args.miss
        answer = None
        while answer is None and time.monotonic() < deadline:
            shades, rate = page.evaluate(f"[probe.shades.slice({seen}), window.vivodoStats ? vivodoStats.rate : null]")
            if rate and (lowest is None or rate["kbps"] < lowest["kbps"]):
                lowest = rate  # vivodo-web lowered the stream's rate for this page
            seen += len(shades)
            answer = next((s for s in shades if s["value"] == wanted), None)
            if answer is None:
                time.sleep(0.02)  # the page keeps the moment; polling less leaves its CPU alone
        if answer is None:
            missed += 1
            # Never shown: the next change is measured from a page that caught up, or is missed too.
        else:
            latencies.append(answer["at"] - changed)
            answered.append((changed, answer["at"]))
        time.sleep(random.uniform(0.1, 0.3))
    elapsed = time.monotonic() - started
    last = page.evaluate("[probe.painted, probe.bytes]")
    # vivodo-web's page keeps its own figures from the records' capture moments: where the time goes.
    own = page.evaluate("window.vivodoStats ? [vivodoStats.latencyUs, vivodoStats.decodeUs, vivodoStats.drawUs] : null")
    if own:
        shown["own"] = [statistics.median(v) / 1000 if v else float("nan") for v in own]
    result = {"p50": statistics.median(latencies) if latencies else float("nan"),
              "p99": percentile(latencies, 0.99), "changes": len(latencies) + missed, "missed": missed,
              "pps": (last[0] - first[0]) / elapsed, "mbit": (last[1] - first[1]) * 8 / elapsed / 1e6,
              "server": 100 * (cpu_seconds(server_pids) - server_cpu) / elapsed,
              "browser": 100 * (cpu_seconds([chrome.process.pid]) - browser_cpu) / elapsed}
    if lowest:
        result["lowest"] = lowest
    if tap:
        result["moments"] = stage_moments(answered, page.evaluate("probe.stages"), tap)
    shown.update(result)
    return result


def run(args, stack, xvfb, square, busy):
    env = xvfb.env()
    with Chromium(WIDTH, HEIGHT) as chrome:
        spinner = None
        if busy:
            hold_to_core(chrome, args.busy_core)
            spinner = subprocess.Popen(["taskset", "-c", str(args.busy_core), sys.executable, "-c",
                                        "while True: pass"])
        result = {}
        try:
            if stack in OWN_STACKS:
                programs = {"VIVODO_WEB": os.environ["VIVODO_WEB"], "VIVODO_HELPER": os.environ["VIVODO_HELPER"]}
                if stack == "before":  # the same programs from another build, for a before-and-after
                    os.environ.update(VIVODO_WEB=os.path.join(args.before, "vivodo-web"),
                                      VIVODO_HELPER=os.path.join(args.before, "vivodo-dorezo-mac"))
                tap = None
                if args.breakdown:
                    tap = tempfile.mktemp(prefix="vivodo-tap-", suffix=".jsonl")
                    env = dict(env, VIVODO_TAP_HELPER=os.environ["VIVODO_HELPER"], VIVODO_TAP_LOG=tap)
                    os.environ["VIVODO_HELPER"] = os.path.join(here, "helpertap.py")
                try:
                    # Full size (auto quality lets the software encoder have 1920 pixels), as
                    # the VNC servers send it.
                    # "whole": this build with every picture drawn whole, beside its default.
                    notes = ("--no-change-notes",) if stack == "whole" or (args.no_change_notes and stack == "vivodo") \
                        else ()
                    with WebServer("--quality", "auto", "--width", "0", *notes, env=env) as server:
                        measure(args, chrome, server.url, [server.process.pid], square, result, tap)
                finally:
                    os.environ.update(programs)
                    if tap and os.path.exists(tap):
                        os.unlink(tap)
            else:
                with VncPeer(stack, xvfb.display, xvfb.authority) as peer:
                    measure(args, chrome, peer.url, peer.pids(), square, result)
        finally:
            if spinner:
                spinner.kill()
                spinner.wait()
        return result


def print_breakdown(results, conditions, stacks):
    print("where the time goes, change to canvas (ms, p50 [p99] over the changes shown; the helper runs "
          "behind a tap that stamps each record as it leaves)")
    for condition in conditions:
        for stack in stacks:
            moments = [m for r in results.get((condition, stack), []) for m in r.get("moments", [])]
            if not moments:
                continue
            print(f"  {condition} {stack}, {len(moments)} changes:")
            for name, start, end in STAGE_SPANS:
                spans = [m[end] - m[start] for m in moments if start in m and end in m]
                if spans:
                    print(f"    {name:24} {statistics.median(spans):7.1f} [{percentile(spans, 0.99):6.1f}]")
            total = [m["seen"] - m["changed"] for m in moments]
            print(f"    {'total':24} {statistics.median(total):7.1f} [{percentile(total, 0.99):6.1f}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--miss", type=float, default=3, help="seconds after which a change counts as never shown")
    parser.add_argument("--busy-core", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--motion", action="store_true")
    parser.add_argument("--no-change-notes", action="store_true",
                        help="vivodo-web (this build's) with --no-change-notes (the stack 'whole' is that too, "
                        "beside the default)")
    parser.add_argument("--stacks", default="vivodo,x11vnc,tigervnc")
    parser.add_argument("--quiet-only", action="store_true")
    parser.add_argument("--breakdown", action="store_true",
                        help="also print where vivodo-web's time goes, stage by stage, for the changes shown")
    parser.add_argument("--before", help="a folder with another build's vivodo-web and vivodo-dorezo-mac, "
                        "measured as the stack 'before' in turn with the others")
    args = parser.parse_args()
    os.environ.setdefault("VIVODO_WEB", os.path.join(args.build, "Sources/vivodo-web/vivodo-web"))
    os.environ.setdefault("VIVODO_HELPER", os.path.join(args.build, "Sources/vivodo-dorezo-mac/vivodo-dorezo-mac"))
    stacks = args.stacks.split(",") + (["before"] if args.before else [])
    conditions = ["quiet"] + ([] if args.quiet_only else ["busy"])

    results = {(c, s): [] for c in conditions for s in stacks}
    failed = {}
    with Xvfb(WIDTH, HEIGHT) as xvfb:
        os.environ["XAUTHORITY"] = xvfb.authority
        square = RootSquare(xvfb.display)
        square.shade = 0
        # A terminal full of text: still (a page of it, then nothing) or scrolling (--motion).
        text = ("while :; do head -c 20000 /dev/urandom | base64; sleep 0.05; done" if args.motion
                else "head -c 8000 /dev/urandom | base64; exec sleep 1000000")
        noise = subprocess.Popen(["xterm", "+bc", "-geometry", "180x60+0+0", "-e", "sh", "-c", text],
                                 env=xvfb.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        try:
            for _ in range(args.rounds):
                for condition in conditions:
                    for stack in stacks:
                        try:
                            results[(condition, stack)].append(run(args, stack, xvfb, square, condition == "busy"))
                        except AssertionError as error:
                            # One run that never started is reported and left out, not the whole table.
                            print(f"{condition} {stack}: the run failed: {error}", file=sys.stderr)
                            failed[(condition, stack)] = failed.get((condition, stack), 0) + 1
        finally:
            noise.terminate()
            noise.wait()
            square.close()

    print(f"{WIDTH}x{HEIGHT} Xvfb, {'scrolling terminal' if args.motion else 'still desktop (a page of text)'}, "
          f"{args.seconds:g} s per run, {args.rounds} rounds, headless Chromium (software); "
          f"busy: browser held to core {args.busy_core} with a spinner there")
    print(f"{'condition':9} {'stack':9} {'p50 ms':>7} {'p99 ms':>7} {'unshown':>8} {'pictures/s':>10} "
          f"{'Mbit/s':>7} {'server %':>8} {'browser %':>9}")
    for condition in conditions:
        for stack in stacks:
            runs = results[(condition, stack)]
            if not runs:
                continue

            def middle(name):
                return statistics.median(r[name] for r in runs)
            unshown = f"{sum(r['missed'] for r in runs)}/{sum(r['changes'] for r in runs)}"
            if failed.get((condition, stack)):
                unshown += f" ({failed[(condition, stack)]} runs failed)"
            print(f"{condition:9} {stack:9} {middle('p50'):7.1f} {max(r['p99'] for r in runs):7.1f} {unshown:>8} "
                  f"{middle('pps'):10.1f} {middle('mbit'):7.2f} {middle('server'):8.1f} {middle('browser'):9.1f}")
    for condition in conditions:
        for stack in OWN_STACKS:
            lowered = [r["lowest"] for r in results.get((condition, stack), []) if "lowest" in r]
            if lowered:
                low = min(lowered, key=lambda rate: rate["kbps"])
                print(f"{condition:9} {stack}: the server lowered the stream's rate for the page in {len(lowered)} of "
                      f"{len(results[(condition, stack)])} runs, at most to {low['kbps']} of {low['plan']} kbit/s")
    for condition in conditions:
        for stack in OWN_STACKS:
            owns = [r["own"] for r in results.get((condition, stack), []) if "own" in r]
            if owns:
                capture, decode, draw = (statistics.median(o[i] for o in owns) for i in range(3))
                print(f"{condition:9} {stack}'s page, p50 ms: capture to paint {capture:.1f}, decode {decode:.1f}, "
                      f"draw {draw:.1f}")
    if args.breakdown:
        print_breakdown(results, conditions, stacks)
    print("p50, pictures/s, Mbit/s and CPU: median of the rounds; p99: the worst round's; "
          "unshown: changes never shown within the miss time / changes made")


if __name__ == "__main__":
    main()
