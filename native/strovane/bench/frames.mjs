// Frames from a JavaScript producer to a JavaScript receiver in another process, through
// shared surfaces, against the same pixels through a Unix socket and against one memcpy of a
// frame. `--soak <seconds>` instead forwards 1920x1080 frames for that long and fails when
// memory or descriptors grow on either side.
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';
import { grown } from './soak_check.mjs';

const require = createRequire(import.meta.url);
const addon = require(process.env.STROVANE_ADDON);
const receiverScript = new URL('./receiver.mjs', import.meta.url).pathname;
const seconds = Number(process.env.STROVANE_BENCH_SECONDS ?? 6);
const receiverMaxFrames = 3;
const pacedMs = 10;

function startReceiver(mode, width, height, soak = false) {
  const args = [receiverScript, mode, String(width), String(height), String(receiverMaxFrames), ...(soak ? ['soak'] : [])];
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let buffered = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buffered.slice(0, nl)));
      buffered = buffered.slice(nl + 1);
      for (const w of waiters.splice(0)) w();
    }
  });
  const next = async () => {
    while (!lines.length) await new Promise((resolve) => waiters.push(resolve));
    return lines.shift();
  };
  const ask = async (command) => {
    child.stdin.write(`${command}\n`);
    return next();
  };
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, next, ask, close: async () => { child.stdin.write('close\n'); await exited; } };
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] / 1e6;

function frameBuffer(width, height) {
  const pixels = Buffer.alloc(width * height * 4);
  for (let i = 0; i < pixels.length; i += 4096) pixels[i] = i & 0xff;
  return pixels;
}

// Two lanes of frames in flight: each loop acquires, writes, submits, so one lane's upload runs
// while the other's frame travels. `paceMs` instead runs one lane that starts a frame every paceMs:
// nothing of the producer's own competes with a frame on its way.
async function strovaneRun(width, height, runSeconds, onTick, { soak = false, paceMs = 0 } = {}) {
  const receiver = startReceiver('strovane', width, height, soak);
  const { ready: tx } = await receiver.next();
  const p = addon.createProducer(tx, 16, 10000, () => {});
  await p.ready;
  const command = (...args) => addon.producerCommand(p.native, ...args);
  const pixels = [frameBuffer(width, height), frameBuffer(width, height)];
  let number = 0;
  let stop = false;
  let due = 0;
  const loop = async (lane) => {
    while (!stop) {
      if (paceMs) {
        due = Math.max(due + paceMs, performance.now());
        await new Promise((resolve) => setTimeout(resolve, due - performance.now()));
      }
      const surface = await command(0, width, height);
      const n = ++number;
      pixels[lane].writeBigUInt64LE(BigInt(n), 0);
      await command(1, surface, pixels[lane], width * 4);
      await command(2, surface, n, `${n} ${process.hrtime.bigint()}`);
    }
  };
  const measure = async () => {
    await new Promise((resolve) => setTimeout(resolve, 500));  // warm: surfaces made and mapped
    await receiver.ask('reset');
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    await onTick(receiver, runSeconds);
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    const used = process.cpuUsage(cpu);
    const stats = await receiver.ask('stats');
    stop = true;
    return { elapsed, producerCpuUs: used.user + used.system, stats };
  };
  const [result] = await Promise.all([measure(), loop(0), ...(paceMs ? [] : [loop(1)])]);
  addon.closeProducer(p.native);
  await p.closed;
  await receiver.close();
  return result;
}

async function socketRun(width, height, runSeconds) {
  const receiver = startReceiver('socket', width, height);
  const { ready: path } = await receiver.next();
  const socket = net.createConnection(path);
  await new Promise((resolve) => socket.once('connect', resolve));
  socket.on('error', () => {});
  const pixels = frameBuffer(width, height);
  const header = Buffer.alloc(16);
  let outstanding = 0;
  let wake = () => {};
  socket.on('data', (acks) => {
    outstanding -= acks.length;
    wake();
  });
  let number = 0;
  let stop = false;
  const loop = async () => {
    while (!stop) {
      while (outstanding >= 2) await new Promise((resolve) => { wake = resolve; });
      header.writeBigUInt64LE(BigInt(++number), 0);
      header.writeBigUInt64LE(process.hrtime.bigint(), 8);
      pixels.writeBigUInt64LE(BigInt(number), 0);
      outstanding += 1;
      socket.write(header);
      if (!socket.write(pixels)) await new Promise((resolve) => socket.once('drain', resolve));
    }
  };
  const measure = async () => {
    await new Promise((resolve) => setTimeout(resolve, 500));
    await receiver.ask('reset');
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    await new Promise((resolve) => setTimeout(resolve, runSeconds * 1000));
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    const used = process.cpuUsage(cpu);
    const stats = await receiver.ask('stats');
    stop = true;
    wake();
    return { elapsed, producerCpuUs: used.user + used.system, stats };
  };
  const [result] = await Promise.all([measure(), loop()]);
  socket.destroy();
  await receiver.close();
  return result;
}

