import fs from 'node:fs'; import crypto from 'node:crypto';
import {chromium, firefox} from 'playwright-core';
import {serve} from './harness.mjs';
import {startDesktop, minimise, restore} from './desktop.mjs';
import {startPulse, listen, findTune} from './sound.mjs';
const engine = process.argv[2]; const hide = process.argv[3] === 'hide';
const folder = fs.mkdtempSync('/tmp/issue-26-try-');
const server = await serve();
const desktop = await startDesktop(folder + '/x');
const pulse = await startPulse(folder + '/pulse', 44100);
const env = {...process.env, ...desktop.env, ...pulse.clientEnv};
let browser;
if (engine === 'chromium') browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: false, env,
  args: ['--no-sandbox', '--no-first-run', '--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--enable-unsafe-swiftshader'],
  ignoreDefaultArgs: ['--disable-backgrounding-occluded-windows']});
else browser = await firefox.launch({channel: 'moz-firefox', executablePath: '/usr/bin/firefox-esr', headless: false, env: {...env, HOME: '/root'}});
const context = await browser.newContext({viewport: {width: 640, height: 480}});
const page = await context.newPage();
page.on('console', m => { if (!m.text().includes('emulation')) console.log('console', m.type(), m.text()); });
await page.addInitScript(() => { const O = window.AudioContext; window.AudioContext = class extends O { constructor(...a) { super(...a); window.__ctx = this; } }; });
await page.goto(server.url);
await page.waitForFunction(() => window.showPage.state.phase !== 'loading');
console.log('title', await page.title(), await page.evaluate(() => window.showPage.state.phase + ' ' + window.showPage.state.failure));
const capture = await listen(pulse);
console.log(new Date().toISOString(), 'click'); await page.mouse.click(320, 240); console.log(new Date().toISOString(), 'clicked');
for (let i = 0; i < 28; i++) {
  await new Promise(r => setTimeout(r, 1000));
  if (i === 3) { const {stdout} = await pulse.pactl('list', 'sink-inputs'); console.log(stdout.split('\n').filter(l => /atency|application.name|Sample/.test(l)).join('\n')); }
  if (hide && i === 6) { await minimise(desktop, 'show'); }
  if (hide && i === 14) { await restore(desktop, 'show'); }
  const s = await page.evaluate(() => [window.__ctx && [window.__ctx.baseLatency, window.__ctx.outputLatency, window.__ctx.currentTime, JSON.stringify(window.__ctx.getOutputTimestamp())],window.showPage.state.phase, window.showPage.state.frames, window.showPage.state.ticks, window.showPage.state.silent, document.visibilityState]);
  console.log(new Date().toISOString(), i, ...s);
  if (s[0] !== 'playing') break;
}
await new Promise(r => setTimeout(r, 500));
const rec = await capture.stop();
const tune = fs.readFileSync('/tmp/issue-26-tune.raw');
const found = findTune(rec.bytes, tune, 44100);
console.log('recorded frames', rec.bytes.length / 4, found && {gaps: found.gaps, segs: found.segments.length, lost: found.lostAtStart, end: found.end, whole: found.heardWhole, foreign: found.foreign});
await browser.close(); await desktop.stop(); await pulse.stop(); server.stop();
