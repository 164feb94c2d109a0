// Browser tests of the web build, run by tools/web test: the page served by
// tools/web serve, in Debian's Chromium. Screenshots are judged by
// judge_shots.py against the score (harness/judge/panels.py) and the colours
// only the show draws (harness/judge/pictures.py); the sound against the tune's
// SHA-256, as is the tune that the web build's code plays outside the
// browser, which tools/web test writes beside the desktop build's.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {DEADLINE_MS, RATE, ROOT, TUNE_FRAMES, TUNE_MS, TUNE_SHA256, launch, openShow, serve}
  from './harness.mjs';

const WORK = path.join(ROOT, 'build-web-objects');
const JUDGE = path.join(ROOT, 'tests/web/judge_shots.py');
// The system's own interpreter, as the desktop tests use: it sees Debian's
// python3 packages (the picture judges need python3-xlib) whatever else is
// first on PATH.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
// One quantum of the audio context's rendering is what the show's clock may
// run ahead of the sound as the test reckons it; a clock counted from the
// first callback, as on the desktop, would be about 90 ms ahead here, and one
// that ignored the output latency about 40 ms.
const AHEAD_AT_MOST_MS = 20;
const BEHIND_SLACK_MS = 20;

let server;
let browser;
const shotsFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'show-web-'));

before(async () => {
  server = await serve();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.stop();
});

function noErrors(show) {
  assert.deepEqual(show.errors, [], `errors reached the browser's console: ${show.errors.join(' | ')}`);
}

test('serves the page, its script and its WebAssembly with their types', async () => {
  const cases = [
    ['index.html', 'text/html'],
    ['page.js', 'text/javascript'],
    ['show.js', 'text/javascript'],
    ['show.wasm', 'application/wasm'],
  ];
  for (const [file, type] of cases) {
    const response = await fetch(server.url + file);
    assert.equal(response.status, 200, `${file}: status ${response.status}`);
    assert.ok(response.headers.get('content-type').startsWith(type),
        `${file} served as ${response.headers.get('content-type')}, not ${type}`);
  }
});

test('the page: click to start, 4:3 on black, a key ends the show, and it plays again', async () => {
  const show = await openShow(browser, server.url, {width: 1000, height: 600});
  try {
    const page = show.page;
    await show.until('the page ready', (state) => state.phase !== 'loading');
    let state = await show.state();
    assert.equal(state.phase, 'ready', `the page failed: ${state.failure}`);
    assert.equal(await page.textContent('#prompt'), 'click to start');
    assert.ok(await page.isVisible('#prompt'), '"click to start" is not visible');
    const before = await page.evaluate(() => ({contexts: window.__test.contexts.length,
      frames: window.showPage.state.frames}));
    assert.deepEqual(before, {contexts: 0, frames: 0}, 'the show began before the click');

    for (const play of [1, 2]) {
      await page.mouse.click(500, 300);
      await show.until(`play ${play} drawing`, (state) => state.frames > 0 && state.ticks > 500);
      state = await show.state();
      assert.equal(state.plays, play);
      assert.ok(!(await page.isVisible('#prompt')), 'the prompt stays over the show');
      const box = await page.locator('canvas').boundingBox();
      assert.deepEqual(box, {x: 100, y: 0, width: 800, height: 600},
          'the canvas is not 4:3, centred and as large as the window allows');
      const bars = await page.screenshot({clip: {x: 0, y: 0, width: 100, height: 600}});
      assert.ok(await allBlack(page, bars), 'the page beside the canvas is not black');

      await page.keyboard.press('Space');
      await show.until(`play ${play} ending on a key`, (state) => state.phase !== 'playing');
      state = await show.state();
      assert.equal(state.endedBy, 'key', `play ${play} ended by ${state.endedBy}, not the key`);
      assert.ok(state.ticks < TUNE_MS, `play ${play} ran to ${state.ticks} ms despite the key`);
      assert.equal(await page.evaluate((index) => window.__test.contexts[index].state, play - 1),
          'closed', `play ${play}'s sound goes on after the key`);
      assert.equal(await page.textContent('#prompt'), 'play again');
    }
    noErrors(show);
  } finally {
    await show.close();
  }
});

