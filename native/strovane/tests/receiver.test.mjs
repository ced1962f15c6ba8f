// The receiver's JavaScript interface, with a scripted native producer process as the peer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { adapter, childEnv, noSharedTextures, runLines, windows } from './frames_support.mjs';
import { Worker } from 'node:worker_threads';
import { closeSync, openSync, readdirSync, readFileSync, rmSync } from 'node:fs';

const require = createRequire(import.meta.url);
const addonPath = process.env.STROVANE_ADDON;
const peerPath = process.env.STROVANE_PEER;
const addon = require(addonPath);

const MAX = 9007199254740991;

function throwsWith(fn, message, type = Error) {
  assert.throws(fn, (e) => e instanceof type && e.message === message, message);
}

function makeReceiver(overrides = {}) {
  const events = [];
  const waiters = [];
  const budget = overrides.budget ?? addon.createBudget(1 << 20);
  const onEvent = (event) => {
    events.push(event);
    for (const w of waiters.splice(0)) w();
  };
  const r = addon.create(overrides.maxFrames ?? 4, overrides.channelBudget ?? 1 << 20, onEvent, budget,
    overrides.adapter ?? adapter, overrides.timeout ?? 2000, false);
  // Resolves with the next event of `type` (events before it are kept in `events`).
  let seen = 0;
  r.next = async (type) => {
    for (;;) {
      while (seen < events.length) {
        const event = events[seen++];
        if (event.type === type) return event;
      }
      await new Promise((resolve) => waiters.push(resolve));
    }
  };
  r.events = events;
  return r;
}

// A scripted producer process; `go` answers its wait-stdin step.
function runPeer(tx, steps) {
  const peer = runLines(peerPath, [tx, ...steps]);
  peer.go = () => peer.send('');
  return peer;
}

test('createBudget and getAdapter argument tables', () => {
  for (const ok of [1, MAX]) assert.equal(typeof addon.createBudget(ok), 'object');
  for (const args of [[0], [1.5], [MAX + 1], ['8'], [], [1, 2], [NaN], [Infinity], [-1]]) {
    throwsWith(() => addon.createBudget(...args), 'Invalid shared strovane byte budget');
  }
  for (const args of [[Buffer.alloc(7)], [Buffer.alloc(9)], [[1, 2, 3, 4, 5, 6, 7, 8]], [], [Buffer.alloc(8), 1]]) {
    throwsWith(() => addon.getAdapter(...args), 'Expected an eight-byte native texture handle');
  }
  // No texture: Windows names no adapter for it.
  assert.equal(addon.getAdapter(Buffer.alloc(8)), windows ? '' : 'IOSurface');
});

test('create validates its options in order', async () => {
  const budget = addon.createBudget(1000);
  const f = () => {};
  const good = [4, 1000, f, budget, adapter, 100, false];
  const bad = (index, value) => { const a = good.slice(); a[index] = value; return a; };
  const options = 'Invalid native receiver options';
  const cases = [
    [good.slice(0, 6), options],
    [[...good, 1], options],
    [bad(6, 1), options],
    [bad(0, 1025), options],
    [bad(0, 0), options],
    [bad(1, 1.5), options],
    [bad(5, 4294967296), options],
    [bad(4, 'x'.repeat(31)), options],
    [bad(4, 7), options],
    [bad(2, {}), options],
    [bad(3, {}), 'Invalid strovane budget'],
    [bad(1, 1001), 'Channel budget exceeds shared strovane budget'],
  ];
  if (windows) cases.push([bad(4, ''), 'Strovane unavailable: Windows requires a display adapter']);
  for (const [args, message] of cases) throwsWith(() => addon.create(...args), message);

  const made = [
    addon.create(1024, 1000, f, budget, 'x'.repeat(30), 4294967295, true),
    addon.create(4, 1000, f, budget, adapter, 100, false),
  ];
  // A receiver external is not a budget.
  throwsWith(() => addon.create(4, 1000, f, made[0].native, adapter, 100, false), 'Invalid strovane budget');
  const tx = made[1].tx.split('|');
  assert.equal(tx.length, 4);
  assert.equal(tx[0], '1');
  assert.equal(tx[1], String(process.pid));
  assert.match(tx[2], /^[0-9a-f]{64}$/);
  assert.match(tx[3], windows ? /^\\\\\.\\pipe\\zyr-render-[0-9a-f]{64}$/ : /^ai\.halvorin\.render\.[0-9a-f]{64}$/);
  assert.notEqual(tx[3].slice(-64), tx[2]);
  for (const r of made) await addon.close(r.native);
});

