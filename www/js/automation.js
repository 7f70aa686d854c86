/* The administration views of automation: API tokens, two-factor login, backup, restore and
 * import, the audit log, and per client a one-time link and an expiry date. Loaded before app.js,
 * whose root instance takes automationMixin. */
/* global Vue */
'use strict';

// A request to the API whose refusal keeps what the server said beyond its text: the HTTP status,
// the list of faults a restore found and whether the login wants a second factor.
async function automationRequest(method, path, { json, text } = {}) {
  const headers = {};
  let body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (text !== undefined) {
    headers['Content-Type'] = path === '/restore' ? 'application/json' : 'text/plain';
    body = text;
  }
  const res = await fetch(`./api${path}`, { method, headers, body, cache: 'no-store' });
  if (res.status === 204) return undefined;
  const data = await res.json().catch(() => ({}));
  if (!res.ok) {
    const err = new Error(data.error || res.statusText || `HTTP ${res.status}`);
    err.status = res.status;
    err.details = Array.isArray(data.details) ? data.details : [];
    err.totpRequired = data.totpRequired === true;
    throw err;
  }
  return data;
}

// Validity choices of a one-time link in hours; 24 is the default.
const LINK_HOURS = [1, 24, 24 * 7, 24 * 30];
const AUDIT_LIMIT = 200;

const automationDate = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: 'numeric',
});

function formatAutomationTime(value) {
  if (!value) return '';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : automationDate.format(date);
}

// The value of an <input type="datetime-local"> for a stored time, in the browser's time zone.
function localInputValue(value) {
  if (!value) return '';
  const date = new Date(value);
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// Copies text to the clipboard. The asynchronous clipboard exists only in secure contexts, and a
// server reached by plain HTTP on its address is not one; there the selected field is copied.
async function copyText(text, field) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  field.select();
  if (!document.execCommand('copy')) throw new Error('copy refused');
}

const AUTOMATION_ICONS = {
  shield: 'M9 12.75 11.25 15 15 9.75m-3-7.036A11.959 11.959 0 0 1 3.598 6 11.99 11.99 0 0 0 3 9.749c0 5.592 3.824 10.29 9 11.623 5.176-1.332 9-6.03 9-11.622 0-1.31-.21-2.571-.598-3.751h-.152c-3.196 0-6.1-1.248-8.25-3.285Z',
  link: 'M13.19 8.688a4.5 4.5 0 0 1 1.242 7.244l-4.5 4.5a4.5 4.5 0 0 1-6.364-6.364l1.757-1.757m13.35-.622 1.757-1.757a4.5 4.5 0 0 0-6.364-6.364l-4.5 4.5a4.5 4.5 0 0 0 1.242 7.244',
  clock: 'M12 6v6h4.5m4.5 0a9 9 0 1 1-18 0 9 9 0 0 1 18 0Z',
  close: 'M6 18 18 6M6 6l12 12',
};

Vue.component('automation-icon', {
  props: { name: { type: String, required: true } },
  template: `
    <svg xmlns="http://www.w3.org/2000/svg" fill="none" viewBox="0 0 24 24" stroke-width="1.5" stroke="currentColor" aria-hidden="true">
      <path stroke-linecap="round" stroke-linejoin="round" :d="$options.paths[name]" />
    </svg>`,
  paths: AUTOMATION_ICONS,
});

const FIELD_CLASS = 'rounded-lg border-0 bg-white px-3 py-2 text-sm text-gray-900 ring-1 ring-gray-300 placeholder:text-gray-400 focus:outline-none focus:ring-2 focus:ring-red-800 dark:bg-neutral-900 dark:text-neutral-100 dark:ring-neutral-600 dark:placeholder:text-neutral-500 dark:focus:ring-red-500';
const BUTTON_CLASS = 'inline-flex items-center justify-center gap-1.5 rounded-lg bg-red-800 px-3 py-2 text-sm font-semibold text-white shadow-sm transition hover:bg-red-700 disabled:cursor-not-allowed disabled:bg-gray-200 disabled:text-gray-400 dark:disabled:bg-neutral-700 dark:disabled:text-neutral-500';
const QUIET_BUTTON_CLASS = 'inline-flex items-center justify-center gap-1.5 rounded-lg bg-white px-3 py-2 text-sm font-semibold text-gray-700 shadow-sm ring-1 ring-gray-300 transition hover:bg-gray-50 disabled:cursor-not-allowed disabled:opacity-50 dark:bg-neutral-800 dark:text-neutral-200 dark:ring-neutral-600 dark:hover:bg-neutral-700';

