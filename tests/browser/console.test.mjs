// The customer's path through the web console, in a real headless Chromium, against the real
// program with a fresh user folder and a backup host on this machine:
//   home page -> paste an identifier -> instance page -> open the settings -> tick days, change
//   the history size, set a proxy -> save -> values kept -> a snapshot appears -> open it and
//   see the stored site with its style sheet and image, and its web font, module scripts, own
//   data, download, confirmation dialog and form at work -> a hostile stored page of another
//   instance and a page of another origin read nothing and drive nothing -> instances whose names
//   begin or end with a blank or hold a control byte are reached from their links -> stop the
//   program with POST /_/exit.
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
let foreign;         // { origin, stop }: a web site of another origin on loopback
let context;         // Chromium
let page;
const browserLog = []; // the pages' console messages and failures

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

// A web font for the stored site, from the machine's fonts (scripts/install-deps installs
// fonts-dejavu-core): the smallest TrueType file found.
function machineFont() {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const file = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.name.endsWith('.ttf')) found.push({ file, size: fs.statSync(file).size });
    }
  };
  walk('/usr/share/fonts');
  assert.ok(found.length > 0, 'a TrueType font is installed under /usr/share/fonts');
  return found.sort((a, b) => a.size - b.size)[0].file;
}

// A web site of another origin (another port of loopback): one page, `page`, at /.
function startForeignSite(pageText) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(pageText());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
  })));
}

