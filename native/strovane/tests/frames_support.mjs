// Shared by the frame tests and the benchmark: the test pixel pattern, a receiver that checks
// every frame's pixels on arrival, and line-oriented child processes.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';

const require = createRequire(import.meta.url);

// On Windows a receiver names its presentation adapter; any name does until a frame comes.
export const windows = process.platform === 'win32';
export const adapter = windows ? 'test-adapter' : '';
// Why frames cannot travel here (set where textures cannot be shared between processes), or false.
export const noSharedTextures = process.env.STROVANE_NO_SHARED_TEXTURES ?? false;

export function loadAddons() {
  // The probe reads the surfaces of this platform's build only; Windows has none.
  const probe = process.env.STROVANE_PROBE ? require(process.env.STROVANE_PROBE) : null;
  return { addon: require(process.env.STROVANE_ADDON), probe };
}

// Byte `byte` of row `row` of frame `frame` (the C test producer draws the same).
export function testPixel(frame, row, byte) {
  return (frame * 31 + row * 7 + byte * 3) & 0xff;
}

// Rows of width * 4 bytes, `stride` apart, drawn for `frame`.
export function drawFrame(frame, width, height, stride = width * 4) {
  const pixels = Buffer.alloc((height - 1) * stride + width * 4);
  for (let row = 0; row < height; ++row) {
    for (let byte = 0; byte < width * 4; ++byte) pixels[row * stride + byte] = testPixel(frame, row, byte);
  }
  return pixels;
}

// Compares the delivered surface with the pattern of `frame`; returns the first bad row or -1.
export function checkFrame(probe, event, frame) {
  const rowBytes = event.width * 4;
  const expected = Buffer.alloc(rowBytes);
  for (let row = 0; row < event.height; ++row) {
    for (let byte = 0; byte < rowBytes; ++byte) expected[byte] = testPixel(frame, row, byte);
    if (!probe.readSurface(event.handle, row * event.stride, rowBytes).equals(expected)) return row;
  }
  return -1;
}

// A receiver whose events can be awaited by type; frames are released at once unless `hold`.
export function makeReceiver(addon, options = {}) {
  const events = [];
  const waiters = [];
  const budget = addon.createBudget(options.budget ?? 1 << 26);
  const r = addon.create(options.maxFrames ?? 4, options.channelBudget ?? options.budget ?? 1 << 26, (event) => {
    if (options.onFrame && event.type === 'frame') options.onFrame(event);
    if (options.onEvent) options.onEvent(event);
    events.push(event);
    for (const w of waiters.splice(0)) w();
  }, budget, adapter, options.timeout ?? 2000, false);
  let seen = 0;
  r.events = events;
  r.next = async (type) => {
    for (;;) {
      while (seen < events.length) {
        const event = events[seen++];
        if (event.type === type) return event;
      }
      await new Promise((resolve) => waiters.push(resolve));
    }
  };
  return r;
}

// A sanitizer runtime preloaded for Node.js (which loads a sanitized add-on) must not reach the
// native test programs, which link their own.
export function childEnv(command) {
  if (command === process.execPath || process.env.LD_PRELOAD === undefined) return process.env;
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

// A child process whose stdout lines can be awaited one by one.
export function runLines(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env: childEnv(command), ...options });
  const lines = [];
  const waiters = [];
  let buffered = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      lines.push(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
      for (const w of waiters.splice(0)) w();
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let seen = 0;
  return {
    child,
    exited,
    async line() {
      while (seen >= lines.length) await new Promise((resolve) => waiters.push(resolve));
      return lines[seen++];
    },
    send(text) { child.stdin.write(`${text}\n`); },
  };
}
