// What the browser tests share about a headless `companion`: the Workstation address it prints.

// Resolves with the Workstation's address once the program prints it (30 s at most).
export function waitForUrl(child) {
  return new Promise((resolveUrl, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no Workstation address; output: ${out}`)), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/Workstation: (http:\/\/127\.0\.0\.1:\d+\/\S+)/);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`companion ended early with ${code}`)));
  });
}
