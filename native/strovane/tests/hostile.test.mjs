// A receiver against misbehaving processes of the same user: bad datagrams, thousands of idle
// connections and a surface that lies about its size. Only the offender's connection may suffer;
// the producer being served keeps its frames coming.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { drawFrame, loadAddons, makeReceiver, runLines } from './frames_support.mjs';

const { addon } = loadAddons();
const hostile = process.env.STROVANE_HOSTILE;
const descriptors = () => readdirSync('/proc/self/fd').length;

test('a surface whose rows do not fit its memory never reaches JavaScript', async () => {
  const r = makeReceiver(addon);
  const peer = runLines(hostile, [r.tx, 'geometry']);
  assert.equal(await peer.line(), 'geometry closed');
  assert.equal(await peer.exited, 0);
  assert.deepEqual(await r.next('disconnected'),
    { type: 'disconnected', connectionId: 1, text: 'IOSurface format or dimensions differ' });
  assert.equal(r.events.filter((e) => e.type === 'frame').length, 0);
  await addon.close(r.native);
});

test('bad datagrams and thousands of idle connections leave the producer served', async () => {
  let frames = 0;
  const r = makeReceiver(addon, { onFrame(event) { frames += 1; addon.release(r.native, event.deliveryId); } });
  const p = addon.createProducer(r.tx, 8, 5000, () => {});
  await p.ready;
  let streaming = true;
  const pixels = drawFrame(1, 64, 64);
  const stream = (async () => {
    for (let n = 1; streaming; ++n) {
      const surface = await addon.producerCommand(p.native, 0, 64, 64);
      await addon.producerCommand(p.native, 1, surface, pixels, 256);
      await addon.producerCommand(p.native, 2, surface, n, '');
    }
  })();
  const before = descriptors();
  const peer = runLines(hostile, [r.tx, 'oversized', 'descriptors', 'idle:3000', 'oversized']);
  assert.deepEqual([await peer.line(), await peer.line(), await peer.line(), await peer.line()],
    ['oversized sent', 'descriptors sent', 'idle 3000', 'oversized sent']);
  const during = frames;
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok(frames > during, 'frames still arrive');
  // The receiver keeps a bounded number of the idle connections, whatever the peer holds open.
  assert.ok(descriptors() < before + 100, `${descriptors() - before} descriptors more`);
  peer.child.stdin.end();
  assert.equal(await peer.exited, 0);
  streaming = false;
  await stream;
  addon.closeProducer(p.native);
  await p.closed;
  await addon.close(r.native);
  assert.deepEqual(r.events.filter((e) => e.type !== 'frame').map((e) => [e.type, e.text]),
    [['connected', undefined], ['disconnected', undefined], ['drained', undefined]]);
});
