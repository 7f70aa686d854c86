/* State and behaviour of the administration page. */
/* global Vue, VueI18n, VueApexCharts, API, sha256, timeago, automationMixin, ClientFleet, CLIENT_SORTS, CHART_HISTORY_LENGTH,
   LANGUAGE_NAMES, LANGUAGE_CHOICE_KEY, SERVER_LANGUAGE_KEY, isLanguage, languageMessages, firstLanguage, firstMessages */
'use strict';

// The outside addresses the page uses, all in one place.
const PROJECT_HOME_URL = 'https://quorvel.example/';
const RELEASE_FEED_URL = 'https://quorvel.example/changelog.json';
const UPDATE_INSTRUCTIONS_URL = 'https://quorvel.example/docs/update';
const SPONSOR_URL = 'https://quorvel.example/sponsor';
const AVATAR_SERVICE_URL = 'https://www.gravatar.com/';

const POLL_INTERVAL_MS = 1000;
// A client whose handshake is this recent counts as connected (as the server counts them).
const CONNECTED_HANDSHAKE_MS = 180 * 1000;
// The list renders the rows on screen and this many more on either side, so that scrolling shows
// rows at once; rows are assumed this high until one has been measured.
const OVERSCAN_ROWS = 8;
const ROW_HEIGHT_GUESS = 68;
// The chart of a client that has had no traffic since the page was opened.
const NO_TRAFFIC_HISTORY = Object.freeze(Array(CHART_HISTORY_LENGTH).fill(0));
const INITIAL_ROWS = 30;

// A client that completed a handshake this recently counts as connected.
const RECENT_HANDSHAKE_MS = 10 * 60 * 1000;

// Received (upload) in green, sent (download) in blue, as the row's arrows are coloured.
const CHART_COLORS = {
  rx: { light: 'rgba(82,196,26,0.7)', dark: 'rgba(82,196,26,0.7)' },
  tx: { light: 'rgba(37,99,235,0.6)', dark: 'rgba(96,165,250,0.6)' },
};

const UI_CHART_TYPES = [
  { type: false, strokeWidth: 0 },
  { type: 'line', strokeWidth: 3 },
  { type: 'area', strokeWidth: 0 },
  { type: 'bar', strokeWidth: 0 },
];

const THEME_CYCLE = { light: 'dark', dark: 'auto', auto: 'light' };

// The server's own warnings are asked for again this often, so a relay that fails later shows too.
const WARNINGS_INTERVAL_MS = 30 * 1000;
// How long an error stays on the page unless it is closed first.
const ERROR_SHOWN_MS = 10 * 1000;

