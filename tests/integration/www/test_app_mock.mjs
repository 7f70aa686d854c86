// The administration page in headless Chromium against the in-memory API of mock-server.mjs:
// login, the client list with live figures and charts, every dialog and inline edit, theme,
// language and the update notice; screenshots of both themes at desktop and phone size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startMockServer, sampleClients, manyClients } from './mock-server.mjs';
import {
  builtApplication, launchBrowser, artifactsDir, watchPage, until, clientRow as row, logIn, DESKTOP, PHONE,
} from './browser.mjs';

const PASSWORD = 'hunter2';
const login = (page) => logIn(page, PASSWORD);
const app = builtApplication();
const shots = artifactsDir();
let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser.close();
  app.cleanup();
});

// A page on a mock server of its own (a new port is a new origin, so storage starts empty);
// requests to the paths in "blocked" fail as if the network had dropped them.
async function open(t, { viewport = DESKTOP, colorScheme = 'light', storage, blocked = [], ...server } = {}) {
  const mock = await startMockServer({ root: app.dir, password: PASSWORD, ...server });
  const page = await browser.context.newPage();
  for (const path of blocked) await page.route(`${mock.url}${path}`, (route) => route.abort('failed'));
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
    assert.deepEqual(alerts, [], 'failures show in the page, never in a native alert box');
  });
  return { page, mock };
}

// The failures the page shows, as their texts, once one or more are on screen.
async function shownErrors(page, count = 1) {
  await page.waitForFunction((n) => document.querySelectorAll('[data-part=error]').length >= n, count);
  return page.locator('[data-part=error-text]').allInnerTexts();
}

const shot = (page, name, fullPage = true) => page.screenshot({ path: join(shots, `${name}.png`), fullPage });

