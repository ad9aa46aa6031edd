// The browser application in the system's chromium, driven by playwright-core,
// against the real server executable over TLS 1.3 with X25519MLKEM768.
//
// One server and one browser serve the whole run; each test signs in the
// contexts it needs. Tabs whose routes this server does not have yet are
// skipped with the missing route named. Screenshots of every view in both
// palettes and two sizes go to CINDERVALE_WEB_SHOTS.
//
// Every answer the pages receive from the server is kept for the contract
// check against the API's description (../openapi/record.mjs).
//
// Environment: CINDERVALE_EXE (the executable), CINDERVALE_WEB_SHOTS (the
// screenshot folder), CINDERVALE_CONTRACT_DIR (where answers are kept), CINDERVALE_TEST_PG_DSN (optional: a PostgreSQL server
// for dynamic credentials), CINDERVALE_TEST_BROWSER=skip (skip, rather than
// fail, when chromium or the npm packages are missing).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, createPublicKey } from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { recording, recordAnswer } from '../openapi/record.mjs';

const require = createRequire(import.meta.url);
const SKIP = 77;  // ctest's SKIP_RETURN_CODE
const maySkip = process.env.CINDERVALE_TEST_BROWSER === 'skip';

function unavailable(what) {
  if (maySkip) {
    console.log('skipped: ' + what + ' (CINDERVALE_TEST_BROWSER=skip)');
    process.exit(SKIP);
  }
  console.error(what + ': run scripts/install-deps and npm ci --prefix tests/web (make test does both), ' +
    'or set CINDERVALE_TEST_BROWSER=skip to skip these tests');
  process.exit(1);
}

let chromiumLib;
let axeSource;
try {
  chromiumLib = require('playwright-core').chromium;
  axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
} catch (err) {
  unavailable('playwright-core or axe-core is not installed');
}
const chromiumPath = ['/usr/bin/chromium', ...(process.env.PATH || '').split(':').map((d) => path.join(d, 'chromium'))]
  .find((p) => { try { fs.accessSync(p, fs.constants.X_OK); return true; } catch { return false; } });
if (!chromiumPath) unavailable('chromium is not installed');

const exe = process.env.CINDERVALE_EXE;
if (!exe) { console.error('CINDERVALE_EXE is not set'); process.exit(1); }
const shots = process.env.CINDERVALE_WEB_SHOTS || path.join(os.tmpdir(), 'cindervale-web-screenshots');

// ---- the server ----

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cv-web-'));
let server, port, origin, browser, spkiHash, admin;
const violations = [];   // CSP violations, uncaught errors and console errors, for the whole run

function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('CINDERVALE_')) env[k] = v;
  return { ...env, ...extra };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

function makeCertificate() {
  const conf = path.join(dir, 'openssl.cnf');
  fs.writeFileSync(conf, '[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=localhost\n' +
    '[ext]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n');
  const r = spawnSync('openssl', ['req', '-x509', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-config', conf, '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const spki = createPublicKey(fs.readFileSync(path.join(dir, 'cert.pem'))).export({ type: 'spki', format: 'der' });
  spkiHash = createHash('sha256').update(spki).digest('base64');
}

// A stand-in for the Fly Machines API: it keeps the secrets that reach it
// per app and answers 401 for any other token.
const fly = { token: 'fly-test-token', apps: new Map(), server: null, port: 0 };

function startFlyStandIn() {
  fly.server = https.createServer({ cert: fs.readFileSync(path.join(dir, 'cert.pem')), key: fs.readFileSync(path.join(dir, 'key.pem')) },
    (req, res) => {
      let body = '';
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => {
        const m = /^\/v1\/apps\/([^/]+)\/secrets$/.exec(req.url);
        res.setHeader('Content-Type', 'application/json');
        if (req.headers.authorization !== 'Bearer ' + fly.token) { res.writeHead(401); res.end('{"error":"unauthorized"}'); return; }
        if (!m || req.method !== 'POST') { res.writeHead(404); res.end('{"error":"not found"}'); return; }
        const app = fly.apps.get(m[1]) || new Map();
        for (const [name, value] of Object.entries(JSON.parse(body).values || {})) {
          if (value === null) app.delete(name); else app.set(name, value);
        }
        fly.apps.set(m[1], app);
        res.writeHead(200);
        res.end('{}');
      });
    });
  return new Promise((resolve) => fly.server.listen(0, '127.0.0.1', () => { fly.port = fly.server.address().port; resolve(); }));
}

async function startServer() {
  const init = spawnSync(exe, ['init', '--dir', path.join(dir, 'v')], { env: cleanEnv(), encoding: 'utf8' });
  assert.equal(init.status, 0, init.stderr);
  admin = JSON.parse(fs.readFileSync(path.join(dir, 'v', 'admin.cred'), 'utf8'));
  port = await freePort();
  origin = 'https://127.0.0.1:' + port;
  const flags = ['server', '--db', path.join(dir, 'v', 'vault.db'), '--unseal-key-file', path.join(dir, 'v', 'unseal.key'),
    '--listen', '127.0.0.1:' + port, '--tls-cert', path.join(dir, 'cert.pem'), '--tls-key', path.join(dir, 'key.pem')];
  // Syncs reach the stand-in when this server knows where the platforms are.
  const help = spawnSync(exe, ['server', '-h'], { env: cleanEnv(), encoding: 'utf8' });
  if ((help.stdout + help.stderr).includes('fly-api')) {
    await startFlyStandIn();
    flags.push('--fly-api', 'https://127.0.0.1:' + fly.port, '--outbound-cacert', path.join(dir, 'cert.pem'));
  }
  server = spawn(exe, flags, { env: cleanEnv(), stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start within 60 s:\n' + log)), 60000);
    server.stderr.on('data', (chunk) => {
      log += chunk;
      if (log.includes('listening on')) { clearTimeout(timer); resolve(); }
    });
    server.once('exit', (code) => { clearTimeout(timer); reject(new Error('server exited ' + code + ':\n' + log)); });
  });
}

before(async () => {
  makeCertificate();
  await startServer();
  const home = path.join(dir, 'home');
  fs.mkdirSync(home, { recursive: true });
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', '--disable-dev-shm-usage', '--ignore-certificate-errors-spki-list=' + spkiHash,
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromiumLib.launch({
    executablePath: chromiumPath, headless: true, args,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache') },
  });
  fs.mkdirSync(shots, { recursive: true });
  // The first administrator's browser sets up what the tests need.
  adminSession = await signedIn(admin.client_id, admin.client_secret);
  await call(adminSession.page, 'POST', '/v1/projects', { name: 'app', environments: ['dev', 'prod'] });
  await adminSession.page.reload();
  await adminSession.page.getByRole('tab', { name: 'Secrets' }).waitFor();
});

after(async () => {
  await Promise.allSettled(recorded);
  if (browser) await browser.close();
  if (server) {
    server.kill('SIGTERM');
    await new Promise((resolve) => { if (server.exitCode !== null) resolve(); else server.once('exit', resolve); });
  }
  if (fly.server) fly.server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// ---- helpers ----

let adminSession;
const recorded = [];  // the answers being kept, awaited before the browser closes

// One answer from this server, with its body as the page got it; without
// one (its status is still checked) for a redirect, or when the body is not
// there within a few seconds (a page that went away never gives it).
async function keepAnswer(response) {
  if (!response.url().startsWith(origin + '/')) return;
  const url = new URL(response.url());
  let body = '';
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 5000); });
  try { body = await Promise.race([response.text(), late]); } catch { body = ''; }
  clearTimeout(timer);
  recordAnswer({
    test: 'browser', method: response.request().method(), target: url.pathname + url.search,
    status: response.status(), contentType: response.headers()['content-type'] || '', body: body ?? '',
    requestBody: response.request().postData() || '',
  });
}

