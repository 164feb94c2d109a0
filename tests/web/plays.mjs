// One play of the show in a browser, as the tests and the figures take it:
// each on a desktop and a sound server of its own, what was heard recorded
// from the null sink's monitor, and what the page drew, frame by frame.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {DEADLINE_MS, RATE, ROOT, STEP_MS, TITLE, TUNE_MS, launch, openShow, serve, within}
  from './harness.mjs';
import {minimise, restore, startDesktop} from './desktop.mjs';
import {epochMs, findTune, listen, startPulse} from './sound.mjs';

const QUANTUM = 128;

export function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// The tune as the worklet plays it, rendered here by the same synth.wasm in
// the same 128-frame quanta: raw interleaved S16LE.
export function renderTune(wasm = path.join(ROOT, 'build-web', 'synth.wasm')) {
  const module = new WebAssembly.Module(fs.readFileSync(wasm));
  const instance = new WebAssembly.Instance(module, {wasi_snapshot_preview1: {proc_exit: () => {
    throw new Error('synth.wasm gave up');
  }}});
  const synth = instance.exports;
  synth._initialize();
  synth.synth_start();
  const pieces = [];
  let quanta = 0;
  while (!synth.synth_tail_written()) {
    const written = synth.synth_render(QUANTUM);
    pieces.push(Buffer.from(new Uint8Array(synth.memory.buffer, synth.synth_quantum(), written * 4)));
    if (++quanta > 1e6) throw new Error('synth.wasm never wrote its tail');
  }
  return Buffer.concat(pieces);
}

// A fresh folder, desktop, sound server (unless `sound` is false) and
// browser for `body(session)`; all of it ended afterwards, whatever
// happened. The folder is kept when the body fails. A row whose processes
// outlived it fails.
export async function withSession(engine, options, body) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), `show-web-${engine}-`));
  const ended = [];
  let failed = true;
  let desktop = null;
  try {
    const server = await serve();
    ended.push(() => server.stop());
    desktop = await startDesktop(path.join(folder, 'desktop'));
    ended.push(() => desktop.stop());
    let pulse = null;
    if (options.sound !== false) {
      pulse = await startPulse(path.join(folder, 'pulse'), RATE);
      ended.push(() => pulse.stop());
    }
    const browser = await launch(engine, {desktop, pulse, folder, ...options});
    ended.push(() => browser.close());
    const show = await openShow(browser, server.url);
    const result = await body({engine, folder, desktop, pulse, browser, show, server});
    failed = false;
    return result;
  } finally {
    for (const end of ended.reverse()) await end();
    // Nothing of the row may outlive it, whatever way it ended.
    const left = desktop ? desktop.leftovers : [];
    if (!failed && left.length === 0) fs.rmSync(folder, {recursive: true, force: true});
    if (!failed && left.length > 0) {
      throw new Error(`the row left running, until ended (kept in ${folder}): ${left.join(', ')}`);
    }
  }
}

// The tune's time heard at `at` (epoch ms), from the recording and where the
// tune was found in it; null outside the tune.
function heardMsAt(capture, found, at) {
  const frame = capture.frameAt(at);
  for (const [begin, end, first] of found.segments) {
    if (frame >= first && frame < first + end - begin) return ((begin + frame - first) * 1000) / RATE;
  }
  return null;
}

// How far each frame's step clock stood from the sound heard as its frame
// began (ms; positive: ahead), for the frames well inside the tune.
export function clockAgainstSound(capture, found, frames) {
  const offsets = [];
  for (const [reading, began] of frames) {
    if (reading < STEP_MS || reading > TUNE_MS - STEP_MS) continue;
    const heard = heardMsAt(capture, found, began);
    if (heard !== null) offsets.push(reading - heard);
  }
  return offsets;
}

