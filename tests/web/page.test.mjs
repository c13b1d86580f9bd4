// The catalogue page in headless Chromium against a real server filled by lmWebHost (LMV_WEB_URL,
// LMV_WEB_STATE). Every test watches the console: an error there fails it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.LMV_WEB_MODULES || '.', 'noop.js'));
const { chromium } = require('playwright-core');

const BASE = process.env.LMV_WEB_URL;
const STATE = JSON.parse(fs.readFileSync(process.env.LMV_WEB_STATE, 'utf8'));
const SHOTS = process.env.LMV_WEB_SCREENSHOTS || '.';
const PAGE_SIZE = 40;
const byName = (name) => STATE.clips.find((clip) => clip.name === name);
const noProxy = STATE.clips.find((clip) => !clip.proxy);

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.LMV_WEB_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  await browser?.close();
});

// A page in a fresh context that records console errors, page errors and JavaScript dialogs.
async function openPage(options = {}, beforeLoad = () => {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
  const page = await context.newPage();
  const problems = [];
  const dialogs = [];
  // Requests a test makes the server refuse: Chromium itself reports each refused load in the console.
  const refusals = [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const url = message.location()?.url || '';
    if (/^Failed to load resource: .* 400 /.test(message.text()) && refusals.some((r) => url.includes(r))) return;
    problems.push(`console: ${message.text()} (${url})`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    dialogs.push(dialog);
    if (dialog.type() !== 'confirm') problems.push(`unexpected ${dialog.type()}: ${dialog.message()}`);
  });
  beforeLoad(page);
  await page.goto(BASE);
  await page.waitForFunction(() => document.querySelectorAll('#results li').length > 0);
  return {
    page, context, problems, dialogs,
    expectRefusal(urlPart) { refusals.push(urlPart); },
    async close() {
      assert.deepEqual(problems, [], 'the console stays clean');
      await context.close();
    },
  };
}

const cardNames = (page) => page.$$eval('#results li .name', (names) => names.map((name) => name.textContent));

// Scrolls until every result is loaded ("N clips shown." or "No clips match.").
async function loadAll(page) {
  for (let i = 0; i < 20; ++i) {
    const status = await page.textContent('#status');
    if (/shown\.$|^No clips match\.$/.test(status)) return;
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForTimeout(200);
  }
  assert.fail('the results never finished loading');
}

async function search(page, text) {
  await page.fill('#quickfind', text);
  await page.press('#quickfind', 'Enter');
  await page.waitForFunction(() => /shown|No clips/.test(document.getElementById('status').textContent));
  await loadAll(page);
}

// Plays the detail panel's proxy, muted, until it is past Seconds.
async function playPast(page, seconds) {
  await page.$eval('#player', async (video, past) => {
    video.muted = true;
    await video.play();
    await new Promise((resolve) => {
      const check = () => (video.currentTime > past ? resolve() : setTimeout(check, 50));
      check();
    });
  }, seconds);
}

function rawGet(target, headers = {}) {
  const url = new URL(BASE);
  return new Promise((resolve, reject) => {
    const request = http.request({ host: url.hostname, port: url.port, path: target, headers }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    request.on('error', reject);
    request.end();
  });
}

test('the page and its files come with their types, caching and a policy that allows only their own code', async () => {
  const index = await rawGet('/');
  assert.equal(index.status, 200);
  assert.match(index.headers['content-type'], /^text\/html/);
  assert.match(index.headers['content-security-policy'], /script-src 'self'/);
  assert.doesNotMatch(index.headers['content-security-policy'], /unsafe/);
  assert.equal(index.headers['cache-control'], 'no-cache');
  const again = await rawGet('/', { 'If-None-Match': index.headers.etag });
  assert.equal(again.status, 304);
  for (const [file, type] of [['/app.js', /^text\/javascript/], ['/api.js', /^text\/javascript/],
    ['/app.css', /^text\/css/], ['/favicon.svg', /^image\/svg\+xml/]]) {
    const answer = await rawGet(file);
    assert.equal(answer.status, 200, file);
    assert.match(answer.headers['content-type'], type, file);
    assert.equal(answer.headers['x-content-type-options'], 'nosniff');
  }
  for (const target of ['/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/..%2f..%2fetc%2fpasswd',
    '/%252e%252e/etc/passwd', '//etc/passwd', '/etc/passwd', '/index.html%00.js', '/.\\..\\etc\\passwd']) {
    const answer = await rawGet(target);
    assert.equal(answer.status, 404, target);
    assert.doesNotMatch(answer.body, /root:/, target);
  }
  // The REST methods are answered as before, beside the page.
  const info = await rawGet('/vidarc/ServerInfo');
  assert.equal(info.status, 200);
  assert.match(info.headers['content-type'], /^text\/xml/);
  assert.equal(info.headers['content-security-policy'], undefined);
});

test('results come page by page as the user scrolls, and search and criteria narrow them', async () => {
  const pages = [];
  const session = await openPage({}, (page) => page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/vidarc/GetClips') pages.push(`${url.searchParams.get('startindex')}/${url.searchParams.get('maxresults')}`);
  }));
  const { page } = session;
  await page.waitForFunction((n) => document.querySelectorAll('#results li').length >= n, PAGE_SIZE);
  // The first page's thumbnails are real images, decoded.
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#results img')).slice(0, n)
    .every((i) => i.complete && i.naturalWidth > 0), PAGE_SIZE);
  for (let i = 0; i < 8 && (await page.$$('#results li')).length < STATE.clips.length; ++i) {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForTimeout(250);
  }
  await page.waitForFunction((n) => document.querySelectorAll('#results li').length === n, STATE.clips.length);
  assert.deepEqual(pages, ['0/40', '40/40', '80/40'], 'three pages, each asked for once');
  const all = await cardNames(page);
  assert.equal(new Set(all).size, STATE.clips.length, 'no clip twice across pages');
  assert.equal(await page.textContent('#status'), `${STATE.clips.length} clips shown.`);

  const cases = [
    { text: 'harbour', expect: STATE.clips.filter((c) => /harbour/i.test(c.name) || /harbour/i.test(c.recallId)) },
    { text: 'WEB007', expect: STATE.clips.filter((c) => c.recallId === 'WEB007') },
    { text: 'no such clip anywhere', expect: [] },
  ];
  for (const { text, expect } of cases) {
    await search(page, text);
    if (expect.length === 0) assert.equal(await page.textContent('#status'), 'No clips match.');
    assert.deepEqual((await cardNames(page)).sort(), expect.map((c) => c.name).sort(), text);
  }

  await search(page, '');
  await page.click('#criteria summary');
  await page.selectOption('#project', 'Sport');
  await page.fill('#durmin', '7');
  await page.click('#criteriaform button[type="submit"]');
  const sport = STATE.clips.filter((c) => c.project === 'Sport');
  await page.waitForFunction(() => /shown/.test(document.getElementById('status').textContent));
  await loadAll(page);
  assert.deepEqual((await cardNames(page)).sort(), sport.map((c) => c.name).sort());
  // Every clip lasts eight seconds.
  await page.fill('#durmin', '9');
  await page.click('#criteriaform button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'No clips match.');
  await page.click('#criteriaform button[type="reset"]');
  await page.waitForFunction((n) => document.querySelectorAll('#results li').length >= n, PAGE_SIZE);

  await page.click('input[name="view"][value="list"]');
  assert.ok(await page.$eval('#results', (list) => list.classList.contains('list')));
  await session.close();
});