// A new browser context with its own listeners; `colorScheme` and the size
// are those of a person's screen.
async function newPage(options) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...(options || {}) });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await context.exposeBinding('reportViolation', (_source, text) => violations.push('CSP: ' + text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => window.reportViolation(e.violatedDirective + ' ' + e.blockedURI));
  });
  if (recording) context.on('response', (response) => recorded.push(keepAnswer(response)));
  const page = await context.newPage();
  page.on('pageerror', (err) => violations.push('page error: ' + err.message));
  page.on('console', (msg) => {
    // The browser logs every answer outside 2xx; the tests cause many on purpose.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) violations.push('console: ' + msg.text());
  });
  page.dialogs = [];
  page.answer = [];
  page.on('dialog', async (dialog) => {
    page.dialogs.push(dialog.message());
    if (page.answer.length && page.answer.shift()) await dialog.accept();
    else await dialog.dismiss();
  });
  return { context, page };
}

async function signIn(page, id, secret) {
  await page.getByLabel('Client ID').fill(id);
  await page.getByLabel('Client secret').fill(secret);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

async function signedIn(id, secret, options) {
  const session = await newPage(options);
  await session.page.goto(origin + '/');
  await signIn(session.page, id, secret);
  await session.page.getByRole('button', { name: 'Sign out' }).waitFor();
  return session;
}

// An API call from inside a signed-in page, as the application makes it.
async function call(page, method, route, body) {
  const r = await page.evaluate(async ([m, p, b]) => {
    const init = { method: m, headers: { 'X-Cindervale-Request': '1' } };
    if (b !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(b); }
    const res = await fetch(p, init);
    const text = await res.text();
    return { status: res.status, type: res.headers.get('content-type') || '', text };
  }, [method, route, body]);
  if (r.status < 200 || r.status > 299) throw new Error(method + ' ' + route + ': ' + r.status + ' ' + r.text);
  return r.text ? JSON.parse(r.text) : null;
}

// Whether this server lacks a route: unknown GET paths fall to the page's
// plain 404, unknown paths of other methods answer 405.
async function missing(method, route) {
  const r = await adminSession.page.evaluate(async ([m, p]) => {
    const res = await fetch(p, { method: m, headers: { 'X-Cindervale-Request': '1', 'Content-Type': 'application/json' }, body: m === 'GET' ? undefined : '{}' });
    return { status: res.status, type: res.headers.get('content-type') || '' };
  }, [method, route]);
  return (r.status === 404 && !r.type.includes('json')) || r.status === 405;
}

async function skipUnless(t, routes) {
  for (const [method, route] of routes) {
    if (await missing(method, route)) {
      t.skip('this server has no ' + method + ' ' + route + ' yet');
      return true;
    }
  }
  return false;
}

let identityCount = 0;
// A new identity with a role and a credential; returns its sign-in values.
async function newIdentity(name, role, kind) {
  const page = adminSession.page;
  await call(page, 'POST', '/v1/identities', { name, kind: kind || 'user' });
  if (role) await call(page, 'POST', '/v1/bindings', { identity: name, role, ttl: '' });
  const cred = await call(page, 'POST', '/v1/identities/' + name + '/credentials', {});
  identityCount++;
  return { id: cred.client_id, secret: cred.client_secret, name };
}

async function tab(page, name) {
  await page.getByRole('tab', { name }).click();
  await page.waitForFunction(() => !document.querySelector('#view > p.muted')
    || document.querySelector('#view > p.muted').textContent !== 'Loading…');
}

async function goPath(page, p) {
  await tab(page, 'Secrets');
  await page.getByLabel('Path').fill(p);
  await page.getByRole('button', { name: 'Go', exact: true }).click();
  await page.locator('#view h2').waitFor();
}

async function chooseEnv(page, env) {
  await page.getByLabel('Environment').selectOption(env);
  await page.locator('#view .card').first().waitFor();
}

function row(page, text) {
  return page.locator('tbody tr:not(.detail)', { hasText: text });
}

async function addSecret(page, name, value) {
  await page.getByRole('button', { name: 'Add secret' }).click();
  await page.getByLabel('Name', { exact: true }).fill(name);
  await page.getByLabel('Value').fill(value);
  await page.locator('form.form').getByRole('button', { name: 'Add secret' }).click();
}

async function sessionCookieVisible(page) {
  return page.evaluate(() => document.cookie.includes('cindervale_session'));
}

// ---- serving ----

test('the page arrives over X25519MLKEM768 with the security headers, compressed, and reloads as 304s', async () => {
  const { context, page } = await newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  // What the server sent, as the browser's network layer saw it on the wire.
  const seen = [], urls = new Map(), wire = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.responseReceivedExtraInfo', (e) => wire.set(e.requestId, e.statusCode));
  cdp.on('Network.responseReceived', (e) => seen.push({ id: e.requestId, url: e.response.url, status: e.response.status,
    group: e.response.securityDetails && e.response.securityDetails.keyExchangeGroup, headers: e.response.headers }));
  const res = await page.goto(origin + '/');
  await page.getByLabel('Client ID').waitFor();
  const headers = res.headers();
  assert.equal(headers['content-security-policy'], "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  assert.equal(headers['x-frame-options'], 'DENY');
  assert.equal(headers['strict-transport-security'], 'max-age=31536000');
  const first = seen.filter((s) => /\/(app\.js|style\.css)?$/.test(new URL(s.url).pathname));
  assert.equal(first.length, 3, JSON.stringify(seen.map((s) => s.url)));
  for (const s of first) {
    assert.equal(s.group, 'X25519MLKEM768', s.url);
    const enc = Object.entries(s.headers).find(([k]) => k.toLowerCase() === 'content-encoding');
    assert.equal(enc && enc[1], 'gzip', s.url);
  }
  seen.length = 0;
  await page.goto(origin + '/');
  await page.getByLabel('Client ID').waitFor();
  const again = seen.filter((s) => /\/(app\.js|style\.css)?$/.test(new URL(s.url).pathname));
  await page.waitForTimeout(200);
  const statuses = again.map((s) => wire.get(s.id));
  assert.deepEqual(statuses, [304, 304, 304], JSON.stringify(again.map((s) => [s.url, wire.get(s.id)])));

  const icon = await page.goto(origin + '/favicon.ico');
  assert.equal(icon.status(), 404);
  assert.equal(icon.headers()['content-security-policy'].startsWith("default-src 'none'"), true);
  assert.equal(icon.headers()['x-content-type-options'], 'nosniff');
  const old = await page.goto(origin + '/index.html');
  assert.equal(new URL(old.url()).pathname, '/');
  await context.close();
});

// ---- sign-in ----

test('sign in with a client credential, a refused secret, sign out', async () => {
  const { context, page } = await newPage();
  await page.goto(origin + '/');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'client-id');
  assert.equal(await page.getByLabel('Client secret').getAttribute('type'), 'password');
  assert.equal(await page.getByLabel('Client ID').getAttribute('autocomplete'), 'off');
  await signIn(page, admin.client_id, 'cvs_wrong');
  assert.equal(await page.getByRole('alert').textContent(), 'Sign-in failed: check the client ID and the client secret. ' +
    'A credential that has expired or been revoked no longer works; ask an administrator for a new one.');
  assert.equal(await page.getByLabel('Client secret').inputValue(), '');
  await signIn(page, '  ' + admin.client_id + '  ', admin.client_secret);
  await page.getByText('Signed in as').waitFor();
  assert.equal(await page.locator('.who strong').textContent(), 'admin');
  assert.equal(await sessionCookieVisible(page), false);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByText('You are signed out.').waitFor();
  await page.reload();
  await page.getByLabel('Client ID').waitFor();  // the cookie is gone too
  await context.close();
});

test('a session that ends mid-way returns to sign-in and the revealed value is gone', async () => {
  const carol = await newIdentity('carol', 'admin');
  await call(adminSession.page, 'PUT', '/v1/projects/app/envs/dev/secrets/CAROL_SEES', { value: 'carol-only-value' });
  const { context, page } = await signedIn(carol.id, carol.secret);
  await row(page, 'CAROL_SEES').getByRole('button', { name: 'Show' }).click();
  await page.getByText('carol-only-value').waitFor();
  await call(adminSession.page, 'POST', '/v1/identities/carol/disable');
  await row(page, 'CAROL_SEES').getByRole('button', { name: 'History' }).click();
  await page.getByText('Your session has ended. Sign in again.').waitFor();
  assert.equal(await page.evaluate(() => document.body.textContent.includes('carol-only-value')), false);
  await call(adminSession.page, 'POST', '/v1/identities/carol/enable');
  await context.close();
});

// ---- Secrets ----

test('secrets: add, show, copy, hide, edit, history, delete', async () => {
  const { page } = adminSession;
  await goPath(page, '/web/main');
  await page.getByText('No secrets at this path.').waitFor();
  await addSecret(page, 'API_KEY', 'first-value');
  await row(page, 'API_KEY').waitFor();
  assert.equal(await row(page, 'API_KEY').locator('td').nth(1).textContent(), 'v1');
  assert.equal(await page.evaluate(() => document.body.textContent.includes('first-value')), false, 'a value drawn before it was asked for');

  await row(page, 'API_KEY').getByRole('button', { name: 'Show' }).click();
  await page.locator('pre.value', { hasText: 'first-value' }).waitFor();
  await page.getByRole('button', { name: 'Copy' }).click();
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'first-value');
  await row(page, 'API_KEY').getByRole('button', { name: 'Hide' }).click();
  assert.equal(await page.locator('pre.value').count(), 0);

  await row(page, 'API_KEY').getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Name', { exact: true }).getAttribute('readonly'), '');
  await page.getByLabel('Value').fill('second-value');
  await page.getByRole('button', { name: 'Save new version' }).click();
  await row(page, 'API_KEY').locator('td', { hasText: 'v2' }).waitFor();

  await row(page, 'API_KEY').getByRole('button', { name: 'Show' }).click();
  await page.locator('pre.value', { hasText: 'second-value' }).waitFor();
  await row(page, 'API_KEY').getByRole('button', { name: 'History' }).click();
  await page.locator('tr.detail tbody tr').nth(1).waitFor();
  assert.equal(await page.locator('pre.value').count(), 0, 'history hides a shown value');
  assert.deepEqual(await page.locator('tr.detail tbody tr td:first-child').allTextContents(), ['v2', 'v1']);

  page.answer.push(false);
  await row(page, 'API_KEY').getByRole('button', { name: 'Delete' }).click();
  assert.equal(page.dialogs.at(-1), 'Delete API_KEY? Its history is kept and it can be restored.');
  await page.waitForTimeout(200);
  assert.equal(await row(page, 'API_KEY').count(), 1, 'declining deleted the secret');
  page.answer.push(true);
  await row(page, 'API_KEY').getByRole('button', { name: 'Delete' }).click();
  await page.getByText('No secrets at this path.').waitFor();
});

