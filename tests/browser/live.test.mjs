// "Listen" and "Watch" in Debian's Chromium against the real
// `tollymac --headless` with its bundled relay and the test camera playing a
// tone over an H.264 picture: the page hears the tone (WebAudio energy on its
// level meter) and decodes the picture, gets the sound back by itself after
// the relay is killed with SIGKILL, says why when the camera's sound cannot
// be decoded and gets it back once it can, says a camera without sound has
// none, keeps the cry alarm in view while listening, and a phone removed
// from the hub loses its session within 2 s.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';
import { startCamera, startHub, paths, unavailableReason } from './hub.mjs';

const PASSWORD = 'l1ve:t0ne@9';
// The tone is at half of full scale; silence and comfort noise stay far below.
const HEARD = 0.02;
// The cry recording is a phone's, far quieter: still well above the near
// zero of a silent stream.
const CRY_HEARD = 0.0005;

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
  const mute = await startCamera({ audio: false, video: true, path: '/garden' });
  const crying = await startCamera({ audio: paths.cry, path: '/cot' });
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
    await Promise.all([camera.stop(), mute.stop(), crying.stop()]);
    await hub.stop();
    hub.cleanUp();
  });

  const parent = await pair(hub, 'Parent browser');
  const gran = await pair(hub, "Gran's phone");
  const addCamera = async (camera) => {
    const added = await fetch(`${hub.origin}/v1/cameras`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${parent.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(camera),
    });
    assert.equal(added.status, 201);
  };
  await addCamera({ name: 'Nursery', url: camera.url, username: 'nanny', password: PASSWORD });

  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(`${hub.origin}/`);
  await page.evaluate((saved) => localStorage.setItem('tolly.pairing', JSON.stringify(saved)),
    { token: parent.token, deviceId: parent.deviceId, deviceName: 'Parent browser' });
  await page.reload();
  await page.waitForSelector('#cameras li.camera .live-listen', { timeout: 20000 });

  // The live view's parts on the card of the camera named `name`.
  const part = (name, selector) => page.evaluateHandle((n, s) => {
    const card = [...document.querySelectorAll('#cameras li.camera')].find((c) => c.querySelector('h3').textContent === n);
    return card ? card.querySelector(s) : null;
  }, name, selector);
  const press = async (selector, name = 'Nursery') => (await part(name, selector)).evaluate((button) => button.click());
  const statusIs = async (pattern, seconds, name = 'Nursery') => {
    const status = await part(name, '.live-status');
    try {
      await page.waitForFunction((p, source) => new RegExp(source).test(p.textContent),
        { timeout: seconds * 1000, polling: 200 }, status, pattern.source);
    } catch {
      throw new Error(`the live view of ${name} never said ${pattern} in ${seconds} s; it says ` +
        `"${await status.evaluate((p) => p.textContent)}"`);
    }
  };
  const hears = async (seconds, name = 'Nursery', level = HEARD) => {
    const meter = await part(name, '.live-level');
    try {
      await page.waitForFunction((m, l) => m.value >= l, { timeout: seconds * 1000, polling: 100 }, meter, level);
    } catch {
      throw new Error(`the level meter of ${name} never reached ${level} in ${seconds} s; it shows ` +
        `${await meter.evaluate((m) => m.value)} and the view says ` +
        `"${await (await part(name, '.live-status')).evaluate((p) => p.textContent)}"`);
    }
  };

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

  await t.test('says why the sound stopped, and gets it back when the camera\'s sound returns', async () => {
    await camera.command('garble-audio');
    await statusIs(/^Sound stopped: the camera's sound could not be decoded/, 60);
    await camera.command('ungarble-audio');
    await statusIs(/^Live$/, 60);
    await hears(15);
    await press('.live-stop');
  });

  await t.test('says a camera without sound has none', async () => {
    await addCamera({ name: 'Garden', url: mute.url });
    await page.waitForFunction(() => [...document.querySelectorAll('#cameras li.camera h3')]
      .some((h) => h.textContent === 'Garden'), { timeout: 20000, polling: 200 });
    await page.waitForSelector('#cameras li.camera .live-listen', { timeout: 20000 });
    await press('.live-listen', 'Garden');
    await statusIs(/^Could not listen: This camera sends no sound$/, 60, 'Garden');
    await press('.live-stop', 'Garden');
  });

  await t.test('the cry alarm shows while listening', async () => {
    await addCamera({ name: 'Cot', url: crying.url });
    await page.waitForFunction(() => [...document.querySelectorAll('#cameras li.camera .live-listen')]
      .some((b) => b.closest('li').querySelector('h3').textContent === 'Cot'), { timeout: 20000, polling: 200 });
    await press('.live-listen', 'Cot');
    await statusIs(/^Live$/, 60, 'Cot');
    await page.waitForFunction(() => /^Cot: Crying since/.test(document.getElementById('alarm').textContent) &&
      !document.getElementById('alarm').hidden, { timeout: 90000, polling: 200 });
    // In view over the live view, with the session still going.
    const video = await part('Cot', '.live');
    await video.evaluate((node) => node.scrollIntoView({ block: 'end' }));
    const inView = await page.$eval('#alarm', (alarm) => {
      const box = alarm.getBoundingClientRect();
      return box.bottom > 0 && box.top < window.innerHeight;
    });
    assert.ok(inView, 'the alarm is out of view while the live view is');
    await statusIs(/^Live$/, 1, 'Cot');
    await hears(10, 'Cot', CRY_HEARD);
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
