/* State and behaviour of the administration page. */
/* global Vue, VueI18n, VueApexCharts, API, messages, sha256, timeago */
'use strict';

// The outside addresses the page uses, all in one place.
const PROJECT_HOME_URL = 'https://quorvel.example/';
const RELEASE_FEED_URL = 'https://quorvel.example/changelog.json';
const UPDATE_INSTRUCTIONS_URL = 'https://quorvel.example/docs/update';
const SPONSOR_URL = 'https://quorvel.example/sponsor';
const AVATAR_SERVICE_URL = 'https://www.gravatar.com/';

const POLL_INTERVAL_MS = 1000;
const HISTORY_LENGTH = 50;
// A client that completed a handshake this recently counts as connected.
const RECENT_HANDSHAKE_MS = 10 * 60 * 1000;

const CHART_COLORS = {
  rx: { light: 'rgba(82,196,26,0.7)', dark: 'rgba(82,196,26,0.7)' },
  tx: { light: 'rgba(82,196,26,0.7)', dark: 'rgba(82,196,26,0.7)' },
  gradient: { light: ['rgba(82,196,26,0.7)', 'rgba(82,196,26,0)'], dark: ['rgba(82,196,26,0.7)', 'rgba(82,196,26,0)'] },
};

const UI_CHART_TYPES = [
  { type: false, strokeWidth: 0 },
  { type: 'line', strokeWidth: 3 },
  { type: 'area', strokeWidth: 0 },
  { type: 'bar', strokeWidth: 0 },
];

const THEME_CYCLE = { light: 'dark', dark: 'auto', auto: 'light' };

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB', 'BB'];

function bytes(value, decimals = 2) {
  if (value === 0) return '0 B';
  if (typeof value !== 'number' || Number.isNaN(value)) return 'NaN';
  const k = 1000;
  const i = Math.floor(Math.log(value) / Math.log(k));
  return `${parseFloat((value / k ** i).toFixed(decimals < 0 ? 0 : decimals))} ${BYTE_UNITS[i]}`;
}

const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric',
  month: 'short',
  day: 'numeric',
  hour: 'numeric',
  minute: 'numeric',
});

function dateTime(value) {
  return dateTimeFormat.format(value);
}

function storedTheme() {
  const theme = localStorage.getItem('theme');
  return THEME_CYCLE[theme] ? theme : 'auto';
}

Vue.component('apexchart', VueApexCharts);

const i18n = new VueI18n({
  locale: localStorage.getItem('lang') || 'en',
  fallbackLocale: 'en',
  messages,
  silentFallbackWarn: true,
});