test('send, release and close argument tables', async () => {
  const budget = addon.createBudget(1000);
  const r = makeReceiver({ budget, channelBudget: 1000 });
  const invalid = 'Invalid native receiver';
  for (const value of [{}, budget, null, 1]) {
    throwsWith(() => addon.send(value, 1, '{}'), invalid, TypeError);
    throwsWith(() => addon.release(value, 1), invalid, TypeError);
    throwsWith(() => addon.close(value), invalid, TypeError);
  }
  for (const args of [[r.native, 1], [r.native, 1, '{}', 1]]) {
    throwsWith(() => addon.send(...args), 'Expected receiver, connection ID and control JSON');
  }
  throwsWith(() => addon.send(r.native, 0, '{}'), 'Invalid strovane connection ID');
  throwsWith(() => addon.send(r.native, 1, 5), 'Control message exceeds strovane limit');
  throwsWith(() => addon.send(r.native, 1, 'é'.repeat(8192)), 'Control message exceeds strovane limit');
  throwsWith(() => addon.send(r.native, 1, '{}'), 'Strovane connection is not active');
  for (const args of [[r.native], [r.native, 1, 1]]) throwsWith(() => addon.release(...args), 'Expected receiver and delivery ID');
  throwsWith(() => addon.release(r.native, 0.5), 'Invalid delivery ID');
  assert.equal(addon.release(r.native, 1), false);
  for (const args of [[], [r.native, 1]]) throwsWith(() => addon.close(...args), 'Expected receiver');
  const closed = addon.close(r.native);
  assert.ok(closed instanceof Promise);
  throwsWith(() => addon.close(r.native), 'Native receiver close already requested');
  assert.equal(await closed, undefined);
});

// The frame's part needs a texture shared between processes; the rest runs everywhere.
test('a producer process connects, sends a frame and messages, and drains', async () => {
  const frames = !noSharedTextures;
  const r = makeReceiver();
  const peer = runPeer(r.tx, ['hello:6', 'welcome', 'allocate:1:4096',
    ...(frames ? ['frame:7:1:16:16:64:{"seq":7}', 'expect-release'] : []),
    'message:{"a":1}', 'expect-message', 'close', 'wait-closed']);
  // On Windows the scripted peer names no adapter: its frames would be relayed from another adapter,
  // which takes room for the copies out of the view budget.
  assert.equal(await peer.line(), `welcome 1 6 4 ${windows ? Math.floor(1048576 / 10) * 4 : 1048576}`);
  const connected = await r.next('connected');
  assert.deepEqual(connected, { type: 'connected', connectionId: 1, pid: peer.child.pid });
  assert.equal(await peer.line(), 'grant 1');
  if (frames) {
    const frame = await r.next('frame');
    assert.deepEqual(Object.keys(frame), ['type', 'connectionId', 'frameId', 'deliveryId', 'width', 'height',
      'stride', 'metadata', 'transport', 'sourceKeyedMutex', 'handle', 'presentationAdapterId', 'adapterId']);
    assert.equal(frame.connectionId, 1);
    assert.equal(frame.frameId, 7);
    assert.equal(frame.deliveryId, 1);
    assert.equal(frame.width, 16);
    assert.equal(frame.height, 16);
    assert.equal(frame.stride, 64);
    assert.equal(frame.metadata, '{"seq":7}');
    assert.equal(frame.transport, 'shared-texture');
    assert.equal(frame.sourceKeyedMutex, false);
    assert.ok(Buffer.isBuffer(frame.handle) && frame.handle.length === 8);
    assert.equal(frame.presentationAdapterId, null);
    assert.equal(frame.adapterId, 'IOSurface');
    assert.equal(addon.getAdapter(frame.handle), 'IOSurface');

    assert.equal(addon.release(r.native, frame.deliveryId), true);
    assert.equal(addon.release(r.native, frame.deliveryId), false);
    assert.equal(await peer.line(), 'release 7');
  }
  const message = await r.next('message');
  assert.deepEqual(message, { type: 'message', connectionId: 1, text: '{"a":1}' });
  addon.send(r.native, 1, '{"b":2}');
  assert.equal(await peer.line(), 'message {"b":2}');
  assert.deepEqual(await r.next('disconnected'), { type: 'disconnected', connectionId: 1 });
  assert.deepEqual(await r.next('drained'), { type: 'drained', connectionId: 1 });
  await addon.close(r.native);
  assert.equal(await peer.line(), 'closed');
  assert.equal(await peer.exited, 0);
});

