// The record header and the codec string: what the page reads off the bytes the server sends.
import assert from 'node:assert/strict';
import test from 'node:test';

import { codecOf } from '../../Sources/vivodo-web/Page/codec.js';
import { parseRecord } from '../../Sources/vivodo-web/Page/record.js';

function record(kind, flags, timestamp, declared, payload) {
  const bytes = new Uint8Array(14 + payload.length);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, kind);
  view.setUint8(1, flags);
  view.setBigUint64(2, BigInt(timestamp), true);
  view.setUint32(10, declared, true);
  bytes.set(payload, 14);
  return bytes.buffer;
}

test('record header', () => {
  const cases = [
    ['video key frame', record(1, 1, 1_700_000_000_123_456, 3, [7, 8, 9]),
      { kind: 1, flags: 1, timestamp: 1_700_000_000_123_456, payload: [7, 8, 9] }],
    ['empty payload', record(5, 0, 0, 0, []), { kind: 5, flags: 0, timestamp: 0, payload: [] }],
    ['trailing bytes past the length stay out', record(3, 0, 5, 2, [1, 2, 3, 4]),
      { kind: 3, flags: 0, timestamp: 5, payload: [1, 2] }],
    ['length past the message', record(1, 0, 5, 4, [1, 2, 3]), null],
    ['length near 4 GiB', record(1, 0, 5, 0xffffffff, [1]), null],
    ['shorter than a header', new ArrayBuffer(13), null],
    ['text, not binary', 'hello', null],
  ];
  for (const [name, input, expected] of cases) {
    const got = parseRecord(input);
    if (got) got.payload = [...got.payload];
    assert.deepEqual(got, expected, name);
  }
});

test('codec string from the sequence parameter set', () => {
  const sps = [0x67, 0x64, 0x00, 0x28, 0xac];
  const cases = [
    ['four-byte start code', [0, 0, 0, 1, ...sps], 'avc1.640028'],
    ['three-byte start code', [0, 0, 1, ...sps], 'avc1.640028'],
    ['after a delimiter unit', [0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f], 'avc1.42C01F'],
    ['other reference bits', [0, 0, 1, 0x27, 0x4d, 0x40, 0x33], 'avc1.4D4033'],
    ['cut inside the profile', [0, 0, 1, 0x67, 0x64, 0x00], null],
    ['no sequence parameter set', [0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00], null],
    ['empty', [], null],
  ];
  for (const [name, unit, expected] of cases) assert.equal(codecOf(Uint8Array.from(unit)), expected, name);
});
