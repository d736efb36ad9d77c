// A Windows terminal under wine64 against the real Linux companion (headless, its own runtime
// folder): the Windows build of the terminal client tool loads velmora_ipc.dll, finds the
// endpoint file through the runtime folder Wine passes on, and talks over loopback TCP. The
// launch request and its acknowledgement, the terminal's states, commands to the terminal, an
// order from the terminal's keys, positions and deals back, the STOP; then what is refused: a
// second terminal, a wrong secret, a file other users can read, no file, and the file a killed
// companion left behind, at whose port another program may listen: it learns no secret and
// gets no session. The next start replaces the file and an orderly exit removes it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { connect as tcpConnect, createServer } from 'node:net';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { invoke, openBridge } from './support/bridge.mjs';
import { launchChromium } from './support/browser.mjs';
import { Terminal, runWineTerminal } from './support/terminal.mjs';

const root = resolve(import.meta.dirname, '../..');
const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ?? join(companionPath, '../../tools/archive_writer/archive_writer');

const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

const SESSION = 4242;

let dir;
let run;
let env;
let companion;
let companionErr = '';
let browser;
let page;
let terminal;

const endpointFile = () => join(run, 'ZelkSimController.endpoint');

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-wine-'));
  run = join(dir, 'run');
  mkdirSync(run, { mode: 0o700 });
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  execFileSync(writerPath, ['--synthetic', '2024-01-08', '5', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  env = { ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless' };
  companion = spawn(companionPath, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  companion.stderr.setEncoding('utf8');
  companion.stderr.on('data', (chunk) => { companionErr += chunk; });
  const url = await waitForUrl(companion);
  browser = await launchChromium();
  page = await browser.newPage();
  await page.goto(url);
  assert.equal(await openBridge(page, url), true);
});

after(async () => {
  // What the terminal printed (states aside) and companion's error stream, for the artefacts.
  if (terminal) {
    mkdirSync(artefacts, { recursive: true });
    writeFileSync(join(artefacts, 'wine-terminal.log'), terminal.lines.filter((l) => !l.startsWith('sent state ')).join('\n'));
    writeFileSync(join(artefacts, 'wine-terminal-companion.log'), companionErr);
  }
  await terminal?.stop();
  await browser?.close();
  if (companion && companion.exitCode === null && companion.signalCode === null) {
    const ended = new Promise((r) => companion.once('exit', r));
    companion.kill('SIGTERM');
    await ended;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

let nextRequest = 1;
const intent = (action) => ({
  origin: 'Helmdeck', client_request_id: nextRequest++, target_session_id: 0, observed_revision: 0,
  client_timestamp_msc: Date.now(), action,
});

test('a Windows terminal under wine64 runs an MT5-mode session with companion over loopback TCP', { timeout: 240000 }, async () => {
  assert.equal(statSync(endpointFile()).mode & 0o777, 0o600);
  terminal = new Terminal('wine', null, env);
  assert.match(await terminal.connect(), /^connect result=1 error=0$/);
  terminal.send(`auto_ack status=0 session=${SESSION}`);

  // A second terminal finds companion busy.
  const second = await runWineTerminal('connect', env);
  assert.match(second.stdout, /^connect result=0 error=231$/m, second.stdout + second.stderr);

  // The launch request reaches the terminal, whose acknowledgement starts the session.
  const answer = await invoke(page, 'emit_launch_request', {
    symbol: 'EURUSD', startDate: '2024-01-08 08:00', endDate: '2024-01-12', startingBalance: null,
    leverage: null, preloadDays: 0, chartTheme: null, dataSource: 1, resumeCheckpoint: null,
    challengeId: null, workspaceDir: null, archivePath: null,
  }, 60000);
  assert.equal(answer.ok, true, `${answer.error}\n${terminal.lines.join('\n')}\n${companionErr}`);
  assert.match(answer.value, new RegExp(`^Session active \\(id=${SESSION}, status=0\\)$`));
  assert.match(await terminal.until(/^launch_request /, 'the launch request'), /symbol="EURUSD"/);
  await terminal.until(new RegExp(`^sent ack .* session=${SESSION} status=0 result=1$`), 'the acknowledgement');

  // The terminal's states reach companion's cell.
  terminal.send(`state_every 250 session_id=${SESSION} playback_state=2 balance=10000 equity=10250 free_margin=9000`);
  for (let i = 0; ; i++) {
    const state = await invoke(page, 'get_sim_state');
    assert.equal(state.ok, true, state.error);
    if (state.value?.equity === 10250) {
      assert.equal(state.value.session_id, SESSION);
      assert.equal(state.value.balance, 10000);
      break;
    }
    assert.ok(i < 200, `the terminal's state did not arrive: ${JSON.stringify(state.value)}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  // A command from companion reaches the terminal.
  const beforePlay = terminal.lines.length;
  const play = await invoke(page, 'send_sim_command', { cmd: 1, param1: null, param2: null, ticket: null, autoSlPoints: null, autoTpPoints: null });
  assert.equal(play.ok, true, play.error);
  await terminal.until(new RegExp(`^command session=${SESSION} cmd=1 `), 'the play command', 30000, beforePlay);

  // An order from the terminal's keys: B buys 0.1 lots at the market (no stop: nothing to stage).
  const beforeOrder = terminal.lines.length;
  terminal.send('input kind=3 code=66 value=0.1');
  const opened = await terminal.until(/^position index=0 /, 'the open position at the terminal', 30000, beforeOrder);
  assert.match(opened, / volume=0\.1 type=0$/);
  const ticket = Number(opened.match(/ticket=(\d+)/)[1]);

  // Closed from companion's side: the positions empty and the deal reach the terminal.
  const beforeClose = terminal.lines.length;
  const close = await invoke(page, 'dispatch_engine_action', { intent: intent({ ClosePositionFull: { ticket } }) });
  assert.equal(close.ok, true, close.error);
  await terminal.until(/^positions revision=\d+ count=0$/, 'no open position at the terminal', 30000, beforeClose);
  const deal = await terminal.until(new RegExp(`^deal index=\\d+ .*position=${ticket} `), 'the deal at the terminal', 30000, beforeClose);
  assert.match(deal, /symbol="EURUSD"/);

  // The end of the session: the STOP at the terminal.
  const beforeEnd = terminal.lines.length;
  const stop = await invoke(page, 'send_sim_command', { cmd: 4, param1: null, param2: null, ticket: null, autoSlPoints: null, autoTpPoints: null });
  assert.equal(stop.ok, true, stop.error);
  await terminal.until(new RegExp(`^command session=${SESSION} cmd=4 `), 'the STOP at the terminal', 30000, beforeEnd);
  terminal.send('state_every 0');
  terminal.send('state session_id=0 playback_state=0');
  await terminal.stop();
  terminal = null;
});

test('what the Windows terminal is refused, with the error numbers of the named pipe', { timeout: 240000 }, async () => {
  await terminal?.stop(); // left connected when the walk above failed
  const good = readFileSync(endpointFile(), 'utf8');
  const connectOnce = async (extraEnv = {}) => {
    const out = await runWineTerminal('connect', { ...env, ...extraEnv });
    const line = out.stdout.split('\n').find((l) => l.startsWith('connect result='));
    return { line, stderr: out.stderr };
  };
  // A connect whose answer came in time: on a loaded machine the other end's answer can miss the
  // library's 250 ms bound (121, also a refusal), and the terminal then tries again, as an
  // Expert Advisor does on its next timer.
  const connectAnswered = async (what) => {
    for (let i = 0; ; i++) {
      const taken = await connectOnce();
      if (taken.line !== 'connect result=0 error=121') return taken;
      assert.ok(i < 10, `${what}: no answer within the bound in ${i + 1} tries`);
    }
  };
  // The right file connects (a terminal that went away frees the link after a moment).
  for (let i = 0; ; i++) {
    const { line } = await connectOnce();
    if (line === 'connect result=1 error=0') break;
    assert.ok(i < 20, line);
  }

  // A wrong secret: companion's proof does not fit it, so the terminal goes no further.
  const hex = good.match(/secret=([0-9a-f]{64})/)[1];
  const port = Number(good.match(/port=(\d+)/)[1]);
  const flipped = (hex[0] === '0' ? '1' : '0') + hex.slice(1);
  writeFileSync(endpointFile(), good.replace(hex, flipped), { mode: 0o600 });
  const wrong = await connectAnswered('a wrong secret');
  assert.equal(wrong.line, 'connect result=0 error=1397');
  assert.match(wrong.stderr, /did not prove it knows the endpoint file's secret/);
  writeFileSync(endpointFile(), good, { mode: 0o600 });

  // A file other users can read: refused with one line, which says how to fix it.
  chmodSync(endpointFile(), 0o644);
  const open = await connectOnce();
  assert.equal(open.line, 'connect result=0 error=5');
  assert.match(open.stderr, /^\[IPC CLIENT ERROR\] refused the endpoint file .*other users can read it\. Run `chmod 600 .*ZelkSimController\.endpoint`[^\n]*\n$/);
  assert.ok(!open.stderr.includes(hex), 'the secret is never shown');
  chmodSync(endpointFile(), 0o600);

  // What companion answers a nonce of one's own, recorded to be replayed below.
  const recorded = await new Promise((resolveReply, rejectReply) => {
    const socket = tcpConnect(port, '127.0.0.1', () => socket.write(randomBytes(32)));
    let got = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      got = Buffer.concat([got, chunk]);
      if (got.length >= 64) {
        socket.destroy();
        resolveReply(got.subarray(0, 64));
      }
    });
    socket.on('error', rejectReply);
  });
  assert.ok(!recorded.includes(Buffer.from(hex, 'hex')), 'companion never sends the secret');

  // No endpoint file where the terminal looks: no server.
  const elsewhere = join(dir, 'elsewhere');
  mkdirSync(elsewhere, { mode: 0o700 });
  assert.equal((await connectOnce({ XDG_RUNTIME_DIR: elsewhere })).line, 'connect result=0 error=2');

  // The file of a companion that was killed names a port nobody listens at: no server.
  const ended = new Promise((r) => companion.once('exit', r));
  companion.kill('SIGKILL');
  await ended;
  assert.equal(readFileSync(endpointFile(), 'utf8'), good);
  assert.equal((await connectOnce()).line, 'connect result=0 error=2');

  // Another program takes the port the stale file names. Whatever it answers, the terminal
  // refuses it for not proving the secret, and all it ever gets is the terminal's random nonce:
  // not the secret, nothing made from it, no launch request's answer, no session.
  const secret = Buffer.from(hex, 'hex');
  // The port is free once companion's last connections have left TIME_WAIT (up to a minute).
  const listenOnStalePort = async (server) => {
    for (let i = 0; ; i++) {
      const failure = await new Promise((r) => {
        server.once('error', r);
        server.listen(port, '127.0.0.1', () => { server.off('error', r); r(null); });
      });
      if (!failure) return;
      assert.equal(failure.code, 'EADDRINUSE');
      assert.ok(i < 90, 'the stale port never became free');
      await new Promise((r) => setTimeout(r, 1000));
    }
  };
  const impostors = [
    { what: 'replays what companion answered before', answer: (socket) => socket.write(recorded) },
    { what: 'answers bytes of its own', answer: (socket) => socket.write(randomBytes(64)) },
    { what: 'hangs up', answer: (socket) => socket.end() },
  ];
  for (const impostor of impostors) {
    const received = [];
    const server = createServer((socket) => {
      let got = Buffer.alloc(0);
      received.push(() => got);
      socket.on('data', (chunk) => {
        const first = got.length < 32;
        got = Buffer.concat([got, chunk]);
        if (first && got.length >= 32) impostor.answer(socket);
      });
      socket.on('error', () => {});
    });
    await listenOnStalePort(server);
    const taken = await connectAnswered(impostor.what);
    await new Promise((r) => server.close(r));
    assert.equal(taken.line, 'connect result=0 error=1397', impostor.what);
    assert.match(taken.stderr, /did not prove it knows the endpoint file's secret/, impostor.what);
    assert.ok(!taken.stderr.includes(hex), 'the secret is never shown');
    // Every try, the answered one last, gave the impostor its nonce and nothing else.
    assert.ok(received.length >= 1, impostor.what);
    received.forEach((bytesOf, i) => {
      const bytes = bytesOf();
      const last = i === received.length - 1;
      assert.ok(last ? bytes.length === 32 : bytes.length <= 32, `${impostor.what}: only the terminal's nonce (${bytes.length} bytes)`);
      assert.ok(!bytes.includes(secret) && !bytes.equals(recorded.subarray(0, 32)), impostor.what);
    });
  }

  // A program that takes connections and never answers (as companion stopped with SIGSTOP
  // looks): the connect gives up within the library's bound instead of hanging the terminal.
  const silent = createServer((socket) => socket.on('error', () => {}));
  await listenOnStalePort(silent);
  const timed = await runWineTerminal('clock\nconnect\nclock', env);
  silent.close();
  const [before, after] = [...timed.stdout.matchAll(/^clock ms=(\d+)$/gm)].map((m) => Number(m[1]));
  assert.match(timed.stdout, /^connect result=0 error=121$/m, timed.stdout + timed.stderr);
  assert.ok(after - before < 2500, `the connect took ${after - before} ms`);
  assert.ok(!companionErr.includes(hex), 'the secret is never logged');
  const trace = join(dir, 'MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log');
  assert.ok(!readFileSync(trace, 'utf8').includes(hex), 'the secret is never traced');

  // The next start writes a new file over the stale one (new port, new secret), the terminal
  // connects again, and an orderly exit removes the file.
  companion = spawn(companionPath, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  companion.stderr.setEncoding('utf8');
  companion.stderr.on('data', (chunk) => { companionErr += chunk; });
  await waitForUrl(companion);
  for (let i = 0; ; i++) {
    const { line } = await connectOnce();
    if (line === 'connect result=1 error=0') break;
    assert.ok(i < 20, line);
  }
  assert.notEqual(readFileSync(endpointFile(), 'utf8').match(/secret=(\w+)/)[1], hex);
  const exited = new Promise((r) => companion.once('exit', r));
  companion.kill('SIGTERM');
  await exited;
  assert.equal(existsSync(endpointFile()), false, 'the endpoint file is removed at exit');
});
