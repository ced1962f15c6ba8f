// The add-on's fault-injection build (STROVANE_ADDON=strovane_faults.node): Node-API calls made to
// fail on purpose, and a producer whose poll slice is ten minutes long.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { drawFrame, loadAddons, makeReceiver, runLines } from './frames_support.mjs';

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

async function rejectsWith(promise, message) {
  await assert.rejects(promise, (e) => e instanceof Error && e.message === message, message);
}

// A producer of one 16x16 frame; resolves once it is sent.
async function sendFrame(p, frame) {
  const surface = await p.command(ACQUIRE, 16, 16);
  await p.command(WRITE, surface, drawFrame(frame, 16, 16), 64);
  await p.command(SUBMIT, surface, frame, JSON.stringify({ frame }));
}

test('a frame whose handler cannot be called fails its connection with the status, which still drains',
  { timeout: 60_000 }, async () => {
    const r = makeReceiver(addon);
    const p = startProducer(r.tx);
    await p.ready;
    await r.next('connected');
    addon.faults('napi_call_function', 0, 1);
    await sendFrame(p, 1);
    const disconnected = await r.next('disconnected');
    assert.equal(disconnected.text, 'Cannot call the strovane event handler: napi_generic_failure');
    assert.equal((await r.next('drained')).connectionId, 1);
    assert.equal(r.events.some((e) => e.type === 'frame'), false);
    await p.closed;
    await addon.close(r.native);
  });

test('an event that cannot be built or delivered fails its connection with the status', { timeout: 60_000 },
  async () => {
    for (const call of ['napi_call_function', 'napi_create_object', 'napi_create_double']) {
      const r = makeReceiver(addon);
      const p = startProducer(r.tx);
      addon.faults(call, 0, 1);  // the next is the "connected" event's
      await p.ready;
      const disconnected = await r.next('disconnected');
      assert.equal(disconnected.text, 'Cannot deliver strovane connected event: napi_generic_failure', call);
      await r.next('drained');
      // No "connected" before the failure; "drained" may come in the same turn as it.
      assert.deepEqual(r.events.map((e) => e.type), ['disconnected', 'drained'], call);
      await p.closed;
      assert.deepEqual(p.events, [{ type: 'error', text: 'Native receiver disconnected' }, { type: 'closed' }], call);
      await addon.close(r.native);
    }
  });

test('an acquisition whose surface cannot be handed to JavaScript gives it back', { timeout: 60_000 }, async () => {
  const r = makeReceiver(addon, { maxFrames: 1, onFrame: (e) => addon.release(r.native, e.deliveryId) });
  const p = startProducer(r.tx, 2000);
  await p.ready;
  for (const call of ['napi_create_external', 'napi_type_tag_object']) {
    addon.faults(call, 0, 1);
    await rejectsWith(p.command(ACQUIRE, 16, 16), 'Cannot create native surface: napi_generic_failure');
  }
  // The one surface the receiver allows is free again.
  await sendFrame(p, 1);
  assert.equal((await r.next('frame')).frameId, 1);
  addon.closeProducer(p.native);
  await p.closed;
  assert.deepEqual(p.events, [{ type: 'closed' }]);
  await addon.close(r.native);
});

test('a producer event that cannot be delivered ends the producer with its text', { timeout: 60_000 }, async () => {
  const r = makeReceiver(addon);
  const p = startProducer(r.tx);
  await p.ready;
  const { connectionId } = await r.next('connected');
  addon.faults('napi_call_function', 0, 1);
  addon.send(r.native, connectionId, '{"to":"producer"}');
  await p.closed;
  assert.deepEqual(p.events, [
    { type: 'error', text: 'Cannot deliver native producer message event: napi_generic_failure ({"to":"producer"})' },
    { type: 'closed' }]);
  assert.equal((await r.next('disconnected')).text, undefined);
  await addon.close(r.native);
});

// In a process of its own each, so that no other receiver's clean-up meets the planned fault.
test('close rejects with a clean-up failure; one with nobody left to tell goes to standard error',
  { timeout: 60_000 }, () => {
    const run = (call) => spawnSync(process.execPath, ['-e', `
      const addon = require(process.env.STROVANE_ADDON);
      const r = addon.create(1, 1000, () => {}, addon.createBudget(1000), '', 1000, false);
      addon.faults('${call}', 0, 1);
      addon.close(r.native).then(() => console.log('closed'), (e) => console.log(e.message));`],
    { encoding: 'utf8', timeout: 30_000 });
    const cases = [
      ['napi_delete_reference', 'Cannot release native receiver close operation: napi_generic_failure\n', ''],
      ['napi_remove_async_cleanup_hook', 'closed\n',
        'strovane: Cannot remove native receiver cleanup: napi_generic_failure\n'],
    ];
    for (const [call, stdout, stderr] of cases) {
      const child = run(call);
      assert.deepEqual([child.status, child.stdout, child.stderr], [0, stdout, stderr], call);
    }
  });

// The producer is another process, so that the receiver's is the only event queue here.
test('an event that cannot be queued ends the receiver with the status as its last event', { timeout: 60_000 },
  async () => {
    const r = makeReceiver(addon);
    addon.faults('napi_call_threadsafe_function', 0, 1);  // "connected"
    const peer = runLines(process.env.STROVANE_PEER, [r.tx, 'hello:6', 'welcome', 'wait-closed']);
    assert.deepEqual(await r.next('failed'), { type: 'failed', text: 'Cannot queue strovane event: napi_generic_failure' });
    assert.equal(await peer.exited, 0);
    await addon.close(r.native);
  });
