// Records as the server forwards them, one WebSocket message each: a 14-byte header (kind,
// flags, capture time in microseconds, payload length; little-endian) and the payload.
export const Kind = Object.freeze({ video: 1, cursorShape: 2, screen: 3, cursorPosition: 4, message: 5 });
export const FLAG_KEY_FRAME = 1;
export const FLAG_CURSOR_VISIBLE = 1;
export const RECORD_HEADER = 14;

// The record in a message, or null when the message is none: too short, or shorter than the
// length its header names (a cut unit would only make the decoder fail further on).
export function parseRecord(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < RECORD_HEADER) return null;
  const view = new DataView(buffer);
  const length = view.getUint32(10, true);
  if (length > buffer.byteLength - RECORD_HEADER) return null;
  return {
    kind: view.getUint8(0),
    flags: view.getUint8(1),
    timestamp: Number(view.getBigUint64(2, true)),
    payload: new Uint8Array(buffer, RECORD_HEADER, length),
  };
}
