// The soak's verdict: what grew between the first minute and the end. A receiver holds one
// descriptor per frame it has not released yet, so a sample may show up to `inFlight` more than
// another without anything leaking; the end is judged by its lowest recent sample, so frames in
// flight at one sampling moment are not taken for a leak while a steady leak still shows.
export function grown(samples, { inFlight, memorySlack = 32e6, early = 6, late = 3 }) {
  const first = samples.slice(0, early);
  const last = samples.slice(-late);
  const highest = (list, key) => Math.max(...list.map((s) => s[key]));
  const lowest = (list, key) => Math.min(...list.map((s) => s[key]));
  const keys = [['producerFds', inFlight], ['receiverFds', inFlight], ['producerRss', memorySlack],
    ['receiverRss', memorySlack]];
  return keys.filter(([key, slack]) => lowest(last, key) > highest(first, key) + slack).map(([key]) => key);
}
