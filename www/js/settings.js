/* The server's settings and a client's own settings, edited in the page. Values are checked here
 * as far as a range says (so that a typo is caught before a round trip) and then by the server,
 * whose refusal names the field it is shown beside. */
/* global Vue */
'use strict';

const LOG_LEVELS = ['panic', 'fatal', 'error', 'warn', 'info', 'debug', 'trace'];

// The server's settings as the view lists them: the ones that apply at once first, then the ones
// the running server took at start. "range" fields hold whole numbers.
const SERVER_SETTINGS = [
  { key: 'host', kind: 'text' },
  { key: 'wg_dns', kind: 'text' },
  { key: 'wg_allowed_ips', kind: 'text' },
  { key: 'wg_persistent_keepalive', kind: 'number', range: [0, 65535] },
  { key: 'wg_mtu', kind: 'number', range: [1280, 9000] },
  { key: 'ui_traffic_stats', kind: 'bool' },
  { key: 'ui_chart_type', kind: 'chart' },
  { key: 'lang', kind: 'language' },
];
const RESTART_SETTINGS = [
  { key: 'port', kind: 'number', range: [1, 65535] },
  { key: 'auto_ssl', kind: 'bool' },
  { key: 'wg_port', kind: 'number', range: [1, 65535] },
  { key: 'wg_device', kind: 'text' },
  { key: 'wg_address', kind: 'text' },
  { key: 'wg_address6', kind: 'text' },
  { key: 'wg_proxy_address', kind: 'text' },
  { key: 'log_level', kind: 'log' },
];

const CLIENT_SETTINGS = [
  { key: 'allowedIPs', server: 'wg_allowed_ips', kind: 'text' },
  { key: 'dns', server: 'wg_dns', kind: 'text' },
  { key: 'mtu', server: 'wg_mtu', kind: 'number', range: [1280, 9000] },
  { key: 'keepalive', server: 'wg_persistent_keepalive', kind: 'number', range: [0, 65535] },
  { key: 'networks', kind: 'text' },
];

const MIN_PASSWORD_LENGTH = 8;

const INPUT_CLASS = 'w-full rounded-lg border-0 bg-white px-3 py-2 text-sm text-gray-900 ring-1 ring-gray-300 placeholder:text-gray-400 focus:outline-none focus:ring-2 focus:ring-red-800 dark:bg-neutral-900 dark:text-neutral-100 dark:ring-neutral-600 dark:placeholder:text-neutral-500 dark:focus:ring-red-500';
const INVALID_CLASS = '!ring-2 !ring-red-600 dark:!ring-red-500';
const PRIMARY_BUTTON_CLASS = 'inline-flex items-center justify-center gap-1.5 rounded-lg bg-red-800 px-4 py-2 text-sm font-semibold text-white shadow-sm transition hover:bg-red-700 disabled:cursor-not-allowed disabled:opacity-50';
const SECONDARY_BUTTON_CLASS = 'inline-flex items-center justify-center gap-1.5 rounded-lg bg-white px-3 py-1.5 text-sm font-semibold text-gray-700 shadow-sm ring-1 ring-gray-300 transition hover:bg-gray-50 disabled:cursor-not-allowed disabled:opacity-50 dark:bg-neutral-800 dark:text-neutral-200 dark:ring-neutral-600 dark:hover:bg-neutral-700';

// A number field's text as the whole number it must be, or a refusal in the reader's language.
// Empty text is null (the server's value) where the field allows it.
function parseWhole(text, [min, max], { emptyIsNull }, t) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '' && emptyIsNull) return { value: null };
  if (!/^\d+$/.test(trimmed) || +trimmed < min || +trimmed > max) {
    return { error: t('settings.range', { min, max }) };
  }
  return { value: +trimmed };
}

// The text of a failure as the page shows it: the page's translation when it has one.
function failureText(vm, err) {
  const root = vm.$root;
  return typeof root.errorText === 'function' ? root.errorText(err) : (err && err.message) || String(err);
}

