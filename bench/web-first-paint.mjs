// Driven by bench_web: loads the catalogue page (LMV_WEB_URL) LMV_WEB_LOADS times, each in a fresh browser
// context so that nothing is cached, after one load that is not counted, and prints for each load the time
// from navigation start until the first 40 thumbnails are decoded and on screen ("load N: X ms").
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.LMV_WEB_MODULES, 'noop.js'));
const { chromium } = require('playwright-core');

const url = process.env.LMV_WEB_URL;
const loads = Number(process.env.LMV_WEB_LOADS || 20);
const wanted = 40;

const browser = await chromium.launch({
  executablePath: process.env.LMV_WEB_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  for (let i = 0; i <= loads; ++i) {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(url, { waitUntil: 'commit' });
    // Checked at every frame, before it is painted: the first frame in which all 40 are decoded shows them.
    const handle = await page.waitForFunction((n) => {
      const images = document.querySelectorAll('#results img.thumb');
      if (images.length < n) return false;
      for (let k = 0; k < n; ++k) if (!images[k].complete || images[k].naturalWidth === 0) return false;
      return performance.now();
    }, wanted, { polling: 'raf', timeout: 60000 }).catch(async (error) => {
      // What the page showed instead, for the report.
      const state = await page.evaluate(() => ({
        status: document.getElementById('status')?.textContent,
        error: document.getElementById('error')?.textContent,
        images: document.querySelectorAll('#results img.thumb').length,
        broken: document.querySelectorAll('#results img.broken').length,
        pending: Array.from(document.querySelectorAll('#results img.thumb')).filter((i) => !i.complete).length,
      })).catch(() => ({}));
      throw new Error(`${error.message}; the page: ${JSON.stringify(state)}`);
    });
    const ms = await handle.jsonValue();
    if (errors.length) throw new Error(errors.join('; '));
    if (i > 0) console.log(`load ${i}: ${ms.toFixed(1)} ms`);
    else console.log(`warm-up load: ${ms.toFixed(1)} ms`);
    await context.close();
  }
} finally {
  await browser.close();
}
