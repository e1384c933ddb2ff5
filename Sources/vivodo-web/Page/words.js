// What the page says, in plain English. The helper's own texts (written for the Mac
// application that also runs it) stay as they are on its wire; the page maps the ones it
// knows and falls back to a plain sentence for the rest.

const helperErrors = new Map([
  ['Mac에는 Ctrl+Alt+Del이 없어요', 'this desktop does not take Ctrl+Alt+Del'],
  ['그 Mac에서 손쉬운 사용 권한을 허락해야 마우스·키 입력이 들어가요', 'the desktop does not accept our mouse and keys'],
  ['모니터를 찾지 못했어요', 'no monitor was found on the desktop'],
  ['H.264 부호화기를 만들지 못했어요', 'the video encoder could not be started'],
  ['이 Mac은 하드웨어 H.264 부호화기를 쓰지 못해 소프트웨어로 부호화해요', 'encoding in software (no hardware encoder)'],
]);

const printable = (text) => /^[\x20-\x7e]+$/.test(text);

export function helperError(text) {
  const known = helperErrors.get(text);
  if (known) return known;
  return typeof text === 'string' && printable(text) ? `the screen helper says: ${text}`
                                                     : 'the screen helper reported an error';
}

// A status message from the helper as { text, tone } for the state line.
export function helperStatus(message) {
  if (message.state === 'lost') {
    const permission = message.permission || {};
    if (permission.screenRecording === false)
      return { text: 'the desktop went away: no picture can be captured; waiting for it to come back', tone: 'error' };
    return { text: 'the desktop went away; waiting for it to come back', tone: 'error' };
  }
  if (message.locked) return { text: 'the desktop is locked', tone: 'waiting' };
  return { text: 'connected', tone: 'ok' };
}

// "H.264 in software" rather than the encoder's own name, which the helper writes for a Mac.
export function encoderLabel(screen) {
  if (!screen || typeof screen.encoder !== 'string') return '';
  return screen.hardware ? 'H.264, hardware' : 'H.264, software';
}

const HOW_TO_GET_IT = 'open the page over HTTPS, or from this machine (http://127.0.0.1), ' +
  'or through an SSH tunnel to the server\'s loopback address (ssh -L PORT:127.0.0.1:PORT)';

// Why the page cannot decode the stream, or null when it can. `secure` is the page's
// isSecureContext: WebCodecs exists only there (HTTPS or a loopback address).
export function decoderProblem({ hasDecoder, secure, supported }) {
  if (!hasDecoder && !secure)
    return `this browser decodes video only on a secure page; ${HOW_TO_GET_IT}`;
  if (!hasDecoder) return 'this browser has no WebCodecs video decoder: use a current Chromium, Chrome, Edge, Firefox or Safari';
  if (supported === false) return 'this browser cannot decode H.264 video: install its H.264 codec (Chromium: the full codecs package), or use another browser';
  return null;
}

// The state line for the connection's states.
export function connectionText(state, detail, secondsToRetry) {
  switch (state) {
    case 'connecting': return { text: 'connecting', tone: 'waiting' };
    case 'open': return { text: 'waiting for the picture', tone: 'waiting' };
    case 'away': return { text: `vivodo-web is away; trying again in ${secondsToRetry} s`, tone: 'error' };
    case 'probing': return { text: 'vivodo-web is away; trying again now', tone: 'error' };
    case 'refused':
      return detail === 'no token'
        ? { text: 'this address has no access token: open the address vivodo-web printed', tone: 'error' }
        : { text: 'vivodo-web no longer takes this page\'s token (restarted?): open the address it printed', tone: 'error' };
    default: return { text: state, tone: '' };
  }
}
