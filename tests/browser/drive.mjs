// Drives the system Chromium (headless, a fresh profile) for the browser
// tests (or Firefox, with VX_BROWSER=firefox): reads one JSON command a line on stdin, answers one line on stdout,
// "OK <json>" or "ERR <message>". Every wait has a deadline.
//
//   {"cmd":"open","url":U}              a new page at U (the last one closes)
//   {"cmd":"eval","expr":E}             the value of E in the page, as JSON
//   {"cmd":"waitFor","expr":E,"ms":N}   until E is true in the page
//   {"cmd":"type","selector":S,"text":T} types into S and presses Enter
//   {"cmd":"click","selector":S,"x":X,"y":Y} moves the mouse to (X, Y) in S
//                                       and clicks there
//   {"cmd":"keys","text":T}             types T where the focus is
//   {"cmd":"pixels","session":NAME,"file":F}  the canvas's RGBA, then the
//                                       module's 256 RGB palette, into F
//   {"cmd":"bench","file":F,"rounds":N} milliseconds the module takes to
//                                       decode the stream in F N times
//   {"cmd":"quit"}
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vexlane-chromium-'));
const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
              '--disable-sync', `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
// VX_BROWSER=firefox drives Debian's firefox-esr (WebDriver BiDi) instead.
const firefox = process.env.VX_BROWSER === 'firefox';
const browser = await puppeteer.launch(firefox ? {
  product: 'firefox',
  protocol: 'webDriverBiDi',
  executablePath: '/usr/bin/firefox-esr',
  headless: true,
  args: ['-profile', profile],
  protocolTimeout: 60000,
} : {
  executablePath: process.env.VX_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
  protocolTimeout: 60000,
});
let page = null;
const logs = [];

async function open(url) {
  if (page) await page.close();
  page = await browser.newPage();
  page.on('pageerror', (e) => logs.push('pageerror: ' + e.message));
  page.on('console', (m) => logs.push('console: ' + m.text()));
  await page.goto(url, { waitUntil: 'load', timeout: 20000 });
  await page.waitForFunction(() => window.vexlane && window.vexlane.ready, { timeout: 20000 });
  return true;
}

async function pixels(session, file) {
  const b64 = await page.evaluate((name) => {
    const v = window.vexlane.viewers.get(name);
    const c = v.canvas;
    const rgba = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const vx = window.vexlane.state.module;
    const p = vx.palette(v.handle);
    const pal = vx.M.HEAPU8.slice(p, p + 768);
    const all = new Uint8Array(rgba.length + 768);
    all.set(rgba, 0);
    all.set(pal, rgba.length);
    let s = '';
    for (let i = 0; i < all.length; i += 0x8000) s += String.fromCharCode.apply(null, all.subarray(i, i + 0x8000));
    return [c.width, c.height, btoa(s)];
  }, session);
  fs.writeFileSync(file, Buffer.from(b64[2], 'base64'));
  return { width: b64[0], height: b64[1] };
}

async function run(c) {
  switch (c.cmd) {
    case 'open': return open(c.url);
    case 'eval': return page.evaluate(c.expr);
    case 'waitFor':
      await page.waitForFunction(c.expr, { timeout: c.ms || 20000, polling: 50 });
      return true;
    case 'type':
      await page.type(c.selector, c.text);
      await page.keyboard.press('Enter');
      return true;
    case 'pixels': return pixels(c.session, c.file);
    case 'click': {
      const box = await (await page.$(c.selector)).boundingBox();
      await page.mouse.move(box.x + c.x, box.y + c.y, { steps: 4 });
      await page.mouse.click(box.x + c.x, box.y + c.y);
      return true;
    }
    case 'keys':
      await page.keyboard.type(c.text);
      return true;
    case 'bench': {
      const bytes = [...fs.readFileSync(c.file)];
      return page.evaluate((b, n) => window.vexlane.bench(new Uint8Array(b), n), bytes, c.rounds || 1);
    }
    default: throw new Error('unknown command ' + c.cmd);
  }
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  let c;
  try {
    c = JSON.parse(line);
  } catch (e) {
    process.stdout.write('ERR unreadable command\n');
    continue;
  }
  if (c.cmd === 'quit') break;
  try {
    const v = await run(c);
    process.stdout.write('OK ' + JSON.stringify(v === undefined ? null : v) + '\n');
  } catch (e) {
    process.stdout.write('ERR ' + String(e.message || e).replace(/\n/g, ' ') + ' | ' +
                        logs.slice(-5).join(' / ').replace(/\n/g, ' ') + '\n');
  }
}
await browser.close();
fs.rmSync(profile, { recursive: true, force: true });
