// The JavaScript producer, with its receiver in another Node process (receiver_process.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { Worker } from 'node:worker_threads';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { fileURLToPath } from 'node:url';
import { drawFrame, loadAddons, noSharedTextures, runLines } from './frames_support.mjs';

const { addon } = loadAddons();
const receiverScript = fileURLToPath(new URL('./receiver_process.mjs', import.meta.url));
const MAX = 9007199254740991;
const [ACQUIRE, WRITE, SUBMIT, DISCARD, MESSAGE, SUBMIT_LATEST] = [0, 1, 2, 3, 4, 5];

function throwsType(fn, message) {
  assert.throws(fn, (e) => e instanceof TypeError && e.message === message, message);
}

async function rejectsWith(promise, message) {
  await assert.rejects(promise, (e) => e instanceof Error && e.message === message, message);
}

async function startReceiver(maxFrames = 4, budget = 1 << 24, mode = '') {
  const receiver = runLines(process.execPath, [receiverScript, String(maxFrames), String(budget), mode]);
  const { tx } = JSON.parse(await receiver.line());
  receiver.tx = tx;
  // The next event line of `type`, skipping others.
  receiver.next = async (type) => {
    for (;;) {
      const event = JSON.parse(await receiver.line());
      if (event.type === type) return event;
    }
  };
  receiver.stop = async () => {
    receiver.send('close');
    assert.equal(await receiver.exited, 0);
  };
  return receiver;
}

function startProducer(tx, maxQueued = 8, timeoutMs = 5000) {
  const events = [];
  const waiters = [];
  const p = addon.createProducer(tx, maxQueued, timeoutMs, (event) => {
    events.push(event);
    for (const w of waiters.splice(0)) w();
  });
  p.events = events;
  p.command = (...args) => addon.producerCommand(p.native, ...args);
  p.until = async (type) => {
    while (!events.some((e) => e.type === type)) await new Promise((resolve) => waiters.push(resolve));
    return events.find((e) => e.type === type);
  };
  return p;
}

test('createProducer and closeProducer argument tables', async () => {
  const f = () => {};
  const options = 'Invalid native producer options';
  for (const args of [['x', 1, 1], ['x', 1, 1, f, 1], ['x'.repeat(4096), 1, 1, f], ['a\0b', 1, 1, f], [1, 1, 1, f],
    ['x', 0, 1, f], ['x', 65537, 1, f], ['x', 1, 0, f], ['x', 1, 1.5, f], ['x', 1, 4294967296, f], ['x', '1', 1, f],
    ['x', 1, 1, {}]]) {
    throwsType(() => addon.createProducer(...args), options);
  }
  const budget = addon.createBudget(1000);
  for (const args of [[], [1], [budget], [{}], ['x', 'y']]) throwsType(() => addon.closeProducer(...args), 'Expected native producer');

  // Accepted at the limits; an endpoint that is no endpoint text rejects `ready` instead.
  const p = startProducer('x'.repeat(4095), 65536, 4294967295);
  await rejectsWith(p.ready, 'Unsupported strovane endpoint');
  await p.closed;
  assert.deepEqual(p.events, [{ type: 'error', text: 'Unsupported strovane endpoint' }, { type: 'closed' }]);
  throwsType(() => p.command(MESSAGE, '{}'), 'Native producer closed');
  assert.equal(addon.closeProducer(p.native), undefined);
});

test('frames forwarded to a receiver process arrive with their pixels; messages go both ways', { skip: noSharedTextures }, async () => {
  const receiver = await startReceiver(3);
  const p = startProducer(receiver.tx);
  // Queued before ready: runs once connected, in order.
  const first = p.command(ACQUIRE, 33, 7);
  await p.ready;
  const connected = await receiver.next('connected');
  assert.equal(connected.pid, process.pid);

  const surfaces = [await first];
  for (let frame = 1; frame <= 8; ++frame) {
    const surface = surfaces.pop() ?? await p.command(ACQUIRE, 33, 7);
    const stride = 33 * 4 + 12;
    await p.command(WRITE, surface, drawFrame(frame, 33, 7, stride), stride);
    await p.command(frame % 2 ? SUBMIT : SUBMIT_LATEST, surface, frame, JSON.stringify({ frame }));
    throwsType(() => p.command(SUBMIT, surface, 99, ''), 'Native surface is busy or already consumed');
    const arrived = await receiver.next('frame');
    assert.deepEqual([arrived.frameId, arrived.width, arrived.height, arrived.badRow], [frame, 33, 7, -1]);
  }

  await p.command(MESSAGE, '{"up":true}');
  assert.deepEqual(await receiver.next('message'), { type: 'message', connectionId: 1, text: '{"up":true}' });
  receiver.send('send 1 {"down":true}');
  assert.deepEqual(await p.until('message'), { type: 'message', text: '{"down":true}' });

  // A discarded surface serves the next acquisition of its size.
  const spare = await p.command(ACQUIRE, 33, 7);
  await p.command(DISCARD, spare);
  throwsType(() => p.command(DISCARD, spare), 'Native surface is busy or already consumed');
  const again = await p.command(ACQUIRE, 33, 7);
  await p.command(DISCARD, again);

  addon.closeProducer(p.native);
  assert.equal(await p.closed, undefined);
  assert.deepEqual(p.events.map((e) => e.type), ['message', 'closed']);
  throwsType(() => p.command(ACQUIRE, 1, 1), 'Native producer closed');
  // A clean close says so: CLOSE, not a lost connection.
  assert.deepEqual(await receiver.next('disconnected'), { type: 'disconnected', connectionId: 1 });
  await receiver.stop();
});

