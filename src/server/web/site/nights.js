// The "Nights" view: the last 14 nights (18:00 to 09:00), one row each, drawn
// as a timeline with the night's summary beside it; tapping a night lists its
// episodes. Reads GET /v1/history with the token the page paired with and
// draws only while the hub's screen is shown. Text from the hub reaches the
// page through textContent only.

import { el } from '/dom.js';
import { token } from '/pairing.js';

const NIGHTS_SHOWN = 14;
const REFRESH_SECONDS = 60;
const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 1000;  // The timeline's own units; it stretches to the row.
const HEIGHT = 40;

const $ = (id) => document.getElementById(id);
let timer = null;
let openNight = null;  // The date of the night whose episodes are listed.
let scrolled = false;

function svg(tag, attributes = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

function span(seconds) {
  const minutes = Math.round(Math.max(0, seconds) / 60);
  if (minutes < 60) return `${minutes} min`;
  const rest = minutes % 60;
  return rest ? `${Math.floor(minutes / 60)} h ${rest} min` : `${Math.floor(minutes / 60)} h`;
}

function time(iso) {
  return new Date(iso).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// "3 cries, 14 min in all; longest quiet stretch 5 h 10 min", as the tray says it.
function summaryText(night) {
  const cries = night.cryEpisodes === 0 ? 'No crying'
    : `${night.cryEpisodes} ${night.cryEpisodes === 1 ? 'cry' : 'cries'}, ${span(night.cryingSeconds)} in all`;
  return `${cries}; longest quiet stretch ${span(night.longestQuietSeconds)}`;
}

function dayLabel(date) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d).toLocaleDateString([], { weekday: 'short', day: 'numeric', month: 'short' });
}

// The part of [from, to) inside the night, in timeline units; null outside it.
function place(night, from, to) {
  const start = Date.parse(night.start);
  const length = Date.parse(night.end) - start;
  const a = Math.max(0, Date.parse(from) - start);
  const b = Math.min(length, (to ? Date.parse(to) : Date.now()) - start);
  if (b < a || a >= length || b < 0) return null;
  return { x: (a / length) * WIDTH, width: Math.max(((b - a) / length) * WIDTH, 3) };
}

function timeline(night, episodes, outages) {
  const chart = svg('svg', {
    viewBox: `0 0 ${WIDTH} ${HEIGHT}`, preserveAspectRatio: 'none', class: 'night-line', role: 'img',
    'aria-label': `${dayLabel(night.date)}: ${summaryText(night)}`,
  });
  chart.append(svg('rect', { x: 0, y: 0, width: WIDTH, height: HEIGHT, class: 'night-bg' }));
  // A tick every three hours of local time: 21:00, midnight, 03:00, 06:00.
  const start = Date.parse(night.start);
  const length = Date.parse(night.end) - start;
  for (let t = Math.ceil(start / 3600000) * 3600000; t < start + length; t += 3600000) {
    if (new Date(t).getHours() % 3 !== 0 || t === start) continue;
    const x = ((t - start) / length) * WIDTH;
    chart.append(svg('line', { x1: x, x2: x, y1: 0, y2: HEIGHT, class: 'night-tick' }));
  }
  for (const outage of outages) {
    const p = place(night, outage.startedAt, outage.endedAt);
    if (!p) continue;
    const bar = svg('rect', { x: p.x, y: 0, width: p.width, height: HEIGHT, class: 'bar outage' });
    bar.append(svg('title'));
    bar.firstChild.textContent = `${outage.cameraName}: not watched`;
    chart.append(bar);
  }
  for (const episode of episodes) {
    const p = place(night, episode.startedAt, episode.endedAt);
    if (!p) continue;
    const bar = svg('rect', { x: p.x, y: 6, width: p.width, height: HEIGHT - 12, class: `bar ${episode.kind}` });
    bar.append(svg('title'));
    bar.firstChild.textContent = `${episode.cameraName}: ${episode.kind === 'cry' ? 'crying' : 'talking'}`;
    chart.append(bar);
  }
  return chart;
}

function inNight(night, row) {
  const end = row.endedAt ? Date.parse(row.endedAt) : Date.now();
  return Date.parse(row.startedAt) < Date.parse(night.end) && end >= Date.parse(night.start);
}

function episodeList(episodes) {
  if (episodes.length === 0) return el('p', { className: 'hint' }, 'Nothing was heard this night.');
  const list = el('ol', { className: 'night-episodes' });
  for (const e of episodes) {
    const length = e.endedAt ? span((Date.parse(e.endedAt) - Date.parse(e.startedAt)) / 1000) : 'going on';
    const until = e.endedAt ? `–${time(e.endedAt)}` : '';
    list.append(el('li', { className: e.kind },
      `${time(e.startedAt)}${until} ${e.cameraName}: ${e.kind === 'cry' ? 'crying' : 'talking'} (${length})`));
  }
  return list;
}

function render(history) {
  const rows = $('night-rows');
  const nights = history.nights.slice(-NIGHTS_SHOWN).reverse();
  rows.replaceChildren();
  for (const night of nights) {
    const episodes = history.episodes.filter((e) => inNight(night, e));
    const outages = history.outages.filter((o) => inNight(night, o));
    const open = openNight === night.date;
    const button = el('button', { type: 'button', className: 'night-row' },
      el('span', { className: 'night-day' }, dayLabel(night.date)),
      timeline(night, episodes, outages),
      el('span', { className: 'night-summary' }, summaryText(night)));
    button.setAttribute('aria-expanded', String(open));
    button.dataset.night = night.date;
    button.addEventListener('click', () => {
      openNight = open ? null : night.date;
      render(history);
    });
    const item = el('li', {}, button);
    if (open) item.append(episodeList(episodes));
    rows.append(item);
  }
  $('nights-empty').hidden = nights.some((n) => n.cryEpisodes > 0) || history.episodes.length > 0;
  if (!scrolled && location.hash === '#nights') {
    scrolled = true;
    $('nights').scrollIntoView();
  }
}

async function load() {
  const bearer = token();
  if (!bearer) return;
  const now = new Date();
  const from = new Date(now.getFullYear(), now.getMonth(), now.getDate() - NIGHTS_SHOWN, 12);
  const iso = (d) => d.toISOString().replace(/\.\d+Z$/, 'Z');
  const problem = $('nights-error');
  try {
    const response = await fetch(`/v1/history?from=${iso(from)}&to=${iso(now)}`, {
      headers: { Authorization: `Bearer ${bearer}` }, cache: 'no-store', credentials: 'omit', redirect: 'error',
    });
    const data = await response.json().catch(() => null);
    if (!response.ok) throw new Error(data && data.error ? data.error : `The hub answered ${response.status}.`);
    problem.textContent = '';
    render(data);
  } catch (error) {
    problem.textContent = error.message === 'Failed to fetch' ? 'The hub did not answer.' : error.message;
  }
}

// Shown with the hub's screen, read again every minute while it is.
function follow() {
  const shown = !$('hub-screen').hidden;
  clearTimeout(timer);
  timer = null;
  if (!shown) {
    $('night-rows').replaceChildren();
    return;
  }
  const again = async () => {
    await load();
    if (!$('hub-screen').hidden) timer = setTimeout(again, REFRESH_SECONDS * 1000);
  };
  again();
}

new MutationObserver(follow).observe($('hub-screen'), { attributes: true, attributeFilter: ['hidden'] });
follow();
