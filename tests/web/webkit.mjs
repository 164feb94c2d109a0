// WebKitGTK's MiniBrowser, driven through WebKitWebDriver over classic
// WebDriver (plain HTTP and JSON): it has no WebDriver BiDi, so Playwright
// cannot drive it. The page it gives the tests answers the few calls they
// make of a Playwright page (evaluate, mouse.click, keyboard.press,
// screenshot, textContent, isVisible, locator(...).boundingBox,
// waitForFunction).
//
// Ending the session closes MiniBrowser; ending the driver alone leaves
// MiniBrowser and its processes running, so close() does both, and the
// desktop then ends anything still tagged as the row's (desktop.mjs).
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import {endsWithThisProcess} from './desktop.mjs';
import {within} from './harness.mjs';

const DRIVER = '/usr/bin/WebKitWebDriver';
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
// Generous: a busy two-core machine may be slow, but never this slow.
const ANSWER_MS = 120000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function ask(base, method, route, body) {
  const response = await fetch(base + route, {method,
    headers: body === undefined ? {} : {'content-type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(ANSWER_MS)});
  const answer = await response.json();
  if (!response.ok || (answer.value && answer.value.error)) {
    throw new Error(`WebDriver ${method} ${route}: ${answer.value.error}: ${answer.value.message}`);
  }
  return answer.value;
}

// A script that runs `source` (a function's text applied to the argument, or
// an expression) and hands back its result, awaited, or its error's message.
function scriptFor(source, isFunction) {
  const call = isFunction ? `(${source})(arguments[0])` : `(${source})`;
  return `const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => ${call}).then(
      (value) => done({value: value === undefined ? null : value}),
      (error) => done({error: String(error && error.stack || error)}));`;
}

function pageFor(session) {
  const command = (method, route, body) => session.ask(method, `/session/${session.id}${route}`, body);
  const evaluate = async (code, argument) => {
    const isFunction = typeof code === 'function';
    const result = await command('POST', '/execute/async',
        {script: scriptFor(isFunction ? code.toString() : code, isFunction), args: [argument ?? null]});
    if (result.error) throw new Error(`in the page: ${result.error}`);
    return result.value;
  };
  const actions = async (list) => {
    await command('POST', '/actions', {actions: list});
    await command('DELETE', '/actions');
  };
  const screenshot = async ({path, clip} = {}) => {
    let png = Buffer.from(await command('GET', '/screenshot'), 'base64');
    if (clip) {
      // Cut out by the page itself: it decodes and encodes PNG already.
      const cut = await evaluate(async ([base64, box]) => {
        const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
        const canvas = document.createElement('canvas');
        canvas.width = box.width;
        canvas.height = box.height;
        canvas.getContext('2d').drawImage(image, -box.x, -box.y);
        return canvas.toDataURL('image/png').split(',')[1];
      }, [png.toString('base64'), clip]);
      png = Buffer.from(cut, 'base64');
    }
    if (path) fs.writeFileSync(path, png);
    return png;
  };
  return {
    evaluate,
    goto: (url) => command('POST', '/url', {url}),
    screenshot,
    textContent: (selector) => evaluate((s) => document.querySelector(s).textContent, selector),
    isVisible: (selector) => evaluate((s) => {
      const box = document.querySelector(s).getBoundingClientRect();
      return box.width > 0 && box.height > 0 && getComputedStyle(document.querySelector(s)).visibility !== 'hidden';
    }, selector),
    locator: (selector) => ({
      boundingBox: () => evaluate((s) => {
        const box = document.querySelector(s).getBoundingClientRect();
        return {x: box.x, y: box.y, width: box.width, height: box.height};
      }, selector),
    }),
    mouse: {
      click: (x, y) => actions([{type: 'pointer', id: 'mouse', parameters: {pointerType: 'mouse'}, actions: [
        {type: 'pointerMove', x: Math.round(x), y: Math.round(y), origin: 'viewport', duration: 0},
        {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0}]}]),
    },
    keyboard: {
      // Only the keys the tests press.
      press: (key) => {
        const value = {Space: ' ', Escape: '\uE00C'}[key];
        if (!value) throw new Error(`no WebDriver key for ${key}`);
        return actions([{type: 'key', id: 'keyboard', actions: [
          {type: 'keyDown', value}, {type: 'keyUp', value}]}]);
      },
    },
    waitForFunction: async (condition, argument, {polling = 100} = {}) => {
      for (;;) {
        if (await evaluate(condition, argument)) return;
        await new Promise((resolve) => setTimeout(resolve, polling));
      }
    },
    // The page's own size (its viewport): the window is sized so that the
    // page inside MiniBrowser's toolbar is `width` by `height` (a 640x518
    // window gives a 640x480 page). The window manager and the page take
    // their time: the page's size is waited for, and the window sized again
    // by what the toolbar took.
    setViewportSize: async ({width, height}) => {
      let rect = {width, height};
      let inner = null;
      for (let attempt = 0; attempt < 4; attempt++) {
        await command('POST', '/window/rect', rect);
        const giveUp = Date.now() + 15000;
        let steady = 0;
        for (;;) {
          const now = await evaluate(() => [window.innerWidth, window.innerHeight]);
          if (now[0] === width && now[1] === height) return;
          steady = inner && now[0] === inner[0] && now[1] === inner[1] ? steady + 1 : 0;
          inner = now;
          if (steady >= 10 || Date.now() > giveUp) break;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        rect = {width: rect.width + width - inner[0], height: rect.height + height - inner[1]};
      }
      throw new Error(`MiniBrowser's page would not be ${width}x${height}: it stayed ${inner.join('x')}`);
    },
  };
}

// WebKitWebDriver with `env`, and a session of MiniBrowser with `args`;
// `log` takes the driver's output; both run at niceness `nice`. Resolves with {page, pid, close}; pid is
// the driver's, whose descendants MiniBrowser's processes are.
export async function startWebKit({env, args, log, nice}) {
  const port = await freePort();
  const out = fs.openSync(log, 'a');
  const driver = endsWithThisProcess(spawn('nice', ['-n', nice, DRIVER, `--port=${port}`,
    '--replace-on-new-session'], {env, detached: true, stdio: ['ignore', out, out]}), {group: true});
  fs.closeSync(out);
  const base = `http://127.0.0.1:${port}`;
  const session = {ask: (method, route, body) => ask(base, method, route, body), id: null};
  const close = async () => {
    if (session.id) {
      await within(ANSWER_MS, 'ending the WebKit session',
          session.ask('DELETE', `/session/${session.id}`)).catch(() => {});
    }
    const gone = new Promise((resolve) =>
      driver.exitCode !== null || driver.signalCode !== null ? resolve() : driver.once('exit', resolve));
    try {
      process.kill(-driver.pid, 'SIGTERM');
    } catch {}
    await within(10000, 'WebKitWebDriver ending', gone).catch(() => {
      try {
        process.kill(-driver.pid, 'SIGKILL');
      } catch {}
    });
  };
  try {
    const giveUp = Date.now() + ANSWER_MS;
    for (;;) {
      if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited (${driver.exitCode})`);
      const ready = await session.ask('GET', '/status').then((status) => status.ready, () => false);
      if (ready) break;
      if (Date.now() > giveUp) throw new Error('WebKitWebDriver: not ready within 120 s');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const made = await session.ask('POST', '/session', {capabilities: {alwaysMatch: {
      'webkitgtk:browserOptions': {binary: MINIBROWSER, args: ['--automation', ...args]}}}});
    session.id = made.sessionId;
    await session.ask('POST', `/session/${session.id}/timeouts`,
        {script: ANSWER_MS, pageLoad: ANSWER_MS, implicit: 0});
  } catch (error) {
    await close();
    throw error;
  }
  return {page: pageFor(session), pid: driver.pid, close};
}