test('a queued write keeps its pixels when JavaScript detaches and collects the Buffer', { skip: noSharedTextures }, async () => {
  setFlagsFromString('--expose-gc');
  const gc = runInNewContext('gc');
  const receiver = await startReceiver(4, 1 << 28);
  const p = startProducer(receiver.tx);
  await p.ready;
  const [width, height] = [512, 512];
  const busy = await p.command(ACQUIRE, 4096, 4096);
  const target = await p.command(ACQUIRE, width, height);
  // A 64 MiB upload keeps the worker busy while the second write waits behind it.
  const first = p.command(WRITE, busy, Buffer.alloc(4096 * 4096 * 4, 7), 4096 * 4);
  let pixels = drawFrame(2, width, height);
  const second = p.command(WRITE, target, pixels, width * 4);
  let moved = structuredClone(pixels.buffer, { transfer: [pixels.buffer] });
  assert.equal(pixels.length, 0);
  new Uint8Array(moved).fill(0xee);  // the memory changes hands and contents
  moved = null;
  pixels = null;
  gc();
  await Promise.all([first, second]);
  await p.command(SUBMIT, target, 2, JSON.stringify({ frame: 2 }));
  assert.equal((await receiver.next('frame')).badRow, -1);
  addon.closeProducer(p.native);
  await p.closed;
  await receiver.stop();
});

test('a write completes after every operation queued before it, and before the close', { skip: noSharedTextures }, async () => {
  const receiver = await startReceiver(4);
  const p = startProducer(receiver.tx);
  await p.ready;
  const [width, height, stride] = [64, 64, 256];
  const [a, b, c] = [await p.command(ACQUIRE, width, height), await p.command(ACQUIRE, width, height),
    await p.command(ACQUIRE, width, height)];
  await p.command(WRITE, a, drawFrame(1, width, height), stride);  // nothing ahead of it
  const order = [];
  const track = (name, promise) => promise.then(() => order.push(name), (e) => order.push(`${name} ${e.message}`));
  // Queued in one go, so that the write may find the others waiting for the worker or running.
  const pixels = drawFrame(2, width, height);
  await Promise.all([
    track('submit', p.command(SUBMIT, a, 1, '')),
    track('message', p.command(MESSAGE, '{}')),
    track('write', p.command(WRITE, b, pixels, stride)),
    track('discard', p.command(DISCARD, c)),
  ]);
  assert.deepEqual(order, ['submit', 'message', 'write', 'discard']);
  assert.equal((await receiver.next('frame')).badRow, -1);
  // A write that completes at once still comes before the producer's end.
  const last = track('last write', p.command(WRITE, b, drawFrame(3, width, height), stride));
  addon.closeProducer(p.native);
  await Promise.all([last, p.closed]);
  assert.deepEqual(order.slice(4), ['last write']);
  assert.equal(p.events.at(-1).type, 'closed');
  await receiver.stop();
});

