// The administration panel (tokens, two-factor login, backup, restore, import, audit log), a
// client's one-time link and expiry, and the login's code field, in headless Chromium against
// mock-server.mjs; screenshots of each view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startMockServer, sampleClients, totpCode } from './mock-server.mjs';
import {
  builtApplication, launchBrowser, artifactsDir, watchPage, until, clientRow as row, logIn, DESKTOP, PHONE,
} from './browser.mjs';

const PASSWORD = 'hunter2';
const login = (page) => logIn(page, PASSWORD);
const app = builtApplication();
const shots = artifactsDir();
let browser;
let files;

before(async () => {
  browser = await launchBrowser();
  files = await mkdtemp(join(tmpdir(), 'quorvel-automation-'));
});
after(async () => {
  await browser.close();
  await rm(files, { recursive: true, force: true });
  app.cleanup();
});

async function open(t, { viewport = DESKTOP, colorScheme = 'light', ...server } = {}) {
  const mock = await startMockServer({ root: app.dir, password: PASSWORD, ...server });
  const page = await browser.context.newPage();
  const { alerts, errors } = watchPage(page);
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: mock.url.replace(/\/$/, '') });
  await page.goto(mock.url);
  t.after(async () => {
    await page.close();
    await mock.close();
    assert.deepEqual(errors, [], 'the page raised no script errors');
  });
  return { page, mock, alerts };
}

async function openPanel(page, tab) {
  await page.click('[data-action=automation]');
  await page.click(`[data-tab=${tab}]`);
  await page.waitForSelector(`[data-view=${tab}]`);
}

const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
const texts = (page, selector) => page.locator(selector).allInnerTexts();

// The clipboard write finishes after the click returns; the button's label says when it has.
async function copyFrom(page, scope) {
  await page.click(`${scope} [data-action=copy]`);
  await page.locator(`${scope} [data-action=copy]`, { hasText: /^\s*Copied\s*$/ }).waitFor();
}

