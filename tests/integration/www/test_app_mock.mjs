// The administration page in headless Chromium against the in-memory API of mock-server.mjs:
// login, the client list with live figures and charts, every dialog and inline edit, theme,
// language and the update notice; screenshots of both themes at desktop and phone size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startMockServer, sampleClients } from './mock-server.mjs';
import {
  builtApplication, launchBrowser, artifactsDir, watchPage, until, clientRow as row, DESKTOP, PHONE,
} from './browser.mjs';

const PASSWORD = 'hunter2';
const app = builtApplication();
const shots = artifactsDir();
let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser.close();
  app.cleanup();
});

// A page on a mock server of its own (a new port is a new origin, so storage starts empty).
async function open(t, { viewport = DESKTOP, colorScheme = 'light', storage, ...server } = {}) {
  const mock = await startMockServer({ root: app.dir, password: PASSWORD, ...server });
  const page = await browser.context.newPage();
  const { alerts, errors } = watchPage(page);
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  if (storage) {
    await page.goto(`${mock.url}img/logo.png`);
    await page.evaluate((items) => Object.entries(items).forEach(([k, v]) => localStorage.setItem(k, v)), storage);
  }
  await page.goto(mock.url);
  t.after(async () => {
    await page.close();
    await mock.close();
    assert.deepEqual(errors, [], 'the page raised no script errors');
  });
  return { page, mock, alerts };
}

async function login(page) {
  await page.waitForSelector('[data-screen=login]');
  await page.fill('input[name=password]', PASSWORD);
  await page.click('[data-action=sign-in]');
  await page.waitForSelector('[data-screen=main]');
}

const shot = (page, name, fullPage = true) => page.screenshot({ path: join(shots, `${name}.png`), fullPage });

test('login: wrong password alerts and empties the field, the right one shows the list', async (t) => {
  const { page, alerts, mock } = await open(t);
  await page.waitForSelector('[data-screen=login]');
  assert.equal(await page.title(), 'Quorvel');
  assert.ok(await page.isDisabled('[data-action=sign-in]'), 'sign-in is inactive while the field is empty');
  assert.equal(await page.getAttribute('input[name=password]', 'autocomplete'), 'current-password');
  await shot(page, 'login-light-desktop', false);

  await page.fill('input[name=password]', 'wrong');
  await page.click('[data-action=sign-in]');
  await page.waitForFunction(() => document.querySelector('input[name=password]').value === '');
  assert.deepEqual(alerts, ['Incorrect password']);
  assert.equal(await page.locator('[data-screen=login]').count(), 1);

  const navigations = [];
  page.on('framenavigated', (frame) => navigations.push(frame.url()));
  await login(page);
  await row(page, 'laptop').waitFor();
  assert.deepEqual(navigations, [], 'the list shows without a reload');
  assert.equal(await page.locator('[data-part=client]').count(), mock.state.clients.length);
  assert.deepEqual(alerts, ['Incorrect password']);

  await page.click('[data-action=logout]');
  await page.waitForSelector('[data-screen=login]');
  assert.equal(mock.state.sessions.size, 0);
});

test('login screen in dark theme and at phone size', async (t) => {
  const { page } = await open(t, { viewport: PHONE, colorScheme: 'dark' });
  await page.waitForSelector('[data-screen=login]');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
  await shot(page, 'login-dark-phone', false);
  await page.setViewportSize(DESKTOP);
  await shot(page, 'login-dark-desktop', false);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(PHONE);
  await shot(page, 'login-light-phone', false);
});

