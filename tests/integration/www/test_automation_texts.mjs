// The administration texts: every language of the page has each English key, no empty text, the
// same placeholders as English, and mostly its own wording.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { sourceDir } from './browser.mjs';

const read = (name) => readFileSync(join(sourceDir, 'www/js', name), 'utf8');
const { languages, texts } = JSON.parse(vm.runInNewContext(
  `${read('i18n.js')}; ${read('i18n-automation.js')};
   JSON.stringify({ languages: Object.keys(messages), texts: AUTOMATION_TEXTS })`));
const placeholders = (text) => (text.match(/\{\w+\}/g) || []).sort();

test('texts for every language of the page, with the English keys and placeholders', () => {
  assert.deepEqual(Object.keys(texts), languages);
  const english = texts.en;
  for (const lang of languages) {
    assert.deepEqual(Object.keys(texts[lang]).sort(), Object.keys(english).sort(), lang);
    for (const [key, text] of Object.entries(texts[lang])) {
      assert.ok(typeof text === 'string' && text.trim(), `${lang}.${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(english[key]), `${lang}.${key} placeholders`);
    }
    if (lang === 'en') continue;
    const same = Object.keys(english).filter((key) => texts[lang][key] === english[key]);
    assert.ok(same.length <= 6, `${lang} repeats English in ${same.join(', ')}`);
  }
});

test('the texts join the page table under "automation", nested by their dots', () => {
  const messages = JSON.parse(vm.runInNewContext(`${read('i18n.js')}; ${read('i18n-automation.js')}; JSON.stringify(messages)`));
  assert.equal(messages.de.automation.tokens.revoke, 'Widerrufen');
  assert.equal(messages.en.automation.title, 'Administration');
  assert.equal(messages.en.name, 'Name', 'the page\'s own texts stay');
});

test('public link page: every text in every language with its placeholders; browser tags map to ours', () => {
  const source = read('i18n-link.js').replace(/^document\.addEventListener.*$/m, '');
  const { order, rows, chosen } = JSON.parse(vm.runInNewContext(`${source};
    JSON.stringify({ order: LINK_LANGUAGES, rows: LINK_TEXTS, chosen: [
      ['uk-UA'], ['zh-TW'], ['zh-Hant'], ['zh-CN'], ['nb-NO'], ['sl'], ['fr-CA'], ['xx', 'pt-BR'], ['xx'], [],
    ].map((tags) => linkLanguage(tags)) })`, { navigator: {}, document: {} }));
  assert.deepEqual(order, languages);
  assert.deepEqual(chosen, ['ua', 'tw', 'tw', 'cn', 'no', 'si', 'fr', 'pt', 'en', 'en']);
  for (const [key, ...row] of rows) {
    assert.equal(row.length, languages.length, key);
    row.forEach((text, i) => {
      assert.ok(text.trim(), `${languages[i]}.${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(row[0]), `${languages[i]}.${key} placeholders`);
    });
  }
});
