// Mouse, wheel, keys, text and the clipboard from the page to the desktop. Moves are kept
// to one per animation frame (the newest position), so a fast mouse cannot queue up in front
// of keys and clicks; anything else sends the waiting move first, so order is kept.
import { WheelAccumulator } from './pacing.js';

const MESSAGE_LIMIT = 64 * 1024; // what the server accepts from a page

// The helper names keys as a Mac keyboard has them; where a PC key has no Mac name, the Mac
// key in its place stands for it (F13 sits where Print Screen does, and reaches the desktop
// as Print).
const MAC_KEY_IN_PLACE = { PrintScreen: 'F13' };
export function keyAtItsPlace(code) {
  return MAC_KEY_IN_PLACE[code] ?? code;
}

export class InputCapture {
  // send(request) -> bool; hostSize() -> {width, height}; notify(text); toggleOverlay()
  constructor({ canvas, sink, composition, send, hostSize, notify, toggleOverlay, stats }) {
    Object.assign(this, { canvas, sink, composition, send, hostSize, notify, toggleOverlay, stats });
    this.heldButtons = new Set();
    this.heldKeys = new Set();
    this.move = null;
    this.moveScheduled = false;
    this.wheel = new WheelAccumulator();
    this.pasteKey = null;
    this.pasteTimer = 0;
    this.listen();
  }

  // Pointer positions are in the display's pixels, which the screen record names.
  hostPoint(event) {
    const rect = this.canvas.getBoundingClientRect();
    const { width, height } = this.hostSize();
    const clamp = (v, high) => Math.max(0, Math.min(high - 1, Math.floor(v)));
    return {
      x: clamp((event.clientX - rect.left) / rect.width * width, width),
      y: clamp((event.clientY - rect.top) / rect.height * height, height),
    };
  }

  flushMove() {
    if (!this.move) return;
    const { x, y } = this.move;
    this.move = null;
    this.send({ t: 'move', x, y });
  }

  sendInOrder(request) {
    this.flushMove();
    return this.send(request);
  }

  focusSink() { this.sink.focus({ preventScroll: true }); }

  listen() {
    const { canvas, sink } = this;
    canvas.addEventListener('mousemove', (event) => {
      this.move = this.hostPoint(event);
      this.stats.movesSeen = (this.stats.movesSeen || 0) + 1;
      if (this.moveScheduled) return;
      this.moveScheduled = true;
      requestAnimationFrame(() => {
        this.moveScheduled = false;
        this.flushMove();
      });
    });
    canvas.addEventListener('mousedown', (event) => {
      if (event.button < 0 || event.button > 4) return;
      const { x, y } = this.hostPoint(event);
      this.heldButtons.add(event.button);
      this.sendInOrder({ t: 'button', button: event.button, down: true, x, y });
    });
    // A click anywhere but a control (the bars around the picture included) keeps the keys
    // going to the desktop.
    document.addEventListener('mousedown', (event) => {
      if (event.target.closest && event.target.closest('button, select, input, a')) return;
      event.preventDefault();
      this.focusSink();
    });
    addEventListener('mouseup', (event) => {
      if (!this.heldButtons.delete(event.button)) return;
      event.preventDefault(); // the back and forward buttons would leave the page
      this.sendInOrder({ t: 'button', button: event.button, down: false });
    });
    canvas.addEventListener('contextmenu', (event) => event.preventDefault());
    canvas.addEventListener('auxclick', (event) => event.preventDefault());
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      const delta = this.wheel.add(event.deltaX, event.deltaY, event.deltaMode, innerHeight);
      if (delta) this.sendInOrder({ t: 'wheel', dx: delta.dx, dy: delta.dy });
    }, { passive: false });

    sink.addEventListener('keydown', (event) => this.keyDown(event));
    sink.addEventListener('keyup', (event) => {
      if (!this.heldKeys.delete(event.code)) {
        // Some systems keep Print Screen's key-down to themselves and pass on only its key-up.
        if (event.code === 'PrintScreen') {
          event.preventDefault();
          this.tap(['PrintScreen']);
        }
        return;
      }
      event.preventDefault();
      if (this.pasteKey === event.code) this.flushPasteKey();
      this.sendInOrder({ t: 'kbd', code: keyAtItsPlace(event.code), down: false });
    });
    // Text no key of ours produced: a virtual keyboard, dictation, an emoji picker.
    sink.addEventListener('input', (event) => {
      if (event.isComposing) return;
      if (event.inputType === 'insertText' && event.data) this.sendInOrder({ t: 'text', text: event.data });
      sink.value = '';
    });
    // What the input method is composing is shown over the page until it is committed.
    sink.addEventListener('compositionupdate', (event) => this.showComposition(event.data || ''));
    sink.addEventListener('compositionend', (event) => {
      this.showComposition('');
      if (event.data) this.sendInOrder({ t: 'text', text: event.data });
      sink.value = '';
    });
    document.addEventListener('paste', (event) => this.paste(event));
    addEventListener('blur', () => this.releaseHeld());
    document.addEventListener('visibilitychange', () => { if (document.hidden) this.releaseHeld(); });
    canvas.addEventListener('mouseenter', () => this.focusSink());
  }

  showComposition(text) {
    this.composition.textContent = text;
    this.composition.hidden = !text;
  }

  keyDown(event) {
    if (event.isComposing || event.keyCode === 229) return; // the input method has it
    if (event.ctrlKey && event.altKey && event.code === 'KeyS') {
      event.preventDefault();
      if (!event.repeat) this.toggleOverlay();
      return;
    }
    if (!event.code || event.code === 'Unidentified') return; // its text arrives as input
    if ((event.ctrlKey || event.metaKey) && event.code === 'KeyV' && !event.repeat) {
      // Let the browser paste first, so the host has our text before it sees the keys.
      this.pasteKey = event.code;
      this.heldKeys.add(event.code);
      this.pasteTimer = setTimeout(() => this.flushPasteKey(), 200);
      return;
    }
    event.preventDefault();
    this.heldKeys.add(event.code);
    this.sendInOrder({ t: 'kbd', code: keyAtItsPlace(event.code), down: true });
  }

  flushPasteKey() {
    clearTimeout(this.pasteTimer);
    if (this.pasteKey) this.sendInOrder({ t: 'kbd', code: this.pasteKey, down: true });
    this.pasteKey = null;
  }

  paste(event) {
    event.preventDefault();
    const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
    if (text) {
      const request = JSON.stringify({ t: 'clipboard', text });
      if (new TextEncoder().encode(request).length > MESSAGE_LIMIT) {
        this.stats.clipboardRefused++;
        this.notify('The clipboard text is too large to send (at most 64 KiB).');
      } else {
        this.sendInOrder(request);
      }
    }
    this.flushPasteKey();
  }

  // A key pressed and let go on the desktop, for the toolbar's special keys.
  tap(codes) {
    for (const code of codes) this.sendInOrder({ t: 'kbd', code: keyAtItsPlace(code), down: true });
    for (const code of [...codes].reverse()) this.sendInOrder({ t: 'kbd', code: keyAtItsPlace(code), down: false });
  }

  releaseHeld() {
    this.move = null;
    this.send({ t: 'releaseAll' });
    this.heldKeys.clear();
    this.heldButtons.clear();
    this.pasteKey = null;
  }
}
