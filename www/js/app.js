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

// Outline icons, 24 x 24, drawn with the current text colour.
const ICON_PATHS = {
  sun: ['M12 3v2.25m6.364.386-1.591 1.591M21 12h-2.25m-.386 6.364-1.591-1.591M12 18.75V21m-4.773-4.227-1.591 1.591M5.25 12H3m4.227-4.773L5.636 5.636M15.75 12a3.75 3.75 0 1 1-7.5 0 3.75 3.75 0 0 1 7.5 0Z'],
  moon: ['M21.752 15.002A9.72 9.72 0 0 1 18 15.75c-5.385 0-9.75-4.365-9.75-9.75 0-1.33.266-2.597.748-3.752A9.753 9.753 0 0 0 3 11.25C3 16.635 7.365 21 12.75 21a9.753 9.753 0 0 0 9.002-5.998Z'],
  chart: ['M3 13.125C3 12.504 3.504 12 4.125 12h2.25c.621 0 1.125.504 1.125 1.125v6.75C7.5 20.496 6.996 21 6.375 21h-2.25A1.125 1.125 0 0 1 3 19.875v-6.75ZM9.75 8.625c0-.621.504-1.125 1.125-1.125h2.25c.621 0 1.125.504 1.125 1.125v11.25c0 .621-.504 1.125-1.125 1.125h-2.25a1.125 1.125 0 0 1-1.125-1.125V8.625ZM16.5 4.125c0-.621.504-1.125 1.125-1.125h2.25C20.496 3 21 3.504 21 4.125v15.75c0 .621-.504 1.125-1.125 1.125h-2.25a1.125 1.125 0 0 1-1.125-1.125V4.125Z'],
  logout: ['M15.75 9V5.25A2.25 2.25 0 0 0 13.5 3h-6a2.25 2.25 0 0 0-2.25 2.25v13.5A2.25 2.25 0 0 0 7.5 21h6a2.25 2.25 0 0 0 2.25-2.25V15m3 0 3-3m0 0-3-3m3 3H9'],
  plus: ['M12 4.5v15m7.5-7.5h-15'],
  pencil: ['m16.862 4.487 1.687-1.688a1.875 1.875 0 1 1 2.652 2.652L6.832 19.82a4.5 4.5 0 0 1-1.897 1.13l-2.685.8.8-2.685a4.5 4.5 0 0 1 1.13-1.897L16.863 4.487Zm0 0L19.5 7.125'],
  qr: [
    'M3.75 4.875c0-.621.504-1.125 1.125-1.125h4.5c.621 0 1.125.504 1.125 1.125v4.5c0 .621-.504 1.125-1.125 1.125h-4.5A1.125 1.125 0 0 1 3.75 9.375v-4.5ZM3.75 14.625c0-.621.504-1.125 1.125-1.125h4.5c.621 0 1.125.504 1.125 1.125v4.5c0 .621-.504 1.125-1.125 1.125h-4.5a1.125 1.125 0 0 1-1.125-1.125v-4.5ZM13.5 4.875c0-.621.504-1.125 1.125-1.125h4.5c.621 0 1.125.504 1.125 1.125v4.5c0 .621-.504 1.125-1.125 1.125h-4.5A1.125 1.125 0 0 1 13.5 9.375v-4.5Z',
    'M6.75 6.75h.75v.75h-.75v-.75ZM6.75 16.5h.75v.75h-.75v-.75ZM16.5 6.75h.75v.75h-.75v-.75ZM13.5 13.5h.75v.75h-.75v-.75ZM13.5 19.5h.75v.75h-.75v-.75ZM19.5 13.5h.75v.75h-.75v-.75ZM19.5 19.5h.75v.75h-.75v-.75ZM16.5 16.5h.75v.75h-.75v-.75Z',
  ],
  download: ['M3 16.5v2.25A2.25 2.25 0 0 0 5.25 21h13.5A2.25 2.25 0 0 0 21 18.75V16.5M16.5 12 12 16.5m0 0L7.5 12m4.5 4.5V3'],
  trash: ['m14.74 9-.346 9m-4.788 0L9.26 9m9.968-3.21c.342.052.682.107 1.022.166m-1.022-.165L18.16 19.673a2.25 2.25 0 0 1-2.244 2.077H8.084a2.25 2.25 0 0 1-2.244-2.077L4.772 5.79m14.456 0a48.108 48.108 0 0 0-3.478-.397m-12 .562c.34-.059.68-.114 1.022-.165m0 0a48.11 48.11 0 0 1 3.478-.397m7.5 0v-.916c0-1.18-.91-2.164-2.09-2.201a51.964 51.964 0 0 0-3.32 0c-1.18.037-2.09 1.022-2.09 2.201v.916m7.5 0a48.667 48.667 0 0 0-7.5 0'],
  warning: ['M12 9v3.75m-9.303 3.376c-.866 1.5.217 3.374 1.948 3.374h14.71c1.73 0 2.813-1.874 1.948-3.374L13.949 3.378c-.866-1.5-3.032-1.5-3.898 0L2.697 16.126ZM12 15.75h.007v.008H12v-.008Z'],
  close: ['M6 18 18 6M6 6l12 12'],
  arrowDown: ['M19.5 13.5 12 21m0 0-7.5-7.5M12 21V3'],
  arrowUp: ['M4.5 10.5 12 3m0 0 7.5 7.5M12 3v18'],
};