test('a recall ID opens its clip at once; an unknown one is said plainly', async () => {
  const session = await openPage();
  const { page } = session;
  const wanted = STATE.clips.find((c) => c.recallId === 'WEB011');
  await page.fill('#recallid', 'WEB011');
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#detail[open]');
  assert.equal(await page.textContent('#detailtitle'), wanted.name);
  assert.match(await page.textContent('#metadata'), /Recall IDWEB011/);
  await page.keyboard.press('Escape');
  await page.fill('#recallid', 'NOPE99');
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#error:not([hidden])');
  assert.equal(await page.textContent('#error'), 'No clip has the recall ID NOPE99.');
  await session.close();
});

test('the detail panel shows metadata and subclips, plays the proxy and seeks in it', async () => {
  const session = await openPage({ permissions: ['clipboard-read', 'clipboard-write'] });
  const { page } = session;
  const clip = STATE.clips.find((c) => c.proxy && c.recallId);
  await search(page, clip.recallId);
  await page.click('#results li button');
  await page.waitForSelector('#detail[open]');
  assert.equal(await page.textContent('#detailtitle'), clip.name);
  const metadata = await page.textContent('#metadata');
  assert.ok(metadata.includes(clip.project) && metadata.includes(clip.guid), metadata);
  await page.waitForFunction(() => document.querySelectorAll('#subclips tbody tr').length > 0);
  assert.equal(await page.textContent('#subclips tbody tr td'), clip.name);

  await page.waitForSelector('#player:not([hidden])');
  await playPast(page, 0.3);
  const played = await page.$eval('#player', async (video) => {
    const seeked = new Promise((resolve) => video.addEventListener('seeked', resolve, { once: true }));
    video.currentTime = 6;
    await seeked;
    return { duration: video.duration, time: video.currentTime, error: video.error?.code ?? 0 };
  });
  assert.equal(played.error, 0);
  assert.ok(played.duration > 7 && played.duration < 9, `duration ${played.duration}`);
  assert.ok(played.time >= 5.9, `seeked to ${played.time}`);

  await page.click('#copyrecall');
  await page.waitForFunction(() => /copied/.test(document.getElementById('detailmessage').textContent));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), clip.recallId);

  // Keyboard only: Escape closes and gives the focus back to the card.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('detail').open);
  assert.equal(await page.evaluate(() => document.activeElement.closest('#results') !== null), true);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#detail[open]');
  await page.keyboard.press('Escape');

  await page.fill('#recallid', noProxy.recallId);
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#noproxy:not([hidden])');
  assert.ok(await page.isHidden('#player'));
  assert.match(await page.textContent('#noproxy'), /^No proxy/);
  await session.close();
});

