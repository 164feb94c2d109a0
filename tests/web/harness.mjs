// What the browser tests and the figures share: the web build served by
// tools/web serve; a browser of either engine, not headless, on a private
// desktop (desktop.mjs) and playing to a private PulseAudio (sound.mjs) or
// to no sound server at all; and a page whose animation frames the test can
// see and hold.
//
// Chromium (Debian's) is started here and reached over CDP with Playwright's
// defaults left off: Playwright otherwise turns on focus emulation, which
// Chromium counts as a capture of the page and keeps it 'visible' whatever
// its window does. Firefox ESR (Debian's) is started by Playwright over
// WebDriver BiDi. WebKitGTK's MiniBrowser is driven over classic WebDriver
// (webkit.mjs). In all three, minimising the window under Openbox makes the
// page really hidden.
//
// Each engine runs on its own defaults: no preference or flag here changes
// how it buffers or times its sound; the page asks for its buffer through
// the AudioContext's latencyHint (web/browser.js).
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium, firefox} from 'playwright-core';
import {endsWithThisProcess} from './desktop.mjs';
import {startWebKit} from './webkit.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The show's numbers, as the build wrote them from the show's headers
// (cmake/show_numbers.cmake); tools/web names the file.
if (!process.env.SHOW_NUMBERS) throw new Error('SHOW_NUMBERS names no file: run through tools/web');
const NUMBERS = JSON.parse(fs.readFileSync(process.env.SHOW_NUMBERS, 'utf8'));
// TUNE_MS: the steps of the show's step clock.
export const {RATE, TUNE_FRAMES, TUNE_MS, TUNE_SHA256, TAIL_FRAMES, STEP_MS} = NUMBERS;
// Generous: a busy two-core machine may be slow, but never this slow.
export const DEADLINE_MS = 60000;
export const ENGINES = ['chromium', 'firefox', 'webkit'];
// The window's title, which xdotool finds it by.
export const TITLE = 'show';
// A desktop gives a browser's audio threads real-time priority (rtkit);
// this private one has no rtkit. The browser runs at the priority our
// PulseAudio gives itself, so that a machine busy with others' work starves
// neither of them, and a gap heard is the page's.
const NICE = '-11';
// What rtkit grants a desktop's audio threads by default, as Chromium takes
// for its own here.
const RTKIT_PRIORITY = 8;
const PROMOTER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'promote_audio_threads.py');
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