test('secrets: the history draws a timeline of the versions in order, deletions marked', async () => {
  const { page } = adminSession;
  const url = '/v1/projects/app/envs/dev/secrets/TIMED?path=/web/timeline';
  await call(page, 'PUT', url, { value: 'one' });
  await call(page, 'PUT', url, { value: 'two' });
  await call(page, 'DELETE', url);
  await call(page, 'PUT', url, { value: 'four' });
  await goPath(page, '/web/timeline');
  await row(page, 'TIMED').getByRole('button', { name: 'History' }).click();
  const timeline = page.getByRole('img', { name: /^Timeline of TIMED: 4 versions, from .+ to now; deleted at v3\.$/ });
  await timeline.waitFor();
  const marks = await timeline.evaluate((svg) => [...svg.querySelectorAll('.mark')].map((m) => ({
    version: m.dataset.version, state: m.dataset.state, x: m.querySelector('circle, path').getBBox().x,
    label: (m.querySelector('text') || {}).textContent,
  })));
  assert.deepEqual(marks.map((m) => [m.version, m.state]), [['1', 'set'], ['2', 'set'], ['3', 'deleted'], ['4', 'set']]);
  assert.ok(marks.every((m, i) => i === 0 || m.x > marks[i - 1].x), 'in order along the line: ' + JSON.stringify(marks));
  assert.equal(marks.at(-1).label, 'v4');
  // The secret is gone from its deletion to the next version.
  assert.deepEqual(await timeline.locator('.stretch').evaluateAll((ls) => ls.map((l) => l.getAttribute('class'))),
    ['stretch live', 'stretch live', 'stretch gone', 'stretch live']);
  const shapes = await timeline.evaluate((svg) => ['.mark.set circle', '.mark.deleted path'].map((q) => getComputedStyle(svg.querySelector(q)).stroke));
  assert.notEqual(shapes[0], shapes[1], 'a deletion is drawn apart');
  assert.deepEqual(await page.locator('tr.detail tbody tr td:first-child').allTextContents(), ['v4', 'v3', 'v2', 'v1']);
});

test('markup in names and values is shown as text and runs nothing', async () => {
  const { page } = adminSession;
  await page.evaluate(() => { window.__ran = 0; });
  await goPath(page, '/web/xss');
  const payloads = ['<img src=x onerror="window.__ran=1">', '"><script>window.__ran=2</script>'];
  for (const [i, value] of payloads.entries()) {
    await addSecret(page, 'MARKUP_' + i, value);
    await row(page, 'MARKUP_' + i).getByRole('button', { name: 'Show' }).click();
    assert.equal(await page.locator('pre.value').first().textContent(), value);
    await row(page, 'MARKUP_' + i).getByRole('button', { name: 'Hide' }).click();
  }
  // A name with markup is refused by the server; its error is text as well.
  await addSecret(page, payloads[0], 'x');
  await page.getByRole('alert').first().waitFor();
  assert.equal(await page.locator('#view img, #view script').count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), 0);
  await page.getByRole('button', { name: 'Cancel' }).click();
});

