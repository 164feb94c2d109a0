// Figures of the web build, written by tools/web figures to the file named
// on the command line (docs/web-figures.md): the page's size, and how soon
// it answers, each timed in a fresh browser as a first visit would be; then
// one whole play for its frame rate and how far its sound is queued ahead.
// Figures are reported, never asserted.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {ROOT, TUNE_MS, DEADLINE_MS, launch, openShow, serve} from './harness.mjs';

const RUNS = 5;
const FILES = ['index.html', 'page.js', 'show.js', 'show.wasm'];
const output = process.argv[2];
if (!output) {
  console.error('usage: figures.mjs OUTPUT.md');
  process.exit(2);
}

function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return {median, min: sorted[0], max: sorted[sorted.length - 1]};
}

function ms(values) {
  const {median, min, max} = spread(values);
  return `${median.toFixed(0)} ms (${min.toFixed(0)}–${max.toFixed(0)})`;
}

function kib(bytes) {
  return `${(bytes / 1024).toFixed(1)} KiB`;
}

// One visit: load, click as soon as the page asks, press a key once the show
// has drawn; every moment as the page's own performance.now() saw it.
async function visit(url) {
  const browser = await launch();
  try {
    const show = await openShow(browser, url, {width: 640, height: 480});
    await show.until('the page ready', (state) => state.phase === 'ready');
    await show.page.evaluate(() => window.addEventListener('keydown',
        () => (window.__keyAt = performance.now()), {capture: true, once: true}));
    await show.page.mouse.click(320, 240);
    await show.until('the first frame', (state) => state.frames > 0);
    await show.page.keyboard.press('Space');
    await show.until('the end after a key', (state) => state.phase === 'ended');
    const {times} = await show.state();
    const keyAt = await show.page.evaluate(() => window.__keyAt);
    return {
      ready: times.ready,
      setUp: times.started - times.clicked,
      toFrame: times.firstFrame - times.started,
      firstFrame: times.firstFrame - times.clicked,
      keyToEnd: times.ended - keyAt,
    };
  } finally {
    await browser.close();
  }
}

// One whole play, sampling every half second how far the queued sound runs
// ahead of what is heard.
async function wholePlay(url) {
  const browser = await launch();
  try {
    const show = await openShow(browser, url, {width: 640, height: 480});
    await show.until('the page ready', (state) => state.phase === 'ready');
    await show.page.mouse.click(320, 240);
    const leads = await show.page.evaluate(() => new Promise((resolve) => {
      const seen = [];
      const sample = setInterval(() => {
        const context = window.__test.contexts[0];
        const starts = window.__test.plays[0].starts;
        if (window.showPage.state.phase !== 'playing') {
          clearInterval(sample);
          resolve(seen);
        } else if (starts.length > 0) {
          const last = starts[starts.length - 1];
          const heard = context.currentTime - context.baseLatency - context.outputLatency;
          seen.push((last.when + last.frames / last.rate - heard) * 1000);
        }
      }, 500);
    }));
    await show.until('the end of the tune', (state) => state.phase === 'ended', TUNE_MS + DEADLINE_MS);
    const {frames} = await show.state();
    const gaps = await show.page.evaluate(() => {
      const starts = window.__test.plays[0].starts;
      let count = 0;
      for (let i = 1; i < starts.length; i++) {
        const end = starts[i - 1].when + starts[i - 1].frames / starts[i - 1].rate;
        if (starts[i].when > end + 0.001) count++;
      }
      return count;
    });
    return {frames, leads, gaps};
  } finally {
    await browser.close();
  }
}

const server = await serve();
try {
  const sizes = FILES.map((file) => {
    const bytes = fs.readFileSync(path.join(ROOT, 'build-web', file));
    return {file, raw: bytes.length, gzip: zlib.gzipSync(bytes, {level: 9}).length};
  });
  const visits = [];
  for (let run = 0; run < RUNS; run++) visits.push(await visit(server.url));
  const play = await wholePlay(server.url);

  const chromium = execFileSync('chromium', ['--version'], {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore']})
      .trim().replace(/ built on .*/, '');
  const emccVersion = execFileSync('emcc', ['--version'], {encoding: 'utf8'}).match(/\d+\.\d+\.\d+/);
  const emcc = `Emscripten ${emccVersion ? emccVersion[0] : 'of unknown version'}`;
  const cpu = (os.cpus()[0] || {model: 'unknown'}).model;
  const total = sizes.reduce((sum, size) => ({raw: sum.raw + size.raw, gzip: sum.gzip + size.gzip}), {raw: 0, gzip: 0});
  const lines = [
    '# The show in a browser: figures',
    '',
    `Written by \`tools/web figures\` on ${new Date().toISOString().slice(0, 10)}: ${os.cpus().length} cores (${cpu}),`,
    `${chromium} headless with WebGL on SwiftShader, ${emcc}.`,
    'Each timing is the median of ' + RUNS + ' visits, each in a fresh browser as a first visit is, with the',
    'fastest and slowest in brackets; every moment is the page\'s own `performance.now()`.',
    '',
    '## Size of the page',
    '',
    '| File | Bytes | gzip -9 |',
    '|---|---:|---:|',
    ...sizes.map((size) => `| ${size.file} | ${kib(size.raw)} | ${kib(size.gzip)} |`),
    `| all | ${kib(total.raw)} | ${kib(total.gzip)} |`,
    '',
    '## How soon it answers',
    '',
    '| Figure | Time |',
    '|---|---:|',
    `| Page opened to "click to start" (program loaded, compiled, display opened) | ${ms(visits.map((v) => v.ready))} |`,
    `| Click to first frame | ${ms(visits.map((v) => v.firstFrame))} |`,
    `| … of which the sound and scene set up (audio context made, first buffers played) | ${ms(visits.map((v) => v.setUp))} |`,
    `| … and then the first frame drawn | ${ms(visits.map((v) => v.toFrame))} |`,
    `| Key press to the show ended and silent | ${ms(visits.map((v) => v.keyToEnd))} |`,
    '',
    '## One whole play',
    '',
    '| Figure | Value |',
    '|---|---:|',
    `| Frames drawn a second | ${(play.frames / (TUNE_MS / 1000)).toFixed(0)} |`,
    `| Sound queued ahead of what is heard, median (least–most) | ${ms(play.leads)} |`,
    `| Times the queue ran dry (a gap in the sound) | ${play.gaps} |`,
    '',
  ];
  fs.writeFileSync(output, lines.join('\n'));
  console.log(lines.join('\n'));
} finally {
  server.stop();
}
