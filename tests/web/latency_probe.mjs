// What each engine makes of the AudioContext's latencyHint: for each hint, a
// context playing silence for 2 s, the smallest step by which its time moved
// (its burst of rendering) and the latencies it states. Run by tools/web
// latency; web/README.md keeps what it printed. outputLatency is not read in
// Firefox, where reading it can deadlock the page.
import {withSession} from './plays.mjs';
import {ENGINES} from './harness.mjs';

const HINTS = ['interactive', 'balanced', 'playback', 0.1, 0.2];

function probe(hints) {
  const gecko = /\bGecko\/\d/.test(navigator.userAgent);
  return hints.reduce(async (before, hint) => {
    const rows = await before;
    const context = new AudioContext({latencyHint: hint, sampleRate: 44100});
    const source = context.createConstantSource();
    source.offset.value = 0;
    source.connect(context.destination);
    source.start();
    await context.resume();
    let last = context.currentTime;
    let burst = Infinity;
    const until = performance.now() + 2000;
    while (performance.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 1));
      const time = context.currentTime;
      if (time > last) {
        burst = Math.min(burst, time - last);
        last = time;
      }
    }
    rows.push({hint, state: context.state, burstMs: +(burst * 1000).toFixed(1),
      baseLatencyMs: +((context.baseLatency || 0) * 1000).toFixed(1),
      outputLatencyMs: gecko ? 'not read' : +((context.outputLatency || 0) * 1000).toFixed(1)});
    await context.close();
    return rows;
  }, Promise.resolve([]));
}

const engines = process.env.SHOW_ENGINES ? process.env.SHOW_ENGINES.split(',') : ENGINES;
for (const engine of engines) {
  await withSession(engine, {}, async ({show}) => {
    await show.until('the page ready', (state) => state.phase === 'ready');
    // The click lets the page play sound.
    await show.page.mouse.click(320, 240);
    await show.page.keyboard.press('Space');
    const rows = await show.page.evaluate(probe, HINTS);
    for (const row of rows) {
      console.log(`${engine}: latencyHint ${JSON.stringify(row.hint)}: ${row.state}, bursts of ` +
          `${row.burstMs} ms, baseLatency ${row.baseLatencyMs} ms, outputLatency ${row.outputLatencyMs}` +
          (row.outputLatencyMs === 'not read' ? '' : ' ms'));
    }
  });
}
