// What the page tells the server about its end of the link, about once a second: the bytes
// it took in, what its decoder made of them, how far behind the decoder is, and the round
// trip of a ping it timed (answered behind whatever the server still has queued for us, so
// it grows with the backlog). The server sets the stream's rate on these figures.

export const REPORT_EVERY_MS = 1000;
const PINGS_KEPT = 8;

const whole = (value) => (Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0);

export class LinkReport {
  constructor() { this.restart(); }

  // A new connection: its counts start from nothing.
  restart() {
    this.received = 0;
    this.pings = new Map(); // correlation -> when it was sent, in ms
    this.nextPing = 1;
    this.rttMs = null;
    this.base = null; // the page's own counters when this connection's first report was made
  }

  took(bytes) { this.received += bytes; }

  ping(now) {
    const c = this.nextPing++;
    this.pings.set(c, now);
    // Pings whose answers never came are forgotten, oldest first.
    for (const old of this.pings.keys()) {
      if (this.pings.size <= PINGS_KEPT) break;
      this.pings.delete(old);
    }
    return { t: 'ping', c };
  }

  // The round trip of the ping `c` answers, or null for an answer we did not time.
  pong(c, now) {
    const sent = this.pings.get(c);
    if (sent === undefined) return null;
    this.pings.delete(c);
    this.rttMs = Math.max(0, Math.round(now - sent));
    return this.rttMs;
  }

  // stats: the page's figures (framesDecoded, framesPainted, decodeBacklog, decoderBehind),
  // counted from the page's start; the report counts them from this connection's start.
  body(stats) {
    const now = { decoded: whole(stats.framesDecoded), painted: whole(stats.framesPainted), behind: whole(stats.decoderBehind) };
    if (!this.base) this.base = now;
    const since = (name) => Math.max(0, now[name] - this.base[name]);
    const body = {
      t: 'report', received: whole(this.received), decoded: since('decoded'), painted: since('painted'),
      backlog: whole(stats.decodeBacklog), behind: since('behind'),
    };
    if (this.rttMs !== null) body.rtt = Math.min(this.rttMs, 600000);
    return body;
  }
}

// The figures' line about the link: what arrives, the round trip, and the stream's rate when
// the server has lowered it for the slowest viewer's link or decoder.
export function linkLine(receivedKbps, rttMs, rate) {
  let line = `link ${receivedKbps} kbit/s`;
  if (rttMs !== null && rttMs !== undefined) line += `, round trip ${rttMs} ms`;
  if (rate && Number.isInteger(rate.kbps) && Number.isInteger(rate.plan) && rate.kbps < rate.plan) {
    line += `\nstream ${rate.kbps} kbit/s, lowered from ${rate.plan} for the slowest viewer`;
  }
  return line;
}
