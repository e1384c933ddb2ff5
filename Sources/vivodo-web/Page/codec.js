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