// Shared by the views: a busy flag, the failure to show and a request that sets both.
const requestState = {
  data() {
    return { busy: false, failure: null };
  },
  methods: {
    async run(work) {
      this.busy = true;
      this.failure = null;
      try {
        return await work();
      } catch (err) {
        this.failure = {
          text: err instanceof TypeError ? this.$t('automation.unreachable') : err.message,
          details: err.details || [],
        };
        return undefined;
      } finally {
        this.busy = false;
      }
    },
    time: formatAutomationTime,
  },
};

// A failure under a form: the server's text and, for a refused restore, each fault it found.
Vue.component('automation-failure', {
  props: { failure: { type: Object, default: null } },
  template: `
    <div v-if="failure" role="alert" data-part="failure" class="mt-3 rounded-lg bg-red-50 px-3 py-2 text-sm text-red-800 ring-1 ring-red-200 dark:bg-red-950/40 dark:text-red-300 dark:ring-red-900">
      <p class="font-medium">{{ failure.text }}</p>
      <ul v-if="failure.details.length" class="mt-1 list-disc pl-5" data-part="failure-details">
        <li v-for="(detail, i) in failure.details" :key="i" class="break-words">{{ detail }}</li>
      </ul>
    </div>`,
});

// A secret shown once: read-only field, copy button and what the copy did.
Vue.component('secret-field', {
  props: {
    value: { type: String, required: true },
    part: { type: String, default: 'secret' },
    // Only the button shows; the text is on the page beside it already.
    buttonOnly: { type: Boolean, default: false },
  },
  data() {
    return { copied: null };
  },
  watch: {
    value() { this.copied = null; },
  },
  methods: {
    async copy() {
      try {
        await copyText(this.value, this.$refs.field);
        this.copied = true;
      } catch {
        this.copied = false;
      }
    },
  },
  template: `
    <div class="mt-2 flex items-center gap-2">
      <input ref="field" readonly :value="value" :data-part="part" @focus="$event.target.select()"
        class="${FIELD_CLASS} min-w-0 flex-1 font-mono text-xs" :class="{ 'sr-only': buttonOnly }">
      <button type="button" @click="copy" data-action="copy" class="${QUIET_BUTTON_CLASS} shrink-0">
        {{ copied ? $t('automation.copied') : $t('automation.copy') }}
      </button>
    </div>`,
});

