// A stand-in for the administration server: serves a built browser application and answers the
// client management API from memory, with traffic figures that grow while clients are "online".
// Used by the browser tests to drive the page without a WireGuard interface.
import http from 'node:http';
import { randomUUID, randomBytes, createHash, createHmac } from 'node:crypto';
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

// ---- Automation: API tokens, two-factor login, one-time links, expiry, backup, import, audit ----

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function base32Decode(text) {
  let bits = '';
  for (const ch of text.replace(/=+$/, '')) bits += BASE32.indexOf(ch).toString(2).padStart(5, '0');
  return Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
}

// RFC 6238 with SHA-1, 6 digits and 30-second steps: what an authenticator app shows.
export function totpCode(secret, time = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(time / 30000)));
  const mac = createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const offset = mac[19] & 0xf;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1e6).padStart(6, '0');
}

function automationState() {
  return {
    tokens: [],
    totp: { enabled: false, secret: null, pending: null, recovery: [] },
    links: [],
    audit: [],
  };
}

// Answers the automation routes; false when the request is not one of them.
async function automationApi(state, req, res, { method, path, body, loggedIn, json, error, noContent, decode }) {
  const auto = state.automation;
  const record = (action, target = '') => auto.audit.unshift({
    time: new Date().toISOString(), actor: 'session', action, target, address: '127.0.0.1',
  });
  const codeMatches = (code) => {
    if (typeof code !== 'string') return false;
    if (code === totpCode(auto.totp.secret)) return true;
    const plain = code.toLowerCase().replace(/[\s-]/g, '');
    const i = auto.totp.recovery.findIndex((r) => r.replace(/-/g, '') === plain);
    if (i < 0) return false;
    auto.totp.recovery.splice(i, 1);
    return true;
  };

  if (method === 'POST' && path === '/api/session' && auto.totp.enabled) {
    const login = decode(body);
    if (!login || login.password !== state.password) return error(res, 401, 'Incorrect password'), true;
    if (!login.code) return json(res, 401, { error: 'Code required', totpRequired: true }), true;
    if (!codeMatches(login.code)) return json(res, 401, { error: 'Wrong code', totpRequired: true }), true;
    return false; // the password check of the plain login opens the session
  }
  const routes = /^\/api\/(tokens|totp|backup|restore|import|audit)(?:\/|$)|^\/api\/wireguard\/client\/[^/]+\/(links|expiry)$/;
  if (!routes.test(path)) return false;
  if (!loggedIn(req)) return error(res, 401, 'Not logged in'), true;

  if (path === '/api/tokens' && method === 'GET') {
    return json(res, 200, auto.tokens.map(({ token, ...t }) => t)), true; // eslint-disable-line no-unused-vars
  }
  if (path === '/api/tokens' && method === 'POST') {
    const { name } = decode(body) || {};
    if (typeof name !== 'string' || !/^[A-Za-z0-9 ._-]{1,64}$/.test(name)) return error(res, 400, 'Invalid token name'), true;
    if (auto.tokens.some((t) => t.name === name)) return error(res, 409, 'A token with this name exists'), true;
    const token = { id: randomBytes(8).toString('hex'), name, createdAt: new Date().toISOString(), lastUsedAt: null,
      token: `qvt_${randomBytes(24).toString('base64url')}` };
    auto.tokens.push(token);
    record('token.create', name);
    return json(res, 200, { id: token.id, name, createdAt: token.createdAt, token: token.token }), true;
  }
  const tokenId = /^\/api\/tokens\/([^/]+)$/.exec(path);
  if (tokenId && method === 'DELETE') {
    const token = auto.tokens.find((t) => t.id === decodeURIComponent(tokenId[1]));
    if (!token) return error(res, 404, 'Token not found'), true;
    auto.tokens = auto.tokens.filter((t) => t !== token);
    record('token.revoke', token.name);
    return noContent(res), true;
  }

  if (path === '/api/totp' && method === 'GET') {
    return json(res, 200, { enabled: auto.totp.enabled, recoveryCodesLeft: auto.totp.recovery.length }), true;
  }
  if (path === '/api/totp/enroll' && method === 'POST') {
    if (auto.totp.enabled) return error(res, 409, 'Two-factor login is already on'), true;
    const secret = [...randomBytes(32)].map((b) => BASE32[b & 31]).join('');
    auto.totp.pending = secret;
    record('totp.enroll');
    const otpauthUrl = `otpauth://totp/Quorvel:admin?secret=${secret}&issuer=Quorvel`;
    const qrcode = `data:image/png;base64,${fakeQr(otpauthUrl).toString('base64')}`;
    return json(res, 200, { secret, otpauthUrl, qrcode }), true;
  }
  if (path === '/api/totp/confirm' && method === 'POST') {
    if (auto.totp.enabled) return error(res, 409, 'Two-factor login is already on'), true;
    if (!auto.totp.pending) return error(res, 409, 'Enroll first'), true;
    const { code } = decode(body) || {};
    if (code !== totpCode(auto.totp.pending)) return error(res, 400, 'Wrong code'), true;
    auto.totp = { enabled: true, secret: auto.totp.pending, pending: null,
      recovery: Array.from({ length: 10 }, () => randomBytes(8).toString('hex').replace(/(.{4})(?!$)/g, '$1-')) };
    record('totp.enable');
    return json(res, 200, { recoveryCodes: [...auto.totp.recovery] }), true;
  }
  if (path === '/api/totp' && method === 'DELETE') {
    if (!auto.totp.enabled) return error(res, 409, 'Two-factor login is off'), true;
    const { code } = decode(body) || {};
    if (!codeMatches(code)) return error(res, 400, 'Wrong code'), true;
    auto.totp = automationState().totp;
    record('totp.disable');
    return noContent(res), true;
  }

  const client = /^\/api\/wireguard\/client\/([^/]+)\//.exec(path);
  const target = client && state.clients.find((c) => c.id === decodeURIComponent(client[1]));
  if (path.endsWith('/links') && method === 'POST') {
    if (!target) return error(res, 404, 'Client not found'), true;
    const { hours = 24 } = decode(body) || {};
    if (!Number.isInteger(hours) || hours < 1 || hours > 720) return error(res, 400, 'Hours must be 1 to 720'), true;
    const secret = randomBytes(24).toString('base64url');
    const expiresAt = new Date(Date.now() + hours * 3600e3).toISOString();
    auto.links.push({ secret, clientId: target.id, hours, expiresAt });
    record('link.create', target.name);
    return json(res, 200, { url: `/link/${secret}`, expiresAt }), true;
  }
  if (path.endsWith('/expiry') && method === 'PUT') {
    if (!target) return error(res, 404, 'Client not found'), true;
    const request = decode(body);
    if (!request || !('expiresAt' in request)) return error(res, 400, 'Missing expiresAt'), true;
    const { expiresAt } = request;
    if (expiresAt !== null && Number.isNaN(Date.parse(expiresAt))) return error(res, 400, 'expiresAt must be an RFC 3339 time'), true;
    target.expiresAt = expiresAt;
    // The server disables an expired client at its next sweep; the stand-in sweeps at once.
    target.expired = expiresAt !== null && Date.parse(expiresAt) <= Date.now();
    if (target.expired) target.enabled = false;
    record('client.expiry', target.name);
    return noContent(res), true;
  }

  if (path === '/api/backup' && method === 'GET') {
    const date = new Date().toISOString().slice(0, 10).replace(/-/g, '');
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Disposition': `attachment; filename="quorvel-backup-${date}.json"` });
    res.end(JSON.stringify({ format: 'quorvel-backup', version: 1, createdAt: new Date().toISOString(), settings: {}, clients: state.clients }));
    record('backup.download');
    return true;
  }
  if (path === '/api/restore' && method === 'POST') {
    let backup;
    try { backup = JSON.parse(body); } catch { backup = null; }
    const details = [];
    if (!backup || backup.format !== 'quorvel-backup') details.push('"format" is not "quorvel-backup"');
    else if (!Array.isArray(backup.clients)) details.push('"clients" is not a list');
    else {
      backup.clients.forEach((c, i) => {
        if (typeof c.name !== 'string' || !c.name) details.push(`clients[${i}]: "name" is missing`);
        if (typeof c.publicKey !== 'string') details.push(`clients[${i}]: "publicKey" is missing`);
      });
    }
    if (details.length) return json(res, 400, { error: 'The backup was not restored: nothing was changed', details }), true;
    state.clients = backup.clients.map((c) => ({ rateRx: 0, rateTx: 0, ...c }));
    record('backup.restore');
    return json(res, 200, { clients: state.clients.length, restartRequired: backup.settings && backup.settings.port ? ['port'] : [] }), true;
  }
  if (path === '/api/import' && method === 'POST') {
    if (!/^\s*\[Interface\]/m.test(body) && !/^\s*\[Peer\]/m.test(body)) return error(res, 400, 'Not a WireGuard configuration'), true;
    const imported = [];
    const skipped = [];
    for (const section of body.split(/^\s*\[Peer\]\s*$/m).slice(1)) {
      const field = (key) => (new RegExp(`^\\s*${key}\\s*=\\s*(.+?)\\s*$`, 'mi').exec(section) || [])[1];
      const publicKey = field('PublicKey');
      const name = (/^#\s*Name\s*=\s*(.+)$/mi.exec(section) || [])[1] || (publicKey || 'peer').slice(0, 8);
      if (!publicKey) {
        skipped.push({ name, reason: 'No public key' });
        continue;
      }
      if (state.clients.some((c) => c.publicKey === publicKey || c.name === name)) {
        skipped.push({ name, reason: 'A client with this key or name exists' });
        continue;
      }
      const now = new Date().toISOString();
      const peer = { id: randomUUID(), name, address: field('AllowedIPs').split('/')[0], privateKey: wgKey(), publicKey,
        createdAt: now, updatedAt: now, enabled: true, allowedIPs: '0.0.0.0/0, ::/0', downloadableConfig: true,
        persistentKeepalive: 0, latestHandshakeAt: null, transferRx: 0, transferTx: 0, rateRx: 0, rateTx: 0 };
      state.clients.push(peer);
      imported.push({ id: peer.id, name, address: peer.address, newKey: !field('PrivateKey') });
      record('client.import', name);
    }
    return json(res, 200, { imported, skipped }), true;
  }
  if (path === '/api/audit' && method === 'GET') {
    const limit = Number(new URL(req.url, 'http://localhost').searchParams.get('limit') || 200);
    return json(res, 200, auto.audit.slice(0, limit)), true;
  }
  return error(res, 405, 'Method not allowed'), true;
}

// The public page of a one-time link: the page itself, its name and expiry, and the document once
// in one of its forms (QR code, file, both for the page); afterwards and after expiry every route
// answers 410.
async function linkRoute(state, root, req, res, path) {
  const auto = state.automation;
  const [, secret, part = ''] = /^\/link\/([^/]+)\/?(.*)$/.exec(path) || [];
  const link = auto.links.find((l) => l.secret === secret);
  const client = link && state.clients.find((c) => c.id === link.clientId);
  const usable = link && client && !link.used && Date.parse(link.expiresAt) > Date.now();
  const page = async (status, file) => {
    res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(await readFile(join(root, file)));
  };
  if (!usable) {
    const status = link ? 410 : 404;
    if (part === '') return page(status, 'link-gone.html');
    res.writeHead(status, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify({ error: link ? 'This link has been used or has expired' : 'Link not found' }));
  }
  if (part === '') return page(200, 'link.html');
  if (part === 'info') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify({ name: client.name, expiresAt: link.expiresAt }));
  }
  if (part === 'qrcode.png') {
    link.used = true;
    res.writeHead(200, { 'Content-Type': 'image/png' });
    return res.end(fakeQr(configText(client)));
  }
  if (part === 'configuration') {
    link.used = true;
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Disposition': `attachment; filename="${client.name}.conf"` });
    return res.end(configText(client));
  }
  if (part === 'bundle') {
    link.used = true;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify({
      name: client.name,
      fileName: `${client.name}.conf`,
      configuration: configText(client),
      qrcode: `data:image/png;base64,${Buffer.from(fakeQr(configText(client))).toString('base64')}`,
    }));
  }
  res.writeHead(404);
  return res.end();
}