new Vue({ // eslint-disable-line no-new
  el: '#app',
  i18n,
  data: {
    authenticated: null,
    authenticating: false,
    password: null,
    requiresPassword: null,

    clients: null,
    clientsPersist: {},
    clientDelete: null,
    clientCreate: null,
    clientCreateName: '',
    clientEditName: null,
    clientEditNameId: null,
    clientEditAddress: null,
    clientEditAddressId: null,
    qrcode: null,

    currentRelease: null,
    latestRelease: null,

    uiTrafficStats: false,
    uiChartType: 0,
    uiShowCharts: localStorage.getItem('uiShowCharts') === '1',
    uiTheme: storedTheme(),
    systemPrefersDark: window.matchMedia('(prefers-color-scheme: dark)').matches,

    links: {
      home: PROJECT_HOME_URL,
      update: UPDATE_INSTRUCTIONS_URL,
      sponsor: SPONSOR_URL,
    },
  },
  computed: {
    chartsEnabled() {
      return this.uiChartType > 0 && this.uiShowCharts;
    },
    chartOptions() {
      const chartType = UI_CHART_TYPES[this.uiChartType];
      const theme = this.theme;
      return {
        chart: {
          background: 'transparent',
          stacked: false,
          toolbar: { show: false },
          animations: { enabled: false },
          parentHeightOffset: 0,
          sparkline: { enabled: true },
          zoom: { enabled: false },
        },
        colors: [CHART_COLORS.tx[theme], CHART_COLORS.rx[theme]],
        stroke: { curve: 'smooth', width: chartType.strokeWidth },
        fill: {
          type: 'gradient',
          gradient: {
            shade: theme,
            type: 'vertical',
            shadeIntensity: 0,
            gradientToColors: [CHART_COLORS.gradient[theme][1]],
            inverseColors: false,
            opacityFrom: 1,
            opacityTo: 0,
            stops: [0, 100],
          },
        },
        dataLabels: { enabled: false },
        plotOptions: { bar: { horizontal: false } },
        xaxis: {
          labels: { show: false },
          axisTicks: { show: false },
          axisBorder: { show: false },
        },
        yaxis: {
          labels: { show: false },
          min: 0,
        },
        tooltip: { enabled: false },
        legend: { show: false },
        grid: {
          show: false,
          padding: { left: -10, right: 0, top: -15, bottom: -15 },
          column: { opacity: 0 },
          xaxis: { lines: { show: false } },
          yaxis: { lines: { show: false } },
        },
      };
    },
    chartType() {
      return UI_CHART_TYPES[this.uiChartType].type;
    },
    theme() {
      if (this.uiTheme === 'auto') {
        return this.systemPrefersDark ? 'dark' : 'light';
      }
      return this.uiTheme;
    },
    updateTitle() {
      if (!this.latestRelease) return '';
      return `v${this.currentRelease} → v${this.latestRelease.version}`;
    },
  },
  methods: {
    dateTime,
    bytes,

    recentlySeen(client) {
      return client.latestHandshakeAt !== null
        && new Date() - new Date(client.latestHandshakeAt) < RECENT_HANDSHAKE_MS;
    },

    async refresh({ updateCharts = false } = {}) {
      if (!this.authenticated) return;

      const clients = await this.api.getClients();
      this.clients = clients.map((client) => {
        if (client.name.includes('@') && client.name.includes('.')) {
          client.avatar = `${AVATAR_SERVICE_URL}avatar/${sha256(client.name.trim().toLowerCase())}.jpg`;
        }

        if (!this.clientsPersist[client.id]) {
          this.clientsPersist[client.id] = {
            transferRxHistory: Array(HISTORY_LENGTH).fill(0),
            transferRxPrevious: client.transferRx,
            transferTxHistory: Array(HISTORY_LENGTH).fill(0),
            transferTxPrevious: client.transferTx,
          };
        }
        const persist = this.clientsPersist[client.id];

        // Polls come a second apart, so the difference of totals is the rate per second. The
        // counters start again from zero when a client is enabled anew; a total that went down
        // is shown as no traffic rather than as a negative figure.
        persist.transferRxCurrent = Math.max(0, client.transferRx - persist.transferRxPrevious);
        persist.transferRxPrevious = client.transferRx;
        persist.transferTxCurrent = Math.max(0, client.transferTx - persist.transferTxPrevious);
        persist.transferTxPrevious = client.transferTx;

        if (updateCharts) {
          persist.transferRxHistory.push(persist.transferRxCurrent);
          persist.transferRxHistory.shift();
          persist.transferTxHistory.push(persist.transferTxCurrent);
          persist.transferTxHistory.shift();

          persist.transferTxSeries = [{ name: 'Tx', data: persist.transferTxHistory.slice() }];
          persist.transferRxSeries = [{ name: 'Rx', data: persist.transferRxHistory.slice() }];

          client.transferTxHistory = persist.transferTxHistory;
          client.transferRxHistory = persist.transferRxHistory;
          client.transferTxSeries = persist.transferTxSeries;
          client.transferRxSeries = persist.transferRxSeries;
        }

        client.transferTxCurrent = persist.transferTxCurrent;
        client.transferRxCurrent = persist.transferRxCurrent;

        return client;
      });
    },

    login(e) {
      e.preventDefault();

      if (!this.password) return;
      if (this.authenticating) return;

      this.authenticating = true;
      this.api.createSession({ password: this.password })
        .then(async () => {
          const session = await this.api.getSession();
          this.authenticated = session.authenticated;
          this.requiresPassword = session.requiresPassword;
          return this.refresh();
        })
        .catch((err) => {
          alert(err.message || err.toString());
        })
        .finally(() => {
          this.authenticating = false;
          this.password = null;
        });
    },

    logout(e) {
      e.preventDefault();

      this.api.deleteSession()
        .then(() => {
          this.authenticated = false;
          this.clients = null;
        })
        .catch((err) => {
          alert(err.message || err.toString());
        });
    },

    // Runs a client action, shows its failure, and polls again either way.
    clientAction(request) {
      return request
        .catch((err) => alert(err.message || err.toString()))
        .finally(() => this.refresh().catch(console.error));
    },

    openCreateDialog() {
      this.clientCreate = {};
      this.clientCreateName = '';
      this.$nextTick(() => {
        if (this.$refs.createName) this.$refs.createName.focus();
      });
    },

    createClient() {
      const name = this.clientCreateName.trim();
      this.clientCreate = null;
      if (!name) return undefined;
      return this.clientAction(this.api.createClient({ name }));
    },

    deleteClient(client) {
      this.clientDelete = null;
      return this.clientAction(this.api.deleteClient({ clientId: client.id }));
    },

    enableClient(client) {
      return this.clientAction(this.api.enableClient({ clientId: client.id }));
    },

    disableClient(client) {
      return this.clientAction(this.api.disableClient({ clientId: client.id }));
    },

    startEditName(client) {
      this.clientEditName = client.name;
      this.clientEditNameId = client.id;
      setTimeout(() => this.selectEditField(`name-${client.id}`), 1);
    },

    updateClientName(client, name) {
      this.clientEditName = null;
      this.clientEditNameId = null;
      return this.clientAction(this.api.updateClientName({ clientId: client.id, name }));
    },

    cancelEditName() {
      this.clientEditName = null;
      this.clientEditNameId = null;
    },

    startEditAddress(client) {
      this.clientEditAddress = client.address;
      this.clientEditAddressId = client.id;
      setTimeout(() => this.selectEditField(`address-${client.id}`), 1);
    },

    updateClientAddress(client, address) {
      this.clientEditAddress = null;
      this.clientEditAddressId = null;
      return this.clientAction(this.api.updateClientAddress({ clientId: client.id, address }));
    },

    cancelEditAddress() {
      this.clientEditAddress = null;
      this.clientEditAddressId = null;
    },

    selectEditField(ref) {
      const field = this.$refs[ref];
      const input = Array.isArray(field) ? field[0] : field;
      if (input) input.select();
    },

    showQR(client) {
      this.qrcode = `./api/wireguard/client/${encodeURIComponent(client.id)}/qrcode.png`;
    },

    configurationUrl(client) {
      return `./api/wireguard/client/${encodeURIComponent(client.id)}/configuration`;
    },

    toggleTheme() {
      this.uiTheme = THEME_CYCLE[this.uiTheme];
      localStorage.setItem('theme', this.uiTheme);
      this.setTheme(this.uiTheme);
    },

    setTheme(theme) {
      const { classList } = document.documentElement;
      const dark = theme === 'dark' || (theme === 'auto' && this.systemPrefersDark);
      classList.toggle('dark', dark);
    },

    handlePrefersChange(e) {
      this.systemPrefersDark = e.matches;
      if (localStorage.getItem('theme') === 'auto') {
        this.setTheme('auto');
      }
    },

    toggleCharts() {
      localStorage.setItem('uiShowCharts', this.uiShowCharts ? '1' : '0');
    },

    adoptLanguage(lang) {
      if (lang !== localStorage.getItem('lang') && i18n.availableLocales.includes(lang)) {
        localStorage.setItem('lang', lang);
        i18n.locale = lang;
      }
    },

    async checkForUpdate() {
      const currentRelease = await this.api.getVersion();
      const res = await fetch(RELEASE_FEED_URL, { cache: 'no-store' });
      if (!res.ok) throw new Error(`release feed answered ${res.status}`);
      const feed = await res.json();
      const releases = Object.entries(feed)
        .map(([version, changelog]) => ({ version: parseFloat(version), changelog }))
        .filter((release) => !Number.isNaN(release.version) && typeof release.changelog === 'string')
        .sort((a, b) => b.version - a.version);
      const latestRelease = releases[0];
      if (!latestRelease || currentRelease >= latestRelease.version) return;

      this.currentRelease = currentRelease;
      this.latestRelease = latestRelease;
    },
  },
  filters: {
    bytes,
    timeago: (value) => timeago.format(value, i18n.locale),
  },
  mounted() {
    window.matchMedia('(prefers-color-scheme: dark)')
      .addEventListener('change', this.handlePrefersChange);
    this.setTheme(this.uiTheme);

    this.api = new API();
    this.api.getSession()
      .then((session) => {
        this.authenticated = session.authenticated;
        this.requiresPassword = session.requiresPassword;
        return this.refresh({ updateCharts: this.chartsEnabled });
      })
      .catch((err) => {
        alert(err.message || err.toString());
      });

    setInterval(() => {
      this.refresh({ updateCharts: this.chartsEnabled }).catch(console.error);
    }, POLL_INTERVAL_MS);

    this.api.getuiTrafficStats()
      .then((res) => { this.uiTrafficStats = res; })
      .catch(() => { this.uiTrafficStats = false; });

    this.api.getChartType()
      .then((res) => {
        // A type the chart table has no row for draws no charts.
        const chartType = parseInt(res, 10);
        this.uiChartType = UI_CHART_TYPES[chartType] ? chartType : 0;
      })
      .catch(() => { this.uiChartType = 0; });

    this.api.getLang()
      .then((lang) => this.adoptLanguage(lang))
      .then(() => this.checkForUpdate())
      .catch(console.error);
  },
});
