// A private PulseAudio with a null sink at the tune's own format, and what
// it plays, as heard: the null sink's monitor recorded with parec, every
// block stamped on arrival. The same way the desktop's heard rows listen
// (harness/sound_server.py), for a browser that plays to it through
// PULSE_SERVER. Then the tune found in what was heard, with every gap.
import {execFile} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {promisify} from 'node:util';
import {startProcess, waitFor} from './desktop.mjs';

const run = promisify(execFile);
const BYTES_PER_FRAME = 4;
// Small, so that blocks come often; the sink then renders at most this far
// ahead of its clock.
const CAPTURE_LATENCY_MS = 5;

// Epoch milliseconds with a monotonic clock's resolution: the same scale as
// a page's performance.timeOrigin + performance.now().
export function epochMs() {
  return performance.timeOrigin + performance.now();
}

export async function startPulse(folder, rate) {
  const home = path.join(folder, 'home');
  const runDir = path.join(folder, 'run');
  fs.mkdirSync(path.join(home, '.config', 'pulse'), {recursive: true});
  fs.mkdirSync(runDir, {recursive: true, mode: 0o700});
  // Otherwise the sink may run at another rate and resample the tune.
  fs.writeFileSync(path.join(home, '.config', 'pulse', 'daemon.conf'),
      `default-sample-rate = ${rate}\nalternate-sample-rate = ${rate}\n`);
  const socket = path.join(runDir, 'native');
  const env = {...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_RUNTIME_DIR: runDir, PULSE_SERVER: `unix:${socket}`};
  delete env.DISPLAY;
  const server = startProcess('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1',
    '--use-pid-file=no', '--log-time=1',
    '-L', `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    // norewinds: a new stream would otherwise be mixed into what the sink
    // had already rendered ahead and handed to its monitor.
    '-L', `module-null-sink sink_name=snd rate=${rate} format=s16le channels=2 ` +
          'channel_map=front-left,front-right norewinds=1',
    '-L', 'module-always-sink'], {env, log: path.join(folder, 'pulseaudio.log')});
  const pulse = {server, env, rate, folder, clientEnv: {PULSE_SERVER: `unix:${socket}`}};
  pulse.pactl = (...args) => run('pactl', args, {env, timeout: 30000});
  pulse.stop = () => server.stop();
  try {
    await waitFor('PulseAudio taking clients', async () => {
      if (server.exitCode !== null) throw new Error(`pulseaudio exited (${server.exitCode})`);
      if (!fs.existsSync(socket)) return false;
      return pulse.pactl('info').then(() => true, () => false);
    });
    await pulse.pactl('set-default-sink', 'snd');
  } catch (error) {
    await pulse.stop();
    throw error;
  }
  return pulse;
}

// Records the sink's monitor until stop(); resolves once blocks flow as they
// are played (an idle null sink may hand on up to 2 s of silence at once).
export async function listen(pulse) {
  const capture = {data: [], length: 0, blocks: []}; // blocks: [end byte, arrival epoch ms]
  const parec = startProcess('parec', ['--raw', '--format=s16le', `--rate=${pulse.rate}`,
    '--channels=2', `--latency-msec=${CAPTURE_LATENCY_MS}`, '-d', 'snd.monitor'],
  {env: pulse.env, stdio: ['ignore', 'pipe', fs.openSync(path.join(pulse.folder, 'parec.log'), 'a')]});
  parec.stdout.on('data', (chunk) => {
    const arrived = epochMs();
    capture.data.push(chunk);
    capture.length += chunk.length;
    capture.blocks.push([capture.length, arrived]);
  });
  capture.stop = async () => {
    await parec.stop();
    capture.bytes = Buffer.concat(capture.data);
    return capture;
  };
  await waitFor('the null sink handing on small blocks', () => {
    if (parec.exitCode !== null) throw new Error('parec ended before the monitor handed on any sound');
    const blocks = capture.blocks;
    if (blocks.length < 4) return false;
    const recent = blocks.slice(-4);
    const spans = recent.slice(1).map(([end], i) => (end - recent[i][0]) / BYTES_PER_FRAME / pulse.rate);
    return blocks.at(-1)[1] - blocks[0][1] > 300 && Math.max(...spans) < 0.1;
  });
  // When recorded frame `frame` reached the recorder (epoch ms): its block's
  // arrival less the time of the frames after it in the block.
  capture.arrivedMs = (frame) => {
    const offset = (frame + 1) * BYTES_PER_FRAME;
    let low = 0;
    let high = capture.blocks.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (capture.blocks[middle][0] >= offset) high = middle;
      else low = middle + 1;
    }
    const [end, arrived] = capture.blocks[low];
    return arrived - ((end - offset) / BYTES_PER_FRAME / pulse.rate) * 1000;
  };
  return capture;
}

function silentAt(bytes, frame) {
  return bytes.readUInt32LE(frame * BYTES_PER_FRAME) === 0;
}

// The first frame of `tune`, from `first` and at most `limit` frames on,
// where `needle` begins; null if nowhere.
function findFrames(tune, needle, first, limit) {
  const stop = Math.min(tune.length, (first + limit) * BYTES_PER_FRAME + needle.length);
  let at = tune.indexOf(needle, first * BYTES_PER_FRAME);
  while (at >= 0 && at % BYTES_PER_FRAME) at = tune.indexOf(needle, at + 1);
  if (at < 0 || at + needle.length > stop) return null;
  return at / BYTES_PER_FRAME;
}

function commonFrames(a, aFrame, b, bFrame, count) {
  let n = 0;
  const a0 = aFrame * BYTES_PER_FRAME;
  const b0 = bFrame * BYTES_PER_FRAME;
  // A word at a time: a frame is one 32-bit word.
  while (n < count && a.readUInt32LE(a0 + n * 4) === b.readUInt32LE(b0 + n * 4)) n++;
  return n;
}

// The tune found in what was heard: each stretch heard whole, [first tune
// frame, end, recorded frame of the first]; the gaps between them (silence
// put in, or tune frames skipped); and sound that is neither the tune nor
// silence. Null when the tune is not there at all.
export function findTune(recorded, tune, rate) {
  const frames = Math.floor(recorded.length / BYTES_PER_FRAME);
  const tuneFrames = Math.floor(tune.length / BYTES_PER_FRAME);
  const segments = [];
  const gaps = []; // {at: tune frame, silence: recorded frames put in, skipped: tune frames}
  let foreign = 0;
  let r = 0;
  let j = 0;
  while (r < frames && j < tuneFrames) {
    let resumes = r;
    while (resumes < frames && silentAt(recorded, resumes)) resumes++;
    if (resumes >= frames) break;
    let at = null;
    for (const needle of [64, 8]) {
      const piece = recorded.subarray(resumes * BYTES_PER_FRAME, (resumes + needle) * BYTES_PER_FRAME);
      at = findFrames(tune, piece, j, rate);
      if (at !== null) break;
    }
    if (at === null) {
      // Not the tune: step over it, a frame at a time.
      foreign++;
      r = resumes + 1;
      if (foreign > rate) break;
      continue;
    }
    if (segments.length > 0 && (resumes > r || at > j)) {
      gaps.push({at: j, silence: resumes - r, skipped: at - j});
    }
    const same = Math.max(1, commonFrames(recorded, resumes, tune, at,
        Math.min(tuneFrames - at, frames - resumes)));
    segments.push([at, at + same, resumes]);
    r = resumes + same;
    j = at + same;
  }
  if (segments.length === 0) return null;
  const heard = segments.reduce((sum, [begin, end]) => sum + end - begin, 0);
  return {
    segments, gaps, foreign,
    lostAtStart: segments[0][0],
    heardWhole: segments.length === 1 && segments[0][0] === 0 && segments[0][1] === tuneFrames,
    heard,
    end: segments.at(-1)[1],
    // The recorded frame that played tune frame `frame`, or null.
    recordedFrame(frame) {
      for (const [begin, end, first] of segments) {
        if (frame >= begin && frame < end) return first + frame - begin;
      }
      return null;
    },
  };
}