test('secrets: the folders of the environment are listed beside the path, each as far as one may list it', async () => {
  const { page } = adminSession;
  for (const [folder, name] of [['/tree/a', 'ONE'], ['/tree/b', 'TWO'], ['/tree/b', 'THREE']]) {
    await call(page, 'PUT', '/v1/projects/app/envs/dev/secrets/' + name + '?path=' + folder, { value: 'v' });
  }
  const folders = (p) => p.getByRole('navigation', { name: 'Folders' });
  await goPath(page, '/');
  await folders(page).getByRole('button', { name: '/tree/a (1)' }).waitFor();
  await folders(page).getByRole('button', { name: '/tree/b (2)' }).click();
  await row(page, 'THREE').waitFor();
  assert.equal(await page.getByLabel('Path').inputValue(), '/tree/b');
  assert.deepEqual(await page.locator('tbody tr:not(.detail) td:first-child').allTextContents(), ['THREE', 'TWO']);
  assert.equal(await folders(page).locator('[aria-current="true"]').textContent(), '/tree/b (2)');

  // Someone who may list only /tree/a is refused at / but sees where to go.
  await call(page, 'PUT', '/v1/roles/tree-a-lister',
    { rules: [{ actions: ['project:read'], projects: ['app'] },
      { actions: ['secrets:list'], projects: ['app'], envs: ['dev'], paths: ['/tree/a'] }] });
  const frank = await newIdentity('frank', 'tree-a-lister');
  const { context, page: theirs } = await signedIn(frank.id, frank.secret);
  await theirs.getByRole('alert').filter({ hasText: 'permission denied' }).waitFor();
  assert.deepEqual(await folders(theirs).getByRole('button').allTextContents(), ['/tree/a (1)']);
  await folders(theirs).getByRole('button', { name: '/tree/a (1)' }).click();
  await row(theirs, 'ONE').waitFor();
  await context.close();
  await goPath(page, '/');
});

// ---- Change requests ----

test('change requests: a guarded write opens a request, another identity approves it', async () => {
  const { page } = adminSession;
  await call(page, 'PUT', '/v1/projects/app/envs/prod/policy', { path_pattern: '/guarded/*', required_approvals: 1 });
  await chooseEnv(page, 'prod');
  await goPath(page, '/guarded/db');

  page.answer.push(false);
  await addSecret(page, 'DECLINED', 'v');
  await page.waitForFunction(() => document.querySelector('form.form button[type=submit]') && !document.querySelector('form.form button[type=submit]').disabled);
  assert.equal(page.dialogs.at(-1), 'This location requires approval. Open a change request for someone else to approve?');
  await page.getByRole('button', { name: 'Cancel' }).click();

  page.answer.push(true);
  await addSecret(page, 'GUARDED', 'approved-value');
  await page.getByRole('tab', { name: 'Change requests', selected: true }).waitFor();
  const request = page.locator('.card.change', { hasText: '/guarded/db/GUARDED' });
  await request.waitFor();
  assert.equal(await page.locator('.card.change', { hasText: 'DECLINED' }).count(), 0, 'declining opened a request');
  await page.getByText('/guarded/* 1 approval(s) required').waitFor();
  assert.equal(await request.getByRole('button', { name: 'Approve' }).count(), 0, 'the author may approve');
  await request.getByText('You opened this, so someone else must approve it.').waitFor();

  const bob = await newIdentity('bob', 'admin');
  const second = await signedIn(bob.id, bob.secret);
  await chooseEnv(second.page, 'prod');
  await tab(second.page, 'Change requests');
  const theirs = second.page.locator('.card.change', { hasText: '/guarded/db/GUARDED' });
  second.page.answer.push(false);
  await theirs.getByRole('button', { name: 'Reject' }).click();
  assert.equal(second.page.dialogs.at(-1), 'Reject this change request?');
  await theirs.getByRole('button', { name: 'Approve' }).click();
  await second.page.locator('.card.change', { hasText: '/guarded/db/GUARDED' }).locator('.tag.good', { hasText: 'applied' }).waitFor();
  await second.page.getByText('Approved by bob').waitFor();
  await second.context.close();

  const secret = await call(page, 'GET', '/v1/projects/app/envs/prod/secrets/GUARDED?path=/guarded/db');
  assert.equal(secret.value, 'approved-value');
  await chooseEnv(page, 'dev');
});

// ---- Automation ----

test('automation: schedule and run a rotation', async (t) => {
  if (await skipUnless(t, [['GET', '/v1/projects/app/rotations']])) return;
  const { page } = adminSession;
  await goPath(page, '/');
  await addSecret(page, 'ROTATED', 'before-rotation');
  await row(page, 'ROTATED').waitFor();
  await tab(page, 'Automation');
  const form = page.locator('.subform', { hasText: 'Rotate a secret at /' });
  await form.getByLabel('Secret name').fill('ROTATED');
  assert.equal(await form.getByLabel('Admin connection secret').isVisible(), false, 'admin secret shown for random');
  await form.getByRole('button', { name: 'Schedule rotation' }).click();
  const r = row(page, '/ROTATED');
  await r.getByText('every 720h0m0s').waitFor();
  page.answer.push(false);
  await r.getByRole('button', { name: 'Rotate now' }).click();
  assert.equal(page.dialogs.at(-1), 'Rotate ROTATED now? Anything still using the old value will need the new one.');
  assert.equal((await call(page, 'GET', '/v1/projects/app/envs/dev/secrets/ROTATED')).value, 'before-rotation');
  page.answer.push(true);
  await r.getByRole('button', { name: 'Rotate now' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('tbody tr')].some((tr) => tr.textContent.includes('/ROTATED') && !tr.textContent.includes('never')));
  assert.notEqual((await call(page, 'GET', '/v1/projects/app/envs/dev/secrets/ROTATED')).value, 'before-rotation');
  page.answer.push(true);
  await row(page, '/ROTATED').getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No rotations in this environment.').waitFor();
});

test('automation: define dynamic credentials and get a lease', async (t) => {
  if (await skipUnless(t, [['GET', '/v1/projects/app/dynamic']])) return;
  const dsn = process.env.CINDERVALE_TEST_PG_DSN;
  if (!dsn) { t.skip('CINDERVALE_TEST_PG_DSN is not set (make test starts a PostgreSQL server)'); return; }
  const { page } = adminSession;
  // The test server speaks no TLS; admin URLs ask for it unless told otherwise.
  const adminURL = dsn + (dsn.includes('?') ? '&' : '?') + 'sslmode=disable';
  await call(page, 'PUT', '/v1/projects/app/envs/dev/secrets/PG_ADMIN', { value: adminURL });
  await goPath(page, '/');
  await tab(page, 'Automation');
  const form = page.locator('.subform', { hasText: 'Define dynamic credentials' });
  await form.getByLabel('Name', { exact: true }).fill('reader');
  await form.getByLabel('Admin connection secret').fill('PG_ADMIN');
  await form.getByLabel('Default lifetime').fill('10m');
  await form.getByLabel('Grants, one statement per line').fill('GRANT USAGE ON SCHEMA public TO {{name}}\n\n');
  await form.getByRole('button', { name: 'Save dynamic credentials' }).click();
  const r = row(page, 'reader');
  await r.getByText('10m (max 24h)').waitFor();
  page.answer.push(false);
  await r.getByRole('button', { name: 'Get credentials' }).click();
  assert.equal(page.dialogs.at(-1), 'Create a database user for yourself from reader?');
  page.answer.push(true);
  await r.getByRole('button', { name: 'Get credentials' }).click();
  await page.getByText('This password is not stored and will not be shown again.').waitFor();
  const password = await page.locator('.notice pre.value').textContent();
  assert.ok(password.length >= 16);
  await tab(page, 'Automation');
  assert.equal(await page.evaluate((p) => document.body.textContent.includes(p), password), false, 'the password outlived a redraw');
  const lease = page.locator('tbody tr', { hasText: 'reader' }).filter({ has: page.getByRole('button', { name: 'Revoke' }) });
  await lease.waitFor();
  page.answer.push(true);
  await lease.getByRole('button', { name: 'Revoke' }).click();
  await page.getByText('No users issued.').waitFor();
  page.answer.push(true);
  await row(page, 'reader').getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No dynamic credentials in this environment.').waitFor();
});