Vue.component('automation-tokens', {
  mixins: [requestState],
  data() {
    return { tokens: null, name: '', created: null, revoking: null };
  },
  mounted() {
    this.load();
  },
  methods: {
    async load() {
      const tokens = await this.run(() => automationRequest('GET', '/tokens'));
      if (tokens) this.tokens = tokens;
    },
    async create() {
      const name = this.name.trim();
      if (!name) return;
      const created = await this.run(() => automationRequest('POST', '/tokens', { json: { name } }));
      if (!created) return;
      this.created = created;
      this.name = '';
      await this.load();
    },
    async revoke(token) {
      this.revoking = null;
      const done = await this.run(() => automationRequest('DELETE', `/tokens/${encodeURIComponent(token.id)}`).then(() => true));
      if (done) await this.load();
    },
  },
  template: `
    <div data-view="tokens">
      <p class="text-sm text-gray-500 dark:text-neutral-400">{{ $t('automation.tokens.intro') }}</p>
      <form @submit.prevent="create" class="mt-3 flex flex-wrap gap-2">
        <input v-model="name" name="token-name" maxlength="64" autocomplete="off" :placeholder="$t('automation.tokens.name')" class="${FIELD_CLASS} min-w-0 flex-1">
        <button type="submit" :disabled="!name.trim() || busy" data-action="create-token" class="${BUTTON_CLASS}">{{ $t('automation.tokens.create') }}</button>
      </form>
      <automation-failure :failure="failure"></automation-failure>

      <div v-if="created" data-part="new-token" class="mt-4 rounded-lg bg-amber-50 p-3 text-sm text-amber-900 ring-1 ring-amber-300 dark:bg-amber-950/40 dark:text-amber-200 dark:ring-amber-800">
        <p class="font-semibold">{{ $t('automation.tokens.newTitle', { name: created.name }) }}</p>
        <p class="mt-1">{{ $t('automation.tokens.newWarning') }}</p>
        <secret-field :value="created.token" part="token-value"></secret-field>
        <button type="button" @click="created = null" data-action="token-done" class="${QUIET_BUTTON_CLASS} mt-2">{{ $t('automation.done') }}</button>
      </div>

      <p v-if="tokens && !tokens.length" class="mt-4 text-sm text-gray-500 dark:text-neutral-400" data-part="no-tokens">{{ $t('automation.tokens.none') }}</p>
      <ul v-else-if="tokens" class="mt-4 divide-y divide-gray-100 dark:divide-neutral-700/60">
        <li v-for="token in tokens" :key="token.id" data-part="token" :data-token="token.id" class="flex flex-wrap items-center gap-x-3 gap-y-1 py-2.5">
          <div class="min-w-0 flex-1">
            <p class="truncate font-medium text-gray-900 dark:text-neutral-100" data-part="token-name">{{ token.name }}</p>
            <p class="text-xs text-gray-500 dark:text-neutral-400">
              {{ $t('automation.tokens.created') }} {{ time(token.createdAt) }} ·
              {{ $t('automation.tokens.lastUsed') }} <span data-part="last-used">{{ token.lastUsedAt ? time(token.lastUsedAt) : $t('automation.tokens.never') }}</span>
            </p>
          </div>
          <template v-if="revoking === token.id">
            <span class="text-xs text-red-800 dark:text-red-400">{{ $t('automation.tokens.revokeConfirm') }}</span>
            <button type="button" @click="revoke(token)" data-action="confirm-revoke" class="${BUTTON_CLASS}">{{ $t('automation.tokens.revoke') }}</button>
            <button type="button" @click="revoking = null" data-action="cancel-revoke" class="${QUIET_BUTTON_CLASS}">{{ $t('cancel') }}</button>
          </template>
          <button v-else type="button" @click="revoking = token.id" data-action="revoke" class="${QUIET_BUTTON_CLASS}">{{ $t('automation.tokens.revoke') }}</button>
        </li>
      </ul>
    </div>`,
});

