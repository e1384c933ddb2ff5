// The browser end of vivodo-web: records in (one WebSocket message each), requests out.
// This file wires the parts together and decides what the state line says.
import { Connection, takeToken } from './connection.js';
import { FLAG_CURSOR_VISIBLE, FLAG_KEY_FRAME, Kind, parseRecord } from './record.js';
import { InputCapture } from './input.js';
import { Overlay } from './overlay.js';
import { Picture, startWorker } from './picture.js';
import { streamStalled } from './pacing.js';
import { LinkReport, REPORT_EVERY_MS } from './report.js';
import { connectionText, decoderProblem, helperError, helperStatus } from './words.js';

// Read by people through the overlay and by the tests through the DevTools protocol.
const stats = {
  state: 'connecting', codec: null, framesDecoded: 0, framesPainted: 0, keyFrames: 0, videoRecords: 0,
  videoBytes: 0, decodeErrors: 0, lastDecodeError: null, keyFrameAsks: 0, configures: 0,
  latencyUs: [], decodeUs: [], drawUs: [], messages: [], clipboardRefused: 0, closeCode: null,
  movesSent: 0, connections: 0, layout: 'fit', picture: { width: 0, height: 0 },
  receivedBytes: 0, reportsSent: 0, rttMs: null, rate: null,
};
window.vivodoStats = stats;

const canvas = document.getElementById('screen');
const stage = document.getElementById('stage');
const sink = document.getElementById('sink');
const overlay = new Overlay(stats);
const textDecoder = new TextDecoder();

// What the state line is made of; render() picks the most telling.
const shown = {
  problem: null, // the browser cannot decode at all
  failure: null, // the decoder failed on this stream
  helper: null, // the helper's own status or error, as { text, tone }
  painted: false, // a picture since the socket opened
  lastStatsAt: null,
};
let screenInfo = null;
let viewerCount = null;
const link = new LinkReport();

function render() {
  const state = connection.state;
  const stalled = state === 'open' && streamStalled(shown.lastStatsAt, performance.now());
  let line;
  if (shown.problem) line = { text: shown.problem, tone: 'error' };
  else if (state !== 'open') line = connectionText(state, connection.refusal, connection.secondsToRetry());
  else if (shown.failure) line = { text: shown.failure, tone: 'error' };
  else if (shown.helper) line = shown.helper;
  else if (stalled) line = { text: 'no news from the desktop for a while: the picture may be stale', tone: 'error' };
  else line = shown.painted ? { text: 'connected', tone: 'ok' } : connectionText('open');
  if (line.text !== stats.state || overlay.stateLine.className !== line.tone) overlay.setState(line.text, line.tone);
  const lost = shown.helper && shown.helper.tone === 'error';
  overlay.dim(stats.framesPainted > 0 && (state !== 'open' || stalled || Boolean(lost)));
}

const connection = new Connection(takeToken(location, history, sessionStorage), {
  onState(state, detail) {
    stats.connectionState = state;
    if (state === 'refused') connection.refusal = detail;
    if (state === 'open') {
      stats.connections++;
      link.restart();
      stats.rate = null;
      shown.painted = false;
      shown.lastStatsAt = null;
      shown.helper = null;
      viewerCount = null;
    }
    if (state === 'away') {
      stats.closeCode = detail;
      if (detail === 1009) overlay.showNotice('The server closed the connection: a message was too large.');
      input.releaseHeld();
    }
    render();
  },
  onRecord: record,
});

function send(request) {
  if (request.t === 'move') stats.movesSent++;
  return connection.send(request);
}

const pictureEvents = {
  askKeyFrame: () => send({ t: 'keyframe' }),
  painted() {
    shown.failure = null;
    if (shown.helper && shown.helper.tone === 'error' && !shown.helper.lasting) shown.helper = null;
    if (!shown.painted) {
      shown.painted = true;
      render();
    }
  },
  failed(text) {
    shown.failure = text;
    overlay.showNotice(text);
    render();
  },
  resized(width, height) {
    stats.picture = { width, height };
    layout();
  },
};
let video = null; // the Picture, once it is known where it paints

const input = new InputCapture({
  canvas, sink, stats, send,
  composition: document.getElementById('composition'),
  hostSize: () => ({
    width: (screenInfo && screenInfo.width) || stats.picture.width,
    height: (screenInfo && screenInfo.height) || stats.picture.height,
  }),
  notify: (text) => overlay.showNotice(text),
  toggleOverlay: () => overlay.toggle(),
});

function record(buffer) {
  link.took(buffer.byteLength);
  stats.receivedBytes += buffer.byteLength;
  const r = parseRecord(buffer);
  if (!r) return;
  switch (r.kind) {
    case Kind.video: if (video) video.unit(r.flags, r.timestamp, r.payload, (r.flags & FLAG_KEY_FRAME) !== 0); break;
    case Kind.cursorShape: cursorShape(r.payload); break;
    case Kind.screen: screen(r.payload); break;
    case Kind.cursorPosition: cursorVisible = (r.flags & FLAG_CURSOR_VISIBLE) !== 0; applyCursor(); break;
    case Kind.message: message(r.payload); break;
  }
}

function screen(payload) {
  try {
    screenInfo = JSON.parse(textDecoder.decode(payload));
    stats.screen = { width: screenInfo.width, height: screenInfo.height };
  } catch (_) {
    return;
  }
  // A new stream: its first picture is a key frame with parameter sets of its own.
  if (video) video.reset();
  layout();
}

let cursorStyle = 'default';
let cursorVisible = true;

