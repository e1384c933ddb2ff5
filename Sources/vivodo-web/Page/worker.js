// The paint worker: decodes and paints on the canvas's offscreen side, so a picture's
// colour conversion and copy (16-40 ms at 1080p in a software browser) never hold the page's
// thread, where input and the cursor are handled. It reports its figures to the page.
import { VideoView } from './video.js';

const workerStats = {
  codec: null, framesDecoded: 0, framesPainted: 0, keyFrames: 0, videoRecords: 0, videoBytes: 0,
  decodeErrors: 0, lastDecodeError: null, keyFrameAsks: 0, configures: 0,
  latencyUs: [], decodeUs: [], drawUs: [],
};
let view = null;
let reportScheduled = false;

// Counters as they stand and the samples since the last report, at most once a frame.
function report() {
  if (reportScheduled) return;
  reportScheduled = true;
  setTimeout(() => {
    reportScheduled = false;
    postMessage({ t: 'stats', stats: workerStats });
    workerStats.latencyUs = [];
    workerStats.decodeUs = [];
    workerStats.drawUs = [];
  }, 16);
}

onmessage = (event) => {
  const m = event.data;
  if (m.t === 'canvas') {
    view = new VideoView(m.canvas, workerStats, {
      askKeyFrame: () => postMessage({ t: 'keyframe' }),
      painted: report,
      failed: (text) => { report(); postMessage({ t: 'failed', text }); },
      resized: (width, height) => postMessage({ t: 'size', width, height }),
    });
  } else if (!view) {
    return;
  } else if (m.t === 'unit') {
    view.unit(m.flags, m.timestamp, new Uint8Array(m.buffer, m.offset, m.length), m.key);
    report();
  } else if (m.t === 'reset') {
    view.reset();
  }
};

postMessage({ t: 'ready' });
