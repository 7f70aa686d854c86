// Browser steps of test_app_server.sh against a real server at QUORVEL_URL.
//   node server-scenario.mjs main     every screen and dialog; with QUORVEL_PEER_NETNS set, also a
//                                     wireguard-go peer's live traffic
//   node server-scenario.mjs german   the configured language after a restart with "lang": "de"
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  launchBrowser, artifactsDir, watchPage, until, clientRow as row, DESKTOP, PHONE,
} from './browser.mjs';

const url = process.env.QUORVEL_URL;
const password = process.env.QUORVEL_PASSWORD_FOR_TEST;
const netns = process.env.QUORVEL_PEER_NETNS;
const work = process.env.QUORVEL_WORK_DIR;
const shots = artifactsDir();
const mode = process.argv[2];

const step = (text) => console.log(`step: ${text}`);
const shot = (page, name, fullPage = false) => page.screenshot({ path: join(shots, `server-${name}.png`), fullPage });
async function openPage(browser) {
  const page = await browser.context.newPage();
  const { alerts, errors } = watchPage(page);
  await page.setViewportSize(DESKTOP);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(url);
  return { page, alerts, errors };
}

async function login(page) {
  await page.fill('input[name=password]', password);
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('[data-screen=main]');
}

async function createClient(page, name) {
  await page.click('[data-part=clients] [data-action=new]');
  await page.locator('[data-dialog=create] input').fill(name);
  await page.locator('[data-dialog=create] [data-action=create]').click();
}

// A wireguard-go peer in the peer namespace, configured from the downloaded document, pinging the
// server's tunnel address so that the page has traffic to show.
async function startPeer(document) {
  const ns = (...args) => execFileSync('ip', ['netns', 'exec', netns, ...args], { stdio: 'inherit' });
  const address = /^Address = (.+)$/m.exec(document)[1];
  const wgOnly = document.split('\n').filter((line) => !/^(Address|DNS|MTU) = /.test(line)).join('\n');
  const confPath = join(work, 'peer.conf');
  await writeFile(confPath, `${wgOnly}\n`, { mode: 0o600 });

  const engine = spawn('ip', ['netns', 'exec', netns, 'wireguard-go', '-f', 'wg0'], {
    stdio: 'inherit',
    env: { ...process.env, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD: '1' },
  });
  await until(() => existsSync('/var/run/wireguard/wg0.sock'), 'the wireguard-go control socket');
  ns('wg', 'setconf', 'wg0', confPath);
  ns('ip', 'addr', 'add', address, 'dev', 'wg0');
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
  await until(() => alerts.length === 1, 'the alert');
  assert.deepEqual(alerts, ['Incorrect password']);
  assert.equal(await page.inputValue('input[name=password]'), '');
  await login(page);
  await page.locator('[data-part=empty]').waitFor();

  step('create: a rejected name shows the server\'s text');
  await createClient(page, 'alice-01');
  await until(() => alerts.length === 2, 'the alert');
  assert.equal(alerts[1], 'Only letters and numbers allowed');
  await createClient(page, 'phone');
  await row(page, 'phone').waitFor();

  step('rename and readdress inline');
  await row(page, 'phone').locator('[data-action=edit-name]').click();
  await page.locator('[data-part=name] input').fill('mobile');
  await page.locator('[data-part=name] input').press('Enter');
  const mobile = row(page, 'mobile');
  await mobile.waitFor();
  await mobile.locator('[data-action=edit-address]').click();
  await page.locator('[data-part=address] input').fill('198.18.0.9');
  await page.locator('[data-part=address] input').press('Enter');
  await page.waitForFunction(() => document.querySelector('[data-part=address]').textContent.includes('198.18.0.9'));

  step('disable and enable');
  await mobile.locator('[data-action=disable]').click();
  await mobile.locator('[data-action=enable]').waitFor();
  const listed = await page.evaluate(() => fetch('./api/wireguard/client').then((r) => r.json()));
  assert.equal(listed[0].enabled, false);
  await mobile.locator('[data-action=enable]').click();
  await mobile.locator('[data-action=disable]').waitFor();

  step('QR dialog');
  await mobile.locator('[data-action=qr]').click();
  await page.waitForFunction(() => document.querySelector('[data-dialog=qr] img')?.naturalWidth >= 200);
  await shot(page, 'dialog-qr-light-desktop');
  await page.click('[data-dialog=qr] [data-action=close]');
  await page.locator('[data-dialog=qr]').waitFor({ state: 'detached' });

  step('download of the configuration file');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    mobile.locator('[data-action=download]').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'mobile.conf');
  const document = await readFile(await download.path(), 'utf8');
  assert.match(document, /^\[Interface\]\nPrivateKey = \S{44}\nAddress = 198\.18\.0\.9\/15\n/);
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
  assert.equal(alerts.length, 2, `no other alerts: ${alerts.join(' | ')}`);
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

const browser = await launchBrowser();
try {
  await ({ main, german })[mode](browser);
  console.log(`${mode}: ok`);
} finally {
  await browser.close();
}