Vue.component('automation-totp', {
  mixins: [requestState],
  data() {
    return { status: null, enrolment: null, code: '', recoveryCodes: null };
  },
  computed: {
    recoveryText() {
      return this.recoveryCodes ? this.recoveryCodes.join(' ') : '';
    },
  },
  mounted() {
    this.load();
  },
  methods: {
    async load() {
      const status = await this.run(() => automationRequest('GET', '/totp'));
      if (status) this.status = status;
    },
    async enroll() {
      const enrolment = await this.run(() => automationRequest('POST', '/totp/enroll'));
      if (enrolment) {
        this.enrolment = enrolment;
        this.code = '';
      }
    },
    async confirm() {
      const answer = await this.run(() => automationRequest('POST', '/totp/confirm', { json: { code: this.code.trim() } }));
      this.code = '';
      if (!answer) return;
      this.enrolment = null;
      this.recoveryCodes = answer.recoveryCodes;
      await this.load();
    },
    async disable() {
      const done = await this.run(() => automationRequest('DELETE', '/totp', { json: { code: this.code.trim() } }).then(() => true));
      this.code = '';
      if (done) await this.load();
    },
  },
  template: `
    <div data-view="totp">
      <p class="text-sm text-gray-500 dark:text-neutral-400">{{ $t('automation.totp.intro') }}</p>

      <div v-if="recoveryCodes" data-part="recovery-codes" class="mt-4 rounded-lg bg-amber-50 p-3 text-sm text-amber-900 ring-1 ring-amber-300 dark:bg-amber-950/40 dark:text-amber-200 dark:ring-amber-800">
        <p class="font-semibold">{{ $t('automation.totp.recoveryTitle') }}</p>
        <p class="mt-1">{{ $t('automation.totp.recoveryWarning') }}</p>
        <ol class="mt-2 grid grid-cols-1 gap-x-6 gap-y-1 font-mono text-sm sm:grid-cols-2">
          <li v-for="code in recoveryCodes" :key="code" data-part="recovery-code">{{ code }}</li>
        </ol>
        <secret-field :value="recoveryText" part="recovery-text" button-only></secret-field>
        <button type="button" @click="recoveryCodes = null" data-action="recovery-done" class="${QUIET_BUTTON_CLASS} mt-2">{{ $t('automation.done') }}</button>
      </div>

      <template v-if="status && status.enabled">
        <p class="mt-4 font-medium text-emerald-700 dark:text-emerald-400" data-part="totp-state" data-enabled="true">{{ $t('automation.totp.on') }}</p>
        <p class="text-xs text-gray-500 dark:text-neutral-400" data-part="codes-left">{{ $t('automation.totp.codesLeft', { n: status.recoveryCodesLeft }) }}</p>
        <form @submit.prevent="disable" class="mt-3">
          <p class="text-sm">{{ $t('automation.totp.disablePrompt') }}</p>
          <div class="mt-2 flex flex-wrap gap-2">
            <input v-model="code" name="totp-disable-code" autocomplete="one-time-code" :placeholder="$t('automation.totp.code')" class="${FIELD_CLASS} w-48 font-mono">
            <button type="submit" :disabled="!code.trim() || busy" data-action="totp-disable" class="${BUTTON_CLASS}">{{ $t('automation.totp.disable') }}</button>
          </div>
        </form>
      </template>

      <template v-else-if="status">
        <p class="mt-4 font-medium" data-part="totp-state" data-enabled="false">{{ $t('automation.totp.off') }}</p>
        <button v-if="!enrolment" type="button" @click="enroll" :disabled="busy" data-action="totp-enroll" class="${BUTTON_CLASS} mt-3">{{ $t('automation.totp.enable') }}</button>
        <form v-else @submit.prevent="confirm" data-part="enrolment" class="mt-3">
          <p class="text-sm">{{ $t('automation.totp.scan') }}</p>
          <img :src="enrolment.qrcode" alt="" data-part="totp-qrcode" class="mt-2 h-48 w-48 rounded-lg bg-white p-1 [image-rendering:pixelated]">
          <secret-field :value="enrolment.secret" part="totp-secret"></secret-field>
          <div class="mt-3 flex flex-wrap gap-2">
            <input v-model="code" name="totp-confirm-code" inputmode="numeric" autocomplete="one-time-code" maxlength="6" :placeholder="$t('automation.totp.code')" class="${FIELD_CLASS} w-40 font-mono">
            <button type="submit" :disabled="!code.trim() || busy" data-action="totp-confirm" class="${BUTTON_CLASS}">{{ $t('automation.totp.confirm') }}</button>
          </div>
        </form>
      </template>
      <automation-failure :failure="failure"></automation-failure>
    </div>`,
});

