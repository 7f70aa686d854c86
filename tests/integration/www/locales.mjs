// The language files as the page reads them, for the tests of their texts: the languages of the
// menu in its order (from locales.js, run with a stand-in page) and each file's texts.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { sourceDir } from './browser.mjs';

const script = readFileSync(join(sourceDir, 'www/js/locales.js'), 'utf8');

// locales.js run in a fresh context with a stand-in page and the given globals (navigator,
// fetch); the result evaluates an expression there.
export function localesScript(globals = {}) {
  const context = vm.createContext({ URL, document: { currentScript: { src: 'http://page.test/js/locales.js' } }, ...globals });
  vm.runInContext(script, context);
  return (expression) => vm.runInContext(expression, context);
}

// The languages of the menu, in its order.
export const languages = JSON.parse(localesScript()('JSON.stringify(Object.keys(LANGUAGE_NAMES))'));

export const files = readdirSync(join(sourceDir, 'www/locales')).sort();

export const locales = Object.fromEntries(languages.map((code) => [
  code, JSON.parse(readFileSync(join(sourceDir, 'www/locales', `${code}.json`), 'utf8')),
]));

// Nested texts as dotted keys.
export function flatten(node, prefix = '') {
  return Object.fromEntries(Object.entries(node).flatMap(([key, value]) => (
    typeof value === 'object' ? Object.entries(flatten(value, `${prefix}${key}.`)) : [[`${prefix}${key}`, value]])));
}

export const placeholders = (text) => (text.match(/\{\w+\}/g) || []).sort();