test('client list: first sight shows no rate, then the difference between polls', async (t) => {
  const clients = sampleClients();
  const still = { ...clients[3], name: 'printer', address: '198.18.0.9', id: 'printer-id',
    latestHandshakeAt: new Date().toISOString(), transferRx: 250_000, transferTx: 1_234_567 };
  const { page, mock } = await open(t, { clients: [...clients, still] });
  await login(page);
  const printer = row(page, 'printer');
  await printer.waitFor();
  await page.waitForTimeout(1500);
  assert.match(await printer.locator('[data-part=tx]').innerText(), /↓\s*0 B\/s/);
  assert.match(await printer.locator('[data-part=rx]').innerText(), /↑\s*0 B\/s/);
  assert.equal(await printer.locator('[data-part=tx]').getAttribute('title'), 'Total Download: 1.23 MB');
  assert.equal(await printer.locator('[data-part=rx]').getAttribute('title'), 'Total Upload: 250 KB');

  const target = mock.state.clients.find((c) => c.id === 'printer-id');
  target.transferTx += 5000;
  target.transferRx += 1536;
  await page.waitForFunction(() => {
    const el = [...document.querySelectorAll('[data-client="printer-id"] [data-part=tx]')][0];
    return el && /↓\s*5 KB\/s/.test(el.textContent);
  });
  assert.match(await printer.locator('[data-part=rx]').innerText(), /↑\s*1.54 KB\/s/);
  // The totals did not move again, so the next poll shows no traffic.
  await page.waitForFunction(() => /↓\s*0 B\/s/.test(
    document.querySelector('[data-client="printer-id"] [data-part=tx]').textContent));

  // Directions with a total of 0 and a client without handshake show nothing of either.
  const tablet = row(page, 'tablet');
  assert.equal(await tablet.locator('[data-part=tx], [data-part=rx], [data-part=seen]').count(), 0);

  // Online figures of a live client grow.
  await page.waitForFunction(() => [...document.querySelectorAll('[data-part=client]')]
    .some((r) => r.textContent.includes('laptop') && /↓\s*[1-9][\d.]* (KB|MB)\/s/.test(r.textContent)));

  // The dot pulses for a handshake 9 minutes old, not for one 11 minutes old.
  assert.equal(await row(page, 'phone').locator('[data-part=online]').count(), 1);
  assert.equal(await row(page, 'office').locator('[data-part=online]').count(), 0);
  assert.equal(await row(page, 'laptop').locator('[data-part=online] .animate-ping').count(), 1);

  assert.match(await row(page, 'laptop').locator('[data-part=seen]').innerText(), /ago/);
  assert.match(await row(page, 'laptop').locator('[data-part=seen]').getAttribute('title'), /^Last seen on \w{3} \d+, \d{4}/);
  assert.match(await row(page, 'laptop').locator('[data-part=name]').getAttribute('title'), /^Created on \w{3} \d+, \d{4}/);
});

test('byte formatter', async (t) => {
  const { page } = await open(t);
  await page.waitForSelector('[data-screen=login]');
  const cases = [[0, '0 B'], [999, '999 B'], [1000, '1 KB'], [1536, '1.54 KB'], [2500000, '2.5 MB'],
    [1204993120, '1.2 GB'], [NaN, 'NaN'], ['x', 'NaN']];
  for (const [value, text] of cases) {
    assert.equal(await page.evaluate((v) => window.bytes(v), value), text, `bytes(${value})`);
  }
});