test('command argument tables, queue limit and busy surfaces', { skip: noSharedTextures }, async () => {
  const receiver = await startReceiver();
  const p = startProducer(receiver.tx, 1);
  const other = startProducer('x', 1);
  other.ready.catch(() => {});
  await p.ready;
  const surface = await p.command(ACQUIRE, 4, 2);
  const belong = 'Native surface does not belong to this producer';
  throwsType(() => addon.producerCommand(p.native), 'Expected native producer command');
  for (const args of [[{}, ACQUIRE, 1, 1], [addon.createBudget(5), ACQUIRE, 1, 1], [p.native, 6], [p.native, -1],
    [p.native, 1.5], [p.native, '0', 1, 1]]) {
    throwsType(() => addon.producerCommand(...args), 'Invalid native producer command');
  }
  for (const args of [[WRITE], [SUBMIT, {}], [DISCARD, other.native], [SUBMIT_LATEST, surface.constructor]]) {
    throwsType(() => p.command(...args), belong);
  }
  throwsType(() => other.command(DISCARD, surface), belong);
  const table = [
    [[ACQUIRE, 1], 'Invalid native surface dimensions'],
    [[ACQUIRE, 0, 1], 'Invalid native surface dimensions'],
    [[ACQUIRE, 1, 16385], 'Invalid native surface dimensions'],
    [[WRITE, surface, Buffer.alloc(64), 16, 0], 'CPU pixels require a Buffer with valid stride and byte length'],
    [[WRITE, surface, [0, 0, 0, 0], 16], 'CPU pixels require a Buffer with valid stride and byte length'],
    [[WRITE, surface, Buffer.alloc(64), 15], 'CPU pixels require a Buffer with valid stride and byte length'],
    [[WRITE, surface, Buffer.alloc(16 + 15), 16], 'CPU pixels require a Buffer with valid stride and byte length'],
    [[SUBMIT, surface, 0, ''], 'Invalid native frame ID or metadata'],
    [[SUBMIT, surface, MAX + 1, ''], 'Invalid native frame ID or metadata'],
    [[SUBMIT_LATEST, surface, 1, 'é'.repeat(8192)], 'Invalid native frame ID or metadata'],
    [[SUBMIT, surface, 1, 'a\0'], 'Invalid native frame ID or metadata'],
    [[SUBMIT, surface, 1], 'Invalid native frame ID or metadata'],
    [[MESSAGE], 'Native control JSON exceeds the UTF-8 limit'],
    [[MESSAGE, 'x'.repeat(16384)], 'Native control JSON exceeds the UTF-8 limit'],
  ];
  for (const [args, message] of table) throwsType(() => p.command(...args), message);

  // maxQueued 1: a second operation waits its turn, a discard never does.
  const write = p.command(WRITE, surface, Buffer.alloc(16 + 16), 16);  // exactly (h - 1) * stride + w * 4
  throwsType(() => p.command(MESSAGE, '{}'), 'Native producer operation queue is full');
  throwsType(() => p.command(DISCARD, surface), 'Native surface is busy or already consumed');
  await write;
  await p.command(WRITE, surface, Buffer.alloc(32), 16);
  await p.command(SUBMIT, surface, MAX, 'x'.repeat(16383));
  assert.equal((await receiver.next('frame')).frameId, MAX);
  const spare = await p.command(ACQUIRE, 4, 2);
  const message = p.command(MESSAGE, '{}');
  await p.command(DISCARD, spare);
  await message;

  addon.closeProducer(other.native);
  addon.closeProducer(p.native);
  await Promise.all([p.closed, other.closed]);
  await receiver.stop();
});

test('closeProducer during the handshake and after ready; acquisitions time out', { skip: noSharedTextures }, async () => {
  // A receiver that holds its frames: the first producer's connection drains, so a second one
  // waits for WELCOME as the successor.
  const receiver = await startReceiver(1, 1 << 20, 'hold');
  const p = startProducer(receiver.tx, 4, 300);
  await p.ready;
  const surface = await p.command(ACQUIRE, 8, 8);
  await p.command(SUBMIT, surface, 1, '');
  const held = await receiver.next('frame');
  // maxFrames 1 and the only surface held: no acquisition can be granted in time.
  await rejectsWith(p.command(ACQUIRE, 8, 8), 'Native surface acquisition timed out');
  const pending = p.command(ACQUIRE, 8, 8);
  addon.closeProducer(p.native);
  await rejectsWith(pending, 'Native producer closed');
  await p.closed;
  assert.deepEqual(p.events, [{ type: 'closed' }]);
  assert.deepEqual(await receiver.next('disconnected'), { type: 'disconnected', connectionId: 1 });

  // Operations queued while connecting are rejected after `ready`.
  const waiting = startProducer(receiver.tx, 4, 60000);
  const order = [];
  const settled = (name, promise) => promise.then(() => order.push(`${name} ok`), (e) => order.push(`${name} ${e.message}`));
  const all = Promise.all([settled('ready', waiting.ready), settled('acquire', waiting.command(ACQUIRE, 8, 8)),
    settled('message', waiting.command(MESSAGE, '{}'))]);
  await new Promise((resolve) => setTimeout(resolve, 300));
  addon.closeProducer(waiting.native);
  await all;
  assert.deepEqual(order, ['ready Strovane connection cancelled or timed out', 'acquire Native producer closed',
    'message Native producer closed']);
  await waiting.closed;
  assert.deepEqual(waiting.events, [{ type: 'error', text: 'Strovane connection cancelled or timed out' },
    { type: 'closed' }]);
  receiver.send(`release ${held.deliveryId}`);
  await receiver.stop();
});

