/* The languages of the pages and their texts: one file per language in locales/, fetched only
 * when a page speaks that language, so that a reader downloads their own language alone. A file
 * holds the texts of every part of the pages, each part under a key of its own ("automation",
 * "link"; the administration page's own at the top). Loaded without defer from the head, so that
 * the first texts are on their way while the rest of the page loads. */
'use strict';

// The languages, each named in itself, in the order of the language menu.
const LANGUAGE_NAMES = {
  en: 'English', ua: 'Українська', ru: 'Русский', tr: 'Türkçe', no: 'Norsk', pl: 'Polski',
  fr: 'Français', de: 'Deutsch', ca: 'Català', es: 'Español', ko: '한국어', vi: 'Tiếng Việt',
  nl: 'Nederlands', is: 'Íslenska', pt: 'Português', cn: '简体中文', tw: '繁體中文', it: 'Italiano',
  th: 'ไทย', hi: 'हिन्दी', ja: '日本語', si: 'සිංහල',
};

// Browser language tags whose first part is not our code for the language.
const BROWSER_LANGUAGE_TAGS = { uk: 'ua', nb: 'no', nn: 'no', zh: 'cn', 'zh-tw': 'tw', 'zh-hk': 'tw', 'zh-hant': 'tw', sl: 'si' };

// The files sit beside this script's folder, wherever the page itself is (the administration page
// under any path, the link pages under /link/).
const LOCALES_URL = new URL('../locales/', document.currentScript.src);

const localeRequests = new Map();

// Only our own codes name a file: a stored or browser-given code never makes a path of its own.
function isLanguage(code) {
  return Object.prototype.hasOwnProperty.call(LANGUAGE_NAMES, code);
}

// The texts of one language, or null when its file could not be had; a failed file is asked for
// again the next time the language is wanted.
function loadLocale(code) {
  if (!isLanguage(code)) return Promise.resolve(null);
  if (!localeRequests.has(code)) {
    const request = fetch(new URL(`${code}.json`, LOCALES_URL))
      .then((response) => (response.ok ? response.json() : null))
      .catch(() => null)
      .then((texts) => {
        if (!texts) localeRequests.delete(code);
        return texts;
      });
    localeRequests.set(code, request);
  }
  return localeRequests.get(code);
}

// The language of the reader's browser that the pages speak, else English.
function browserLanguage(tags = navigator.languages || [navigator.language]) {
  for (const tag of tags) {
    const lower = String(tag).toLowerCase();
    const code = BROWSER_LANGUAGE_TAGS[lower] || BROWSER_LANGUAGE_TAGS[lower.split('-')[0]] || lower.split('-')[0];
    if (isLanguage(code)) return code;
  }
  return 'en';
}
