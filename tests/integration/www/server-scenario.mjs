// Browser steps of test_app_server.sh against a real server at QUORVEL_URL.
//   node server-scenario.mjs main     every screen and dialog; with QUORVEL_PEER_NETNS set, also a
//                                     wireguard-go peer's live traffic
//   node server-scenario.mjs german   the configured language after a restart with "lang": "de"
//   node server-scenario.mjs warnings the server's warnings as banners (a restart with an empty
//                                     "host" and the relay's port taken), and a refusal in German
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  launchBrowser, artifactsDir, watchPage, until, clientRow as row, logIn, createClient, DESKTOP, PHONE,
} from './browser.mjs';

const url = process.env.QUORVEL_URL;
const password = process.env.QUORVEL_PASSWORD_FOR_TEST;
const netns = process.env.QUORVEL_PEER_NETNS;
const work = process.env.QUORVEL_WORK_DIR;
const shots = artifactsDir();
const mode = process.argv[2];

const step = (text) => console.log(`step: ${text}`);
const shot = (page, name, fullPage = false) => page.screenshot({ path: join(shots, `server-${name}.png`), fullPage });
const login = (page) => logIn(page, password);
async function openPage(browser) {
  const page = await browser.context.newPage();
  const { alerts, errors } = watchPage(page);
  await page.setViewportSize(DESKTOP);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(url);
  return { page, alerts, errors };
}

// The failures the page shows, once `count` of them are on screen.
async function shownErrors(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('[data-part=error]').length >= n, count);
  return page.locator('[data-part=error-text]').allInnerTexts();
}

// A wireguard-go peer in the peer namespace, configured from the downloaded document, pinging the
// server's tunnel address so that the page has traffic to show.
async function startPeer(document) {
  const ns = (...args) => execFileSync('ip', ['netns', 'exec', netns, ...args], { stdio: 'inherit' });
  const addresses = /^Address = (.+)$/m.exec(document)[1].split(', ');
  const wgOnly = document.split('\n').filter((line) => !/^(Address|DNS|MTU) = /.test(line)).join('\n');
  const confPath = join(work, 'peer.conf');
  await writeFile(confPath, `${wgOnly}\n`, { mode: 0o600 });

  const engine = spawn('ip', ['netns', 'exec', netns, 'wireguard-go', '-f', 'wg0'], {
    stdio: 'inherit',
    env: { ...process.env, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD: '1' },
  });
  await until(() => existsSync('/var/run/wireguard/wg0.sock'), 'the wireguard-go control socket');
  ns('wg', 'setconf', 'wg0', confPath);
  for (const address of addresses) {
    ns('ip', 'addr', 'add', address, 'dev', 'wg0', ...(address.includes(':') ? ['nodad'] : []));
  }
  ns('ip', 'link', 'set', 'wg0', 'mtu', '1420', 'up');
  const ping = spawn('ip', ['netns', 'exec', netns, 'ping', '-q', '-i', '0.2', '-s', '1000', '198.18.0.1'], { stdio: 'ignore' });
  await writeFile(process.env.QUORVEL_PEER_PID_FILE, `${engine.pid}\n`);
  return () => {
    ping.kill();
    engine.kill();
  };
}

async function showsLiveTraffic(page, client) {
  step('a wireguard-go peer connects: rates and the pulsing dot');
  await client.locator('[data-part=online]').waitFor({ timeout: 30000 });
  for (const direction of ['tx', 'rx']) {
    await page.waitForFunction((part) => {
      const figure = document.querySelector(`[data-part=client] [data-part=traffic] [data-part=${part}]`);
      return figure && /[1-9][\d.]* (B|KB|MB)\/s/.test(figure.textContent);
    }, direction, { timeout: 30000 });
  }
}