test('login: a wrong password is shown in the page and empties the field, the right one shows the list', async (t) => {
  const { page, mock } = await open(t);
  await page.waitForSelector('[data-screen=login]');
  assert.equal(await page.title(), 'Quorvel');
  assert.ok(await page.isDisabled('[data-action=sign-in]'), 'sign-in is inactive while the field is empty');
  assert.equal(await page.getAttribute('input[name=password]', 'autocomplete'), 'current-password');
  await shot(page, 'login-light-desktop', false);

  await page.fill('input[name=password]', 'wrong');
  await page.click('[data-action=sign-in]');
  await page.waitForFunction(() => document.querySelector('input[name=password]').value === '');
  assert.deepEqual(await shownErrors(page), ['Incorrect password']);
  await shot(page, 'login-error-light-desktop', false);
  assert.equal(await page.locator('[data-screen=login]').count(), 1);
  await page.click('[data-part=error] [data-action=dismiss]');
  await page.locator('[data-part=error]').waitFor({ state: 'detached' });

  const navigations = [];
  page.on('framenavigated', (frame) => navigations.push(frame.url()));
  await login(page);
  await row(page, 'laptop').waitFor();
  assert.deepEqual(navigations, [], 'the list shows without a reload');
  assert.equal(await page.locator('[data-part=client]').count(), mock.state.clients.length);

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

test('create dialog: a rejected name stays in the field with the server\'s reason, a good name is added', async (t) => {
  const { page, mock } = await open(t);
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
  await dialog.locator('[data-part=create-error]').waitFor();
  assert.equal(await dialog.locator('[data-part=create-error]').innerText(), 'Only letters and numbers allowed');
  assert.equal(await dialog.locator('input').inputValue(), 'alice-01', 'what was typed is kept');
  await shot(page, 'dialog-create-refused-light-desktop', false);

  await dialog.locator('input').fill('  alice01 ');
  await dialog.locator('input').press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await row(page, 'alice01').waitFor();
  const created = mock.state.requests.filter((r) => r.method === 'POST' && r.path === '/api/wireguard/client');
  assert.deepEqual(created.map((r) => JSON.parse(r.body)), [{ name: 'alice-01' }, { name: 'alice01' }]);

  await page.click('[data-action=new]');
  assert.equal(await dialog.locator('input').inputValue(), '', 'the field starts empty');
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
  const { page, mock } = await open(t);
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
  assert.deepEqual(await shownErrors(page), ['Only letters and numbers allowed']);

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

test('server errors show in the page in its language, with the values of the server\'s text', async (t) => {
  const { page } = await open(t, { lang: 'de' });
  await page.waitForFunction(() => document.querySelector('[data-action=sign-in]')?.textContent.trim() === 'Anmelden');
  await login(page);
  const laptop = row(page, 'laptop');
  await laptop.waitFor();
  await laptop.locator('[data-action=edit-address]').click();
  await page.locator('[data-part=address] input').fill('10.9.9.9');
  await page.locator('[data-part=address] input').press('Enter');
  assert.deepEqual(await shownErrors(page),
    ['Die Adresse 10.9.9.9 liegt außerhalb des Client-Netzes 198.18.0.0/15']);
  await shot(page, 'error-german-light-desktop', false);
  assert.equal(await laptop.locator('[data-part=address]').innerText(), '198.18.0.2');

  // A session the server no longer accepts: the page says how to get back in.
  await page.evaluate(() => fetch('./api/session', { method: 'DELETE' }));
  await laptop.locator('[data-action=disable]').click();
  assert.equal((await shownErrors(page, 2))[1], 'Nicht angemeldet. Laden Sie die Seite neu, um sich erneut anzumelden.');
});

test('the server\'s warnings are banners in the page\'s language, with the server\'s own text', async (t) => {
  const warnings = [
    { id: 'hostEmpty', message: 'host is empty in /opt/quorvel/conf/config.json: ...' },
    { id: 'relayFailed', message: 'failed to start proxy: listen tcp :50122: address already in use' },
    { id: 'somethingNew', message: 'a warning this page has no text for' },
  ];
  for (const lang of ['en', 'ja']) {
    await t.test(lang, async (t2) => {
      const { page, mock } = await open(t2, { lang, warnings });
      await page.waitForSelector('[data-screen=login]');
      assert.equal(await page.locator('[data-part=warning]').count(), 0, 'nothing before login');
      await until(() => mock.state.requests.some((r) => r.path === '/api/lang'), 'the language');
      const texts = await page.evaluate((code) => fetch(`./locales/${code}.json`).then((r) => r.json()), lang);
      await page.waitForFunction((signIn) => document.querySelector('[data-action=sign-in]')?.textContent.trim() === signIn, texts.signIn);
      await login(page);
      const banners = page.locator('[data-part=warning]');
      await banners.nth(2).waitFor();
      for (const [i, warning] of warnings.entries()) {
        const banner = banners.nth(i);
        assert.equal(await banner.getAttribute('data-warning'), warning.id);
        assert.ok((await banner.innerText()).includes(warning.message), `${lang} ${warning.id}`);
        if (texts.warnings[warning.id]) {
          assert.ok((await banner.innerText()).startsWith(texts.warnings[warning.id]), `${lang} ${warning.id}`);
        }
      }
      await shot(page, `warnings-${lang}-light-desktop`, false);
    });
  }
});

test('IPv6 address: shown under the IPv4 one, edited inline like it, titled in the language', async (t) => {
  const clients = sampleClients().map((c, i) => ({ ...c, address6: `fd42:42:42::${i + 2}` }));
  clients[4].address6 = undefined; // a client of an IPv4-only time shows no IPv6 line
  const { page, mock } = await open(t, { clients, address6Prefix: 'fd42:42:42::', lang: 'de', viewport: PHONE });
  await login(page);
  const laptop = row(page, 'laptop');
  await laptop.waitFor();
  const id = await laptop.getAttribute('data-client');
  const v4 = laptop.locator('[data-part=address]');
  const v6 = laptop.locator('[data-part=address6]');
  assert.equal((await v6.textContent()).trim(), 'fd42:42:42::2');
  const [box4, box6] = [await v4.boundingBox(), await v6.boundingBox()];
  assert.ok(box6.y >= box4.y + box4.height - 1, 'the IPv6 line is below the IPv4 one');
  await page.waitForFunction((cid) => document.querySelector(`[data-client="${cid}"] [data-part=address6]`)
    .title === 'IPv6-Adresse', id);
  assert.equal(await row(page, 'guest').locator('[data-part=address6]').count(), 0);
  await shot(page, 'list-ipv6-light-phone');

  const field = page.locator(`[data-client="${id}"] [data-part=address6] input`);
  await laptop.locator('[data-action=edit-address6]').click();
  await page.waitForFunction((cid) => {
    const input = document.querySelector(`[data-client="${cid}"] [data-part=address6] input`);
    return input && input.selectionStart === 0 && input.selectionEnd === input.value.length
      && input.value === 'fd42:42:42::2';
  }, id);
  assert.equal(await laptop.locator('[data-part=address] input').count(), 0, 'one address field at a time');
  await field.press('Escape');
  await field.waitFor({ state: 'detached' });

  await laptop.locator('[data-action=edit-address6]').click();
  await field.fill('198.18.0.77');
  await field.press('Enter');
  assert.deepEqual(await shownErrors(page), ['Die Adresse muss eine IPv6-Adresse sein']);
  assert.equal((await v6.textContent()).trim(), 'fd42:42:42::2');

  await laptop.locator('[data-action=edit-address6]').click();
  await field.fill('fd42:42:42::77');
  await field.press('Enter');
  await page.waitForFunction((cid) => document.querySelector(`[data-client="${cid}"] [data-part=address6]`)
    .textContent.includes('fd42:42:42::77'), id);
  const puts = mock.state.requests.filter((r) => r.method === 'PUT');
  assert.deepEqual(puts.map((r) => [r.path.split('/').pop(), JSON.parse(r.body)]), [
    ['address6', { address6: '198.18.0.77' }], ['address6', { address6: 'fd42:42:42::77' }],
  ]);

  // A new client comes with its IPv6 address.
  await page.locator('[data-action=new]').click();
  await page.locator('[data-dialog=create] input').fill('watch');
  await page.locator('[data-dialog=create] [data-action=create]').click();
  await row(page, 'watch').locator('[data-part=address6]').waitFor();
  assert.equal((await row(page, 'watch').locator('[data-part=address6]').textContent()).trim(), 'fd42:42:42::7');
});

test('switch disables and enables a client', async (t) => {
  const { page, mock } = await open(t);
  await login(page);
  const laptop = row(page, 'laptop');
  await laptop.waitFor();
  const id = await laptop.getAttribute('data-client');
  assert.equal(await laptop.locator('[data-action=disable]').getAttribute('title'), 'Disable Client');
  assert.equal(await laptop.locator('[data-part=disabled]').count(), 0);
  await laptop.locator('[data-action=disable]').click();
  await laptop.locator('[data-action=enable]').waitFor();
  assert.equal(mock.state.clients.find((c) => c.id === id).enabled, false);
  assert.equal(await laptop.locator('[data-part=disabled]').innerText(), 'DISABLED', 'more than the switch tells it apart');
  assert.equal(await laptop.locator('[data-action=enable]').getAttribute('title'), 'Enable Client');
  await laptop.locator('[data-action=enable]').click();
  await laptop.locator('[data-action=disable]').waitFor();
  assert.equal(mock.state.clients.find((c) => c.id === id).enabled, true);
  const paths = mock.state.requests.filter((r) => r.method === 'POST' && r.path.startsWith(`/api/wireguard/client/${id}/`))
    .map((r) => r.path.split('/').pop());
  assert.deepEqual(paths, ['disable', 'enable']);
});

test('QR dialog shows the image under the client\'s name and closes with Escape; download names the file after the client', async (t) => {
  const { page } = await open(t);
  await login(page);
  const phone = row(page, 'phone');
  await phone.waitFor();
  assert.equal(await phone.locator('[data-action=qr]').getAttribute('title'), 'Show QR Code');
  await phone.locator('[data-action=qr]').click();
  const dialog = page.locator('[data-dialog=qr]');
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-dialog=qr] img').naturalWidth === 200);
  assert.equal(await dialog.locator('[data-part=qr-name]').innerText(), 'phone');
  await shot(page, 'dialog-qr-light-desktop', false);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await phone.locator('[data-action=qr]').click();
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

test('delete dialog names the client and deletes it on confirmation; a very long name leaves its buttons on screen', async (t) => {
  const clients = sampleClients();
  const long = 'a'.repeat(200);
  clients.push({ ...clients[3], id: 'long', name: long, address: '198.18.0.9' });
  const { page, mock } = await open(t, { viewport: PHONE, clients });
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
  assert.equal(mock.state.clients.length, 6);

  await tablet.locator('[data-action=delete]').click();
  await dialog.locator('[data-action=confirm-delete]').click();
  await tablet.waitFor({ state: 'detached' });
  assert.ok(!mock.state.clients.some((c) => c.name === 'tablet'));

  for (const viewport of [PHONE, DESKTOP]) {
    await page.setViewportSize(viewport);
    await page.locator('[data-client=long] [data-action=delete]').click();
    await dialog.waitFor();
    assert.equal(await dialog.locator('strong').innerText(), long);
    for (const action of ['confirm-delete', 'cancel']) {
      const box = await dialog.locator(`[data-action=${action}]`).boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height,
        `${action} inside ${viewport.width}x${viewport.height}: ${JSON.stringify(box)}`);
    }
    await dialog.locator('[data-action=cancel]').click();
    await dialog.waitFor({ state: 'detached' });
  }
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
  await t.test('a language file that cannot be had leaves the page in English', async (t2) => {
    const { page } = await open(t2, { lang: 'de', storage: { langChoice: 'fr' }, blocked: ['locales/fr.json', 'locales/de.json'] });
    await page.waitForSelector('[data-screen=login]');
    assert.equal((await page.locator('[data-action=sign-in]').innerText()).trim(), 'Sign In');
    await login(page);
    await row(page, 'laptop').waitFor();
    assert.equal(await page.inputValue('[data-action=language]'), 'en');
    await page.selectOption('[data-action=language]', 'de');
    await page.waitForFunction(() => document.querySelector('[data-action=language]').value === 'en');
    assert.equal((await page.locator('[data-action=new]').innerText()).trim(), 'New');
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

test('rows at phone and desktop size: the charts stay clear of the buttons, a name keeps its room', async (t) => {
  const { page } = await open(t, { viewport: PHONE, storage: { uiShowCharts: '1' } });
  await login(page);
  const laptop = row(page, 'laptop');
  await laptop.locator('[data-part=chart-tx] .apexcharts-area-series').waitFor();
  await laptop.locator('[data-part=chart-scale]').waitFor();
  const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  for (const viewport of [PHONE, DESKTOP]) {
    await page.setViewportSize(viewport);
    await page.waitForTimeout(300);
    const buttons = await laptop.locator('[data-action]').evaluateAll((all) => all
      .filter((b) => b.closest('[data-part=name], [data-part=address]') === null)
      .map((b) => { const r = b.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; }));
    assert.ok(buttons.length >= 6);
    for (const part of ['chart-tx', 'chart-rx', 'chart-scale']) {
      const box = await laptop.locator(`[data-part=${part}]`).boundingBox();
      for (const button of buttons) {
        assert.ok(!overlaps(box, button), `${part} ${JSON.stringify(box)} under a button ${JSON.stringify(button)} at ${viewport.width}`);
      }
    }
    const name = laptop.locator('[data-part=name] span').first();
    assert.ok(await name.evaluate((el) => el.scrollWidth <= el.clientWidth), `the name is cut at ${viewport.width}`);
  }
});

test('update notice from the release feed; nothing when current', async (t) => {
  const feed = { '4.5': 'Faster handshakes.\nSmaller QR codes.', '4.10': 'Older release.', '3.9': 'Ancient.' };
  await t.test('newer release', async (t2) => {
    const { page } = await open(t2, { version: 4.4 });
    await page.route(/changelog\.json$/, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(feed) }));
    await page.reload();
    await login(page);
    const notice = page.locator('[data-part=update]');
    await notice.waitFor();
    assert.equal(await notice.getAttribute('title'), 'v4.4 → v4.5');
    assert.match(await notice.innerText(), /There is an update available!\s*Faster handshakes\.\s*Smaller QR codes\.\s*Update →/);
    assert.equal(await notice.locator('a').getAttribute('target'), '_blank');
    assert.equal(await page.locator('[data-part=error]').count(), 0);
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
    const { page } = await open(t2, { version: 1 });
    await login(page);
    await row(page, 'laptop').waitFor();
    await page.waitForTimeout(1000);
    assert.equal(await page.locator('[data-part=update]').count(), 0);
    assert.equal(await page.locator('[data-part=error]').count(), 0);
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

// The names of the rows rendered, top to bottom.
const rowNames = (page) => page.$$eval('[data-part=client] [data-part=name]', (els) => els.map((e) => e.textContent.trim()));

test('1,000 clients: count, search, sort, a screenful of rows, and polls that carry only live clients', async (t) => {
  const { page, mock } = await open(t, { clients: manyClients(1000) });
  await login(page);
  const count = page.locator('[data-part=count]');
  await count.waitFor();
  const connected = mock.state.clients
    .filter((c) => c.enabled && c.latestHandshakeAt && Date.now() - Date.parse(c.latestHandshakeAt) < 180 * 1000).length;
  await page.waitForFunction((text) => document.querySelector('[data-part=count]').textContent.trim() === text,
    `1,000 clients · ${connected} connected`);
  const rendered = await page.locator('[data-part=client]').count();
  assert.ok(rendered > 5 && rendered < 60, `only rows near the screen are rendered (${rendered})`);
  assert.deepEqual((await rowNames(page)).slice(0, 4), ['host0', 'host4', 'host8', 'host12'], 'names in natural order');

  // Scrolling to the bottom renders the last rows, and the page is as tall as all rows.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForFunction(() => [...document.querySelectorAll('[data-part=client] [data-part=name]')]
    .some((e) => e.textContent.trim() === 'router999'));
  await page.evaluate(() => window.scrollTo(0, 0));

  await t.test('search by name and by address, with the count of matches', async () => {
    const cases = [
      ['ROUTER99', ['router99', 'router991', 'router995', 'router999'], '4 of 1,000 clients'],
      ['198.18.3.232', ['laptop998'], '1 of 1,000 clients'],
      ['no such client', [], '0 of 1,000 clients'],
    ];
    for (const [text, names, counted] of cases) {
      await page.fill('[data-action=search]', text);
      await page.waitForFunction((c) => document.querySelector('[data-part=count]').textContent.startsWith(c), counted);
      assert.deepEqual(await rowNames(page), names, text);
    }
    assert.equal(await page.locator('[data-part=no-match]').count(), 1);
    await page.fill('[data-action=search]', '');
  });

  await t.test('sort by address, handshake and traffic, and reversed', async () => {
    const sortBy = async (key, first) => {
      await page.selectOption('[data-action=sort]', key);
      await page.waitForFunction((name) => document.querySelector('[data-part=client] [data-part=name]').textContent.trim() === name, first);
    };
    await sortBy('address', 'host0');
    assert.deepEqual((await rowNames(page)).slice(0, 3), ['host0', 'phone1', 'laptop2']);
    await page.click('[data-action=sort-direction]');
    await page.waitForFunction(() => document.querySelector('[data-part=client] [data-part=name]').textContent.trim() === 'router999');
    // The latest handshake and the most traffic come first.
    // Equal handshakes keep the list's order.
    const stamp = (c) => (c.enabled && c.latestHandshakeAt ? Date.parse(c.latestHandshakeAt) : 0);
    const latest = Math.max(...mock.state.clients.map(stamp));
    const newest = mock.state.clients.find((c) => stamp(c) === latest);
    await sortBy('handshake', newest.name);
    const busiest = [...mock.state.clients].filter((c) => c.enabled).sort((a, b) => (b.transferRx + b.transferTx) - (a.transferRx + a.transferTx))[0];
    await sortBy('traffic', busiest.name);
    await page.click('[data-action=sort-direction]');
    assert.equal(await page.getAttribute('[data-action=sort-direction]', 'data-descending'), 'false');
    await sortBy('name', 'host0');
  });

  await t.test('polling asks for the compact status; the full list only after a change', async () => {
    const from = mock.state.requests.length;
    await page.waitForTimeout(3500);
    const polls = mock.state.requests.slice(from).filter((r) => r.method === 'GET' && r.path.startsWith('/api/wireguard/client'));
    assert.ok(polls.length >= 2, 'it polls');
    assert.ok(polls.every((r) => r.path === '/api/wireguard/client/status'), polls.map((r) => r.path).join(' '));
    await page.evaluate(() => fetch('./api/wireguard/client/00000000-0000-4000-8000-000000000000/name', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'aardvark' }),
    }));
    await page.waitForFunction(() => document.querySelector('[data-part=client] [data-part=name]').textContent.trim() === 'aardvark');
  });
  await shot(page, 'list-1000-light-desktop', false);
  await page.setViewportSize(PHONE);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(300);
  await shot(page, 'list-1000-dark-phone', false);
});

test('settings view: saved values, refusals beside their field, restart and password', async (t) => {
  const { page, mock } = await open(t);
  await login(page);
  await page.click('[data-action=settings]');
  const view = page.locator('[data-part=settings]');
  await view.locator('#setting-host').waitFor();
  assert.equal(await view.locator('#setting-host').inputValue(), 'vpn.example.net');
  assert.equal(await page.locator('[data-part=clients]').count(), 0, 'the view takes the place of the list');
  await shot(page, 'settings-light-desktop');

  const field = (key) => view.locator(`#setting-${key}`);
  const errorOf = (key) => view.locator(`[data-setting=${key}] [data-part=field-error]`);
  await t.test('bad values are refused, in the page, beside the field; nothing is stored', async () => {
    const cases = [
      ['wg_mtu', '1000', 'Enter a whole number from 1280 to 9000.'],
      ['wg_persistent_keepalive', '70000', 'Enter a whole number from 0 to 65535.'],
      ['host', 'not a host!', 'Host must be a DNS name or an IP address'],
      ['wg_dns', '1.1.1.1, dns.example', 'DNS must be a comma-separated list of IP addresses; "dns.example" is not one'],
      ['wg_allowed_ips', '10.0.0.0/33', '"10.0.0.0/33" is not a network in CIDR form, such as 10.0.0.0/24'],
    ];
    for (const [key, value, text] of cases) {
      const before = mock.state.settings[key];
      await field(key).fill(value);
      await view.locator('[data-action=save]').click();
      await errorOf(key).waitFor();
      assert.equal(await errorOf(key).innerText(), text, key);
      assert.equal(mock.state.settings[key], before, `${key} is not stored`);
      await field(key).fill(String(before));
    }
    await shot(page, 'settings-refused-light-desktop');
  });

  await t.test('good values are stored; the ones that wait for a restart say so, and a restart clears them', async () => {
    await field('host').fill('vpn.example.org');
    await field('wg_mtu').fill('1380');
    await page.selectOption('#setting-ui_chart_type', '1');
    await field('port').fill('8443');
    await view.locator('[data-action=save]').click();
    await view.locator('[data-part=notice]').waitFor();
    assert.equal(await view.locator('[data-part=notice]').innerText(), 'Settings saved.');
    assert.equal(mock.state.settings.host, 'vpn.example.org');
    assert.equal(mock.state.settings.wg_mtu, 1380);
    assert.equal(mock.state.settings.ui_chart_type, 1);
    const put = mock.state.requests.filter((r) => r.method === 'PUT' && r.path === '/api/settings').at(-1);
    assert.deepEqual(JSON.parse(put.body), { host: 'vpn.example.org', wg_mtu: 1380, ui_chart_type: 1, port: 8443 }, 'only changed values are sent');
    const notice = view.locator('[data-part=restart-notice]');
    assert.match(await notice.innerText(), /waiting for a restart: MTU, Web port/);
    assert.equal(await view.locator('[data-setting=port] [data-part=restart-pending]').count(), 1);
    await shot(page, 'settings-restart-dark-desktop');
    await view.locator('[data-action=restart]').click();
    await notice.waitFor({ state: 'detached', timeout: 20000 });
    assert.equal(mock.state.restarts, 1);
    assert.equal(await view.locator('[data-part=notice]').innerText(), 'The server has restarted.');
  });

  await t.test('without a service manager there is no restart button', async () => {
    mock.state.canRestart = false;
    await field('wg_port').fill('51000');
    await view.locator('[data-action=save]').click();
    await view.locator('[data-part=no-restart]').waitFor();
    assert.equal(await view.locator('[data-action=restart]').count(), 0);
  });

  await t.test('password: the old one is checked, the new one must be long enough and repeated', async () => {
    const pw = (key, value) => page.fill(`#password-${key}`, value);
    const cases = [
      [['hunter2', 'short', 'short'], 'newPassword', 'The new password needs at least 8 characters.'],
      [['hunter2', 'long enough', 'long enouhg'], 'repeat', 'The two new passwords differ.'],
      [['wrong', 'long enough', 'long enough'], 'oldPassword', 'The current password is wrong.'],
    ];
    for (const [[old, next, repeat], key, text] of cases) {
      await pw('oldPassword', old);
      await pw('newPassword', next);
      await pw('repeat', repeat);
      await page.click('[data-action=change-password]');
      const error = page.locator(`[data-part=password] [data-setting=${key}] [data-part=field-error]`);
      await error.waitFor();
      assert.equal(await error.innerText(), text);
      assert.equal(mock.state.password, PASSWORD);
    }
    await pw('oldPassword', PASSWORD);
    await pw('newPassword', 'long enough');
    await pw('repeat', 'long enough');
    await page.click('[data-action=change-password]');
    await page.locator('[data-part=password] [data-part=notice]').waitFor();
    assert.equal(mock.state.password, 'long enough');
    assert.equal(await page.inputValue('#password-oldPassword'), '', 'the fields are emptied');
  });

  await page.click('[data-action=back]');
  await row(page, 'laptop').waitFor();
});

test('language menu: every language, each file loaded when spoken, the choice stays over the server default', async (t) => {
  const { page, mock } = await open(t, { lang: 'de' });
  const navigations = [];
  page.on('framenavigated', (frame) => navigations.push(frame.url()));
  await login(page);
  await page.waitForFunction(() => document.querySelector('[data-action=new]')?.textContent.trim() === 'Neu');
  const codes = await page.$$eval('[data-action=language] option', (options) => options.map((o) => o.value));
  assert.deepEqual(codes, 'en ua ru tr no pl fr de ca es ko vi nl is pt cn tw it th hi ja si'.split(' '));
  assert.equal(await page.inputValue('[data-action=language]'), 'de');
  await page.selectOption('[data-action=language]', 'fr');
  await page.waitForFunction(() => document.querySelector('[data-action=new]').textContent.trim() === 'Nouveau');
  const texts = mock.state.files.filter((path) => /^\/(locales|js\/i18n)/.test(path));
  assert.deepEqual(texts, ['/locales/en.json', '/locales/de.json', '/locales/fr.json']);
  assert.deepEqual(navigations, [], 'no reload');
  await page.reload();
  await until(() => mock.state.requests.filter((r) => r.path === '/api/lang').length >= 2, 'the language request');
  await page.waitForTimeout(300);
  assert.equal((await page.locator('[data-action=new]').innerText()).trim(), 'Nouveau');
  assert.equal(await page.inputValue('[data-action=language]'), 'fr');
  await page.click('[data-action=settings]');
  await page.locator('[data-part=settings] #setting-host').waitFor();
  assert.equal(await page.locator('[data-part=settings] h2').innerText(), 'Paramètres');
  await page.setViewportSize(PHONE);
  await shot(page, 'settings-french-light-phone');
});

test('client settings: values reach the server and the document, refusals stay in the dialog, preshared key', async (t) => {
  const clients = sampleClients();
  clients[0].endpoint = '203.0.113.9:51820';
  const { page, mock } = await open(t, { clients });
  await login(page);
  const laptop = mock.state.clients[0];
  const dialog = page.locator('[data-dialog=client-settings]');
  await row(page, 'laptop').locator('[data-action=client-settings]').click();
  await dialog.waitFor();
  assert.equal(await dialog.locator('[data-part=endpoint]').innerText(), '203.0.113.9:51820');
  assert.match(await dialog.locator('[data-part=created]').innerText(), /\d{4}/);
  await page.waitForFunction(() => document.querySelector('#setting-dns').placeholder === 'Server: 1.1.1.1');
  await shot(page, 'dialog-client-settings-light-desktop');

  const cases = [
    ['mtu', '99999', 'Enter a whole number from 1280 to 9000.'],
    ['dns', 'resolver', 'DNS must be a comma-separated list of IP addresses; "resolver" is not one'],
    ['networks', '198.18.5.0/24', '198.18.5.0/24 overlaps the client network 198.18.0.0/15'],
    ['networks', '192.168.10.1/24', '192.168.10.1/24 has host bits set: a network starts at its first address'],
  ];
  for (const [key, value, text] of cases) {
    await dialog.locator(`#setting-${key}`).fill(value);
    await dialog.locator('[data-action=save]').click();
    const error = dialog.locator(`[data-setting=${key}] [data-part=field-error]`);
    await error.waitFor();
    assert.equal(await error.innerText(), text, `${key} ${value}`);
    await dialog.locator(`#setting-${key}`).fill('');
  }
  assert.equal(laptop.mtu, null, 'nothing refused was stored');

  await dialog.locator('#setting-allowedIPs').fill('10.0.0.0/8, 192.168.1.0/24');
  await dialog.locator('#setting-dns').fill('10.0.0.53');
  await dialog.locator('#setting-mtu').fill('1380');
  await dialog.locator('#setting-keepalive').fill('15');
  await dialog.locator('#setting-networks').fill('192.168.10.0/24');
  await dialog.locator('[data-action=psk-generate]').click();
  await page.waitForFunction(() => document.querySelector('[data-part=psk-state]').textContent.trim() === 'Set');
  await dialog.locator('[data-action=save]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(
    { allowedIPs: laptop.allowedIPs, dns: laptop.dns, mtu: laptop.mtu, keepalive: laptop.keepalive, networks: laptop.networks },
    { allowedIPs: '10.0.0.0/8, 192.168.1.0/24', dns: '10.0.0.53', mtu: 1380, keepalive: 15, networks: '192.168.10.0/24' },
  );
  const conf = await page.evaluate((id) => fetch(`./api/wireguard/client/${id}/configuration`).then((r) => r.text()), laptop.id);
  assert.match(conf, /\nDNS = 10\.0\.0\.53\nMTU = 1380\n/);
  assert.match(conf, /\nPresharedKey = \S{44}\nAllowedIPs = 10\.0\.0\.0\/8, 192\.168\.1\.0\/24\nPersistentKeepalive = 15\n/);

  // Emptied fields fall back to the server's values; the key is removed.
  await row(page, 'laptop').locator('[data-action=client-settings]').click();
  await page.waitForFunction(() => document.querySelector('#setting-mtu')?.value === '1380');
  for (const key of ['allowedIPs', 'dns', 'mtu', 'keepalive', 'networks']) await dialog.locator(`#setting-${key}`).fill('');
  await dialog.locator('[data-action=psk-remove]').click();
  await page.waitForFunction(() => document.querySelector('[data-part=psk-state]').textContent.trim() === 'None');
  await dialog.locator('[data-action=save]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(
    { allowedIPs: laptop.allowedIPs, dns: laptop.dns, mtu: laptop.mtu, keepalive: laptop.keepalive, networks: laptop.networks, psk: laptop.hasPresharedKey },
    { allowedIPs: '', dns: '', mtu: null, keepalive: null, networks: '', psk: false },
  );
});