// ---- end of automation ----

function wgKey() {
  return randomBytes(32).toString('base64');
}

const MINUTE = 60 * 1000;

// What a client carries besides its name and address: empty or null means the server's value.
const CLIENT_SETTINGS_DEFAULTS = {
  dns: '', mtu: null, keepalive: null, networks: '', hasPresharedKey: false, endpoint: null,
};

// A fleet of n clients as a large site has them: one in fifty online with traffic, a fifth seen
// within the last days, every twentieth disabled. Deterministic, so that runs compare.
export function manyClients(n, now = Date.now()) {
  const clients = [];
  for (let i = 0; i < n; i++) {
    const online = i % 50 === 7;
    const seen = online || i % 5 === 1;
    const stamp = new Date(now - (40 * 24 * 60 - i) * MINUTE).toISOString();
    clients.push({
      id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
      name: `${['host', 'phone', 'laptop', 'router'][i % 4]}${i}`,
      address: `198.${18 + (((i + 2) >> 16) & 1)}.${((i + 2) >> 8) & 255}.${(i + 2) & 255}`,
      privateKey: wgKey(),
      publicKey: wgKey(),
      createdAt: stamp,
      updatedAt: stamp,
      enabled: i % 20 !== 3,
      allowedIPs: '0.0.0.0/0, ::/0',
      downloadableConfig: true,
      persistentKeepalive: 25e9,
      latestHandshakeAt: seen ? new Date(now - (online ? 30 : 3600 * (i % 97)) * 1000).toISOString() : null,
      transferRx: seen ? 1000 * i : 0,
      transferTx: seen ? 25_000 * i : 0,
      rateRx: online ? 2_000 + i : 0,
      rateTx: online ? 40_000 + i : 0,
      ...CLIENT_SETTINGS_DEFAULTS,
      endpoint: online ? `203.0.113.${i % 250}:${40000 + (i % 20000)}` : null,
    });
  }
  return clients;
}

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
    ...CLIENT_SETTINGS_DEFAULTS,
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