Vue.component('icon', {
  props: {
    name: { type: String, required: true },
    strokeWidth: { type: [Number, String], default: 1.5 },
  },
  computed: {
    paths() { return ICON_PATHS[this.name]; },
  },
  template: `
    <svg xmlns="http://www.w3.org/2000/svg" fill="none" viewBox="0 0 24 24" :stroke-width="strokeWidth" stroke="currentColor" aria-hidden="true">
      <path v-for="d in paths" :key="d" stroke-linecap="round" stroke-linejoin="round" :d="d" />
    </svg>`,
});

Vue.component('spinner', {
  template: `
    <svg class="animate-spin" xmlns="http://www.w3.org/2000/svg" fill="none" viewBox="0 0 24 24" aria-hidden="true">
      <circle class="opacity-25" cx="12" cy="12" r="10" stroke="currentColor" stroke-width="4"></circle>
      <path class="opacity-75" fill="currentColor" d="M4 12a8 8 0 018-8V0C5.373 0 0 5.373 0 12h4z"></path>
    </svg>`,
});

// A person's head and shoulders, filled, for rows without an avatar and the login emblem.
Vue.component('person-icon', {
  template: `
    <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      <path fill-rule="evenodd" clip-rule="evenodd" d="M7.5 6a4.5 4.5 0 1 1 9 0 4.5 4.5 0 0 1-9 0ZM3.751 20.105a8.25 8.25 0 0 1 16.498 0 .75.75 0 0 1-.437.695A18.683 18.683 0 0 1 12 22.5c-2.786 0-5.433-.608-7.812-1.7a.75.75 0 0 1-.437-.695Z" />
    </svg>`,
});

// The create and delete dialogs: a panel over the dimmed page with an emblem, a heading, the
// dialog's own content and its buttons beside a cancel button. "close" is emitted on cancel and on
// a click beside the panel.
Vue.component('modal-dialog', {
  props: {
    title: { type: String, required: true },
    cancelText: { type: String, required: true },
  },
  template: `
    <div class="fixed inset-0 z-10 overflow-y-auto">
      <div class="flex min-h-full items-end justify-center p-4 sm:items-center">
        <div class="fixed inset-0 bg-gray-500 bg-opacity-75 transition-opacity dark:bg-black dark:bg-opacity-70" @click="$emit('close')"></div>
        <div class="relative w-full overflow-hidden rounded-2xl bg-white text-left shadow-xl dark:bg-neutral-800 sm:max-w-lg">
          <div class="px-5 pb-5 pt-6 sm:flex sm:items-start sm:gap-4 sm:p-6">
            <div class="mx-auto flex h-12 w-12 shrink-0 items-center justify-center rounded-full bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-400 sm:mx-0 sm:h-10 sm:w-10">
              <slot name="emblem"></slot>
            </div>
            <div class="mt-3 flex-1 text-center sm:mt-0 sm:text-left">
              <h3 class="text-lg font-semibold leading-6 text-gray-900 dark:text-neutral-100">{{ title }}</h3>
              <slot></slot>
            </div>
          </div>
          <div class="flex flex-col gap-2 bg-gray-50 px-5 py-4 dark:bg-neutral-900/50 sm:flex-row-reverse sm:px-6">
            <slot name="actions"></slot>
            <button @click="$emit('close')" data-action="cancel"
              class="inline-flex w-full justify-center rounded-lg bg-white px-4 py-2 text-sm font-semibold text-gray-700 shadow-sm ring-1 ring-gray-300 transition hover:bg-gray-50 dark:bg-neutral-800 dark:text-neutral-200 dark:ring-neutral-600 dark:hover:bg-neutral-700 sm:w-auto">
              {{ cancelText }}
            </button>
          </div>
        </div>
      </div>
    </div>`,
});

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
