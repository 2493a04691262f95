// The customer's path through the web console, in a real headless Chromium, against the real
// program with a fresh user folder and a backup host on this machine:
//   home page -> paste an identifier -> instance page -> open the settings -> tick days, change
//   the history size, set a proxy -> save -> values kept -> a snapshot appears -> open it and
//   see the stored site with its style sheet and image -> stop the program with POST /_/exit.
// A screenshot of each step goes to CORVANEL_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startBackupHost } from './backup-host.mjs';

// The program and this test read the same clock in the same zone, so that they agree on today.
process.env.TZ = 'UTC';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.CORVANEL_BINARY;
const artifacts = process.env.CORVANEL_ARTIFACTS ?? path.join(os.tmpdir(), 'corvanel-browser-artifacts');
const chromiumPath = process.env.CORVANEL_CHROMIUM ?? '/usr/bin/chromium';

const instanceName = 'boutique';
const token = 'jeton-Secret-7f3a9c';
const step = { n: 0 };

let work;            // temporary folder of this run
let program;         // the program under test
let programOutput = '';
let programExit;     // promise of { code, signal }
let consolePort;
let backupHost;      // { port, requests, stop }
let proxy;           // { port, requests, stop }
let context;         // Chromium
let page;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function until(what, probe, timeoutMs = 30000, everyMs = 250) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const result = await probe();
    if (result) return result;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// A forward proxy on loopback that the instance is set to use: plain requests in absolute form
// and CONNECT tunnels, to loopback addresses only. It counts what passes through it.
function startProxy(port) {
  const requests = [];
  const tunnels = new Set();
  const loopback = (host) => host === '127.0.0.1' || host === 'localhost' || host === '::1' || host === '[::1]';
  const server = http.createServer((req, res) => {
    let target;
    try { target = new URL(req.url); } catch { res.writeHead(400).end(); return; }
    requests.push(`${req.method} ${req.url}`);
    if (!loopback(target.hostname)) { res.writeHead(403).end(); return; }
    const upstream = http.request({
      host: target.hostname, port: target.port || 80, method: req.method,
      path: target.pathname + target.search, headers: req.headers,
    }, (answer) => { res.writeHead(answer.statusCode, answer.headers); answer.pipe(res); });
    upstream.on('error', () => { if (!res.headersSent) res.writeHead(502); res.end(); });
    req.pipe(upstream);
  });
  server.on('connect', (req, socket, head) => {
    requests.push(`CONNECT ${req.url}`);
    const at = req.url.lastIndexOf(':');
    const host = req.url.slice(0, at), targetPort = Number(req.url.slice(at + 1));
    if (!loopback(host)) { socket.end('HTTP/1.1 403 Forbidden\r\n\r\n'); return; }
    const upstream = net.connect(targetPort, host.replace(/^\[|\]$/g, ''), () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    tunnels.add(socket).add(upstream);
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve({
    port, requests, stop: () => new Promise((r) => {
      for (const s of tunnels) s.destroy();
      server.closeAllConnections();
      server.close(() => r());
    }),
  })));
}

async function shot(name) {
  step.n += 1;
  const file = path.join(artifacts, `${String(step.n).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
}

function todayEnglishName() {
  return ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'][new Date().getDay()];
}

before(async () => {
  assert.ok(binary && fs.existsSync(binary), `the program to test (CORVANEL_BINARY) exists: ${binary}`);
  fs.mkdirSync(artifacts, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanel-browser-'));
  for (const d of ['data', 'config', 'home', 'chromium-profile']) fs.mkdirSync(path.join(work, d));

  backupHost = await startBackupHost({
    work, instanceName, token, site: path.join(here, 'site'),
  });
  proxy = await startProxy(await freePort());

  consolePort = await freePort();
  const env = {
    PATH: process.env.PATH,
    HOME: path.join(work, 'home'),
    XDG_DATA_HOME: path.join(work, 'data'),
    XDG_CONFIG_HOME: path.join(work, 'config'),
    LANG: 'C.UTF-8',
    TZ: 'UTC',
    // stdbuf comes before the sanitizer's runtime in the preload list.
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0:verify_asan_link_order=0',
    // The system's trusted roots, here the test authority of the local backup host.
    SSL_CERT_FILE: backupHost.caFile,
  };
  if (!process.env.CORVANEL_IN_NETNS) {
    // Outside a private network namespace: send whatever system-proxied traffic there is to a
    // closed loopback port, so that no request leaves this machine.
    const closed = `http://127.0.0.1:${await freePort()}`;
    Object.assign(env, { http_proxy: closed, https_proxy: closed, no_proxy: '127.0.0.1,localhost,::1' });
  }
  // Standard output is a pipe here: stdbuf makes the program's C library flush it at each line, as
  // on a terminal, so that the test sees each line when it is written.
  program = spawn('stdbuf', ['-oL', binary, '-p', String(consolePort), '-l', 'INFO'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  program.stdout.on('data', (chunk) => { programOutput += chunk.toString('utf8'); });
  program.stderr.on('data', (chunk) => { programOutput += chunk.toString('utf8'); });
  programExit = new Promise((resolve) => program.on('exit', (code, signal) => resolve({ code, signal })));
  await until('the program to listen', () => programOutput.includes(`Serveur en écoute sur http://localhost:${consolePort}`));

  context = await chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
    viewport: { width: 1100, height: 900 },
    locale: 'fr-FR',
  });
  page = context.pages()[0] ?? await context.newPage();
});

