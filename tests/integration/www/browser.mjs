// Shared set-up of the browser tests: the built application, headless Chromium with a fresh
// profile, and a folder for screenshots.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makePng } from './mock-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.QUORVEL_SOURCE_DIR || resolve(here, '../../..');

export const DESKTOP = { width: 1280, height: 860 };
export const PHONE = { width: 390, height: 844 };

// The application as the executable embeds it: the build folder's copy when a full build made
// one, otherwise a fresh full build into a temporary folder.
export function builtApplication() {
  const built = process.env.QUORVEL_BUILD_DIR && join(process.env.QUORVEL_BUILD_DIR, 'www');
  if (built && existsSync(join(built, 'js/vendor/vue.min.js')) && existsSync(join(built, 'css/app.css'))) {
    return { dir: built, cleanup() {} };
  }
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-www-'));
  execFileSync(join(sourceDir, 'scripts/build-www.sh'), [dir, 'full'], { stdio: 'inherit' });
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

export function artifactsDir() {
  const base = process.env.QUORVEL_ARTIFACTS_DIR
    || join(process.env.QUORVEL_BUILD_DIR || join(sourceDir, 'build'), 'test-artifacts');
  const dir = join(base, 'www');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function launchBrowser() {
  // Loaded here rather than at the top: in a fresh clone the npm packages arrive with the first
  // full build of the application (builtApplication), which a test runs before this.
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: DESKTOP,
    acceptDownloads: true,
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  // Nothing outside loopback is reachable here; answer the avatar service with a picture so rows
  // look as they would online, and the release feed with "unreachable" unless a test says more.
  await context.route(/^https:\/\/www\.gravatar\.com\//, (route) => route.fulfill({
    status: 200, contentType: 'image/png', body: avatarPicture(),
  }));
  await context.route(/^https:\/\/quorvel\.example\//, (route) => route.abort('internetdisconnected'));
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A head and shoulders on a blue ground: enough to tell that the avatar is drawn over the icon.
function avatarPicture() {
  return makePng(80, (x, y) => {
    const head = (x - 40) ** 2 + (y - 32) ** 2 < 15 ** 2;
    const body = (x - 40) ** 2 + (y - 86) ** 2 < 34 ** 2;
    return head || body ? [236, 242, 255] : [59, 130, 246 - Math.round(y / 2)];
  });
}

// Collects what the page alerts (answering each alert), the script errors it raises and what the
// server's content security policy refused it (a policy that does not fit the page).
export function watchPage(page) {
  const alerts = [];
  const errors = [];
  page.on('dialog', (dialog) => { alerts.push(dialog.message()); dialog.accept(); });
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && message.text().includes('Content Security Policy')) errors.push(message.text());
  });
  return { alerts, errors };
}

// Waits for a condition on the test's side (alerts seen, requests a server received).
export async function until(condition, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The row of the client with exactly this name.
export function clientRow(page, name) {
  return page.locator('[data-part=client]', {
    has: page.locator('[data-part=name]', { hasText: new RegExp(`^\\s*${name}\\s*$`) }),
  });
}

// Signs in on the login screen, with a second-factor `code` when one is given.
export async function logIn(page, password, code) {
  await page.waitForSelector('[data-screen=login]');
  await page.fill('input[name=password]', password);
  await page.click('[data-action=sign-in]');
  if (code !== undefined) {
    await page.waitForSelector('input[name=code]');
    await page.fill('input[name=code]', code);
    await page.click('[data-action=sign-in]');
  }
  await page.waitForSelector('[data-screen=main]');
}

// Submits the new-client dialog with `name`; what the page makes of it is the caller's to check.
export async function createClient(page, name) {
  await page.click('[data-part=clients] [data-action=new]');
  await page.locator('[data-dialog=create] input').fill(name);
  await page.locator('[data-dialog=create] [data-action=create]').click();
}
