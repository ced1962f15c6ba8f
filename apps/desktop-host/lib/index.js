'use strict';
// Reference desktop host: speaks the desktop's JSON-lines protocol on stdio and serves HTTP on
// 127.0.0.1 behind the session cookie. Built-ins only. Logs go to stderr; stdout carries protocol
// lines only.
//
// Test hooks (environment):
//   FIXTURE_OUT   file that receives {argv, env, pid, firstLine, lines, pids} after every stdin line
//   FIXTURE_MODE  normal (default) | fatal-diagnostic | fatal-no-message | fatal-empty-message |
//                 fatal-then-ready | ready-twice | ready-no-url | ready-bad-url | exit-before-ready |
//                 garbage | non-utf8 | silent | late | ignore-shutdown | stop-reading-stdin |
//                 crash (killed by a signal of its own 300 ms after ready) |
//                 drag-error (file-drag-resource requests answered with an error)
//   FIXTURE_GRANDCHILD=1  start a process of our own group that holds stdout open (ignore-shutdown
//                 always does)
//   FIXTURE_ESCAPEE=1  also start a process that leaves our group (setsid), ignores SIGTERM, SIGINT
//                 and SIGHUP, and starts one more such process; their pids go to `escapees` before
//                 the first stdin line is read
//   FIXTURE_READY_DELAY_MS  delay before the ready line (late mode: 400 by default)
//   FIXTURE_REPLY_DELAY_MS  delay before each reply (late mode: 8000 by default, well past the
//                           desktop's time-outs even when a busy machine fires its timers late)

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const childProcess = require('node:child_process');

const mode = process.env.FIXTURE_MODE || 'normal';
const out = process.env.FIXTURE_OUT || '';
const late = mode === 'late';
const readyDelay = Number(process.env.FIXTURE_READY_DELAY_MS || (late ? 400 : 0));
const replyDelay = Number(process.env.FIXTURE_REPLY_DELAY_MS || (late ? 8000 : 0));
const COOKIE = 'zyr-desktop-session';

const log = (...args) => process.stderr.write(`[desktop-host] ${args.join(' ')}\n`);

const record = { argv: process.argv, env: {}, pid: process.pid, firstLine: null, lines: [], pids: [], escapees: [] };
for (const key of ['VORKEL_PACKAGED', 'NODE_COMPILE_CACHE', 'FIXTURE_MODE']) {
  if (key in process.env) record.env[key] = process.env[key];
}

