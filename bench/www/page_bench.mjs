// The administration page with a large fleet, in headless Chromium: the page as it was before
// (a built tree, by default the baseline's) against the page built here, each on an in-memory
// server holding the same clients. Prints, per fleet size and page:
//   first render  from navigation to the first client row in a painted frame (logged in already)
//   long tasks    main-thread tasks over 50 ms in a performance trace of the polling that follows
//   longest stall the longest the page's main thread did not run a 20 ms timer in that time (a
//                 task longer than the whole trace leaves no event in it, but shows here)
//   bytes/poll    what the server sent during that time, per poll of the page
// and the ratio of after to before.
//
//   node bench/www/page_bench.mjs [--clients 1000,10000] [--seconds 30] [--before DIR] [--after DIR]
import { parseArgs } from 'node:util';
import { existsSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startMockServer, manyClients } from '../../tests/integration/www/mock-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    clients: { type: 'string', default: '1000,10000' },
    seconds: { type: 'string', default: '30' },
    before: { type: 'string', default: '/work/baseline/build/www' },
    after: { type: 'string', default: join(process.env.QUORVEL_BUILD_DIR || resolve(here, '../../build'), 'www') },
  },
});
const PASSWORD = 'benchmark password';
const LONG_TASK_US = 50_000;
const POLL_PATHS = new Set(['/api/wireguard/client', '/api/wireguard/client/status']);

// Main-thread tasks of the page's renderer longer than 50 ms, in milliseconds.
function longTasks(trace) {
  const events = JSON.parse(trace).traceEvents;
  const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain');
  const tasks = (m) => events.filter((e) => e.pid === m.pid && e.tid === m.tid && e.ph === 'X' && e.name === 'RunTask');
  // The page's renderer is the one that worked longest (an idle one runs many short tasks).
  const busy = (list) => list.reduce((sum, e) => sum + e.dur, 0);
  const busiest = mains.map(tasks).sort((a, b) => busy(b) - busy(a))[0] || [];
  return busiest.filter((e) => e.dur > LONG_TASK_US).map((e) => e.dur / 1000);
}

async function measure(browser, root, clients, seconds, fastPolling) {
  const mock = await startMockServer({ root, password: PASSWORD, clients: structuredClone(clients), fastPolling });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    await context.route(/^https:\/\//, (route) => route.abort('internetdisconnected'));
    await context.request.post(`${mock.url}api/session`, { data: { password: PASSWORD } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      let last = performance.now();
      window.resetStall = () => { window.longestStall = 0; last = performance.now(); };
      window.stallSoFar = () => Math.max(window.longestStall, performance.now() - last);
      window.resetStall();
      setInterval(() => {
        const now = performance.now();
        window.longestStall = Math.max(window.longestStall, now - last);
        last = now;
      }, 20);
      new MutationObserver((_, observer) => {
        if (!document.querySelector('[data-part=client]')) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => { window.firstRenderMs = performance.now(); }));
      }).observe(document, { subtree: true, childList: true });
    });
    await page.goto(mock.url);
    await page.waitForFunction(() => window.firstRenderMs !== undefined, null, { timeout: 600_000 });
    const firstRender = await page.evaluate(() => window.firstRenderMs);
    await page.waitForTimeout(3000);

    const sentBefore = mock.bytesSent();
    const requestsBefore = mock.state.requests.length;
    await browser.startTracing(page, { categories: ['toplevel', 'disabled-by-default-devtools.timeline'] });
    await page.evaluate(() => window.resetStall());
    await page.waitForTimeout(seconds * 1000);
    const stall = await page.evaluate(() => window.stallSoFar());
    const trace = await browser.stopTracing();
    const sent = mock.bytesSent() - sentBefore;
    const polls = mock.state.requests.slice(requestsBefore)
      .filter((r) => r.method === 'GET' && POLL_PATHS.has(r.path)).length;
    const long = longTasks(trace.toString('utf8'));
    return {
      firstRender,
      longCount: long.length,
      longMax: long.length ? Math.max(...long) : 0,
      longTotal: long.reduce((a, b) => a + b, 0),
      stall,
      bytesPerPoll: polls ? sent / polls : NaN,
      polls,
    };
  } finally {
    await context.close();
    await mock.close();
  }
}

const ms = (v) => `${v.toFixed(0)} ms`;
const kb = (v) => `${(v / 1000).toFixed(1)} KB`;
function row(label, r) {
  return `${label.padEnd(8)} first render ${ms(r.firstRender).padStart(8)} | long tasks ${String(r.longCount).padStart(3)}`
    + ` (max ${ms(r.longMax)}, total ${ms(r.longTotal)}) | longest stall ${ms(r.stall)}`
    + ` | ${kb(r.bytesPerPoll).padStart(9)}/poll over ${r.polls} polls`;
}

for (const dir of [opts.before, opts.after]) {
  if (!existsSync(join(dir, 'js/vendor/vue.min.js'))) {
    console.error(`page_bench: ${dir} holds no built page`);
    process.exit(2);
  }
}
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
});
try {
  const seconds = Number(opts.seconds);
  for (const n of opts.clients.split(',').map(Number)) {
    const clients = manyClients(n);
    console.log(`--- ${n} clients, ${seconds} s of polling`);
    const before = await measure(browser, opts.before, clients, seconds, false);
    console.log(row('before', before));
    const after = await measure(browser, opts.after, clients, seconds, true);
    console.log(row('after', after));
    console.log(`after/before: first render ${(after.firstRender / before.firstRender).toFixed(3)},`
      + ` long-task time ${before.longTotal ? (after.longTotal / before.longTotal).toFixed(3) : 'n/a'},`
      + ` bytes per poll ${(after.bytesPerPoll / before.bytesPerPoll).toFixed(4)}`);
  }
} finally {
  await browser.close();
}
