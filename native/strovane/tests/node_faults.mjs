// The add-on's fault-injection build (STROVANE_ADDON=strovane_faults.node): Node-API calls made to
// fail on purpose, and a producer whose poll slice is ten minutes long.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawFrame, loadAddons, makeReceiver } from './frames_support.mjs';

const { addon } = loadAddons();
const [ACQUIRE, WRITE, SUBMIT] = [0, 1, 2];

function startProducer(tx, timeoutMs = 5000) {
  const events = [];
  const p = addon.createProducer(tx, 8, timeoutMs, (event) => events.push(event));
  p.events = events;
  p.command = (...args) => addon.producerCommand(p.native, ...args);
  return p;
}

test('closeProducer sends CLOSE at once: the close waits for no poll, the next producer is admitted', { timeout: 60_000 },
  async () => {
    const r = makeReceiver(addon);
    for (let round = 1; round <= 3; ++round) {
      const p = startProducer(r.tx);
      await p.ready;
      assert.equal((await r.next('connected')).connectionId, round);
      addon.closeProducer(p.native);
      await p.closed;
      const disconnected = await r.next('disconnected');
      assert.deepEqual([disconnected.connectionId, disconnected.text], [round, undefined]);
      assert.deepEqual(p.events, [{ type: 'closed' }]);
    }
    await addon.close(r.native);
  });
