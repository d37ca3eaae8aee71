// The web app's "Nights" view in Debian's Chromium against the real
// `tollymac --headless`: a known history put into the hub's database shows as
// bars at the right places of last night's timeline, tapping the night lists
// its episodes, and the view fits a 360-px phone in dark mode.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import test from 'node:test';
import { paths, startHub, unavailableReason } from './hub.mjs';

const PHONE = { width: 360, height: 740, deviceScaleFactor: 1 };

const why = unavailableReason();
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(77);  // ctest's SKIP_RETURN_CODE
}
const { default: puppeteer } = await import('puppeteer-core');

// The hub and the page count nights in the same zone.
process.env.TZ = 'UTC';

// Rows as the hub writes them, into the file the running hub made.
function seed(data, rows) {
  const script = `
import sqlite3, sys, json
db = sqlite3.connect(sys.argv[1])
for r in json.loads(sys.argv[2]):
    if r['table'] == 'episodes':
        db.execute('INSERT INTO episodes VALUES (?, ?, ?, ?, ?, ?, ?)',
                   (r['id'], r['camera'], r['name'], r['kind'], r['start'], r['end'], 0.9))
    else:
        db.execute('INSERT INTO outages VALUES (?, ?, ?, ?, ?)',
                   (r['camera'], r['name'], r['start'], r['end'], 'Camera did not answer'))
db.commit()
`;
  execFileSync('/usr/bin/python3', ['-c', script, join(data, 'history.sqlite3'), JSON.stringify(rows)]);
}

test('a night shows as a timeline with its cries where they happened', async (t) => {
  const hub = await startHub();
  const browser = await puppeteer.launch({
    executablePath: paths.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions'],
  });
  t.after(async () => {
    await browser.close().catch(() => {});
    await hub.stop();
    hub.cleanUp();
  });

  // A night that is over: the one that began yesterday at 18:00 UTC, or the
  // one before it while yesterday's lasts.
  const today = new Date();
  const night = today.getUTCHours() >= 9 ? -1 : -2;
  const at = (dayOffset, hour, minute = 0) =>
    Math.floor(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() + dayOffset, hour, minute) / 1000);
  const camera = '0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D';
  seed(hub.data, [
    { table: 'episodes', id: '00000000-0000-4000-8000-000000000001', camera, name: 'Nursery', kind: 'cry',
      start: at(night, 20), end: at(night, 20, 30) },
    { table: 'episodes', id: '00000000-0000-4000-8000-000000000002', camera, name: 'Nursery', kind: 'voice',
      start: at(night, 23), end: at(night, 23, 15) },
    { table: 'outages', camera, name: 'Nursery', start: at(night + 1, 3), end: at(night + 1, 4, 30) },
  ]);
  const lastNight = new Date(at(night, 12) * 1000).toISOString().slice(0, 10);

  const page = await browser.newPage();
  await page.emulateTimezone('UTC');
  await page.setViewport(PHONE);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${message.text()}`);
    }
  });

  await t.test('pairs and finds the nights', async () => {
    await page.goto(`${hub.origin}/#nights`);
    await page.waitForSelector('#pair-start', { visible: true });
    const before = hub.lines.length;
    await page.click('#pair-start');
    await page.waitForSelector('#pair-form', { visible: true });
    const code = (await hub.line('Pairing code: ', 10, before)).slice('Pairing code: '.length);
    await page.type('#pair-code', code);
    await page.click('#pair-form button[type=submit]');
    await page.waitForSelector('#hub-screen', { visible: true, timeout: 10000 });
    await page.waitForFunction((date) => document.querySelector(`#night-rows [data-night="${date}"]`),
      { timeout: 10000 }, lastNight);
    assert.equal(await page.$$eval('#night-rows > li', (rows) => rows.length), 14);
  });

  await t.test('draws each row where it happened on the 18:00 to 09:00 line', async () => {
    const bars = await page.$$eval(`#night-rows [data-night="${lastNight}"] rect.bar`, (rects) =>
      rects.map((r) => ({ kind: r.getAttribute('class'), x: Number(r.getAttribute('x')), width: Number(r.getAttribute('width')) })));
    const near = (kind, x, width) => bars.some((b) => b.kind === `bar ${kind}` &&
      Math.abs(b.x - x) < 0.5 && Math.abs(b.width - width) < 0.5);
    // 15 hours across 1000 units: 20:00 is 2 h in, half an hour is 33.3 units.
    assert.ok(near('cry', 133.33, 33.33), `no cry bar at 20:00 in ${JSON.stringify(bars)}`);
    assert.ok(near('voice', 333.33, 16.67), `no talking bar at 23:00 in ${JSON.stringify(bars)}`);
    assert.ok(near('outage', 600, 100), `no outage at 03:00 in ${JSON.stringify(bars)}`);
    const summary = await page.$eval(`#night-rows [data-night="${lastNight}"] .night-summary`, (n) => n.textContent);
    assert.equal(summary, '1 cry, 30 min in all; longest quiet stretch 6 h 30 min');
  });

  await t.test('tapping the night lists its episodes', async () => {
    await page.click(`#night-rows [data-night="${lastNight}"]`);
    await page.waitForSelector('.night-episodes li');
    const items = await page.$$eval('.night-episodes li', (li) => li.map((n) => n.textContent));
    assert.equal(items.length, 2);
    assert.match(items[0], /Nursery: crying \(30 min\)$/);
    assert.match(items[1], /Nursery: talking \(15 min\)$/);
  });

  await t.test('fits a phone in dark mode with bars that stand out', async () => {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    const fit = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(fit <= PHONE.width, `the page is ${fit} px wide`);
    const [bar, background] = await page.$eval(`#night-rows [data-night="${lastNight}"]`, (row) =>
      [getComputedStyle(row.querySelector('rect.bar.cry')).fill, getComputedStyle(row.querySelector('.night-bg')).fill]);
    assert.notEqual(bar, background);
    assert.deepEqual(problems, []);
  });
});