async function main(browser) {
  const { page, alerts, errors } = await openPage(browser);

  step('login screen, wrong then right password');
  await page.waitForSelector('[data-screen=login]');
  await shot(page, 'login-light-desktop');
  await page.fill('input[name=password]', 'not the password');
  await page.click('[data-action=sign-in]');
  assert.deepEqual(await shownErrors(page, 1), ['Incorrect password']);
  assert.equal(await page.inputValue('input[name=password]'), '');
  await page.click('[data-part=error] [data-action=dismiss]');
  await login(page);
  await page.locator('[data-part=empty]').waitFor();

  step('create: a rejected name stays in the dialog with the server\'s text');
  await createClient(page, 'alice-01');
  const dialog = page.locator('[data-dialog=create]');
  await dialog.locator('[data-part=create-error]').waitFor();
  assert.equal(await dialog.locator('[data-part=create-error]').innerText(), 'Only letters and numbers allowed');
  assert.equal(await dialog.locator('input').inputValue(), 'alice-01');
  await dialog.locator('input').fill('phone');
  await dialog.locator('[data-action=create]').click();
  await dialog.waitFor({ state: 'detached' });
  await row(page, 'phone').waitFor();

  step('rename and readdress inline; an address outside the pool is refused');
  await row(page, 'phone').locator('[data-action=edit-name]').click();
  await page.locator('[data-part=name] input').fill('mobile');
  await page.locator('[data-part=name] input').press('Enter');
  const mobile = row(page, 'mobile');
  await mobile.waitFor();
  await mobile.locator('[data-action=edit-address]').click();
  await page.locator('[data-part=address] input').fill('10.9.9.9');
  await page.locator('[data-part=address] input').press('Enter');
  assert.deepEqual(await shownErrors(page, 1), ['Address 10.9.9.9 is outside the client network 198.18.0.0/15']);
  await page.click('[data-part=error] [data-action=dismiss]');
  await mobile.locator('[data-action=edit-address]').click();
  await page.locator('[data-part=address] input').fill('198.18.0.9');
  await page.locator('[data-part=address] input').press('Enter');
  await page.waitForFunction(() => document.querySelector('[data-part=address]').textContent.includes('198.18.0.9'));

  const dualStack = Boolean((await page.evaluate(() => fetch('./api/wireguard/client').then((r) => r.json())))[0].address6);
  if (dualStack) {
    step('IPv6 address under the IPv4 one: a refusal shows the server\'s text, a good one is applied');
    const v6 = mobile.locator('[data-part=address6]');
    assert.equal((await v6.textContent()).trim(), 'fd42:77::2');
    await mobile.locator('[data-action=edit-address6]').click();
    await page.locator('[data-part=address6] input').fill('fd43::9');
    await page.locator('[data-part=address6] input').press('Enter');
    assert.deepEqual(await shownErrors(page, 1), ['Address fd43::9 is outside the client network fd42:77::/64']);
    await page.click('[data-part=error] [data-action=dismiss]');
    await mobile.locator('[data-action=edit-address6]').click();
    await page.locator('[data-part=address6] input').fill('fd42:77::9');
    await page.locator('[data-part=address6] input').press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-part=address6]').textContent.includes('fd42:77::9'));
    await shot(page, 'list-ipv6-light-desktop');
  }

  step('disable and enable');
  await mobile.locator('[data-action=disable]').click();
  await mobile.locator('[data-action=enable]').waitFor();
  const listed = await page.evaluate(() => fetch('./api/wireguard/client').then((r) => r.json()));
  assert.equal(listed[0].enabled, false);
  await mobile.locator('[data-action=enable]').click();
  await mobile.locator('[data-action=disable]').waitFor();

  step('QR dialog: the client\'s name, Escape closes it');
  await mobile.locator('[data-action=qr]').click();
  await page.waitForFunction(() => document.querySelector('[data-dialog=qr] img')?.naturalWidth >= 200);
  assert.equal(await page.locator('[data-dialog=qr] [data-part=qr-name]').innerText(), 'mobile');
  await shot(page, 'dialog-qr-light-desktop');
  await page.keyboard.press('Escape');
  await page.locator('[data-dialog=qr]').waitFor({ state: 'detached' });

  step('download of the configuration file');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    mobile.locator('[data-action=download]').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'mobile.conf');
  const document = await readFile(await download.path(), 'utf8');
  const addressLine = dualStack ? 'Address = 198\\.18\\.0\\.9/15, fd42:77::9/64' : 'Address = 198\\.18\\.0\\.9/15';
  assert.match(document, new RegExp(`^\\[Interface\\]\\nPrivateKey = \\S{44}\\n${addressLine}\\n`));
  assert.match(document, /\nEndpoint = 10\.77\.0\.1:50120$/);

  const stopPeer = netns ? await startPeer(document) : () => {};
  try {
    if (netns) await showsLiveTraffic(page, mobile);

    step('charts switch and screenshots of the list');
    await page.click('[data-action=charts]');
    await mobile.locator('[data-part=chart-tx] .apexcharts-area-series').waitFor();
    await createClient(page, 'laptop');
    await row(page, 'laptop').waitFor();
    await page.waitForTimeout(5000);
    for (const scheme of ['light', 'dark']) {
      // With no theme chosen the page follows the system's preference as it loads.
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize(DESKTOP);
      await page.reload();
      await page.locator('[data-part=chart-tx]').first().waitFor();
      await page.waitForTimeout(3000);
      await shot(page, `list-${scheme}-desktop`);
      await page.setViewportSize(PHONE);
      await page.waitForTimeout(1200);
      await shot(page, `list-${scheme}-phone`, true);
    }
    await page.setViewportSize(DESKTOP);
    await page.click('[data-action=charts]');
    await page.waitForFunction(() => document.querySelectorAll('[data-part^=chart]').length === 0);
  } finally {
    stopPeer();
  }

  step('theme cycle survives a reload');
  await page.emulateMedia({ colorScheme: 'light' });
  const theme = page.locator('[data-action=theme]');
  await theme.click(); // auto -> light
  await theme.click(); // light -> dark
  assert.equal(await theme.getAttribute('title'), 'Dark theme');
  await page.reload();
  await page.waitForSelector('[data-screen=main]');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
  assert.equal(await theme.getAttribute('title'), 'Dark theme');

  step('delete with its dialog');
  await row(page, 'laptop').locator('[data-action=delete]').click();
  assert.match(await page.locator('[data-dialog=delete]').innerText(), /laptop\?/);
  await shot(page, 'dialog-delete-dark-desktop');
  await page.click('[data-dialog=delete] [data-action=confirm-delete]');
  await row(page, 'laptop').waitFor({ state: 'detached' });

  step('logout');
  await page.click('[data-action=logout]');
  await page.waitForSelector('[data-screen=login]');
  const session = await page.evaluate(() => fetch('./api/session').then((r) => r.json()));
  assert.deepEqual(session, { requiresPassword: true, authenticated: false });
  assert.deepEqual(alerts, [], 'failures show in the page, never in a native alert box');
  assert.equal(await page.locator('[data-part=warning]').count(), 0);
  assert.deepEqual(errors, []);
}