function saveRecord() {
  if (!out) return;
  // Written whole and renamed, so a reader never sees half a file.
  const tmp = `${out}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(record));
  // Windows refuses to replace a file while another process has it open (EPERM): the test reads the
  // record while it waits for it, so the rename is tried again for a while.
  for (let tries = 1; ; tries++) {
    try {
      fs.renameSync(tmp, out);
      return;
    } catch (e) {
      if (e.code !== 'EPERM' || tries >= 200) throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
    }
  }
}

function send(obj) {
  process.stdout.write(`${JSON.stringify(obj)}\n`);
}

function sendRaw(text) {
  process.stdout.write(text);
}

// ---- HTTP server ---------------------------------------------------------------------------

let secret = null;

function cookieOk(req) {
  const header = req.headers.cookie || '';
  return header.split(';').some((part) => {
    const eq = part.indexOf('=');
    return eq > 0 && part.slice(0, eq).trim() === COOKIE && part.slice(eq + 1).trim() === secret;
  });
}

function json(res, status, body, extra = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...extra });
  res.end(text);
}

function handle(req, res) {
  if (!cookieOk(req)) {
    res.writeHead(401, { 'Content-Type': 'text/plain' });
    res.end('Unauthorized');
    return;
  }
  const url = new URL(req.url, 'http://127.0.0.1');
  const p = url.pathname;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (p === '/api/echo') {
      json(res, 200, {
        method: req.method,
        url: req.url,
        headers: req.rawHeaders,
        bodyLength: body.length,
        bodySha256: crypto.createHash('sha256').update(body).digest('hex'),
      });
    } else if (p.startsWith('/api/status/')) {
      const n = Number(p.slice('/api/status/'.length));
      res.writeHead(Number.isInteger(n) && n >= 200 && n <= 599 ? n : 400, { 'Content-Type': 'text/plain' });
      res.end(n === 204 || n === 304 ? undefined : `status ${n}`);
    } else if (p === '/api/headers') {
      res.setHeader('Cache-Control', 'no-store');
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Access-Control-Expose-Headers', 'X-Test');
      res.setHeader('Vary', 'Origin');
      res.setHeader('X-Test', Buffer.from('caf\u00e9', 'utf8').toString('latin1'));
      res.setHeader('Set-Cookie', ['a=1; Path=/', 'b=2; Path=/']);
      json(res, 200, { ok: true });
    } else if (p === '/api/big') {
      const size = Math.max(0, Math.min(Number(url.searchParams.get('size') || 0), 1 << 30));
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
      const block = Buffer.alloc(64 * 1024, 0x61);
      let left = size;
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, block.length);
          left -= n;
          if (!res.write(n === block.length ? block : block.subarray(0, n))) {
            res.once('drain', pump);
            return;
          }
        }
        res.end();
      };
      pump();
    } else if (p === '/api/slow') {
      const ms = Math.max(0, Number(url.searchParams.get('ms') || 0));
      setTimeout(() => json(res, 200, { waited: ms }), ms);
    } else if (p === '/api/redirect') {
      res.writeHead(302, { Location: '/api/echo' });
      res.end();
    } else if (p.startsWith('/plugins/')) {
      json(res, 200, { plugin: p.slice('/plugins/'.length) });
    } else if (p === '/oauth/callback') {
      json(res, 200, { host: req.headers.host || null, query: url.search });
    } else if (p === '/api/emit') {
      const type = url.searchParams.get('type');
      if (type === 'plugin-operation') send({ type, record: { op: 'install', id: 'demo' } });
      else if (type === 'platform-session') send({ type, session: { user: 'demo' } });
      else return json(res, 400, { error: 'unknown type' });
      json(res, 200, { emitted: type });
    } else {
      json(res, 404, { error: 'not found' });
    }
  });
}

// A minimal RFC 6455 echo: text and binary frames are sent back, close is answered, ping gets pong.
function upgrade(req, socket, head) {
  if (!cookieOk(req) || new URL(req.url, 'http://127.0.0.1').pathname === '/ws/refuse') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  const key = req.headers['sec-websocket-key'] || '';
  const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  let buf = Buffer.alloc(0);
  const frame = (opcode, payload) => {
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | opcode, len])
      : len < 65536 ? Buffer.from([0x80 | opcode, 126, len >> 8, len & 255])
        : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(len)); return b; })()]);
    socket.write(Buffer.concat([head, payload]));
  };
  const onData = (data) => {
    buf = Buffer.concat([buf, data]);
    for (;;) {
      if (buf.length < 2) return;
      const opcode = buf[0] & 0x0f;
      const masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
      const maskOff = off;
      if (masked) off += 4;
      if (buf.length < off + len) return;
      const payload = Buffer.from(buf.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[maskOff + (i & 3)];
      buf = buf.subarray(off + len);
      if (opcode === 0x8) { frame(0x8, payload.subarray(0, 2)); socket.end(); return; }
      if (opcode === 0x9) frame(0xa, payload);
      else if (opcode === 0x1 || opcode === 0x2 || opcode === 0x0) frame(opcode || 0x1, payload);
    }
  };
  // Bytes that arrived with the upgrade request belong to the first frames.
  if (head && head.length) onData(head);
  socket.on('data', onData);
  // A client that goes without a close frame: our side goes too, or the tunnel would stay half-open.
  socket.on('end', () => socket.end());
  socket.on('error', () => {});
}

function startServer() {
  return new Promise((resolve) => {
    const server = http.createServer(handle);
    server.on('upgrade', upgrade);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// ---- protocol ------------------------------------------------------------------------------

const injections = { hostVersion: '1.0.0', features: { plugins: true }, label: 'r\u00e9f\u00e9rence' };

function readyLine(port) {
  return { type: 'ready', url: `http://127.0.0.1:${port}`, injections };
}

async function announce() {
  switch (mode) {
    case 'fatal-diagnostic':
      return send({ type: 'fatal', message: 'Host failed to start', diagnostic: { code: 'E_HOST', detail: 'line\n2' } });
    case 'fatal-no-message':
      return send({ type: 'fatal' });
    case 'fatal-empty-message':
      return send({ type: 'fatal', message: '' });
    case 'exit-before-ready':
      return process.exit(3);
    case 'silent':
      return undefined;
    default:
      break;
  }
  const port = await startServer();
  if (readyDelay > 0) await new Promise((r) => setTimeout(r, readyDelay));
  switch (mode) {
    case 'fatal-then-ready':
      send({ type: 'fatal', message: 'first attempt failed', diagnostic: 'retrying' });
      return send(readyLine(port));
    case 'ready-twice':
      send(readyLine(port));
      return send({ ...readyLine(port), injections: { second: true } });
    case 'ready-no-url':
      return send({ type: 'ready', injections });
    case 'ready-bad-url':
      return send({ type: 'ready', url: 'not a url', injections });
    case 'garbage':
      sendRaw('\n');
      sendRaw('   \t\n');
      sendRaw('not json\n');
      sendRaw('[1]\n');
      sendRaw('{"type":5}\n');
      sendRaw('{"type":"Ready","url":"http://127.0.0.1:1"}\n');
      sendRaw('{"type":"no-such-type"}\n');
      sendRaw('{"type":"quit-inspection","requestId":7.0,"activeTasks":true}\n');
      sendRaw('{"type":"quit-inspection","requestId":"1","activeTasks":true}\n');
      sendRaw('{"type":"update-tasks","requestId":99999,"active":true}\n');
      // The one line that counts, padded and ended with CRLF.
      return sendRaw(` \u3000${JSON.stringify(readyLine(port))}\t\r\n`);
    case 'non-utf8':
      process.stdout.write(Buffer.from([0xff, 0xfe, 0x7b, 0x7d, 0x0a]));
      return send(readyLine(port));
    case 'crash':
      send(readyLine(port));
      return setTimeout(() => process.kill(process.pid, 'SIGKILL'), 300);
    default:
      return send(readyLine(port));
  }
}