// Restore and import read a chosen file and send it as it is; the server checks it.
Vue.component('automation-backup', {
  mixins: [requestState],
  data() {
    // part: the section whose request failed last, so that its failure shows under it.
    return { restoreFile: null, confirmRestore: false, restored: null, importFiles: [], imported: null, part: null };
  },
  methods: {
    async restore() {
      const text = await this.restoreFile.text();
      this.confirmRestore = false;
      this.restored = null;
      this.part = 'restore';
      const answer = await this.run(() => automationRequest('POST', '/restore', { text }));
      if (!answer) return;
      this.restored = answer;
      this.$emit('changed');
    },
    // Files go one by one, as the server takes one document per request; one refused file does
    // not stop the others, and its refusal is reported as a skipped entry under its file name.
    async importAll() {
      // The server lists the first skipped entries of a file and counts the rest.
      const result = { imported: [], skipped: [], skippedMore: 0 };
      this.imported = null;
      this.part = 'import';
      await this.run(async () => {
        for (const file of this.importFiles) {
          try {
            const answer = await automationRequest('POST', '/import', { text: await file.text() });
            result.imported.push(...answer.imported);
            result.skipped.push(...answer.skipped);
            result.skippedMore += answer.skippedMore || 0;
          } catch (err) {
            if (err instanceof TypeError) throw err;
            result.skipped.push({ name: file.name, reason: err.message });
          }
        }
      });
      this.imported = result;
      this.$emit('changed');
    },
  },
  template: `
    <div data-view="backup" class="space-y-6">
      <section>
        <h4 class="font-semibold text-gray-900 dark:text-neutral-100">{{ $t('automation.backup.title') }}</h4>
        <p class="mt-1 flex items-start gap-2 rounded-lg bg-amber-50 p-3 text-sm text-amber-900 ring-1 ring-amber-300 dark:bg-amber-950/40 dark:text-amber-200 dark:ring-amber-800" data-part="backup-warning">
          {{ $t('automation.backup.warning') }}
        </p>
        <a href="./api/backup" download data-action="backup-download" class="${BUTTON_CLASS} mt-3">{{ $t('automation.backup.download') }}</a>
      </section>

      <section>
        <h4 class="font-semibold text-gray-900 dark:text-neutral-100">{{ $t('automation.restore.title') }}</h4>
        <p class="mt-1 text-sm text-gray-500 dark:text-neutral-400">{{ $t('automation.restore.intro') }}</p>
        <div class="mt-2 flex flex-wrap items-center gap-2">
          <input type="file" accept=".json,application/json" name="restore-file" @change="restoreFile = $event.target.files[0] || null; restored = null; confirmRestore = false"
            class="min-w-0 flex-1 text-sm file:mr-3 file:rounded-lg file:border-0 file:bg-gray-100 file:px-3 file:py-2 file:text-sm file:font-semibold dark:file:bg-neutral-700 dark:file:text-neutral-200">
          <button type="button" :disabled="!restoreFile || busy || confirmRestore" @click="confirmRestore = true" data-action="restore" class="${BUTTON_CLASS}">{{ $t('automation.restore.button') }}</button>
        </div>
        <div v-if="confirmRestore" data-part="restore-confirm" class="mt-3 flex flex-wrap items-center gap-2 rounded-lg bg-red-50 p-3 text-sm text-red-900 ring-1 ring-red-200 dark:bg-red-950/40 dark:text-red-200 dark:ring-red-900">
          <span class="min-w-0 flex-1">{{ $t('automation.restore.confirm', { file: restoreFile.name }) }}</span>
          <button type="button" @click="restore" :disabled="busy" data-action="confirm-restore" class="${BUTTON_CLASS}">{{ $t('automation.restore.button') }}</button>
          <button type="button" @click="confirmRestore = false" data-action="cancel-restore" class="${QUIET_BUTTON_CLASS}">{{ $t('cancel') }}</button>
        </div>
        <automation-failure v-if="part === 'restore'" :failure="failure"></automation-failure>
        <div v-if="restored" role="status" data-part="restored" class="mt-3 rounded-lg bg-emerald-50 px-3 py-2 text-sm text-emerald-900 ring-1 ring-emerald-200 dark:bg-emerald-950/40 dark:text-emerald-200 dark:ring-emerald-900">
          <p>{{ $t('automation.restore.done', { n: restored.clients }) }}</p>
          <p v-if="restored.restartRequired && restored.restartRequired.length" data-part="restart-required">
            {{ $t('automation.restore.restart', { names: restored.restartRequired.join(', ') }) }}
          </p>
        </div>
      </section>

      <section>
        <h4 class="font-semibold text-gray-900 dark:text-neutral-100">{{ $t('automation.import.title') }}</h4>
        <p class="mt-1 text-sm text-gray-500 dark:text-neutral-400">{{ $t('automation.import.intro') }}</p>
        <div class="mt-2 flex flex-wrap items-center gap-2">
          <input type="file" multiple accept=".conf,text/plain" name="import-files" @change="importFiles = [...$event.target.files]; imported = null"
            class="min-w-0 flex-1 text-sm file:mr-3 file:rounded-lg file:border-0 file:bg-gray-100 file:px-3 file:py-2 file:text-sm file:font-semibold dark:file:bg-neutral-700 dark:file:text-neutral-200">
          <button type="button" :disabled="!importFiles.length || busy" @click="importAll" data-action="import" class="${BUTTON_CLASS}">{{ $t('automation.import.button') }}</button>
        </div>
        <div v-if="imported" role="status" data-part="import-result" class="mt-3 space-y-2 text-sm">
          <p class="font-medium" data-part="imported-count">{{ $t('automation.import.imported', { n: imported.imported.length }) }}</p>
          <ul class="list-disc pl-5">
            <li v-for="client in imported.imported" :key="client.id" data-part="imported">
              {{ client.name }} <span class="font-mono text-xs">{{ client.address }}</span>
              <span v-if="client.newKey" class="text-amber-700 dark:text-amber-400" data-part="new-key">({{ $t('automation.import.newKey') }})</span>
            </li>
          </ul>
          <p class="font-medium" data-part="skipped-count">{{ $t('automation.import.skipped', { n: imported.skipped.length + imported.skippedMore }) }}</p>
          <ul class="list-disc pl-5">
            <li v-for="(entry, i) in imported.skipped" :key="i" data-part="skipped">{{ entry.name }}: {{ entry.reason }}</li>
          </ul>
        </div>
        <automation-failure v-if="part === 'import'" :failure="failure"></automation-failure>
      </section>
    </div>`,
});

