// Stream, stop, close, many times over: every clean close must reach the receiver as a clean
// "disconnected", however the receiver's releases fall against the producer's CLOSE. Meant for a
// busy machine. STROVANE_ADDON=<strovane.node> node close_loop.mjs [closes]; exits 1 on a misreport.
import { drawFrame, loadAddons, makeReceiver } from '../tests/frames_support.mjs';

const closes = Number(process.argv[2] ?? 1000);
const { addon } = loadAddons();
const r = makeReceiver(addon, { onFrame(event) { addon.release(r.native, event.deliveryId); } });
const pixels = drawFrame(1, 64, 64);
const misreported = [];

for (let n = 1; n <= closes; ++n) {
  const p = addon.createProducer(r.tx, 8, 5000, () => {});
  await p.ready;
  let streaming = true;
  const stream = (async () => {
    for (let frame = 1; streaming; ++frame) {
      const surface = await addon.producerCommand(p.native, 0, 64, 64);
      await addon.producerCommand(p.native, 1, surface, pixels, 256);
      await addon.producerCommand(p.native, 2, surface, frame, '');
    }
  })();
  // Frames keep arriving and being released while the producer closes.
  await new Promise((resolve) => setTimeout(resolve, n % 7));
  streaming = false;
  addon.closeProducer(p.native);
  await stream.catch(() => {});
  await p.closed;
  const disconnected = await r.next('disconnected');
  if (disconnected.text !== undefined) misreported.push(`${n}: ${disconnected.text}`);
  await r.next('drained');
}
await addon.close(r.native);
console.log(`${closes} closes, ${misreported.length} misreported`);
for (const line of misreported) console.log(line);
process.exit(misreported.length === 0 ? 0 : 1);