function configText(client, settings = DEFAULT_SETTINGS) {
  const keepalive = client.keepalive ?? settings.wg_persistent_keepalive;
  const dns = client.dns || settings.wg_dns;
  return [
    '[Interface]',
    `PrivateKey = ${client.privateKey}`,
    `Address = ${client.address}/24`,
    ...(dns ? [`DNS = ${dns}`] : []),
    `MTU = ${client.mtu ?? settings.wg_mtu}`,
    '',
    '[Peer]',
    `PublicKey = ${wgKey()}`,
    ...(client.presharedKey ? [`PresharedKey = ${client.presharedKey}`] : []),
    `AllowedIPs = ${client.allowedIPs || settings.wg_allowed_ips}`,
    ...(keepalive ? [`PersistentKeepalive = ${keepalive}`] : []),
    `Endpoint = ${settings.host}:${settings.wg_port}`,
    '',
  ].join('\n');
}

export const DEFAULT_SETTINGS = {
  host: 'vpn.example.net', wg_dns: '1.1.1.1', wg_allowed_ips: '0.0.0.0/0, ::/0',
  wg_persistent_keepalive: 25, wg_mtu: 1420, ui_traffic_stats: false, ui_chart_type: 2, lang: 'en',
  port: 51821, auto_ssl: false, wg_port: 51820, wg_device: 'eth0', wg_address: '198.18.0.1/15',
  wg_proxy_address: '', log_level: 'error',
};
// Settings the running server took at start; a changed value waits for a restart.
const AFTER_RESTART = ['port', 'auto_ssl', 'wg_port', 'wg_device', 'wg_address', 'wg_address6', 'wg_proxy_address', 'log_level'];
const LANGUAGES = 'en ua ru tr no pl fr de ca es ko vi nl is pt cn tw it th hi ja si'.split(' ');

