// Painting only where a picture changed: the helper's note in front of a unit, and what the
// canvas still owes across pictures that were decoded but not painted.
import assert from 'node:assert/strict';
import test from 'node:test';

import { changeNoteOf } from '../../Sources/vivodo-web/Page/codec.js';
import { Repaint, REPAINT_MOST_PIECES } from '../../Sources/vivodo-web/Page/pacing.js';

// As the helper writes it for (0,0 16x16), (1680,864 160x160), (256,0 1x2): escapes included.
const NOTE = [0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x29, 0x76, 0x69, 0x76, 0x6f, 0x64, 0x6f, 0x2d, 0x63, 0x68,
  0x61, 0x6e, 0x67, 0x65, 0x73, 0x00, 0x01, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x10,
  0x06, 0x90, 0x03, 0x60, 0x00, 0xa0, 0x00, 0xa0, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01, 0x00, 0x02,
  0x80];
const SLICE = [0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x00, 0x00, 0x03, 0x01];

test('the change note in front of a unit is read and its length given', () => {
  const found = changeNoteOf(new Uint8Array([...NOTE, ...SLICE]));
  assert.deepEqual(found.rects, [
    { x: 0, y: 0, width: 16, height: 16 },
    { x: 1680, y: 864, width: 160, height: 160 },
    { x: 256, y: 0, width: 1, height: 2 },
  ]);
  assert.equal(found.length, NOTE.length);
  // Three-byte start codes are start codes too.
  const short = changeNoteOf(new Uint8Array([...NOTE.slice(1), 0x00, 0x00, 0x01, 0x41]));
  assert.equal(short.length, NOTE.length - 1);
  assert.equal(short.rects.length, 3);
});

test('units without a note of ours are left whole', () => {
  const other = NOTE.slice();
  other[10] ^= 1; // another identifier
  const cut = [...NOTE.slice(0, 40), 0x80]; // a count past what it holds
  const cases = [
    ['empty', []],
    ['a slice', SLICE],
    ['a key frame', [0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28]],
    ['another user data SEI', other],
    ['a cut note', cut],
    ['a note of another kind of SEI', [0x00, 0x00, 0x01, 0x06, 0x01, 0x01, 0x00, 0x80]],
  ];
  for (const [name, bytes] of cases) assert.equal(changeNoteOf(new Uint8Array(bytes)), null, name);
});

test('the canvas redraws what changed since its last paint, or everything', () => {
  const a = { x: 0, y: 0, width: 16, height: 16 }, b = { x: 32, y: 32, width: 16, height: 16 };
  const many = Array.from({ length: REPAINT_MOST_PIECES }, (_, i) => ({ x: i * 16, y: 0, width: 16, height: 16 }));
  const cases = [
    // [name, steps: rects, null for "no note", 'all', or a take at that many ms; what each take gives]
    ['a new canvas is drawn whole', [[a], 0], [null]],
    ['then only the changes', [0, [a], 200], [null, [a]]],
    ['pictures decoded but not painted add up', [0, [a], [b], 200], [null, [a, b]]],
    ['one picture without a note makes it whole', [0, [a], null, [b], 200], [null, null]],
    ['a reset or a resize makes it whole', [0, [a], 'all', 200, [b], 400], [null, null, [b]]],
    ['too many pieces make it whole', [0, [a], many, 200], [null, null]],
    ['nothing owed is nothing drawn', [0, 200], [null, []]],
    ['pictures in quick succession (motion) are drawn in pieces', [0, [a], 200, [a], 240, [b], 280, [a], 5000],
      [null, [a], [a], [b], [a]]],
  ];
  for (const [name, steps, expected] of cases) {
    const repaint = new Repaint();
    const taken = [];
    for (const step of steps) {
      if (typeof step === 'number') taken.push(repaint.take(step));
      else if (step === 'all') repaint.all();
      else repaint.add(step);
    }
    assert.deepEqual(taken, expected, name);
  }
});