test('a whole play: pictures follow the score, the sound is the tune, the tune ends it', {timeout: 4 * DEADLINE_MS}, async () => {
  const show = await openShow(browser, server.url, {width: 640, height: 480});
  try {
    const page = show.page;
    await show.until('the page ready', (state) => state.phase !== 'loading');
    const plan = JSON.parse(execFileSync(PYTHON, [JUDGE, 'plan'], {encoding: 'utf8'}));
    await page.mouse.click(320, 240);
    await show.until('the first frame', (state) => state.frames > 0);

    const shots = [];
    const clock = [];
    for (const [index, target] of plan.entries()) {
      const held = await show.holdAt(target.from_ms);
      if (held === null) break;
      const png = path.join(shotsFolder, `shot-${index}-${held.reading}ms.png`);
      try {
        await page.screenshot({path: png});
      } finally {
        await show.release();
      }
      shots.push({png, reading: held.reading});
      clock.push(held);
      // Halfway through, a click: it is not a key, so the show goes on.
      if (index === Math.floor(plan.length / 2)) await page.mouse.click(320, 240);
    }
    assert.equal(shots.length, plan.length, `the show ended after ${shots.length} of ${plan.length} screenshots`);
    fs.writeFileSync(path.join(shotsFolder, 'shots.json'), JSON.stringify(shots));
    const verdict = judgeShots(path.join(shotsFolder, 'shots.json'));
    assert.equal(verdict.status, 0, `screenshots (kept in ${shotsFolder}): ${verdict.output}`);
    console.log(verdict.output.trim());

    for (const {reading, heardMs, frameMs} of clock) {
      assert.ok(reading - heardMs <= AHEAD_AT_MOST_MS && heardMs - reading <= frameMs + BEHIND_SLACK_MS,
          `the step clock read ${reading} ms while ${heardMs.toFixed(1)} ms of the tune had been ` +
          `heard (frame took ${frameMs.toFixed(1)} ms): the panels do not follow the sound as heard`);
    }

    await show.until('the end of the tune', (state) => state.phase !== 'playing', TUNE_MS + DEADLINE_MS);
    const state = await show.state();
    assert.equal(state.endedBy, 'tune', `the play ended by ${state.endedBy}, not the end of the tune`);
    const heardAtEnd = await page.evaluate(() => window.__test.endings[0]);
    const tuneMs = (TUNE_FRAMES * 1000) / RATE;
    assert.ok(heardAtEnd >= tuneMs - AHEAD_AT_MOST_MS,
        `the show ended with ${heardAtEnd.toFixed(1)} ms of the ${tuneMs.toFixed(1)} ms tune heard`);
    assert.equal(await page.textContent('#prompt'), 'play again');

    const sound = await heardSound(page);
    assert.equal(sound.inexact, 0, `${sound.inexact} samples reached Web Audio as no 16-bit value`);
    assert.deepEqual(sound.formats, [`${RATE} Hz, 2 channels`], 'buffers in another format');
    assert.ok(sound.bytes.length >= TUNE_FRAMES * 4,
        `only ${sound.bytes.length / 4} frames reached Web Audio of the tune's ${TUNE_FRAMES}`);
    const tune = sound.bytes.subarray(0, TUNE_FRAMES * 4);
    assert.equal(sha256(tune), TUNE_SHA256, `the sound is not the tune: ${fromDesktop(tune)}`);
    const after = sound.bytes.subarray(TUNE_FRAMES * 4);
    assert.ok(after.every((byte) => byte === 0), 'the sound after the tune is not silence');
    noErrors(show);
    fs.rmSync(shotsFolder, {recursive: true});
  } finally {
    await show.close();
  }
});

test('the web build\'s sinf is glibc\'s for every float in [0, 2π]', () => {
  const check = spawnSync(path.join(WORK, 'sine-check'), {encoding: 'utf8'});
  assert.ifError(check.error);
  const output = `${check.stdout}${check.stderr}`.trim();
  assert.equal(check.status, 0, output || `the sine check ended by ${check.signal}`);
  console.log(output);
});

test('the web build\'s code plays the tune outside the browser too', () => {
  const desktop = fs.readFileSync(path.join(WORK, 'tune-desktop.raw'));
  assert.equal(sha256(desktop), TUNE_SHA256,
      'the desktop build does not play the tune on this host, so it cannot be compared with');
  const web = fs.readFileSync(path.join(WORK, 'tune-web.raw'));
  assert.equal(sha256(web), TUNE_SHA256, `the web build's tune: ${fromDesktop(web)}`);
  console.log(`the web build's tune outside the browser: SHA-256 ${sha256(web)}`);
});

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// Where a tune that fails its SHA-256 parts from the desktop build's, as this
// host plays it.
function fromDesktop(bytes) {
  const desktop = fs.readFileSync(path.join(WORK, 'tune-desktop.raw'));
  if (bytes.length !== desktop.length) {
    return `${bytes.length / 4} frames, the desktop build's ${desktop.length / 4}`;
  }
  let differing = 0;
  let first = -1;
  for (let i = 0; i < bytes.length; i += 2) {
    if (bytes.readInt16LE(i) === desktop.readInt16LE(i)) continue;
    if (differing++ === 0) first = i;
  }
  if (differing === 0) return 'yet it is the desktop build\'s, sample for sample';
  return `${differing} of ${bytes.length / 2} samples differ from the desktop build's, the first ` +
      `in frame ${Math.floor(first / 4)} (${desktop.readInt16LE(first)} there, ` +
      `${bytes.readInt16LE(first)} here)`;
}

function judgeShots(listing) {
  try {
    return {status: 0, output: execFileSync(PYTHON, [JUDGE, 'judge', listing], {encoding: 'utf8'})};
  } catch (error) {
    return {status: error.status, output: String(error.stdout).trim().split('\n').join('; ')};
  }
}

// Everything the first play's audio context was given, in the order it was
// started, as 16-bit interleaved little-endian bytes.
async function heardSound(page) {
  const sound = await page.evaluate(() => {
    const play = window.__test.plays[0];
    const total = play.chunks.reduce((sum, chunk) => sum + chunk.length, 0);
    const samples = new Int16Array(total);
    let offset = 0;
    for (const chunk of play.chunks) {
      samples.set(chunk, offset);
      offset += chunk.length;
    }
    const bytes = new Uint8Array(samples.buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    const formats = [...new Set(play.starts.map((start) => `${start.rate} Hz, ${start.channels} channels`))];
    return {base64: btoa(text), inexact: play.inexact, formats};
  });
  return {...sound, bytes: Buffer.from(sound.base64, 'base64')};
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