// The server's error texts that the page shows in the reader's language, as a key under "errors"
// and the names of the parts the text carries over. A text not listed is shown as the server sent it.
const SERVER_ERRORS = [
  [/^Not logged in$/, 'notLoggedIn'],
  [/^Incorrect password$/, 'incorrectPassword'],
  [/^Only letters and numbers allowed$/, 'onlyLettersAndNumbers'],
  [/^Missing address$/, 'missingAddress'],
  [/^Client not found$/, 'clientNotFound'],
  [/^Maximum number of clients reached$/, 'maximumClients'],
  [/^Address must be an IPv4 address$/, 'addressNotIPv4'],
  [/^Address must be an IPv6 address$/, 'addressNotIPv6'],
  [/^Address (\S+) is outside the client network (\S+)$/, 'addressOutside', ['address', 'network']],
  [/^Address (\S+) is the network address of (\S+)$/, 'addressNetwork', ['address', 'network']],
  [/^Address (\S+) is the broadcast address of (\S+)$/, 'addressBroadcast', ['address', 'network']],
  [/^Address (\S+) is the server's own address$/, 'addressServer', ['address']],
  [/^Address (\S+) is already used by client (.+)$/, 'addressTaken', ['address', 'name']],
];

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
  arrowLeft: ['M10.5 19.5 3 12m0 0 7.5-7.5M3 12h18'],
  cog: [
    'M9.594 3.94c.09-.542.56-.94 1.11-.94h2.593c.55 0 1.02.398 1.11.94l.213 1.281c.063.374.313.686.645.87.074.04.147.083.22.127.325.196.72.257 1.075.124l1.217-.456a1.125 1.125 0 0 1 1.37.49l1.296 2.247a1.125 1.125 0 0 1-.26 1.431l-1.003.827c-.293.241-.438.613-.43.992a7.723 7.723 0 0 1 0 .255c-.008.378.137.75.43.991l1.004.827c.424.35.534.955.26 1.43l-1.298 2.247a1.125 1.125 0 0 1-1.369.491l-1.217-.456c-.355-.133-.75-.072-1.076.124a6.47 6.47 0 0 1-.22.128c-.331.183-.581.495-.644.869l-.213 1.281c-.09.543-.56.94-1.11.94h-2.594c-.55 0-1.019-.398-1.11-.94l-.213-1.281c-.062-.374-.312-.686-.644-.87a6.52 6.52 0 0 1-.22-.127c-.325-.196-.72-.257-1.076-.124l-1.217.456a1.125 1.125 0 0 1-1.369-.49l-1.297-2.247a1.125 1.125 0 0 1 .26-1.431l1.004-.827c.292-.24.437-.613.43-.991a6.932 6.932 0 0 1 0-.255c.007-.38-.138-.751-.43-.992l-1.004-.827a1.125 1.125 0 0 1-.26-1.43l1.297-2.247a1.125 1.125 0 0 1 1.37-.491l1.216.456c.356.133.751.072 1.076-.124.072-.044.146-.086.22-.128.332-.183.582-.495.644-.869l.214-1.28Z',
    'M15 12a3 3 0 1 1-6 0 3 3 0 0 1 6 0Z',
  ],
  sliders: ['M10.5 6h9.75M10.5 6a1.5 1.5 0 1 1-3 0m3 0a1.5 1.5 0 1 0-3 0M3.75 6H7.5m3 12h9.75m-9.75 0a1.5 1.5 0 0 1-3 0m3 0a1.5 1.5 0 0 0-3 0m-3.75 0H7.5m9-6h3.75m-3.75 0a1.5 1.5 0 0 1-3 0m3 0a1.5 1.5 0 0 0-3 0m-9.75 0h9.75'],
  search: ['m21 21-5.197-5.197m0 0A7.5 7.5 0 1 0 5.196 5.196a7.5 7.5 0 0 0 10.607 10.607Z'],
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

// The texts arrive from the language files (language.js); the page is shown once the first have.
const i18n = new VueI18n({
  locale: firstLanguage,
  fallbackLocale: 'en',
  messages: {},
  silentFallbackWarn: true,
});

const page = new Vue({
  i18n,
  mixins: [automationMixin],
  data: {
    authenticated: null,
    authenticating: false,
    password: null,
    requiresPassword: null,

    // The fleet itself lives outside reactivity (see clients.js); these say when it changed.
    clientsLoaded: false,
    listVersion: 0,
    liveVersion: 0,
    connectedCount: 0,
    statusRoute: true,
    revision: null,
    search: '',
    sortKey: 'name',
    sortDescending: false,
    windowStart: 0,
    windowEnd: INITIAL_ROWS,
    rowHeight: ROW_HEIGHT_GUESS,

    view: 'clients',
    clientSettings: null,
    language: i18n.locale,
    languageNames: LANGUAGE_NAMES,

    clientDelete: null,
    clientCreate: null,
    clientCreateName: '',
    clientCreating: false,
    clientCreateError: null,
    clientEditName: null,
    clientEditNameId: null,
    clientEditAddress: null,
    clientEditAddressId: null,
    clientEditAddressField: null, // 'address' or 'address6': one address field is open at a time
    qrcode: null,
    qrcodeName: null,

    // Failures of the administrator's actions, newest last: { id, text }.
    errors: [],
    // The server's own warnings (GET /api/warnings): { id, message }.
    warnings: [],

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
    // Every client matching the search, in the chosen order. Orders by name or address do not
    // depend on the live figures, so a poll does not sort again.
    ordered() {
      this.listVersion; // eslint-disable-line no-unused-expressions
      if (CLIENT_SORTS[this.sortKey].live) this.liveVersion; // eslint-disable-line no-unused-expressions
      return this.fleet.select({ search: this.search, sort: this.sortKey, descending: this.sortDescending });
    },
    // The rows on screen (and a few beyond), with their live figures.
    rows() {
      this.liveVersion; // eslint-disable-line no-unused-expressions
      return this.ordered.slice(this.windowStart, this.windowEnd).map((c) => this.decorate(this.fleet.view(c)));
    },
    totalCount() {
      this.listVersion; // eslint-disable-line no-unused-expressions
      return this.fleet.records.length;
    },
    listPadding() {
      const below = Math.max(0, this.ordered.length - this.windowEnd);
      return { paddingTop: `${this.windowStart * this.rowHeight}px`, paddingBottom: `${below * this.rowHeight}px` };
    },
    countText() {
      const format = (n) => n.toLocaleString(this.$i18n.locale === 'en' ? 'en-US' : undefined);
      const total = format(this.totalCount);
      const shown = this.ordered.length === this.totalCount
        ? this.$t('list.count', { total })
        : this.$t('list.countFiltered', { shown: format(this.ordered.length), total });
      return `${shown} · ${this.$t('list.connected', { n: format(this.connectedCount) })}`;
    },
    chartsEnabled() {
      return this.uiChartType > 0 && this.uiShowCharts;
    },
    // One set of options per direction, each in its own colour.
    chartOptions() {
      return { rx: this.chartOptionsFor(CHART_COLORS.rx[this.theme]), tx: this.chartOptionsFor(CHART_COLORS.tx[this.theme]) };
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

    chartOptionsFor(color) {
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
        colors: [color],
        stroke: { curve: 'smooth', width: chartType.strokeWidth },
        fill: {
          type: 'gradient',
          gradient: {
            shade: theme,
            type: 'vertical',
            shadeIntensity: 0,
            gradientToColors: [color.replace(/[\d.]+\)$/, '0)')],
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

    // The text of a failure in the page's language.
    errorText(err) {
      // fetch fails with a TypeError when the server cannot be reached at all.
      if (err instanceof TypeError) return this.$t('errors.unreachable');
      const message = (err && err.message) || String(err);
      for (const [pattern, key, names = []] of SERVER_ERRORS) {
        const match = pattern.exec(message);
        if (match) {
          const values = Object.fromEntries(names.map((name, i) => [name, match[i + 1]]));
          return this.$t(`errors.${key}`, values);
        }
      }
      return message;
    },

    showError(err) {
      const error = { id: `${Date.now()}-${Math.random()}`, text: this.errorText(err) };
      this.errors.push(error);
      setTimeout(() => this.dismissError(error), ERROR_SHOWN_MS);
    },

    dismissError(error) {
      this.errors = this.errors.filter((e) => e !== error);
    },

    async refreshWarnings() {
      if (!this.authenticated) return;
      this.warnings = await this.api.getWarnings();
    },

    recentlySeen(client) {
      return client.latestHandshakeAt !== null
        && new Date() - new Date(client.latestHandshakeAt) < RECENT_HANDSHAKE_MS;
    },

    // One poll. The compact status answer carries the live figures and a revision of the stored
    // clients; the full list is fetched only when that revision moved. A server without the status
    // route answers every poll with the full list.
    async refresh({ updateCharts = false } = {}) {
      if (!this.authenticated) return;

      if (this.statusRoute) {
        let status;
        try {
          status = await this.api.getClientStatus();
        } catch (err) {
          if (err.status !== 404) throw err;
          this.statusRoute = false;
        }
        if (status) {
          if (status.revision !== this.revision || !this.clientsLoaded) {
            this.takeList(await this.api.getClients());
            this.revision = status.revision;
          }
          this.fleet.applyStatus(status.clients, { updateCharts });
          this.connectedCount = status.connected;
          this.liveVersion++;
          return;
        }
      }
      const list = await this.api.getClients();
      this.takeList(list);
      this.fleet.applyStatus(list, { updateCharts });
      const recent = Date.now() - CONNECTED_HANDSHAKE_MS;
      this.connectedCount = list.filter((c) => c.enabled && c.latestHandshakeAt && c.latestHandshakeAt.getTime() > recent).length;
      this.liveVersion++;
    },

    takeList(list) {
      this.fleet.setRecords(list);
      this.clientsLoaded = true;
      this.listVersion++;
    },

    // What a row shows beyond the client's figures: the avatar and the chart series.
    decorate(client) {
      if (client.name.includes('@') && client.name.includes('.')) {
        let avatar = this.avatars.get(client.name);
        if (!avatar) {
          avatar = `${AVATAR_SERVICE_URL}avatar/${sha256(client.name.trim().toLowerCase())}.jpg`;
          this.avatars.set(client.name, avatar);
        }
        client.avatar = avatar;
      }
      if (this.chartsEnabled) {
        const tx = client.transferTxHistory || NO_TRAFFIC_HISTORY;
        const rx = client.transferRxHistory || NO_TRAFFIC_HISTORY;
        client.transferTxSeries = [{ name: 'Tx', data: tx }];
        client.transferRxSeries = [{ name: 'Rx', data: rx }];
        client.transferPeak = Math.max(...tx, ...rx);
      }
      return client;
    },

    // Which rows are on screen: the list's rows all have one height, so the window follows from
    // where the list's top edge is in the viewport.
    updateWindow() {
      const list = this.$refs.list;
      const count = this.ordered.length;
      if (!list) {
        this.windowStart = 0;
        this.windowEnd = Math.min(count, INITIAL_ROWS);
        return;
      }
      const top = list.getBoundingClientRect().top;
      const first = Math.max(0, Math.floor(-top / this.rowHeight) - OVERSCAN_ROWS);
      const last = Math.min(count, Math.ceil((window.innerHeight - top) / this.rowHeight) + OVERSCAN_ROWS);
      if (first !== this.windowStart) this.windowStart = first;
      if (last !== this.windowEnd) this.windowEnd = Math.max(first, last);
    },

    scheduleWindow() {
      if (this.windowFrame) return;
      this.windowFrame = requestAnimationFrame(() => {
        this.windowFrame = null;
        this.updateWindow();
      });
    },

    // Rows take the height of the tallest row seen, so that every row is as high as the window
    // arithmetic assumes.
    measureRows() {
      const list = this.$refs.list;
      if (!list) return;
      let tallest = 0;
      for (const row of list.children) tallest = Math.max(tallest, row.offsetHeight);
      if (tallest > this.rowHeight) {
        this.rowHeight = tallest;
        this.scheduleWindow();
      }
    },

    handleResize() {
      this.rowHeight = ROW_HEIGHT_GUESS;
      this.scheduleWindow();
    },

    setSort(key) {
      if (this.sortKey === key) {
        this.sortDescending = !this.sortDescending;
      } else {
        this.sortKey = key;
        this.sortDescending = Boolean(CLIENT_SORTS[key].descending);
      }
    },

    chooseLanguage(lang) {
      if (!isLanguage(lang)) return;
      localStorage.setItem(LANGUAGE_CHOICE_KEY, lang);
      this.language = lang;
      this.speak(lang);
    },

    // Switches to a language once its texts are here, unless another was asked for meanwhile.
    async speak(lang) {
      this.languageWanted = lang;
      const messages = await languageMessages(lang);
      if (this.languageWanted === lang) this.takeMessages(lang, messages);
    },

    // A language whose texts could not be had leaves the page in English.
    takeMessages(lang, messages) {
      Object.entries(messages).forEach(([code, texts]) => i18n.setLocaleMessage(code, texts));
      const spoken = messages[lang] ? lang : 'en';
      i18n.locale = spoken;
      this.language = spoken;
    },

    openClientSettings(client) {
      this.clientSettings = client;
    },

    clientSettingsSaved() {
      this.refresh().catch(console.error);
    },

    // The server's settings changed in the settings view: the page's own follow at once.
    settingsSaved(settings) {
      this.uiTrafficStats = settings.ui_traffic_stats;
      this.uiChartType = UI_CHART_TYPES[settings.ui_chart_type] ? settings.ui_chart_type : 0;
      this.adoptLanguage(settings.lang);
    },

    login(e) {
      e.preventDefault();

      if (!this.password) return;
      if (this.authenticating) return;

      this.authenticating = true;
      this.signIn(this.password)
        .then(async () => {
          const session = await this.api.getSession();
          this.authenticated = session.authenticated;
          this.requiresPassword = session.requiresPassword;
          this.refreshWarnings().catch(console.error);
          return this.refresh();
        })
        .catch((err) => {
          if (this.askedForCode(err)) return;
          this.showError(err);
        })
        .finally(() => {
          this.authenticating = false;
          if (!this.totpRequired) this.password = null;
        });
    },

    logout(e) {
      e.preventDefault();

      this.api.deleteSession()
        .then(() => {
          this.authenticated = false;
          this.clientsLoaded = false;
          this.revision = null;
          this.view = 'clients';
          this.warnings = [];
        })
        .catch((err) => this.showError(err));
    },

    // Runs a client action, shows its failure, and polls again either way.
    clientAction(request) {
      return request
        .catch((err) => this.showError(err))
        .finally(() => this.refresh().catch(console.error));
    },

    openCreateDialog() {
      this.clientCreate = {};
      this.clientCreateName = '';
      this.clientCreateError = null;
      this.$nextTick(() => {
        if (this.$refs.createName) this.$refs.createName.focus();
      });
    },

    closeCreateDialog() {
      if (this.clientCreating) return;
      this.clientCreate = null;
      this.clientCreateError = null;
    },

    // The dialog stays open until the server has answered: a refused name stays in the field,
    // with the reason beneath it, to be corrected rather than typed again.
    async createClient() {
      const name = this.clientCreateName.trim();
      if (!name || this.clientCreating) return;
      this.clientCreating = true;
      this.clientCreateError = null;
      try {
        await this.api.createClient({ name });
        this.clientCreate = null;
      } catch (err) {
        this.clientCreateError = this.errorText(err);
        this.$nextTick(() => {
          if (this.$refs.createName) this.$refs.createName.focus();
        });
      } finally {
        this.clientCreating = false;
        this.refresh().catch(console.error);
      }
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

    // field: 'address' (IPv4) or 'address6' (IPv6).
    startEditAddress(client, field = 'address') {
      this.clientEditAddress = client[field];
      this.clientEditAddressId = client.id;
      this.clientEditAddressField = field;
      setTimeout(() => this.selectEditField(`${field}-${client.id}`), 1);
    },

    editingAddress(client, field) {
      return this.clientEditAddressId === client.id && this.clientEditAddressField === field;
    },

    updateClientAddress(client, address, field = 'address') {
      this.cancelEditAddress();
      const request = field === 'address6'
        ? this.api.updateClientAddress6({ clientId: client.id, address6: address })
        : this.api.updateClientAddress({ clientId: client.id, address });
      return this.clientAction(request);
    },

    cancelEditAddress() {
      this.clientEditAddress = null;
      this.clientEditAddressId = null;
      this.clientEditAddressField = null;
    },

    selectEditField(ref) {
      const field = this.$refs[ref];
      const input = Array.isArray(field) ? field[0] : field;
      if (input) input.select();
    },

    showQR(client) {
      this.qrcode = `./api/wireguard/client/${encodeURIComponent(client.id)}/qrcode.png`;
      this.qrcodeName = client.name;
    },

    closeQR() {
      this.qrcode = null;
      this.qrcodeName = null;
    },

    // Escape closes whichever dialog is open; the create dialog's field handles its own.
    handleKeydown(e) {
      if (e.key !== 'Escape') return;
      if (this.qrcode) this.closeQR();
      else if (this.clientDelete) this.clientDelete = null;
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

    // The server's language is the default; a language chosen from the menu stays.
    adoptLanguage(lang) {
      if (lang === localStorage.getItem(SERVER_LANGUAGE_KEY) || !isLanguage(lang)) return;
      localStorage.setItem(SERVER_LANGUAGE_KEY, lang);
      if (!localStorage.getItem(LANGUAGE_CHOICE_KEY)) this.speak(lang);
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
  watch: {
    ordered() { this.$nextTick(this.updateWindow); },
    rows() { this.$nextTick(this.measureRows); },
  },
  // Before the computed properties first run: they read the fleet.
  beforeCreate() {
    this.api = new API();
    this.fleet = new ClientFleet();
    this.avatars = new Map();
    this.windowFrame = null;
    this.languageWanted = null;
  },
  mounted() {
    window.addEventListener('scroll', this.scheduleWindow, { passive: true });
    window.addEventListener('resize', this.handleResize);
    window.matchMedia('(prefers-color-scheme: dark)')
      .addEventListener('change', this.handlePrefersChange);
    this.setTheme(this.uiTheme);

    this.api.getSession()
      .then((session) => {
        this.authenticated = session.authenticated;
        this.requiresPassword = session.requiresPassword;
        this.refreshWarnings().catch(console.error);
        return this.refresh({ updateCharts: this.chartsEnabled });
      })
      .catch((err) => this.showError(err));

    // A poll that takes longer than the interval (a slow link, a large list) is not overtaken.
    let polling = false;
    setInterval(() => {
      if (polling) return;
      polling = true;
      this.refresh({ updateCharts: this.chartsEnabled }).catch(console.error).finally(() => { polling = false; });
    }, POLL_INTERVAL_MS);
    setInterval(() => this.refreshWarnings().catch(console.error), WARNINGS_INTERVAL_MS);
    document.addEventListener('keydown', this.handleKeydown);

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

firstMessages.then((messages) => {
  page.takeMessages(firstLanguage, messages);
  page.$mount('#app');
});
