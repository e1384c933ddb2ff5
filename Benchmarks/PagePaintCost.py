#!/usr/bin/python3
"""What painting a decoded picture costs the page's main thread, by the way it is painted.

Headless Chromium (software, as the tests run it) paints 1080p I420 pictures, the kind the
WebCodecs decoder hands out, in three ways and prints the main thread's time per picture
(median and p90) and the pictures painted per second of wall time:
  2d      drawImage onto the page's 2D canvas (what the page did first)
  webgl   texImage2D into a WebGL texture, drawn as one quad
  worker  the picture handed to a worker that draws it on an OffscreenCanvas

    Benchmarks/PagePaintCost.py [--pictures 120] [--width 1920] [--height 1080]

Needs vivodo-web (VIVODO_WEB, VIVODO_HELPER) only for a secure page to run in.
"""

import argparse
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "Tests", "Web"))
from devtools import Chromium, WebServer  # noqa: E402

SCRIPT = r"""
(async (count, width, height, way) => {
  const picture = (n) => {
    const data = new Uint8Array(width * height * 3 / 2);
    for (let i = 0; i < width * height; i += 97) data[i] = (i + n * 31) & 255;
    return new VideoFrame(data, { format: 'I420', codedWidth: width, codedHeight: height, timestamp: n });
  };
  const canvas = document.createElement('canvas');
  canvas.width = width; canvas.height = height;
  canvas.style.width = '640px';
  document.body.appendChild(canvas);
  let paint, settle = () => new Promise(requestAnimationFrame);
  if (way === '2d') {
    const context = canvas.getContext('2d', { alpha: false });
    paint = (frame) => { context.drawImage(frame, 0, 0, width, height); frame.close(); };
  } else if (way === 'webgl') {
    const gl = canvas.getContext('webgl2', { alpha: false, antialias: false, depth: false });
    const shader = (type, text) => { const s = gl.createShader(type); gl.shaderSource(s, text); gl.compileShader(s); return s; };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, '#version 300 es\nin vec2 p; out vec2 t; void main() { t = vec2(p.x + 1.0, 1.0 - p.y) / 2.0; gl_Position = vec4(p, 0, 1); }'));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, '#version 300 es\nprecision mediump float; uniform sampler2D s; in vec2 t; out vec4 c; void main() { c = texture(s, t); }'));
    gl.linkProgram(program); gl.useProgram(program);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    paint = (frame) => {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, frame);
      frame.close();
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    };
  } else {
    const offscreen = canvas.transferControlToOffscreen();
    const source = `let c; onmessage = (e) => { if (e.data.canvas) { c = e.data.canvas.getContext('2d', { alpha: false }); return; }
      const f = e.data.frame; c.drawImage(f, 0, 0, c.canvas.width, c.canvas.height); f.close(); postMessage(0); };`;
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    worker.postMessage({ canvas: offscreen }, [offscreen]);
    let done = 0, waiting = null;
    worker.onmessage = () => { done++; if (waiting) waiting(); };
    paint = (frame) => worker.postMessage({ frame }, [frame]);
    const drawn = settle;
    settle = (n) => n === undefined ? drawn() : new Promise((r) => { waiting = () => { if (done >= n) r(); }; waiting(); });
  }
  const frames = [];
  for (let n = 0; n < count; n++) frames.push(picture(n));
  const main = [];
  const started = performance.now();
  for (let n = 0; n < count; n++) {
    const t = performance.now();
    paint(frames[n]);
    main.push(performance.now() - t);
    await settle();
  }
  if (way === 'worker') await settle(count);
  const wall = (performance.now() - started) / 1000;
  main.sort((a, b) => a - b);
  return { median: main[count >> 1], p90: main[Math.floor(count * 0.9)], fps: count / wall };
})
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pictures", type=int, default=120)
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    args = parser.parse_args()
    print(f"{args.width}x{args.height} I420, {args.pictures} pictures, headless Chromium (software)")
    print(f"{'way':8} {'main ms p50':>12} {'main ms p90':>12} {'pictures/s':>11}")
    with WebServer("--test") as server, Chromium() as chrome:
        for way in ("2d", "webgl", "worker"):
            page = chrome.open("about:blank")
            page.call("Page.setBypassCSP", enabled=True)
            page.call("Page.navigate", url=server.url)
            page.wait_for("document.readyState === 'complete'", 30)
            # An empty body to paint into, the page's own script stopped by a fresh document.
            page.evaluate("document.body.replaceChildren()")
            result = page.evaluate(f"({SCRIPT})({args.pictures}, {args.width}, {args.height}, '{way}')",
                                   await_promise=True)
            print(f"{way:8} {result['median']:12.2f} {result['p90']:12.2f} {result['fps']:11.1f}")
            chrome.browser.call("Target.closeTarget", targetId=page.target)


if __name__ == "__main__":
    main()