// The receiver closes itself, or is killed, while a submit or an acquisition waits for the
// worker: that operation's send may find the receiver gone before the poll thread does. The
// producer reports the lost connection either way. With the JavaScript thread held, the worker
// blocks on a full delivery queue (maxQueued 1 holds five) with the next message already taken
// from the connection, so the poll thread cannot see the end before the worker runs the operation.
for (const [end, op] of [['kill', SUBMIT], ['kill', ACQUIRE], ['close', SUBMIT], ['close', ACQUIRE]]) {
  const name = `a producer whose receiver ended (${end}) reads the lost connection, whichever thread notices ` +
    `(${op === SUBMIT ? 'submit' : 'acquisition'})`;
  test(name, { skip: noSharedTextures }, async () => {
    const receiver = await startReceiver();
    const p = startProducer(receiver.tx, 1, 5000);
    await p.ready;
    await receiver.next('connected');
    const surface = await p.command(ACQUIRE, 8, 8);
    await p.command(WRITE, surface, drawFrame(1, 8, 8), 32);
    for (let n = 1; n <= 8; ++n) receiver.send(`send 1 {"n":${n}}`);
    const until = Date.now() + 1000;
    while (Date.now() < until) { /* the messages arrive and pile up */ }
    const { pid } = receiver.child;
    if (end === 'kill') {
      process.kill(pid, 'SIGKILL');
    } else {
      receiver.send('close');
    }
    // Ended once its last thread has: the first to end is reported a zombie while the others still
    // hold its descriptors.
    const ended = () => readdirSync(`/proc/${pid}/task`).length === 1 &&
      / Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    while (!ended()) { /* its connections close */ }
    let pending;
    try {
      // A size of its own, so the acquisition sends ALLOCATE.
      pending = op === SUBMIT ? p.command(SUBMIT, surface, 1, '') : p.command(ACQUIRE, 16, 16);
    } catch (e) {
      assert.equal(e.message, 'Native producer closed');  // the poll thread was first after all
    }
    await pending?.catch(() => {});
    await p.closed;
    assert.deepEqual(p.events.slice(-2), [{ type: 'error', text: 'Native receiver disconnected' }, { type: 'closed' }]);
    assert.equal(await receiver.exited, end === 'kill' ? null : 0);
  });
}

test('a throwing onEvent prints the diagnostics line only when asked', () => {
  const script = `
    const addon = require(process.env.STROVANE_ADDON);
    const p = addon.createProducer('x', 1, 100, () => { throw new Error('boom'); });
    p.ready.catch(() => {});
    p.closed.then(() => console.log('closed'));`;
  const line = 'ZYR native producer event callback threw; delivery continues\n';
  for (const [value, expected] of [['1', line.repeat(2)], ['true', ''], [undefined, '']]) {
    const env = { ...process.env, ZYR_STROVANE_DIAGNOSTICS: value };
    if (value === undefined) delete env.ZYR_STROVANE_DIAGNOSTICS;
    const run = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8' });
    assert.equal(run.status, 0);
    assert.equal(run.stdout, 'closed\n');
    assert.equal(run.stderr, expected, `ZYR_STROVANE_DIAGNOSTICS=${value}`);
  }
});

test('a producer in a terminated worker tears down without hanging', async () => {
  const receiver = await startReceiver();
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addon);
    const p = addon.createProducer(workerData.tx, 4, 5000, () => {});
    p.ready.then(() => parentPort.postMessage('ready'));
    setInterval(() => {}, 1000);
  `, { eval: true, workerData: { addon: process.env.STROVANE_ADDON, tx: receiver.tx } });
  assert.equal(await new Promise((resolve) => worker.once('message', resolve)), 'ready');
  await receiver.next('connected');
  await worker.terminate();
  assert.equal((await receiver.next('disconnected')).connectionId, 1);
  await receiver.stop();
});
