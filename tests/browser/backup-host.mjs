// The backup host of the browser test: the project's local backup host (tests/support/
// backup_host.py) over HTTPS with its test certificate authority, serving one instance whose
// sitemap lists a small web site (tests/browser/site).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, '..', 'support', 'backup_host.py');

const contentTypes = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.png': 'image/png', '.mjs': 'text/javascript',
  '.json': 'application/json', '.ttf': 'font/ttf', '.txt': 'text/plain; charset=utf-8',
};

function listFiles(folder, prefix = '') {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => (entry.isDirectory()
    ? listFiles(path.join(folder, entry.name), `${prefix}/${entry.name}`)
    : [`${prefix}/${entry.name}`]));
}

// Starts the host. `site` is a folder whose files become the instance's resources, each served
// by the console under its path in that folder; `storedHeaders` gives, by path, headers that the
// sitemap stores for a file beside its Content-Type.
export async function startBackupHost({ work, instanceName, token, site, storedHeaders = {} }) {
  const root = path.join(work, 'host-root');
  const tlsDir = path.join(work, 'host-tls');
  const siteCopy = path.join(root, instanceName, 'site');
  fs.mkdirSync(siteCopy, { recursive: true });
  fs.cpSync(site, siteCopy, { recursive: true });

  const sitemap = listFiles(site).sort().map((file) => {
    const body = fs.readFileSync(path.join(site, file));
    const etag = crypto.createHash('sha256').update(body).digest('hex').slice(0, 32);
    const type = contentTypes[path.extname(file)] ?? 'application/octet-stream';
    return [etag, 'internal', `/site${file}`, file, [['Content-Type', type], ...(storedHeaders[file] ?? [])]];
  });
  const config = path.join(work, 'host-routes.json');
  const log = path.join(work, 'host-requests.jsonl');
  fs.writeFileSync(config, JSON.stringify({
    root,
    routes: {
      [`/${instanceName}/sitemap.json`]: {
        status: 200, reason: 'OK', headers: [['Content-Type', 'application/json']], body: JSON.stringify(sitemap),
      },
    },
  }));
  fs.writeFileSync(log, '');

  const child = spawn('python3', [script, '--config', config, '--log', log, '--tls-dir', tlsDir],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const ports = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk.toString();
      const m = /READY (\d+) (\d+)/.exec(out);
      if (m) resolve({ http: Number(m[1]), https: Number(m[2]) });
    });
    child.on('exit', (code) => reject(new Error(`the backup host ended early (${code})`)));
  });

  return {
    port: ports.https,
    caFile: path.join(tlsDir, 'ca.pem'),
    // The requests the host received: method, target, and whether the instance's token came with
    // them in the backup protocol's cookie.
    get requests() {
      return fs.readFileSync(log, 'latin1').split('\n').filter(Boolean).map((line) => {
        const r = JSON.parse(line);
        const cookie = (r.headers.find(([name]) => name.toLowerCase() === 'cookie') ?? [])[1] ?? '';
        return { method: r.method, path: r.target, authorised: cookie.includes(`backup_auth_key=${token}`) };
      });
    },
    // Points an instance's stored configuration at this host; the rest of it stays as written.
    adopt(configFile) {
      const conf = JSON.parse(fs.readFileSync(configFile, 'utf8'));
      conf['backup-host'] = { domain: 'localhost', port: ports.https, prefix: '', secure: true };
      fs.writeFileSync(configFile, JSON.stringify(conf));
    },
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) { resolve(); return; }
        child.once('exit', () => resolve());
        child.stdin.end();
        setTimeout(() => child.kill('SIGKILL'), 3000).unref();
      });
    },
  };
}
