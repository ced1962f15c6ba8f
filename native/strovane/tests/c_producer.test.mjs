// A producer process that links only the C interface forwards frames to this process's receiver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkFrame, loadAddons, makeReceiver, noSharedTextures, runLines } from './frames_support.mjs';

const { addon, probe } = loadAddons();

async function forward(r, arrived, [mode, frames, width, height]) {
  const producer = runLines(process.env.STROVANE_C_PRODUCER, [r.tx, String(frames), String(width), String(height),
    ...(mode === 'latest' ? ['latest'] : [])]);
  assert.equal((await r.next('connected')).pid, producer.child.pid);
  assert.equal(await producer.line(), `sent ${frames}`);
  while (arrived.at(-1)?.id !== frames) await r.next('frame');
  for (const frame of arrived) {
    assert.equal(frame.badRow, -1, `frame ${frame.id}`);
    assert.equal(frame.frameId, frame.id);
  }
  const ids = arrived.map((f) => f.id);
  assert.equal(ids[0], 1);
  assert.deepEqual(ids, [...ids].sort((a, b) => a - b));
  if (mode === 'each') assert.equal(ids.length, frames);
  const frame = r.events.find((e) => e.type === 'frame');
  assert.equal(frame.stride, Math.ceil(width * 4 / 64) * 64);  // surface rows are padded to 64 bytes
  return producer;
}

for (const shape of [['each', 12, 37, 9], ['latest', 40, 64, 16]]) {
  test(`the C producer's frames arrive with their pixels (${shape[0]})`, { skip: noSharedTextures }, async () => {
    const arrived = [];
    const r = makeReceiver(addon, {
      maxFrames: 3,
      onFrame(event) {
        const id = JSON.parse(event.metadata).frame;
        arrived.push({ id, frameId: event.frameId, badRow: checkFrame(probe, event, id) });
        addon.release(r.native, event.deliveryId);
      },
    });
    let producer;
    try {
      producer = await forward(r, arrived, shape);
    } finally {
      await addon.close(r.native);
    }
    assert.equal(await producer.exited, 0);
  });
}
