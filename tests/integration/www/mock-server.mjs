// A stand-in for the administration server: serves a built browser application and answers the
// client management API from memory, with traffic figures that grow while clients are "online".
// Used by the browser tests to drive the page without a WireGuard interface.
import http from 'node:http';
import { randomUUID, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join, normalize, extname } from 'node:path';
import zlib from 'node:zlib';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

const NAME_PATTERN = /^[a-zA-Z0-9]+$/;

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An RGB PNG of size x size pixels; pixel(x, y) gives [r, g, b], or a boolean for black or white.
export function makePng(size, pixel) {
  const raw = Buffer.alloc((size * 3 + 1) * size);
  for (let y = 0; y < size; y++) {
    const line = y * (size * 3 + 1);
    raw[line] = 0;
    for (let x = 0; x < size; x++) {
      const v = pixel(x, y);
      const rgb = Array.isArray(v) ? v : v ? [0, 0, 0] : [255, 255, 255];
      rgb.forEach((c, i) => { raw[line + 1 + x * 3 + i] = c; });
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(raw)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// Something that looks like a QR symbol: three finder patterns and a pseudo-random field, drawn
// 200 pixels wide with a quiet zone, as the real server draws its codes.
function fakeQr(text) {
  const modules = 33;
  const scale = 200 / (modules + 8);
  const seed = [...text].reduce((h, ch) => (h * 31 + ch.charCodeAt(0)) >>> 0, 7);
  const finder = (mx, my, ox, oy) => {
    const dx = mx - ox, dy = my - oy;
    if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return null;
    const ring = Math.max(Math.abs(dx - 3), Math.abs(dy - 3));
    return ring !== 2;
  };
  return makePng(200, (x, y) => {
    const mx = Math.floor(x / scale) - 4, my = Math.floor(y / scale) - 4;
    if (mx < 0 || my < 0 || mx >= modules || my >= modules) return false;
    for (const [ox, oy] of [[0, 0], [modules - 7, 0], [0, modules - 7]]) {
      const f = finder(mx, my, ox, oy);
      if (f !== null) return f;
    }
    const h = Math.imul(mx * 73856093 ^ my * 19349663 ^ seed, 2654435761) >>> 0;
    return (h >>> 13) % 2 === 0;
  });
}

function wgKey() {
  return randomBytes(32).toString('base64');
}

const MINUTE = 60 * 1000;

// Realistic clients: some online with traffic, one idle, one never connected, one disabled.
export function sampleClients(now = Date.now()) {
  const make = (name, address, extra) => ({
    id: randomUUID(),
    name,
    address,
    privateKey: wgKey(),
    publicKey: wgKey(),
    createdAt: new Date(now - 40 * 24 * 60 * MINUTE + Math.random() * MINUTE).toISOString(),
    updatedAt: new Date(now - 3 * 24 * 60 * MINUTE).toISOString(),
    enabled: true,
    allowedIPs: '0.0.0.0/0, ::/0',
    downloadableConfig: true,
    persistentKeepalive: 25e9,
    latestHandshakeAt: null,
    transferRx: 0,
    transferTx: 0,
    rateRx: 0,
    rateTx: 0,
    ...extra,
  });
  return [
    make('laptop', '198.18.0.2', {
      latestHandshakeAt: new Date(now - 40 * 1000).toISOString(),
      transferRx: 48_213_554, transferTx: 1_204_993_120, rateRx: 18_000, rateTx: 420_000,
    }),
    make('phone', '198.18.0.3', {
      latestHandshakeAt: new Date(now - 9 * MINUTE).toISOString(),
      transferRx: 3_518_230, transferTx: 97_450_112, rateRx: 1_200, rateTx: 9_500,
    }),
    make('office', '198.18.0.4', {
      latestHandshakeAt: new Date(now - 11 * MINUTE).toISOString(),
      transferRx: 712_004, transferTx: 2_901_337,
    }),
    make('tablet', '198.18.0.5', {}),
    make('guest', '198.18.0.6', { enabled: false, persistentKeepalive: 0 }),
  ];
}

function configText(client) {
  return [
    '[Interface]',
    `PrivateKey = ${client.privateKey}`,
    `Address = ${client.address}/24`,
    'DNS = 1.1.1.1',
    'MTU = 1420',
    '',
    '[Peer]',
    `PublicKey = ${wgKey()}`,
    `AllowedIPs = ${client.allowedIPs}`,
    'PersistentKeepalive = 25',
    'Endpoint = vpn.example.net:51820',
    '',
  ].join('\n');
}

export async function startMockServer({
  root,
  password = 'hunter2',
  lang = 'en',
  version = 4.4,
  uiTrafficStats = false,
  uiChartType = 2,
  clients = sampleClients(),
} = {}) {
  const state = {
    password, lang, version, uiTrafficStats, uiChartType, clients,
    sessions: new Set(),
    requests: [],
  };

  // Online clients' totals grow by their rate every second, as a live interface's would.
  const ticker = setInterval(() => {
    for (const c of state.clients) {
      if (!c.enabled || !c.rateRx && !c.rateTx) continue;
      const jitter = () => 0.6 + Math.random() * 0.8;
      c.transferRx += Math.round(c.rateRx * jitter());
      c.transferTx += Math.round(c.rateTx * jitter());
    }
  }, 1000);

  const json = (res, status, value) => {
    const body = `${JSON.stringify(value)}\n`;
    res.writeHead(status, { 'Content-Type': 'application/json; charset=UTF-8' });
    res.end(body);
  };
  const error = (res, status, text) => json(res, status, { error: text });
  const noContent = (res) => { res.writeHead(204); res.end(); };

  const readBody = (req) => new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
  const decode = (text) => {
    if (text === '') return {};
    try {
      const v = JSON.parse(text);
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch {
      return null;
    }
  };

  const cookieOf = (req) => {
    const m = /(?:^|;\s*)connect\.sid=([^;]+)/.exec(req.headers.cookie || '');
    return m ? m[1] : null;
  };
  const loggedIn = (req) => state.sessions.has(cookieOf(req));

  const status = (c) => {
    const { privateKey, rateRx, rateTx, ...rest } = c; // eslint-disable-line no-unused-vars
    return c.enabled ? rest : {
      ...rest, latestHandshakeAt: null, transferRx: 0, transferTx: 0, persistentKeepalive: 0,
    };
  };

  async function api(req, res, path) {
    const method = req.method;
    const body = ['POST', 'PUT'].includes(method) ? await readBody(req) : '';
    state.requests.push({ method, path, body });

    if (method === 'GET' && path === '/api/version') return json(res, 200, state.version);
    if (method === 'GET' && path === '/api/lang') return json(res, 200, state.lang);
    if (method === 'GET' && path === '/api/ui-traffic-stats') return json(res, 200, state.uiTrafficStats);
    if (method === 'GET' && path === '/api/ui-chart-type') return json(res, 200, state.uiChartType);

    if (path === '/api/session') {
      if (method === 'GET') {
        const requiresPassword = state.password !== '';
        return json(res, 200, { requiresPassword, authenticated: requiresPassword && loggedIn(req) });
      }
      if (method === 'POST') {
        const login = decode(body);
        if (!login || (login.password !== undefined && typeof login.password !== 'string')) {
          return error(res, 401, 'Missing password');
        }
        if ((login.password || '') !== state.password) return error(res, 401, 'Incorrect password');
        const sid = randomBytes(16).toString('hex');
        state.sessions.add(sid);
        res.writeHead(204, { 'Set-Cookie': `connect.sid=${sid}; Path=/; Max-Age=86400; HttpOnly` });
        return res.end();
      }
      if (method === 'DELETE') {
        state.sessions.delete(cookieOf(req));
        res.writeHead(204, { 'Set-Cookie': 'connect.sid=; Path=/; Max-Age=0' });
        return res.end();
      }
    }

    const m = /^\/api\/wireguard\/client(?:\/([^/]+)(?:\/([^/]+)(?:\/([^/]+))?)?)?$/.exec(path);
    if (!m) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found');
    }
    if (!loggedIn(req)) return error(res, 401, 'Not logged in');
    const [, rawId, second, third] = m;
    const id = rawId && decodeURIComponent(rawId);
    const client = id && state.clients.find((c) => c.id === id);

    if (method === 'GET' && !id) return json(res, 200, state.clients.map(status));
    if (method === 'POST' && !id) {
      const req = decode(body);
      if (!req || (req.name !== undefined && typeof req.name !== 'string')) return error(res, 403, 'Missing name');
      if (!NAME_PATTERN.test(req.name || '')) return error(res, 403, 'Only letters and numbers allowed');
      const used = new Set(state.clients.map((c) => c.address));
      let n = 2;
      while (used.has(`198.18.0.${n}`)) n++;
      const now = new Date().toISOString();
      const peer = {
        id: randomUUID(), name: req.name, address: `198.18.0.${n}`, privateKey: wgKey(),
        publicKey: wgKey(), createdAt: now, updatedAt: now, enabled: true,
        allowedIPs: '0.0.0.0/0, ::/0', downloadableConfig: true, persistentKeepalive: 25e9,
        latestHandshakeAt: null, transferRx: 0, transferTx: 0, rateRx: 0, rateTx: 0,
      };
      state.clients.push(peer);
      const { rateRx, rateTx, publicKey, downloadableConfig, persistentKeepalive, latestHandshakeAt,
        transferRx, transferTx, ...record } = peer; // eslint-disable-line no-unused-vars
      return json(res, 200, { ...record, preSharedKey: '' });
    }
    if (method === 'GET' && second === 'qrcode.png' && !third) {
      if (!client) return error(res, 500, 'no data to encode');
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(fakeQr(configText(client)));
    }
    if (method === 'GET' && second === 'configuration' && !third) {
      const name = client ? client.name : '';
      res.writeHead(200, {
        'Content-Type': 'text/plain',
        'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(name)}.conf; filename="${name}.conf"`,
      });
      return res.end(client ? configText(client) : '');
    }
    if (method === 'DELETE' && id && !second) {
      state.clients = state.clients.filter((c) => c.id !== id);
      return noContent(res);
    }
    if (method === 'POST' && id && second && !third) {
      if (!client) return error(res, 500, 'client not found');
      if (second === 'enable' || second === 'disable') client.enabled = second === 'enable';
      client.updatedAt = new Date().toISOString();
      return noContent(res);
    }
    if (method === 'PUT' && id && second === 'name' && !third) {
      const req = decode(body);
      if (!req || (req.name !== undefined && typeof req.name !== 'string')) return error(res, 403, 'Missing name');
      if (!NAME_PATTERN.test(req.name || '')) return error(res, 403, 'Only letters and numbers allowed');
      if (!client) return error(res, 500, 'client not found');
      client.name = req.name;
      return noContent(res);
    }
    if (method === 'PUT' && id && second === 'address' && !third) {
      const req = decode(body);
      if (!req || (req.address !== undefined && typeof req.address !== 'string')) return error(res, 403, 'Missing address');
      if (!client) return error(res, 500, 'client not found');
      if (req.address) client.address = req.address;
      return noContent(res);
    }
    return json(res, 405, { message: 'Method Not Allowed' });
  }

  async function asset(req, res, path) {
    if (path === '/index.html') {
      res.writeHead(301, { Location: './' });
      return res.end();
    }
    const rel = normalize(path === '/' ? '/index.html' : path);
    if (rel.includes('..')) {
      res.writeHead(404);
      return res.end();
    }
    try {
      const data = await readFile(join(root, rel));
      res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(rel)] || 'application/octet-stream' });
      return res.end(data);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found');
    }
  }

  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://localhost');
    const handler = pathname.startsWith('/api/') ? api : asset;
    handler(req, res, pathname).catch((err) => {
      res.writeHead(500);
      res.end(String(err));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}/`,
    state,
    close: () => new Promise((resolve) => {
      clearInterval(ticker);
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
