// A receiver in its own Node process for the producer tests and the benchmark:
//   node receiver_process.mjs <maxFrames> <budget> [hold]
// Prints {"tx": ...} first, then one JSON line per event; a frame line carries `badRow` (-1 when
// its pixels match the pattern of the frame named by its metadata). Frames are released at once
// unless `hold`. Commands on stdin: "release <deliveryId>", "send <connectionId> <json>", "close".
import { createInterface } from 'node:readline';
import { checkFrame, loadAddons, makeReceiver } from './frames_support.mjs';

const { addon, probe } = loadAddons();
const [maxFrames, budget, mode] = process.argv.slice(2);
const hold = mode === 'hold';
const print = (object) => process.stdout.write(`${JSON.stringify(object)}\n`);

const r = makeReceiver(addon, {
  maxFrames: Number(maxFrames),
  budget: Number(budget),
  onEvent(event) {
    if (event.type !== 'frame') {
      print(event);
      return;
    }
    let frame;
    try {
      ({ frame } = JSON.parse(event.metadata));
    } catch {
      // Not a frame of the pattern: nothing to check.
    }
    const badRow = frame === undefined ? -1 : checkFrame(probe, event, frame);
    if (!hold) addon.release(r.native, event.deliveryId);
    print({ type: 'frame', frameId: event.frameId, deliveryId: event.deliveryId, width: event.width,
      height: event.height, metadata: event.metadata, badRow });
  },
});
print({ tx: r.tx });

createInterface({ input: process.stdin }).on('line', async (line) => {
  const [command, a, ...rest] = line.split(' ');
  if (command === 'release') addon.release(r.native, Number(a));
  if (command === 'send') addon.send(r.native, Number(a), rest.join(' '));
  if (command === 'close') {
    await addon.close(r.native);
    process.exit(0);
  }
});
