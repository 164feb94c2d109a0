// What the browser tests and the figures share: the web build served by
// tools/web serve, Debian's Chromium driven by Playwright, and a page whose
// sound and animation frames the test can see and hold.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {fileURLToPath} from 'node:url';
import path from 'node:path';
import {chromium} from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The show's numbers, as the build wrote them from the show's headers
// (cmake/show_numbers.cmake); tools/web names the file.
if (!process.env.SHOW_NUMBERS) throw new Error('SHOW_NUMBERS names no file: run through tools/web');
const NUMBERS = JSON.parse(fs.readFileSync(process.env.SHOW_NUMBERS, 'utf8'));
// TUNE_MS: the steps of the show's step clock.
export const {RATE, TUNE_FRAMES, TUNE_MS, TUNE_SHA256} = NUMBERS;
// Generous: a busy two-core machine may be slow, but never this slow.
export const DEADLINE_MS = 60000;

// Chromium as this machine runs it headless: no GPU (WebGL on SwiftShader),
// no network of its own, and sound allowed to start without a person.
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--enable-unsafe-swiftshader',
  '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];

// Rejects with `what` when `promise` takes longer than `ms`.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// tools/web serve on a free port; resolves once it has printed its address.
export async function serve() {
  const server = spawn(path.join(ROOT, 'tools/web'), ['serve', '--port', '0'],
      {stdio: ['ignore', 'pipe', 'pipe']});
  let printed = '';
  const address = new Promise((resolve, reject) => {
    server.stdout.on('data', (chunk) => {
      printed += chunk;
      const found = printed.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (found) resolve(found[0]);
    });
    server.stderr.on('data', (chunk) => (printed += chunk));
    server.on('exit', (code) => reject(new Error(`tools/web serve exited (${code}): ${printed.trim()}`)));
  });
  const url = await within(DEADLINE_MS, 'tools/web serve printing its address', address);
  return {url, printed: () => printed, stop: () => server.kill()};
}

export function launch() {
  return chromium.launch({executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS});
}

// Runs in the page before its own scripts. It keeps, per audio context, every
// buffer started on it (converted back to 16-bit samples, which is exact for
// what Emscripten's SDL writes) with its start time; it notes how much of
// the tune had been heard when each play ended; and it can hold the
// page's animation frames at the first frame whose step clock reaches a
// reading, so that a screenshot shows exactly that frame.
function instrument() {
  const log = (window.__test = {contexts: [], plays: [], endings: [], hold: null, held: null, deferred: []});

  const OriginalContext = window.AudioContext;
  window.AudioContext = class extends OriginalContext {
    constructor(...options) {
      super(...options);
      log.contexts.push(this);
      log.plays.push({starts: [], chunks: [], inexact: 0});
    }
  };

  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function(when = 0, ...rest) {
    const play = log.plays[log.contexts.indexOf(this.context)];
    const buffer = this.buffer;
    const channels = buffer.numberOfChannels;
    const samples = new Int16Array(buffer.length * channels);
    for (let channel = 0; channel < channels; channel++) {
      const data = buffer.getChannelData(channel);
      for (let i = 0; i < data.length; i++) {
        const value = data[i] * 32768;
        if (!Number.isInteger(value) || value < -32768 || value > 32767) play.inexact++;
        samples[i * channels + channel] = value;
      }
    }
    play.chunks.push(samples);
    play.starts.push({when, frames: buffer.length, rate: buffer.sampleRate, channels});
    return start.call(this, when, ...rest);
  };

  // Milliseconds of the latest play's tune heard by now, by the test's own
  // reckoning: the buffers it saw start, and the context's time less its
  // stated latencies.
  function heardMs() {
    const context = log.contexts[log.contexts.length - 1];
    const play = log.plays[log.plays.length - 1];
    if (!context || play.starts.length === 0) return null;
    const heard = context.currentTime - (context.baseLatency || 0) - (context.outputLatency || 0);
    let frames = 0;
    for (const buffer of play.starts) {
      frames += Math.max(0, Math.min(buffer.frames, (heard - buffer.when) * buffer.rate));
    }
    return (frames * 1000) / play.starts[0].rate;
  }

  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => request((time) => {
    if (log.held) {
      log.deferred.push(callback);
      return;
    }
    const began = performance.now();
    const playing = window.showPage && window.showPage.state.phase === 'playing';
    callback(time);
    const state = window.showPage && window.showPage.state;
    if (playing && state.phase === 'ended') log.endings.push(heardMs());
    const hold = log.hold;
    if (hold && state && state.ticks !== null && state.ticks >= hold.from) {
      log.hold = null;
      log.held = {reading: state.ticks, heardMs: heardMs(), frameMs: performance.now() - began};
      hold.resolve(log.held);
    }
  });
  log.release = () => {
    log.held = null;
    const deferred = log.deferred;
    log.deferred = [];
    deferred.forEach((callback) => window.requestAnimationFrame(callback));
  };
}

// A fresh context and page on the show, instrumented, with every console
// error and uncaught exception kept.
export async function openShow(browser, url, viewport) {
  const context = await browser.newContext({viewport});
  const page = await context.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => errors.push(`uncaught: ${error.message}`));
  await page.addInitScript(instrument);
  await page.goto(url);
  const show = {
    page,
    errors,
    close: () => context.close(),
    state: () => page.evaluate(() => window.showPage.state),
    // Waits until `condition(state)` holds for the page's show state.
    until: (what, condition, ms = DEADLINE_MS) =>
      within(ms, what, page.waitForFunction(
          `(${condition})(window.showPage.state)`, null, {timeout: 0, polling: 50})),
    // Holds the animation frames at the first frame whose step clock reads at
    // least `fromMs`; resolves with that reading, the test's own reckoning of
    // the sound heard then, and how long the frame took; or null when the
    // show ended first.
    holdAt: (fromMs) => within(DEADLINE_MS, `a frame at ${fromMs} ms`, page.evaluate(
        (from) => new Promise((resolve) => {
          const watch = setInterval(() => {
            if (window.showPage.state.phase === 'playing') return;
            window.__test.hold = null;
            finish(null);
          }, 50);
          const finish = (held) => {
            clearInterval(watch);
            resolve(held);
          };
          window.__test.hold = {from, resolve: finish};
        }), fromMs)),
    release: () => page.evaluate(() => window.__test.release()),
  };
  return show;
}
