// One headless Chromium session on the viewer's page, driven line by line
// from standard input; each command answers one line on standard output:
// "ok <command> <json>" or "fail <command> <message>".
//
//   open [any]           load the page, wait for live samples (any: for stream
//                        frames, with samples or without)
//   shot NAME            screenshot into <dir>/NAME.png; answers the arm's region
//   diff A B             fraction of pixels that differ between two shots in
//                        the union of their arm regions
//   nodata               wait until the page shows "no data"; answers the wait in ms
//   live                 wait until it shows live samples again
//   reference            the reference frame as drawn: visible, pose (3 x 4 row-major, m)
//   fps SECONDS [HOW]    frames the page drew and stream frames it received per
//                        second; HOW orbit: while a mouse drag turns the view
//                        to and fro; turn: while the view turns a step every
//                        animation frame, so that each one has to be drawn
//   errors               console errors and page errors so far
//   quit
//
// usage: node page_session.mjs URL DIR
import { chromium } from 'playwright-core';
import { PNG } from 'pngjs';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const [url, dir] = process.argv.slice(2);
fs.mkdirSync(dir, { recursive: true });
const errors = [];
const regions = {};
let browser = null;
let page = null;

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// Left-drags across the middle of the view, to and fro, for `ms`, and ends
// where it began.
async function orbit(ms) {
  const box = await page.locator('#view canvas').boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const start = Date.now();
  while (Date.now() - start < ms) {
    await page.mouse.move(x + 150 * Math.sin((Date.now() - start) / 500), y);
    await new Promise((resolve) => setTimeout(resolve, 4));
  }
  await page.mouse.move(x, y);  // back where it started: the view is as before
  await page.mouse.up();
}

async function waitFor(predicate, timeoutMs, what, arg = null) {
  await page.waitForFunction(predicate, arg, { timeout: timeoutMs, polling: 20 }).catch(() => {
    throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
  });
}

const commands = {
  async open(what) {
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ['--disable-gpu', '--enable-unsafe-swiftshader', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => errors.push(`page: ${e.message}`));
    page.on('requestfailed', (r) => errors.push(`request: ${r.url()} ${r.failure()?.errorText}`));
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(url, { waitUntil: 'load' });
    const live = what !== 'any';
    await waitFor((live) => window.viewer && window.viewer.stats.frames > 10 && !(live && window.viewer.stats.noData),
                  20000, live ? 'live frames' : 'stream frames', live);
    const stats = await page.evaluate(() => window.viewer.stats);
    const foreign = requests.filter((r) => !r.startsWith(url.replace(/\/$/, '')) && !r.startsWith('ws://'));
    return { stats, requests: requests.length, foreign };
  },
  async shot(name) {
    const region = await page.evaluate(() => window.viewer.armRegion());
    regions[name] = region;
    await page.screenshot({ path: path.join(dir, `${name}.png`) });
    return region;
  },
  async diff(a, b) {
    const read = (name) => PNG.sync.read(fs.readFileSync(path.join(dir, `${name}.png`)));
    const pa = read(a), pb = read(b);
    const ra = regions[a], rb = regions[b];
    const x0 = Math.min(ra.x, rb.x), y0 = Math.min(ra.y, rb.y);
    const x1 = Math.min(pa.width, Math.max(ra.x + ra.width, rb.x + rb.width));
    const y1 = Math.min(pa.height, Math.max(ra.y + ra.height, rb.y + rb.height));
    let changed = 0, total = 0;
    for (let y = y0; y < y1; ++y) {
      for (let x = x0; x < x1; ++x) {
        const i = 4 * (y * pa.width + x);
        const d = Math.abs(pa.data[i] - pb.data[i]) + Math.abs(pa.data[i + 1] - pb.data[i + 1]) +
                  Math.abs(pa.data[i + 2] - pb.data[i + 2]);
        if (d > 48) ++changed;
        ++total;
      }
    }
    return { region: { x: x0, y: y0, width: x1 - x0, height: y1 - y0 }, changed: total ? changed / total : 0 };
  },
  async nodata() {
    const start = Date.now();
    await waitFor(() => !document.getElementById('nodata').hidden, 5000, '"no data"');
    const text = await page.locator('#nodata').innerText();
    return { ms: Date.now() - start, text };
  },
  async live() {
    const start = Date.now();
    await waitFor(() => window.viewer.stats.noData === false, 20000, 'live samples');
    return { ms: Date.now() - start };
  },
  async reference() { return page.evaluate(() => window.viewer.reference()); },
  async shown() { return page.evaluate(() => window.viewer.shown()); },
  async jointText(value, unit) { return page.evaluate(([v, u]) => window.viewer.jointText(v, u), [Number(value), unit]); },
  async fps(seconds, how) {
    const s = Number(seconds) || 3;
    const drag = how === 'orbit' ? orbit(s * 1000 + 200) : null;
    const rates = await page.evaluate(([s, turn]) => new Promise((resolve) => {
      if (turn) window.viewer.turn(s * 1000 + 100);
      const first = window.viewer.stats.rendered, frames0 = window.viewer.stats.frames, t0 = performance.now();
      setTimeout(() => {
        const dt = (performance.now() - t0) / 1000;
        resolve({ rendered: (window.viewer.stats.rendered - first) / dt, streamed: (window.viewer.stats.frames - frames0) / dt });
      }, s * 1000);
    }), [s, how === 'turn']);
    await drag;
    return rates;
  },
  async errors() { return errors; },
  async quit() {
    if (browser) await browser.close();
    return {};
  },
};

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const [name, ...args] = line.trim().split(/\s+/);
  if (!name) continue;
  try {
    if (!commands[name]) throw new Error('unknown command');
    const result = await commands[name](...args);
    process.stdout.write(`ok ${name} ${JSON.stringify(result)}\n`);
  } catch (e) {
    process.stdout.write(`fail ${name} ${String(e.message).split('\n')[0]}\n`);
  }
  if (name === 'quit') break;
}
if (browser) await browser.close();
