// A private PulseAudio with a null sink at the tune's own format, and what
// it plays, as heard: the null sink's monitor recorded with parec, every
// block stamped on arrival. The same way the desktop's heard rows listen
// (harness/sound_server.py), for a browser that plays to it through
// PULSE_SERVER. Then the tune found in what was heard, with every gap.
import {execFile} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';
import {startProcess, waitFor} from './desktop.mjs';

const run = promisify(execFile);
const BYTES_PER_FRAME = 4;
// Small, so that blocks come often; the sink then renders at most this far
// ahead of its clock.
const CAPTURE_LATENCY_MS = 5;
// A desktop's rtkit makes its sound server's threads real-time; this private
// server gets the same from chrt, and its main thread too: it carries every
// request for sound to the browser and every answer back, and at the
// niceness a desktop gives it (-11) it waited up to 120 ms for a CPU beside
// the busy browsers of a loaded two-core machine, and the sink ran dry. The
// recorder too, so that it reads the monitor as it is played.
const REALTIME_PRIORITY = '5';
const REALTIME = ['chrt', '--rr', REALTIME_PRIORITY];
const RECORDER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'record_monitor.py');
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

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
  const server = startProcess(REALTIME[0], [...REALTIME.slice(1), 'pulseaudio', '-n', '--daemonize=no',
    '--exit-idle-time=-1', '--use-pid-file=no', '--log-time=1', '--realtime', '--high-priority',
    // SHOW_PULSE_LOG=1: its debug log, every underrun in it, in the row's folder.
    ...(process.env.SHOW_PULSE_LOG ? ['-vvvv'] : []),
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
    // It drops the scheduling it was started with for niceness -11, and makes
    // only its sink's thread real-time itself.
    await run('chrt', ['--rr', '-p', REALTIME_PRIORITY, String(server.pid)], {timeout: 30000});
  } catch (error) {
    await pulse.stop();
    throw error;
  }
  return pulse;
}

// Records the sink's monitor until stop(); resolves once blocks flow as they
// are played (an idle null sink may hand on up to 2 s of silence at once).
// parec and the stamps of its blocks (record_monitor.py) are real-time, so
// that each block is stamped as the monitor hands it on.
export async function listen(pulse) {
  const sound = path.join(pulse.folder, 'heard.raw');
  const stamps = path.join(pulse.folder, 'heard.stamps');
  const capture = {blocks: []}; // blocks: [end byte, arrival epoch ms]
  const recorder = startProcess(REALTIME[0], [...REALTIME.slice(1), PYTHON, RECORDER, sound, stamps,
    'parec', '--raw', '--format=s16le', `--rate=${pulse.rate}`, '--channels=2',
    `--latency-msec=${CAPTURE_LATENCY_MS}`, '-d', 'snd.monitor'],
  {env: pulse.env, log: path.join(pulse.folder, 'parec.log')});
  // CLOCK_MONOTONIC, as the stamps are, to epoch ms.
  const toEpochMs = epochMs() - Number(process.hrtime.bigint()) / 1e6;
  const readStamps = () => {
    let text = '';
    try {
      text = fs.readFileSync(stamps, 'utf8');
    } catch {
      return;
    }
    capture.blocks = text.split('\n').slice(0, -1).flatMap((line) => {
      const [end, arrived] = line.split(' ').map(Number);
      return Number.isFinite(arrived) ? [[end, toEpochMs + arrived / 1e6]] : [];
    });
  };
  // How late a real-time thread was let run meanwhile (tools/web builds the
  // probe): [due epoch ms, ms late, CPU] for each wake-up over 5 ms late.
  const probeLog = path.join(pulse.folder, 'wake-probe.log');
  const probe = process.env.SHOW_WAKE_PROBE ?
    startProcess(process.env.SHOW_WAKE_PROBE, [probeLog], {log: path.join(pulse.folder, 'wake-probe.err')}) : null;
  capture.stalls = [];
  capture.stop = async () => {
    await recorder.stop();
    if (probe) {
      await probe.stop();
      capture.stalls = fs.readFileSync(probeLog, 'utf8').split('\n').filter(Boolean).map((line) => {
        const [due, late, cpu] = line.split(' ').map(Number);
        return [toEpochMs + due / 1e6, late, cpu];
      });
    }
    readStamps();
    capture.bytes = fs.existsSync(sound) ? fs.readFileSync(sound) : Buffer.alloc(0);
    return capture;
  };
  await waitFor('the null sink handing on small blocks', () => {
    if (recorder.exitCode !== null) throw new Error('parec ended before the monitor handed on any sound');
    readStamps();
    const blocks = capture.blocks;
    if (blocks.length < 4) return false;
    const recent = blocks.slice(-4);
    const spans = recent.slice(1).map(([end], i) => (end - recent[i][0]) / BYTES_PER_FRAME / pulse.rate);
    return blocks.at(-1)[1] - blocks[0][1] > 300 && Math.max(...spans) < 0.1;
  });
  const steady = capture.blocks.length;
  // When recorded frame `frame` was played (epoch ms). The null sink plays
  // frame after frame on the monotonic clock (a little fast: it rounds each
  // block's length down to whole microseconds, about 0.2 ms a second), and
  // renders at most CAPTURE_LATENCY_MS ahead of it; a block reaches the
  // recorder at the earliest as it is rendered, later when anything on the
  // way waits for a CPU. So the earliest any block of the second around a
  // frame came, for the frames it ends, places the sink's clock there; a
  // block stamped late moves nothing.
  let earliest = null;
  const WINDOW = pulse.rate;
  capture.playedMs = (frame) => {
    if (earliest === null) {
      earliest = [];
      for (const [end, arrived] of capture.blocks.slice(steady)) {
        const window = Math.floor(end / BYTES_PER_FRAME / WINDOW);
        const origin = arrived - (end / BYTES_PER_FRAME / pulse.rate) * 1000;
        earliest[window] = Math.min(earliest[window] ?? Infinity, origin);
      }
    }
    const window = Math.floor(frame / WINDOW);
    let origin = Infinity;
    for (let near = window - 1; near <= window + 1; near++) origin = Math.min(origin, earliest[near] ?? Infinity);
    if (origin === Infinity) origin = Math.min(...earliest.filter((value) => value !== undefined));
    return origin + CAPTURE_LATENCY_MS + (frame / pulse.rate) * 1000;
  };
  // The recorded frame played at `at` (epoch ms): found where the sink's
  // clock stood near it.
  capture.frameAt = (at) => {
    let frame = Math.floor(((at - capture.playedMs(0)) * pulse.rate) / 1000);
    for (let pass = 0; pass < 3; pass++) {
      frame += Math.round(((at - capture.playedMs(frame)) * pulse.rate) / 1000);
    }
    return frame;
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
