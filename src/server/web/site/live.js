// "Listen" and "Watch" on each camera card: the camera's sound (and
// picture) live over WebRTC, signalled with WHEP through the hub's API, so
// the page talks to its own origin only. A tap starts it (browsers play
// sound only after a gesture); it says what it is doing, shows a level
// meter so a parent sees the room is heard, and reconnects by itself after
// a relay restart or a network change.

import { el } from '/dom.js';
import { token } from '/pairing.js';

const GATHERING_MS = 2000;
const RETRY_FIRST_MS = 1000;
const RETRY_MOST_MS = 10000;
// A connection that stays down this long is made again.
const DISCONNECTED_MS = 3000;

class LiveRefusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// One camera card's live view.
class LiveView {
  constructor(card) {
    this.card = card;
    this.listen = el('button', { type: 'button', className: 'live-listen' }, 'Listen');
    this.watch = el('button', { type: 'button', className: 'live-watch' }, 'Watch');
    this.stopButton = el('button', { type: 'button', className: 'live-stop', hidden: true }, 'Stop');
    this.status = el('p', { className: 'live-status', role: 'status' });
    this.meter = el('meter', { className: 'live-level', min: 0, max: 0.5, value: 0, hidden: true,
      title: 'Sound level' });
    this.video = el('video', { className: 'live-video', playsInline: true, hidden: true });
    this.root = el('div', { className: 'live' },
      el('div', { className: 'row' }, this.listen, this.watch, this.stopButton), this.status, this.meter, this.video);
    card.append(this.root);
    this.listen.addEventListener('click', () => this.start(false));
    this.watch.addEventListener('click', () => this.start(true));
    this.stopButton.addEventListener('click', () => this.stop());
    this.run = 0;  // Bumped by every start and stop: late answers of an older run are dropped.
  }

  get cameraId() { return this.card.dataset.id; }

  say(text, tone = '') {
    this.status.textContent = text;
    this.status.className = `live-status ${tone}`;
    this.root.dataset.state = tone || 'idle';
  }

  start(withVideo) {
    this.stop(false);
    this.withVideo = withVideo;
    this.retryMs = RETRY_FIRST_MS;
    // Made in the tap, so the browser lets it play.
    this.audio = this.audio || new AudioContext();
    this.audio.resume();
    this.listen.hidden = this.watch.hidden = true;
    this.stopButton.hidden = false;
    this.stopButton.textContent = 'Stop';
    this.connect(++this.run, 'Connecting…');
  }

  stop(tidy = true) {
    this.run++;
    this.close();
    clearTimeout(this.retryTimer);
    cancelAnimationFrame(this.frame);
    if (!tidy) return;
    this.listen.hidden = this.watch.hidden = false;
    this.stopButton.hidden = true;
    this.meter.hidden = this.video.hidden = true;
    this.video.srcObject = null;
    this.say('');
  }

  // Ends the session on the hub and the connection here.
  close() {
    if (this.location) {
      fetch(this.location, { method: 'DELETE', headers: { Authorization: `Bearer ${token()}` }, keepalive: true,
        credentials: 'omit', redirect: 'error' }).catch(() => {});
      this.location = null;
    }
    if (this.pc) {
      this.pc.onconnectionstatechange = null;
      this.pc.close();
      this.pc = null;
    }
  }