const CHROMIUM_FLAGS = ['--no-sandbox', '--no-first-run', '--no-default-browser-check',
  '--disable-gpu', '--enable-unsafe-swiftshader', '--disable-quic', '--password-store=basic',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required', '--remote-debugging-port=0'];
const FIREFOX_PREFS = {
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
};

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
  const server = endsWithThisProcess(spawn(path.join(ROOT, 'tools/web'), ['serve', '--port', '0'],
      {stdio: ['ignore', 'pipe', 'pipe']}), {group: false});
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

// The sound server a browser plays to: PULSE_SERVER, or a socket that is not
// there (no sound device at all), with a runtime folder of its own so that
// no other server on the machine is found.
function soundEnvironment(folder, pulse) {
  const runtime = path.join(folder, 'browser-run');
  fs.mkdirSync(runtime, {recursive: true, mode: 0o700});
  return {XDG_RUNTIME_DIR: runtime,
    PULSE_SERVER: pulse ? pulse.clientEnv.PULSE_SERVER : `unix:${path.join(runtime, 'no-server')}`};
}

// A desktop's rtkit makes a browser's audio threads real-time when the
// browser asks it to; this private desktop has none. Chromium, as root,
// makes its renderer's audio threads so now and then, not always (seen at
// niceness -8 instead, and waiting 330 ms for a CPU), and never the thread
// of its audio service that answers the sound server (libpulse's
// `threaded-ml`, seen waiting 40 to 70 ms at niceness 0 on a loaded
// machine). At those moments the sink ran dry. So the threads named `names`
// of the browser's processes are made real-time as they begin, as rtkit
// would, by promote_audio_threads.py, itself real-time, which lists each in
// `listing`.
function promoteAudioThreads(browserPid, names, listing) {
  return endsWithThisProcess(spawn('chrt', ['--rr', String(RTKIT_PRIORITY + 1), PYTHON, PROMOTER,
    String(browserPid), names, String(RTKIT_PRIORITY), listing], {stdio: 'ignore'}), {group: false});
}

async function startChromium({desktop, folder, env, width, height, webgl}) {
  const args = [...CHROMIUM_FLAGS, `--user-data-dir=${path.join(folder, 'chromium-profile')}`,
    `--window-size=${width},${height}`, ...(webgl ? [] : ['--disable-3d-apis']), 'about:blank'];
  const log = fs.openSync(path.join(folder, 'chromium.log'), 'a');
  const child = endsWithThisProcess(spawn('nice', ['-n', NICE, '/usr/bin/chromium', ...args],
      {env: {...process.env, ...desktop.env, ...env}, detached: true, stdio: ['ignore', 'ignore', 'pipe']}),
  {group: true});
  const endpoint = await within(DEADLINE_MS, 'Chromium printing its DevTools address', new Promise((resolve, reject) => {
    let text = '';
    child.stderr.on('data', (chunk) => {
      fs.writeSync(log, chunk);
      text += chunk;
      const found = text.match(/ws:\/\/127\.0\.0\.1:\d+\/\S+/);
      if (found) resolve(found[0]);
    });
    child.on('exit', (code) => reject(new Error(`Chromium exited (${code}): ${text.slice(-500)}`)));
  }));
  child.stderr.removeAllListeners('data');
  child.stderr.on('data', (chunk) => fs.writeSync(log, chunk));
  const promoting = promoteAudioThreads(child.pid, '^(threaded-ml|AudioOutputDevi|Realtime AudioW)',
      path.join(folder, 'realtime-threads.log'));
  // noDefaults: no focus emulation on the default context's pages.
  const browser = await chromium.connectOverCDP(endpoint, {noDefaults: true});
  const context = browser.contexts()[0];
  const page = context.pages()[0] || await context.newPage();
  const close = async () => {
    promoting.kill();
    await browser.close().catch(() => {});
    const gone = new Promise((resolve) => child.exitCode !== null ? resolve() : child.once('exit', resolve));
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    await within(DEADLINE_MS, 'Chromium ending', gone).catch(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    });
    // Chromium starts its crash handlers in sessions of their own, outside
    // its process group; each ends once it sees the browser gone, which on a
    // loaded machine (two CPUs beside stress-ng) was after the row had ended.
    const ended = await desktop.endProcessesNamed(/^chrome_crashpad/, 10000);
    if (ended.length > 0) fs.appendFileSync(path.join(folder, 'chromium.log'),
        `crash handlers ended after 10 s: ${ended.join(', ')}\n`);
    fs.closeSync(log);
  };
  return {page, context, close};
}

async function startFirefox({desktop, folder, env, width, height, webgl}) {
  // The wrapper only lowers the niceness: Playwright starts what it is given.
  const wrapper = path.join(folder, 'firefox-esr');
  const pidFile = path.join(folder, 'firefox.pid');
  fs.writeFileSync(wrapper, `#!/bin/sh\necho $$ >${pidFile}\nexec nice -n ${NICE} /usr/bin/firefox-esr "$@"\n`,
      {mode: 0o755});
  const browser = await firefox.launch({
    channel: 'moz-firefox', executablePath: wrapper, headless: false,
    // Firefox as root reads its settings from root's home, and must.
    env: {...process.env, ...desktop.env, ...env, HOME: os.userInfo().homedir},
    firefoxUserPrefs: {...FIREFOX_PREFS, ...(webgl ? {} : {'webgl.disabled': true})},
    // Seen to take over a minute to open its first window at a load
    // average of 25 to 30.
    timeout: 2 * DEADLINE_MS,
  });
  // The threads Firefox asks to have made real-time, which it left at
  // niceness -11 here: its audio server's and its pages' callback threads,
  // the page's audio graph, and libpulse's thread in the parent.
  const promoting = promoteAudioThreads(Number(fs.readFileSync(pidFile, 'utf8')),
      '^(threaded-ml|AudioIP~allback|GraphRunner)', path.join(folder, 'realtime-threads.log'));
  const context = await browser.newContext({viewport: {width, height}});
  const page = await context.newPage();
  return {
    page, context, close: () => {
      promoting.kill();
      return browser.close().catch(() => {});
    },
  };
}

