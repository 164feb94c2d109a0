import fs from 'node:fs'; import {spawn} from 'node:child_process';
import {chromium} from 'playwright-core';
import {serve} from './harness.mjs';
import {startDesktop, minimise, restore} from './desktop.mjs';
const folder = fs.mkdtempSync('/tmp/issue-26-cdp-');
const server = await serve();
const desktop = await startDesktop(folder + '/x');
const mode = process.argv[2];
let browser, page, child;
if (mode === 'own') {
  child = spawn('/usr/bin/chromium', ['--no-sandbox', '--no-first-run', '--user-data-dir=' + folder + '/profile', '--remote-debugging-port=0', '--window-size=640,480', '--disable-gpu', '--enable-unsafe-swiftshader', 'about:blank'], {env: desktop.env, stdio: ['ignore', 'ignore', 'pipe']});
  const url = await new Promise(res => { let t=''; child.stderr.on('data', d => { t += d; const m = t.match(/ws:\/\/[^\s]+/); if (m) res(m[0]); }); });
  browser = await chromium.connectOverCDP(url, {noDefaults: true});
  page = browser.contexts()[0].pages()[0];
} else {
  browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: false, env: desktop.env, args: ['--no-sandbox'], ignoreDefaultArgs: ['--disable-backgrounding-occluded-windows']});
  page = await (await browser.newContext()).newPage();
}
await page.goto(server.url);
await page.evaluate(() => { window.__v = []; document.addEventListener('visibilitychange', () => window.__v.push(document.visibilityState)); });

console.log('before', await page.evaluate(() => document.visibilityState));
const {execFileSync} = await import('node:child_process');
console.log(execFileSync('xdotool', ['search', '--onlyvisible', '--name', '.'], {env: desktop.env, encoding: 'utf8'}));
await minimise(desktop, 'show');
await new Promise(r => setTimeout(r, 1500));
console.log('minimised', await page.evaluate(() => [document.visibilityState, window.__v]));
await restore(desktop, 'show');
await new Promise(r => setTimeout(r, 1000));
console.log('restored', await page.evaluate(() => [document.visibilityState, window.__v]));
await browser.close(); if (child) child.kill(); await desktop.stop(); server.stop();
