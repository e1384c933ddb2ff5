// Small policies with no browser in them: how wheel deltas become the helper's notches, how
// often a key frame may be asked for, when a quiet stream counts as stalled, how long to wait
// before knocking on the server's door again.

// The helper counts wheel deltas in notches of 120 for 100 pixels; pixel deltas keep their
// distance, a line is a third of a notch, a page is the window's height. What does not yet
// make a whole unit waits for the next event, so slow trackpad scrolling is not lost.
const WHEEL_PIXEL = 0, WHEEL_LINE = 1, WHEEL_PAGE = 2;
export class WheelAccumulator {
  constructor() { this.restX = 0; this.restY = 0; }

  // The delta to send, or null while the rest is under one unit.
  add(deltaX, deltaY, deltaMode, pageHeight) {
    const unit = { [WHEEL_PIXEL]: 1.2, [WHEEL_LINE]: 40, [WHEEL_PAGE]: pageHeight * 1.2 }[deltaMode];
    if (unit === undefined || !Number.isFinite(deltaX) || !Number.isFinite(deltaY)) return null;
    this.restX += deltaX * unit;
    this.restY += deltaY * unit;
    const dx = Math.trunc(this.restX), dy = Math.trunc(this.restY);
    if (!dx && !dy) return null;
    this.restX -= dx;
    this.restY -= dy;
    return { dx, dy };
  }
}

// At most one ask per interval: a page that falls behind asks once, not with every unit.
export class Throttle {
  constructor(intervalMs) { this.intervalMs = intervalMs; this.last = -Infinity; }

  take(now) {
    if (now - this.last < this.intervalMs) return false;
    this.last = now;
    return true;
  }
}

// The helper sends its statistics every second while it streams. Once they have come, a gap
// this long means the stream (or the helper) stopped, even though a still desktop sends no
// pictures.
export const STATS_SILENCE_MS = 3000;
export function streamStalled(lastStatsAt, now) {
  return lastStatsAt !== null && now - lastStatsAt >= STATS_SILENCE_MS;
}

// A decoded picture is worth painting unless newer units already wait in the decoder: with
// more than `keep` of them queued, it would be stale by the time it showed. The newest
// submitted picture is always painted, so a still screen's last change is never lost.
export function worthPainting(picture, newest, queued, keep = 2) {
  return picture >= newest || queued < keep;
}

// A decoded picture is painted as soon as it comes out of the decoder, unless the canvas was
// drawn less than a display frame ago: then it waits for the next animation frame, where
// only the newest of those waiting is drawn. A change on a still screen shows without
// waiting for a frame; a flood of pictures is still painted at most once a frame.
export const PAINT_FRAME_MS = 16;
export function paintAtOnce(lastPaintMs, nowMs, frameMs = PAINT_FRAME_MS) {
  return lastPaintMs === null || nowMs - lastPaintMs >= frameMs;
}

// Quick at first (a restart takes a second), then every two seconds while the server is away.
export function reconnectDelay(attempt) {
  return Math.min(500 * 2 ** attempt, 2000);
}

// What the canvas must redraw at the next paint: the rectangles where the pictures decoded
// since the last paint changed, or everything (null from take) when one of them came without
// a note of its changes (a key frame, a picture after one that was dropped), when the canvas
// is new or resized, or when the pieces grow too many to be worth drawing one by one. The
// notes name every sample the decoded picture changed (the helper compares the encoder's
// own reconstructions), so pieces hold during motion too and nothing needs a whole paint
// now and then to catch up.
export const REPAINT_MOST_PIECES = 32;
export class Repaint {
  constructor() { this.whole = true; this.pieces = []; }

  // rects: where one decoded picture changed, or null for "anywhere"
  add(rects) {
    if (this.whole) return;
    if (!rects || this.pieces.length + rects.length > REPAINT_MOST_PIECES) this.all();
    else this.pieces.push(...rects);
  }

  all() { this.whole = true; this.pieces = []; }

  // The rectangles to draw now, or null for the whole picture; either way the canvas
  // then shows the newest picture and nothing is left owed.
  take() {
    const pieces = this.whole ? null : this.pieces;
    this.whole = false;
    this.pieces = [];
    return pieces;
  }
}