// A labelled field of a settings form, with its refusal beneath it.
Vue.component('setting-field', {
  props: {
    field: { type: Object, required: true },
    label: { type: String, required: true },
    value: { required: true },
    error: { type: String, default: null },
    placeholder: { type: String, default: '' },
    restart: { type: Boolean, default: false },
    languages: { type: Object, default: () => ({}) },
  },
  data: () => ({ inputClass: INPUT_CLASS, invalidClass: INVALID_CLASS, logLevels: LOG_LEVELS }),
  computed: {
    id() { return `setting-${this.field.key}`; },
    levels() {
      return LOG_LEVELS.includes(this.value) ? LOG_LEVELS : [...LOG_LEVELS, this.value];
    },
  },
  methods: {
    input(value) { this.$emit('input', value); },
  },
  template: `
    <div :data-setting="field.key" class="flex flex-col gap-1">
      <label v-if="field.kind === 'bool'" class="flex cursor-pointer items-center gap-3 text-sm font-medium text-gray-800 dark:text-neutral-200">
        <input type="checkbox" :id="id" :checked="value" @change="input($event.target.checked)"
          class="h-4 w-4 rounded border-gray-300 text-red-800 focus:ring-red-800 dark:border-neutral-600 dark:bg-neutral-900">
        <span>{{ label }}</span>
        <span v-if="restart" class="rounded bg-amber-100 px-1.5 py-0.5 text-xs font-medium text-amber-800 dark:bg-amber-900/40 dark:text-amber-300" data-part="restart-pending">{{ $t('settings.pending') }}</span>
      </label>
      <template v-else>
        <label :for="id" class="flex flex-wrap items-center gap-2 text-sm font-medium text-gray-800 dark:text-neutral-200">
          <span>{{ label }}</span>
          <span v-if="restart" class="rounded bg-amber-100 px-1.5 py-0.5 text-xs font-medium text-amber-800 dark:bg-amber-900/40 dark:text-amber-300" data-part="restart-pending">{{ $t('settings.pending') }}</span>
        </label>
        <select v-if="field.kind === 'chart'" :id="id" :value="value" @change="input(+$event.target.value)" :class="inputClass">
          <option v-for="type in [0, 1, 2, 3]" :key="type" :value="type">{{ $t('settings.chart' + type) }}</option>
        </select>
        <select v-else-if="field.kind === 'language'" :id="id" :value="value" @change="input($event.target.value)" :class="inputClass">
          <option v-for="(name, code) in languages" :key="code" :value="code">{{ name }}</option>
        </select>
        <select v-else-if="field.kind === 'log'" :id="id" :value="value" @change="input($event.target.value)" :class="inputClass">
          <option v-for="level in levels" :key="level" :value="level">{{ level }}</option>
        </select>
        <input v-else :id="id" :value="value" @input="input($event.target.value)" :placeholder="placeholder"
          :inputmode="field.kind === 'number' ? 'numeric' : null" autocomplete="off" spellcheck="false"
          :aria-invalid="error ? 'true' : null" :class="[inputClass, error ? invalidClass : '']">
      </template>
      <p v-if="error" role="alert" data-part="field-error" class="text-sm text-red-700 dark:text-red-400">{{ error }}</p>
    </div>`,
});

