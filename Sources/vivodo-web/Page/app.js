'use strict';
// The browser end of vivodo-web: records in (one WebSocket message each), requests out.
(() => {
  const KIND_VIDEO = 1, KIND_CURSOR_SHAPE = 2, KIND_SCREEN = 3, KIND_CURSOR_POSITION = 4, KIND_MESSAGE = 5;
  const FLAG_KEY = 1, FLAG_VISIBLE = 1;
  const HEADER = 14;
  const MESSAGE_LIMIT = 64 * 1024; // what the server accepts from a page
  const DECODE_BACKLOG = 10; // units waiting in the decoder: about a third of a second

  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d', { alpha: false });
  const sink = document.getElementById('sink');
  const statusBox = document.getElementById('status');
  const stateLine = document.getElementById('state');
  const figuresLine = document.getElementById('figures');
  const notice = document.getElementById('notice');

  // Read by people through the overlay and by the tests through the DevTools protocol.
  const stats = {
    state: 'connecting', codec: null, framesDecoded: 0, framesPainted: 0, keyFrames: 0, videoRecords: 0,
    videoBytes: 0, decodeErrors: 0, lastDecodeError: null, keyFrameAsks: 0, configures: 0,
    latencyUs: [], decodeUs: [], drawUs: [], messages: [], clipboardRefused: 0, closeCode: null,
  };
  window.vivodoStats = stats;

  const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;
  const textEncoder = new TextEncoder(), textDecoder = new TextDecoder();

  // --- connection -------------------------------------------------------------------

  const token = new URLSearchParams(location.search).get('token') || '';
  const socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
  socket.binaryType = 'arraybuffer';

  function send(request) {
    if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(request));
  }

  socket.onopen = () => setState('waiting for the picture', 'waiting');
  socket.onclose = (event) => {
    stats.closeCode = event.code;
    setState(event.code === 1009 ? 'disconnected: a message was too large'
                                 : 'disconnected; reload the page after restarting vivodo-web', 'error');
    releaseHeld();
  };
  socket.onmessage = (event) => {
    if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < HEADER) return;
    const view = new DataView(event.data);
    const kind = view.getUint8(0), flags = view.getUint8(1);
    const timestamp = Number(view.getBigUint64(2, true));
    const length = view.getUint32(10, true);
    const payload = new Uint8Array(event.data, HEADER, Math.min(length, event.data.byteLength - HEADER));
    switch (kind) {
      case KIND_VIDEO: onVideo(flags, timestamp, payload); break;
      case KIND_CURSOR_SHAPE: onCursorShape(payload); break;
      case KIND_SCREEN: onScreen(payload); break;
      case KIND_CURSOR_POSITION: onCursorPosition(flags); break;
      case KIND_MESSAGE: onMessage(payload); break;
    }
  };

  // --- video ------------------------------------------------------------------------

  let screenInfo = null;
  let decoder = null, decoderCodec = null;
  let waitingForKey = true;
  let lastKeyAsk = 0;
  let sequence = 0;
  const inFlight = new Map(); // chunk number -> { timestamp, decodeStart }

  function askKeyFrame() {
    const now = performance.now();
    if (now - lastKeyAsk < 1000) return;
    lastKeyAsk = now;
    stats.keyFrameAsks++;
    send({ t: 'keyframe' });
  }

  // The codec string comes from the sequence parameter set: profile, constraint flags, level.
  function codecOf(unit) {
    for (let i = 0; i + 4 < unit.length; i++) {
      if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1 && (unit[i + 3] & 0x1f) === 7) {
        if (i + 6 >= unit.length) return null;
        const hex = (b) => b.toString(16).padStart(2, '0').toUpperCase();
        return `avc1.${hex(unit[i + 4])}${hex(unit[i + 5])}${hex(unit[i + 6])}`;
      }
    }
    return null;
  }

  function resetDecoder() {
    if (decoder && decoder.state !== 'closed') {
      try { decoder.close(); } catch (_) { /* already closed by an error */ }
    }
    decoder = null;
    decoderCodec = null;
    inFlight.clear();
    waitingForKey = true;
  }

  function makeDecoder(codec) {
    resetDecoder();
    decoder = new VideoDecoder({
      output: paint,
      error: (error) => {
        stats.decodeErrors++;
        stats.lastDecodeError = String(error && error.message || error);
        // Start over from the next key frame, and ask for one rather than wait for it.
        resetDecoder();
        askKeyFrame();
      },
    });
    // Annex B input: no description, the parameter sets travel in the stream.
    decoder.configure({ codec, optimizeForLatency: true });
    decoderCodec = codec;
    stats.codec = codec;
    stats.configures++;
  }

  function onVideo(flags, timestamp, unit) {
    stats.videoRecords++;
    stats.videoBytes += unit.length;
    const key = (flags & FLAG_KEY) !== 0;
    if (key) {
      stats.keyFrames++;
      const codec = codecOf(unit);
      if (codec && (!decoder || decoder.state === 'closed' || codec !== decoderCodec)) makeDecoder(codec);
      if (decoder) waitingForKey = false;
    }
    if (!key && decoder && decoder.decodeQueueSize > DECODE_BACKLOG) {
      // The decoder cannot keep up: skip to a fresh key frame rather than fall further behind.
      stats.decoderBehind = (stats.decoderBehind || 0) + 1;
      waitingForKey = true;
    }
    if (waitingForKey || !decoder) {
      // A decoder refuses a delta unit until it has seen a key frame.
      askKeyFrame();
      return;
    }
    const number = ++sequence;
    inFlight.set(number, { timestamp, decodeStart: nowUs() });
    try {
      decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: number, data: unit }));
    } catch (error) {
      stats.decodeErrors++;
      stats.lastDecodeError = String(error && error.message || error);
      resetDecoder();
      askKeyFrame();
    }
  }

  // The newest decoded picture waits here for the next animation frame; an older one that
  // was never shown is let go, so a slow paint costs frames, not latency.
  let pending = null, paintScheduled = false;

  function paint(frame) {
    stats.framesDecoded++;
    const info = inFlight.get(frame.timestamp);
    inFlight.delete(frame.timestamp);
    if (info) remember(stats.decodeUs, nowUs() - info.decodeStart);
    if (pending) {
      pending.frame.close();
      stats.framesSkipped = (stats.framesSkipped || 0) + 1;
    }
    pending = { frame, timestamp: info ? info.timestamp : null };
    if (!paintScheduled) {
      paintScheduled = true;
      requestAnimationFrame(show);
    }
  }

  function show() {
    paintScheduled = false;
    if (!pending) return;
    const { frame, timestamp } = pending;
    pending = null;
    if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
      canvas.width = frame.displayWidth;
      canvas.height = frame.displayHeight;
      layout();
    }
    const drawStart = nowUs();
    context.drawImage(frame, 0, 0, canvas.width, canvas.height);
    frame.close();
    painted(drawStart, timestamp);
  }

  function painted(drawStart, timestamp) {
    const now = nowUs();
    remember(stats.drawUs, now - drawStart);
    stats.framesPainted++;
    if (timestamp !== null) remember(stats.latencyUs, now - timestamp);
    if (stats.state.startsWith('waiting')) setState('connected', 'ok');
  }

  function remember(list, value) {
    list.push(value);
    if (list.length > 20000) list.splice(0, list.length - 10000);
  }

  // --- screen, cursor, messages -----------------------------------------------------

  function onScreen(payload) {
    try {
      screenInfo = JSON.parse(textDecoder.decode(payload));
      stats.screen = { width: screenInfo.width, height: screenInfo.height };
    } catch (_) {
      return;
    }
    // A new stream: its first picture is a key frame with parameter sets of its own.
    resetDecoder();
    layout();
  }

  let cursorStyle = 'default';
  let cursorVisible = true;

  function onCursorShape(payload) {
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

  function onCursorPosition(flags) {
    cursorVisible = (flags & FLAG_VISIBLE) !== 0;
    applyCursor();
  }

  function applyCursor() { canvas.style.cursor = cursorVisible ? cursorStyle : 'none'; }

  let hostClipboard = null; // waits for focus: the browser lets only a focused page write

  function onMessage(payload) {
    let message;
    try {
      message = JSON.parse(textDecoder.decode(payload));
    } catch (_) {
      return;
    }
    stats.messages.push(message.t);
    if (stats.messages.length > 200) stats.messages.shift();
    switch (message.t) {
      case 'error':
        setState(`helper: ${message.message}`, 'error');
        break;
      case 'status':
        if (message.state === 'lost') setState(`no picture: ${message.message || 'lost'}`, 'error');
        else if (message.locked) setState('the screen is locked', 'waiting');
        else setState('connected', 'ok');
        break;
      case 'stats':
        stats.helper = message;
        break;
      case 'clipboard':
        if (typeof message.text === 'string') {
          hostClipboard = message.text;
          writeClipboard();
        }
        break;
    }
  }

  function writeClipboard() {
    if (hostClipboard === null || !document.hasFocus() || !navigator.clipboard) return;
    const text = hostClipboard;
    navigator.clipboard.writeText(text).then(() => {
      if (hostClipboard === text) hostClipboard = null;
      stats.clipboardWritten = (stats.clipboardWritten || 0) + 1;
    }, () => { /* not allowed now; tried again on focus */ });
  }

  // --- layout and pointer -----------------------------------------------------------

  function layout() {
    const width = canvas.width || 1, height = canvas.height || 1;
    const scale = Math.min(innerWidth / width, innerHeight / height);
    canvas.style.width = `${Math.floor(width * scale)}px`;
    canvas.style.height = `${Math.floor(height * scale)}px`;
  }
  addEventListener('resize', layout);

  // Pointer positions are in the display's pixels, which the screen record names.
  function hostPoint(event) {
    const rect = canvas.getBoundingClientRect();
    const width = (screenInfo && screenInfo.width) || canvas.width;
    const height = (screenInfo && screenInfo.height) || canvas.height;
    const clamp = (v, high) => Math.max(0, Math.min(high - 1, Math.floor(v)));
    return {
      x: clamp((event.clientX - rect.left) / rect.width * width, width),
      y: clamp((event.clientY - rect.top) / rect.height * height, height),
    };
  }

  const heldButtons = new Set();
  const heldKeys = new Set();

  canvas.addEventListener('mousemove', (event) => {
    const { x, y } = hostPoint(event);
    send({ t: 'move', x, y });
  });
  canvas.addEventListener('mousedown', (event) => {
    event.preventDefault();
    sink.focus({ preventScroll: true });
    if (event.button < 0 || event.button > 4) return;
    const { x, y } = hostPoint(event);
    heldButtons.add(event.button);
    send({ t: 'button', button: event.button, down: true, x, y });
  });
  addEventListener('mouseup', (event) => {
    if (!heldButtons.delete(event.button)) return;
    event.preventDefault(); // the back and forward buttons would leave the page
    send({ t: 'button', button: event.button, down: false });
  });
  canvas.addEventListener('contextmenu', (event) => event.preventDefault());
  canvas.addEventListener('auxclick', (event) => event.preventDefault());

  // The helper counts wheel deltas in notches of 120 for 100 pixels; pixel deltas keep their
  // distance, a line is a third of a notch, a page is the window's height.
  let wheelRestX = 0, wheelRestY = 0;
  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    const unit = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? innerHeight * 1.2 : 1.2;
    wheelRestX += event.deltaX * unit;
    wheelRestY += event.deltaY * unit;
    const dx = Math.trunc(wheelRestX), dy = Math.trunc(wheelRestY);
    if (!dx && !dy) return;
    wheelRestX -= dx;
    wheelRestY -= dy;
    send({ t: 'wheel', dx, dy });
  }, { passive: false });

  // --- keyboard, text, clipboard ----------------------------------------------------

  let pasteKey = null, pasteTimer = 0;

  function flushPasteKey() {
    clearTimeout(pasteTimer);
    if (pasteKey) send({ t: 'kbd', code: pasteKey, down: true });
    pasteKey = null;
  }

  function toggleOverlay() { statusBox.classList.toggle('hidden'); }

  sink.addEventListener('keydown', (event) => {
    if (event.isComposing || event.keyCode === 229) return; // the input method has it
    if (event.ctrlKey && event.altKey && event.code === 'KeyS') {
      event.preventDefault();
      if (!event.repeat) toggleOverlay();
      return;
    }
    if (!event.code || event.code === 'Unidentified') return; // its text arrives as input
    if ((event.ctrlKey || event.metaKey) && event.code === 'KeyV' && !event.repeat) {
      // Let the browser paste first, so the host has our text before it sees the keys.
      pasteKey = event.code;
      heldKeys.add(event.code);
      pasteTimer = setTimeout(flushPasteKey, 200);
      return;
    }
    event.preventDefault();
    heldKeys.add(event.code);
    send({ t: 'kbd', code: event.code, down: true });
  });
  sink.addEventListener('keyup', (event) => {
    if (!heldKeys.delete(event.code)) return;
    event.preventDefault();
    if (pasteKey === event.code) flushPasteKey();
    send({ t: 'kbd', code: event.code, down: false });
  });
  // Text no key of ours produced: a virtual keyboard, dictation, an emoji picker.
  sink.addEventListener('input', (event) => {
    if (event.isComposing) return;
    if (event.inputType === 'insertText' && event.data) send({ t: 'text', text: event.data });
    sink.value = '';
  });
  sink.addEventListener('compositionend', (event) => {
    if (event.data) send({ t: 'text', text: event.data });
    sink.value = '';
  });

  document.addEventListener('paste', (event) => {
    event.preventDefault();
    const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
    if (text) {
      const request = JSON.stringify({ t: 'clipboard', text });
      if (textEncoder.encode(request).length > MESSAGE_LIMIT) {
        stats.clipboardRefused++;
        showNotice('The clipboard text is too large to send (at most 64 KiB).');
      } else if (socket.readyState === WebSocket.OPEN) {
        socket.send(request);
      }
    }
    flushPasteKey();
  });

  function releaseHeld() {
    send({ t: 'releaseAll' });
    heldKeys.clear();
    heldButtons.clear();
    pasteKey = null;
  }
  addEventListener('blur', releaseHeld);
  document.addEventListener('visibilitychange', () => { if (document.hidden) releaseHeld(); });
  addEventListener('focus', writeClipboard);
  canvas.addEventListener('mouseenter', () => sink.focus({ preventScroll: true }));

  let noticeTimer = 0;
  function showNotice(text) {
    notice.textContent = text;
    notice.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { notice.hidden = true; }, 4000);
  }

  // --- overlay ----------------------------------------------------------------------

  function setState(text, tone) {
    stats.state = text;
    stateLine.textContent = text;
    stateLine.className = tone || '';
  }

  function median(values) {
    if (!values.length) return null;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  }

  let lastPainted = 0, lastBytes = 0, lastDecode = 0, lastLatency = 0;
  setInterval(() => {
    const fps = stats.framesPainted - lastPainted;
    const kbps = Math.round((stats.videoBytes - lastBytes) * 8 / 1000);
    const decode = median(stats.decodeUs.slice(lastDecode));
    const latency = median(stats.latencyUs.slice(lastLatency));
    lastPainted = stats.framesPainted;
    lastBytes = stats.videoBytes;
    lastDecode = stats.decodeUs.length;
    lastLatency = stats.latencyUs.length;
    const ms = (us) => (us === null ? '–' : `${(us / 1000).toFixed(1)} ms`);
    figuresLine.textContent = `${fps} fps  ${kbps} kbit/s\ndecode ${ms(decode)}\nlatency ${ms(latency)}` +
      (screenInfo ? `\n${screenInfo.videoWidth}×${screenInfo.videoHeight} ${screenInfo.encoder || ''}` : '');
  }, 1000);

  if (typeof VideoDecoder === 'undefined') setState('this browser has no WebCodecs video decoder', 'error');
  layout();
  sink.focus({ preventScroll: true });
})();
