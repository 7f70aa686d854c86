// Browser steps of test_console_server.sh against the real executable at QUORVEL_URL:
//   node console-server-scenario.mjs settings  the settings view: a refused and a saved value for
//                                              each checked field, the settings that wait for a
//                                              restart, the language menu in the header
//   node console-server-scenario.mjs client    one client's own settings and preshared key, each
//                                              read back from the downloaded document and from
//                                              `wg show`; an overlapping network refused
//   node console-server-scenario.mjs endpoint  the client's endpoint once its peer has connected
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  launchBrowser, artifactsDir, watchPage, clientRow as row, logIn, createClient, DESKTOP, PHONE,
} from './browser.mjs';

const url = process.env.QUORVEL_URL;
const password = process.env.QUORVEL_PASSWORD_FOR_TEST;
const work = process.env.QUORVEL_WORK_DIR;
const shots = artifactsDir();
const mode = process.argv[2];

const step = (text) => console.log(`step: ${text}`);
const shot = (page, name) => page.screenshot({ path: join(shots, `server-console-${name}.png`), fullPage: true });
const login = (page) => logIn(page, password);
const getJson = (page, path) => page.evaluate((p) => fetch(p).then((r) => r.json()), path);

async function downloadDocument(page, name) {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    row(page, name).locator('[data-action=download]').click(),
  ]);
  assert.equal(download.suggestedFilename(), `${name}.conf`);
  return readFile(await download.path(), 'utf8');
}

function hasLines(document, lines) {
  for (const line of lines) {
    assert.ok(document.split('\n').includes(line), `the document lacks "${line}":\n${document}`);
  }
}