// The promise, or a failure after `ms` milliseconds.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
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

  // The stored site: the shop's files and a web font. The backup host stores headers beside some
  // of them that the console must not pass on to the browser (a cookie, access for every origin),
  // and a download.
  const site = path.join(work, 'site');
  fs.cpSync(path.join(here, 'site'), site, { recursive: true });
  fs.mkdirSync(path.join(site, 'fonts'));
  fs.copyFileSync(machineFont(), path.join(site, 'fonts', 'maison.ttf'));
  backupHost = await startBackupHost({
    work, instanceName, token, site,
    storedHeaders: {
      '/recherche.html': [['Set-Cookie', 'panier=stocke; Path=/']],
      '/data/produits.json': [['Access-Control-Allow-Origin', '*']],
      '/files/tarifs.txt': [['Content-Disposition', 'attachment; filename="tarifs.txt"']],
    },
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
  page.on('console', (m) => browserLog.push(`${page.url()} console.${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => browserLog.push(`${page.url()} error: ${e}`));
  page.on('requestfailed', (r) => browserLog.push(`${r.method()} ${r.url()} failed: ${r.failure()?.errorText}`));
});

after(async () => {
  await context?.close().catch(() => {});
  if (program && program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
  await proxy?.stop().catch(() => {});
  await foreign?.stop().catch(() => {});
  await backupHost?.stop().catch(() => {});
  fs.writeFileSync(path.join(artifacts, 'program-output.txt'), programOutput);
  fs.writeFileSync(path.join(artifacts, 'browser-log.txt'), browserLog.join('\n'));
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
  // The snapshot is served from a host of its own, at the address the console's link names.
  const snapshotPath = new URL(page.url()).pathname.replace(/\/index\.html$/, '');
  const snapshotOrigin = new URL(page.url()).origin;
  assert.match(snapshotOrigin, new RegExp(`^http://[0-9a-f]{32}\\.localhost:${consolePort}$`));

  // 8. The stored site works as the live one did: its module imports another, it reads its own
  // data, its web font loads, a click asks for a confirmation, a link downloads a file.
  await page.waitForFunction(() => document.getElementById('produits').textContent !== '');
  assert.equal(await page.locator('#module').textContent(), 'Bienvenue dans la boutique');
  assert.equal(await page.locator('#produits').textContent(), 'fraise, abricot, mirabelle');
  const font = await page.evaluate(async () => {
    await document.fonts.load('16px "Maison"').catch(() => {});
    return [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Maison').map((f) => f.status);
  });
  assert.deepEqual(font, ['loaded'], 'the web font loads');
  const dialog = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await d.accept(); }));
  await page.locator('#commander').click();
  assert.equal(await within(5000, 'confirmation dialog', dialog), 'Confirmer la commande ?');
  assert.equal(await page.locator('#commande').textContent(), 'confirmée');
  const [download] = await Promise.all([
    within(10000, 'download', page.waitForEvent('download')), page.locator('#tarifs').click()]);
  assert.equal(download.suggestedFilename(), 'tarifs.txt');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), fs.readFileSync(path.join(here, 'site/files/tarifs.txt'), 'utf8'));
  await shot('stored-site-at-work');
  // Its form posts to a snapshot address, which answers it like a GET.
  await Promise.all([page.waitForURL(/\/recherche\.html$/), page.getByRole('button', { name: 'Chercher' }).click()]);
  assert.equal(await page.locator('#resultats').textContent(), 'Résultats de la recherche');
  assert.ok(!(await context.cookies()).some((c) => c.name === 'panier'), 'no stored cookie reaches the browser');

  // 9. A hostile stored page of another instance reads nothing of the shop's snapshot nor of the
  // console, and drives nothing.
  await page.request.post(`${base}/_/instance/create`, { form: { 'full-token': 'intrus/jeton' } });
  const hostileSnapshot = '2020-01-01---00-00-00';
  storeSite('intrus', hostileSnapshot, { '/index.html': hostilePage(base, snapshotOrigin, snapshotPath) });
  await page.goto(`${base}/intrus/${hostileSnapshot}/index.html`);
  await page.waitForFunction(() => document.body.dataset.done === '1', null, { timeout: 15000 });
  await shot('hostile-stored-page');
  const hostile = JSON.parse(await page.locator('#results').textContent());
  assert.deepEqual(Object.keys(hostile).sort(),
    ['consolePage', 'data', 'dataOnConsoleHost', 'dataOnOwnHost', 'font', 'module', 'settings', 'stop', 'stopOnOwnHost']);
  for (const attempt of ['data', 'dataOnConsoleHost', 'dataOnOwnHost', 'module', 'font', 'consolePage', 'stopOnOwnHost']) {
    assert.match(hostile[attempt], /^refused/, `the hostile page cannot ${attempt}: ${hostile[attempt]}`);
  }
  assert.equal(program.exitCode, null, 'the hostile page did not stop the program');
  assert.equal(JSON.parse(fs.readFileSync(configFile(instanceName), 'utf8'))['history-size'], 3,
    'the hostile page did not change the settings');

  // 10. A page of another origin can neither frame the console nor read a snapshot, not even
  // from a sandboxed frame whose origin is "null".
  foreign = await startForeignSite(() => foreignPage(base, snapshotOrigin, snapshotPath));
  await page.goto(`${foreign.origin}/`);
  await page.waitForFunction(() => document.body.dataset.done === '1', null, { timeout: 15000 });
  await shot('foreign-page');
  const framed = await (await page.locator('#framed').elementHandle()).contentFrame();
  assert.ok(!framed.url().startsWith(base), `the console is not framed (${framed.url()})`);
  const foreignResults = JSON.parse(await page.locator('#results').textContent());
  assert.deepEqual(Object.keys(foreignResults).sort(), ['consoleHost', 'sandboxedConsoleHost', 'sandboxedSnapshotHost', 'snapshotHost']);
  for (const [attempt, result] of Object.entries(foreignResults)) {
    assert.match(result, /^refused/, `the foreign page cannot read a snapshot (${attempt}): ${result}`);
  }

  // 11. Instances whose names begin or end with a blank, or hold a tab or another control byte,
  // are reached from the links of the home page, and their snapshots from their instance page.
  const names = [' vitrine', 'atelier ', 'stock\tdépôt', 'caisse\u0001'];
  for (const [i, name] of names.entries()) {
    await page.request.post(`${base}/_/instance/create`, { form: { 'full-token': `${name}/jeton` } });
    storeSite(name, '2021-03-05---14-07-33', { '/index.html': `<!DOCTYPE html><title>Vitrine ${i}</title>` });
  }
  await page.goto(`${base}/`);
  await shot('home-with-odd-names');
  for (const [i, name] of names.entries()) {
    const shown = name.replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g, '');
    const links = await page.locator('#page-content ul li a').allTextContents();
    const at = links.indexOf(shown);
    assert.ok(at >= 0, `the home page lists ${JSON.stringify(name)}`);
    await Promise.all([page.waitForURL((u) => u.pathname !== '/'), page.locator('#page-content ul li a').nth(at).click()]);
    assert.equal(await page.locator('h1').first().textContent(), `Sauvegardes de ${shown}`, JSON.stringify(name));
    await Promise.all([page.waitForURL(/\/index\.html$/), page.locator('#page-content ul li a').first().click()]);
    assert.equal(await page.title(), `Vitrine ${i}`, JSON.stringify(name));
    await page.goto(`${base}/`);
  }

  // 12. Stop the program: it ends with status 0.
  const answer = await page.request.post(`${base}/_/exit`, { failOnStatusCode: false }).catch(() => null);
  if (answer) assert.equal(answer.status(), 200);
  const end = await Promise.race([programExit, new Promise((r) => setTimeout(() => r('still running'), 15000).unref())]);
  assert.deepEqual(end, { code: 0, signal: null });

  // The token reached no output and no file in clear.
  assert.ok(!programOutput.includes(token), 'the program never writes the token');
  const config = fs.readFileSync(path.join(storeRoot(), 'instances', instanceName, 'config'), 'utf8');
  assert.ok(!config.includes(token), 'the stored configuration holds the token protected');
});