// MiniBrowser through WebKitWebDriver, both at the niceness the others run
// at. WebKit's own sound threads (GStreamer's `webaudioSrc` and its task,
// the AudioWorklet's) and libpulse's `threaded-ml` are made real-time as
// rtkit would: left as WebKit sets them, plays beside load had 1 to 22 gaps.
async function startWebKitBrowser({desktop, folder, env, width, height, webgl}) {
  const browser = await startWebKit({
    env: {...process.env, ...desktop.env, ...env},
    args: webgl ? [] : ['--enable-webgl=false'],
    log: path.join(folder, 'webkit.log'), nice: NICE,
  });
  // WebKit keeps the last 15 characters of its threads' names, all Linux allows.
  const promoting = promoteAudioThreads(browser.pid, '^(threaded-ml|webaudioSrc|e: AudioWorklet$)',
      path.join(folder, 'realtime-threads.log'));
  try {
    await browser.page.setViewportSize({width, height});
  } catch (error) {
    promoting.kill();
    await browser.close();
    throw error;
  }
  return {page: browser.page, close: async () => {
    promoting.kill();
    await browser.close();
  }};
}

// A browser of `engine` on `desktop`, playing to `pulse` (or to nothing),
// with one page; the page is instrumented (instrument below) but not yet
// on the show. `folder` keeps its profile and log.
export async function launch(engine, {desktop, pulse = null, folder, width = 640, height = 480,
  webgl = true}) {
  const env = soundEnvironment(folder, pulse);
  const start = {chromium: startChromium, firefox: startFirefox, webkit: startWebKitBrowser}[engine];
  const browser = await start({desktop, folder, env, width, height, webgl});
  browser.engine = engine;
  if (engine === 'chromium') await browser.page.setViewportSize({width, height});
  return browser;
}

// Runs in the page before its own scripts. It keeps every animation frame's
// step clock reading with the moment (epoch ms) the show took it; it can
// hold the frames at the first whose step clock reaches a reading, so that
// a screenshot shows exactly that frame; and it notes every visibility
// change.
function instrument() {
  const log = (window.__test = {frames: [], visibility: [], hold: null, held: null, deferred: [], errors: []});
  // Where no driver reports them (WebKit's): errors the page meets from now on.
  const error = console.error.bind(console);
  console.error = (...args) => {
    log.errors.push(`console: ${args.join(' ')}`);
    error(...args);
  };
  window.addEventListener('error', (event) => log.errors.push(`uncaught: ${event.message}`));
  window.addEventListener('unhandledrejection', (event) => log.errors.push(`uncaught: ${event.reason}`));
  const epoch = () => performance.timeOrigin + performance.now();
  document.addEventListener('visibilitychange',
      () => log.visibility.push([document.visibilityState, epoch()]));
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => request((time) => {
    if (log.held) {
      log.deferred.push(callback);
      return;
    }
    callback(time);
    const state = window.showPage && window.showPage.state;
    if (!state || state.phase !== 'playing' || state.ticks === null) return;
    const last = log.frames[log.frames.length - 1];
    if (!last || last[2] !== state.frames) {
      const read = performance.timeOrigin + state.recent[state.recent.length - 1][1];
      log.frames.push([state.ticks, read, state.frames]);
    }
    const hold = log.hold;
    if (hold && state.ticks >= hold.from) {
      log.hold = null;
      log.held = {reading: state.ticks};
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

// The browser's page on the show, instrumented, with every console error
// and uncaught exception kept.
export async function openShow(browser, url) {
  const page = browser.page;
  const errors = [];
  if (browser.engine === 'webkit') {
    // Classic WebDriver puts no script in before the page's own: the page is
    // instrumented once loaded, before its click starts anything.
    await page.goto(url);
    await page.evaluate(`(${instrument})()`);
  } else {
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(`console: ${message.text()}`);
    });
    page.on('pageerror', (error) => errors.push(`uncaught: ${error.message}`));
    await page.addInitScript(instrument);
    await page.goto(url);
  }
  return {
    page,
    errors,
    // Every error the page met: what the driver reported, and what the page
    // kept itself.
    allErrors: async () => [...new Set([...errors, ...await page.evaluate(() => window.__test.errors)])],
    state: () => page.evaluate(() => window.showPage.state),
    // Waits until `condition(state)` holds for the page's show state: asked
    // every 50 ms, each question short. (Playwright's waitForFunction over
    // Firefox's WebDriver BiDi was seen, now and then, never to answer.)
    until: async (what, condition, ms = DEADLINE_MS) => {
      const expression = `(${condition})(window.showPage.state)`;
      const giveUp = Date.now() + ms;
      for (;;) {
        if (await within(ms, what, page.evaluate(expression))) return;
        if (Date.now() > giveUp) throw new Error(`${what}: nothing after ${ms / 1000} s`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    // Holds the animation frames at the first frame whose step clock reads at
    // least `fromMs`; resolves with that reading, or null when the show
    // ended first.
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
    frames: () => page.evaluate(() => window.__test.frames),
  };
}