Vue.component('automation-audit', {
  mixins: [requestState],
  data() {
    return { entries: null };
  },
  mounted() {
    this.load();
  },
  methods: {
    async load() {
      const entries = await this.run(() => automationRequest('GET', `/audit?limit=${AUDIT_LIMIT}`));
      // The server sends the newest first; sorting again keeps that for any equal-time ties too.
      if (entries) this.entries = entries.slice().sort((a, b) => Date.parse(b.time) - Date.parse(a.time));
    },
  },
  template: `
    <div data-view="audit">
      <div class="flex justify-end">
        <button type="button" @click="load" :disabled="busy" data-action="audit-refresh" class="${QUIET_BUTTON_CLASS}">{{ $t('automation.audit.refresh') }}</button>
      </div>
      <automation-failure :failure="failure"></automation-failure>
      <p v-if="entries && !entries.length" class="mt-3 text-sm text-gray-500 dark:text-neutral-400" data-part="no-audit">{{ $t('automation.audit.none') }}</p>
      <div v-else-if="entries" class="mt-3 overflow-x-auto">
        <table class="w-full text-left text-xs sm:text-sm">
          <thead class="text-gray-500 dark:text-neutral-400">
            <tr>
              <th class="py-1.5 pr-3 font-medium">{{ $t('automation.audit.time') }}</th>
              <th class="py-1.5 pr-3 font-medium">{{ $t('automation.audit.actor') }}</th>
              <th class="py-1.5 pr-3 font-medium">{{ $t('automation.audit.action') }}</th>
              <th class="py-1.5 pr-3 font-medium">{{ $t('automation.audit.target') }}</th>
              <th class="py-1.5 font-medium">{{ $t('automation.audit.address') }}</th>
            </tr>
          </thead>
          <tbody class="divide-y divide-gray-100 dark:divide-neutral-700/60">
            <tr v-for="(entry, i) in entries" :key="i" data-part="audit-entry">
              <td class="whitespace-nowrap py-1.5 pr-3 tabular-nums">{{ time(entry.time) }}</td>
              <td class="py-1.5 pr-3">{{ entry.actor }}</td>
              <td class="py-1.5 pr-3 font-mono" data-part="audit-action">{{ entry.action }}</td>
              <td class="break-all py-1.5 pr-3">{{ entry.target }}</td>
              <td class="py-1.5 font-mono">{{ entry.address }}</td>
            </tr>
          </tbody>
        </table>
      </div>
    </div>`,
});

const AUTOMATION_TABS = ['tokens', 'totp', 'backup', 'audit'];

