// Browser steps of test_automation_server.sh against a real server at QUORVEL_URL: API tokens,
// a one-time link opened by a stranger's browser, expiry, backup, restore, import, the audit log
// and two-factor login with codes computed here, independently of the server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, artifactsDir, watchPage, clientRow as row, logIn, DESKTOP } from './browser.mjs';
import { totpCode } from './mock-server.mjs';

const url = process.env.QUORVEL_URL;
const password = process.env.QUORVEL_PASSWORD_FOR_TEST;
const work = process.env.QUORVEL_WORK_DIR;
const shots = artifactsDir();

const step = (text) => console.log(`step: ${text}`);
const shot = (page, name) => page.screenshot({ path: join(shots, `server-automation-${name}.png`), fullPage: true });
const login = (page, code) => logIn(page, password, code);
const texts = (page, selector) => page.locator(selector).allInnerTexts();

async function openPanel(page, tab) {
  if (!(await page.locator('[data-dialog=automation]').count())) await page.click('[data-action=automation]');
  await page.click(`[data-tab=${tab}]`);
  await page.waitForSelector(`[data-view=${tab}]`);
}

async function closePanel(page) {
  await page.click('[data-action=close-automation]');
}

const bearer = (token) => fetch(`${url}api/wireguard/client`, { headers: { Authorization: `Bearer ${token}` } });