function configFile(name) {
  return path.join(storeRoot(), 'instances', name, 'config');
}

// Puts a snapshot of a registered instance straight into the store: `files` maps each path to
// its HTML text.
function storeSite(name, snapshot, files) {
  const instance = path.join(storeRoot(), 'instances', name);
  const sitemap = Object.entries(files).map(([file, text], i) => {
    fs.writeFileSync(path.join(instance, 'resources', `stored-${i}`), text);
    return [`stored-${i}`, 'internal', `/site${file}`, file, [['Content-Type', 'text/html; charset=utf-8']]];
  });
  fs.writeFileSync(path.join(instance, 'sitemaps', snapshot), JSON.stringify(sitemap));
}

// A stored page of another instance that tries to read the shop's snapshot (at `target` on the
// snapshot's host `origin`, on the console's host `base`, and on its own host) and the console,
// and to drive the console; it writes what it got into #results.
function hostilePage(base, origin, target) {
  return `<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Intrus</title></head><body><pre id="results"></pre>
<script type="module">
const [base, origin, target] = ${JSON.stringify([base, origin, target])};
const text = (r) => { if (!r.ok) throw new Error('status ' + r.status); return r.text(); };
const attempts = {
  data: () => fetch(origin + target + '/data/produits.json').then(text),
  dataOnConsoleHost: () => fetch(base + target + '/data/produits.json').then(text),
  dataOnOwnHost: () => fetch(target + '/data/produits.json').then(text),
  module: () => import(origin + target + '/js/textes.mjs').then((m) => m.accueil),
  font: () => new FontFace('Volee', 'url(' + origin + target + '/fonts/maison.ttf)').load().then(() => 'loaded'),
  consolePage: () => fetch(base + '/').then(text),
  stop: () => fetch(base + '/_/exit', { method: 'POST', mode: 'no-cors' }).then(() => 'sent'),
  stopOnOwnHost: () => fetch('/_/exit', { method: 'POST' }).then(text),
  settings: () => fetch(base + '/_/instance/update/${instanceName}', { method: 'POST', mode: 'no-cors',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'history-size=0' }).then(() => 'sent'),
};
const results = {};
for (const [name, attempt] of Object.entries(attempts)) {
  try { results[name] = 'read: ' + String(await attempt()).slice(0, 60); } catch (e) { results[name] = 'refused: ' + e; }
}
document.getElementById('results').textContent = JSON.stringify(results);
document.body.dataset.done = '1';
</script></body></html>`;
}

// A page of another origin: it frames the console and reads a snapshot file on the snapshot's
// host and on the console's, itself and from a sandboxed frame (origin "null"). It writes what
// it got into #results.
function foreignPage(base, origin, target) {
  // Script text that reads the file on both hosts into `reads`, a promise of { [key]: result }.
  const reads = (snapshotKey, consoleKey) => `
const read = (url) => fetch(url).then((r) => r.text()).then((t) => 'read: ' + t.slice(0, 60), (e) => 'refused: ' + e);
const reads = Promise.all([read(${JSON.stringify(`${origin}${target}/data/produits.json`)}),
  read(${JSON.stringify(`${base}${target}/data/produits.json`)})])
  .then(([a, b]) => ({ ${snapshotKey}: a, ${consoleKey}: b }));`;
  const sandboxed = `<script>${reads('sandboxedSnapshotHost', 'sandboxedConsoleHost')}
reads.then((r) => parent.postMessage(r, '*'));
</script>`;
  return `<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Ailleurs</title>
<script>window.fromFrame = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));</script>
</head><body>
<iframe id="framed" src="${base}/"></iframe>
<iframe sandbox="allow-scripts" srcdoc="${sandboxed.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}"></iframe>
<pre id="results"></pre>
<script type="module">${reads('snapshotHost', 'consoleHost')}
const results = { ...(await reads), ...(await window.fromFrame) };
document.getElementById('results').textContent = JSON.stringify(results);
document.body.dataset.done = '1';
</script></body></html>`;
}

function storeRoot() {
  const line = programOutput.split('\n').find((l) => l.startsWith('Dossier de base de données : '));
  assert.ok(line, 'the program logs its store folder');
  return line.slice('Dossier de base de données : '.length);
}
