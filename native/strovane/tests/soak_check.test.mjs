// The soak's verdict allows frames in flight at the moment of sampling and still finds a leak.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { grown } from '../bench/soak_check.mjs';

const sample = (receiverFds, { producerFds = 40, producerRss = 100e6, receiverRss = 100e6 } = {}) =>
  ({ producerFds, receiverFds, producerRss, receiverRss });

test('the soak verdict on descriptor and memory series', () => {
  const cases = [
    ['steady', [20, 20, 20, 20, 20, 20, 20, 20, 20], []],
    ['frames in flight at some samples', [20, 23, 21, 20, 22, 20, 23, 21, 23], []],
    ['in flight at every late sample', [20, 20, 20, 20, 20, 20, 23, 23, 23], []],
    ['one descriptor more per sample', [20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31], ['receiverFds']],
    ['a step that stays', [20, 20, 20, 20, 20, 20, 24, 24, 24], ['receiverFds']],
  ];
  for (const [name, fds, expected] of cases) {
    assert.deepEqual(grown(fds.map((n) => sample(n)), { inFlight: 3 }), expected, name);
  }
  const memory = [100e6, 100e6, 100e6, 100e6, 100e6, 100e6, 140e6, 160e6, 180e6].map((rss) => sample(20, { producerRss: rss }));
  assert.deepEqual(grown(memory, { inFlight: 3 }), ['producerRss']);
});
