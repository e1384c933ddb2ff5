// What the page shows over the picture: the state line, the figures, passing notices, and
// the dimming of a picture that has stopped being live.
import { encoderLabel } from './words.js';
import { linkLine } from './report.js';

const NOTICE_MS = 4000;

export function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

export class Overlay {
  constructor(stats) {
    this.stats = stats;
    this.box = document.getElementById('status');
    this.stateLine = document.getElementById('state');
    this.figuresLine = document.getElementById('figures');
    this.viewersLine = document.getElementById('viewers');
    this.noticeLine = document.getElementById('notice-figure');
    this.notice = document.getElementById('notice');
    this.screen = document.getElementById('screen');
    this.noticeTimer = 0;
    this.last = { painted: 0, bytes: 0, received: 0, decode: 0, latency: 0 };
  }

  toggle() { this.box.classList.toggle('hidden'); }

  setState(text, tone) {
    this.stats.state = text;
    this.stateLine.textContent = text;
    this.stateLine.className = tone || '';
  }

  dim(on) {
    this.stats.dimmed = on;
    this.screen.classList.toggle('stale', on);
  }

  showNotice(text) {
    this.notice.textContent = text;
    this.notice.hidden = false;
    clearTimeout(this.noticeTimer);
    this.noticeTimer = setTimeout(() => { this.notice.hidden = true; }, NOTICE_MS);
  }

  // The server's own words about the stream (what it asked against what the plan gives).
  showServerNotice(text) {
    this.stats.serverNotice = text;
    this.noticeLine.textContent = text;
    this.noticeLine.hidden = !text;
  }

  viewers(count, previous) {
    this.stats.viewers = count;
    this.viewersLine.textContent = count === 1 ? '1 viewer' : `${count} viewers`;
    if (previous !== null && count > previous) this.showNotice('Another viewer joined.');
  }

  // Once a second: painted pictures per second, the link's rate, decode time and the time
  // from the helper's capture to our paint (both clocks are this machine's wall clock when
  // the page runs beside the server).
  tick(screen) {
    const s = this.stats, l = this.last;
    const fps = s.framesPainted - l.painted;
    const kbps = Math.round((s.videoBytes - l.bytes) * 8 / 1000);
    const decode = median(s.decodeUs.slice(l.decode));
    const latency = median(s.latencyUs.slice(l.latency));
    const received = Math.round((s.receivedBytes - l.received) * 8 / 1000);
    this.last = {
      painted: s.framesPainted, bytes: s.videoBytes, received: s.receivedBytes, decode: s.decodeUs.length, latency: s.latencyUs.length,
    };
    s.receivedKbps = received;
    s.paintedPerSecond = fps;
    s.captureToPaintMs = latency === null ? null : latency / 1000;
    const ms = (us) => (us === null ? '–' : `${(us / 1000).toFixed(1)} ms`);
    this.figuresLine.textContent = `${fps} pictures/s painted  ${kbps} kbit/s\ndecode ${ms(decode)}\ncapture to paint ${ms(latency)}` +
      (screen ? `\n${screen.videoWidth}×${screen.videoHeight} ${encoderLabel(screen)}` : '') +
      `\n${linkLine(received, s.rttMs, s.rate)}`;
  }
}