const IPV4 = /^(25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3}$/;
const isIp = (text) => IPV4.test(text) || (/^[0-9a-fA-F:]+$/.test(text) && text.includes(':'));
const splitList = (text) => text.split(',').map((s) => s.trim()).filter(Boolean);

function ipv4Number(text) {
  return text.split('.').reduce((n, part) => n * 256 + Number(part), 0);
}

// [first, last] of an IPv4 network, or null when the text is none; host bits give 'host-bits'.
function ipv4Network(text) {
  const m = /^([\d.]+)\/(\d{1,2})$/.exec(text);
  if (!m || !IPV4.test(m[1]) || Number(m[2]) > 32) return null;
  const size = 2 ** (32 - Number(m[2]));
  const first = ipv4Number(m[1]);
  if (first % size !== 0) return 'host-bits';
  return [first, first + size - 1];
}
const isCidr = (text) => {
  const m = /^(.+)\/(\d{1,3})$/.exec(text);
  return Boolean(m) && isIp(m[1]) && Number(m[2]) <= (m[1].includes(':') ? 128 : 32);
};

const RANGES = {
  wg_mtu: [1280, 9000, 'MTU must be between 1280 and 9000'],
  mtu: [1280, 9000, 'MTU must be between 1280 and 9000'],
  wg_persistent_keepalive: [0, 65535, 'Persistent keepalive must be between 0 and 65535'],
  keepalive: [0, 65535, 'Persistent keepalive must be between 0 and 65535'],
  port: [1, 65535, 'Port must be between 1 and 65535'],
  wg_port: [1, 65535, 'Port must be between 1 and 65535'],
  ui_chart_type: [0, 3, 'Chart type must be between 0 and 3'],
};