test('a clip brought in by lmVidarcIngest shows the thumbnail it made and plays its proxy', async () => {
  const session = await openPage();
  const { page } = session;
  const clip = STATE.clips.find((c) => c.recallId === 'INGEST1');
  await search(page, clip.recallId);
  assert.deepEqual(await cardNames(page), [clip.name]);
  // The tool's PNG of a 1280 x 720 film, 320 wide.
  const size = await page.waitForFunction(() => {
    const image = document.querySelector('#results li img');
    return image && image.complete && image.naturalWidth > 0 ? [image.naturalWidth, image.naturalHeight] : null;
  });
  assert.deepEqual(await size.jsonValue(), [320, 180]);
  await page.click('#results li button');
  await page.waitForSelector('#detail[open]');
  assert.ok((await page.textContent('#metadata')).includes(clip.guid));
  await page.waitForSelector('#player:not([hidden])');
  await playPast(page, 0.5);
  const played = await page.$eval('#player', (video) => (
    { duration: video.duration, width: video.videoWidth, height: video.videoHeight, error: video.error?.code ?? 0 }));
  assert.equal(played.error, 0);
  assert.deepEqual([played.width, played.height], [640, 360], 'the proxy tool\'s 640-wide VP8');
  assert.ok(played.duration > 3.5 && played.duration < 4.5, `duration ${played.duration}`);
  await session.close();
});

test('a name that looks like markup is shown as text', async () => {
  const session = await openPage();
  const { page } = session;
  const evil = STATE.clips.find((c) => c.name.startsWith('<img'));
  await search(page, 'onerror');
  await page.waitForFunction(() => document.querySelectorAll('#results li').length === 1);
  assert.deepEqual(await cardNames(page), [evil.name]);
  await page.fill('#recallid', evil.recallId);
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#detail[open]');
  assert.equal(await page.textContent('#detailtitle'), evil.name);
  assert.match(await page.textContent('#metadata'), /<b>XSS<\/b>/);
  // The only images are the thumbnails; nothing the name spelled became an element.
  const strays = await page.$$eval('img:not(.thumb), b', (elements) => elements.length);
  assert.equal(strays, 0);
  await page.waitForTimeout(300);
  await session.close();
});