test('create dialog: the server text of a rejected name is shown, a good name is added', async (t) => {
  const { page, mock, alerts } = await open(t);
  await login(page);
  await row(page, 'laptop').waitFor();

  await page.click('[data-action=new]');
  const dialog = page.locator('[data-dialog=create]');
  await dialog.waitFor();
  assert.ok(await dialog.locator('[data-action=create]').isDisabled());
  await dialog.locator('input').fill('   ');
  assert.ok(await dialog.locator('[data-action=create]').isDisabled(), 'blanks only count as empty');
  await dialog.locator('input').fill('alice-01');
  await shot(page, 'dialog-create-light-desktop', false);
  await dialog.locator('[data-action=create]').click();
  await dialog.waitFor({ state: 'detached' });
  await until(() => alerts.length === 1, 'the alert');
  assert.deepEqual(alerts, ['Only letters and numbers allowed']);

  await page.click('[data-action=new]');
  assert.equal(await dialog.locator('input').inputValue(), '', 'the field starts empty');
  await dialog.locator('input').fill('  alice01 ');
  await dialog.locator('input').press('Enter');
  await row(page, 'alice01').waitFor();
  const created = mock.state.requests.filter((r) => r.method === 'POST' && r.path === '/api/wireguard/client');
  assert.deepEqual(created.map((r) => JSON.parse(r.body)), [{ name: 'alice-01' }, { name: 'alice01' }]);

  await page.click('[data-action=new]');
  await dialog.locator('[data-action=cancel]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(mock.state.requests.filter((r) => r.method === 'POST' && r.path === '/api/wireguard/client').length, 2);
});

test('empty list offers a new client', async (t) => {
  const { page } = await open(t, { clients: [], colorScheme: 'dark' });
  await login(page);
  const empty = page.locator('[data-part=empty]');
  await empty.waitFor();
  assert.match(await empty.innerText(), /There are no clients yet\./);
  await shot(page, 'list-empty-dark-desktop', false);
  await empty.locator('[data-action=new-empty]').click();
  await page.locator('[data-dialog=create]').waitFor();
  await shot(page, 'dialog-create-dark-desktop', false);
});

test('inline rename and readdress: Enter sends what was typed, Escape sends nothing', async (t) => {
  const { page, mock, alerts } = await open(t);
  await login(page);
  const laptop = row(page, 'laptop');
  await laptop.waitFor();
  const id = await laptop.getAttribute('data-client');
  const puts = () => mock.state.requests.filter((r) => r.method === 'PUT');

  await laptop.locator('[data-action=edit-name]').click();
  const nameField = page.locator(`[data-client="${id}"] [data-part=name] input`);
  await nameField.waitFor();
  await page.waitForFunction((cid) => {
    const input = document.querySelector(`[data-client="${cid}"] [data-part=name] input`);
    return input && input.selectionStart === 0 && input.selectionEnd === input.value.length && input.value === 'laptop';
  }, id);
  await nameField.press('Escape');
  await nameField.waitFor({ state: 'detached' });
  assert.equal(puts().length, 0);

  await laptop.locator('[data-action=edit-name]').click();
  await nameField.fill('work laptop');
  await nameField.press('Enter');
  await until(() => alerts.length === 1, 'the alert');
  assert.deepEqual(alerts, ['Only letters and numbers allowed']);

  await row(page, 'laptop').locator('[data-action=edit-name]').click();
  await nameField.fill('worklaptop');
  await nameField.press('Enter');
  await row(page, 'worklaptop').waitFor();
  assert.equal(mock.state.clients.find((c) => c.id === id).name, 'worklaptop');

  const renamed = row(page, 'worklaptop');
  await renamed.locator('[data-action=edit-address]').click();
  const addressField = page.locator(`[data-client="${id}"] [data-part=address] input`);
  assert.equal(await addressField.inputValue(), '198.18.0.2');
  await addressField.fill('198.18.0.42');
  await addressField.press('Enter');
  await page.waitForFunction((cid) => document.querySelector(`[data-client="${cid}"] [data-part=address]`)
    .textContent.includes('198.18.0.42'), id);
  assert.deepEqual(puts().map((r) => [r.path.split('/').pop(), JSON.parse(r.body)]), [
    ['name', { name: 'work laptop' }], ['name', { name: 'worklaptop' }], ['address', { address: '198.18.0.42' }],
  ]);
});

test('switch disables and enables a client', async (t) => {
  const { page, mock } = await open(t);
  await login(page);
  const laptop = row(page, 'laptop');
  await laptop.waitFor();
  const id = await laptop.getAttribute('data-client');
  assert.equal(await laptop.locator('[data-action=disable]').getAttribute('title'), 'Disable Client');
  await laptop.locator('[data-action=disable]').click();
  await laptop.locator('[data-action=enable]').waitFor();
  assert.equal(mock.state.clients.find((c) => c.id === id).enabled, false);
  assert.equal(await laptop.locator('[data-action=enable]').getAttribute('title'), 'Enable Client');
  await laptop.locator('[data-action=enable]').click();
  await laptop.locator('[data-action=disable]').waitFor();
  assert.equal(mock.state.clients.find((c) => c.id === id).enabled, true);
  const paths = mock.state.requests.filter((r) => r.method === 'POST' && r.path.startsWith(`/api/wireguard/client/${id}/`))
    .map((r) => r.path.split('/').pop());
  assert.deepEqual(paths, ['disable', 'enable']);
});

test('QR dialog shows the image; download names the file after the client', async (t) => {
  const { page } = await open(t);
  await login(page);
  const phone = row(page, 'phone');
  await phone.waitFor();
  assert.equal(await phone.locator('[data-action=qr]').getAttribute('title'), 'Show QR Code');
  await phone.locator('[data-action=qr]').click();
  const dialog = page.locator('[data-dialog=qr]');
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-dialog=qr] img').naturalWidth === 200);
  await shot(page, 'dialog-qr-light-desktop', false);
  await dialog.locator('[data-action=close]').click();
  await dialog.waitFor({ state: 'detached' });

  assert.equal(await phone.locator('[data-action=download]').getAttribute('title'), 'Download Configuration');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    phone.locator('[data-action=download]').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'phone.conf');
  const text = await readFile(await download.path(), 'utf8');
  assert.match(text, /^\[Interface\]\nPrivateKey = /);
});

