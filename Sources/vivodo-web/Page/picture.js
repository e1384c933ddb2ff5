// The page's side of the picture: hands the video to the paint worker, which owns the
// canvas offscreen, and brings its figures back into the page's stats. Where the browser
// cannot move a canvas to a worker, the same VideoView paints on the page.
import { VideoView, remember } from './video.js';

const SAMPLES = ['latencyUs', 'decodeUs', 'drawUs'];

// The paint worker once it has said it runs, or null: no worker, no offscreen canvas, or a
// content policy that keeps the worker from starting (which shows only as an error event).
export function startWorker(canvas, source, timeoutMs = 5000) {
  if (!source || typeof Worker !== 'function' || !canvas.transferControlToOffscreen) return Promise.resolve(null);
  let worker;
  try {
    worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
  } catch (_) {
    return Promise.resolve(null);
  }
  return new Promise((resolve) => {
    const give = (value) => {
      clearTimeout(timer);
      worker.onmessage = worker.onerror = null;
      if (!value) worker.terminate();
      resolve(value);
    };
    const timer = setTimeout(() => give(null), timeoutMs);
    worker.onmessage = (event) => give(event.data && event.data.t === 'ready' ? worker : null);
    worker.onerror = () => give(null);
  });
}

export class Picture {
  // events: as VideoView's; worker: from startWorker, or null to paint on the page
  constructor(canvas, stats, events, worker) {
    this.stats = stats;
    this.events = events;
    this.worker = worker;
    if (worker) {
      const offscreen = canvas.transferControlToOffscreen();
      worker.postMessage({ t: 'canvas', canvas: offscreen }, [offscreen]);
      worker.onmessage = (event) => this.fromWorker(event.data);
      stats.paintedBy = 'worker';
    } else {
      this.view = new VideoView(canvas, stats, events);
      stats.paintedBy = 'page';
    }
  }

  fromWorker(m) {
    switch (m.t) {
      case 'stats': {
        const before = this.stats.framesPainted;
        for (const [name, value] of Object.entries(m.stats)) {
          if (SAMPLES.includes(name)) for (const each of value) remember(this.stats[name], each);
          else this.stats[name] = value;
        }
        if (this.stats.framesPainted > before) this.events.painted();
        break;
      }
      case 'keyframe': this.events.askKeyFrame(); break;
      case 'failed': this.events.failed(m.text); break;
      case 'size': this.events.resized(m.width, m.height); break;
    }
  }

  // payload is a view into the record's own buffer, which goes to the worker with it.
  unit(flags, timestamp, payload, key) {
    if (!this.worker) {
      this.view.unit(flags, timestamp, payload, key);
      return;
    }
    const { buffer, byteOffset: offset, byteLength: length } = payload;
    this.worker.postMessage({ t: 'unit', flags, timestamp, key, buffer, offset, length }, [buffer]);
  }

  reset() {
    if (this.worker) this.worker.postMessage({ t: 'reset' });
    else this.view.reset();
  }
}