test('automation: add, run and remove a sync', async (t) => {
  if (await skipUnless(t, [['GET', '/v1/projects/app/syncs']])) return;
  if (!fly.server) { t.skip('this server has no --fly-api setting to reach the stand-in'); return; }
  const { page } = adminSession;
  for (const [name, value] of [['FLY_TOKEN', fly.token], ['DATABASE_URL', 'postgres://db/app'], ['MODE', 'production']]) {
    await call(page, 'PUT', '/v1/projects/app/envs/dev/secrets/' + name + '?path=/web/sync', { value });
  }
  await goPath(page, '/web/sync');
  await tab(page, 'Automation');
  const form = page.locator('.subform', { hasText: 'Sync the secrets at /web/sync' });
  // The card loads on its own after the tab is drawn: wait for it.
  await form.getByLabel('Repository').waitFor({ state: 'visible' });
  await form.getByLabel('Destination').selectOption('fly');
  await form.getByLabel('Repository').waitFor({ state: 'hidden' });
  await form.getByLabel('Secret holding the platform token').fill('FLY_TOKEN');
  await form.getByLabel('Names not to push (comma-separated)').fill('FLY_TOKEN, ');
  await form.getByLabel('Fly app').fill('web-app');
  await form.getByRole('button', { name: 'Add sync' }).click();
  const r = row(page, 'Fly web-app');
  await r.getByText('never').waitFor();
  page.answer.push(false);
  await r.getByRole('button', { name: 'Run now' }).click();
  assert.equal(page.dialogs.at(-1), 'Push the secrets at /web/sync to Fly web-app now?');
  assert.equal(fly.apps.has('web-app'), false, 'declining pushed');
  page.answer.push(true);
  await r.getByRole('button', { name: 'Run now' }).click();
  await page.getByText('Pushed to Fly web-app: set 2, deleted 0.').waitFor({ timeout: 60000 });
  assert.deepEqual(Object.fromEntries(fly.apps.get('web-app')), { DATABASE_URL: 'postgres://db/app', MODE: 'production' });
  page.answer.push(false);
  await r.getByRole('button', { name: 'Remove' }).click();
  assert.equal(page.dialogs.at(-1), 'Stop syncing to Fly web-app? Secrets already there are left in place.');
  page.answer.push(true);
  await row(page, 'Fly web-app').getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No syncs in this environment.').waitFor();
});

// ---- Access ----

test('access: disable and enable an identity, grant and remove a role', async () => {
  const { page } = adminSession;
  await newIdentity('dave', '');
  await tab(page, 'Access');
  const ident = () => page.locator('.card', { hasText: 'Identities' }).locator('tbody tr', { hasText: 'dave' });
  page.answer.push(false);
  await ident().getByRole('button', { name: 'Disable' }).click();
  assert.equal(page.dialogs.at(-1), 'Disable dave? Its sessions stop working at once.');
  assert.equal(await ident().locator('.tag').textContent(), 'active');
  page.answer.push(true);
  await ident().getByRole('button', { name: 'Disable' }).click();
  await ident().locator('.tag.bad', { hasText: 'disabled' }).waitFor();
  await ident().getByRole('button', { name: 'Enable' }).click();
  await ident().locator('.tag.good', { hasText: 'active' }).waitFor();

  await page.getByLabel('Identity').selectOption('dave');
  await page.getByLabel('Role', { exact: true }).selectOption('viewer');
  await page.getByLabel('For (blank = permanent)').fill('2h');
  await page.getByRole('button', { name: 'Grant', exact: true }).click();
  const grant = () => page.locator('.card', { hasText: 'Role grants' }).locator('tbody tr', { hasText: 'dave' });
  await grant().getByText('until ').waitFor();
  page.answer.push(false);
  await grant().getByRole('button', { name: 'Remove' }).click();
  assert.equal(page.dialogs.at(-1), 'Remove viewer from dave?');
  assert.equal(await grant().count(), 1);
  page.answer.push(true);
  await grant().getByRole('button', { name: 'Remove' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('tbody tr')].some((tr) => tr.textContent.includes('dave') && tr.textContent.includes('viewer')));
});

test('access: an identity\'s credentials with their last use, never a secret, and revoked from the tab', async (t) => {
  if (await skipUnless(t, [['GET', '/v1/identities/admin/credentials']])) return;
  const { page } = adminSession;
  const gwen = await newIdentity('gwen', 'viewer');
  const spare = await call(page, 'POST', '/v1/identities/gwen/credentials', { lifetime: '720h' });
  const used = await signedIn(gwen.id, gwen.secret);  // a login with the first credential
  await used.context.close();
  await tab(page, 'Access');
  const ident = page.locator('.card', { hasText: 'Identities' }).locator('tbody tr:not(.detail)', { hasText: 'gwen' }).first();
  await ident.getByRole('button', { name: 'Credentials' }).click();
  const creds = page.getByRole('region', { name: 'Credentials of gwen' });
  const cells = (id) => creds.locator('tbody tr', { hasText: id }).locator('td');
  await cells(spare.client_id).first().waitFor();
  // Columns: credential, created, expires, last used, status.
  assert.equal(await cells(gwen.id).nth(2).textContent(), 'never');
  assert.notEqual(await cells(gwen.id).nth(3).textContent(), '');
  assert.notEqual(await cells(spare.client_id).nth(2).textContent(), 'never');
  assert.equal(await cells(spare.client_id).nth(3).textContent(), '');
  assert.equal(await cells(spare.client_id).nth(4).textContent(), 'active');
  const shown = await page.evaluate(() => document.body.textContent);
  for (const secret of [gwen.secret, spare.client_secret]) assert.equal(shown.includes(secret), false);

  page.answer.push(true);
  await cells(spare.client_id).getByRole('button', { name: 'Revoke' }).click();
  assert.equal(page.dialogs.at(-1), 'Revoke ' + spare.client_id + ' of gwen? Its sessions end at once.');
  await creds.locator('tbody tr', { hasText: spare.client_id }).locator('.tag.bad', { hasText: 'revoked' }).waitFor();
  assert.equal(await cells(spare.client_id).getByRole('button', { name: 'Revoke' }).count(), 0);
  assert.equal(await cells(gwen.id).nth(4).textContent(), 'active');
  await ident.getByRole('button', { name: 'Hide credentials' }).click();
  assert.equal(await creds.count(), 0);
});

test('access: the grant form starts with nothing chosen', async () => {
  const { page } = adminSession;
  await tab(page, 'Access');
  const grant = page.locator('.subform', { hasText: 'Grant a role' });
  assert.equal(await grant.getByLabel('Identity').inputValue(), '');
  assert.equal(await grant.getByLabel('Role', { exact: true }).inputValue(), '');
  const bindings = (await call(page, 'GET', '/v1/bindings')).length;
  await grant.getByRole('button', { name: 'Grant', exact: true }).click();
  await grant.getByRole('alert').filter({ hasText: 'Choose an identity and a role.' }).waitFor();
  await grant.getByLabel('Identity').selectOption('admin');
  await grant.getByRole('button', { name: 'Grant', exact: true }).click();
  await grant.getByRole('alert').filter({ hasText: 'Choose an identity and a role.' }).waitFor();
  assert.equal((await call(page, 'GET', '/v1/bindings')).length, bindings);
});