test('a client without a known private key has no QR code and no download', async (t) => {
  const clients = sampleClients();
  clients[0].downloadableConfig = false;
  const { page } = await open(t, { clients });
  await login(page);
  const laptop = row(page, 'laptop');
  await laptop.waitFor();
  const noKey = 'This client has no known private key. Cannot create Configuration.';
  assert.ok(await laptop.locator('[data-action=qr]').isDisabled());
  assert.equal(await laptop.locator('[data-action=qr]').getAttribute('title'), noKey);
  assert.equal(await laptop.locator('[data-action=download]').getAttribute('href'), null);
  assert.equal(await laptop.locator('[data-action=download]').getAttribute('title'), noKey);
  assert.match(await laptop.locator('[data-action=download]').getAttribute('class'), /opacity-25/);
  await laptop.locator('[data-action=download]').click();
  await laptop.locator('[data-action=qr]').click({ force: true });
  assert.equal(await page.locator('[data-dialog=qr]').count(), 0);
  assert.equal(page.url().endsWith('/'), true, 'the link went nowhere');
});

test('delete dialog names the client and deletes it on confirmation', async (t) => {
  const { page, mock } = await open(t, { viewport: PHONE });
  await login(page);
  const tablet = row(page, 'tablet');
  await tablet.waitFor();
  await tablet.locator('[data-action=delete]').click();
  const dialog = page.locator('[data-dialog=delete]');
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Are you sure you want to delete tablet\? This action cannot be undone\./);
  assert.equal(await dialog.locator('strong').innerText(), 'tablet');
  await shot(page, 'dialog-delete-light-phone', false);
  await dialog.locator('[data-action=cancel]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(mock.state.clients.length, 5);

  await tablet.locator('[data-action=delete]').click();
  await dialog.locator('[data-action=confirm-delete]').click();
  await tablet.waitFor({ state: 'detached' });
  assert.ok(!mock.state.clients.some((c) => c.name === 'tablet'));
});

test('theme button cycles light, dark, auto and the choice survives a reload', async (t) => {
  const { page } = await open(t, { colorScheme: 'light' });
  await login(page);
  const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
  const button = page.locator('[data-action=theme]');
  assert.equal(await button.getAttribute('title'), 'Auto theme');
  assert.equal(await isDark(), false);

  const seen = [];
  for (let i = 0; i < 3; i++) {
    await button.click();
    seen.push([await button.getAttribute('title'), await page.evaluate(() => localStorage.getItem('theme')), await isDark()]);
  }
  assert.deepEqual(seen, [
    ['Light theme', 'light', false],
    ['Dark theme', 'dark', true],
    ['Auto theme', 'auto', false],
  ]);

  // Stored "auto" follows a change of the system preference at once.
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));

  await button.click();
  await button.click();
  await page.reload();
  await page.waitForSelector('[data-screen=main]');
  assert.equal(await isDark(), true);
  assert.equal(await button.getAttribute('title'), 'Dark theme');
});