// Blocks the page's main thread for `blockMs` every `everyMs`, `count`
// times, from now on. Not for ever: the tests' driver reads the page
// between blocks, and Firefox's gives up on a page that never answers.
function blockMainThread(page, {ms, every, count}) {
  return page.evaluate(([block, period, times]) => {
    window.__test.blocks = [];
    const timer = setInterval(() => {
      const until = performance.now() + block;
      window.__test.blocks.push(performance.timeOrigin + performance.now());
      while (performance.now() < until) {}
      if (window.__test.blocks.length >= times) clearInterval(timer);
    }, period);
  }, [ms, every, count]);
}

// How far the page's epoch clock (performance.timeOrigin + now(), as its
// frames are stamped) stands ahead of this process's: from the question
// answered fastest of a few, within half its round trip. The two origins are
// each taken from the wall clock once, as each process starts; up to 10 ms
// apart was seen.
async function pageClockAhead(page) {
  let best = null;
  for (let question = 0; question < 15; question++) {
    const asked = epochMs();
    const answer = await page.evaluate(() => performance.timeOrigin + performance.now());
    const answered = epochMs();
    if (best === null || answered - asked < best.trip) best = {trip: answered - asked, ahead: answer - (asked + answered) / 2};
  }
  return best;
}

// One whole play with its sound recorded as heard. `options`: block
// ({ms, every, count}) blocks the main thread; hide ([{from, to}] in ms of the
// play, `to` null for the end) minimises the window meanwhile; shots
// (a plan of readings) takes a held screenshot at each. Returns what the
// page and the recording tell.
export async function heardPlay(session, tune, options = {}) {
  const {show, desktop, pulse, folder} = session;
  await show.until('the page ready', (state) => state.phase !== 'loading');
  const ready = await show.state();
  if (ready.phase !== 'ready') throw new Error(`the page failed: ${ready.failure}`);
  const capture = await listen(pulse);
  const pageClock = await pageClockAhead(show.page);
  let recording;
  const shots = [];
  const hidden = [];
  try {
    await show.page.mouse.click(320, 240);
    const clickedAt = epochMs();
    if (options.block) await blockMainThread(show.page, options.block);
    for (const [index, target] of (options.shots || []).entries()) {
      const held = await show.holdAt(target.from_ms);
      if (held === null) break;
      const png = path.join(folder, `shot-${index}-${held.reading}ms.png`);
      try {
        await show.page.screenshot({path: png});
      } finally {
        await show.release();
      }
      shots.push({png, reading: held.reading});
    }
    for (const {from, to} of options.hide || []) {
      await show.until(`the play at ${from} ms`, new Function('state',
          `return state.phase !== 'playing' || state.ticks >= ${from}`));
      await minimise(desktop, TITLE);
      const seen = await within(DEADLINE_MS, 'the page hidden', show.page.waitForFunction(
          () => document.visibilityState === 'hidden', null, {timeout: 0, polling: 100}).then(
          () => show.page.evaluate(() => document.visibilityState)));
      const hiddenAt = epochMs();
      if (to === null) {
        hidden.push({from, seen, hiddenAt});
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, to - from));
      await restore(desktop, TITLE);
      await show.until('the page visible again', () => document.visibilityState === 'visible');
      hidden.push({from, to, seen, hiddenAt, shownAt: epochMs()});
    }
    await show.until('the end of the play', (state) => state.phase !== 'playing', TUNE_MS + DEADLINE_MS);
    const state = await show.state();
    // When the page ended the play, on this process's clock, not when this
    // process saw it: its questions to the page each wait their turn for a
    // core on a loaded machine.
    const endedAt = (await show.page.evaluate(() => performance.timeOrigin)) + state.times.ended -
        pageClock.ahead;
    // Each frame's moment on this process's clock, as the recording's is.
    const frames = (await show.frames()).map(([reading, began, count]) => [reading, began - pageClock.ahead, count]);
    const visibility = await show.page.evaluate(() => window.__test.visibility);
    // What the sink still holds of the tune's end comes meanwhile.
    await new Promise((resolve) => setTimeout(resolve, 500));
    recording = await capture.stop();
    const found = findTune(recording.bytes, tune, RATE);
    return {state, frames, visibility, shots, hidden, clickedAt, endedAt, found, capture: recording, pageClock,
      errors: show.errors, offsets: found ? clockAgainstSound(recording, found, frames) : []};
  } finally {
    if (!recording) await capture.stop();
  }
}

