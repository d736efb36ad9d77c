// A plain file server over a built page set, on a free local port: the chart page opened outside
// the window host (its fixture clients) is served by nothing else.
import http from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import { extname, join, resolve, sep } from 'node:path';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Answers the listening server; its pages are at http://127.0.0.1:<server.address().port>/.
export async function serveFolder(folder) {
  const dir = resolve(folder);
  const server = http.createServer((req, res) => {
    const path = join(dir, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const inside = path.startsWith(dir + sep);
    if (!inside || !statSync(path, { throwIfNoEntry: false })?.isFile()) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader('content-type', types[extname(path)] ?? 'application/octet-stream');
    res.end(readFileSync(path));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}
