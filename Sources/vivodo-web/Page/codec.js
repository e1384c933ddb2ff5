// The WebCodecs codec string of an Annex B access unit, read off its sequence parameter set:
// profile, constraint flags and level, as "avc1.PPCCLL". Null when the unit carries no SPS.
export function codecOf(unit) {
  for (let i = 0; i + 3 < unit.length; i++) {
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1 && (unit[i + 3] & 0x1f) === 7) {
      if (i + 6 >= unit.length) return null;
      const hex = (b) => b.toString(16).padStart(2, '0').toUpperCase();
      return `avc1.${hex(unit[i + 4])}${hex(unit[i + 5])}${hex(unit[i + 6])}`;
    }
  }
  return null;
}

// The helper puts a note of where a picture changed in front of its unit, as an SEI of the
// "user data unregistered" kind: its 16-byte identifier, a count, then x, y, width, height
// of each rectangle as big-endian 16-bit numbers. { rects, length } when the unit begins with
// one (length: the bytes the note takes, which the decoder need not see), else null.
const CHANGE_NOTE_ID = [0x76, 0x69, 0x76, 0x6f, 0x64, 0x6f, 0x2d, 0x63, 0x68, 0x61, 0x6e, 0x67, 0x65, 0x73, 0x00, 0x01];
export function changeNoteOf(unit) {
  let at;
  if (unit.length > 4 && unit[0] === 0 && unit[1] === 0 && unit[2] === 0 && unit[3] === 1) at = 4;
  else if (unit.length > 3 && unit[0] === 0 && unit[1] === 0 && unit[2] === 1) at = 3;
  else return null;
  if (unit[at] !== 0x06) return null;
  let end = unit.length;
  for (let i = at + 1; i + 2 < unit.length; i++) {
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1) {
      end = i > at + 1 && unit[i - 1] === 0 ? i - 1 : i;
      break;
    }
  }
  const raw = [];
  let zeros = 0;
  for (let i = at + 1; i < end; i++) {
    if (zeros === 2 && unit[i] === 3) { zeros = 0; continue; } // an escape
    raw.push(unit[i]);
    zeros = unit[i] === 0 ? zeros + 1 : 0;
  }
  const size = raw[1];
  if (raw.length < 2 + 17 || raw[0] !== 5 || raw.length < 2 + size) return null;
  if (CHANGE_NOTE_ID.some((byte, i) => raw[2 + i] !== byte)) return null;
  const count = raw[18];
  if (size !== 17 + count * 8) return null;
  const rects = [];
  for (let i = 0, p = 19; i < count; i++, p += 8) {
    const get = (k) => (raw[p + k] << 8) | raw[p + k + 1];
    rects.push({ x: get(0), y: get(2), width: get(4), height: get(6) });
  }
  return { rects, length: end };
}