test('refusals reach both sides and close resolves after the producer saw its end', async () => {
  const r = makeReceiver();
  const refused = runPeer(r.tx, ['hello:2', 'refusal']);
  assert.equal(await refused.line(), 'refused producer-local-handles-required');
  assert.deepEqual(await r.next('rejected'), { type: 'rejected', text: 'producer-local-handles-required' });
  const active = runPeer(r.tx, ['hello:6', 'welcome', 'wait-closed']);
  assert.match(await active.line(), /^welcome 1 /);  // a refusal uses up no connection id
  // Closed once JavaScript knows the connection: a close that lands while the producer is being
  // welcomed ends it unannounced, with no events to wait for.
  await r.next('connected');
  await addon.close(r.native);
  assert.equal(await active.line(), 'closed');
  assert.deepEqual(r.events.slice(-2).map((e) => e.type), ['disconnected', 'drained']);
});

test('a receiver in a terminated worker tears down without hanging', async () => {
  const fdsBefore = windows ? 0 : readdirSync('/proc/self/fd').length;
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addon);
    const r = addon.create(4, 1000, () => {}, addon.createBudget(1000), workerData.adapter, 100, false);
    parentPort.postMessage(r.tx);
    setInterval(() => {}, 1000);
  `, { eval: true, workerData: { addon: addonPath, adapter } });
  const tx = await new Promise((resolve) => worker.once('message', resolve));
  const peer = runPeer(tx, ['hello:6', 'welcome', 'wait-closed']);
  assert.match(await peer.line(), /^welcome 1 /);
  await worker.terminate();
  assert.equal(await peer.line(), 'closed');
  assert.equal(await peer.exited, 0);
  // The worker's listener and connection are gone with it (where descriptors can be counted).
  if (!windows) assert.ok(readdirSync('/proc/self/fd').length <= fdsBefore + 4);
});

test('an overflowing event queue ends the receiver with a final failed event', async () => {
  const r = makeReceiver();
  const out = join(tmpdir(), `strovane-peer-${process.pid}.out`);
  const output = openSync(out, 'w');
  const peer = spawn(peerPath, [r.tx, 'hello:6', 'welcome', 'messages:300', 'wait-closed'],
    { stdio: ['ignore', output, 'inherit'], env: childEnv(peerPath) });
  const exited = new Promise((resolve) => peer.on('exit', resolve));
  // Keep the JavaScript thread busy until the receiver has ended the connection, so the events
  // pile up (the peer's sends may all fit in the socket long before they are read). The receiver
  // may end it before the last few went out; the peer then says so.
  const until = Date.now() + 30000;
  let said = '';
  while (!/closed|error/.test(said = readFileSync(out, 'utf8')) && Date.now() < until) { /* busy */ }
  closeSync(output);
  rmSync(out);
  const failed = await r.next('failed');
  assert.deepEqual(failed, { type: 'failed', text: 'Strovane event queue overflowed' });
  await addon.close(r.native);
  assert.equal(r.events.at(-1), failed);
  assert.ok(r.events.length <= 257);
  assert.equal(await exited, said.includes('error') ? 1 : 0, said);
});
