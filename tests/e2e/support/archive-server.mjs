// A local archive server for browser tests: Debian's nginx over TLS, its certificate signed by a
// test CA made at start, serving a folder behind a bearer credential. What it serves is made at
// test time: tick archives by the project's archive writer, listed in "manifest.json" with
// their sizes and digests, and the economic calendar's gzip master with its
// "calendar-manifest.json". Point companion at it with `env()`.
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { freePort } from './desktop.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const dayText = (first, k) => new Date(Date.parse(`${first}T00:00:00Z`) + k * 86_400_000).toISOString().slice(0, 10);

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and a server certificate for 127.0.0.1 / localhost signed by it; answers the CA's file.
function makePki(folder) {
  mkdirSync(folder, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Velmora test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], folder);
  openssl(['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], folder);
  writeFileSync(join(folder, 'server.ext'),
    'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' +
    'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], folder);
  return { ca: join(folder, 'ca.pem'), cert: join(folder, 'server.pem'), key: join(folder, 'server.key') };
}

async function waitForPort(port, child, what, ms = 30000) {
  const { connect } = await import('node:net');
  const end = Date.now() + ms;
  for (;;) {
    const open = await new Promise((resolve) => {
      const s = connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (open) return;
    if (child.exitCode !== null || Date.now() > end) throw new Error(`${what} did not start`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class ArchiveServer {
  archives = [];
  child = null;
  port = 0;

  // dir: a private folder for the server's files; token: the bearer credential it asks for.
  static async start(dir, { token = 'tok-e2e-archive', lifetimeSeconds = 900 } = {}) {
    const s = new ArchiveServer();
    s.dir = dir;
    s.token = token;
    s.www = join(dir, 'www');
    mkdirSync(s.www, { recursive: true });
    for (const sub of ['tmp', 'logs']) mkdirSync(join(dir, sub), { recursive: true });
    s.pki = makePki(join(dir, 'pki'));
    s.writeManifest();
    for (let attempt = 0; attempt < 5; attempt++) {
      s.port = await freePort();
      writeFileSync(join(dir, 'nginx.conf'), s.#config());
      // nginx has no lifetime of its own: `timeout` ends it should the test never get to.
      s.child = spawn('timeout', ['--kill-after=10', String(lifetimeSeconds), 'nginx', '-p', dir,
        '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'logs/startup.log')], { stdio: 'ignore' });
      try {
        await waitForPort(s.port, s.child, 'nginx');
        return s;
      } catch (e) {
        // Most likely another process took the port first: try another one.
        if (s.child.exitCode === null) {
          s.stop();
          throw e;
        }
      }
    }
    throw new Error(`nginx did not start: ${s.errorLog()}`);
  }

  #config() {
    const p = this.dir;
    return `daemon off;
master_process off;
worker_processes 1;
pid ${p}/nginx.pid;
error_log ${p}/logs/error.log info;
events { worker_connections 64; }
http {
  access_log ${p}/logs/access.log;
  client_body_temp_path ${p}/tmp/body;
  proxy_temp_path ${p}/tmp/proxy;
  fastcgi_temp_path ${p}/tmp/fastcgi;
  uwsgi_temp_path ${p}/tmp/uwsgi;
  scgi_temp_path ${p}/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${this.port} ssl;
    ssl_certificate ${this.pki.cert};
    ssl_certificate_key ${this.pki.key};
    root ${this.www};
    location / {
      if ($http_authorization != "Bearer ${this.token}") { return 401; }
    }
  }
}
`;
  }

  get base() {
    return `https://127.0.0.1:${this.port}`;
  }

  // What companion needs in its environment to use this server.
  env() {
    return { VELMORA_ARCHIVE_URL: this.base, VELMORA_ARCHIVE_TOKEN: this.token, VELMORA_ARCHIVE_CA_FILE: this.pki.ca };
  }

  // Files land whole: written beside and renamed, so nginx never serves half a file.
  #publish(name, bytes) {
    const path = join(this.www, name);
    writeFileSync(`${path}.part`, bytes);
    renameSync(`${path}.part`, path);
    return path;
  }

  // A synthetic archive of `days` days from `first` (YYYY-MM-DD) made by the archive writer,
  // listed in the catalogue. Answers its catalogue entry.
  addArchive(writerPath, symbol, first, days, ticksPerDay) {
    const staged = join(this.dir, `${symbol}.zelk`);
    execFileSync(writerPath, ['--synthetic', first, String(days), String(ticksPerDay), staged]);
    const bytes = readFileSync(staged);
    const entry = {
      symbol, file: `sim_ticks_${symbol}.zelk`, format: 'zelk-v2', bytes: bytes.length, sha256: sha256(bytes),
      first_day: first, last_day: dayText(first, days - 1), mtime_utc: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    };
    this.#publish(entry.file, bytes);
    this.archives = [...this.archives.filter((a) => a.symbol !== symbol), entry];
    this.writeManifest();
    return { entry, bytes };
  }

  writeManifest() {
    this.#publish('manifest.json', JSON.stringify({
      schema: 'zelk-manifest-1', generated_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'), lag_days: 1,
      archives: this.archives,
    }));
  }

  // The calendar master: `rows` events (the sync takes no fewer than 50,000) spread over the
  // given days, with their manifest. Answers the rows.
  publishCalendar({ rows = 50_000, from = '2023-06-01', days = 365 } = {}) {
    const currencies = ['USD', 'EUR', 'GBP', 'JPY', 'AUD', 'CAD', 'CHF', 'NZD'];
    const start = Date.parse(`${from}T00:00:00Z`);
    const spacing = Math.floor((days * 86_400_000) / rows / 60_000) * 60_000 || 60_000;
    const events = [];
    for (let i = 0; i < rows; i++) {
      events.push({
        id: `ev-${i}`, time_msc: start + i * spacing, currency: currencies[i % currencies.length],
        impact: (i % 3) + 1, name: `Indicator ${i % 97}`, actual: `${(i % 50) / 10}%`,
        forecast: `${(i % 40) / 10}%`, previous: `${(i % 30) / 10}%`, revised: null,
      });
    }
    const json = Buffer.from(JSON.stringify(events));
    const gz = gzipSync(json);
    this.#publish('calendar_master.json.gz', gz);
    this.calendar = {
      schema: 'zelk-calendar-manifest-1', generated_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
      file: 'calendar_master.json.gz', bytes: gz.length, sha256: sha256(gz), json_sha256: sha256(json), rows,
      first_time_msc: events[0].time_msc, last_time_msc: events.at(-1).time_msc,
      last_actual_time_msc: events.at(-1).time_msc,
    };
    this.#publish('calendar-manifest.json', JSON.stringify(this.calendar));
    return events;
  }

  // The request lines nginx logged ("GET /manifest.json HTTP/1.1" 200 ...), one per request.
  accessLog() {
    const path = join(this.dir, 'logs/access.log');
    return existsSync(path) ? readFileSync(path, 'utf8') : '';
  }

  errorLog() {
    const read = (name) => (existsSync(join(this.dir, name)) ? readFileSync(join(this.dir, name), 'utf8') : '');
    return read('logs/error.log') + read('logs/startup.log');
  }

  stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    this.child = null;
  }
}