async function settings(page) {
  step('the settings view from the header, in place of the list');
  await page.click('[data-action=settings]');
  const view = page.locator('[data-part=settings]');
  const field = (key) => view.locator(`#setting-${key}`);
  const errorOf = (key) => view.locator(`[data-setting=${key}] [data-part=field-error]`);
  await field('host').waitFor();
  assert.equal(await page.locator('[data-part=clients]').count(), 0);
  assert.equal(await field('host').inputValue(), '203.0.113.7');
  const stored = await getJson(page, './api/settings');
  assert.ok(!('password' in stored) && !('wg_private_key' in stored), 'no secret leaves the server');

  step('a refused value for each checked field, shown beside it; nothing stored');
  const refused = [
    ['host', 'not a host!', 'Host must be a DNS name or an IP address'],
    ['wg_dns', '10.9.0.53, resolver.example', 'DNS must be a comma-separated list of IP addresses; "resolver.example" is not one'],
    ['wg_allowed_ips', '198.18.0.0/15, 10.0.0.0/33', '"10.0.0.0/33" is not a network in CIDR form, such as 10.0.0.0/24'],
    ['wg_persistent_keepalive', '65536', 'Enter a whole number from 0 to 65535.'],
    ['wg_mtu', '1279', 'Enter a whole number from 1280 to 9000.'],
  ];
  for (const [key, value, text] of refused) {
    await field(key).fill(value);
    await view.locator('[data-action=save]').click();
    await errorOf(key).waitFor();
    assert.equal(await errorOf(key).innerText(), text, key);
    assert.equal(await field(key).getAttribute('aria-invalid'), 'true');
    await field(key).fill(String(stored[key]));
  }
  await shot(page, 'settings-refused-light-desktop');
  assert.deepEqual(await getJson(page, './api/settings'), stored, 'a refused value reached the server');

  step('a good value for each: saved, MTU waits for a restart that this server cannot make itself');
  const good = {
    host: 'vpn.example.org', wg_dns: '10.9.0.53, 10.9.0.54', wg_allowed_ips: '198.18.0.0/15, 192.168.50.0/24',
    wg_persistent_keepalive: '21', wg_mtu: '1380',
  };
  for (const [key, value] of Object.entries(good)) await field(key).fill(value);
  await view.locator('[data-action=save]').click();
  await view.locator('[data-part=notice]').waitFor();
  assert.equal(await view.locator('[data-part=field-error]').count(), 0);
  const saved = await getJson(page, './api/settings');
  assert.deepEqual(
    Object.fromEntries(Object.keys(good).map((key) => [key, String(saved[key])])), good, 'GET /api/settings after saving');
  assert.deepEqual(saved.restart_required, ['wg_mtu']);
  const notice = view.locator('[data-part=restart-notice]');
  assert.match(await notice.innerText(), /MTU/);
  assert.equal(await view.locator('[data-setting=wg_mtu] [data-part=restart-pending]').count(), 1);
  assert.equal(await view.locator('[data-setting=host] [data-part=restart-pending]').count(), 0);
  await notice.locator('[data-part=no-restart]').waitFor();
  assert.equal(await view.locator('[data-action=restart]').count(), 0, 'no restart button outside a service manager');
  // Which settings the running server took at start, listed apart from the ones that apply now.
  const legends = await view.locator('legend').allInnerTexts();
  assert.equal(legends.length, 2);
  for (const key of ['port', 'wg_port', 'wg_device', 'wg_address']) {
    assert.equal(await view.locator(`fieldset:nth-of-type(2) [data-setting=${key}]`).count(), 1, `${key} under "${legends[1]}"`);
  }
  await shot(page, 'settings-saved-light-desktop');

  step('the values reach the next client\'s document without a restart');
  await view.locator('[data-action=back]').click();
  await createClient(page, 'fresh');
  await row(page, 'fresh').waitFor();
  hasLines(await downloadDocument(page, 'fresh'), [
    'DNS = 10.9.0.53, 10.9.0.54', 'MTU = 1380', 'AllowedIPs = 198.18.0.0/15, 192.168.50.0/24',
    'PersistentKeepalive = 21', 'Endpoint = vpn.example.org:50120',
  ]);

  step('the host the peer will reach, an IP address this time');
  await page.click('[data-action=settings]');
  await field('host').fill('10.100.0.1');
  await view.locator('[data-action=save]').click();
  await view.locator('[data-part=notice]').waitFor();
  assert.equal((await getJson(page, './api/settings')).host, '10.100.0.1');

  step('the language menu in the header: the page in German, still after a reload');
  await page.selectOption('[data-action=language]', 'de');
  await page.waitForFunction(() => document.querySelector('[data-part=settings] h2')?.textContent.trim() === 'Einstellungen');
  await view.locator('[data-action=back]').click();
  await page.waitForFunction(() => document.querySelector('[data-action=new]')?.textContent.trim() === 'Neu');
  await page.reload();
  await page.waitForSelector('[data-screen=main]');
  await page.waitForFunction(() => document.querySelector('[data-action=new]')?.textContent.trim() === 'Neu');
  assert.equal(await page.inputValue('[data-action=language]'), 'de');
  assert.equal((await getJson(page, './api/settings')).lang, 'en', 'the menu is the browser\'s choice, not the server\'s');
  await page.setViewportSize(PHONE);
  await shot(page, 'list-german-light-phone');
  await page.setViewportSize(DESKTOP);
  await page.selectOption('[data-action=language]', 'en');
  await page.waitForFunction(() => document.querySelector('[data-action=new]')?.textContent.trim() === 'New');
}

// The live peer of a client in `wg show quorvel dump`: preshared key, allowed IPs, keepalive.
function livePeer(publicKey) {
  const line = execFileSync('wg', ['show', 'quorvel', 'dump'], { encoding: 'utf8' })
    .split('\n').slice(1).map((l) => l.split('\t')).find((f) => f[0] === publicKey);
  assert.ok(line, `no live peer ${publicKey}`);
  const [, presharedKey, endpoint, allowedIps, , , , keepalive] = line;
  return { presharedKey, endpoint, allowedIps: allowedIps.split(',').sort(), keepalive };
}

