/* The texts of the public pages of a one-time link, in the language of the reader's browser: the
 * pages are seen by whoever the link was sent to. Each [data-text] element holds its English text,
 * which stays when the reader's language lacks the text or its file cannot be had; a {placeholder}
 * in a text stands for the element's child of the same data-field, which keeps its content. The
 * page stays hidden (class "translating") until its texts are written, so that it never shows in
 * English first. Loaded without defer from the head after locales.js. */
/* global browserLanguage, loadLocale */
'use strict';

(function () {
  function fill(element, text) {
    const fields = Object.fromEntries([...element.querySelectorAll('[data-field]')].map((f) => [f.dataset.field, f]));
    element.replaceChildren(...text.split(/(\{\w+\})/).filter(Boolean).map((part) => {
      const field = /^\{(\w+)\}$/.exec(part);
      return field && fields[field[1]] ? fields[field[1]] : document.createTextNode(part);
    }));
  }

  function translate(lang, texts) {
    document.documentElement.lang = lang;
    document.querySelectorAll('[data-text]').forEach((element) => {
      if (texts[element.dataset.text]) fill(element, texts[element.dataset.text]);
    });
    document.querySelectorAll('[data-text-alt]').forEach((element) => {
      if (texts[element.dataset.textAlt]) element.alt = texts[element.dataset.textAlt];
    });
  }

  const lang = browserLanguage();
  const texts = loadLocale(lang);
  const parsed = new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve));
  document.documentElement.classList.add('translating');
  Promise.all([texts, parsed]).then(([locale]) => {
    if (locale && locale.link) translate(lang, locale.link);
  }).finally(() => document.documentElement.classList.remove('translating'));
}());
