// What the page tells a person: decoder problems, the helper's states in plain English.
import assert from 'node:assert/strict';
import test from 'node:test';

import { decoderProblem, encoderLabel, helperError, helperStatus } from '../../Sources/vivodo-web/Page/words.js';

test('what is missing to decode, and how to get it', () => {
  const cases = [
    ['all there', { hasDecoder: true, secure: true, supported: true }, null],
    ['plain HTTP from afar', { hasDecoder: false, secure: false, supported: null }, /HTTPS.*SSH tunnel/],
    ['secure but no WebCodecs', { hasDecoder: false, secure: true, supported: null }, /no WebCodecs/],
    ['no H.264', { hasDecoder: true, secure: true, supported: false }, /cannot decode H\.264/],
  ];
  for (const [name, input, expected] of cases) {
    const text = decoderProblem(input);
    if (expected === null) assert.equal(text, null, name);
    else assert.match(text, expected, name);
  }
});

test('helper states and errors in plain English', () => {
  const permission = '화면 기록 권한';
  const cases = [
    [helperStatus({ t: 'status', state: 'lost', message: permission, permission: { screenRecording: false } }),
      { tone: 'error', text: /desktop went away/ }],
    [helperStatus({ t: 'status', state: 'ok', locked: true }), { tone: 'waiting', text: /locked/ }],
    [helperStatus({ t: 'status', state: 'ok' }), { tone: 'ok', text: /^connected$/ }],
    [{ text: helperError('Mac에는 Ctrl+Alt+Del이 없어요'), tone: 'x' }, { tone: 'x', text: /Ctrl\+Alt\+Del/ }],
    [{ text: helperError('capture failed'), tone: 'x' }, { tone: 'x', text: /capture failed/ }],
    [{ text: helperError('알 수 없는 오류'), tone: 'x' }, { tone: 'x', text: /^the screen helper reported an error$/ }],
    [{ text: helperError(undefined), tone: 'x' }, { tone: 'x', text: /reported an error/ }],
  ];
  for (const [got, expected] of cases) {
    assert.equal(got.tone, expected.tone, got.text);
    assert.match(got.text, expected.text);
    assert.doesNotMatch(got.text, /[\u3131-\uD79D]/, 'no Korean reaches the page');
  }
  assert.equal(encoderLabel({ encoder: 'Apple VideoToolbox H.264 (소프트웨어)', hardware: false }), 'H.264, software');
});