// ---- Sign-in settings ----

test('sign-in: add and remove a CI trust', async (t) => {
  if (await skipUnless(t, [['GET', '/v1/trusts']])) return;
  const { page } = adminSession;
  await call(page, 'POST', '/v1/identities', { name: 'deployer', kind: 'machine' });
  await tab(page, 'Sign-in');
  const c = page.locator('.card', { hasText: 'Sign-in for CI jobs' });
  await c.getByLabel('Machine identity').selectOption('deployer');
  assert.equal(await c.getByLabel('Issuer').inputValue(), 'https://token.actions.githubusercontent.com');
  await c.getByLabel('Audience').fill('cindervale');
  await c.getByLabel('Session lifetime').fill('10m');
  await c.getByLabel('Required claims, one name=pattern per line').fill('repository=acme/web\nno-equals-sign');
  await c.getByRole('button', { name: 'Add trust' }).click();
  await c.getByText('Each claim line must look like name=pattern.').waitFor();
  await c.getByLabel('Required claims, one name=pattern per line').fill(' repository = acme/web \nref=refs/heads/*');
  await c.getByRole('button', { name: 'Add trust' }).click();
  const r = page.locator('.card', { hasText: 'Sign-in for CI jobs' }).locator('tbody tr', { hasText: 'deployer' });
  await r.getByText('repository=acme/web').waitFor();
  page.answer.push(false);
  await r.getByRole('button', { name: 'Remove' }).click();
  assert.equal(page.dialogs.at(-1), 'Remove this trust? Sessions it granted to deployer end at once.');
  page.answer.push(true);
  await r.getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No CI trusts.').waitFor();
});

test('sign-in: configure and turn off single sign-on', async (t) => {
  if (await skipUnless(t, [['GET', '/v1/sso/enabled'], ['PUT', '/v1/sso']])) return;
  const { page } = adminSession;
  await tab(page, 'Sign-in');
  const c = page.locator('.card', { hasText: 'Single sign-on for people' });
  await c.locator('.tag', { hasText: 'off' }).waitFor();
  await c.getByLabel('Issuer').fill('https://login.example.com');
  await c.getByLabel('Client ID').fill('cindervale-web');
  await c.getByLabel('Client secret').fill('sso-client-secret');
  assert.equal(await c.getByLabel("This server's public address").inputValue(), origin);
  await c.getByText(origin + '/v1/sso/callback').waitFor();
  await c.getByLabel('Allowed e-mail domains (comma-separated)').fill('example.com, , Example.org ');
  await c.getByLabel('Create an identity for a new person on first sign-in').check();
  await c.getByLabel('Role for new people').selectOption('viewer');
  await c.getByRole('button', { name: 'Turn on single sign-on' }).click();
  const on = page.locator('.card', { hasText: 'Single sign-on for people' });
  await on.locator('.tag', { hasText: 'on' }).waitFor();
  assert.equal(await on.getByLabel('Client secret').inputValue(), '');
  assert.equal(await on.getByLabel('Client secret').getAttribute('placeholder'), 'leave blank to keep the stored one');

  const { context, page: visitor } = await newPage();
  await visitor.goto(origin + '/');
  await visitor.getByRole('link', { name: 'Sign in with single sign-on' }).waitFor();
  await visitor.getByText('or use a client credential').waitFor();
  await context.close();

  page.answer.push(false);
  await on.getByRole('button', { name: 'Turn off' }).click();
  assert.equal(page.dialogs.at(-1), 'Turn off single sign-on? People signed in stay signed in until their sessions end.');
  page.answer.push(true);
  await on.getByRole('button', { name: 'Turn off' }).click();
  await page.locator('.card', { hasText: 'Single sign-on for people' }).locator('.tag', { hasText: 'off' }).waitFor();
});

test('sign-in: create a provisioning token and turn provisioning off', async (t) => {
  if (await skipUnless(t, [['POST', '/v1/scim/token']])) return;
  const { page } = adminSession;
  await tab(page, 'Sign-in');
  const c = page.locator('.card', { hasText: 'Provisioning from your directory (SCIM)' });
  await c.getByText(origin + '/scim/v2').waitFor();
  page.answer.push(false);
  await c.getByRole('button', { name: 'Create a provisioning token' }).click();
  assert.equal(page.dialogs.at(-1), 'Create a provisioning token? Any earlier token stops working.');
  assert.equal(await c.locator('pre.value').count(), 0);
  page.answer.push(true);
  await c.getByRole('button', { name: 'Create a provisioning token' }).click();
  await c.getByText('Shown once. Paste it into your identity provider now.').waitFor();
  assert.match(await c.locator('pre.value').textContent(), /^cvp_/);
  page.answer.push(true);
  await c.getByRole('button', { name: 'Turn off provisioning' }).click();
  assert.equal(page.dialogs.at(-1), 'Turn off provisioning? Your identity provider will no longer be able to make changes here.');
  await c.getByText('Provisioning is off. People and groups already created are unchanged.').waitFor();
  assert.equal(await c.locator('pre.value').count(), 0);
});

// ---- Audit log ----

test('audit log: newest first, and verified', async () => {
  const { page } = adminSession;
  await tab(page, 'Audit log');
  const seqs = (await page.getByRole('table', { name: 'Audit entries' }).locator('tbody tr td:first-child').allTextContents()).map(Number);
  assert.ok(seqs.length > 10);
  assert.deepEqual(seqs, [...seqs].sort((a, b) => b - a));
  await page.getByRole('button', { name: 'Verify the whole log' }).click();
  await page.getByText(/^Verified: \d+ entries, hash chain intact, signed checkpoints: \d+\.$/).waitFor();
});

// The bars of the chart named `name`, lane by lane: {ok, denied, error}, each
// a list of [count, drawn height] per bucket, oldest first.
async function chartBars(page, name) {
  return page.getByRole('img', { name }).evaluate((chart) => Object.fromEntries(['ok', 'denied', 'error'].map((lane) =>
    [lane, [...chart.querySelectorAll('.lane.' + lane + ' .bar')].map((bar) => [Number(bar.dataset.count), Number(bar.getAttribute('height'))])])));
}

