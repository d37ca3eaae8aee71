// The hub's own page: pairs like a phone, then polls the phone API and shows
// what a parent needs. Everything the hub or a user typed reaches the page
// through textContent only, never as markup.

import { el } from '/dom.js';
import { forgetPairing, savedPairing, savePairing } from '/pairing.js';

const POLL_SECONDS = 2;
const LISTS_EVERY = 5;  // Polls between re-reads of the camera and device lists.
const EVENTS_SHOWN = 15;
const WEEK_SECONDS = 7 * 24 * 3600;

const $ = (id) => document.getElementById(id);

// ---- small DOM helpers ----------------------------------------------------

function field(label, input) {
  return el('label', {}, label, input);
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function clock(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  const time = date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  if (sameDay(date, new Date())) return time;
  return `${date.toLocaleDateString([], { month: 'short', day: 'numeric' })} ${time}`;
}

function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

// ---- the API --------------------------------------------------------------

class APIError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

let pairing = savedPairing();

// The token travels only in the Authorization header, never in a URL.
async function api(method, path, body) {
  const headers = {};
  if (pairing) headers.Authorization = `Bearer ${pairing.token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
    });
  } catch {
    throw new APIError(0, 'The hub did not answer.');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!response.ok) {
    const message = data && typeof data.error === 'string' ? data.error : `The hub answered ${response.status}.`;
    if (response.status === 401 && pairing) {
      forget('This device is no longer paired with the hub. Pair it again.');
    }
    throw new APIError(response.status, message);
  }
  return data;
}

// ---- pairing --------------------------------------------------------------

let expiryTimer = null;

function guessDeviceName() {
  const ua = navigator.userAgent;
  const browser = /Firefox\//.test(ua) ? 'Firefox' : /Edg\//.test(ua) ? 'Edge'
    : /Chrome\/|Chromium\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const system = /iPhone/.test(ua) ? 'iPhone' : /iPad/.test(ua) ? 'iPad' : /Android/.test(ua) ? 'Android'
    : /Windows/.test(ua) ? 'Windows' : /Mac OS X/.test(ua) ? 'Mac' : /Linux/.test(ua) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

function showPairScreen(note) {
  stopPolling();
  $('hub-screen').hidden = true;
  $('pair-screen').hidden = false;
  $('pair-note').hidden = !note;
  $('pair-note').textContent = note || '';
  $('pair-form').hidden = true;
  $('pair-start').hidden = false;
  $('hub-name').textContent = 'Tolly Mac';
  // Nothing of the hub stays on the page of an unpaired device.
  for (const entry of cards.values()) entry.card.remove();
  cards.clear();
  for (const row of deviceRows.values()) row.item.remove();
  deviceRows.clear();
  $('events').replaceChildren();
  $('health').replaceChildren();
  setAlarm([]);
}

async function startPairing() {
  const button = $('pair-start');
  button.disabled = true;
  $('pair-error').textContent = '';
  try {
    const started = await api('POST', '/v1/pair/start');
    $('pair-message').textContent = started.message;
    $('pair-code').value = '';
    if (!$('pair-name').value) $('pair-name').value = guessDeviceName();
    $('pair-form').hidden = false;
    button.hidden = true;
    countDown(Number(started.expiresInSeconds) || 0);
    $('pair-code').focus();
  } catch (error) {
    $('pair-note').hidden = false;
    $('pair-note').textContent = error.message;
  } finally {
    button.disabled = false;
  }
}

function countDown(seconds) {
  clearInterval(expiryTimer);
  const deadline = Date.now() + seconds * 1000;
  const show = () => {
    const left = Math.ceil((deadline - Date.now()) / 1000);
    $('pair-expiry').textContent = left > 0
      ? `The code is good for ${left} more seconds.`
      : 'The code has expired. Cancel and start again.';
    if (left <= 0) clearInterval(expiryTimer);
  };
  show();
  expiryTimer = setInterval(show, 1000);
}

async function confirmPairing(event) {
  event.preventDefault();
  const code = $('pair-code').value.replace(/\D/g, '');
  const deviceName = $('pair-name').value.trim();
  const error = $('pair-error');
  error.textContent = '';
  const submit = event.submitter;
  if (submit) submit.disabled = true;
  try {
    const result = await api('POST', '/v1/pair/confirm', { code, deviceName });
    pairing = { token: result.token, deviceId: result.deviceId, serverName: result.serverName };
    savePairing(pairing);
    clearInterval(expiryTimer);
    showHub();
  } catch (failure) {
    error.textContent = failure.message;
  } finally {
    if (submit) submit.disabled = false;
  }
}

function cancelPairing() {
  clearInterval(expiryTimer);
  $('pair-form').hidden = true;
  $('pair-start').hidden = false;
  $('pair-error').textContent = '';
}

// Drops the token kept here; `note` says why on the pairing screen.
function forget(note) {
  pairing = null;
  forgetPairing();
  showPairScreen(note);
}

async function forgetThisDevice() {
  // The hub forgets the device too, so its token is worthless if it leaked.
  const id = pairing && pairing.deviceId;
  if (id) {
    try {
      await api('DELETE', `/v1/devices/${encodeURIComponent(id)}`);
    } catch {
      // Unreachable hub or a device it already removed: forget it here anyway.
    }
  }
  forget('This device was forgotten. Pair it again to see the cameras.');
}

// ---- the alarm sound ------------------------------------------------------

let audio = null;
let lastBeep = 0;

// Browsers allow sound only after a tap or key press on the page.
function unlockSound() {
  try {
    audio = audio || new AudioContext();
    if (audio.state !== 'running') audio.resume().then(updateSoundButton, () => {});
  } catch {
    audio = null;
  }
  updateSoundButton();
}

function updateSoundButton() {
  const blocked = !audio || audio.state !== 'running';
  $('sound').hidden = !blocked || !pairing;
}

function beep() {
  if (!audio || audio.state !== 'running') return;
  const now = audio.currentTime;
  for (const [offset, pitch] of [[0, 880], [0.35, 660], [0.7, 880]]) {
    const tone = audio.createOscillator();
    const level = audio.createGain();
    tone.frequency.value = pitch;
    level.gain.setValueAtTime(0.0001, now + offset);
    level.gain.exponentialRampToValueAtTime(0.4, now + offset + 0.03);
    level.gain.exponentialRampToValueAtTime(0.0001, now + offset + 0.3);
    tone.connect(level).connect(audio.destination);
    tone.start(now + offset);
    tone.stop(now + offset + 0.32);
  }
}

// ---- what the hub says, in words ------------------------------------------

const DETECTOR_WORDS = {
  starting: 'Cry detection starting',
  ok: 'Cry detection working',
  restarting: 'Cry detection restarting',
  stalled: 'Cry detection stalled',
};
const AUDIO_WORDS = {
  unknown: 'sound not checked yet',
  noTrack: 'no sound track',
  noPackets: 'no sound arriving',
  silent: 'silent',
  ok: 'sound arriving',
  decodeFailing: 'sound cannot be decoded',
};
const EVENT_WORDS = {
  cry: 'Crying',
  voice: 'Talking',
  cameraDown: 'Camera down',
  classifierStalled: 'Cry detection stalled',
};
const RELAY_WORDS = {
  off: 'off',
  unavailable: 'not available',
  starting: 'starting',
  running: 'running',
  restarting: 'restarting',
};

// The camera's state as a parent reads it, with a tone for its colour.
function cameraWords(health, state, downSince) {
  if (!health) return { text: 'Starting', tone: 'warn' };
  if (health.crying) {
    const what = state && state.episode === 'voice' ? 'Talking' : 'Crying';
    return { text: state && state.since ? `${what} since ${clock(state.since)}` : what, tone: 'alarm-tone' };
  }
  const reason = typeof health.reason === 'string' ? health.reason : '';
  switch (health.state) {
    case 'watching':
      if (health.healthy) return { text: 'Watching', tone: 'ok' };
      return { text: `Watching: ${reason || 'no cry detection results yet'}`, tone: 'warn' };
    case 'connecting':
      return { text: reason && reason !== 'Connecting' ? `Connecting: ${reason}` : 'Connecting', tone: 'warn' };
    case 'retrying': {
      let text = `Retrying in ${health.retryInSeconds ?? 0} s`;
      if (reason) text += `: ${reason}`;
      if (downSince) text = `Camera down since ${clock(downSince)}. ${text}`;
      return { text, tone: 'bad' };
    }
    case 'needsLogin':
      return { text: reason || 'Camera rejected the login', tone: 'bad' };
    case 'classifierStalled':
      return { text: reason ? `Cry detection stalled: ${reason}` : 'Cry detection stalled', tone: 'bad' };
    default:
      return { text: reason || String(health.state), tone: 'warn' };
  }
}

// ---- camera cards ---------------------------------------------------------

// One card per camera id, kept across refreshes so an open form survives.
const cards = new Map();

function confirmRow(question, onYes) {
  const row = el('div', { className: 'row', hidden: true });
  const text = el('span', {}, question);
  const yes = el('button', { type: 'button', className: 'danger' }, 'Yes, remove');
  const no = el('button', { type: 'button' }, 'Keep');
  row.append(text, yes, no);
  yes.addEventListener('click', () => onYes(row));
  no.addEventListener('click', () => { row.hidden = true; });
  return { row, text };
}

function makeCard(camera) {
  const name = el('h3');
  const state = el('p', { className: 'state' });
  const detail = el('p', { className: 'meta' });
  const address = el('p', { className: 'meta' });
  const error = el('p', { className: 'error', role: 'alert' });

  const editName = el('input', { name: 'name', maxLength: 60, required: true });
  const editURL = el('input', { name: 'url', required: true, spellcheck: false, autocapitalize: 'off' });
  const editUser = el('input', { name: 'username', spellcheck: false, autocapitalize: 'off' });
  const editPassword = el('input', { name: 'password', type: 'password', autocomplete: 'new-password',
    placeholder: 'unchanged' });
  const form = el('form', { hidden: true, autocomplete: 'off' },
    field('Name', editName),
    field('Stream address', editURL),
    el('p', { className: 'hint' }, 'A new host or port forgets the stored login unless you enter it again.'),
    field('User name', editUser),
    field('Password', editPassword),
    el('div', { className: 'row' },
      el('button', { type: 'submit', className: 'primary' }, 'Save'),
      el('button', { type: 'button', className: 'cancel' }, 'Cancel')),
    el('p', { className: 'error', role: 'alert' }));

  const edit = el('button', { type: 'button' }, 'Edit');
  const remove = el('button', { type: 'button', className: 'danger' }, 'Remove');
  const card = el('li', { className: 'camera', 'data-id': camera.id });
  const confirm = confirmRow('', async (row) => {
    error.textContent = '';
    try {
      await api('DELETE', `/v1/cameras/${encodeURIComponent(card.dataset.id)}`);
      row.hidden = true;
      await refresh(true);
    } catch (failure) {
      error.textContent = failure.message;
    }
  });
  card.append(name, state, detail, address, el('div', { className: 'row' }, edit, remove), confirm.row, form,
    error);

  const entry = { card, name, state, detail, address, form, confirm, camera };
  edit.addEventListener('click', () => {
    const c = entry.camera;
    editName.value = c.name;
    editURL.value = c.url;
    editUser.value = c.username || '';
    editPassword.value = '';
    form.lastElementChild.textContent = '';
    form.hidden = false;
    editName.focus();
  });
  remove.addEventListener('click', () => {
    confirm.text.textContent = `Remove ${entry.camera.name}?`;
    confirm.row.hidden = false;
  });
  form.querySelector('.cancel').addEventListener('click', () => { form.hidden = true; });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const c = entry.camera;
    const change = {};
    if (editName.value !== c.name) change.name = editName.value;
    if (editURL.value.trim() !== c.url) change.url = editURL.value.trim();
    // The hub drops the user name of a camera moved to another host or port
    // unless one comes with the move: the form's is sent with every move.
    if (change.url !== undefined || editUser.value !== (c.username || '')) change.username = editUser.value;
    if (editPassword.value) change.password = editPassword.value;
    const problem = form.lastElementChild;
    problem.textContent = '';
    try {
      await api('PATCH', `/v1/cameras/${encodeURIComponent(c.id)}`, change);
      editPassword.value = '';
      form.hidden = true;
      await refresh(true);
    } catch (failure) {
      problem.textContent = failure.message;
    }
  });
  return entry;
}

function renderCameras(view) {
  const list = $('cameras');
  const seen = new Set();
  view.cameras.forEach((camera, index) => {
    seen.add(camera.id);
    let entry = cards.get(camera.id);
    if (!entry) {
      entry = makeCard(camera);
      cards.set(camera.id, entry);
    }
    entry.camera = camera;
    const health = view.health.get(camera.id);
    const words = cameraWords(health, view.state.get(camera.id), view.downSince.get(camera.id));
    entry.card.className = `camera ${words.tone}`;
    entry.name.textContent = camera.name;
    entry.state.textContent = words.text;
    const detail = [];
    if (health) {
      detail.push(DETECTOR_WORDS[health.detector] || String(health.detector));
      detail.push(AUDIO_WORDS[health.audio] || String(health.audio));
      if (health.lastCryAt && !health.crying) detail.push(`last cry ${clock(health.lastCryAt)}`);
    }
    entry.detail.textContent = detail.join(' · ');
    const login = camera.username ? `, user ${camera.username}${camera.hasPassword ? ' with password' : ''}` : '';
    entry.address.textContent = `${camera.url}${login}`;
    // In the hub's order; a card already in place is not moved, which would
    // take the focus from a form being typed in.
    const here = list.children[index] || null;
    if (here !== entry.card) list.insertBefore(entry.card, here);
  });
  for (const [id, entry] of cards) {
    if (!seen.has(id)) {
      entry.card.remove();
      cards.delete(id);
    }
  }
  $('no-cameras').hidden = view.cameras.length > 0;
}

// ---- health, events, devices ------------------------------------------------

function renderHealth(health) {
  const list = $('health');
  const overall = {
    ok: ['Every camera is watched', 'ok'],
    degraded: ['Needs attention', 'bad'],
    noCameras: ['No cameras yet', 'warn'],
  }[health.status] || [String(health.status), 'warn'];
  const relay = health.relay;
  let relayText = relay ? (RELAY_WORDS[relay.state] || String(relay.state)) : 'unknown';
  if (relay && relay.usable) relayText += `, ${relay.camerasReady} of ${relay.cameras} cameras ready`;
  if (relay && relay.reason && relay.state !== 'off') relayText += ` (${relay.reason})`;
  const rows = [
    ['Status', overall[0], overall[1]],
    ['Alerts', health.push],
    ['Stream relay', relayText],
    ['Checked', clock(health.checkedAt)],
    ['Hub version', health.serverVersion],
  ];
  list.replaceChildren(...rows.flatMap(([term, value, tone]) =>
    [el('dt', {}, term), el('dd', tone ? { className: tone } : {}, String(value ?? ''))]));
}

function renderEvents(events, names) {
  const list = $('events');
  const latest = events.slice(-EVENTS_SHOWN).reverse();
  list.replaceChildren(...latest.map((event) => {
    const name = names.get(event.cameraId) || event.cameraName;
    const what = EVENT_WORDS[event.kind] || String(event.kind);
    const length = event.endedAt
      ? el('span', {}, `, ${duration((Date.parse(event.endedAt) - Date.parse(event.startedAt)) / 1000)}`)
      : el('span', { className: 'open' }, ', still going');
    return el('li', {}, el('time', { dateTime: event.startedAt }, clock(event.startedAt)),
      `${name}: ${what}`, length);
  }));
  $('no-events').hidden = latest.length > 0;
}

// One row per device id, kept across refreshes so an open question stays.
const deviceRows = new Map();

function makeDeviceRow(device) {
  const mine = pairing && device.id === pairing.deviceId;
  const name = el('strong');
  const meta = el('div', { className: 'meta' });
  const item = el('li', { 'data-id': device.id }, name, mine ? el('span', { className: 'tag' }, 'this device') : null, meta);
  if (!mine) {
    const remove = el('button', { type: 'button', className: 'danger' }, 'Remove');
    const confirm = confirmRow('', async () => {
      $('devices-error').textContent = '';
      try {
        await api('DELETE', `/v1/devices/${encodeURIComponent(device.id)}`);
        await refresh(true);
      } catch (failure) {
        $('devices-error').textContent = failure.message;
      }
    });
    remove.addEventListener('click', () => {
      confirm.text.textContent = `Remove ${name.textContent}?`;
      confirm.row.hidden = false;
    });
    item.append(el('div', { className: 'row' }, remove), confirm.row);
  }
  return { item, name, meta };
}

function renderDevices(devices) {
  const list = $('devices');
  const seen = new Set();
  devices.forEach((device, index) => {
    seen.add(device.id);
    let row = deviceRows.get(device.id);
    if (!row) {
      row = makeDeviceRow(device);
      deviceRows.set(device.id, row);
    }
    row.name.textContent = device.name;
    const lastSeen = device.lastSeenAt ? `, last seen ${clock(device.lastSeenAt)}` : '';
    row.meta.textContent = `Paired ${clock(device.pairedAt)}${lastSeen}${device.pushEnabled ? ', push on' : ''}`;
    const here = list.children[index] || null;
    if (here !== row.item) list.insertBefore(row.item, here);
  });
  for (const [id, row] of deviceRows) {
    if (!seen.has(id)) {
      row.item.remove();
      deviceRows.delete(id);
    }
  }
}

// ---- the alarm --------------------------------------------------------------

function setAlarm(crying) {
  const banner = $('alarm');
  document.body.classList.toggle('crying', crying.length > 0);
  if (crying.length === 0) {
    banner.hidden = true;
    document.title = pairing && pairing.serverName ? pairing.serverName : 'Tolly Mac';
    return;
  }
  const text = crying.map((c) => `${c.name}: ${c.words}`).join(' · ');
  banner.textContent = text;
  banner.hidden = false;
  document.title = `CRYING: ${crying.map((c) => c.name).join(', ')}`;
  const now = Date.now();
  if (now - lastBeep >= 4000) {
    lastBeep = now;
    beep();
    // Like sound, vibration needs a tap on the page first.
    const tapped = !navigator.userActivation || navigator.userActivation.hasBeenActive;
    if (navigator.vibrate && tapped) navigator.vibrate([300, 150, 300]);
  }
}

// ---- polling ------------------------------------------------------------------

let pollTimer = null;
let pollRun = 0;  // Bumped at each start, so a poll of an earlier run stops.
let polls = 0;
let lists = { cameras: [], devices: [] };
let offlineSince = null;

function stopPolling() {
  clearTimeout(pollTimer);
  pollTimer = null;
  pollRun += 1;
}

// Reads the hub. `all` also re-reads the camera and device lists, which
// change only when someone edits them.
async function refresh(all = false) {
  if (!pairing) return;
  try {
    const since = Math.floor(Date.now() / 1000) - WEEK_SECONDS;
    const reads = [api('GET', '/v1/health'), api('GET', '/v1/state'), api('GET', `/v1/events?since=${since}`)];
    if (all || polls % LISTS_EVERY === 0) reads.push(api('GET', '/v1/cameras'), api('GET', '/v1/devices'));
    const [health, state, events, cameras, devices] = await Promise.all(reads);
    if (cameras) lists = { cameras, devices };
    offlineSince = null;
    $('offline').hidden = true;

    const healthByID = new Map(health.cameras.map((c) => [c.id, c]));
    const stateByID = new Map(state.cameras.map((c) => [c.id, c]));
    const downSince = new Map();
    for (const event of events.events) {
      if (event.kind === 'cameraDown' && !event.endedAt) downSince.set(event.cameraId, event.startedAt);
    }
    renderCameras({ cameras: lists.cameras, health: healthByID, state: stateByID, downSince });
    renderHealth(health);
    renderEvents(events.events, new Map(lists.cameras.map((c) => [c.id, c.name])));
    if (devices) renderDevices(devices);

    const crying = lists.cameras
      .filter((c) => healthByID.get(c.id) && healthByID.get(c.id).crying)
      .map((c) => ({ name: c.name, words: cameraWords(healthByID.get(c.id), stateByID.get(c.id)).text }));
    setAlarm(crying);
  } catch (error) {
    if (!pairing) return;  // Unpaired meanwhile; the pairing screen shows why.
    offlineSince = offlineSince || new Date().toISOString();
    $('offline').textContent = `${error.message} What is shown may be out of date (since ${clock(offlineSince)}). Trying again.`;
    $('offline').hidden = false;
  }
}

async function poll(run) {
  await refresh();
  polls += 1;
  if (pairing && run === pollRun) pollTimer = setTimeout(() => poll(run), POLL_SECONDS * 1000);
}

function showHub() {
  $('pair-screen').hidden = true;
  $('hub-screen').hidden = false;
  $('hub-name').textContent = pairing.serverName || 'Tolly Mac';
  updateSoundButton();
  stopPolling();
  polls = 0;
  poll(pollRun);
}

// ---- adding a camera ----------------------------------------------------------

async function addCamera(event) {
  event.preventDefault();
  const form = event.target;
  const problem = form.querySelector('.error');
  problem.textContent = '';
  const body = { name: form.elements.name.value, url: form.elements.url.value.trim() };
  if (form.elements.username.value) body.username = form.elements.username.value;
  if (form.elements.password.value) body.password = form.elements.password.value;
  try {
    await api('POST', '/v1/cameras', body);
    form.reset();
    $('add-camera').open = false;
    await refresh(true);
  } catch (failure) {
    problem.textContent = failure.message;
  }
}

// ---- start --------------------------------------------------------------------

function start() {
  $('pair-start').addEventListener('click', startPairing);
  $('pair-form').addEventListener('submit', confirmPairing);
  $('pair-cancel').addEventListener('click', cancelPairing);
  $('pair-code').addEventListener('input', (event) => {
    event.target.value = event.target.value.replace(/\D/g, '').slice(0, 6);
  });
  $('add-form').addEventListener('submit', addCamera);
  $('forget').addEventListener('click', forgetThisDevice);
  $('sound').addEventListener('click', () => { unlockSound(); beep(); });
  document.addEventListener('pointerdown', unlockSound, { passive: true });
  document.addEventListener('keydown', unlockSound);
  if (pairing) showHub();
  else showPairScreen();
}

start();
