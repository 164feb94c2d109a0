// A private desktop for a browser that is not headless: an Xvfb on a free
// display (it picks the number itself), Openbox on it, a session bus of its
// own, and xdotool to minimise a window, which is what makes a page really
// hidden in every engine (document.visibilityState 'hidden').
import {execFile, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {promisify} from 'node:util';

const run = promisify(execFile);
// Generous: a busy two-core machine may be slow, but never this slow.
const READY_MS = 60000;

export async function waitFor(what, condition, ms = READY_MS, every = 50) {
  const giveUp = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > giveUp) throw new Error(`${what}: not within ${ms / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// Every process the rows start, until it ends, and every row's folder until
// its desktop is stopped: however this process ends (a signal, an uncaught
// error, a row that timed out and never came back), none of it outlives it.
const running = new Map(); // child: whether it leads a process group of its own
const rowFolders = new Set();

export function endsWithThisProcess(child, {group}) {
  running.set(child, group);
  child.once('exit', () => running.delete(child));
  return child;
}

function endEverything() {
  for (const [child, group] of running) {
    try {
      process.kill(group ? -child.pid : child.pid, 'SIGKILL');
    } catch {}
  }
  for (const folder of rowFolders) {
    for (const pid of rowProcesses(folder)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  }
}
process.on('exit', endEverything);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    console.error(`ended by ${signal}: ending every row's processes`);
    process.exit(128 + os.constants.signals[signal]);
  });
}

// Starts `command` in a session of its own, its output into `log`; stop()
// ends it and whatever it started.
function start(command, args, {log, env, stdio} = {}) {
  const out = log ? fs.openSync(log, 'a') : 'ignore';
  const child = endsWithThisProcess(spawn(command, args, {env: env || process.env, detached: true,
    stdio: stdio || ['ignore', out, out]}), {group: true});
  if (log) fs.closeSync(out);
  child.stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      return;
    }
    const late = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, 10000);
    await gone;
    clearTimeout(late);
  };
  return child;
}
export {start as startProcess};

// What of the developer's own session must not reach a row's desktop: its
// display, sound server, bus and runtime folder are the row's own.
const SESSION_VARIABLES = ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'PULSE_SERVER',
  'XDG_RUNTIME_DIR', 'XDG_SESSION_TYPE', 'DBUS_SYSTEM_BUS_ADDRESS'];
// Every process of a row's desktop carries this variable, naming its folder,
// so that whatever it started and left (a browser whose driver ended before
// it, a daemon activated on its bus) is found and ended with it.
const ROW_TAG = 'SHOW_WEB_ROW';

// The processes whose environment names `folder` as their row's.
function rowProcesses(folder) {
  const tag = Buffer.from(`\0${ROW_TAG}=${folder}\0`);
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const environ = Buffer.concat([Buffer.from('\0'), fs.readFileSync(`/proc/${entry}/environ`)]);
      if (environ.includes(tag)) found.push(Number(entry));
    } catch {}
  }
  return found;
}

// Ends what is left of a row's desktop; says what it found, or nothing.
async function endLeftovers(folder) {
  const left = rowProcesses(folder);
  if (left.length === 0) return [];
  const named = left.map((pid) => {
    try {
      return `${pid} ${fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()}`;
    } catch {
      return `${pid}`;
    }
  });
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    for (const pid of rowProcesses(folder)) {
      try {
        process.kill(pid, signal);
      } catch {}
    }
    await waitFor('the row\'s processes ending', () => rowProcesses(folder).length === 0, 5000).catch(() => {});
  }
  return named;
}

// Ends the row's processes whose name matches `pattern` that a process ended
// before them leaves behind by design: waits up to `ms` for them to end on
// their own, then ends them. Returns the names of those it had to end.
async function endRowProcessesNamed(folder, pattern, ms) {
  const named = () => rowProcesses(folder).filter((pid) => {
    try {
      return pattern.test(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
    } catch {
      return false;
    }
  });
  await waitFor(`the row's ${pattern} ending`, () => named().length === 0, ms).catch(() => {});
  const left = named();
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  return left;
}

// A session bus of the desktop's own, as a desktop session has: GTK and the
// browsers otherwise find the developer's, or start one with dbus-launch
// that outlives them.
async function startBus(env, folder) {
  const log = fs.openSync(path.join(folder, 'dbus.log'), 'a');
  const bus = start('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=3'],
      {env, stdio: ['ignore', log, log, 'pipe']});
  fs.closeSync(log);
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon exited (${code}) before it gave its address`)));
  });
  return {bus, address};
}

// Xvfb on a free display with Openbox managing it, and a session bus of its
// own. `folder` keeps the logs.
export async function startDesktop(folder, {width = 1280, height = 720} = {}) {
  fs.mkdirSync(folder, {recursive: true});
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
    '-nolisten', 'tcp', '-noreset'], {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited (${code}) before it had a display`)));
  });
  const env = {...process.env, [ROW_TAG]: folder, NO_AT_BRIDGE: '1'};
  for (const name of SESSION_VARIABLES) delete env[name];
  env.DISPLAY = display;
  rowFolders.add(folder);
  const desktop = {display, env, processes: [xvfb], leftovers: []};
  desktop.endProcessesNamed = (pattern, ms) => endRowProcessesNamed(folder, pattern, ms);
  desktop.stop = async () => {
    for (const child of desktop.processes.reverse()) await child.stop();
    desktop.leftovers = await endLeftovers(folder);
    rowFolders.delete(folder);
    if (desktop.leftovers.length > 0) {
      fs.appendFileSync(path.join(folder, 'leftovers.log'), `${desktop.leftovers.join('\n')}\n`);
    }
  };
  try {
    const {bus, address} = await startBus(env, folder);
    desktop.processes.push(bus);
    env.DBUS_SESSION_BUS_ADDRESS = address;
    // A window manager that is ready has set this on the root window.
    const openbox = start('openbox', ['--sm-disable'], {env, log: path.join(folder, 'openbox.log')});
    desktop.processes.push(openbox);
    await waitFor('Openbox managing the display', async () => {
      if (openbox.exitCode !== null) throw new Error(`openbox exited (${openbox.exitCode})`);
      try {
        const {stdout} = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], {env});
        return /window id/.test(stdout);
      } catch {
        return false;
      }
    });
  } catch (error) {
    await desktop.stop();
    throw error;
  }
  return desktop;
}

// The visible top-level windows whose name contains `name`, as xdotool
// finds them.
async function windows(desktop, name) {
  try {
    const {stdout} = await run('xdotool', ['search', '--onlyvisible', '--name', name], {env: desktop.env});
    return stdout.split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// Minimises every visible window named `name`, as a person would with the
// window manager's button; the page in it becomes hidden.
export async function minimise(desktop, name) {
  const found = await windows(desktop, name);
  if (found.length === 0) throw new Error(`no visible window named "${name}" to minimise`);
  for (const window of found) {
    await run('xdotool', ['windowminimize', window], {env: desktop.env, timeout: 30000});
  }
}

// Brings the windows named `name` back. Not --sync: xdotool then waits with
// no bound for the window to become active; the caller waits for the page
// to be visible, with a deadline.
export async function restore(desktop, name) {
  const {stdout} = await run('xdotool', ['search', '--name', name], {env: desktop.env, timeout: 30000});
  for (const window of stdout.split('\n').filter(Boolean)) {
    await run('xdotool', ['windowactivate', window], {env: desktop.env, timeout: 30000}).catch(() =>
      run('xdotool', ['windowmap', window], {env: desktop.env, timeout: 30000}));
  }
}
