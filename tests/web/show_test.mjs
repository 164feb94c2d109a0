// Browser tests of the web build, run by tools/web test once per engine
// (SHOW_ENGINE: chromium or firefox): the page served by tools/web serve,
// in a browser that is not headless, on a desktop of its own (Xvfb and
// Openbox), playing to a PulseAudio of its own whose null sink is recorded:
// the sound is judged as heard. Screenshots are judged by judge_shots.py
// against the score (harness/judge/panels.py) and the colours only the show
// draws (harness/judge/pictures.py).
import {after, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {ENGINES, ROOT, STEP_MS, TUNE_FRAMES, TUNE_MS, TUNE_SHA256, serve} from './harness.mjs';
import {describeHeard, gapsAllMachineStalls, heardPlay, renderTune, sha256, withSession} from './plays.mjs';

const ENGINE = process.env.SHOW_ENGINE;
if (!ENGINES.includes(ENGINE)) throw new Error(`SHOW_ENGINE is ${ENGINE}, not one of ${ENGINES}`);
const JUDGE = path.join(ROOT, 'tests/web/judge_shots.py');
// The system's own interpreter, as the desktop tests use: it sees Debian's
// python3 packages (the picture judges need python3-xlib) whatever else is
// first on PATH.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
// How far the panels may stand from the sound as heard, [most behind, most
// ahead] in ms. Chromium gives the page its output latency: within 25 ms.
// Firefox (where reading it can deadlock the page) and WebKit (which says 0)
// do not, so the panels stand ahead by the latency the page cannot see: no
// more than 100 ms, nor more than 25 ms behind, inside ITU-R BT.1359's
// window, where sound up to 125 ms after the picture goes unnoticed.
const PANELS_WITHIN_MS = 25;
const PANEL_BOUNDS = {chromium: [-25, 25], firefox: [-25, 100], webkit: [-25, 100]}[ENGINE];
const PLAY_TIMEOUT = {timeout: 4 * 60000};
// The judges of the sound as heard are held unless SHOW_HEARD=print
// (tools/web test --print-heard), which only prints what they find.
const HEARD_HELD = process.env.SHOW_HEARD !== 'print';
function holdHeard(ok, message) {
  if (HEARD_HELD) assert.ok(ok, message);
  else if (!ok) console.log(`${ENGINE}: not held (--print-heard): ${message}`);
}
// A gap heard where the machine stood still for every thread (gapsAllMachineStalls).
class MachineStalled extends Error {}

// Runs `row` once more, in a fresh session, when its play heard only gaps
// the machine itself made, and says so; never more than once.
async function onceMoreIfMachineStalled(row) {
  try {
    return await row();
  } catch (error) {
    if (!(error instanceof MachineStalled)) throw error;
    console.log(`${ENGINE}: ${error.message}; played once more`);
    return row();
  }
}

// The play ended by the tune, and the sound as heard is judged; returns the
// judge's worst clock offset.
function judgePlay(play, what) {
  return judgeHeardPlay(play, what).worst;
}
const TUNE = renderTune();

async function noErrors(show) {
  const errors = await show.allErrors();
  assert.deepEqual(errors, [], `errors reached the browser's console: ${errors.join(' | ')}`);
}

// The sound as heard is the tune, whole, bit for bit, with no gap; the
// panels followed it; the tune's end ended the play.
function judgeHeardPlay(play, what) {
  const {found, offsets, state} = play;
  assert.ok(found, `${what}: the tune was not heard`);
  const sorted = [...offsets].sort((a, b) => a - b);
  console.log(`${ENGINE}: ${what}: step clock against the sound as heard: median ` +
      `${sorted[sorted.length >> 1]?.toFixed(1)} ms, ${sorted[0]?.toFixed(1)} to ${sorted.at(-1)?.toFixed(1)} ms ` +
      `over ${sorted.length} frames; heard: ${describeHeard(found, TUNE_FRAMES, play.capture)}; ` +
      `the real-time probe woke over 5 ms late ${play.capture.stalls.length} times, at worst ` +
      `${Math.max(0, ...play.capture.stalls.map(([, late]) => late))} ms`);
  if (HEARD_HELD && found.lostAtStart === 0 && gapsAllMachineStalls(found, play.capture)) {
    throw new MachineStalled(`${what}: the machine stood still at every gap heard: ` +
        describeHeard(found, TUNE_FRAMES, play.capture));
  }
  holdHeard(found.heardWhole && found.gaps.length === 0,
      `${what}: the sound as heard: ${describeHeard(found, TUNE_FRAMES, play.capture)}`);
  const first = found.segments[0][2];
  const heard = play.capture.bytes.subarray(first * 4, (first + TUNE_FRAMES) * 4);
  holdHeard(sha256(heard) === TUNE_SHA256, `${what}: what was heard is not the tune`);
  assert.ok(offsets.length > 0, `${what}: no frame was drawn while the tune was heard`);
  const behind = Math.min(...offsets);
  const ahead = Math.max(...offsets);
  const worst = -behind > ahead ? behind : ahead;
  holdHeard(behind >= PANEL_BOUNDS[0] && ahead <= PANEL_BOUNDS[1],
      `${what}: the frames' step clock stood ${behind.toFixed(1)} to ${ahead.toFixed(1)} ms from the sound ` +
      `as heard (positive: ahead), outside ${PANEL_BOUNDS[0]} to ${PANEL_BOUNDS[1]} ms`);
  assert.equal(state.endedBy, 'tune', `${what}: the play ended by ${state.endedBy}, not the tune's end`);
  assert.equal(state.silent, null, `${what}: the page went silent: ${state.silent}`);
  // The show ends once the tune is heard out, not long after.
  const tuneEnd = found.segments.at(-1);
  const endHeardAt = play.capture.playedMs(tuneEnd[2] + tuneEnd[1] - tuneEnd[0] - 1);
  const late = play.endedAt - endHeardAt;
  console.log(`${ENGINE}: ${what}: the page ended the play ${late.toFixed(0)} ms after the tune's last frame was heard`);
  holdHeard(late >= -PANELS_WITHIN_MS && late < 2000,
      `${what}: the play ended ${late.toFixed(0)} ms after the tune's last frame was heard`);
  return {worst};
}

test(`${ENGINE}: serves the page, its scripts and both WebAssembly modules with their types`, async () => {
  const server = await serve();
  try {
    const cases = [
      ['index.html', 'text/html'],
      ['page.js', 'text/javascript'],
      ['show.js', 'text/javascript'],
      ['synth_worklet.js', 'text/javascript'],
      ['show.wasm', 'application/wasm'],
      ['synth.wasm', 'application/wasm'],
    ];
    for (const [file, type] of cases) {
      const response = await fetch(server.url + file);
      assert.equal(response.status, 200, `${file}: status ${response.status}`);
      assert.ok(response.headers.get('content-type').startsWith(type),
          `${file} served as ${response.headers.get('content-type')}, not ${type}`);
      // Any static server must do: nothing asks for cross-origin isolation.
      assert.equal(response.headers.get('cross-origin-opener-policy'), null);
    }
  } finally {
    server.stop();
  }
});

test(`${ENGINE}: click to start, 4:3 on black, a key ends the show, and it plays again`, PLAY_TIMEOUT, () =>
  withSession(ENGINE, {width: 1000, height: 600}, async ({show}) => {
    const page = show.page;
    await show.until('the page ready', (state) => state.phase !== 'loading');
    let state = await show.state();
    assert.equal(state.phase, 'ready', `the page failed: ${state.failure}`);
    assert.equal(await page.textContent('#prompt'), 'click to start');
    assert.ok(await page.isVisible('#prompt'), '"click to start" is not visible');
    assert.equal(state.frames, 0, 'the show began before the click');
    assert.equal(await page.evaluate(() => window.crossOriginIsolated), false);

    // Each play in a window of another shape: the canvas follows the
    // window, never the screen (1280x720 here).
    const windows = [
      {width: 1000, height: 600, canvas: {x: 100, y: 0, width: 800, height: 600}, bar: {x: 0, y: 0, width: 100, height: 600}},
      {width: 480, height: 600, canvas: {x: 0, y: 120, width: 480, height: 360}, bar: {x: 0, y: 0, width: 480, height: 120}},
    ];
    for (const [index, size] of windows.entries()) {
      const play = index + 1;
      if (index > 0) await page.setViewportSize({width: size.width, height: size.height});
      await page.mouse.click(size.width / 2, size.height / 2);
      // The play before leaves its frames and reading in the state until this
      // one starts, which may be a moment after the click (the next play is
      // still being made).
      await show.until(`play ${play} drawing`, new Function('state',
          `return state.plays === ${play} && state.frames > 0 && state.ticks > 500`));
      state = await show.state();
      assert.equal(state.silent, null, `play ${play} went silent: ${state.silent}`);
      assert.ok(!(await page.isVisible('#prompt')), 'the prompt stays over the show');
      const box = await page.locator('canvas').boundingBox();
      // Firefox lays it out to a fraction of a pixel.
      for (const side of Object.keys(box)) box[side] = Math.round(box[side]);
      assert.deepEqual(box, size.canvas,
          `play ${play}: the canvas is not 4:3, centred and as large as a ${size.width}x${size.height} window allows`);
      // Sized by the page alone: the program set no size of its own.
      assert.deepEqual(await page.evaluate(() => [document.querySelector('canvas').style.width,
        document.querySelector('canvas').style.height]), ['', ''], 'the program sized the canvas itself');
      const bars = await page.screenshot({clip: size.bar});
      assert.ok(await allBlack(page, bars), 'the page beside the canvas is not black');

      await page.keyboard.press('Space');
      await show.until(`play ${play} ending on a key`, (state) => state.phase !== 'playing');
      state = await show.state();
      assert.equal(state.endedBy, 'key', `play ${play} ended by ${state.endedBy}, not the key`);
      assert.ok(state.ticks < TUNE_MS, `play ${play} ran to ${state.ticks} ms despite the key`);
      assert.equal(await page.textContent('#prompt'), 'play again');
    }
    await noErrors(show);
  }));

test(`${ENGINE}: a whole play: pictures follow the score, the tune is heard, its end ends the play`, PLAY_TIMEOUT, () => onceMoreIfMachineStalled(() =>
  withSession(ENGINE, {}, async (session) => {
    const plan = JSON.parse(execFileSync(PYTHON, [JUDGE, 'plan'], {encoding: 'utf8'}));
    const play = await heardPlay(session, TUNE, {shots: plan});
    assert.equal(play.shots.length, plan.length,
        `the show ended after ${play.shots.length} of ${plan.length} screenshots`);
    const listing = path.join(session.folder, 'shots.json');
    fs.writeFileSync(listing, JSON.stringify(play.shots));
    const verdict = judgeShots(listing);
    assert.equal(verdict.status, 0, `screenshots (kept in ${session.folder}): ${verdict.output}`);
    console.log(`${ENGINE}: ${verdict.output.trim()}`);
    judgePlay(play, 'idle');
    assert.equal(await session.show.page.textContent('#prompt'), 'play again');
    await noErrors(session.show);
  })));

test(`${ENGINE}: the main thread blocked 1 s every 2 s: the sound as heard has no gap`, PLAY_TIMEOUT, () => onceMoreIfMachineStalled(() =>
  withSession(ENGINE, {}, async (session) => {
    const play = await heardPlay(session, TUNE, {block: {ms: 1000, every: 2000, count: 10}});
    const blocks = await session.show.page.evaluate(() => window.__test.blocks.length);
    assert.ok(blocks >= 8, `the main thread was blocked only ${blocks} times`);
    const worst = judgePlay(play, 'blocked');
    console.log(`${ENGINE}: blocked ${blocks} times: the tune heard whole; step clock at most ` +
        `${worst.toFixed(1)} ms from it`);
  })));

test(`${ENGINE}: hidden 8 s mid-show, and again at its end: no gap, the picture catches up, the show ends hidden`, PLAY_TIMEOUT, () => onceMoreIfMachineStalled(() =>
  withSession(ENGINE, {}, async (session) => {
    const play = await heardPlay(session, TUNE, {hide: [{from: 6000, to: 14000}, {from: 20000, to: null}]});
    assert.deepEqual(play.hidden.map((stretch) => stretch.seen), ['hidden', 'hidden'],
        'minimising the window did not make the page hidden');
    const worst = judgePlay(play, 'hidden');
    // The first frame once visible again already follows the sound.
    const shownAt = play.hidden[0].shownAt;
    const after = play.frames.find(([, began]) => began >= play.hidden[0].hiddenAt + 7000);
    assert.ok(after, 'no frame was drawn after the page was shown again');
    assert.ok(after[0] >= 12000, `the first frame after the page was shown again read ${after[0]} ms`);
    const last = play.visibility.at(-1);
    assert.equal(last && last[0], 'hidden', 'the page was not hidden when the show ended');
    console.log(`${ENGINE}: hidden twice, read "hidden" both times (shown again at ` +
        `${(shownAt - play.clickedAt).toFixed(0)} ms); ended hidden; step clock at most ` +
        `${worst.toFixed(1)} ms from the heard tune`);
  })));

test(`${ENGINE}: no sound device: the show goes on silent on the page's clock, says so and ends on time`, PLAY_TIMEOUT, () =>
  withSession(ENGINE, {sound: false}, async ({show}) => {
    await show.until('the page ready', (state) => state.phase !== 'loading');
    await show.page.mouse.click(320, 240);
    const clicked = Date.now();
    await show.until('the end of the play', (state) => state.phase !== 'playing', TUNE_MS + 60000);
    const took = Date.now() - clicked;
    const state = await show.state();
    assert.equal(state.endedBy, 'tune', `the play ended by ${state.endedBy}`);
    const frames = await show.frames();
    const silent = state.silent;
    if (silent !== null) {
      // On the page's own clock, counted from the click.
      assert.ok(took >= TUNE_MS - STEP_MS && took < TUNE_MS + 5000,
          `the silent show took ${took} ms from the click, not the tune's ${TUNE_MS} ms`);
      assert.match(await show.page.textContent('#notice'), /^No sound: .*The show goes on silent\.$/);
    }
    const steps = new Set(frames.map(([reading]) => Math.floor(reading / STEP_MS)));
    assert.ok(steps.size > 60, `only ${steps.size} of the tune's steps were drawn`);
    await noErrors(show);
    console.log(`${ENGINE}: no sound device: ${silent === null ? 'the browser played to no device on its own clock'
      : `silent ("${silent}")`}, ended after ${took} ms`);
  }));

test(`${ENGINE}: no WebGL: the page says so in words`, PLAY_TIMEOUT, () =>
  withSession(ENGINE, {webgl: false}, async ({show}) => {
    await show.until('the page ready or failed', (state) => state.phase !== 'loading');
    const state = await show.state();
    assert.equal(state.phase, 'failed');
    assert.equal(await show.page.textContent('#prompt'),
        'The show cannot run in this browser: this browser gives the page no WebGL, which the show ' +
        'draws with (it may be turned off, or find no graphics it can use)');
    await noErrors(show);
  }));

// A row that timed out may still wait on a browser that never answers; its
// session would then keep this process, and its browser, alive for good.
// Once every row has been judged, this process ends anyway, and with it
// everything the rows started (desktop.mjs).
after(() => {
  setTimeout(() => process.exit(), 5000).unref();
});

function judgeShots(listing) {
  try {
    return {status: 0, output: execFileSync(PYTHON, [JUDGE, 'judge', listing], {encoding: 'utf8'})};
  } catch (error) {
    return {status: error.status, output: String(error.stdout).trim().split('\n').join('; ')};
  }
}

// Whether every pixel of a PNG is black, judged by the page itself.
function allBlack(page, png) {
  return page.evaluate(async (base64) => {
    const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i] > 4 || pixels[i + 1] > 4 || pixels[i + 2] > 4) return false;
    }
    return true;
  }, png.toString('base64'));
}

