// The translation table: 22 languages in their order, each with every key except the ones it is
// known to lack, no empty text, and the English texts the page is written around.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { sourceDir } from './browser.mjs';

const source = readFileSync(join(sourceDir, 'www/js/i18n.js'), 'utf8');
// Plain objects of this realm, so that deep comparisons see only the texts.
const messages = JSON.parse(vm.runInNewContext(`${source}; JSON.stringify(messages)`));

const ALL = 'name password signIn logout updateAvailable update clients new deleteClient deleteDialog1 '
  + 'deleteDialog2 cancel create createdOn lastSeen totalDownload totalUpload newClient disableClient '
  + 'enableClient noClients noPrivKey showQR downloadConfig donate toggleCharts theme';

const NO_KEY_CHARTS_THEME = ['noPrivKey', 'toggleCharts', 'theme'];
const LACKS = {
  en: [], ua: [], ru: [], tr: [],
  no: NO_KEY_CHARTS_THEME, pl: NO_KEY_CHARTS_THEME, fr: NO_KEY_CHARTS_THEME,
  de: ['toggleCharts', 'theme'],
  ca: NO_KEY_CHARTS_THEME,
  es: ['noPrivKey'], ko: ['noPrivKey'], vi: ['noPrivKey'],
  nl: NO_KEY_CHARTS_THEME, is: NO_KEY_CHARTS_THEME, pt: NO_KEY_CHARTS_THEME,
  cn: [], tw: [],
  it: NO_KEY_CHARTS_THEME, th: NO_KEY_CHARTS_THEME,
  hi: ['toggleCharts', 'theme'],
  ja: [],
  si: NO_KEY_CHARTS_THEME,
};

test('22 languages in the order of the table', () => {
  assert.deepEqual(Object.keys(messages), Object.keys(LACKS));
});

test('each language holds exactly the keys it does not lack', () => {
  for (const [code, lacks] of Object.entries(LACKS)) {
    const expected = ALL.split(' ').filter((key) => !lacks.includes(key)).sort();
    assert.deepEqual(Object.keys(messages[code]).sort(), expected, code);
    for (const [key, text] of Object.entries(messages[code])) {
      if (key === 'theme') {
        assert.deepEqual(Object.keys(text).sort(), ['auto', 'dark', 'light'], `${code}.theme`);
        Object.values(text).forEach((t) => assert.ok(typeof t === 'string' && t.trim(), `${code}.theme`));
      } else {
        assert.ok(typeof text === 'string' && text.trim(), `${code}.${key}`);
      }
    }
  }
});

test('English texts', () => {
  assert.deepEqual(messages.en, {
    name: 'Name',
    password: 'Password',
    signIn: 'Sign In',
    logout: 'Logout',
    updateAvailable: 'There is an update available!',
    update: 'Update',
    clients: 'Clients',
    new: 'New',
    deleteClient: 'Delete Client',
    deleteDialog1: 'Are you sure you want to delete',
    deleteDialog2: 'This action cannot be undone.',
    cancel: 'Cancel',
    create: 'Create',
    createdOn: 'Created on ',
    lastSeen: 'Last seen on ',
    totalDownload: 'Total Download: ',
    totalUpload: 'Total Upload: ',
    newClient: 'New Client',
    disableClient: 'Disable Client',
    enableClient: 'Enable Client',
    noClients: 'There are no clients yet.',
    noPrivKey: 'This client has no known private key. Cannot create Configuration.',
    showQR: 'Show QR Code',
    downloadConfig: 'Download Configuration',
    donate: 'Donate',
    toggleCharts: 'Show/hide Charts',
    theme: { dark: 'Dark theme', light: 'Light theme', auto: 'Auto theme' },
  });
});

test('translations are translations: other languages differ from English in most texts', () => {
  for (const code of Object.keys(LACKS).filter((c) => c !== 'en')) {
    const keys = Object.keys(messages[code]).filter((k) => k !== 'theme');
    const same = keys.filter((k) => messages[code][k] === messages.en[k]);
    assert.ok(same.length <= 3, `${code} repeats English in ${same.join(', ')}`);
  }
  assert.deepEqual(messages.vi.theme, messages.en.theme, 'Vietnamese keeps the English theme texts');
});

test('hover-title prefixes keep the blank or colon that joins them to their value', () => {
  for (const [code, texts] of Object.entries(messages)) {
    for (const key of ['createdOn', 'lastSeen', 'totalDownload', 'totalUpload']) {
      assert.match(texts[key], /[\s:]$/, `${code}.${key}`);
    }
  }
});