test('with a key the user may delete and remove recall IDs; refusals show the server\'s text', async () => {
  const session = await openPage();
  const { page, dialogs } = session;
  const keyed = [];
  page.on('request', (request) => {
    const headers = request.headers();
    if (headers['x-api-key']) keyed.push(`${request.method()} ${new URL(request.url()).pathname}`);
  });
  const setKey = async (key) => {
    await page.click('#keybutton');
    await page.fill('#apikey', key);
    await page.click('#keysave');
  };
  const doomed = byName('Doomed clip');
  await page.fill('#recallid', doomed.recallId);
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#detail[open]');
  assert.ok(await page.isHidden('#deleteclip'), 'no delete without a key');
  await page.keyboard.press('Escape');

  session.expectRefusal(`/vidarc/Clip?guid=${doomed.guid}`);
  session.expectRefusal('/vidarc/RemoveRecallId?');
  await setKey(STATE.viewerKey);
  assert.equal(await page.evaluate(() => localStorage.length), 0, 'the key is kept for the tab only');
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#deleteclip:visible');
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#deleteclip');
  await page.waitForSelector('#detailerror:not([hidden])');
  assert.equal(await page.textContent('#detailerror'), 'Not deleted: API Key does not have delete rights');
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#removerecall');
  await page.waitForFunction(() => /trim rights/.test(document.getElementById('detailerror').textContent));
  assert.equal(await page.textContent('#detailerror'), 'Recall ID not removed: API Key does not have trim rights');
  await page.keyboard.press('Escape');

  await setKey(STATE.deleteKey);
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#deleteclip:visible');
  page.once('dialog', (dialog) => dialog.dismiss());
  await page.click('#deleteclip');
  assert.ok(await page.isVisible('#detail'), 'a dismissed confirmation deletes nothing');
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#deleteclip');
  await page.waitForFunction(() => !document.getElementById('detail').open);
  await page.waitForFunction(() => /^Clip "Doomed clip" deleted\. /.test(document.getElementById('status').textContent));
  assert.ok(dialogs.some((d) => d.type() === 'confirm'));
  const gone = await rawGet(`/vidarc/Clip?guid=${doomed.guid}`);
  assert.doesNotMatch(gone.body, /<name>Doomed clip<\/name>/);

  const trimmed = STATE.clips.find((c) => c.recallId === 'WEB003');
  await page.fill('#recallid', 'WEB003');
  await page.press('#recallid', 'Enter');
  await page.waitForSelector('#removerecall:visible');
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#removerecall');
  await page.waitForFunction(() => /removed/.test(document.getElementById('detailmessage').textContent));
  const lookup = await rawGet('/vidarc/Clip?recallid=WEB003');
  assert.ok(!lookup.body.includes(trimmed.guid), 'the recall ID leads nowhere now');
  await page.keyboard.press('Escape');

  assert.deepEqual([...new Set(keyed)].sort(), ['DELETE /vidarc/Clip', 'GET /vidarc/RemoveRecallId'],
    'the key travels only with the writes');
  await session.close();
});

test('desktop and phone widths: screenshots, nothing wider than the screen', async () => {
  for (const [name, options] of [
    ['desktop', { viewport: { width: 1280, height: 860 } }],
    ['phone', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 }],
  ]) {
    const session = await openPage(options);
    const { page } = session;
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#results img')).every((i) => i.complete));
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), name);
    await page.screenshot({ path: path.join(SHOTS, `${name}-results.png`) });
    await page.click('#results li button');
    await page.waitForSelector('#player:not([hidden])');
    await page.waitForFunction(() => document.getElementById('player').readyState >= 2);
    await page.screenshot({ path: path.join(SHOTS, `${name}-detail.png`) });
    await session.close();
  }
});