async function client(page) {
  step('a client that routes its LAN, and one whose network would overlap it');
  await createClient(page, 'router');
  await row(page, 'router').waitFor();
  await createClient(page, 'laptop');
  await row(page, 'laptop').waitFor();
  const dialog = page.locator('[data-dialog=client-settings]');
  const field = (key) => dialog.locator(`#setting-${key}`);
  const errorOf = (key) => dialog.locator(`[data-setting=${key}] [data-part=field-error]`);
  const open = async (name) => {
    await row(page, name).locator('[data-action=client-settings]').click();
    await dialog.waitFor();
    await page.waitForFunction(() => document.querySelector('#setting-dns')?.placeholder.includes('10.9.0.53'));
  };

  step('refused values stay in the dialog beside their field');
  await open('router');
  assert.equal(await dialog.locator('[data-part=client-name]').innerText(), 'router');
  assert.equal(await dialog.locator('[data-part=endpoint]').innerText(), 'not connected');
  const refused = [
    ['allowedIPs', '198.18.0.0/15, 10.0.0.0/33', '"10.0.0.0/33" is not a network in CIDR form, such as 10.0.0.0/24'],
    ['dns', 'resolver', 'DNS must be a comma-separated list of IP addresses; "resolver" is not one'],
    ['keepalive', '65536', 'Enter a whole number from 0 to 65535.'],
    ['mtu', '9001', 'Enter a whole number from 1280 to 9000.'],
    ['networks', '198.18.7.0/24', '198.18.7.0/24 overlaps the client network 198.18.0.0/15'],
  ];
  for (const [key, value, text] of refused) {
    await field(key).fill(value);
    await dialog.locator('[data-action=save]').click();
    await errorOf(key).waitFor();
    assert.equal(await errorOf(key).innerText(), text, key);
    await field(key).fill('');
  }

  step('split tunnel, DNS, keepalive, MTU, a LAN behind the client and a preshared key');
  await field('allowedIPs').fill('198.18.0.0/15');
  await field('dns').fill('10.100.0.53');
  await field('keepalive').fill('13');
  await field('mtu').fill('1360');
  await field('networks').fill('192.168.50.0/24');
  await dialog.locator('[data-action=psk-generate]').click();
  await page.waitForFunction(() => document.querySelector('[data-part=psk-state]').textContent.trim() === 'Set');
  await shot(page, 'client-settings-light-desktop');
  await dialog.locator('[data-action=save]').click();
  await dialog.waitFor({ state: 'detached' });

  const document = await downloadDocument(page, 'router');
  hasLines(document, ['DNS = 10.100.0.53', 'MTU = 1360', 'AllowedIPs = 198.18.0.0/15', 'PersistentKeepalive = 13']);
  const presharedKey = /^PresharedKey = (\S{44})$/m.exec(document)?.[1];
  assert.ok(presharedKey, `no preshared key in the document:\n${document}`);
  const publicKey = execFileSync('wg', ['pubkey'], { input: /^PrivateKey = (\S+)$/m.exec(document)[1], encoding: 'utf8' }).trim();
  const address = /^Address = ([\d.]+)\//m.exec(document)[1];
  const live = livePeer(publicKey);
  assert.equal(live.presharedKey, presharedKey, 'the live peer has the document\'s preshared key');
  assert.deepEqual(live.allowedIps, ['192.168.50.0/24', `${address}/32`].sort());
  assert.equal(live.keepalive, '13');
  await writeFile(join(work, 'router.conf'), document, { mode: 0o600 });

  step('a network another client already routes is refused in the page');
  await open('laptop');
  await field('networks').fill('192.168.50.128/25');
  await dialog.locator('[data-action=save]').click();
  await errorOf('networks').waitFor();
  assert.equal(await errorOf('networks').innerText(), '192.168.50.128/25 overlaps 192.168.50.0/24, routed to client router');
  await shot(page, 'client-settings-overlap-light-desktop');
  await dialog.locator('[data-action=cancel]').click();
  const laptop = (await getJson(page, './api/wireguard/client')).find((c) => c.name === 'laptop');
  assert.ok(!laptop.networks, 'the refused network was not stored');
}

async function endpoint(page) {
  step('the endpoint WireGuard reports for the connected client');
  await row(page, 'router').locator('[data-part=online]').waitFor({ timeout: 30000 });
  await row(page, 'router').locator('[data-action=client-settings]').click();
  const shown = page.locator('[data-dialog=client-settings] [data-part=endpoint]');
  await page.waitForFunction(() => /^10\.100\.0\.2:\d+$/.test(
    document.querySelector('[data-dialog=client-settings] [data-part=endpoint]')?.textContent.trim()));
  assert.match(await shown.innerText(), /^10\.100\.0\.2:\d+$/);
  assert.match(await page.locator('[data-dialog=client-settings] [data-part=psk-state]').innerText(), /Set/);
}

const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  const { alerts, errors } = watchPage(page);
  await page.setViewportSize(DESKTOP);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(url);
  await login(page);
  await ({ settings, client, endpoint })[mode](page);
  assert.deepEqual(alerts, [], 'failures show in the page, never in a native alert box');
  assert.deepEqual(errors, []);
  console.log(`${mode}: ok`);
} finally {
  await browser.close();
}
