// The page's side of the picture: hands the video to the paint worker, which owns the
// canvas offscreen, and brings its figures back into the page's stats. Where the browser
// cannot move a canvas to a worker, the same VideoView paints on the page.
import { VideoView, remember } from './video.js';

const SAMPLES = ['latencyUs', 'decodeUs', 'drawUs'];

export class Picture {
  // events: as VideoView's; workerSource: the paint worker's script, or null
  constructor(canvas, stats, events, workerSource) {
    this.stats = stats;
    this.events = events;
    this.worker = null;
    if (workerSource && typeof Worker === 'function' && canvas.transferControlToOffscreen) {
      try {
        this.worker = new Worker(URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' })));
      } catch (_) {
        this.worker = null; // a policy that forbids it: paint here instead
      }
    }
    if (this.worker) {
      const offscreen = canvas.transferControlToOffscreen();
      this.worker.postMessage({ t: 'canvas', canvas: offscreen }, [offscreen]);
      this.worker.onmessage = (event) => this.fromWorker(event.data);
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