test('audit log: a burst of refusals stands out in the activity chart, in both palettes', async () => {
  const hal = await newIdentity('hal', '');
  const { context: hals, page: halPage } = await signedIn(hal.id, hal.secret);
  const refused = await halPage.evaluate(async () => {
    const statuses = [];
    for (let i = 0; i < 30; i++) statuses.push((await fetch('/v1/audit', { headers: { 'X-Cindervale-Request': '1' } })).status);
    return statuses;
  });
  assert.deepEqual(refused, Array(30).fill(403));
  await hals.close();
  // A few failures beside them, fewer than the refusals.
  const failed = await adminSession.page.evaluate(async () => {
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await fetch('/v1/projects/app/envs/dev/secrets/NO_SUCH_SECRET', { headers: { 'X-Cindervale-Request': '1' } })).status);
    return statuses;
  });
  assert.deepEqual(failed, [404, 404, 404]);

  const fills = {};
  for (const colorScheme of ['light', 'dark']) {
    const { context, page } = await signedIn(admin.client_id, admin.client_secret, { colorScheme });
    await tab(page, 'Audit log');
    const hours = 'Audit entries by outcome, last 24 hours, by hour';
    await page.getByRole('img', { name: hours }).waitFor();
    const bars = await chartBars(page, hours);
    assert.deepEqual(Object.values(bars).map((lane) => lane.length), [24, 24, 24]);
    // The burst is the tallest bar of the refusal lanes, drawn to the full
    // height of its lane; the hours before it (nothing was refused then) have none.
    const burst = bars.denied.reduce((best, bar, i) => (bar[0] > bars.denied[best][0] ? i : best), 0);
    const [count, height] = bars.denied[burst];
    assert.ok(count >= 30, 'denied in the busiest hour: ' + count);
    assert.equal(height, Math.max(...bars.ok.map(([, h]) => h)), 'the full height of a lane');
    for (const [i, [n, h]] of bars.denied.entries()) if (i !== burst) assert.ok(h < height && (n === 0) === (h === 0), JSON.stringify(bars.denied));
    assert.ok(bars.error.some(([n]) => n > 0), 'failures in the chart');
    for (const [n, h] of bars.error) assert.ok(h <= Math.max(2, height * n / count) + 0.01, 'failures share the scale of refusals: ' + JSON.stringify(bars));
    const summary = await page.locator('#activity-hour').textContent();
    assert.match(summary, new RegExp('^In all: \\d+ ok, ' + bars.denied.reduce((s, [n]) => s + n, 0) + ' denied, \\d+ failed\\. Most denied in one hour: ' + count + ', at '));
    // The same count in the table beside the chart.
    await page.getByText('Counts by hour').click();
    const rows = await page.getByRole('table', { name: 'Last 24 hours by hour' }).locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.equal(rows.length, 24);
    assert.equal(rows[burst][2], String(count));
    const days = await chartBars(page, 'Audit entries by outcome, last 30 days, by day');
    assert.equal(days.denied.length, 30);
    assert.ok(Math.max(...days.denied.map(([n]) => n)) >= count, 'the day of the burst: ' + JSON.stringify(days.denied));
    fills[colorScheme] = await page.getByRole('img', { name: hours }).evaluate((chart) => ['ok', 'denied', 'error'].map((lane) =>
      getComputedStyle(chart.querySelector('.lane.' + lane + ' .bar')).fill));
    await context.close();
  }
  for (const scheme of Object.values(fills)) assert.equal(new Set(scheme).size, 3, 'three colours: ' + scheme);
  assert.notDeepEqual(fills.light, fills.dark);
});

// ---- the shell ----

test('the tab bar works with the keyboard alone', async () => {
  const { page } = adminSession;
  await tab(page, 'Secrets');
  await page.getByRole('tab', { name: 'Secrets' }).focus();
  const focused = () => page.evaluate(() => [document.activeElement.textContent, document.activeElement.getAttribute('aria-selected')]);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await focused(), ['Change requests', 'true']);
  await page.keyboard.press('End');
  assert.deepEqual(await focused(), ['Audit log', 'true']);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await focused(), ['Secrets', 'true']);
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await focused(), ['Audit log', 'true']);
  await page.keyboard.press('Home');
  assert.deepEqual(await focused(), ['Secrets', 'true']);
  assert.equal(await page.locator('[role=tab][tabindex="0"]').count(), 1);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'view');
});

// The boxes of the tabs, one text per tab.
async function tabBoxes(page) {
  return page.locator('[role=tab]').evaluateAll((tabs) => tabs.map((t) => {
    const r = t.getBoundingClientRect();
    return `${t.textContent} ${r.left.toFixed(1)}+${r.width.toFixed(1)} ${r.top.toFixed(1)}`;
  }));
}

test('selecting a tab moves no other tab', async () => {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    const { context, page } = await signedIn(admin.client_id, admin.client_secret, { viewport: { width, height } });
    const first = await tabBoxes(page);
    // The bold copy that reserves each tab's width is no part of its name.
    assert.equal(await page.getByRole('tab', { name: 'Change requests', exact: true }).count(), 1);
    for (const name of ['Change requests', 'Audit log', 'Secrets']) {
      await tab(page, name);
      assert.deepEqual(await tabBoxes(page), first, `${width} px, ${name} selected`);
    }
    await context.close();
  }
});

// Every control of the page that a phone would have to scroll sideways to
// reach: outside the viewport, or cut off by a box that scrolls or clips.
function offScreenControls() {
  const out = [];
  for (const node of document.querySelectorAll('button, a, input, select, textarea, [role=tab]')) {
    if (!node.getClientRects().length) continue;
    const r = node.getBoundingClientRect();
    let inside = r.left >= 0 && r.right <= document.documentElement.clientWidth + 0.5;
    for (let box = node.parentElement; inside && box; box = box.parentElement) {
      if (getComputedStyle(box).overflowX === 'visible') continue;
      const b = box.getBoundingClientRect();
      inside = r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
    }
    if (!inside) out.push((node.textContent || node.getAttribute('aria-label') || node.id || node.tagName).trim());
  }
  if (document.documentElement.scrollWidth > document.documentElement.clientWidth) out.push('the page scrolls sideways');
  return out;
}

test('on a phone every tab and every row action is on screen and takes a click', async (t) => {
  if (await skipUnless(t, [['GET', '/v1/projects/app/rotations']])) return;
  const { page: setup } = adminSession;
  for (const name of ['PHONE_A', 'PHONE_B']) {
    await call(setup, 'PUT', '/v1/projects/app/envs/dev/secrets/' + name + '?path=/web/phone', { value: 'v' });
  }
  await call(setup, 'PUT', '/v1/projects/app/envs/dev/secrets/PHONE_A/rotation?path=/web/phone',
    { kind: 'random', every: '720h', config: {} });
  const { context, page } = await signedIn(admin.client_id, admin.client_secret, { viewport: { width: 390, height: 844 } });
  const problems = [];
  for (const view of VIEWS) {
    await tab(page, view);
    await page.waitForFunction(() => !document.querySelector('#view').textContent.includes('Loading…'));
    if (view === 'Secrets') {
      await goPath(page, '/web/phone');
      await row(page, 'PHONE_A').getByRole('button', { name: 'Show' }).click();
      await page.locator('pre.value').waitFor();
      // Stacked into blocks, the rows are still a table's to assistive technology.
      const secrets = page.getByRole('table', { name: 'Secrets' });
      assert.equal(await secrets.getByRole('columnheader', { name: 'Version' }).count(), 1);
      assert.equal(await secrets.getByRole('row').filter({ hasText: 'PHONE_B' }).getByRole('cell', { name: 'v1' }).count(), 1);
    }
    if (view === 'Automation') await row(page, '/PHONE_A').waitFor();
    for (const name of await page.evaluate(offScreenControls)) problems.push(view + ': ' + name);
    const controls = page.locator('[role=tab], #view tbody button');
    for (let i = 0; i < await controls.count(); i++) await controls.nth(i).click({ trial: true, timeout: 2000 });
  }
  await context.close();
  for (const r of await call(setup, 'GET', '/v1/projects/app/rotations')) {
    if (r.name === 'PHONE_A') await call(setup, 'DELETE', '/v1/rotations/' + r.id);
  }
  assert.deepEqual(problems, []);
});