// The refusal text for one value, as the server words it, or null when the value is good.
function refusal(key, value, stored) {
  if (key in RANGES) {
    const [low, high, text] = RANGES[key];
    if ((key === 'mtu' || key === 'keepalive') && value === null) return null;
    if (!Number.isInteger(value)) return `${key} must be a whole number${key in CLIENT_SETTINGS_DEFAULTS ? ' or null' : ''}`;
    return value < low || value > high ? text : null;
  }
  if (['ui_traffic_stats', 'auto_ssl'].includes(key)) return typeof value === 'boolean' ? null : `${key} must be true or false`;
  if (typeof value !== 'string') return `${key} must be a string`;
  if (key === 'host') {
    if (value === '') return stored === '' ? null : 'Host must not be empty';
    return isIp(value) || /^(?=.{1,253}$)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)*[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$/.test(value)
      ? null : 'Host must be a DNS name or an IP address';
  }
  if (key === 'lang') return LANGUAGES.includes(value) ? null : `Unknown language "${value}"`;
  if (key === 'wg_dns' || key === 'dns') {
    const bad = splitList(value).find((a) => !isIp(a));
    return bad === undefined ? null : `DNS must be a comma-separated list of IP addresses; "${bad}" is not one`;
  }
  if (key === 'wg_allowed_ips' || key === 'allowedIPs') {
    if (key === 'allowedIPs' && value.trim() === '') return null;
    const bad = splitList(value).find((n) => !isCidr(n));
    if (bad !== undefined) return `"${bad}" is not a network in CIDR form, such as 10.0.0.0/24`;
    return splitList(value).length ? null : 'Allowed IPs must name at least one network, such as 0.0.0.0/0';
  }
  return null;
}

