// A throw-away X desktop for browser tests of the real GTK windows: Xvfb (a free display chosen
// by Xvfb), openbox as the window manager, a private session bus that starts no services, and
// WebKitWebDriver, which starts `companion` itself and drives its WebKitGTK web views.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { closeSync, openSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:net';

function readLine(stream, what, ms = 15000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), ms);
    stream.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end).trim());
      }
    });
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function eventually(check, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export class Desktop {
  children = [];
  display = '';
  busAddress = '';
  driverUrl = '';

  // dir: a private folder for the bus configuration and logs.
  static async start(dir, { width = 1600, height = 1000 } = {}) {
    const d = new Desktop();
    try {
      await d.#start(dir, width, height);
    } catch (e) {
      d.stop();
      throw e;
    }
    return d;
  }

  async #start(dir, width, height) {
    const xvfb = this.#spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {});
    this.display = `:${await readLine(xvfb.stdout, 'Xvfb')}`;
    // openbox has been seen not to take over on a loaded machine once in many starts: its own
    // words go to a log, and one that has quit is started again.
    const openboxLog = join(dir, 'openbox.log');
    let openbox = null;
    let starts = 0;
    await eventually(() => {
      if (openbox === null || (openbox.exitCode !== null && starts < 3)) {
        starts += 1;
        openbox = this.#spawn('openbox', ['--sm-disable'], { DISPLAY: this.display }, openboxLog);
      }
      const out = execFileSync('xprop', ['-display', this.display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
      return out.includes('window id');
    }, () => `openbox to take over the display (started ${starts} time(s); see ${openboxLog})`, 45000);

    const config = join(dir, 'session-bus.conf');
    writeFileSync(
      config,
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>" +
        "<policy context='default'><allow send_destination='*' eavesdrop='true'/>" +
        "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>",
    );
    const bus = this.#spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--nopidfile', '--print-address=1'], {});
    this.busAddress = await readLine(bus.stdout, 'dbus-daemon');

    const port = await freePort();
    this.#spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], this.env());
    this.driverUrl = `http://127.0.0.1:${port}`;
    await eventually(async () => (await fetch(`${this.driverUrl}/status`)).ok, 'WebKitWebDriver');
  }

  // What a program on this desktop needs in its environment.
  env() {
    return { DISPLAY: this.display, DBUS_SESSION_BUS_ADDRESS: this.busAddress, GDK_BACKEND: 'x11' };
  }

  // stderrFile: where the program's error output goes (appended), else nowhere.
  #spawn(cmd, args, env, stderrFile = null) {
    const stderr = stderrFile ? openSync(stderrFile, 'a') : 'ignore';
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', stderr] });
    if (stderrFile) closeSync(stderr);
    child.stdout.setEncoding('utf8');
    this.children.push(child);
    return child;
  }

  // Xvfb's own screenshot of the whole display (PNG), for what the pages cannot show (window
  // placement, the window manager's frames).
  screenshot(file) {
    execFileSync('import', ['-display', this.display, '-window', 'root', file]);
  }

  // The visible windows on the display: id, name and inner area (display pixels).
  windows() {
    const run = (...args) => execFileSync('xdotool', args, { env: { ...process.env, ...this.env() }, encoding: 'utf8', timeout: 20000 }).trim();
    let ids = [];
    try {
      ids = run('search', '--onlyvisible', '--name', '.').split('\n').filter(Boolean);
    } catch {
      return []; // xdotool exits 1 when no window matches
    }
    // xwininfo's absolute place: xdotool's own adds the window manager's frame to a framed
    // window's place once more.
    return ids.flatMap((id) => {
      try {
        const info = execFileSync('xwininfo', ['-id', id], { env: { ...process.env, ...this.env() }, encoding: 'utf8', timeout: 20000 });
        const field = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
        return [{ id, name: run('getwindowname', id), x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') }];
      } catch {
        return []; // gone meanwhile
      }
    });
  }

  // The inner areas on the display of the visible windows `width`×`height` big: the places a
  // page of that size (a web view fills its window) may have in a picture of the display.
  windowAreas({ width, height }) {
    const places = new Map();
    for (const w of this.windows()) {
      if (w.width === width && w.height === height) places.set(`${w.x},${w.y}`, { x: w.x, y: w.y, width, height });
    }
    if (places.size === 0) throw new Error(`no window of ${width}x${height} on the display`);
    return [...places.values()];
  }

  // A screen recording as numbered PNG frames (frame-0001.png …), one grab per `ms`; a grab still
  // running when the next is due is not doubled. Answers the function that stops it (resolving
  // once the last grab has landed) with the number of frames.
  record(folder, ms = 1000) {
    let n = 0;
    let busy = null;
    const grab = () => {
      if (busy) return;
      const file = join(folder, `frame-${String(++n).padStart(4, '0')}.png`);
      busy = new Promise((resolve) => {
        execFile('import', ['-display', this.display, '-window', 'root', file], () => resolve());
      }).then(() => {
        busy = null;
      });
    };
    grab();
    const timer = setInterval(grab, ms);
    return async () => {
      clearInterval(timer);
      await busy;
      return n;
    };
  }

  stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null) child.kill('SIGTERM');
    }
    this.children = [];
  }
}
