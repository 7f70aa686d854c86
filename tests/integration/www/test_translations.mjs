// The translation files: one per language of the menu, each with the administration page's own
// texts (every key except the ones a language is known to lack, no empty text, the English texts
// the page is written around; the texts for the server's errors keep every named part of the
// English text, so no value goes missing) beside the texts of the page's other parts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { files, languages, locales, flatten, placeholders } from './locales.mjs';

// The parts with texts of their own; everything else in a file is the page's own.
const CONSOLE = ['language', 'list', 'settings', 'clientSettings'];
const PARTS = [...CONSOLE, 'automation', 'link'];
const pick = (texts, keep) => Object.fromEntries(Object.entries(texts).filter(([key]) => keep(key)));
const messages = Object.fromEntries(languages.map((code) => [code, pick(locales[code], (key) => !PARTS.includes(key))]));

const ALL = 'name password signIn logout updateAvailable update clients new deleteClient deleteDialog1 '
  + 'deleteDialog2 cancel create createdOn lastSeen totalDownload totalUpload newClient disableClient '
  + 'enableClient noClients noPrivKey showQR downloadConfig donate toggleCharts theme address6 dismiss '
  + 'errors warnings';
// The groups of texts that every language has in full, with their keys.
const GROUPS = {
  theme: ['auto', 'dark', 'light'],
  errors: ['addressBroadcast', 'addressNetwork', 'addressNotIPv4', 'addressNotIPv6', 'addressOutside',
    'addressServer', 'addressTaken', 'clientNotFound', 'incorrectPassword', 'maximumClients', 'missingAddress',
    'notLoggedIn', 'onlyLettersAndNumbers', 'unreachable'],
  warnings: ['hostEmpty', 'relayFailed'],
};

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

test('one file for each of the 22 languages of the menu, in its order, and no other file', () => {
  assert.deepEqual(languages, Object.keys(LACKS));
  assert.deepEqual(files, languages.map((code) => `${code}.json`).sort());
  for (const code of languages) {
    assert.deepEqual(Object.keys(locales[code]).filter((key) => PARTS.includes(key)), PARTS, code);
  }
});

test('each language holds exactly the keys it does not lack', () => {
  for (const [code, lacks] of Object.entries(LACKS)) {
    const expected = ALL.split(' ').filter((key) => !lacks.includes(key)).sort();
    assert.deepEqual(Object.keys(messages[code]).sort(), expected, code);
    for (const [key, text] of Object.entries(messages[code])) {
      if (GROUPS[key]) {
        assert.deepEqual(Object.keys(text).sort(), GROUPS[key], `${code}.${key}`);
        Object.values(text).forEach((t) => assert.ok(typeof t === 'string' && t.trim(), `${code}.${key}`));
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
    address6: 'IPv6 address',
    dismiss: 'Close',
    errors: messages.en.errors,
    warnings: messages.en.warnings,
  });
  // The server's texts, with the parts the page fills in from them.
  assert.deepEqual(messages.en.errors, {
    unreachable: 'The server cannot be reached.',
    notLoggedIn: 'Not logged in. Reload the page to sign in again.',
    incorrectPassword: 'Incorrect password',
    onlyLettersAndNumbers: 'Only letters and numbers allowed',
    missingAddress: 'Missing address',
    clientNotFound: 'Client not found',
    maximumClients: 'Maximum number of clients reached',
    addressNotIPv4: 'Address must be an IPv4 address',
    addressNotIPv6: 'Address must be an IPv6 address',
    addressOutside: 'Address {address} is outside the client network {network}',
    addressNetwork: 'Address {address} is the network address of {network}',
    addressBroadcast: 'Address {address} is the broadcast address of {network}',
    addressServer: "Address {address} is the server's own address",
    addressTaken: 'Address {address} is already used by client {name}',
  });
});

test('error texts keep their named parts and use no character the translation plug-in reads itself', () => {
  for (const [code, texts] of Object.entries(messages)) {
    for (const group of ['errors', 'warnings']) {
      for (const [key, text] of Object.entries(texts[group])) {
        assert.deepEqual(placeholders(text), placeholders(messages.en[group][key]), `${code}.${group}.${key}`);
        assert.doesNotMatch(text, /[|@]/, `${code}.${group}.${key}`);
      }
    }
  }
});

test('translations are translations: other languages differ from English in most texts', () => {
  for (const code of Object.keys(LACKS).filter((c) => c !== 'en')) {
    const keys = Object.keys(messages[code]).filter((k) => !GROUPS[k]);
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

test('texts of the list, settings and client settings: every language, the same placeholders as English', () => {
  const consoleTexts = (code) => flatten(pick(locales[code], (key) => CONSOLE.includes(key)));
  const english = consoleTexts('en');
  for (const code of languages) {
    const texts = consoleTexts(code);
    assert.deepEqual(Object.keys(texts).sort(), Object.keys(english).sort(), code);
    for (const [key, text] of Object.entries(texts)) {
      assert.ok(typeof text === 'string' && text.trim(), `${code}.${key}`);
      assert.deepEqual(placeholders(text), placeholders(english[key]), `${code}.${key}`);
    }
  }
});