test('language: German from the server, lacking keys in English; unknown code stays English', async (t) => {
  await t.test('de', async (t2) => {
    const { page } = await open(t2, { lang: 'de', uiChartType: 2 });
    await page.waitForFunction(() => document.querySelector('[data-action=sign-in]')?.textContent.trim() === 'Anmelden');
    assert.equal(await page.getAttribute('input[name=password]', 'placeholder'), 'Passwort');
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'de');
    await login(page);
    await row(page, 'laptop').waitFor();
    assert.equal(await page.locator('[data-part=clients] h2').innerText(), 'Clients');
    assert.equal(await page.locator('[data-action=theme]').getAttribute('title'), 'Auto theme');
    assert.equal(await page.locator('[data-action=charts]').getAttribute('title'), 'Show/hide Charts');
    assert.equal(await row(page, 'laptop').locator('[data-action=disable]').getAttribute('title'), 'Client deaktivieren');
    assert.match(await row(page, 'laptop').locator('[data-part=seen]').innerText(), /vor /);
    assert.match(await row(page, 'laptop').locator('[data-part=name]').getAttribute('title'), /^Erstellt am /);
    assert.match(await page.locator('footer').innerText(), /Quorvel WireGuard Server · Spenden/);
    await shot(page, 'list-german-light-desktop');
  });
  await t.test('cn writes Chinese texts with English relative times', async (t2) => {
    const { page } = await open(t2, { lang: 'cn' });
    await page.waitForFunction(() => document.querySelector('[data-action=sign-in]')?.textContent.trim() === '登录');
    await login(page);
    await row(page, 'laptop').waitFor();
    assert.equal(await page.locator('[data-part=clients] h2').innerText(), '客户端');
    assert.match(await row(page, 'laptop').locator('[data-part=seen]').innerText(), /ago/);
  });
  await t.test('unknown code', async (t2) => {
    const { page, mock } = await open(t2, { lang: 'xx' });
    await page.waitForSelector('[data-screen=login]');
    await until(() => mock.state.requests.some((r) => r.path === '/api/lang'), 'the language request');
    await page.waitForTimeout(500);
    assert.equal((await page.locator('[data-action=sign-in]').innerText()).trim(), 'Sign In');
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), null);
  });
  await t.test('a stored language shows before the server answers', async (t2) => {
    const { page } = await open(t2, { lang: 'xx', storage: { lang: 'fr' } });
    await page.waitForSelector('[data-screen=login]');
    assert.equal((await page.locator('[data-action=sign-in]').innerText()).trim(), 'Se connecter');
  });
});

test('charts: none with type 0; line, area and bar strips behind the rows, switched and stored', async (t) => {
  await t.test('type 0', async (t2) => {
    const { page } = await open(t2, { uiChartType: 0, storage: { uiShowCharts: '1' } });
    await login(page);
    await row(page, 'laptop').waitFor();
    await page.waitForTimeout(1500);
    assert.equal(await page.locator('[data-action=charts]').count(), 0);
    assert.equal(await page.locator('[data-part^=chart]').count(), 0);
  });
  for (const [type, series] of [[1, 'line'], [2, 'area'], [3, 'bar']]) {
    await t.test(series, async (t2) => {
      const { page } = await open(t2, { uiChartType: type, colorScheme: 'dark' });
      await login(page);
      await row(page, 'laptop').waitFor();
      const toggle = page.locator('[data-action=charts]');
      assert.equal(await toggle.getAttribute('title'), 'Show/hide Charts');
      assert.equal(await page.locator('[data-part^=chart]').count(), 0, 'charts start switched off');
      await toggle.click();
      assert.equal(await page.evaluate(() => localStorage.getItem('uiShowCharts')), '1');
      const laptop = row(page, 'laptop');
      await laptop.locator(`[data-part=chart-tx] .apexcharts-${series}-series`).waitFor();
      await laptop.locator(`[data-part=chart-rx] .apexcharts-${series}-series`).waitFor();
      assert.equal(await page.locator('[data-part=chart-tx]').count(), 5);
      if (type === 1) {
        const width = await laptop.locator('[data-part=chart-tx] path.apexcharts-line').first().getAttribute('stroke-width');
        assert.equal(width, '3');
      }
      const box = await laptop.locator('[data-part=chart-tx]').boundingBox();
      assert.equal(Math.round(box.height), 24, 'strips are 1.5 rem high');
      await page.waitForTimeout(2500);
      await shot(page, `list-charts-${series}-dark-desktop`, false);
      await toggle.click();
      assert.equal(await page.evaluate(() => localStorage.getItem('uiShowCharts')), '0');
      await page.waitForFunction(() => document.querySelectorAll('[data-part^=chart]').length === 0);
    });
  }
});