Vue.component('settings-view', {
  props: {
    api: { type: Object, required: true },
    languages: { type: Object, required: true },
  },
  data: () => ({
    settings: null,
    form: {},
    errors: {},
    notice: null,
    loadError: null,
    saving: false,
    restarting: false,
    password: { oldPassword: '', newPassword: '', repeat: '' },
    passwordErrors: {},
    passwordNotice: null,
    changingPassword: false,
    primaryButtonClass: PRIMARY_BUTTON_CLASS,
    secondaryButtonClass: SECONDARY_BUTTON_CLASS,
    inputClass: INPUT_CLASS,
    invalidClass: INVALID_CLASS,
  }),
  computed: {
    fields() {
      return SERVER_SETTINGS.filter((f) => this.settings && f.key in this.settings);
    },
    restartFields() {
      return RESTART_SETTINGS.filter((f) => this.settings && f.key in this.settings);
    },
    pending() {
      return this.settings ? this.settings.restart_required || [] : [];
    },
    pendingNames() {
      return this.pending.map((key) => this.$t(`settings.${key}`)).join(', ');
    },
    changed() {
      if (!this.settings) return [];
      return [...SERVER_SETTINGS, ...RESTART_SETTINGS]
        .filter((f) => f.key in this.settings && String(this.form[f.key]) !== String(this.settings[f.key]));
    },
  },
  methods: {
    async load() {
      try {
        this.take(await this.api.getSettings());
      } catch (err) {
        this.loadError = failureText(this, err);
      }
    },
    take(settings) {
      this.settings = settings;
      this.form = Object.fromEntries([...SERVER_SETTINGS, ...RESTART_SETTINGS]
        .filter((f) => f.key in settings).map((f) => [f.key, settings[f.key]]));
    },
    async save() {
      this.errors = {};
      this.notice = null;
      const change = {};
      for (const field of this.changed) {
        const value = this.form[field.key];
        if (field.kind === 'number') {
          const parsed = parseWhole(value, field.range, { emptyIsNull: false }, this.$t.bind(this));
          if (parsed.error) this.$set(this.errors, field.key, parsed.error);
          else change[field.key] = parsed.value;
        } else {
          change[field.key] = typeof value === 'string' ? value.trim() : value;
        }
      }
      if (Object.keys(this.errors).length || !Object.keys(change).length) return;
      this.saving = true;
      try {
        this.take(await this.api.updateSettings(change));
        this.notice = this.$t('settings.saved');
        this.$emit('saved', this.settings);
      } catch (err) {
        this.$set(this.errors, err.field || '_', failureText(this, err));
      } finally {
        this.saving = false;
      }
    },
    async restart() {
      this.restarting = true;
      this.notice = null;
      try {
        await this.api.restart();
        await this.waitForServer();
        await this.load();
        this.notice = this.$t('settings.restarted');
      } catch (err) {
        this.$set(this.errors, '_', failureText(this, err));
      } finally {
        this.restarting = false;
      }
    },
    // The server answers its version again once it is back; it may first answer from the
    // process that is about to stop, so a changed start is not required, only an answer.
    async waitForServer() {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      for (let i = 0; i < 60; i++) {
        try {
          await this.api.getVersion();
          return;
        } catch {
          await new Promise((resolve) => setTimeout(resolve, 1000));
        }
      }
    },
    async changePassword() {
      this.passwordErrors = {};
      this.passwordNotice = null;
      const { oldPassword, newPassword, repeat } = this.password;
      if (newPassword.length < MIN_PASSWORD_LENGTH) {
        this.passwordErrors = { newPassword: this.$t('settings.passwordShort', { n: MIN_PASSWORD_LENGTH }) };
        return;
      }
      if (newPassword !== repeat) {
        this.passwordErrors = { repeat: this.$t('settings.passwordMismatch') };
        return;
      }
      this.changingPassword = true;
      try {
        await this.api.updatePassword({ oldPassword, newPassword });
        this.password = { oldPassword: '', newPassword: '', repeat: '' };
        this.passwordNotice = this.$t('settings.passwordChanged');
      } catch (err) {
        const field = err.status === 403 ? 'oldPassword' : err.field || 'oldPassword';
        const text = err.status === 403 ? this.$t('settings.wrongPassword') : failureText(this, err);
        this.passwordErrors = { [field]: text };
      } finally {
        this.changingPassword = false;
      }
    },
  },
  created() {
    this.load();
  },
  template: `
    <section data-part="settings" class="rounded-xl bg-white shadow-sm ring-1 ring-gray-200 dark:bg-neutral-800 dark:ring-neutral-700/70">
      <div class="flex items-center gap-3 border-b border-gray-100 px-4 py-3 dark:border-neutral-700/70 sm:px-5">
        <button @click="$emit('close')" data-action="back" :title="$t('settings.back')" :aria-label="$t('settings.back')"
          class="flex h-8 w-8 items-center justify-center rounded-lg text-gray-500 transition hover:bg-gray-100 hover:text-red-800 dark:text-neutral-400 dark:hover:bg-neutral-700 dark:hover:text-red-400">
          <icon name="arrowLeft" class="h-5 w-5" stroke-width="2"></icon>
        </button>
        <h2 class="text-lg font-semibold text-gray-900 dark:text-neutral-100">{{ $t('settings.title') }}</h2>
      </div>

      <p v-if="loadError" role="alert" class="px-5 py-6 text-sm text-red-700 dark:text-red-400">{{ loadError }}</p>
      <div v-else-if="!settings" class="flex justify-center py-14"><spinner class="h-8 w-8 text-red-800 dark:text-red-500"></spinner></div>
      <form v-else @submit.prevent="save" class="flex flex-col gap-6 px-4 py-5 sm:px-5" novalidate>
        <div v-if="pending.length" data-part="restart-notice"
          class="flex flex-col gap-3 rounded-lg bg-amber-50 p-3 text-sm text-amber-900 ring-1 ring-amber-300 dark:bg-amber-950/40 dark:text-amber-200 dark:ring-amber-800 sm:flex-row sm:items-center sm:justify-between">
          <p>{{ $t('settings.restartNeeded', { keys: pendingNames }) }}</p>
          <button v-if="settings.can_restart" type="button" @click="restart" :disabled="restarting" data-action="restart" :class="primaryButtonClass">
            <spinner v-if="restarting" class="h-4 w-4"></spinner>
            {{ restarting ? $t('settings.restarting') : $t('settings.restart') }}
          </button>
          <p v-else class="text-xs" data-part="no-restart">{{ $t('settings.cannotRestart') }}</p>
        </div>

        <fieldset class="flex flex-col gap-4">
          <legend class="mb-3 text-sm font-semibold uppercase tracking-wide text-gray-500 dark:text-neutral-400">{{ $t('settings.applyNow') }}</legend>
          <setting-field v-for="field in fields" :key="field.key" :field="field" :label="$t('settings.' + field.key)"
            v-model="form[field.key]" :error="errors[field.key]" :languages="languages"
            :restart="pending.includes(field.key)"></setting-field>
        </fieldset>

        <fieldset class="flex flex-col gap-4">
          <legend class="mb-1 text-sm font-semibold uppercase tracking-wide text-gray-500 dark:text-neutral-400">{{ $t('settings.afterRestart') }}</legend>
          <p class="-mt-2 text-xs text-gray-500 dark:text-neutral-400">{{ $t('settings.afterRestartHelp') }}</p>
          <setting-field v-for="field in restartFields" :key="field.key" :field="field" :label="$t('settings.' + field.key)"
            v-model="form[field.key]" :error="errors[field.key]" :restart="pending.includes(field.key)"></setting-field>
        </fieldset>

        <div class="flex flex-wrap items-center gap-3">
          <button type="submit" :disabled="saving || !changed.length" data-action="save" :class="primaryButtonClass">
            <spinner v-if="saving" class="h-4 w-4"></spinner>{{ $t('settings.save') }}
          </button>
          <p v-if="notice" role="status" data-part="notice" class="text-sm text-emerald-700 dark:text-emerald-400">{{ notice }}</p>
          <p v-if="errors._" role="alert" data-part="field-error" class="text-sm text-red-700 dark:text-red-400">{{ errors._ }}</p>
        </div>
      </form>

      <form v-if="settings" @submit.prevent="changePassword" data-part="password" novalidate
        class="flex flex-col gap-4 border-t border-gray-100 px-4 py-5 dark:border-neutral-700/70 sm:px-5">
        <h3 class="text-sm font-semibold uppercase tracking-wide text-gray-500 dark:text-neutral-400">{{ $t('settings.password') }}</h3>
        <div v-for="key in ['oldPassword', 'newPassword', 'repeat']" :key="key" :data-setting="key" class="flex flex-col gap-1">
          <label :for="'password-' + key" class="text-sm font-medium text-gray-800 dark:text-neutral-200">{{ $t('settings.' + key) }}</label>
          <input :id="'password-' + key" type="password" v-model="password[key]"
            :autocomplete="key === 'oldPassword' ? 'current-password' : 'new-password'"
            :aria-invalid="passwordErrors[key] ? 'true' : null" :class="[inputClass, passwordErrors[key] ? invalidClass : '']">
          <p v-if="passwordErrors[key]" role="alert" data-part="field-error" class="text-sm text-red-700 dark:text-red-400">{{ passwordErrors[key] }}</p>
        </div>
        <div class="flex flex-wrap items-center gap-3">
          <button type="submit" :disabled="changingPassword || !password.oldPassword || !password.newPassword" data-action="change-password" :class="primaryButtonClass">
            <spinner v-if="changingPassword" class="h-4 w-4"></spinner>{{ $t('settings.changePassword') }}
          </button>
          <p v-if="passwordNotice" role="status" data-part="notice" class="text-sm text-emerald-700 dark:text-emerald-400">{{ passwordNotice }}</p>
        </div>
      </form>
    </section>`,
});

