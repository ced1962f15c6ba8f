// The benchmark's receiving process: node receiver.mjs strovane|socket <width> <height> <maxFrames> [soak]
// Prints {"ready": tx-or-socket-path}; then on "stats" prints its counters: frames, wrong
// frames, latencies (ns, submit to arrival; both processes share the monotonic clock), CPU
// time, RSS and open descriptors. Frames are checked by their first 8 bytes (the frame number).
// With `soak` no latencies are kept: a list growing with every frame (and sent whole with every
// sample) is what a soak would otherwise measure.
import { createInterface } from 'node:readline';
import { readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const [mode, width, height] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const maxFrames = Number(process.argv[5]);
const soak = process.argv[6] === 'soak';
const frameBytes = width * height * 4;
const print = (object) => process.stdout.write(`${JSON.stringify(object)}\n`);
let latencies = [];
let frames = 0;
let wrong = 0;
let cpuStart = process.cpuUsage();

function arrived(number, sentAt, firstBytes) {
  if (!soak) latencies.push(Number(process.hrtime.bigint() - sentAt));
  if (firstBytes.readBigUInt64LE(0) !== BigInt(number)) wrong += 1;
  frames += 1;
}

let close = async () => {};
if (mode === 'strovane') {
  const addon = require(process.env.STROVANE_ADDON);
  const probe = require(process.env.STROVANE_PROBE);
  const budget = addon.createBudget(8 * frameBytes + (1 << 20));
  const r = addon.create(maxFrames, 8 * frameBytes + (1 << 20), (event) => {
    if (event.type !== 'frame') return;
    const [number, sentAt] = event.metadata.split(' ');
    arrived(Number(number), BigInt(sentAt), probe.readSurface(event.handle, 0, 8));
    addon.release(r.native, event.deliveryId);
  }, budget, '', 5000, false);
  close = () => addon.close(r.native);
  print({ ready: r.tx });
} else {
  const path = `/tmp/strovane-bench-${process.pid}.sock`;
  const server = net.createServer((socket) => {
    // Frames: 16-byte header (number, send time) then the pixels, gathered into one buffer (the
    // one copy a reader needs); each frame is answered by one byte.
    const frame = Buffer.alloc(16 + frameBytes);
    let have = 0;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      let at = 0;
      while (at < chunk.length) {
        const take = Math.min(chunk.length - at, frame.length - have);
        chunk.copy(frame, have, at, at + take);
        have += take;
        at += take;
        if (have === frame.length) {
          arrived(Number(frame.readBigUInt64LE(0)), frame.readBigUInt64LE(8), frame.subarray(16, 24));
          have = 0;
          socket.write(Buffer.of(1));
        }
      }
    });
  });
  server.listen(path, () => print({ ready: path }));
  close = () => new Promise((resolve) => server.close(resolve)).finally(() => rmSync(path, { force: true }));
}

createInterface({ input: process.stdin }).on('line', async (line) => {
  if (line === 'reset') {
    latencies = [];
    frames = 0;
    wrong = 0;
    cpuStart = process.cpuUsage();
    print({ reset: true });
  } else if (line === 'stats') {
    const cpu = process.cpuUsage(cpuStart);
    print({ frames, wrong, latencies, cpuUs: cpu.user + cpu.system, rss: process.memoryUsage.rss(),
      fds: readdirSync('/proc/self/fd').length });
  } else if (line === 'close') {
    await close();
    process.exit(0);
  }
});