// The server takes each code once; the next one comes with the next 30-second step.
async function freshCode(secret, used) {
  for (;;) {
    const code = totpCode(secret);
    if (!used.includes(code)) return code;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

const browser = await launchBrowser();
const page = await browser.context.newPage();
const { alerts, errors } = watchPage(page);
try {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url.replace(/\/$/, '') });
  await page.setViewportSize(DESKTOP);
  await page.goto(url);
  await page.waitForSelector('[data-screen=login]');
  await login(page);

  step('a token made in the page drives the API, and is refused once revoked');
  await openPanel(page, 'tokens');
  await page.fill('input[name=token-name]', 'ci');
  await page.click('[data-action=create-token]');
  await page.waitForSelector('[data-part=token-value]');
  const token = await page.inputValue('[data-part=token-value]');
  assert.match(token, /^qvt_/);
  assert.equal((await bearer(token)).status, 200);
  await page.click('[data-action=token-done]');
  await page.locator('[data-part=token]', { hasText: 'ci' }).waitFor();
  await page.waitForFunction(() => document.querySelector('[data-part=last-used]'));
  await shot(page, 'tokens');
  await page.click('[data-action=revoke]');
  await page.click('[data-action=confirm-revoke]');
  await page.waitForSelector('[data-part=no-tokens]');
  assert.equal((await bearer(token)).status, 401);
  await closePanel(page);

  step('a client and its one-time link, opened without a login: QR code, one download, then gone');
  await page.click('[data-part=clients] [data-action=new]');
  await page.locator('[data-dialog=create] input').fill('alice');
  await page.locator('[data-dialog=create] [data-action=create]').click();
  await row(page, 'alice').waitFor();
  await row(page, 'alice').locator('[data-action=access]').click();
  await page.click('[data-action=create-link]');
  await page.waitForSelector('[data-part=link-url]');
  const link = await page.inputValue('[data-part=link-url]');
  assert.ok(link.startsWith(`${url}link/`), link);
  await shot(page, 'link');

  // A browser of its own, with no session cookie, as the person the link is sent to has.
  const stranger = await launchBrowser();
  const publicPage = await stranger.context.newPage();
  const publicWatch = watchPage(publicPage);
  await publicPage.goto(link);
  await publicPage.waitForSelector('[data-view=ready]:not([hidden])');
  assert.equal(await publicPage.locator('[data-field=name]').innerText(), 'alice');
  await publicPage.waitForFunction(() => {
    const img = document.querySelector('[data-field=qrcode]');
    return img && img.complete && img.naturalWidth > 0;
  });
  await publicPage.screenshot({ path: join(shots, 'server-automation-link-page.png'), fullPage: true });
  const [download] = await Promise.all([publicPage.waitForEvent('download'), publicPage.click('[data-field=download]')]);
  assert.equal(download.suggestedFilename(), 'alice.conf');
  assert.match(await readFile(await download.path(), 'utf8'), /^\[Interface\]/);
  const again = await publicPage.goto(link);
  assert.equal(again.status(), 410);
  await publicPage.locator('main').waitFor(); // hidden until its texts are written
  assert.match(await publicPage.locator('body').innerText(), /no longer works/);
  await publicPage.screenshot({ path: join(shots, 'server-automation-link-gone.png'), fullPage: true });
  assert.deepEqual(publicWatch.errors, []);
  await stranger.close();

  step('an expiry in the past disables the client at the next sweep and marks it expired');
  await page.fill('input[name=expiry]', '2020-01-31T12:00');
  await page.click('[data-action=set-expiry]');
  await page.waitForSelector('[data-part=expiry-saved]');
  await page.click('[data-dialog=client-access] [data-action=cancel]');
  await row(page, 'alice').locator('[data-part=expired]').waitFor({ timeout: 45000 });
  await row(page, 'alice').locator('[data-action=enable]').waitFor({ timeout: 45000 });
  await shot(page, 'expired');

  step('backup with its warning; a damaged copy changes nothing; the good copy restores');
  await openPanel(page, 'backup');
  const [backupFile] = await Promise.all([page.waitForEvent('download'), page.click('[data-action=backup-download]')]);
  assert.match(backupFile.suggestedFilename(), /^quorvel-backup-\d{8}\.json$/);
  const backupText = await readFile(await backupFile.path(), 'utf8');
  const backup = JSON.parse(backupText);
  assert.equal(backup.format, 'quorvel-backup');
  assert.deepEqual(backup.clients.map((c) => c.name), ['alice']);
  const damaged = join(work, 'damaged.json');
  await writeFile(damaged, JSON.stringify({ ...backup, clients: [{ ...backup.clients[0], privateKey: 'not a key' }] }));
  await page.setInputFiles('input[name=restore-file]', damaged);
  await page.click('[data-action=restore]');
  await page.click('[data-action=confirm-restore]');
  await page.waitForSelector('[data-part=failure-details] li');
  assert.equal(await page.locator('[data-part=failure] p').first().innerText(), 'The backup was not restored: nothing was changed');
  await shot(page, 'restore-refused');
  const good = join(work, 'good.json');
  await writeFile(good, backupText);
  await page.setInputFiles('input[name=restore-file]', good);
  await page.click('[data-action=restore]');
  await page.click('[data-action=confirm-restore]');
  await page.waitForSelector('[data-part=restored]');
  assert.match(await page.locator('[data-part=restored]').innerText(), /Restored: 1 clients/);

  step('a wg-quick file: a new peer imported with a new key, the known one skipped');
  const alicePublicKey = execFileSync('wg', ['pubkey'], { input: `${backup.clients[0].privateKey}\n` }).toString().trim();
  const bobKey = execFileSync('wg', ['pubkey'], { input: execFileSync('wg', ['genkey']) }).toString().trim();
  const wgQuick = join(work, 'wg0.conf');
  await writeFile(wgQuick, [
    '[Interface]', `PrivateKey = ${execFileSync('wg', ['genkey']).toString().trim()}`, 'Address = 10.9.0.1/24', 'ListenPort = 51820', '',
    '[Peer]', '# bob', `PublicKey = ${bobKey}`, 'AllowedIPs = 10.9.0.2/32', '',
    '[Peer]', '# alice', `PublicKey = ${alicePublicKey}`, 'AllowedIPs = 10.9.0.3/32', '',
  ].join('\n'));
  await page.setInputFiles('input[name=import-files]', wgQuick);
  await page.click('[data-action=import]');
  await page.waitForSelector('[data-part=import-result]');
  assert.equal(await page.locator('[data-part=imported-count]').innerText(), 'Imported: 1');
  assert.equal(await page.locator('[data-part=skipped-count]').innerText(), 'Skipped: 1');
  assert.equal(await page.locator('[data-part=new-key]').count(), 1);
  await shot(page, 'import');

  step('the audit log, newest first');
  await openPanel(page, 'audit');
  await page.waitForSelector('[data-part=audit-entry]');
  const actions = await texts(page, '[data-part=audit-action]');
  for (const action of ['token.create', 'token.revoke', 'client.create', 'link.create', 'link.download',
    'client.expiry', 'backup.download', 'backup.restore', 'client.import']) {
    assert.ok(actions.includes(action), `${action} in ${actions.join(', ')}`);
  }
  assert.ok(actions.indexOf('client.import') < actions.indexOf('token.create'), 'newest first');
  await shot(page, 'audit');

  step('two-factor login: enrolment, recovery codes, login with a code, with a recovery code, and off');
  await openPanel(page, 'totp');
  await page.click('[data-action=totp-enroll]');
  await page.waitForSelector('[data-part=totp-qrcode]');
  const secret = (await page.inputValue('[data-part=totp-secret]')).replace(/=+$/, '');
  await page.waitForFunction(() => document.querySelector('[data-part=totp-qrcode]').naturalWidth > 0);
  await shot(page, 'totp-enrol');
  const used = [];
  used.push(await freshCode(secret, used));
  await page.fill('input[name=totp-confirm-code]', used.at(-1));
  await page.click('[data-action=totp-confirm]');
  await page.waitForSelector('[data-part=recovery-code]');
  const recovery = await texts(page, '[data-part=recovery-code]');
  assert.equal(recovery.length, 10);
  await page.click('[data-action=recovery-done]');
  await closePanel(page);
  await page.click('[data-action=logout]');
  await page.waitForSelector('[data-screen=login]');

  await page.fill('input[name=password]', password);
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('input[name=code]');
  await page.fill('input[name=code]', used.at(-1)); // spent at confirmation
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('[data-part=code-error]');
  assert.equal(await page.locator('[data-part=code-error]').innerText(), 'Wrong code');
  await shot(page, 'login-code');
  used.push(await freshCode(secret, used));
  await page.fill('input[name=code]', used.at(-1));
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('[data-screen=main]');

  await page.click('[data-action=logout]');
  await page.waitForSelector('[data-screen=login]');
  await login(page, recovery[0]);

  await openPanel(page, 'totp');
  await page.waitForSelector('[data-part=codes-left]');
  assert.equal(await page.locator('[data-part=codes-left]').innerText(), 'Recovery codes left: 9');
  await page.fill('input[name=totp-disable-code]', recovery[1]);
  await page.click('[data-action=totp-disable]');
  await page.waitForSelector('[data-part=totp-state][data-enabled=false]');
  await closePanel(page);
  await page.click('[data-action=logout]');
  await page.waitForSelector('[data-screen=login]');
  await login(page);

  assert.deepEqual(alerts, []);
  assert.deepEqual(errors, []);
  console.log('scenario passed');
} finally {
  await browser.close();
}
