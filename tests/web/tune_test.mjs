// The tune as the web build plays it, outside any browser: synth.wasm, the
// module the audio worklet runs, rendered by Node.js in the worklet's
// 128-frame quanta and held to the tune's SHA-256; the web build's sinf
// against the host's glibc; and the desktop build's tune on this host, the
// one the web's is compared with when they differ.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {ROOT, TAIL_FRAMES, TUNE_FRAMES, TUNE_SHA256} from './harness.mjs';
import {renderTune, sha256} from './plays.mjs';

const WORK = path.join(ROOT, 'build-web-objects');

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

test('the desktop build plays the tune on this host, so that the web\'s can be compared with it', () => {
  const desktop = fs.readFileSync(path.join(WORK, 'tune-desktop.raw'));
  assert.equal(sha256(desktop), TUNE_SHA256);
});

test('synth.wasm, as the worklet runs it, plays the tune in 128-frame quanta, then its tail', () => {
  const tune = renderTune();
  assert.equal(tune.length, TUNE_FRAMES * 4, `${tune.length / 4} frames, not the tune's ${TUNE_FRAMES}`);
  assert.equal(sha256(tune), TUNE_SHA256, `synth.wasm's tune: ${fromDesktop(tune)}`);
  console.log(`synth.wasm's tune: SHA-256 ${sha256(tune)}; tail of ${TAIL_FRAMES} frames after it`);
});

test('the web build\'s sinf is glibc\'s for every float in [0, 2π]', () => {
  const check = spawnSync(path.join(WORK, 'sine-check'), {encoding: 'utf8'});
  assert.ifError(check.error);
  const output = `${check.stdout}${check.stderr}`.trim();
  assert.equal(check.status, 0, output || `the sine check ended by ${check.signal}`);
  console.log(output);
});