  async connect(run, words, tone = 'busy') {
    this.say(words, tone);
    try {
      const pc = new RTCPeerConnection({ iceServers: [] });
      this.pc = pc;
      pc.addTransceiver('audio', { direction: 'recvonly' });
      if (this.withVideo) pc.addTransceiver('video', { direction: 'recvonly' });
      const stream = new MediaStream();
      pc.ontrack = (event) => {
        stream.addTrack(event.track);
        if (event.track.kind === 'audio') this.meterFor(stream, run);
        this.video.srcObject = stream;
        this.video.play().catch(() => {});
      };
      pc.onconnectionstatechange = () => this.followState(pc, run);
      await pc.setLocalDescription(await pc.createOffer());
      await this.gathered(pc);
      const answer = await this.offer(pc.localDescription.sdp);
      if (run !== this.run) return;
      await pc.setRemoteDescription({ type: 'answer', sdp: answer });
      this.video.hidden = !this.withVideo;
      this.meter.hidden = false;
    } catch (error) {
      if (run !== this.run) return;
      this.close();
      // A refusal about this camera or this phone does not change by itself.
      if (error instanceof LiveRefusal && error.status >= 400 && error.status < 500) {
        this.say(`Could not ${this.withVideo ? 'watch' : 'listen'}: ${error.message}`, 'bad');
        this.stopButton.textContent = 'Close';
        return;
      }
      // The camera's sound stopped (the relay ended the session or refuses
      // a new one, with the reason): said as it is, while it tries again.
      if (error instanceof LiveRefusal && error.message.startsWith('Sound stopped')) {
        this.retry(run, `${error.message}. Trying again…`, 'bad');
        return;
      }
      this.retry(run, `Reconnecting… (${error.message})`);
    }
  }

  gathered(pc) {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((done) => {
      const timer = setTimeout(done, GATHERING_MS);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(timer);
          done();
        }
      });
    });
  }

  async offer(sdp) {
    const query = this.withVideo ? '' : '?video=0';
    let response;
    try {
      response = await fetch(`/v1/cameras/${encodeURIComponent(this.cameraId)}/whep${query}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token()}`, 'Content-Type': 'application/sdp' },
        body: sdp,
        cache: 'no-store',
        credentials: 'omit',
        redirect: 'error',
      });
    } catch {
      throw new LiveRefusal(0, 'the hub did not answer');
    }
    const text = await response.text();
    if (response.status !== 201) {
      let message = `the hub answered ${response.status}`;
      try {
        const data = JSON.parse(text);
        if (data && typeof data.error === 'string') message = data.error;
      } catch {
        // Not JSON: the status says it.
      }
      throw new LiveRefusal(response.status, message);
    }
    this.location = response.headers.get('Location');
    return text;
  }

  followState(pc, run) {
    if (run !== this.run || pc !== this.pc) return;
    clearTimeout(this.downTimer);
    if (pc.connectionState === 'connected') {
      this.retryMs = RETRY_FIRST_MS;
      this.say('Live', 'live');
    } else if (pc.connectionState === 'failed' || pc.connectionState === 'closed') {
      this.retry(run, 'Reconnecting…');
    } else if (pc.connectionState === 'disconnected') {
      this.say('Reconnecting…', 'busy');
      this.downTimer = setTimeout(() => this.retry(run, 'Reconnecting…'), DISCONNECTED_MS);
    }
  }

  retry(run, words, tone = 'busy') {
    if (run !== this.run) return;
    this.close();
    this.say(words, tone);
    const next = ++this.run;
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.connect(next, words, tone), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MOST_MS);
  }

  // The level of the sound that arrives, from WebAudio: the parent sees the
  // room is heard even while it is quiet there.
  meterFor(stream, run) {
    const analyser = this.audio.createAnalyser();
    analyser.fftSize = 1024;
    this.audio.createMediaStreamSource(stream).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    const tick = () => {
      if (run !== this.run) return;
      analyser.getFloatTimeDomainData(samples);
      let sum = 0;
      for (const s of samples) sum += s * s;
      this.meter.value = Math.sqrt(sum / samples.length);
      this.frame = requestAnimationFrame(tick);
    };
    this.frame = requestAnimationFrame(tick);
  }
}

const views = new Map();

// Camera cards come and go as the page re-reads the hub: each new one gets a
// live view, and a removed one's session ends.
function adopt() {
  const cards = document.querySelectorAll('#cameras li.camera[data-id]');
  const present = new Set(cards);
  for (const card of cards) {
    if (!views.has(card)) views.set(card, new LiveView(card));
  }
  for (const [card, view] of views) {
    if (!present.has(card)) {
      view.stop();
      views.delete(card);
    }
  }
}

function begin() {
  const list = document.getElementById('cameras');
  if (!list) return;
  new MutationObserver(adopt).observe(list, { childList: true });
  adopt();
  // A closed page ends its sessions at once instead of when the relay notices.
  window.addEventListener('pagehide', () => {
    for (const view of views.values()) view.close();
  });
}

begin();
