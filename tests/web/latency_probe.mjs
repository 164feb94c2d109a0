// What each engine makes of the AudioContext's latencyHint: for each hint, a
// context playing silence for 2 s, the smallest step by which its time moved
// (its burst of rendering) and the latencies it states. Run by tools/web
// latency; web/README.md keeps what it printed. outputLatency is not read in
// Firefox, where reading it can deadlock the page.
import {withSession} from './plays.mjs';
import {ENGINES} from './harness.mjs';

const HINTS = ['interactive', 'balanced', 'playback', 0.1, 0.2];

// Makes a context for each hint in the next click, which lets each play
// (WebKit lets only a context made or resumed in a gesture play).
function arm(hints) {
  window.__contexts = null;
  document.addEventListener('click', () => {
    window.__contexts = hints.map((hint) => {
      const context = new AudioContext({latencyHint: hint, sampleRate: 44100});
      context.suspend();
      const source = context.createConstantSource();
      source.offset.value = 0;
      source.connect(context.destination);
      source.start();
      return {hint, context, resumed: context.resume()};
    });
  }, {once: true, capture: true});
}

// Each context alone for 2 s, one after the other.
function probe() {
  const gecko = /\bGecko\/\d/.test(navigator.userAgent);
  return window.__contexts.reduce(async (before, {hint, context}) => {
    const rows = await before;
    for (const other of window.__contexts) if (other.context !== context) await other.context.suspend();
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
    await context.suspend();
    return rows;
  }, Promise.resolve([]));
}

const engines = process.env.SHOW_ENGINES ? process.env.SHOW_ENGINES.split(',') : ENGINES;
for (const engine of engines) {
  await withSession(engine, {}, async ({show}) => {
    await show.until('the page ready', (state) => state.phase === 'ready');
    await show.page.evaluate(arm, HINTS);
    // The click lets the page play sound; the show it starts is ended at once.
    await show.page.mouse.click(320, 240);
    await show.page.keyboard.press('Space');
    await show.until('the contexts made', () => window.__contexts !== null);
    const rows = await show.page.evaluate(probe);
    for (const row of rows) {
      console.log(`${engine}: latencyHint ${JSON.stringify(row.hint)}: ${row.state}, bursts of ` +
          `${row.burstMs} ms, baseLatency ${row.baseLatencyMs} ms, outputLatency ${row.outputLatencyMs}` +
          (row.outputLatencyMs === 'not read' ? '' : ' ms'));
    }
  });
}
