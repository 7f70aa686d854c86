// Which language file a page asks for: the reader's browser language mapped to our codes, only
// our own codes ever naming a file, one request per language, and a failed file asked for again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { localesScript } from './locales.mjs';

test('browser language tags map to our codes, else English', () => {
  const run = localesScript({ navigator: {} });
  const cases = [
    [['uk-UA'], 'ua'], [['zh-TW'], 'tw'], [['zh-Hant'], 'tw'], [['zh-CN'], 'cn'], [['nb-NO'], 'no'],
    [['sl'], 'si'], [['fr-CA'], 'fr'], [['xx', 'pt-BR'], 'pt'], [['xx'], 'en'], [[], 'en'], [['constructor'], 'en'],
  ];
  for (const [tags, code] of cases) {
    assert.equal(run(`browserLanguage(${JSON.stringify(tags)})`), code, tags.join());
  }
});

test('files: beside the scripts\' folder, one request per language, none for a code of no language', async () => {
  const requests = [];
  let failing = true;
  const fetch = async (url) => {
    requests.push(String(url));
    if (failing && String(url).endsWith('/de.json')) return { ok: false };
    return { ok: true, json: async () => ({ url: String(url) }) };
  };
  const run = localesScript({ fetch });
  const load = (code) => run(`loadLocale(${JSON.stringify(code)})`);
  assert.deepEqual(await load('fr'), { url: 'http://page.test/locales/fr.json' });
  await load('fr');
  for (const code of ['../js/app', '__proto__', 'constructor', 'EN', null]) {
    assert.equal(await load(code), null, String(code));
  }
  assert.equal(await load('de'), null, 'a failed file');
  failing = false;
  assert.deepEqual(await load('de'), { url: 'http://page.test/locales/de.json' }, 'asked for again');
  assert.deepEqual(requests, ['fr', 'de', 'de'].map((code) => `http://page.test/locales/${code}.json`));
});
