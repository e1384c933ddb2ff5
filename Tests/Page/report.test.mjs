// The page's report on its end of the link: timed pings, counts per connection, the figures line.
import assert from 'node:assert/strict';
import test from 'node:test';

import { LinkReport, linkLine } from '../../Sources/vivodo-web/Page/report.js';

test('a ping is timed by its own answer; stray, repeated and forgotten answers time nothing', () => {
  const link = new LinkReport();
  const first = link.ping(1000);
  const second = link.ping(2000);
  assert.deepEqual([first.t, second.t], ['ping', 'ping']);
  assert.notEqual(first.c, second.c);
  assert.equal(link.pong(second.c, 2040.4), 40);
  assert.equal(link.pong(second.c, 2100), null, 'answered already');
  assert.equal(link.pong('elsewhere', 2100), null, 'not ours');
  assert.equal(link.pong(first.c, 3250), 2250, 'late, still timed');
  assert.equal(link.rttMs, 2250);

  // Answers that never come are let go of, so a page left open for days keeps no list.
  const lost = link.ping(4000);
  for (let i = 0; i < 20; i++) link.ping(5000 + i);
  assert.ok(link.pings.size <= 8);
  assert.equal(link.pong(lost.c, 6000), null);
});

test('a report counts from its connection and says only what the server reads', () => {
  const link = new LinkReport();
  const stats = { framesDecoded: 100, framesPainted: 90, decodeBacklog: 1, decoderBehind: 2 };
  link.took(1000);
  link.took(500);
  assert.deepEqual(link.body(stats), { t: 'report', received: 1500, decoded: 0, painted: 0, backlog: 1, behind: 0 });
  Object.assign(stats, { framesDecoded: 130, framesPainted: 110, decodeBacklog: 4, decoderBehind: 3 });
  link.pong(link.ping(0).c, 35);
  assert.deepEqual(link.body(stats), { t: 'report', received: 1500, decoded: 30, painted: 20, backlog: 4, behind: 1, rtt: 35 });

  // A new connection starts its counts again, from the page's counters as they stand.
  link.restart();
  link.took(10);
  assert.deepEqual(link.body(stats), { t: 'report', received: 10, decoded: 0, painted: 0, backlog: 4, behind: 0 });
  // Figures the page does not have yet are reported as none, never as text or NaN.
  assert.deepEqual(new LinkReport().body({}), { t: 'report', received: 0, decoded: 0, painted: 0, backlog: 0, behind: 0 });
});

test('the figures line says what arrives and when the stream was lowered', () => {
  const cases = [
    ['no round trip yet', [1200, null, null], 'link 1200 kbit/s'],
    ['with a round trip', [1200, 85, null], 'link 1200 kbit/s, round trip 85 ms'],
    ['at the plan\'s rate', [3900, 20, { kbps: 4000, plan: 4000 }], 'link 3900 kbit/s, round trip 20 ms'],
    ['lowered', [800, 300, { kbps: 900, plan: 4000 }],
      'link 800 kbit/s, round trip 300 ms\nstream 900 kbit/s, lowered from 4000 for the slowest viewer'],
  ];
  for (const [name, args, line] of cases) assert.equal(linkLine(...args), line, name);
});