function cursorShape(payload) {
  if (payload.length < 8) return;
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const width = view.getUint16(0, true), height = view.getUint16(2, true);
  const hotX = view.getUint16(4, true), hotY = view.getUint16(6, true);
  if (!width || !height || payload.length < 8 + width * height * 4) return;
  const image = new ImageData(new Uint8ClampedArray(payload.slice(8, 8 + width * height * 4)), width, height);
  const drawing = document.createElement('canvas');
  drawing.width = width;
  drawing.height = height;
  drawing.getContext('2d').putImageData(image, 0, 0);
  cursorStyle = `url(${drawing.toDataURL('image/png')}) ${hotX} ${hotY}, default`;
  applyCursor();
}

function applyCursor() { canvas.style.cursor = cursorVisible ? cursorStyle : 'none'; }

let hostClipboard = null; // waits for focus: the browser lets only a focused page write

function message(payload) {
  let m;
  try {
    m = JSON.parse(textDecoder.decode(payload));
  } catch (_) {
    return;
  }
  if (!m || typeof m !== 'object') return;
  stats.messages.push(m.t);
  if (stats.messages.length > 200) stats.messages.shift();
  switch (m.t) {
    case 'error': {
      const text = helperError(m.message);
      overlay.showNotice(text);
      if (!shown.painted) shown.helper = { text, tone: 'error' };
      break;
    }
    case 'status': {
      const status = helperStatus(m);
      shown.helper = status.tone === 'ok' ? null : { ...status, lasting: true };
      break;
    }
    case 'stats':
      stats.helper = m;
      shown.lastStatsAt = performance.now();
      break;
    case 'clipboard':
      if (typeof m.text === 'string') {
        hostClipboard = m.text;
        writeClipboard();
      }
      break;
    case 'viewers':
      if (Number.isInteger(m.count) && m.count >= 0) {
        overlay.viewers(m.count, viewerCount);
        viewerCount = m.count;
      }
      break;
    case 'notice':
      if (typeof m.text === 'string') overlay.showServerNotice(m.text);
      break;
    case 'pong':
      if (link.pong(m.c, performance.now()) !== null) stats.rttMs = link.rttMs;
      break;
    case 'rate':
      if (Number.isInteger(m.kbps) && Number.isInteger(m.plan)) stats.rate = { kbps: m.kbps, plan: m.plan };
      break;
  }
  render();
}

function writeClipboard() {
  if (hostClipboard === null || !document.hasFocus() || !navigator.clipboard) return;
  const text = hostClipboard;
  navigator.clipboard.writeText(text).then(() => {
    if (hostClipboard === text) hostClipboard = null;
    stats.clipboardWritten = (stats.clipboardWritten || 0) + 1;
  }, () => { /* not allowed now; tried again on focus */ });
}
addEventListener('focus', writeClipboard);

// Fit the picture to the window, or show it one picture pixel to one screen pixel and let
// the stage scroll.
function layout() {
  // The canvas's own size belongs to the paint worker once it has it.
  const width = stats.picture.width || 1, height = stats.picture.height || 1;
  const actual = stats.layout === 'actual';
  const scale = actual ? 1 / devicePixelRatio : Math.min(innerWidth / width, innerHeight / height);
  stage.classList.toggle('actual', actual);
  canvas.style.width = `${Math.floor(width * scale)}px`;
  canvas.style.height = `${Math.floor(height * scale)}px`;
}
addEventListener('resize', layout);

// The toolbar. Every control hands the keyboard back to the desktop afterwards.
const actions = {
  fullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen();
      return;
    }
    // Keyboard Lock lets Ctrl+W, Ctrl+T, Alt+Tab and Escape reach the desktop while fullscreen.
    document.documentElement.requestFullscreen({ navigationUI: 'hide' }).then(() => {
      if (navigator.keyboard && navigator.keyboard.lock) return navigator.keyboard.lock();
      return undefined;
    }).catch((error) => overlay.showNotice(`Fullscreen was refused: ${error.message}`));
  },
  scale() {
    stats.layout = stats.layout === 'fit' ? 'actual' : 'fit';
    document.getElementById('scale').textContent = stats.layout === 'fit' ? '1:1' : 'Fit';
    layout();
  },
  sas: () => send({ t: 'sas' }),
  super: () => input.tap(['MetaLeft']),
  print: () => input.tap(['PrintScreen']),
};
document.getElementById('toolbar').addEventListener('click', (event) => {
  const button = event.target.closest('button[data-action]');
  if (!button) return;
  actions[button.dataset.action]();
  input.focusSink();
});
document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
  layout();
});

setInterval(() => overlay.tick(screenInfo), 1000);
// The server sets the stream's rate on what pages say they receive and decode.
setInterval(() => {
  if (connection.state !== 'open') return;
  if (send(link.body(stats))) stats.reportsSent++;
  send(link.ping(performance.now()));
}, REPORT_EVERY_MS);
setInterval(render, 250);

// WebCodecs first: without it the stream cannot be shown, and the reason is worth saying.
async function checkDecoder() {
  const hasDecoder = typeof VideoDecoder !== 'undefined';
  let supported = null;
  if (hasDecoder) {
    try {
      supported = (await VideoDecoder.isConfigSupported({ codec: 'avc1.42E01F' })).supported;
    } catch (_) {
      supported = false;
    }
  }
  return decoderProblem({ hasDecoder, secure: window.isSecureContext, supported });
}

layout();
input.focusSink();
Promise.all([checkDecoder(), startWorker(canvas, document.getElementById('paint-worker').textContent)])
  .then(([problem, worker]) => {
    shown.problem = problem;
    stats.decoderProblem = problem;
    render();
    if (problem) {
      if (worker) worker.terminate();
      return;
    }
    video = new Picture(canvas, stats, pictureEvents, worker);
    connection.start();
  });