function later(fn) {
  if (replyDelay > 0) setTimeout(fn, replyDelay);
  else fn();
}

function spawnGrandchild() {
  // A process of our own group, so a test can see the whole group go. It keeps our stdout open, so
  // the desktop cannot learn of our end from that pipe alone.
  const child = childProcess.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: ['ignore', 'inherit', 'ignore'] });
  record.pids.push(child.pid);
}

// A daemon-like process: its own session, deaf to the polite signals, with a child of the same kind
// whose pid it prints. Neither holds our stdio.
const ESCAPEE = `
for (const s of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(s, () => {});
if (process.argv[1] === 'first') {
  const c = require('node:child_process').spawn(process.execPath, [...process.execArgv, '--', 'second'],
    { detached: true, stdio: 'ignore' });
  process.stdout.write(c.pid + '\\n');
}
setInterval(() => {}, 1000);
`;

function spawnEscapee() {
  return new Promise((resolve) => {
    const child = childProcess.spawn(process.execPath, ['-e', ESCAPEE, '--', 'first'], { detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
    record.escapees.push(child.pid);
    child.stdout.setEncoding('utf8');
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      if (text.endsWith('\n')) {
        record.escapees.push(Number(text.trim()));
        child.stdout.destroy();
        resolve();
      }
    });
  });
}

function onMessage(msg) {
  switch (msg.type) {
    case 'quit-inspection':
      if (mode === 'silent') return;
      return later(() => send({ type: 'quit-inspection', requestId: msg.requestId, activeTasks: false, scheduledTasks: false }));
    case 'update-tasks':
      if (mode === 'silent') return;
      if (msg.action !== 'lock' && msg.action !== 'unlock') {
        return later(() => send({ type: 'update-tasks', requestId: msg.requestId, error: `Unknown action: ${msg.action}` }));
      }
      return later(() => send({ type: 'update-tasks', requestId: msg.requestId, active: msg.action === 'lock' }));
    case 'file-drag-resource': {
      if (mode === 'silent') return;
      if (mode === 'drag-error') {
        return later(() => send({ type: 'file-drag-resource', requestId: msg.requestId, error: `No resource for ${msg.address}` }));
      }
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-host-resource-'));
      const file = path.join(dir, 'resource.txt');
      fs.writeFileSync(file, `resource for ${msg.address}\n`);
      return later(() => send({ type: 'file-drag-resource', requestId: msg.requestId, resource: { path: file } }));
    }
    case 'file-drag-cancel':
      return undefined;
    case 'shutdown':
      if (mode === 'ignore-shutdown') return log('ignoring shutdown');
      log('shutdown');
      return process.exit(0);
    default:
      return log('unknown message type', JSON.stringify(msg.type));
  }
}

function main() {
  if (process.argv[2] !== '--stdio-ipc') {
    log('usage: index.js --stdio-ipc <host_dir> <project_dir> <primary_runtime> [<pnpm_script>]');
    process.exit(2);
  }
  if (mode === 'ignore-shutdown' || process.env.FIXTURE_GRANDCHILD === '1') spawnGrandchild();
  saveRecord();

  let pending = '';
  let authed = false;
  const onData = (chunk) => {
    pending += chunk;
    for (let nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (record.firstLine === null) record.firstLine = line;
      record.lines.push(line);
      saveRecord();
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        log('skipping a line that is not JSON');
        continue;
      }
      if (!authed) {
        if (msg === null || msg.type !== 'desktop-auth' || typeof msg.secret !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(msg.secret)) {
          send({ type: 'fatal', message: 'Missing desktop credential', diagnostic: null });
          process.exit(1);
        }
        authed = true;
        secret = msg.secret;
        if (mode === 'stop-reading-stdin') {
          // Keep the pipe open but never read again: the desktop's writes back up.
          process.stdin.off('data', onData);
          process.stdin.pause();
        }
        announce().catch((err) => log('start failed', err && err.stack));
        continue;
      }
      if (msg && typeof msg === 'object') onMessage(msg);
    }
  };
  process.stdin.setEncoding('utf8');
  // With escapees, both are recorded before the first line is read.
  const escapees = process.env.FIXTURE_ESCAPEE === '1' ? spawnEscapee().then(saveRecord) : Promise.resolve();
  escapees.then(() => {
    process.stdin.on('data', onData);
    process.stdin.on('end', () => {
      log('stdin closed');
      process.exit(0);
    });
  });
}

main();
