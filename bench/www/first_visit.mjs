// One first visit to the administration page at URL, for first_visit.sh: Chromium with an empty
// profile loads the page until its sign-in button speaks LANG (the server's language) and the
// network is quiet, and prints two numbers: the bytes of every answer as received (Chromium's
// encodedDataLength: gzip and headers included) and those of the page's texts among them.
//
//   node bench/www/first_visit.mjs URL LANG
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, sourceDir } from '../../tests/integration/www/browser.mjs';

const [url, lang] = process.argv.slice(2);
const signIn = JSON.parse(readFileSync(join(sourceDir, 'www/locales', `${lang}.json`), 'utf8')).signIn;
// The language files, and the script tables that held every language before them.
const TEXTS = /\/(locales\/[^/]+\.json|js\/i18n[^/]*\.js)$/;

const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map();
  let total = 0;
  let texts = 0;
  cdp.on('Network.requestWillBeSent', (event) => urls.set(event.requestId, event.request.url));
  cdp.on('Network.loadingFinished', (event) => {
    total += event.encodedDataLength;
    if (TEXTS.test(new URL(urls.get(event.requestId)).pathname)) texts += event.encodedDataLength;
  });
  await page.goto(url, { waitUntil: 'networkidle' });
  await page.waitForFunction((text) => document.querySelector('[data-action=sign-in]')?.textContent.trim() === text, signIn);
  await page.waitForLoadState('networkidle');
  console.log(total, texts);
} finally {
  await browser.close();
}