test('the actions of a row stand apart', async () => {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    const { context, page } = await signedIn(admin.client_id, admin.client_secret, { viewport: { width, height } });
    await goPath(page, '/web/xss');
    await row(page, 'MARKUP_0').waitFor();
    // Each pair of neighbours on one line, as "A|B gap".
    const gaps = await page.locator('#view tbody tr:not(.detail)').evaluateAll((rows) => rows.flatMap((tr) => {
      const boxes = [...tr.querySelectorAll('button')].map((b) => [b.textContent, b.getBoundingClientRect()]);
      const pairs = [];
      for (let i = 1; i < boxes.length; i++) {
        const [[a, ra], [b, rb]] = [boxes[i - 1], boxes[i]];
        if (Math.abs(ra.top - rb.top) < 2) pairs.push([a + '|' + b, rb.left - ra.right]);
      }
      return pairs;
    }));
    assert.ok(gaps.length >= 6, 'buttons side by side: ' + JSON.stringify(gaps));
    for (const [pair, gap] of gaps) assert.ok(gap >= 4, `${width} px: ${pair} are ${gap.toFixed(1)} px apart`);
    await context.close();
  }
});

test('with no project visible, the project tabs say how to make one', async () => {
  const erin = await newIdentity('erin', '');
  const { context, page } = await signedIn(erin.id, erin.secret);
  for (const name of ['Secrets', 'Change requests', 'Automation']) {
    await tab(page, name);
    await page.getByRole('heading', { name: 'No project yet' }).waitFor();
    await page.getByText('cindervale project create NAME --envs dev,staging,prod').waitFor();
  }
  assert.equal(await page.getByLabel('Project').count(), 0);
  await context.close();
});

// ---- accessibility and screenshots ----

const VIEWS = ['Secrets', 'Change requests', 'Automation', 'Access', 'Sign-in', 'Audit log'];
const SIZES = [[1280, 800], [390, 844]];

test('every view in both palettes: no serious accessibility violation; screenshots', async () => {
  const problems = [];
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height] of SIZES) {
      const { context, page } = await newPage({ colorScheme, viewport: { width, height } });
      await page.goto(origin + '/');
      await page.getByLabel('Client ID').waitFor();
      const check = async (name) => {
        await page.evaluate(axeSource);
        const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        for (const v of result.violations) {
          if (v.impact === 'serious' || v.impact === 'critical') {
            problems.push(`${name} (${colorScheme}, ${width}x${height}): ${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join('; ')}`);
          }
        }
        await page.screenshot({ path: path.join(shots, `${name.toLowerCase().replace(/[^a-z]+/g, '-')}-${colorScheme}-${width}x${height}.png`), fullPage: true });
      };
      await check('sign-in page');
      await signIn(page, admin.client_id, admin.client_secret);
      await page.getByRole('button', { name: 'Sign out' }).waitFor();
      for (const view of VIEWS) {
        await tab(page, view);
        await page.waitForFunction(() => !document.querySelector('#view').textContent.includes('Loading…'));
        if (view === 'Secrets') {
          await goPath(page, '/web/xss');
          await row(page, 'MARKUP_0').getByRole('button', { name: 'Show' }).click();
          await page.locator('pre.value').waitFor();
          await page.getByRole('navigation', { name: 'Folders' }).waitFor();
        }
        if (view === 'Change requests') await chooseEnv(page, 'prod');  // where the applied request is
        if (view === 'Audit log') {
          await page.locator('svg.chart').nth(1).waitFor();
          for (const summary of await page.locator('details.counts summary').all()) await summary.click();
        }
        await check(view === 'Sign-in' ? 'sign-in settings' : view);
        if (view === 'Secrets') {
          await goPath(page, '/web/timeline');
          await row(page, 'TIMED').getByRole('button', { name: 'History' }).click();
          await page.locator('svg.timeline').waitFor();
          await check('secret history');
        }
        if (view === 'Change requests') await chooseEnv(page, 'dev');
      }
      await context.close();
    }
  }
  console.log('screenshots: ' + shots);
  assert.deepEqual(problems, []);
});

// ---- speed ----

test('speed: drawing 1,000 secrets against the list request alone', async () => {
  const { page } = adminSession;
  await page.evaluate(async () => {
    const batch = [];
    for (let i = 0; i < 1000; i++) {
      batch.push(fetch('/v1/projects/app/envs/dev/secrets/BULK_' + String(i).padStart(4, '0') + '?path=/bulk', {
        method: 'PUT', headers: { 'X-Cindervale-Request': '1', 'Content-Type': 'application/json' }, body: JSON.stringify({ value: 'v' + i }),
      }).then((r) => { if (!r.ok) throw new Error('PUT ' + r.status); }));
      if (batch.length === 16) await Promise.all(batch.splice(0));
    }
    await Promise.all(batch);
  });
  await goPath(page, '/');
  const rounds = 7;
  // The list request alone; then, after a click on Go, the moment the table's
  // rows are in the page and laid out (layout forced as soon as they appear),
  // the first frame with the table on screen (which also waits for the
  // display's next refresh, up to 16.7 ms at 60 Hz), and the frame with all
  // 1,000 rows in it.
  const { list, laidOut, first, all } = await page.evaluate(async (n) => {
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const rows = () => document.querySelectorAll('#view tbody tr:not(.detail)').length;
    const list = [], laidOut = [], first = [], all = [];
    for (let i = 0; i < n; i++) {
      let t = performance.now();
      const res = await fetch('/v1/projects/app/envs/dev/secrets?path=%2Fbulk', { headers: { 'X-Cindervale-Request': '1' } });
      await res.json();
      list.push(performance.now() - t);

      document.getElementById('secret-path').value = '/bulk';
      let shown = 0;
      const watch = new MutationObserver(() => {
        const table = document.querySelector('#view tbody tr:not(.detail)');
        if (shown || !table) return;
        table.closest('table').getBoundingClientRect();
        shown = performance.now();
        watch.disconnect();
      });
      watch.observe(document.getElementById('app') || document.body, { childList: true, subtree: true });
      t = performance.now();
      document.querySelector('#view form.inline button[type=submit]').click();
      while (rows() === 0) await frame();
      first.push(performance.now() - t);
      while (!shown) await frame();
      laidOut.push(shown - t);
      while (rows() < 1000) await frame();
      all.push(performance.now() - t);
      document.getElementById('secret-path').value = '/';
      document.querySelector('#view form.inline button[type=submit]').click();
      while (!document.querySelector('#view .card')) await frame();
    }
    return { list: median(list), laidOut: median(laidOut), first: median(first), all: median(all) };
  }, rounds);
  const ratio = laidOut / list;
  console.log(`speed: 1,000 secrets at one path: the list request alone ${list.toFixed(1)} ms; click to the table ` +
    `laid out ${laidOut.toFixed(1)} ms, ratio ${ratio.toFixed(2)} (target at most 1.5); to the next frame ` +
    `${first.toFixed(1)} ms, ratio ${(first / list).toFixed(2)}; to all 1,000 rows ${all.toFixed(1)} ms, ` +
    `ratio ${(all / list).toFixed(2)}`);
  assert.ok(Number.isFinite(ratio));
});

// ---- what the run left behind ----

test('after the whole run: no CSP violation or script error, nothing in browser storage, no visible session cookie', async () => {
  const { page } = adminSession;
  const stored = await page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    idb: (await indexedDB.databases()).length,
    caches: (await caches.keys()).length,
    cookie: document.cookie,
  }));
  assert.deepEqual(stored, { local: 0, session: 0, idb: 0, caches: 0, cookie: '' });
  assert.deepEqual(violations, []);
});
