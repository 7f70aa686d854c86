/* The administration page's language: the one chosen from its menu, else the server's as last
 * seen, else English. Loaded without defer from the head after locales.js, so that the stored
 * language's texts load beside the page's scripts. */
/* global isLanguage, loadLocale */
'use strict';

// The reader's own choice from the language menu; without one the page follows the server's.
const LANGUAGE_CHOICE_KEY = 'langChoice';
// The server's language as last seen, so that the next visit opens in it at once.
const SERVER_LANGUAGE_KEY = 'lang';

function storedLanguage() {
  const code = localStorage.getItem(LANGUAGE_CHOICE_KEY) || localStorage.getItem(SERVER_LANGUAGE_KEY);
  return isLanguage(code) ? code : 'en';
}

// What the page needs to speak a language, by code: its texts and the English ones, which stand
// in for any text it lacks. A language whose file could not be had is left out.
async function languageMessages(code) {
  const [texts, english] = await Promise.all([loadLocale(code), loadLocale('en')]);
  return { ...(english && { en: english }), ...(texts && { [code]: texts }) };
}

const firstLanguage = storedLanguage();
const firstMessages = languageMessages(firstLanguage);
