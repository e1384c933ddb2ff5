// The picture: H.264 units into a WebCodecs decoder, the newest decoded picture onto the
// canvas as it comes out (at the next animation frame when the canvas was just drawn), only
// where it changed when the helper's notes say where (Repaint). It
// runs in the paint worker on the canvas's offscreen side, or on the page itself where a
// browser has no offscreen canvas. The decoder is kept at most a couple of units behind:
// pictures that come out while newer ones wait are decoded (later ones need them) but not
// painted, so a slow browser shows fewer pictures, never older ones.
import { changeNoteOf, codecOf } from './codec.js';
import { paintAtOnce, Repaint, Throttle, worthPainting } from './pacing.js';

const DECODE_QUEUE = 2; // units that may wait in the decoder behind a picture still painted
// Past this the decoder itself cannot keep up: start again from a fresh key frame.
const DECODE_GIVE_UP = 8;
const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;
// Workers have animation frames in Chromium and Firefox; a timer stands in elsewhere.
const nextFrame = (callback) =>
  (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(callback) : setTimeout(callback, 16));

export class VideoView {
  // canvas: a canvas or an OffscreenCanvas; events: askKeyFrame(), painted(), failed(text),
  // resized(width, height)
  constructor(canvas, stats, events) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d', { alpha: false });
    this.stats = stats;
    this.events = events;
    this.decoder = null;
    this.codec = null;
    this.unsupported = null; // a codec the browser said it cannot decode
    this.waitingForKey = true;
    this.sequence = 0;
    this.inFlight = new Map(); // chunk number -> { timestamp, decodeStart, rects }
    this.repaint = new Repaint();
    // A context the browser took away comes back blank: the next picture is drawn whole.
    if (typeof canvas.addEventListener === 'function') canvas.addEventListener('contextrestored', () => this.repaint.all());
    this.pending = null;
    this.paintScheduled = false;
    this.lastPaintMs = null;
    this.keyAsks = new Throttle(1000);
  }

  askKeyFrame() {
    if (!this.keyAsks.take(performance.now())) return;
    this.stats.keyFrameAsks++;
    this.events.askKeyFrame();
  }

  reset() {
    if (this.decoder && this.decoder.state !== 'closed') {
      try { this.decoder.close(); } catch (_) { /* already closed by an error */ }
    }
    this.decoder = null;
    this.codec = null;
    this.inFlight.clear();
    this.waitingForKey = true;
    this.repaint.all();
  }

  fail(error) {
    this.stats.decodeErrors++;
    this.stats.lastDecodeError = String((error && error.message) || error);
    this.events.failed(`the browser could not decode the picture (${this.stats.lastDecodeError}); starting again from the next key frame`);
    this.reset();
    this.askKeyFrame();
  }

  configure(codec) {
    this.reset();
    const config = { codec, optimizeForLatency: true }; // Annex B: parameter sets in the stream
    this.decoder = new VideoDecoder({ output: (frame) => this.decoded(frame), error: (error) => this.fail(error) });
    this.decoder.configure(config);
    this.codec = codec;
    this.stats.codec = codec;
    this.stats.configures++;
    VideoDecoder.isConfigSupported(config).then((answer) => {
      if (answer.supported || this.codec !== codec) return;
      this.unsupported = codec;
      this.reset();
      this.events.failed(`this browser cannot decode this stream's H.264 (${codec}): install its H.264 codec or use another browser`);
    }, () => {});
  }

  unit(flags, timestamp, unit, key) {
    this.stats.videoRecords++;
    this.stats.videoBytes += unit.length;
    if (key) {
      this.stats.keyFrames++;
      const codec = codecOf(unit);
      if (codec && codec === this.unsupported) return;
      if (codec && (!this.decoder || this.decoder.state === 'closed' || codec !== this.codec)) this.configure(codec);
      if (this.decoder) this.waitingForKey = false;
    } else if (this.decoder && this.decoder.decodeQueueSize > DECODE_GIVE_UP) {
      this.stats.decoderBehind = (this.stats.decoderBehind || 0) + 1;
      this.waitingForKey = true;
    }
    if (this.waitingForKey || !this.decoder) {
      this.askKeyFrame(); // a decoder refuses a delta unit until it has seen a key frame
      return;
    }
    // Where the picture changed, when the helper said so; the note itself is no news to the decoder.
    const note = key ? null : changeNoteOf(unit);
    const data = note ? unit.subarray(note.length) : unit;
    const number = ++this.sequence;
    this.inFlight.set(number, { timestamp, decodeStart: nowUs(), rects: note ? note.rects : null });
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: number, data }));
      this.stats.decodeBacklog = this.decoder.decodeQueueSize;
    } catch (error) {
      this.fail(error);
    }
  }

  decoded(frame) {
    this.stats.framesDecoded++;
    if (this.decoder) this.stats.decodeBacklog = this.decoder.decodeQueueSize;
    const info = this.inFlight.get(frame.timestamp);
    this.inFlight.delete(frame.timestamp);
    if (info) remember(this.stats.decodeUs, nowUs() - info.decodeStart);
    // Painted or not, what this picture changed is owed to the canvas.
    this.repaint.add(info ? info.rects : null);
    // Newer units still in the decoder: this picture is stale by the time it could be shown.
    if (this.decoder && !worthPainting(frame.timestamp, this.sequence, this.decoder.decodeQueueSize, DECODE_QUEUE)) {
      this.stats.framesStale = (this.stats.framesStale || 0) + 1;
      frame.close();
      // An older picture still waiting for its paint would be drawn where this one changed,
      // and settle what the canvas owes with pixels that lack those changes: it goes too, and
      // a newer picture pays for both.
      if (this.pending) {
        this.pending.frame.close();
        this.pending = null;
        this.stats.framesSkipped = (this.stats.framesSkipped || 0) + 1;
      }
      // A page this far behind is drawn whole: the changed rectangles are for a page that
      // paints what it decodes.
      this.repaint.all();
      return;
    }
    if (this.pending) {
      this.pending.frame.close();
      this.stats.framesSkipped = (this.stats.framesSkipped || 0) + 1;
      this.repaint.all();
    }
    this.pending = { frame, timestamp: info ? info.timestamp : null };
    if (!this.paintScheduled && paintAtOnce(this.lastPaintMs, performance.now())) {
      this.show();
    } else if (!this.paintScheduled) {
      this.paintScheduled = true;
      nextFrame(() => this.show());
    }
  }

  show() {
    this.paintScheduled = false;
    if (!this.pending) return;
    const { frame, timestamp } = this.pending;
    this.pending = null;
    if (this.canvas.width !== frame.displayWidth || this.canvas.height !== frame.displayHeight) {
      this.canvas.width = frame.displayWidth;
      this.canvas.height = frame.displayHeight;
      this.events.resized(frame.displayWidth, frame.displayHeight);
      this.repaint.all();
    }
    const drawStart = nowUs();
    const pieces = this.repaint.take();
    if (pieces) {
      for (const piece of pieces) this.drawPiece(frame, piece);
      this.stats.piecesPainted = (this.stats.piecesPainted || 0) + 1;
    } else {
      this.context.drawImage(frame, 0, 0, this.canvas.width, this.canvas.height);
    }
    frame.close();
    const now = nowUs();
    this.lastPaintMs = performance.now();
    remember(this.stats.drawUs, now - drawStart);
    this.stats.framesPainted++;
    if (timestamp !== null) remember(this.stats.latencyUs, now - timestamp);
    this.events.painted();
  }

  // One changed rectangle of the picture, as a frame cropped to it, so only its pixels are
  // converted and copied: a small change on a 1080p canvas in a software browser drew in
  // 1.6 ms against 12 ms for the whole picture. Where a browser refuses the crop, that part
  // of the whole frame.
  drawPiece(frame, rect) {
    const x = Math.min(rect.x, frame.displayWidth), y = Math.min(rect.y, frame.displayHeight);
    const width = Math.min(rect.width, frame.displayWidth - x), height = Math.min(rect.height, frame.displayHeight - y);
    if (width <= 0 || height <= 0) return;
    let piece = null;
    try {
      piece = new VideoFrame(frame, { visibleRect: { x, y, width, height } });
      this.context.drawImage(piece, x, y);
    } catch (_) {
      this.context.drawImage(frame, x, y, width, height, x, y, width, height);
    } finally {
      if (piece) piece.close();
    }
  }
}

export function remember(list, value) {
  list.push(value);
  if (list.length > 20000) list.splice(0, list.length - 10000);
}
