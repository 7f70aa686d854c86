// Headless Chromium opens the administration page from the server under the name its ACME
// certificate was issued for, and prints the answer's status and the protocol the page came over.
// The browser pins that certificate's public key (it does not know pebble's root) and resolves
// the name to loopback.
//
//   node chromium_page.mjs URL HOST SPKI-SHA256-BASE64
import { chromium } from 'playwright-core';

const [url, host, spki] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    `--host-resolver-rules=MAP ${host} 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${spki}`,
  ],
});
try {
  const page = await browser.newPage();
  const response = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  const protocol = await page.evaluate(
    () => performance.getEntriesByType('navigation')[0].nextHopProtocol);
  console.log(`${response.status()} ${protocol}`);
} finally {
  await browser.close();
}