async function german(browser) {
  const { page, errors } = await openPage(browser);
  step('German from the configuration');
  await page.waitForFunction(() => document.querySelector('[data-action=sign-in]')?.textContent.trim() === 'Anmelden');
  assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'de');
  await login(page);
  // The executable keeps its clients over the restart; the test driver starts without any.
  await page.locator('[data-part=client], [data-part=empty]').first().waitFor();
  assert.equal((await page.locator('[data-action=new]').innerText()).trim(), 'Neu');
  assert.equal(await page.locator('[data-action=theme]').getAttribute('title'), 'Auto theme', 'German lacks the theme texts');
  assert.equal(await page.locator('[data-action=charts]').getAttribute('title'), 'Show/hide Charts');
  if (await page.locator('[data-part=client]').count() > 0) {
    assert.equal(await page.locator('[data-action=disable]').first().getAttribute('title'), 'Client deaktivieren');
  } else {
    assert.match(await page.locator('[data-part=empty]').innerText(), /Es wurden noch keine Clients konfiguriert\./);
  }
  await shot(page, 'list-german-dark-desktop');
  assert.deepEqual(errors, []);
}

// Run with "lang": "de", an empty "host" and the relay's port held by another process.
async function warnings(browser) {
  const { page, alerts, errors } = await openPage(browser);
  await page.waitForFunction(() => document.querySelector('[data-action=sign-in]')?.textContent.trim() === 'Anmelden');
  await login(page);
  step('the server\'s warnings as banners in German');
  const texts = await page.evaluate(() => fetch('./locales/de.json').then((r) => r.json()));
  const host = page.locator('[data-part=warning][data-warning=hostEmpty]');
  await host.waitFor();
  assert.ok((await host.innerText()).startsWith(texts.warnings.hostEmpty));
  assert.match(await host.innerText(), /host is empty in .*conf\/config\.json/);
  const relay = page.locator('[data-part=warning][data-warning=relayFailed]');
  assert.ok((await relay.innerText()).startsWith(texts.warnings.relayFailed));
  assert.match(await relay.innerText(), /failed to start proxy: /);
  await shot(page, 'warnings-german-light-desktop');

  step('a refusal in German, with the server\'s values');
  const client = page.locator('[data-part=client]').first();
  await client.locator('[data-action=edit-address]').click();
  await page.locator('[data-part=address] input').fill('198.18.0.1');
  await page.locator('[data-part=address] input').press('Enter');
  assert.deepEqual(await shownErrors(page, 1), ['Die Adresse 198.18.0.1 ist die eigene Adresse des Servers']);
  assert.deepEqual(alerts, []);
  assert.deepEqual(errors, []);
}

const browser = await launchBrowser();
try {
  await ({ main, german, warnings })[mode](browser);
  console.log(`${mode}: ok`);
} finally {
  await browser.close();
}