// One client's own settings, each empty for the server's value, its preshared key, and what the
// server knows of it (endpoint, creation date).
Vue.component('client-settings', {
  props: {
    api: { type: Object, required: true },
    client: { type: Object, required: true },
  },
  data() {
    return {
      server: null,
      form: Object.fromEntries(CLIENT_SETTINGS.map((f) => [f.key, this.client[f.key] ?? ''])),
      errors: {},
      saving: false,
      hasPresharedKey: this.client.hasPresharedKey,
      keyBusy: false,
      fields: CLIENT_SETTINGS,
      primaryButtonClass: PRIMARY_BUTTON_CLASS,
      secondaryButtonClass: SECONDARY_BUTTON_CLASS,
    };
  },
  methods: {
    placeholder(field) {
      if (field.key === 'networks') return '192.168.10.0/24';
      const value = this.server && field.server ? this.server[field.server] : '';
      return value === '' || value === undefined ? '' : this.$t('clientSettings.serverValue', { value });
    },
    async save() {
      this.errors = {};
      const change = {};
      for (const field of CLIENT_SETTINGS) {
        const before = this.client[field.key] ?? '';
        const text = this.form[field.key];
        if (String(text).trim() === String(before)) continue;
        if (field.kind === 'number') {
          const parsed = parseWhole(text, field.range, { emptyIsNull: true }, this.$t.bind(this));
          if (parsed.error) this.$set(this.errors, field.key, parsed.error);
          else change[field.key] = parsed.value;
        } else {
          change[field.key] = String(text).trim();
        }
      }
      if (Object.keys(this.errors).length) return;
      if (!Object.keys(change).length) {
        this.$emit('close');
        return;
      }
      this.saving = true;
      try {
        await this.api.updateClientSettings({ clientId: this.client.id, settings: change });
        this.$emit('saved');
        this.$emit('close');
      } catch (err) {
        this.$set(this.errors, err.field || '_', failureText(this, err));
      } finally {
        this.saving = false;
      }
    },
    async presharedKey(generate) {
      this.keyBusy = true;
      this.$delete(this.errors, 'presharedKey');
      try {
        if (generate) await this.api.createPresharedKey({ clientId: this.client.id });
        else await this.api.deletePresharedKey({ clientId: this.client.id });
        this.hasPresharedKey = generate;
        this.$emit('saved');
      } catch (err) {
        this.$set(this.errors, 'presharedKey', failureText(this, err));
      } finally {
        this.keyBusy = false;
      }
    },
  },
  created() {
    this.api.getSettings().then((settings) => { this.server = settings; }).catch(() => {});
  },
  template: `
    <modal-dialog :title="$t('clientSettings.title')" :cancel-text="$t('cancel')" @close="$emit('close')" data-dialog="client-settings">
      <template #emblem><icon name="sliders" class="h-6 w-6"></icon></template>
      <p class="mt-1 break-all text-sm font-medium text-gray-700 dark:text-neutral-300" data-part="client-name">{{ client.name }}</p>
      <dl class="mt-3 grid grid-cols-[auto,1fr] gap-x-3 gap-y-1 text-left text-xs text-gray-500 dark:text-neutral-400">
        <dt>{{ $t('clientSettings.endpoint') }}</dt>
        <dd class="break-all font-mono text-gray-800 dark:text-neutral-200" data-part="endpoint">{{ client.endpoint || $t('clientSettings.noEndpoint') }}</dd>
        <dt>{{ $t('clientSettings.created') }}</dt>
        <dd class="text-gray-800 dark:text-neutral-200" data-part="created">{{ $root.dateTime(client.createdAt) }}</dd>
      </dl>
      <form @submit.prevent="save" class="mt-4 flex flex-col gap-3 text-left" novalidate>
        <p class="text-xs text-gray-500 dark:text-neutral-400">{{ $t('clientSettings.emptyMeansServer') }}</p>
        <setting-field v-for="field in fields" :key="field.key" :field="field" :label="$t('clientSettings.' + field.key)"
          v-model="form[field.key]" :error="errors[field.key]" :placeholder="placeholder(field)"></setting-field>
        <div class="flex flex-col gap-1" data-setting="presharedKey">
          <span class="text-sm font-medium text-gray-800 dark:text-neutral-200">{{ $t('clientSettings.presharedKey') }}</span>
          <div class="flex flex-wrap items-center gap-2">
            <span class="text-sm" data-part="psk-state" :class="hasPresharedKey ? 'text-emerald-700 dark:text-emerald-400' : 'text-gray-500 dark:text-neutral-400'">
              {{ hasPresharedKey ? $t('clientSettings.pskSet') : $t('clientSettings.pskNone') }}
            </span>
            <button type="button" @click="presharedKey(true)" :disabled="keyBusy" data-action="psk-generate" :class="secondaryButtonClass">
              {{ hasPresharedKey ? $t('clientSettings.pskRenew') : $t('clientSettings.pskGenerate') }}
            </button>
            <button v-if="hasPresharedKey" type="button" @click="presharedKey(false)" :disabled="keyBusy" data-action="psk-remove" :class="secondaryButtonClass">
              {{ $t('clientSettings.pskRemove') }}
            </button>
          </div>
          <p v-if="errors.presharedKey" role="alert" data-part="field-error" class="text-sm text-red-700 dark:text-red-400">{{ errors.presharedKey }}</p>
        </div>
        <p v-if="errors._" role="alert" data-part="field-error" class="text-sm text-red-700 dark:text-red-400">{{ errors._ }}</p>
        <button type="submit" class="hidden"></button>
      </form>
      <template #actions>
        <button @click="save" :disabled="saving" data-action="save" :class="[primaryButtonClass, 'w-full sm:w-auto']">
          <spinner v-if="saving" class="h-4 w-4"></spinner>{{ $t('settings.save') }}
        </button>
      </template>
    </modal-dialog>`,
});