// A panel over the page with one tab per subject.
Vue.component('automation-panel', {
  data() {
    return { tab: 'tokens', tabs: AUTOMATION_TABS };
  },
  template: `
    <div class="fixed inset-0 z-20 overflow-y-auto bg-gray-500/75 p-3 dark:bg-black/70 sm:p-6" @click.self="$emit('close')" data-dialog="automation">
      <div class="mx-auto w-full max-w-3xl rounded-2xl bg-white shadow-xl dark:bg-neutral-800">
        <div class="flex items-center justify-between gap-3 border-b border-gray-100 px-4 py-3 dark:border-neutral-700/70 sm:px-5">
          <h3 class="text-lg font-semibold text-gray-900 dark:text-neutral-100">{{ $t('automation.title') }}</h3>
          <button type="button" @click="$emit('close')" data-action="close-automation" :aria-label="$t('automation.close')" :title="$t('automation.close')"
            class="flex h-8 w-8 items-center justify-center rounded-full text-gray-400 transition hover:bg-gray-100 hover:text-gray-700 dark:hover:bg-neutral-700 dark:hover:text-neutral-200">
            <automation-icon name="close" class="h-5 w-5"></automation-icon>
          </button>
        </div>
        <nav class="flex gap-1 overflow-x-auto border-b border-gray-100 px-3 dark:border-neutral-700/70 sm:px-4" role="tablist">
          <button v-for="name in tabs" :key="name" type="button" role="tab" :aria-selected="String(tab === name)" @click="tab = name" :data-tab="name"
            class="whitespace-nowrap border-b-2 px-3 py-2.5 text-sm font-medium transition"
            :class="tab === name ? 'border-red-800 text-red-800 dark:border-red-400 dark:text-red-400' : 'border-transparent text-gray-500 hover:text-gray-800 dark:text-neutral-400 dark:hover:text-neutral-200'">
            {{ $t('automation.tabs.' + name) }}
          </button>
        </nav>
        <div class="px-4 py-5 sm:px-5">
          <automation-tokens v-if="tab === 'tokens'"></automation-tokens>
          <automation-totp v-else-if="tab === 'totp'"></automation-totp>
          <automation-backup v-else-if="tab === 'backup'" @changed="$emit('changed')"></automation-backup>
          <automation-audit v-else></automation-audit>
        </div>
      </div>
    </div>`,
});

// Beside a client's name: "expired", or when it will expire.
Vue.component('expiry-badge', {
  props: { client: { type: Object, required: true } },
  methods: { time: formatAutomationTime },
  template: `
    <span v-if="client.expired" data-part="expired" :title="time(client.expiresAt)"
      class="shrink-0 rounded-full bg-red-100 px-2 py-0.5 text-xs font-medium text-red-800 dark:bg-red-900/50 dark:text-red-300">{{ $t('automation.expiry.expired') }}</span>
    <span v-else-if="client.expiresAt" data-part="expires" :title="$t('automation.expiry.expires', { time: time(client.expiresAt) })"
      class="flex shrink-0 items-center gap-0.5 text-xs text-gray-400 dark:text-neutral-500">
      <automation-icon name="clock" class="h-3.5 w-3.5"></automation-icon>
      <span class="hidden sm:inline">{{ time(client.expiresAt) }}</span>
    </span>`,
});

