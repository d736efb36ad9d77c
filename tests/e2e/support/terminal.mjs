// The MT5 terminal's side for the browser tests: the terminal client tool (tools/terminal_client)
// playing the Expert Advisor from a script, either the Linux build over companion's Unix socket
// or the Windows build with velmora_ipc.dll under wine64, which reaches the Linux companion over
// loopback TCP as a real terminal under Wine does.
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '../../..');
const winBuild = process.env.WIN64_BUILD_DIR ?? join(root, 'build/win64');

// The Windows terminal client and the Wine prefix the win64 tests made: created once per run
// (its first start takes a while) and shared by every Windows program after it.
export const wineTerminalPath = process.env.WIN_TERMINAL_CLIENT_EXE ?? join(winBuild, 'tools/terminal_client/terminal_client.exe');
const winePrefix = process.env.VELMORA_WINE_PREFIX ?? join(winBuild, 'wine-prefix');

function wine64() {
  for (const candidate of [process.env.VELMORA_WINE64, '/usr/lib/wine/wine64']) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  throw new Error('wine64 not found: install the wine64 package');
}

export function wineEnv(env) {
  // No Mono or Gecko downloads should the prefix be set up here; no debug output from Wine.
  return { ...env, WINEPREFIX: winePrefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
}

// The program and arguments that run the terminal client with `args`: `kind` 'linux' or 'wine'.
export function terminalCommand(kind, linuxPath, args) {
  if (kind === 'linux') return [linuxPath, args];
  if (kind !== 'wine') throw new Error(`unknown terminal kind ${kind}`);
  if (!existsSync(wineTerminalPath)) {
    throw new Error(`${wineTerminalPath} is missing: build it with cmake --preset win64 && cmake --build --preset win64`);
  }
  return [wine64(), [wineTerminalPath, ...args]];
}

// Runs the Windows terminal client once with a script on its command line; resolves with its
// exit code and output (it never rejects).
export function runWineTerminal(script, env, timeout = 120000) {
  const [program, args] = terminalCommand('wine', null, ['-c', script]);
  return new Promise((resolveRun) => {
    execFile(program, args, { env: wineEnv(env), timeout, encoding: 'utf8' }, (error, stdout, stderr) => {
      resolveRun({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
  });
}

// The terminal client fed its script line by line: it polls the link only while a command runs,
// so short runs keep it polling, and the lines the test adds go in between two runs.
export class Terminal {
  lines = [];
  #pending = [];
  #partial = '';
  #ended = false;

  constructor(kind, linuxPath, env) {
    const [program, args] = terminalCommand(kind, linuxPath, ['-']);
    this.child = spawn(program, args, { env: kind === 'wine' ? wineEnv(env) : env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      const parts = (this.#partial + chunk).split('\n');
      this.#partial = parts.pop();
      for (const line of parts) {
        if (line === 'pump') this.#pump();
        else this.lines.push(line);
      }
    });
    this.#pump();
  }

  #pump() {
    if (this.#ended || this.child.exitCode !== null || this.child.stdin.destroyed) return;
    const next = this.#pending.splice(0);
    this.child.stdin.write([...next, 'run 100', 'echo pump', ''].join('\n'));
  }

  send(line) {
    this.#pending.push(line);
  }

  // The lines from `from` on that match `pattern`.
  matching(pattern, from = 0) {
    return this.lines.slice(from).filter((l) => pattern.test(l));
  }

  async until(pattern, what, ms = 30000, from = 0) {
    const end = Date.now() + ms;
    for (;;) {
      const line = this.matching(pattern, from)[0];
      if (line) return line;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}; terminal printed:\n${this.lines.slice(-30).join('\n')}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Connects, trying again while companion is not there yet (or between two terminals).
  async connect(attempts = 20) {
    for (let i = 1; ; i++) {
      this.send('connect');
      const seen = this.lines.length;
      const line = await this.until(/^connect result=/, 'the connect', 60000, seen);
      if (line.startsWith('connect result=1 ')) return line;
      if (i >= attempts) throw new Error(`the terminal could not connect: ${line}`);
      await new Promise((r) => setTimeout(r, 500));
    }
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const ended = new Promise((r) => this.child.once('exit', r));
    // Ends the script: the client disconnects and exits, under Wine as on Linux.
    this.#ended = true;
    this.child.stdin.end('exit\n');
    const timer = setTimeout(() => this.child.kill('SIGTERM'), 15000);
    await ended;
    clearTimeout(timer);
  }
}
