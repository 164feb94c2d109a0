// Figures of the web build, written by tools/web figures to the file named
// on the command line (docs/web-figures.md): per engine, the gaps in the
// sound as heard in one play each idle, beside stress-ng --cpu 4, with the
// main thread blocked 1 s every 2 s and hidden 8 s; how far the step clock
// stood from the heard sound; the time from the click to the first frame;
// frames a second, and the page's size. The engines are taken side by side, one play each
// at a time, as the tests run. Figures are reported, never asserted.
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {ENGINES, RATE, ROOT, TUNE_FRAMES} from './harness.mjs';
import {endsWithThisProcess} from './desktop.mjs';
import {heardPlay, renderTune, withSession} from './plays.mjs';

const FILES = ['index.html', 'page.js', 'show.js', 'show.wasm', 'synth.wasm', 'synth_worklet.js'];
const VISITS = 3;
const output = process.argv[2];
if (!output) {
  console.error('usage: figures.mjs OUTPUT.md');
  process.exit(2);
}
const TUNE = renderTune();

function spread(values) {
  if (values.length === 0) return 'none';
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `${median.toFixed(0)} ms (${sorted[0].toFixed(0)} to ${sorted.at(-1).toFixed(0)})`;
}

function kib(bytes) {
  return `${(bytes / 1024).toFixed(1)} KiB`;
}

function gaps(play) {
  if (!play.found) return 'tune not heard';
  const silence = play.found.gaps.reduce((sum, gap) => sum + gap.silence, 0);
  const whole = play.found.heardWhole ? '' : `, heard to frame ${play.found.end} of ${TUNE_FRAMES}`;
  return `${play.found.gaps.length} (${((silence * 1000) / RATE).toFixed(0)} ms)${whole}`;
}

// Frames drawn a second while the page could draw: from the first frame to
// the last, less the time the page was hidden.
function framesPerSecond(play) {
  const frames = play.frames;
  if (frames.length < 2) return 'none';
  let seconds = (frames.at(-1)[1] - frames[0][1]) / 1000;
  for (const stretch of play.hidden) {
    if (stretch.shownAt) seconds -= (stretch.shownAt - stretch.hiddenAt) / 1000;
  }
  return (frames.length / seconds).toFixed(1);
}

const NAMES = {chromium: 'Chromium', firefox: 'Firefox ESR', webkit: 'WebKitGTK (MiniBrowser)'};
const VERSIONS = {chromium: ['chromium', '--version'], firefox: ['firefox-esr', '--version'],
  webkit: ['dpkg-query', '-W', '-f=WebKitGTK ${Version}', 'libwebkit2gtk-4.1-0']};

const PLAYS = [
  ['idle', {}],
  ['beside stress-ng --cpu 4', {stress: true}],
  ['main thread blocked 1 s every 2 s', {block: {ms: 1000, every: 2000, count: 10}}],
  ['hidden 8 s (6 s to 14 s)', {hide: [{from: 6000, to: 14000}]}],
];

async function engineFigures(engine) {
  const rows = [];
  for (const [name, options] of PLAYS) {
    let stress = null;
    if (options.stress) {
      stress = endsWithThisProcess(spawn('stress-ng', ['--cpu', '4', '--quiet'], {stdio: 'ignore', detached: true}),
          {group: true});
    }
    try {
      const play = await withSession(engine, {}, (session) => heardPlay(session, TUNE, options));
      rows.push({name, gaps: gaps(play), clock: spread(play.offsets), fps: framesPerSecond(play),
        seen: play.hidden.map((h) => h.seen)});
    } catch (error) {
      rows.push({name, gaps: `failed: ${error.message.split('\n')[0]}`, clock: '', fps: '', seen: []});
    } finally {
      if (stress) process.kill(-stress.pid, 'SIGTERM');
    }
  }
  const firstFrames = [];
  for (let visit = 0; visit < VISITS; visit++) {
    await withSession(engine, {}, async ({show}) => {
      await show.until('the page ready', (state) => state.phase === 'ready');
      await show.page.mouse.click(320, 240);
      await show.until('the first frame', (state) => state.frames > 0);
      const {times} = await show.state();
      firstFrames.push(times.firstFrame - times.clicked);
      await show.page.keyboard.press('Space');
    });
  }
  return {engine, rows, firstFrame: spread(firstFrames)};
}

const sizes = FILES.map((file) => {
  const bytes = fs.readFileSync(path.join(ROOT, 'build-web', file));
  return {file, raw: bytes.length, gzip: zlib.gzipSync(bytes, {level: 9}).length};
});
const total = sizes.reduce((sum, size) => ({raw: sum.raw + size.raw, gzip: sum.gzip + size.gzip}), {raw: 0, gzip: 0});
// tools/web figures --engines chromium: one engine only.
const engines = process.env.SHOW_ENGINES ? process.env.SHOW_ENGINES.split(',') : ENGINES;
const results = await Promise.all(engines.map(engineFigures));
// A version that cannot be read costs the figures nothing.
const version = ([command, ...args]) => {
  try {
    return execFileSync(command, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore']})
        .trim().split('\n').at(-1).replace(/ built on .*/, '');
  } catch {
    return `${command} (version unknown)`;
  }
};
const emcc = (execFileSync('emcc', ['--version'], {encoding: 'utf8'}).match(/\d+\.\d+\.\d+/) || ['?'])[0];
const lines = [
  '# The show in a browser: figures',
  '',
  `Written by \`tools/web figures\` on ${new Date().toISOString().slice(0, 10)}: ${os.cpus().length} cores ` +
    `(${(os.cpus()[0] || {model: 'unknown'}).model}), load average ${os.loadavg()[0].toFixed(1)} when written,`,
  `${engines.map((engine) => version(VERSIONS[engine])).join(', ')}, ` +
    'not headless, each on its own Xvfb under Openbox',
  `and its own PulseAudio; Emscripten ${emcc}. The engines side by side, one play each at a time.`,
  'Gaps are counted in the sound as heard, recorded from the null sink\'s monitor; the step clock is',
  'compared, frame by frame, with the tune heard as the frame read it (median, least and most; positive:',
  'ahead of the sound). Each engine on its own defaults; the sound server\'s and the browser\'s audio threads are real-time, as a',
  'desktop\'s rtkit makes them (web/README.md).',
  '',
  ...results.flatMap(({engine, rows, firstFrame}) => [
    `## ${NAMES[engine]}`,
    '',
    '| Play | Gaps (silence put in) | Step clock against the heard sound | Frames a second |',
    '|---|---:|---:|---:|',
    ...rows.map((row) => `| ${row.name}${row.seen.length ? ` (page read "${row.seen.join('", "')}")` : ''} | ${row.gaps} | ${row.clock} | ${row.fps} |`),
    '',
    `Click to first frame, median of ${VISITS} visits (least to most): ${firstFrame}.`,
    '',
  ]),
  '## Size of the page',
  '',
  '| File | Bytes | gzip -9 |',
  '|---|---:|---:|',
  ...sizes.map((size) => `| ${size.file} | ${kib(size.raw)} | ${kib(size.gzip)} |`),
  `| all | ${kib(total.raw)} | ${kib(total.gzip)} |`,
  '',
];
fs.writeFileSync(output, lines.join('\n'));
console.log(lines.join('\n'));