// A client's one-time link and expiry date.
Vue.component('client-access-dialog', {
  mixins: [requestState],
  props: { client: { type: Object, required: true } },
  data() {
    return {
      hours: 24,
      choices: LINK_HOURS,
      link: null,
      expiry: localInputValue(this.client.expiresAt),
      expirySaved: false,
    };
  },
  methods: {
    hoursText(hours) {
      if (hours === 1) return this.$t('automation.link.oneHour');
      return hours % 24 === 0 && hours > 24
        ? this.$t('automation.link.days', { n: hours / 24 })
        : this.$t('automation.link.hours', { n: hours });
    },
    async createLink() {
      const clientId = encodeURIComponent(this.client.id);
      const answer = await this.run(() => automationRequest('POST', `/wireguard/client/${clientId}/links`, { json: { hours: this.hours } }));
      if (answer) this.link = { url: new URL(answer.url, window.location.href).href, expiresAt: answer.expiresAt };
    },
    async saveExpiry(clear) {
      const expiresAt = clear ? null : new Date(this.expiry).toISOString();
      const clientId = encodeURIComponent(this.client.id);
      this.expirySaved = false;
      const done = await this.run(() => automationRequest('PUT', `/wireguard/client/${clientId}/expiry`, { json: { expiresAt } }).then(() => true));
      if (!done) return;
      if (clear) this.expiry = '';
      this.expirySaved = true;
      this.$emit('changed');
    },
  },
  template: `
    <modal-dialog :title="client.name" :cancel-text="$t('automation.close')" @close="$emit('close')" data-dialog="client-access">
      <template #emblem>
        <automation-icon name="link" class="h-6 w-6"></automation-icon>
      </template>
      <section class="mt-4">
        <h4 class="font-semibold text-gray-900 dark:text-neutral-100">{{ $t('automation.link.title') }}</h4>
        <p class="mt-1 text-sm text-gray-500 dark:text-neutral-400">{{ $t('automation.link.intro') }}</p>
        <div class="mt-2 flex flex-wrap items-center gap-2">
          <label class="flex items-center gap-2 text-sm">
            <span>{{ $t('automation.link.validity') }}</span>
            <select v-model.number="hours" name="link-hours" class="${FIELD_CLASS} py-1.5">
              <option v-for="h in choices" :key="h" :value="h">{{ hoursText(h) }}</option>
            </select>
          </label>
          <button type="button" @click="createLink" :disabled="busy" data-action="create-link" class="${BUTTON_CLASS}">{{ $t('automation.link.create') }}</button>
        </div>
        <div v-if="link" data-part="link">
          <secret-field :value="link.url" part="link-url"></secret-field>
          <p class="mt-1 text-xs text-gray-500 dark:text-neutral-400" data-part="link-expires">{{ $t('automation.link.until', { time: time(link.expiresAt) }) }}</p>
        </div>
      </section>
      <section class="mt-5">
        <h4 class="font-semibold text-gray-900 dark:text-neutral-100">{{ $t('automation.expiry.title') }}</h4>
        <p class="mt-1 text-sm text-gray-500 dark:text-neutral-400">{{ $t('automation.expiry.intro') }}</p>
        <div class="mt-2 flex flex-wrap items-center gap-2">
          <input type="datetime-local" v-model="expiry" name="expiry" @input="expirySaved = false" class="${FIELD_CLASS} py-1.5">
          <button type="button" @click="saveExpiry(false)" :disabled="!expiry || busy" data-action="set-expiry" class="${BUTTON_CLASS}">{{ $t('automation.expiry.set') }}</button>
          <button v-if="client.expiresAt || expiry" type="button" @click="saveExpiry(true)" :disabled="busy" data-action="clear-expiry" class="${QUIET_BUTTON_CLASS}">{{ $t('automation.expiry.clear') }}</button>
        </div>
        <p v-if="expirySaved" role="status" class="mt-1 text-xs text-emerald-700 dark:text-emerald-400" data-part="expiry-saved">
          {{ expiry ? $t('automation.expiry.expires', { time: time(new Date(expiry)) }) : $t('automation.expiry.none') }}
        </p>
      </section>
      <automation-failure :failure="failure"></automation-failure>
    </modal-dialog>`,
});

// What the root instance gains: the panel and dialog switches, and a login that asks for the
// second factor when the server wants one. The password stays in its field while the code is
// asked for, so that the two go together.
const automationMixin = { // eslint-disable-line no-unused-vars
  data() {
    return {
      automationOpen: false,
      accessClient: null,
      totpRequired: false,
      loginCode: '',
      loginCodeError: null,
    };
  },
  methods: {
    signIn(password) {
      const attempt = { password };
      if (this.totpRequired) attempt.code = this.loginCode.trim();
      return automationRequest('POST', '/session', { json: attempt })
        .then(() => {
          this.totpRequired = false;
          this.loginCodeError = null;
        })
        .finally(() => { this.loginCode = ''; });
    },
    // True when the refusal asks for a code: the code field shows, with the refusal under it
    // unless this was the first time it was asked for.
    askedForCode(err) {
      const first = !this.totpRequired;
      this.totpRequired = err.totpRequired;
      this.loginCodeError = err.totpRequired && !first ? err.message : null;
      if (err.totpRequired) this.$nextTick(() => this.$refs.loginCode && this.$refs.loginCode.focus());
      return err.totpRequired;
    },
  },
};
