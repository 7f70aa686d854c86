/* The client list of a large fleet, kept outside the page's reactivity: a fleet of ten thousand
 * records made reactive costs seconds, while the page only ever shows a screenful of rows. The
 * stored records change rarely and are fetched whole; the live figures (handshake, transfer,
 * endpoint) change every second and come from the compact status answer. */
/* exported ClientFleet, CLIENT_SORTS, CHART_HISTORY_LENGTH */
'use strict';

const CHART_HISTORY_LENGTH = 50;

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function ipv4Number(address) {
  const parts = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(address || '');
  return parts ? ((+parts[1] * 256 + +parts[2]) * 256 + +parts[3]) * 256 + +parts[4] : -1;
}

// Sort orders: how two clients compare, and whether the natural direction is largest first.
const CLIENT_SORTS = {
  name: { compare: (a, b) => collator.compare(a.name, b.name) },
  address: { compare: (a, b) => ipv4Number(a.address) - ipv4Number(b.address) },
  handshake: { compare: (a, b) => a.handshakeMs - b.handshakeMs, descending: true, live: true },
  traffic: { compare: (a, b) => a.traffic - b.traffic, descending: true, live: true },
};

function emptyHistory() {
  return Array(CHART_HISTORY_LENGTH).fill(0);
}

class ClientFleet {
  constructor() {
    this.records = [];
    this.byId = new Map();
    this.live = new Map();
  }

  // Takes the full list. Its live members seed the figures of clients not seen before; later
  // figures come from status answers.
  setRecords(list) {
    this.records = list.map((client) => Object.freeze({
      ...client,
      searchText: `${client.name}\n${client.address}\n${client.address6 || ''}`.toLowerCase(),
    }));
    this.byId = new Map(this.records.map((client) => [client.id, client]));
    for (const id of this.live.keys()) {
      if (!this.byId.has(id)) this.live.delete(id);
    }
  }

  // Applies one poll's live figures: entries for the clients listed, and "nothing" for clients
  // that were live before and are not listed now. Rates are differences to the previous poll;
  // counters that went down (a client enabled anew) count as no traffic.
  applyStatus(entries, { updateCharts }) {
    const seen = new Set();
    for (const entry of entries) {
      if (!this.byId.has(entry.id)) continue;
      seen.add(entry.id);
      this.updateLive(entry.id, entry, updateCharts);
    }
    for (const id of this.live.keys()) {
      if (!seen.has(id)) {
        this.updateLive(id, { latestHandshakeAt: null, transferRx: 0, transferTx: 0, endpoint: null }, updateCharts);
      }
    }
  }

  updateLive(id, entry, updateCharts) {
    let live = this.live.get(id);
    if (!live) {
      live = {
        transferRxPrevious: entry.transferRx,
        transferTxPrevious: entry.transferTx,
        transferRxHistory: emptyHistory(),
        transferTxHistory: emptyHistory(),
      };
      this.live.set(id, live);
    }
    live.latestHandshakeAt = entry.latestHandshakeAt ? new Date(entry.latestHandshakeAt) : null;
    live.handshakeMs = live.latestHandshakeAt ? live.latestHandshakeAt.getTime() : 0;
    live.endpoint = entry.endpoint || null;
    live.transferRx = entry.transferRx;
    live.transferTx = entry.transferTx;
    live.traffic = entry.transferRx + entry.transferTx;
    live.transferRxCurrent = Math.max(0, entry.transferRx - live.transferRxPrevious);
    live.transferTxCurrent = Math.max(0, entry.transferTx - live.transferTxPrevious);
    live.transferRxPrevious = entry.transferRx;
    live.transferTxPrevious = entry.transferTx;
    if (updateCharts) {
      live.transferRxHistory = [...live.transferRxHistory.slice(1), live.transferRxCurrent];
      live.transferTxHistory = [...live.transferTxHistory.slice(1), live.transferTxCurrent];
    }
  }

  // The clients whose name or address contains the search text, in the chosen order. Clients with
  // equal keys keep the order of the list, so rows do not jump between polls.
  select({ search, sort, descending }) {
    const needle = search.trim().toLowerCase();
    const matches = needle ? this.records.filter((c) => c.searchText.includes(needle)) : this.records.slice();
    const order = CLIENT_SORTS[sort] || CLIENT_SORTS.name;
    const keyed = order.live ? matches.map((c) => this.view(c)) : matches;
    const sign = descending ? -1 : 1;
    keyed.sort((a, b) => sign * order.compare(a, b));
    return keyed;
  }

  // A record with its live figures, as a row shows it.
  view(record) {
    const live = this.live.get(record.id);
    return {
      ...record,
      latestHandshakeAt: live ? live.latestHandshakeAt : null,
      handshakeMs: live ? live.handshakeMs : 0,
      endpoint: live ? live.endpoint : null,
      transferRx: live ? live.transferRx : 0,
      transferTx: live ? live.transferTx : 0,
      traffic: live ? live.traffic : 0,
      transferRxCurrent: live ? live.transferRxCurrent : 0,
      transferTxCurrent: live ? live.transferTxCurrent : 0,
      transferRxHistory: live ? live.transferRxHistory : null,
      transferTxHistory: live ? live.transferTxHistory : null,
    };
  }
}
