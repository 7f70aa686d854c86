// The administration texts and those of the public link page: every language of the page has
// each English key, no empty text, the same placeholders as English, and mostly its own wording.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { languages, locales, flatten, placeholders } from './locales.mjs';

// Each language's texts of a part, as dotted keys, beside the English ones.
function checkPart(part, sameAsEnglishAllowed) {
  const english = flatten(locales.en[part]);
  for (const lang of languages) {
    const texts = flatten(locales[lang][part]);
    assert.deepEqual(Object.keys(texts).sort(), Object.keys(english).sort(), lang);
    for (const [key, text] of Object.entries(texts)) {
      assert.ok(typeof text === 'string' && text.trim(), `${lang}.${part}.${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(english[key]), `${lang}.${part}.${key} placeholders`);
    }
    if (lang === 'en') continue;
    const same = Object.keys(english).filter((key) => texts[key] === english[key]);
    assert.ok(same.length <= sameAsEnglishAllowed, `${lang} repeats English in ${same.join(', ')}`);
  }
}

test('administration texts for every language of the page, with the English keys and placeholders', () => {
  checkPart('automation', 6);
  // Nested by their dots, as the page looks them up.
  assert.equal(locales.de.automation.tokens.revoke, 'Widerrufen');
  assert.equal(locales.en.automation.title, 'Administration');
});

test('public link page: every text in every language with its placeholders', () => {
  checkPart('link', 1);
  assert.equal(locales.de.link.heading, 'VPN-Konfiguration für {name}');
});
