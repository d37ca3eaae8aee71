// "Listen" and "Watch" in Debian's Chromium against the real
// `tollymac --headless` with its bundled relay and the test camera playing a
// tone over an H.264 picture: the page hears the tone (WebAudio energy on its
// level meter) and decodes the picture, gets the sound back by itself after
// the relay is killed with SIGKILL, and a phone removed from the hub loses
// its session within 2 s.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';
import { startCamera, startHub, paths, unavailableReason } from './hub.mjs';

const PASSWORD = 'l1ve:t0ne@9';
// The tone is at half of full scale; silence and comfort noise stay far below.
const HEARD = 0.02;

const why = unavailableReason();
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(77);  // ctest's SKIP_RETURN_CODE
}
const { default: puppeteer } = await import('puppeteer-core');

// Pairs through the API as a phone does: the code comes from the hub's output.
async function pair(hub, name) {
  const before = hub.lines.length;
  const start = await fetch(`${hub.origin}/v1/pair/start`, { method: 'POST' });
  assert.equal(start.status, 200);
  const code = (await hub.line('Pairing code: ', 10, before)).slice('Pairing code: '.length);
  const confirm = await fetch(`${hub.origin}/v1/pair/confirm`, {
    method: 'POST', body: JSON.stringify({ code, deviceName: name }) });
  assert.equal(confirm.status, 200);
  return confirm.json();
}

test('a parent listens to and watches a camera in the browser', async (t) => {
  const camera = await startCamera({ user: 'nanny', password: PASSWORD, video: true });
  const hub = await startHub({ relay: true });
  const browser = await puppeteer.launch({
    executablePath: paths.chromium,
    headless: true,
    // Host candidates as addresses, not mDNS names: the relay resolves no names.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  t.after(async () => {
    await browser.close().catch(() => {});
    await camera.stop();
    await hub.stop();
    hub.cleanUp();
  });

  const parent = await pair(hub, 'Parent browser');
  const gran = await pair(hub, "Gran's phone");
  const added = await fetch(`${hub.origin}/v1/cameras`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${parent.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Nursery', url: camera.url, username: 'nanny', password: PASSWORD }),
  });
  assert.equal(added.status, 201);

  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(`${hub.origin}/`);
  await page.evaluate((saved) => localStorage.setItem('tolly.pairing', JSON.stringify(saved)),
    { token: parent.token, deviceId: parent.deviceId, deviceName: 'Parent browser' });
  await page.reload();
  await page.waitForSelector('#cameras li.camera .live-listen', { timeout: 20000 });

  const press = (selector) => page.$eval(`#cameras li.camera ${selector}`, (button) => button.click());
  const statusIs = async (pattern, seconds) => {
    try {
      await page.waitForFunction((source) => new RegExp(source).test(document.querySelector('.live-status').textContent),
        { timeout: seconds * 1000, polling: 200 }, pattern.source);
    } catch {
      throw new Error(`the live view never said ${pattern} in ${seconds} s; it says ` +
        `"${await page.$eval('.live-status', (p) => p.textContent)}"`);
    }
  };
  const hears = (seconds) => page.waitForFunction((level) => document.querySelector('.live-level').value >= level,
    { timeout: seconds * 1000, polling: 100 }, HEARD);

  await t.test('listens: the tone arrives', async () => {
    await press('.live-listen');
    await statusIs(/^Live$/, 30);
    await hears(10);
    assert.equal(await page.$eval('.live-video', (v) => v.hidden), true, 'Listen shows no picture');
  });

  await t.test('watches: the picture is decoded and the sound goes on', async () => {
    await press('.live-stop');
    await press('.live-watch');
    await statusIs(/^Live$/, 30);
    await page.waitForFunction(() => {
      const video = document.querySelector('.live-video');
      return video.videoWidth > 0 && video.getVideoPlaybackQuality().totalVideoFrames >= 10;
    }, { timeout: 30000, polling: 200 });
    await hears(10);
  });

  await t.test('reconnects by itself after the relay is killed', async () => {
    const pid = Number(readFileSync(join(hub.data, 'relay', 'relay.pid'), 'utf8').trim());
    assert.ok(pid > 0);
    process.kill(pid, 'SIGKILL');
    await statusIs(/^Reconnecting/, 30);
    await statusIs(/^Live$/, 90);
    await hears(15);
  });

  await t.test('a removed phone loses its session within 2 s', async () => {
    const removed = await fetch(`${hub.origin}/v1/devices/${parent.deviceId}`, {
      method: 'DELETE', headers: { Authorization: `Bearer ${gran.token}` } });
    assert.equal(removed.status, 204);
    const at = Date.now();
    const log = join(hub.data, 'relay', 'relay.log');
    while (!readFileSync(log, 'utf8').includes('closed: its phone was removed')) {
      assert.ok(Date.now() - at < 2000, 'the relay still serves the removed phone after 2 s');
      await new Promise((wake) => setTimeout(wake, 50));
    }
  });

  assert.deepEqual(problems, []);
});
