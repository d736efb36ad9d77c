// The stand-in tray host (tools/tray_host) on a test desktop's private session bus: it owns the
// StatusNotifierWatcher name, so companion's tray icon registers with it, and it reads and
// clicks the icon's menu. One command line in, one answer line out.
import { spawn } from 'node:child_process';

export class TrayHost {
  #child;
  #lines = [];
  #waiters = [];
  #buffer = '';

  static async start(exe, env) {
    const host = new TrayHost();
    host.#child = spawn(exe, [], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
    host.#child.stdout.setEncoding('utf8');
    host.#child.stdout.on('data', (chunk) => {
      host.#buffer += chunk;
      let end;
      while ((end = host.#buffer.indexOf('\n')) >= 0) {
        const line = host.#buffer.slice(0, end);
        host.#buffer = host.#buffer.slice(end + 1);
        const waiter = host.#waiters.shift();
        if (waiter) waiter(line);
        else host.#lines.push(line);
      }
    });
    const ready = await host.#next(15000);
    if (ready !== 'ready') throw new Error(`the tray host did not start: ${ready}`);
    return host;
  }

  #next(ms = 15000) {
    if (this.#lines.length) return Promise.resolve(this.#lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the tray host did not answer')), ms);
      this.#waiters.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  async #ask(line) {
    this.#child.stdin.write(`${line}\n`);
    return this.#next();
  }

  async items() {
    return Number(await this.#ask('items'));
  }
  async property(name) {
    return JSON.parse(await this.#ask(`property ${name}`));
  }
  async menu() {
    return JSON.parse(await this.#ask('menu'));
  }
  async statuses() {
    return JSON.parse(await this.#ask('statuses'));
  }
  async click(label) {
    return (await this.#ask(`click ${label}`)) === 'ok';
  }

  stop() {
    if (this.#child && this.#child.exitCode === null) this.#child.stdin.end();
  }
}