test('update notice from the release feed; nothing when current', async (t) => {
  const feed = { '4.5': 'Faster handshakes.\nSmaller QR codes.', '4.10': 'Older release.', '3.9': 'Ancient.' };
  await t.test('newer release', async (t2) => {
    const { page, alerts } = await open(t2, { version: 4.4 });
    await page.route(/changelog\.json$/, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(feed) }));
    await page.reload();
    await login(page);
    const notice = page.locator('[data-part=update]');
    await notice.waitFor();
    assert.equal(await notice.getAttribute('title'), 'v4.4 → v4.5');
    assert.match(await notice.innerText(), /There is an update available!\s*Faster handshakes\.\s*Smaller QR codes\.\s*Update →/);
    assert.equal(await notice.locator('a').getAttribute('target'), '_blank');
    assert.deepEqual(alerts, []);
    await shot(page, 'list-update-light-desktop', false);
  });
  await t.test('current release', async (t2) => {
    const { page } = await open(t2, { version: 4.5 });
    await page.route(/changelog\.json$/, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(feed) }));
    await page.reload();
    await login(page);
    await row(page, 'laptop').waitFor();
    await page.waitForTimeout(1000);
    assert.equal(await page.locator('[data-part=update]').count(), 0);
  });
  await t.test('unreachable feed', async (t2) => {
    const { page, alerts } = await open(t2, { version: 1 });
    await login(page);
    await row(page, 'laptop').waitFor();
    await page.waitForTimeout(1000);
    assert.equal(await page.locator('[data-part=update]').count(), 0);
    assert.deepEqual(alerts, []);
  });
});

test('avatar from the hash of an e-mail-like name', async (t) => {
  const clients = sampleClients();
  clients[1].name = ' Anna@Example.com';
  const { page } = await open(t, { clients });
  await login(page);
  const img = page.locator(`[data-client="${clients[1].id}"] img`);
  await img.waitFor();
  const hash = createHash('sha256').update('anna@example.com').digest('hex');
  assert.equal(await img.getAttribute('src'), `https://www.gravatar.com/avatar/${hash}.jpg`);
  assert.equal(await page.locator(`[data-client="${clients[0].id}"] img`).count(), 0);
});

test('footer links and manifest', async (t) => {
  const { page, mock } = await open(t);
  await page.waitForSelector('[data-screen=login]');
  const links = await page.locator('footer a').evaluateAll((as) => as.map((a) => [a.textContent.trim(), a.target]));
  assert.deepEqual(links, [['Quorvel WireGuard Server', '_blank'], ['Donate', '_blank']]);
  const manifest = await (await fetch(`${mock.url}manifest.json`)).json();
  assert.equal(manifest.name, 'WireGuard');
  assert.equal(manifest.display, 'standalone');
  assert.equal(manifest.background_color, '#fff');
  assert.equal(manifest.icons.length, 1);
  assert.equal(manifest.icons[0].type, 'image/png');
  const icon = await fetch(new URL(manifest.icons[0].src, mock.url));
  assert.equal(icon.status, 200, 'the manifest names an icon the tree holds');
});

test('screenshots of the client list: both themes, desktop and phone, both traffic layouts', async (t) => {
  for (const uiTrafficStats of [false, true]) {
    for (const colorScheme of ['light', 'dark']) {
      await t.test(`${colorScheme} ${uiTrafficStats ? 'stats' : 'inline'}`, async (t2) => {
        const clients = sampleClients();
        clients[2].name = 'nas@home.lan';
        const { page } = await open(t2, { colorScheme, uiTrafficStats, uiChartType: 2, clients, storage: { uiShowCharts: '1' } });
        await login(page);
        await row(page, 'laptop').locator('[data-part=chart-tx] .apexcharts-area-series').waitFor();
        await page.waitForTimeout(4000);
        const layout = uiTrafficStats ? '-stats' : '';
        await shot(page, `list${layout}-${colorScheme}-desktop`, false);
        await page.setViewportSize(PHONE);
        await page.waitForTimeout(1200);
        await shot(page, `list${layout}-${colorScheme}-phone`);
      });
    }
  }
});