export async function startMockServer({
  root,
  password = 'hunter2',
  lang = 'en',
  version = 4.4,
  uiTrafficStats = false,
  uiChartType = 2,
  clients = sampleClients(),
  warnings = [],
  address6Prefix = null, // e.g. 'fd42:42:42::': new clients get an IPv6 address as well
  settings = {},
  canRestart = true,
  // false: the server as it was before the compact status route and entity tags.
  fastPolling = true,
} = {}) {
  const stored = {
    ...DEFAULT_SETTINGS, lang, ui_traffic_stats: uiTrafficStats, ui_chart_type: uiChartType, ...settings,
  };
  const state = {
    password, version, clients, warnings, address6Prefix, canRestart,
    settings: stored,
    running: { ...stored },
    revision: 1,
    restarts: 0,
    sessions: new Set(),
    requests: [],
    // The paths of the application's own files that were asked for, in order.
    files: [],
    get lang() { return this.settings.lang; },
    get uiTrafficStats() { return this.settings.ui_traffic_stats; },
    get uiChartType() { return this.settings.ui_chart_type; },
    automation: automationState(),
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
  // A 200 with a weak entity tag of its body, or 304 when the browser already holds that body.
  const tagged = (req, res, value) => {
    if (!fastPolling) return json(res, 200, value);
    const body = `${JSON.stringify(value)}\n`;
    const tag = `W/"${createHash('sha1').update(body).digest('base64url')}"`;
    if (req.headers['if-none-match'] === tag) {
      res.writeHead(304, { ETag: tag, 'Cache-Control': 'no-cache' });
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'application/json; charset=UTF-8', ETag: tag, 'Cache-Control': 'no-cache' });
    return res.end(body);
  };
  const refused = (res, text, field) => json(res, 400, field ? { error: text, field } : { error: text });
  const settingsView = () => ({
    ...state.settings,
    restart_required: Object.keys(state.settings).filter((k) => (AFTER_RESTART.includes(k) || k === 'wg_mtu')
      && state.settings[k] !== state.running[k]),
    can_restart: state.canRestart,
  });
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
    const { privateKey, rateRx, rateTx, presharedKey, ...rest } = c; // eslint-disable-line no-unused-vars
    return c.enabled ? rest : {
      ...rest, latestHandshakeAt: null, transferRx: 0, transferTx: 0, persistentKeepalive: 0, endpoint: null,
    };
  };
  const liveState = () => {
    const live = state.clients.filter((c) => c.enabled && (c.latestHandshakeAt || c.transferRx || c.transferTx || c.endpoint));
    const recent = Date.now() - 180 * 1000;
    return {
      revision: String(state.revision),
      total: state.clients.length,
      connected: live.filter((c) => c.latestHandshakeAt && Date.parse(c.latestHandshakeAt) > recent).length,
      clients: live.map((c) => ({
        id: c.id, latestHandshakeAt: c.latestHandshakeAt, transferRx: c.transferRx, transferTx: c.transferTx, endpoint: c.endpoint,
      })),
    };
  };

  async function settingsApi(req, res, path, method, body) {
    if (path === '/api/settings' && method === 'GET') return json(res, 200, settingsView());
    if (path === '/api/settings' && method === 'PUT') {
      const change = decode(body);
      if (!change) return refused(res, 'Settings must be a JSON object');
      delete change.restart_required;
      delete change.can_restart;
      for (const [key, value] of Object.entries(change)) {
        if (!(key in DEFAULT_SETTINGS) && !(key === 'wg_address6' && key in state.settings)) {
          return refused(res, `Unknown setting "${key}"`, key);
        }
        const text = refusal(key, value, state.settings[key]);
        if (text) return refused(res, text, key);
      }
      Object.assign(state.settings, change);
      return json(res, 200, settingsView());
    }
    if (path === '/api/settings/password' && method === 'PUT') {
      const change = decode(body);
      if (!change || typeof change.oldPassword !== 'string' || typeof change.newPassword !== 'string') {
        return refused(res, 'Missing password');
      }
      if (change.oldPassword !== state.password) return json(res, 403, { error: 'Wrong password' });
      if (change.newPassword.length < 8) return refused(res, 'Password too short', 'newPassword');
      state.password = change.newPassword;
      return noContent(res);
    }
    if (path === '/api/restart' && method === 'POST') {
      if (!state.canRestart) return json(res, 409, { error: 'Not running under a service manager' });
      state.restarts++;
      state.running = { ...state.settings };
      return json(res, 202, {});
    }
    return null;
  }

  // The five per-client settings, checked as the server checks them; networks must stay clear of
  // the client pool and of every other client's networks.
  function clientSettings(res, client, body) {
    const change = decode(body);
    if (!change) return refused(res, 'Settings must be a JSON object');
    for (const [key, value] of Object.entries(change)) {
      if (!['allowedIPs', 'dns', 'mtu', 'keepalive', 'networks'].includes(key)) {
        return refused(res, `Unknown setting "${key}"`, key);
      }
      if (key === 'networks') {
        if (typeof value !== 'string') return refused(res, 'networks must be a string', key);
        for (const n of splitList(value)) {
          const range = ipv4Network(n);
          if (range === null) return refused(res, `"${n}" is not a network in CIDR form, such as 10.0.0.0/24`, key);
          if (range === 'host-bits') return refused(res, `${n} has host bits set: a network starts at its first address`, key);
          const pool = ipv4Network('198.18.0.0/15');
          if (range[0] <= pool[1] && pool[0] <= range[1]) return refused(res, `${n} overlaps the client network 198.18.0.0/15`, key);
          for (const other of state.clients.filter((c) => c !== client)) {
            const hit = splitList(other.networks).find((m) => {
              const r = ipv4Network(m);
              return range[0] <= r[1] && r[0] <= range[1];
            });
            if (hit) return refused(res, `${n} overlaps ${hit}, routed to client ${other.name}`, key);
          }
        }
        continue;
      }
      const text = refusal(key, value, client[key]);
      if (text) return refused(res, text, key);
    }
    Object.assign(client, change);
    return noContent(res);
  }

  async function api(req, res, path) {
    const method = req.method;
    const body = ['POST', 'PUT', 'DELETE'].includes(method) ? await readBody(req) : '';
    state.requests.push({ method, path, body });

    // Any change may touch the stored clients, as the status answer's revision tells the page.
    if (method !== 'GET' && method !== 'HEAD') state.revision++;
    if (await automationApi(state, req, res, { method, path, body, loggedIn, json, error, noContent, decode })) return undefined;

    if (method === 'GET' && path === '/api/version') return json(res, 200, state.version);
    if (method === 'GET' && path === '/api/lang') return json(res, 200, state.running.lang);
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

    if (method === 'GET' && path === '/api/warnings') {
      return loggedIn(req) ? json(res, 200, state.warnings) : error(res, 401, 'Not logged in');
    }
    if ((path === '/api/settings' || path === '/api/settings/password' || path === '/api/restart')) {
      if (!loggedIn(req)) return error(res, 401, 'Not logged in');
      const answered = await settingsApi(req, res, path, method, body);
      if (answered !== null) return answered;
    }
    if (fastPolling && method === 'GET' && path === '/api/wireguard/client/status') {
      if (!loggedIn(req)) return error(res, 401, 'Not logged in');
      return tagged(req, res, liveState());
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

    if (method === 'GET' && !id) return tagged(req, res, state.clients.map(status));
    if (method === 'POST' && !id) {
      const req = decode(body);
      if (!req || (req.name !== undefined && typeof req.name !== 'string')) return error(res, 403, 'Missing name');
      if (!NAME_PATTERN.test(req.name || '')) return error(res, 403, 'Only letters and numbers allowed');
      const used = new Set(state.clients.map((c) => c.address));
      let n = 2;
      while (used.has(`198.18.0.${n}`)) n++;
      const now = new Date().toISOString();
      const address6 = state.address6Prefix ? { address6: `${state.address6Prefix}${n}` } : {};
      const peer = {
        id: randomUUID(), name: req.name, address: `198.18.0.${n}`, ...address6, privateKey: wgKey(),
        publicKey: wgKey(), createdAt: now, updatedAt: now, enabled: true,
        allowedIPs: '0.0.0.0/0, ::/0', downloadableConfig: true, persistentKeepalive: 25e9,
        latestHandshakeAt: null, transferRx: 0, transferTx: 0, rateRx: 0, rateTx: 0,
        ...CLIENT_SETTINGS_DEFAULTS,
      };
      state.clients.push(peer);
      const { rateRx, rateTx, publicKey, downloadableConfig, persistentKeepalive, latestHandshakeAt,
        transferRx, transferTx, dns, mtu, keepalive, networks, hasPresharedKey, endpoint, // eslint-disable-line no-unused-vars
        ...record } = peer; // eslint-disable-line no-unused-vars
      return json(res, 200, { ...record, preSharedKey: '' });
    }
    if (method === 'GET' && second === 'qrcode.png' && !third) {
      if (!client) return error(res, 404, 'Client not found');
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(fakeQr(configText(client, state.settings)));
    }
    if (method === 'GET' && second === 'configuration' && !third) {
      if (!client) return error(res, 404, 'Client not found');
      res.writeHead(200, {
        'Content-Type': 'text/plain',
        'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(client.name)}.conf; filename="${client.name}.conf"`,
      });
      return res.end(configText(client, state.settings));
    }
    if (method === 'DELETE' && id && !second) {
      if (!client) return error(res, 404, 'Client not found');
      state.clients = state.clients.filter((c) => c.id !== id);
      return noContent(res);
    }
    if (method === 'PUT' && id && second === 'settings' && !third) {
      if (!client) return error(res, 404, 'Client not found');
      return clientSettings(res, client, body);
    }
    if ((method === 'POST' || method === 'DELETE') && id && second === 'preshared-key' && !third) {
      if (!client) return error(res, 404, 'Client not found');
      client.presharedKey = method === 'POST' ? wgKey() : undefined;
      client.hasPresharedKey = method === 'POST';
      return noContent(res);
    }
    if (method === 'POST' && id && second && !third) {
      if (!client) return error(res, 404, 'Client not found');
      if (second !== 'enable' && second !== 'disable') return error(res, 400, 'Action must be enable or disable');
      client.enabled = second === 'enable';
      client.updatedAt = new Date().toISOString();
      return noContent(res);
    }
    if (method === 'PUT' && id && second === 'name' && !third) {
      const req = decode(body);
      if (!req || (req.name !== undefined && typeof req.name !== 'string')) return error(res, 403, 'Missing name');
      if (!NAME_PATTERN.test(req.name || '')) return error(res, 403, 'Only letters and numbers allowed');
      if (!client) return error(res, 404, 'Client not found');
      client.name = req.name;
      return noContent(res);
    }
    if (method === 'PUT' && id && second === 'address' && !third) {
      const req = decode(body);
      if (!req || (req.address !== undefined && typeof req.address !== 'string')) return error(res, 403, 'Missing address');
      if (!req.address) return error(res, 400, 'Missing address');
      if (!client) return error(res, 404, 'Client not found');
      // The pool's rule in short: the mock knows only the default network.
      if (!/^198\.1[89]\.\d+\.\d+$/.test(req.address)) {
        return error(res, 400, `Address ${req.address} is outside the client network 198.18.0.0/15`);
      }
      client.address = req.address;
      return noContent(res);
    }
    if (method === 'PUT' && id && second === 'address6' && !third) {
      const req = decode(body);
      if (!req || (req.address6 !== undefined && typeof req.address6 !== 'string')) return error(res, 403, 'Missing address');
      if (!req.address6) return error(res, 400, 'Missing address');
      if (!client) return error(res, 404, 'Client not found');
      if (!req.address6.includes(':')) return error(res, 400, 'Address must be an IPv6 address');
      client.address6 = req.address6;
      return noContent(res);
    }
    return json(res, 405, { message: 'Method Not Allowed' });
  }

  async function asset(req, res, path) {
    if (path === '/index.html') {
      res.writeHead(301, { Location: './' });
      return res.end();
    }
    state.files.push(path);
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
    const handler = pathname.startsWith('/api/') ? api
      : pathname.startsWith('/link/') ? (q, r, p) => linkRoute(state, root, q, r, p) : asset;
    handler(req, res, pathname).catch((err) => {
      res.writeHead(500);
      res.end(String(err));
    });
  });
  // Bytes written to every connection, for figures of what polling costs.
  const sockets = new Set();
  let closedBytes = 0;
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => { closedBytes += socket.bytesWritten; sockets.delete(socket); });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}/`,
    state,
    bytesSent: () => [...sockets].reduce((sum, socket) => sum + socket.bytesWritten, closedBytes),
    close: () => new Promise((resolve) => {
      clearInterval(ticker);
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