test('tokens: created with a name, shown once with a warning and a copy button, listed, revoked', async (t) => {
  const { page, mock } = await open(t);
  await login(page);
  await openPanel(page, 'tokens');
  await page.waitForSelector('[data-part=no-tokens]');
  assert.ok(await page.isDisabled('[data-action=create-token]'), 'no token without a name');

  await page.fill('input[name=token-name]', 'ci');
  await page.click('[data-action=create-token]');
  await page.waitForSelector('[data-part=new-token]');
  const secret = mock.state.automation.tokens[0].token;
  assert.equal(await page.inputValue('[data-part=token-value]'), secret);
  assert.match(await page.locator('[data-part=new-token]').innerText(), /shown only this once/);
  await copyFrom(page, '[data-part=new-token]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
  assert.deepEqual(await texts(page, '[data-part=token-name]'), ['ci']);
  assert.deepEqual(await texts(page, '[data-part=last-used]'), ['never']);
  await shot(page, 'automation-tokens');

  // A refusal shows the server's text and keeps what was typed.
  await page.fill('input[name=token-name]', 'ci');
  await page.click('[data-action=create-token]');
  await page.waitForSelector('[data-part=failure]');
  assert.equal(await page.locator('[data-part=failure]').innerText(), 'A token with this name exists');

  // Once done, the secret is gone from the page.
  await page.click('[data-action=token-done]');
  assert.equal(await page.locator('[data-part=token-value]').count(), 0);
  assert.equal(await page.content().then((html) => html.includes(secret)), false);

  // Revoking asks first; cancel keeps the token.
  await page.click('[data-action=revoke]');
  await page.click('[data-action=cancel-revoke]');
  assert.equal(mock.state.automation.tokens.length, 1);
  await page.click('[data-action=revoke]');
  await page.click('[data-action=confirm-revoke]');
  await page.waitForSelector('[data-part=no-tokens]');
  assert.equal(mock.state.automation.tokens.length, 0);
});

test('two-factor login: enrol with QR code and secret, recovery codes once, login asks for a code, disable', async (t) => {
  const { page, mock, alerts } = await open(t);
  await login(page);
  await openPanel(page, 'totp');
  await page.waitForSelector('[data-part=totp-state][data-enabled=false]');
  await page.click('[data-action=totp-enroll]');
  await page.waitForSelector('[data-part=enrolment]');
  const secret = await page.inputValue('[data-part=totp-secret]');
  assert.match(secret, /^[A-Z2-7]{16,}=*$/);
  assert.ok(await page.locator('[data-part=totp-qrcode]').evaluate((img) => img.complete && img.naturalWidth > 0),
    'the QR code is drawn');
  await shot(page, 'automation-totp-enrol');

  await page.fill('input[name=totp-confirm-code]', '000000' === totpCode(secret) ? '111111' : '000000');
  await page.click('[data-action=totp-confirm]');
  await page.waitForSelector('[data-part=failure]');
  assert.equal(await page.locator('[data-part=failure]').innerText(), 'Wrong code');

  await page.fill('input[name=totp-confirm-code]', totpCode(secret));
  await page.click('[data-action=totp-confirm]');
  await page.waitForSelector('[data-part=recovery-codes]');
  const codes = await texts(page, '[data-part=recovery-code]');
  assert.equal(codes.length, 10);
  assert.deepEqual(codes, mock.state.automation.totp.recovery);
  await page.waitForSelector('[data-part=totp-state][data-enabled=true]');
  await shot(page, 'automation-totp-recovery');
  await page.click('[data-action=recovery-done]');
  assert.equal(await page.locator('[data-part=recovery-code]').count(), 0, 'the codes are shown once');

  // Login: the password alone brings up the code field; a wrong code says so and keeps the
  // password; a recovery code signs in.
  await page.click('[data-action=close-automation]');
  await page.click('[data-action=logout]');
  await page.waitForSelector('[data-screen=login]');
  await page.fill('input[name=password]', PASSWORD);
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('input[name=code]');
  assert.equal(await page.locator('[data-part=code-error]').count(), 0);
  assert.equal(await page.inputValue('input[name=password]'), PASSWORD);
  await page.fill('input[name=code]', '12345x');
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('[data-part=code-error]');
  assert.equal(await page.locator('[data-part=code-error]').innerText(), 'Wrong code');
  assert.equal(await page.inputValue('input[name=code]'), '');
  await shot(page, 'automation-login-code');
  await page.fill('input[name=code]', codes[3].toUpperCase());
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('[data-screen=main]');
  assert.deepEqual(alerts, []);

  // Disabling needs a code; afterwards the password alone signs in again.
  await openPanel(page, 'totp');
  await page.waitForSelector('[data-part=codes-left]');
  assert.equal(await page.locator('[data-part=codes-left]').innerText(), 'Recovery codes left: 9');
  await page.fill('input[name=totp-disable-code]', totpCode(mock.state.automation.totp.secret));
  await page.click('[data-action=totp-disable]');
  await page.waitForSelector('[data-part=totp-state][data-enabled=false]');
  await page.click('[data-action=close-automation]');
  await page.click('[data-action=logout]');
  await login(page);
});

test('backup with its warning; restore reports faults and changes nothing, then restores; import reports both lists', async (t) => {
  const { page, mock } = await open(t);
  await login(page);
  await openPanel(page, 'backup');
  assert.match(await page.locator('[data-part=backup-warning]').innerText(), /private keys/);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-action=backup-download]')]);
  assert.match(download.suggestedFilename(), /^quorvel-backup-\d{8}\.json$/);
  const backup = JSON.parse(await readFile(await download.path(), 'utf8'));
  assert.equal(backup.clients.length, mock.state.clients.length);

  const broken = join(files, 'broken.json');
  await writeFile(broken, JSON.stringify({ ...backup, clients: [{ ...backup.clients[0], name: '' }, { name: 'x' }] }));
  const before = mock.state.clients.map((c) => c.id);
  await page.setInputFiles('input[name=restore-file]', broken);
  // Restoring asks first, naming the file; cancel sends nothing.
  await page.click('[data-action=restore]');
  assert.match(await page.locator('[data-part=restore-confirm]').innerText(), /replaced by those in broken\.json/);
  await page.click('[data-action=cancel-restore]');
  assert.equal(mock.state.requests.filter((r) => r.path === '/api/restore').length, 0);
  await page.click('[data-action=restore]');
  await page.click('[data-action=confirm-restore]');
  await page.waitForSelector('[data-part=failure-details]');
  assert.equal(await page.locator('[data-part=failure] p').innerText(), 'The backup was not restored: nothing was changed');
  assert.deepEqual(await texts(page, '[data-part=failure-details] li'),
    ['clients[0]: "name" is missing', 'clients[1]: "publicKey" is missing']);
  assert.deepEqual(mock.state.clients.map((c) => c.id), before);
  await shot(page, 'automation-restore-refused');

  const good = join(files, 'good.json');
  await writeFile(good, JSON.stringify({ ...backup, settings: { port: 51821 }, clients: backup.clients.slice(0, 2) }));
  await page.setInputFiles('input[name=restore-file]', good);
  await page.click('[data-action=restore]');
  await page.click('[data-action=confirm-restore]');
  await page.waitForSelector('[data-part=restored]');
  assert.equal(await page.locator('[data-part=failure]').count(), 0);
  assert.match(await page.locator('[data-part=restored]').innerText(), /Restored: 2 clients\.\s+Takes effect at the next start: port/);
  await page.click('[data-action=close-automation]');
  await page.waitForFunction(() => document.querySelectorAll('[data-part=client]').length === 2);

  const existing = mock.state.clients[0];
  const wgQuick = join(files, 'wg0.conf');
  await writeFile(wgQuick, [
    '[Interface]', 'PrivateKey = aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tISE=', 'Address = 10.9.0.1/24', '',
    '[Peer]', '# Name = desk', 'PublicKey = ZGVzay1kZXNrLWRlc2stZGVzay1kZXNrLWRlc2stISE=', 'AllowedIPs = 198.18.0.40/32', '',
    '[Peer]', `# Name = ${existing.name}`, `PublicKey = ${existing.publicKey}`, 'AllowedIPs = 198.18.0.41/32', '',
  ].join('\n'));
  const notConfig = join(files, 'notes.txt');
  await writeFile(notConfig, 'hello\n');
  await openPanel(page, 'backup');
  await page.setInputFiles('input[name=import-files]', [wgQuick, notConfig]);
  await page.click('[data-action=import]');
  await page.waitForSelector('[data-part=import-result]');
  assert.equal(await page.locator('[data-part=imported-count]').innerText(), 'Imported: 1');
  assert.match(await page.locator('[data-part=imported]').innerText(), /desk\s+198\.18\.0\.40\s+\(new key/);
  assert.equal(await page.locator('[data-part=skipped-count]').innerText(), 'Skipped: 2');
  assert.deepEqual(await texts(page, '[data-part=skipped]'),
    [`${existing.name}: A client with this key or name exists`, 'notes.txt: Not a WireGuard configuration']);
  await shot(page, 'automation-import');
  await page.click('[data-action=close-automation]');
  await row(page, 'desk').waitFor();
});

test('audit log shows the newest entry first', async (t) => {
  const { page, mock } = await open(t);
  const at = (minutes) => new Date(Date.now() - minutes * 60e3).toISOString();
  mock.state.automation.audit = [
    { time: at(1), actor: 'token:ci', action: 'client.create', target: 'laptop (id)', address: '203.0.113.9' },
    { time: at(5), actor: 'session', action: 'session.login', target: '', address: '203.0.113.9' },
    { time: at(3), actor: 'system', action: 'client.expire', target: 'guest (id)', address: '' },
  ];
  await login(page);
  await openPanel(page, 'audit');
  await page.waitForSelector('[data-part=audit-entry]');
  assert.deepEqual(await texts(page, '[data-part=audit-action]'), ['client.create', 'client.expire', 'session.login']);
  await shot(page, 'automation-audit');

  // A change made meanwhile shows on refresh, at the top.
  mock.state.automation.audit.unshift({ time: new Date().toISOString(), actor: 'session', action: 'token.create', target: 'ci', address: '127.0.0.1' });
  await page.click('[data-action=audit-refresh]');
  await page.waitForFunction(() => document.querySelector('[data-part=audit-action]').textContent === 'token.create');
});

test('client: one-time link of chosen validity with copy, expiry set and cleared, expired shown', async (t) => {
  const now = Date.now();
  const clients = sampleClients(now);
  clients[4] = { ...clients[4], expiresAt: new Date(now - 86400e3).toISOString(), expired: true };
  clients[1] = { ...clients[1], expiresAt: new Date(now + 30 * 86400e3).toISOString(), expired: false };
  const { page, mock } = await open(t, { clients });
  await login(page);
  await row(page, 'guest').locator('[data-part=expired]').waitFor();
  assert.equal(await row(page, 'guest').locator('[data-part=expired]').innerText(), 'Expired');
  assert.match(await row(page, 'phone').locator('[data-part=expires]').getAttribute('title'), /^Expires \w{3} \d+, \d{4}/);
  assert.equal(await row(page, 'laptop').locator('[data-part=expired], [data-part=expires]').count(), 0);
  await shot(page, 'automation-expired-row');

  await row(page, 'laptop').locator('[data-action=access]').click();
  await page.waitForSelector('[data-dialog=client-access]');
  assert.equal(await page.locator('select[name=link-hours]').inputValue(), '24', 'a day by default');
  await page.click('[data-action=create-link]');
  await page.waitForSelector('[data-part=link-url]');
  const link = mock.state.automation.links[0];
  assert.equal(link.hours, 24);
  assert.equal(await page.inputValue('[data-part=link-url]'), `${mock.url}link/${link.secret}`);
  await copyFrom(page, '[data-part=link]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${mock.url}link/${link.secret}`);
  await page.selectOption('select[name=link-hours]', String(24 * 7));
  await page.click('[data-action=create-link]');
  await until(() => mock.state.automation.links.length === 2, 'the second link');
  const week = mock.state.automation.links[1];
  assert.equal(week.hours, 168);
  await page.waitForFunction((secret) => document.querySelector('[data-part=link-url]').value.endsWith(secret), week.secret);
  assert.match(await page.locator('[data-part=link-expires]').innerText(), /^Valid until \w{3} \d+, \d{4}/);
  await shot(page, 'automation-client-access');

  // An expiry in the past disables the client and marks it; clearing takes the mark away.
  await page.fill('input[name=expiry]', '2020-01-31T12:00');
  await page.click('[data-action=set-expiry]');
  await page.waitForSelector('[data-part=expiry-saved]');
  const laptop = mock.state.clients.find((c) => c.name === 'laptop');
  assert.equal(laptop.expiresAt, new Date('2020-01-31T12:00').toISOString());
  await row(page, 'laptop').locator('[data-part=expired]').waitFor();
  await page.click('[data-action=clear-expiry]');
  await page.waitForFunction(() => document.querySelector('input[name=expiry]').value === '');
  assert.equal(laptop.expiresAt, null);
  await page.click('[data-dialog=client-access] [data-action=cancel]');
  await row(page, 'laptop').locator('[data-part=expired]').waitFor({ state: 'detached' });
});

test('panel at phone size in dark theme', async (t) => {
  const { page } = await open(t, { viewport: PHONE, colorScheme: 'dark' });
  await login(page);
  await openPanel(page, 'backup');
  await shot(page, 'automation-backup-dark-phone');
  await page.click('[data-tab=tokens]');
  await page.waitForSelector('[data-part=no-tokens]');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the panel fits the phone's width (${overflow} px over)`);
});

// The person a link is sent to: the page in their browser's language, one download, then gone.
test('one-time link page: translated to the browser\'s language, QR code, one download, then a clear page', async (t) => {
  const { page, mock } = await open(t);
  await login(page);
  await row(page, 'phone').locator('[data-action=access]').click();
  await page.click('[data-action=create-link]');
  await page.waitForSelector('[data-part=link-url]');
  const link = await page.inputValue('[data-part=link-url]');

  const reader = await browser.context.newPage();
  t.after(() => reader.close());
  await reader.addInitScript(() => Object.defineProperty(navigator, 'languages', { get: () => ['de-AT', 'en'] }));
  await reader.goto(link);
  await reader.waitForSelector('[data-view=ready]:not([hidden])');
  assert.equal(await reader.locator('[data-view=ready] h1').innerText(), 'VPN-Konfiguration für phone');
  assert.match(await reader.locator('[data-field=download]').innerText(), /^Konfiguration herunterladen$/);
  assert.match(await reader.locator('.note').innerText(), /nur einmal und ist jetzt verbraucht/);
  assert.equal(await reader.evaluate(() => document.documentElement.lang), 'de');
  await reader.waitForFunction(() => document.querySelector('[data-field=qrcode]').naturalWidth > 0);
  await reader.screenshot({ path: join(shots, 'automation-link-page-de.png'), fullPage: true });
  const [download] = await Promise.all([reader.waitForEvent('download'), reader.click('[data-field=download]')]);
  assert.equal(download.suggestedFilename(), 'phone.conf');
  await reader.waitForSelector('[data-view=done]:not([hidden])');

  const again = await reader.goto(link);
  assert.equal(again.status(), 410);
  await reader.locator('main').waitFor(); // hidden until its texts are written
  assert.equal(await reader.locator('h1').innerText(), 'Dieser Link funktioniert nicht mehr');
  assert.ok(mock.state.automation.links[0].used);
});
