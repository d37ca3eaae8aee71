// The real programs the browser tests drive: the test camera and
// `tollymac --headless`, each a child process whose output lines are awaited
// with deadlines. Paths come from the environment ctest sets (see
// tests/CMakeLists.txt), or from the usual build folder when run by hand.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { constants, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, '../..');
export const paths = {
  tollymac: process.env.TOLLYMAC || join(sourceDir, 'build/src/app/tollymac'),
  camera: process.env.FAKE_CAMERA || join(sourceDir, 'tools/fake-camera/fake_camera.py'),
  cry: process.env.CRY_RECORDING ||
    join(sourceDir, 'tests/data/cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav'),
  chromium: process.env.CHROMIUM || '/usr/bin/chromium',
};

// Why the tests cannot run here, or null.
export function unavailableReason() {
  if (!existsSync(paths.chromium)) return `no Chromium at ${paths.chromium} (run scripts/setup)`;
  if (!existsSync(paths.tollymac)) return `no tollymac at ${paths.tollymac} (build it first)`;
  if (!existsSync('/usr/bin/python3')) return 'no /usr/bin/python3 for the test camera';
  if (!existsSync(join(here, 'node_modules/puppeteer-core'))) return 'no puppeteer-core (run scripts/setup)';
  return null;
}

// A child process whose stdout is read as lines.
class Child {
  constructor(argv, env = {}) {
    this.lines = [];
    this.waiters = [];
    this.errors = '';
    this.exited = new Promise((done) => {
      this.process = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
      this.process.on('exit', (code, signal) => done(code ?? 128 + (constants.signals[signal] || 0)));
    });
    let pending = '';
    this.process.stdout.on('data', (chunk) => {
      pending += chunk.toString();
      const parts = pending.split('\n');
      pending = parts.pop();
      for (const line of parts) this.lines.push(line);
      for (const wake of this.waiters.splice(0)) wake();
    });
    this.process.stderr.on('data', (chunk) => {
      this.errors = (this.errors + chunk.toString()).slice(-4000);
    });
  }

  // The first line from `from` on that starts with `prefix`; fails with the
  // child's output once `seconds` have passed.
  async line(prefix, seconds = 20, from = 0) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
      const found = this.lines.slice(from).find((l) => l.startsWith(prefix));
      if (found !== undefined) return found;
      const left = deadline - Date.now();
      if (left <= 0) {
        throw new Error(`no line starting "${prefix}" within ${seconds} s\n` +
          `stdout: ${this.lines.join('\n')}\nstderr: ${this.errors}`);
      }
      await new Promise((wake) => {
        const timer = setTimeout(wake, left);
        this.waiters.push(() => { clearTimeout(timer); wake(); });
      });
    }
  }

  // Sends the test camera a command and waits for its "OK".
  async command(line, seconds = 10) {
    const from = this.lines.length;
    this.process.stdin.write(`${line}\n`);
    await this.line(`OK ${line}`, seconds, from);
  }

  // SIGTERM, then the exit code, or SIGKILL after `seconds`.
  async stop(seconds = 15) {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return this.exited;
    this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), seconds * 1000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

// The test camera on a free loopback port. `audio` is a file to loop,
// absent for a live tone, or false for no sound at all (with `video`).
export async function startCamera({ audio, user, password, path = '/cam', video = false } = {}) {
  const argv = ['/usr/bin/python3', paths.camera, '--path', path];
  if (video) argv.push('--video');
  if (audio === false) argv.push('--no-audio');
  if (audio) argv.push('--audio', audio, '--loop');
  if (user) argv.push('--user', user, '--password', password);
  const camera = new Child(argv);
  const ready = await camera.line('READY ', 20);
  camera.url = ready.slice('READY '.length);
  return camera;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// `tollymac --headless` on a free loopback port with a data folder of its
// own; passwords go to the data folder's secrets file (no session bus).
// With `relay`, the bundled relay runs beside it on free loopback ports.
export async function startHub({ relay = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tolly-browser-'));
  const data = join(home, 'data');
  const relayArgs = relay
    ? ['--relay-port', String(await freePort()), '--relay-api-port', String(await freePort())]
    : ['--no-relay'];
  const hub = new Child(
    [paths.tollymac, '--headless', '--port', '0', '--bind', '127.0.0.1', '--no-bonjour', ...relayArgs, '--data-dir', data],
    { HOME: home, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'none')}`, DBUS_SYSTEM_BUS_ADDRESS: '',
      TOLLY_YAMNET_MODEL: '' });
  const listening = await hub.line('Tolly Mac ', 20);
  const port = listening.match(/listening on port (\d+)/);
  if (!port) throw new Error(`unexpected first line: ${listening}`);
  hub.origin = `http://127.0.0.1:${port[1]}`;
  hub.port = Number(port[1]);
  hub.data = data;
  hub.cleanUp = () => rmSync(home, { recursive: true, force: true });
  return hub;
}
