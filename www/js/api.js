/* The administration API, always addressed relative to the page so that a reverse proxy can serve
 * the application under a sub-path. */
'use strict';

class API {

  // Answers the parsed body; a refusal throws an Error with the server's text, the HTTP status
  // and, when the server names one, the field it refused.
  async call({ method, path, body }) {
    const res = await fetch(`./api${path}`, {
      method,
      headers: {
        'Content-Type': 'application/json',
      },
      body: body ? JSON.stringify(body) : undefined,
    });

    if (res.status === 204) {
      return undefined;
    }

    const json = await res.json().catch(() => ({}));

    if (!res.ok) {
      const err = new Error(json.error || res.statusText);
      err.status = res.status;
      if (json.field) err.field = json.field;
      throw err;
    }

    return json;
  }

  async getVersion() {
    return this.call({ method: 'GET', path: '/version' });
  }

  async getLang() {
    return this.call({ method: 'GET', path: '/lang' });
  }

  async getuiTrafficStats() {
    return this.call({ method: 'GET', path: '/ui-traffic-stats' });
  }

  async getChartType() {
    return this.call({ method: 'GET', path: '/ui-chart-type' });
  }

  async getSession() {
    return this.call({ method: 'GET', path: '/session' });
  }

  async deleteSession() {
    return this.call({ method: 'DELETE', path: '/session' });
  }

  async getWarnings() {
    return this.call({ method: 'GET', path: '/warnings' });
  }

  async getClients() {
    const clients = await this.call({ method: 'GET', path: '/wireguard/client' });
    return clients.map((client) => ({
      ...client,
      createdAt: new Date(client.createdAt),
      updatedAt: new Date(client.updatedAt),
      latestHandshakeAt: client.latestHandshakeAt
        ? new Date(client.latestHandshakeAt)
        : null,
    }));
  }

  async getClientStatus() {
    return this.call({ method: 'GET', path: '/wireguard/client/status' });
  }

  async updateClientSettings({ clientId, settings }) {
    return this.call({ method: 'PUT', path: `/wireguard/client/${encodeURIComponent(clientId)}/settings`, body: settings });
  }

  async createPresharedKey({ clientId }) {
    return this.call({ method: 'POST', path: `/wireguard/client/${encodeURIComponent(clientId)}/preshared-key` });
  }

  async deletePresharedKey({ clientId }) {
    return this.call({ method: 'DELETE', path: `/wireguard/client/${encodeURIComponent(clientId)}/preshared-key` });
  }

  async getSettings() {
    return this.call({ method: 'GET', path: '/settings' });
  }

  async updateSettings(settings) {
    return this.call({ method: 'PUT', path: '/settings', body: settings });
  }

  async updatePassword({ oldPassword, newPassword }) {
    return this.call({ method: 'PUT', path: '/settings/password', body: { oldPassword, newPassword } });
  }

  async restart() {
    return this.call({ method: 'POST', path: '/restart' });
  }

  async createClient({ name }) {
    return this.call({ method: 'POST', path: '/wireguard/client', body: { name } });
  }

  async deleteClient({ clientId }) {
    return this.call({ method: 'DELETE', path: `/wireguard/client/${encodeURIComponent(clientId)}` });
  }

  async enableClient({ clientId }) {
    return this.call({ method: 'POST', path: `/wireguard/client/${encodeURIComponent(clientId)}/enable` });
  }

  async disableClient({ clientId }) {
    return this.call({ method: 'POST', path: `/wireguard/client/${encodeURIComponent(clientId)}/disable` });
  }

  async updateClientName({ clientId, name }) {
    return this.call({ method: 'PUT', path: `/wireguard/client/${encodeURIComponent(clientId)}/name`, body: { name } });
  }

  async updateClientAddress({ clientId, address }) {
    return this.call({ method: 'PUT', path: `/wireguard/client/${encodeURIComponent(clientId)}/address`, body: { address } });
  }

  async updateClientAddress6({ clientId, address6 }) {
    return this.call({ method: 'PUT', path: `/wireguard/client/${encodeURIComponent(clientId)}/address6`, body: { address6 } });
  }

}
