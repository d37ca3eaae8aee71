// The hub's web page in Debian's Chromium against the real
// `tollymac --headless` and the test camera: a parent pairs with the code the
// hub prints, adds a camera with a password, sees it watching, moves it to a
// camera that plays a cry and sees the alarm, removes it, and forgets the
// device. A camera named like markup shows as text, and a page of another
// origin cannot use the token.
//
// With SCREENSHOTS=<folder> it also saves each screen at phone and desktop
// sizes (screenshots.sh).

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';
import { paths, startCamera, startHub, unavailableReason } from './hub.mjs';

const PASSWORD = 'b3d:t1me@7';
const HOSTILE = '<img src=x onerror=alert(1)>';
// Neither isMobile nor hasTouch: changing either reloads the page, which would lose
// the screen being photographed.
const PHONE = { width: 360, height: 740, deviceScaleFactor: 1 };
const DESKTOP = { width: 1280, height: 800, deviceScaleFactor: 1 };
const shots = process.env.SCREENSHOTS;

const why = unavailableReason();
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(77);  // ctest's SKIP_RETURN_CODE
}
const { default: puppeteer } = await import('puppeteer-core');

test('a parent pairs, adds, watches, hears a cry and removes a camera in the browser', async (t) => {
  const quiet = await startCamera({ user: 'nanny', password: PASSWORD });
  const crying = await startCamera({ audio: paths.cry, user: 'nanny', password: PASSWORD, path: '/cry' });
  const hub = await startHub();
  const browser = await puppeteer.launch({
    executablePath: paths.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions'],
  });
  t.after(async () => {
    await browser.close().catch(() => {});
    await Promise.all([quiet.stop(), crying.stop()]);
    await hub.stop();
    hub.cleanUp();
  });

  const page = await browser.newPage();
  await page.setViewport(PHONE);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', async (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    await dialog.dismiss();
  });
  page.on('console', (message) => {
    // A refused API call logs "Failed to load resource"; anything else (a
    // policy violation, a script error) is a fault of the page.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${message.text()}`);
    }
  });
  const requests = [];
  page.on('request', (request) => requests.push({ url: request.url(), headers: request.headers() }));

  const shoot = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    for (const [size, viewport, scheme] of [['phone', PHONE, 'light'], ['desktop', DESKTOP, 'light'],
      ['phone-dark', PHONE, 'dark']]) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      await page.setViewport(viewport);
      // From the top: a scrolled page would show the sticky bar mid-picture.
      await page.evaluate(() => new Promise((done) => {
        window.scrollTo(0, 0);
        requestAnimationFrame(() => requestAnimationFrame(done));
      }));
      await page.screenshot({ path: join(shots, `${name}-${size}.png`), fullPage: true });
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    await page.setViewport(PHONE);
  };
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  // Waits for the card of the camera called `name` to say something matching `pattern`.
  const stateOf = (name) => page.evaluate((n) => {
    const card = [...document.querySelectorAll('#cameras .camera')].find((c) => c.querySelector('h3').textContent === n);
    return card ? card.innerText : null;
  }, name);
  const cardSays = async (name, pattern, seconds) => {
    try {
      await page.waitForFunction(
        (n, source) => [...document.querySelectorAll('#cameras .camera')].some((card) =>
          card.querySelector('h3').textContent === n && new RegExp(source).test(card.querySelector('.state').textContent)),
        { timeout: seconds * 1000, polling: 200 }, name, pattern.source);
    } catch (error) {
      throw new Error(`${name} never matched ${pattern} in ${seconds} s; its card says:\n${await stateOf(name)}`);
    }
  };
  // Cards re-render their words every poll, which can move a button between
  // finding it and a pointer click landing: buttons in cards get a DOM click.
  const press = async (card, selector) => {
    const button = await card.$(selector);
    assert.ok(button, `no ${selector}`);
    assert.ok(await button.isVisible(), `${selector} is not shown`);
    await button.evaluate((node) => node.click());
  };
  const openCard = async (name) => {
    const cards = await page.$$('#cameras .camera');
    for (const card of cards) {
      if (await card.$eval('h3', (h) => h.textContent) === name) return card;
    }
    throw new Error(`no card for ${name}`);
  };
  let token;

  await t.test('pairs with the code the hub prints', async () => {
    await page.goto(`${hub.origin}/`);
    await page.waitForSelector('#pair-start', { visible: true });
    await shoot('pair');
    const before = hub.lines.length;
    await page.click('#pair-start');
    await page.waitForSelector('#pair-form', { visible: true });
    assert.equal(await text('#pair-message'), 'Type the 6 digit code the Tolly Mac hub prints in its output and journal.');
    const shown = await hub.line('Pairing code: ', 10, before);
    const code = shown.slice('Pairing code: '.length);
    assert.match(code, /^\d{6}$/);

    // A wrong code is refused in the hub's words and uses up one guess.
    const wrong = code === '000000' ? '000001' : '000000';
    await page.type('#pair-code', wrong);
    await page.click('#pair-form button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#pair-error').textContent !== '', { timeout: 10000 });
    assert.equal(await text('#pair-error'), 'Wrong code');
    await shoot('pair-code');

    await page.$eval('#pair-code', (input) => { input.value = ''; });
    await page.type('#pair-code', code);
    await page.click('#pair-form button[type=submit]');
    await page.waitForSelector('#hub-screen', { visible: true, timeout: 10000 });
    const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('tolly.pairing')));
    token = kept.token;
    assert.match(token, /^[A-Za-z0-9_-]{43}$/);
    await page.waitForFunction(() => document.querySelector('#no-cameras').hidden === false, { timeout: 10000 });
    await shoot('empty');
  });

  await t.test('adds a camera with a password and sees it watching', async () => {
    await page.click('#add-camera summary');
    await page.type('#add-form [name=name]', 'Nursery');
    await page.type('#add-form [name=url]', quiet.url);
    await page.type('#add-form [name=username]', 'nanny');
    await page.type('#add-form [name=password]', PASSWORD);
    await shoot('add-camera');
    await page.click('#add-form button[type=submit]');
    await cardSays('Nursery', /^Watching$/, 45);
    assert.equal(await page.$eval('#add-form [name=password]', (input) => input.value), '', 'the form forgets the password');
    const stored = readFileSync(join(hub.data, 'cameras.json'), 'utf8');
    assert.ok(stored.includes('nanny') && !stored.includes(PASSWORD), 'the password is not in the camera file');
    await shoot('watching');
  });

  await t.test('shows a camera named like markup as text', async () => {
    await page.click('#add-camera summary');
    await page.type('#add-form [name=name]', HOSTILE);
    await page.type('#add-form [name=url]', 'rtsp://127.0.0.1:9/none');
    await page.click('#add-form button[type=submit]');
    await cardSays(HOSTILE, /^Retrying in \d+ s/, 20);
    assert.equal(await page.$$eval('#cameras img, #events img', (images) => images.length), 0);
    // A refused edit shows the hub's reason.
    const card = await openCard(HOSTILE);
    await press(card, '.row button');  // Edit
    await card.$eval('form [name=url]', (input) => { input.value = ''; });
    await (await card.$('form [name=url]')).type('http://example.invalid/');
    await press(card, 'form button[type=submit]');
    await page.waitForFunction((n) => [...document.querySelectorAll('#cameras .camera')].some((c) =>
      c.querySelector('h3').textContent === n && c.querySelector('form .error').textContent !== ''),
    { timeout: 10000 }, HOSTILE);
    assert.equal(await card.$eval('form .error', (p) => p.textContent), 'URL must look like rtsp://host:port/path');
    await shoot('trouble');
    await press(card, 'form .cancel');
    await press(card, '.row button.danger');  // Remove
    await press(card, '.row > span + button.danger');  // Yes, remove
    await page.waitForFunction((n) => ![...document.querySelectorAll('#cameras h3')].some((h) => h.textContent === n),
      { timeout: 10000 }, HOSTILE);
  });

  await t.test('renames the camera, moves it to one that plays a cry and raises the alarm', async () => {
    const card = await openCard('Nursery');
    await press(card, '.row button');  // Edit
    await card.$eval('form [name=name]', (input) => { input.value = ''; });
    await (await card.$('form [name=name]')).type('Cot');
    await card.$eval('form [name=url]', (input) => { input.value = ''; });
    await (await card.$('form [name=url]')).type(crying.url);
    // Another port is another device: its password comes again.
    await (await card.$('form [name=password]')).type(PASSWORD);
    await press(card, 'form button[type=submit]');
    await cardSays('Cot', /^Crying since \d/, 60);
    assert.equal(await page.$eval('#alarm', (node) => node.hidden), false);
    assert.match(await text('#alarm'), /^Cot: Crying since/);
    assert.match(await page.title(), /^CRYING: Cot/);
    await page.waitForFunction(() => document.querySelector('#events li') !== null, { timeout: 10000 });
    assert.match(await text('#events li'), /Cot: Crying/);
    await shoot('crying');
  });

  await t.test('a page of another origin cannot use the token', async () => {
    const other = await browser.newPage();
    // Same server, another origin (localhost is not 127.0.0.1), no policy of ours on it.
    await other.goto(`http://localhost:${hub.port}/elsewhere`);
    const outcome = await other.evaluate(async (origin, bearer) => {
      try {
        const response = await fetch(`${origin}/v1/cameras`, { headers: { Authorization: `Bearer ${bearer}` } });
        return `read ${response.status}`;
      } catch (error) {
        return `refused: ${error.name}`;
      }
    }, hub.origin, token);
    assert.equal(outcome, 'refused: TypeError');
    await other.close();
  });

  await t.test('removes another paired device', async () => {
    // A phone pairs through the API meanwhile.
    const before = hub.lines.length;
    const start = await fetch(`${hub.origin}/v1/pair/start`, { method: 'POST' });
    assert.equal(start.status, 200);
    const code = (await hub.line('Pairing code: ', 10, before)).slice('Pairing code: '.length);
    const confirm = await fetch(`${hub.origin}/v1/pair/confirm`, {
      method: 'POST', body: JSON.stringify({ code, deviceName: "Gran's phone" }) });
    assert.equal(confirm.status, 200);

    await page.reload();  // Lists are re-read at once on load.
    const row = "#devices li:not(:has(.tag))";
    await page.waitForFunction((r) => document.querySelector(r)?.textContent.startsWith("Gran's phone"),
      { timeout: 10000 }, row);
    await page.$eval(`${row} .row button.danger`, (button) => button.click());
    assert.equal(await page.$eval(`${row} .row > span`, (span) => span.textContent), "Remove Gran's phone?");
    await page.$eval(`${row} .row > span + button.danger`, (button) => button.click());
    await page.waitForFunction(() => document.querySelectorAll('#devices li').length === 1, { timeout: 10000 });
    await shoot('devices');
  });

  await t.test('removes the camera and forgets the device', async () => {
    const card = await openCard('Cot');
    await press(card, '.row button.danger');  // Remove
    await page.waitForFunction(() => [...document.querySelectorAll('#cameras .camera .row')]
      .some((row) => !row.hidden && row.textContent.startsWith('Remove Cot?')), { timeout: 5000 });
    await press(card, '.row > span + button.danger');  // Yes, remove
    await page.waitForFunction(() => document.querySelectorAll('#cameras .camera').length === 0, { timeout: 10000 });
    assert.equal(await page.$eval('#alarm', (node) => node.hidden), true);
    assert.match(await text('#devices'), /this device/);

    await page.click('#forget');
    await page.waitForSelector('#pair-start', { visible: true, timeout: 10000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('tolly.pairing')), null);
    const devices = JSON.parse(readFileSync(join(hub.data, 'devices.json'), 'utf8'));
    assert.deepEqual(Array.isArray(devices) ? devices : devices.devices, [], 'the hub forgot the device as well');
  });

  await t.test('sent the token only in the Authorization header', () => {
    assert.ok(token);
    const api = requests.filter((r) => new URL(r.url).pathname.startsWith('/v1/') && !r.url.includes('/pair/'));
    assert.ok(api.length > 0);
    for (const r of requests) assert.ok(!r.url.includes(token), `token in ${r.url}`);
    for (const r of api) assert.equal(r.headers.authorization, `Bearer ${token}`, r.url);
    assert.deepEqual(problems, []);
  });

  await t.test('the hub stops cleanly, and no password or token reached its files or output', async () => {
    await browser.close();
    assert.equal(await hub.stop(), 0, hub.errors);
    const texts = [hub.lines.join('\n'), hub.errors];
    for (const entry of readdirSync(hub.data, { withFileTypes: true })) {
      if (entry.isFile() && entry.name !== 'secrets.json') texts.push(readFileSync(join(hub.data, entry.name), 'latin1'));
    }
    for (const text of texts) {
      assert.ok(!text.includes(PASSWORD), 'a password outside the secret store');
      assert.ok(!text.includes(token), 'a token outside the browser');
    }
  });

  if (shots) console.log(`screenshots in ${shots}: ${readdirSync(shots).join(' ')}`);
});
