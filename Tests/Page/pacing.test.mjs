// The page's small policies: wheel notches, key-frame asks, a stalled stream, reconnecting.
import assert from 'node:assert/strict';
import test from 'node:test';

import { nextState, takeToken, transitions } from '../../Sources/vivodo-web/Page/connection.js';
import { paintAtOnce, reconnectDelay, streamStalled, Throttle, WheelAccumulator, worthPainting } from '../../Sources/vivodo-web/Page/pacing.js';

test('wheel deltas become whole units, the rest carried over', () => {
  const cases = [
    // [name, events as [dx, dy, mode], what is sent for each]
    ['one pixel notch', [[0, 100, 0]], [{ dx: 0, dy: 120 }]],
    ['a line is a third of a notch', [[0, 3, 1]], [{ dx: 0, dy: 120 }]],
    ['a page is the window height', [[0, 1, 2]], [{ dx: 0, dy: 600 }]],
    ['slow trackpad adds up', [[0, 0.4, 0], [0, 0.4, 0], [0, 0.4, 0]], [null, null, { dx: 0, dy: 1 }]],
    ['back and forth cancel', [[0, 0.5, 0], [0, -0.5, 0]], [null, null]],
    ['sideways and negative', [[-10, 0, 0]], [{ dx: -12, dy: 0 }]],
    ['unknown mode sends nothing', [[0, 100, 7]], [null]],
    ['not a number sends nothing, later deltas still count', [[0, NaN, 0], [0, 100, 0]], [null, { dx: 0, dy: 120 }]],
  ];
  for (const [name, events, sent] of cases) {
    const wheel = new WheelAccumulator();
    assert.deepEqual(events.map(([dx, dy, mode]) => wheel.add(dx, dy, mode, 500)), sent, name);
  }
});

test('key-frame asks at most once a second', () => {
  const throttle = new Throttle(1000);
  const times = [0, 10, 999, 1000, 1500, 2000, 5000];
  assert.deepEqual(times.map((t) => throttle.take(t)), [true, false, false, true, false, true, true]);
});

test('a stream counts as stalled three seconds after its last statistics', () => {
  const cases = [
    ['no statistics yet', null, 100_000, false],
    ['just arrived', 1000, 1000, false],
    ['a second late', 1000, 3999, false],
    ['three seconds', 1000, 4000, true],
    ['long gone', 1000, 60_000, true],
  ];
  for (const [name, last, now, stalled] of cases) assert.equal(streamStalled(last, now), stalled, name);
});

test('only pictures that are not already stale are painted', () => {
  const cases = [
    // [name, picture, newest submitted, units queued, painted]
    ['the newest', 10, 10, 0, true],
    ['the newest, whatever is queued', 10, 10, 5, true],
    ['one behind, nothing queued', 9, 10, 0, true],
    ['one behind, one queued', 9, 10, 1, true],
    ['behind with two queued', 8, 10, 2, false],
    ['far behind', 3, 10, 7, false],
  ];
  for (const [name, picture, newest, queued, painted] of cases)
    assert.equal(worthPainting(picture, newest, queued), painted, name);
});

test('a decoded picture is painted at once unless the canvas was drawn within the frame', () => {
  const cases = [
    // [name, last paint ms, now ms, at once]
    ['nothing painted yet', null, 5, true],
    ['a still screen changes', 1000, 5000, true],
    ['a frame after the last', 1000, 1016, true],
    ['within the frame: wait for the animation frame', 1000, 1015, false],
    ['just painted', 1000, 1000, false],
  ];
  for (const [name, last, now, atOnce] of cases) assert.equal(paintAtOnce(last, now), atOnce, name);
});

test('reconnect waits grow quickly and stay short', () => {
  assert.deepEqual([0, 1, 2, 3, 10].map(reconnectDelay), [500, 1000, 2000, 2000, 2000]);
});

test('connection states', () => {
  const cases = [
    ['connecting', 'opened', 'open'],
    ['connecting', 'closed', 'away'],
    ['open', 'closed', 'away'],
    ['open', 'opened', 'open'],
    ['away', 'retry', 'probing'],
    ['away', 'opened', 'away'],
    ['probing', 'answered', 'connecting'],
    ['probing', 'unreachable', 'away'],
    ['probing', 'refused', 'refused'],
    ['refused', 'retry', 'refused'],
    ['refused', 'answered', 'refused'],
  ];
  for (const [state, event, next] of cases) assert.equal(nextState(state, event), next, `${state} + ${event}`);
  // Every state can be left except the one that needs a person.
  for (const [state, events] of Object.entries(transitions))
    assert.equal(Object.keys(events).length === 0, state === 'refused', state);
});

test('the token leaves the address and stays for reloads', () => {
  const storage = new Map();
  const store = { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) };
  const cases = [
    // [name, search, hash, token expected, address after (null: untouched)]
    ['first load', '?token=abc', '', 'abc', '/'],
    ['reload takes it from storage', '', '', 'abc', null],
    ['other parameters stay', '?x=1&token=def&y=2', '#h', 'def', '/?x=1&y=2#h'],
    ['a newer token wins', '?token=ghi', '', 'ghi', '/'],
    ['reload after that', '', '', 'ghi', null],
  ];
  for (const [name, search, hash, token, address] of cases) {
    let replaced = null;
    const history = { replaceState: (_s, _t, url) => { replaced = url; } };
    assert.equal(takeToken({ search, hash, pathname: '/' }, history, store), token, name);
    assert.equal(replaced, address, name);
  }
  const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
  assert.equal(takeToken({ search: '', hash: '', pathname: '/' }, { replaceState() {} }, refusing), '');
  assert.equal(takeToken({ search: '?token=t', hash: '', pathname: '/' }, { replaceState() {} }, refusing), 't');
});
