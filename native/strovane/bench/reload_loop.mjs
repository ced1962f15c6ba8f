// A page that reloads, many times over: the old producer is closed without waiting for it and a
// new one is created at once, against a receiver in another process. Counts the new producers
// refused. STROVANE_ADDON=<strovane.node> STROVANE_PROBE=<probe.node> node reload_loop.mjs [reloads]
import { loadAddons, runLines } from '../tests/frames_support.mjs';

const reloads = Number(process.argv[2] ?? 1000);
const { addon } = loadAddons();
const receiverScript = new URL('../tests/receiver_process.mjs', import.meta.url).pathname;
const receiver = runLines(process.execPath, [receiverScript, '4', String(1 << 24)]);
const { tx } = JSON.parse(await receiver.line());

const refusals = new Map();
const waits = [];
let p = addon.createProducer(tx, 8, 5000, () => {});
await p.ready;
for (let n = 1; n <= reloads; ++n) {
  addon.closeProducer(p.native);
  const started = performance.now();
  const next = addon.createProducer(tx, 8, 5000, () => {});
  try {
    await next.ready;
    waits.push(performance.now() - started);
    p = next;
  } catch (e) {
    refusals.set(e.message, (refusals.get(e.message) ?? 0) + 1);
    await next.closed;
    await p.closed;
    p = addon.createProducer(tx, 8, 5000, () => {});
    await p.ready;
  }
}
addon.closeProducer(p.native);
await p.closed;
receiver.send('close');
await receiver.exited;
waits.sort((a, b) => a - b);
const at = (q) => (waits.length ? waits[Math.min(waits.length - 1, Math.floor(waits.length * q))].toFixed(1) : '-');
const refused = [...refusals.values()].reduce((a, b) => a + b, 0);
console.log(`${reloads} reloads, ${refused} refused; admitted after p50 ${at(0.5)} ms p99 ${at(0.99)} ms`);
for (const [text, count] of refusals) console.log(`  ${count}x ${text}`);
process.exit(refused === 0 ? 0 : 1);
