// The page's link to vivodo-web, as an explicit state machine. The socket carries records
// in and requests out; when it drops the page asks the server (a plain GET of the page with
// our token) whether it is back, and only then opens a socket again, so a server that
// restarted with another token is told apart from one that is still away.
import { reconnectDelay } from './pacing.js';

// state -> event -> next state; an event a state does not name leaves it as it is.
export const transitions = Object.freeze({
  connecting: { opened: 'open', closed: 'away' },
  open: { closed: 'away' },
  away: { retry: 'probing' },
  probing: { answered: 'connecting', unreachable: 'away', refused: 'refused' },
  refused: {},
});

export function nextState(state, event) {
  const next = transitions[state] && transitions[state][event];
  return next || state;
}

// Where the token lives once read: out of the visible address (history, session restore,
// a shoulder), in this tab's session storage so a reload still gets in.
const TOKEN_KEY = 'vivodo-token';
export function takeToken(location, history, storage) {
  const params = new URLSearchParams(location.search);
  let token = params.get('token');
  if (token) {
    try { storage.setItem(TOKEN_KEY, token); } catch (_) { /* storage refused: this load only */ }
    params.delete('token');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
  } else {
    try { token = storage.getItem(TOKEN_KEY); } catch (_) { token = null; }
  }
  return token || '';
}

export class Connection {
  // handlers: onState(state, detail), onRecord(ArrayBuffer)
  constructor(token, handlers) {
    this.token = token;
    this.handlers = handlers;
    this.state = 'connecting';
    this.socket = null;
    this.attempt = 0;
    this.timer = 0;
    this.retryAt = 0;
    this.closeCode = null;
  }

  start() {
    if (!this.token) {
      this.move('refused', 'no token');
      return;
    }
    this.open();
  }

  send(request) {
    if (this.state !== 'open') return false;
    this.socket.send(typeof request === 'string' ? request : JSON.stringify(request));
    return true;
  }

  move(state, detail) {
    this.state = state;
    this.handlers.onState(state, detail);
  }

  fire(event, detail) {
    const next = nextState(this.state, event);
    if (next !== this.state) this.move(next, detail);
    return next;
  }

  open() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const socket = new WebSocket(`${scheme}://${location.host}/ws?token=${encodeURIComponent(this.token)}`);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      this.fire('opened');
    };
    socket.onmessage = (event) => {
      if (event.data instanceof ArrayBuffer) this.handlers.onRecord(event.data);
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.closeCode = event.code;
      this.fire('closed', event.code);
      this.schedule();
    };
  }

  schedule() {
    const delay = reconnectDelay(this.attempt++);
    this.retryAt = performance.now() + delay;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.probe(), delay);
  }

  // Seconds until the next try while away, for the countdown.
  secondsToRetry() {
    return Math.max(0, Math.ceil((this.retryAt - performance.now()) / 1000));
  }

  async probe() {
    this.fire('retry');
    let status = 0;
    try {
      const reply = await fetch(`/?token=${encodeURIComponent(this.token)}`, { cache: 'no-store' });
      status = reply.status;
    } catch (_) {
      status = 0;
    }
    if (status === 200) {
      if (this.fire('answered') === 'connecting') this.open();
    } else if (status === 403) {
      this.fire('refused', 'token');
    } else {
      this.fire('unreachable');
      this.schedule();
    }
  }
}