function memcpyRun(width, height) {
  const from = frameBuffer(width, height);
  const to = Buffer.alloc(from.length);
  from.copy(to);
  let rounds = 0;
  const start = process.hrtime.bigint();
  while (process.hrtime.bigint() - start < 1_000_000_000n) {
    from.copy(to);
    rounds += 1;
  }
  return Number(process.hrtime.bigint() - start) / 1e6 / rounds;
}

function report(name, r, note = '') {
  const sorted = r.stats.latencies.sort((a, b) => a - b);
  const fps = r.stats.frames / r.elapsed;
  console.log(`  ${name.padEnd(9)} ${fps.toFixed(1).padStart(7)} fps  latency p50 ${percentile(sorted, 0.5).toFixed(2)} ms`
    + ` p99 ${percentile(sorted, 0.99).toFixed(2)} ms p99.9 ${percentile(sorted, 0.999).toFixed(2)} ms  CPU per frame: producer ${(r.producerCpuUs / 1000 / r.stats.frames).toFixed(2)} ms`
    + ` receiver ${(r.stats.cpuUs / 1000 / r.stats.frames).toFixed(2)} ms  (${r.stats.frames} frames, ${r.stats.wrong} wrong)${note}`);
  if (r.stats.wrong !== 0 || r.stats.frames === 0) throw new Error(`${name}: frames missing or wrong`);
  return fps;
}

async function benchmark() {
  const wait = (_, runSeconds) => new Promise((resolve) => setTimeout(resolve, runSeconds * 1000));
  for (const [width, height] of [[1920, 1080], [3840, 2160]]) {
    console.log(`${width}x${height} BGRA (${(width * height * 4 / 1e6).toFixed(1)} MB), ${seconds} s each:`);
    const shared = report('surfaces', await strovaneRun(width, height, seconds, wait),
      '\n            latency under load: submit to callback while the other lane uploads');
    report('paced', await strovaneRun(width, height, seconds, wait, { paceMs: pacedMs }),
      `\n            latency alone: one frame every ${pacedMs} ms, nothing else of the producer's running`);
    const socket = report('socket', await socketRun(width, height, seconds));
    const copy = memcpyRun(width, height);
    console.log(`  memcpy    ${copy.toFixed(2)} ms per frame (${(1000 / copy).toFixed(1)} fps limit)`);
    console.log(`  ratios: surfaces / socket fps ${(shared / socket).toFixed(2)}x;`
      + ` surfaces ms per frame / memcpy ${((1000 / shared) / copy).toFixed(2)}x`);
  }
}

async function soak(total) {
  const samples = [];
  const fds = () => readdirSync('/proc/self/fd').length;
  const sample = async (receiver) => {
    global.gc?.();
    const s = await receiver.ask('stats');
    samples.push({ producerRss: process.memoryUsage.rss(), producerFds: fds(), receiverRss: s.rss, receiverFds: s.fds,
      frames: s.frames });
  };
  await strovaneRun(1920, 1080, total, async (receiver, runSeconds) => {
    const end = Date.now() + runSeconds * 1000;
    while (Date.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 10_000));
      await sample(receiver);
      const last = samples.at(-1);
      console.log(`  ${samples.length * 10} s: ${last.frames} frames; producer ${(last.producerRss / 1e6).toFixed(0)} MB `
        + `${last.producerFds} fds; receiver ${(last.receiverRss / 1e6).toFixed(0)} MB ${last.receiverFds} fds`);
    }
  }, { soak: true });
  const grew = grown(samples, { inFlight: receiverMaxFrames });
  if (grew.length) throw new Error(`soak: growth in ${grew.join(', ')}`);
  console.log('soak: no growth in memory or descriptors');
}

const soakAt = process.argv.indexOf('--soak');
await (soakAt > 0 ? soak(Number(process.argv[soakAt + 1])) : benchmark());