// The recorded frame at which `gap` of `found` begins, or null.
function gapFrame(found, gap) {
  const before = found.segments.find(([, end]) => end === gap.at);
  return before ? before[2] + before[1] - before[0] : null;
}

// The longest the null sink's monitor handed on nothing (ms) within 200 ms of
// recorded frame `frame`. A gap with a pause of about 100 ms beside it is the
// sound server held up, which then renders what it missed at once and asks the
// browser's stream for more than it holds; a gap with the monitor steady
// (blocks every 5 ms) is the browser late.
function monitorPauseNear(capture, frame) {
  let longest = 0;
  const blocks = capture.blocks;
  for (let i = 1; i < blocks.length; i++) {
    if (Math.abs(blocks[i][0] / 4 - frame) > RATE / 5) continue;
    longest = Math.max(longest, blocks[i][1] - blocks[i - 1][1]);
  }
  return longest;
}

// The latest wake-up of the real-time probe (sound.mjs) due within 200 ms
// before recorded frame `frame` was played, or 50 ms after: [due, ms late,
// CPU], or null.
function probeStallNear(capture, frame) {
  if (!capture.stalls || !capture.playedMs) return null;
  const at = capture.playedMs(frame);
  let worst = null;
  for (const stall of capture.stalls) {
    if (stall[0] < at - 200 || stall[0] > at + 50) continue;
    if (!worst || stall[1] > worst[1]) worst = stall;
  }
  return worst;
}

// Whether every gap heard fell where the real-time probe woke at least as
// late as the gap's silence: the machine stood still for every thread, and
// no priority, set-up or page could have played on. Such a row may be run
// once more.
export function gapsAllMachineStalls(found, capture) {
  if (!found || found.gaps.length === 0) return false;
  return found.gaps.every((gap) => {
    const frame = gapFrame(found, gap);
    const stall = frame === null ? null : probeStallNear(capture, frame);
    return stall !== null && stall[1] >= (gap.silence * 1000) / RATE;
  });
}

// What a recording's tune says, in a line; with the capture, what the monitor
// did at each gap.
export function describeHeard(found, tuneFrames, capture = null) {
  if (!found) return 'the tune was not heard at all';
  const silence = found.gaps.reduce((sum, gap) => sum + gap.silence, 0);
  const where = (gap) => {
    const said = `; one at ${((gap.at * 1000) / RATE).toFixed(0)} ms`;
    const frame = gapFrame(found, gap);
    if (!capture || frame === null) return said;
    const pause = monitorPauseNear(capture, frame);
    const stall = probeStallNear(capture, frame);
    return `${said} (${((gap.silence * 1000) / RATE).toFixed(0)} ms put in, ${gap.skipped} skipped; ` +
        `the monitor paused ${pause.toFixed(0)} ms there` +
        (stall ? `; a real-time probe on CPU ${stall[2]} woke ${stall[1]} ms late then: the machine stalled` : '') + ')';
  };
  return `${found.gaps.length} gaps (${((silence * 1000) / RATE).toFixed(0)} ms of silence put in, ` +
      `${found.gaps.reduce((sum, gap) => sum + gap.skipped, 0)} frames skipped` +
      found.gaps.map(where).join('') + '), ' +
      `${found.lostAtStart} frames lost at the start, heard to frame ${found.end} of ${tuneFrames}` +
      (found.foreign ? `, ${found.foreign} frames of sound that is not the tune` : '');
}
