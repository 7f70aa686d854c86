// Renders logo.svg into ../../img/logo.png (420 x 420, alpha) and ../../img/favicon.ico (64 x 64,
// 32 bits per pixel) with headless Chromium. Run by hand after changing the drawing:
//   node www/src/img/render-icons.mjs
import { chromium } from 'playwright-core';
import { readFileSync, writeFileSync } from 'node:fs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const svg = readFileSync(join(here, 'logo.svg'), 'utf8');
const profile = mkdtempSync(join(tmpdir(), 'quorvel-icons-'));

async function render(browser, size) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg.replace(
    /width="420" height="420"/, `width="${size}" height="${size}"`)}</body></html>`);
  const png = await page.screenshot({ omitBackground: true, type: 'png' });
  const rgba = await page.evaluate(async ([b64, n]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = c.height = n;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return Array.from(ctx.getImageData(0, 0, n, n).data);
  }, [png.toString('base64'), size]);
  await page.close();
  return { png, rgba: Buffer.from(rgba) };
}

// An icon file with one uncompressed 32-bit image: directory, BITMAPINFOHEADER, BGRA rows from the
// bottom up, then the 1-bit AND mask (unused with alpha, all zero, rows padded to 32 bits).
function ico(rgba, n) {
  const maskRow = Math.ceil(n / 32) * 4;
  const imageSize = 40 + n * n * 4 + maskRow * n;
  const out = Buffer.alloc(6 + 16 + imageSize);
  out.writeUInt16LE(0, 0); out.writeUInt16LE(1, 2); out.writeUInt16LE(1, 4);
  out.writeUInt8(n & 0xff, 6); out.writeUInt8(n & 0xff, 7);
  out.writeUInt16LE(1, 10); out.writeUInt16LE(32, 12);
  out.writeUInt32LE(imageSize, 14); out.writeUInt32LE(22, 18);
  let p = 22;
  out.writeUInt32LE(40, p); out.writeInt32LE(n, p + 4); out.writeInt32LE(n * 2, p + 8);
  out.writeUInt16LE(1, p + 12); out.writeUInt16LE(32, p + 14);
  out.writeUInt32LE(n * n * 4 + maskRow * n, p + 20);
  p += 40;
  for (let y = n - 1; y >= 0; y--) {
    for (let x = 0; x < n; x++) {
      const i = (y * n + x) * 4;
      out[p++] = rgba[i + 2]; out[p++] = rgba[i + 1]; out[p++] = rgba[i]; out[p++] = rgba[i + 3];
    }
  }
  return out;
}

const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
try {
  const logo = await render(browser, 420);
  writeFileSync(join(here, '../../img/logo.png'), logo.png);
  const icon = await render(browser, 64);
  writeFileSync(join(here, '../../img/favicon.ico'), ico(icon.rgba, 64));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