after(async () => {
  await context?.close().catch(() => {});
  if (program && program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
  await proxy?.stop().catch(() => {});
  await backupHost?.stop().catch(() => {});
  fs.writeFileSync(path.join(artifacts, 'program-output.txt'), programOutput);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a customer adds an application, sets it up, browses its snapshot and stops the program', async () => {
  const base = `http://localhost:${consolePort}`;

  // 1. The home page, with its form.
  await page.goto(`${base}/`);
  await shot('home');
  assert.equal(await page.locator('h1').first().textContent(), 'Applications');
  assert.match(await page.locator('#page-content').textContent(), /aucune application pour le moment/);
  const tokenField = page.locator('form.new-instance-form input[name="full-token"]');
  assert.equal(await tokenField.count(), 1);

  // 2. Paste the identifier and send the form: the instance page follows.
  await tokenField.fill(`${instanceName}/${token}`);
  await shot('identifier-pasted');
  await Promise.all([
    page.waitForURL(`${base}/${instanceName}`),
    page.getByRole('button', { name: 'Ajouter cette application' }).click(),
  ]);
  await shot('instance-page');
  assert.equal(await page.locator('h1').first().textContent(), `Sauvegardes de ${instanceName}`);
  assert.ok(!(await page.content()).includes(token), 'the page never shows the token');

  // The new instance points at the service's own backup host, which does not exist here: its first
  // cycle fails. Once it has, point the instance's configuration at the local backup host.
  await until('the first cycle of the new instance to end',
    () => programOutput.split('\n').some((l) => l.startsWith('Impossible de sauvegarder') && l.includes(instanceName)),
    60000);
  backupHost.adopt(path.join(storeRoot(), 'instances', instanceName, 'config'));

  // 3. The settings: hidden until the link is clicked.
  const settings = page.locator('#instance-form');
  assert.equal(await settings.isVisible(), false);
  await page.getByText('Régler les paramètres').click();
  await settings.waitFor({ state: 'visible' });
  await shot('settings-open');
  const today = todayEnglishName();
  assert.equal(await page.locator(`#backup-day-${today}`).isChecked(), true, 'today is the first backup day');
  assert.equal(await page.locator('#history-size').inputValue(), '5');
  assert.equal(await page.locator('#proxy-host').inputValue(), '');

  // 4. Tick days (by their French labels), change the history size, set the proxy, save.
  const ticked = new Set([today, 'Wednesday', 'Saturday']);
  const french = { Monday: 'Lundi', Tuesday: 'Mardi', Wednesday: 'Mercredi', Thursday: 'Jeudi',
    Friday: 'Vendredi', Saturday: 'Samedi', Sunday: 'Dimanche' };
  for (const day of ticked) {
    if (!(await page.locator(`#backup-day-${day}`).isChecked())) await page.locator(`label[for="backup-day-${day}"]`).click();
  }
  await page.locator('#history-size').fill('3');
  await page.locator('#proxy-host').fill('127.0.0.1');
  await page.locator('#proxy-port').fill(String(proxy.port));
  await shot('settings-filled');
  await Promise.all([
    page.waitForURL(`${base}/${instanceName}`),
    page.getByRole('button', { name: 'Enregistrer ces modifications' }).click(),
  ]);

  // 5. After the redirect the form is hidden again and holds the stored values.
  assert.equal(await settings.isVisible(), false);
  await page.getByText('Régler les paramètres').click();
  await settings.waitFor({ state: 'visible' });
  await shot('settings-kept');
  for (const [day, name] of Object.entries(french)) {
    assert.equal(await page.locator(`#backup-day-${day}`).isChecked(), ticked.has(day), `${name} ticked as saved`);
  }
  assert.equal(await page.locator('#history-size').inputValue(), '3');
  assert.equal(await page.locator('#proxy-host').inputValue(), '127.0.0.1');
  assert.equal(await page.locator('#proxy-port').inputValue(), String(proxy.port));

  // 6. The change asked for a cycle: the snapshot is taken through the proxy and appears.
  const link = page.locator('#page-content ul li a');
  await until('the snapshot to be listed', async () => {
    await page.reload();
    return (await link.count()) > 0;
  }, 90000, 500);
  await shot('snapshot-listed');
  assert.match(await link.first().textContent(), /^le \d\d-\d\d-\d{4} à \d\d:\d\d$/);
  assert.ok(proxy.requests.length > 0, 'the snapshot went through the instance proxy');
  assert.ok(backupHost.requests.some((r) => r.path.endsWith('/sitemap.json') && r.authorised),
    'the backup host was asked for the sitemap with the token');

  // 7. Open the snapshot: the stored site renders with its style sheet and its image.
  await Promise.all([page.waitForURL(/\/index\.html$/), link.first().click()]);
  await page.locator('#logo').evaluate((img) => img.decode?.().catch(() => {}));
  await shot('snapshot-open');
  assert.match(page.url(), new RegExp(`/${instanceName}/\\d{4}-\\d\\d-\\d\\d---\\d\\d-\\d\\d-\\d\\d/index\\.html$`));
  assert.equal(await page.title(), 'Boutique de démonstration');
  assert.equal(await page.locator('#titre').textContent(), 'Boutique de démonstration');
  assert.equal(await page.locator('#titre').evaluate((e) => getComputedStyle(e).color), 'rgb(12, 34, 56)');
  assert.equal(await page.locator('body').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(250, 240, 220)');
  const image = await page.locator('#logo').evaluate((img) => ({ complete: img.complete, width: img.naturalWidth }));
  assert.deepEqual(image, { complete: true, width: 24 });

  // 8. Stop the program: it ends with status 0.
  const answer = await page.request.post(`${base}/_/exit`, { failOnStatusCode: false }).catch(() => null);
  if (answer) assert.equal(answer.status(), 200);
  const end = await Promise.race([programExit, new Promise((r) => setTimeout(() => r('still running'), 15000).unref())]);
  assert.deepEqual(end, { code: 0, signal: null });

  // The token reached no output and no file in clear.
  assert.ok(!programOutput.includes(token), 'the program never writes the token');
  const config = fs.readFileSync(path.join(storeRoot(), 'instances', instanceName, 'config'), 'utf8');
  assert.ok(!config.includes(token), 'the stored configuration holds the token protected');
});

function storeRoot() {
  const line = programOutput.split('\n').find((l) => l.startsWith('Dossier de base de données : '));
  assert.ok(line, 'the program logs its store folder');
  return line.slice('Dossier de base de données : '.length);
}
