/* The administration API, always addressed relative to the page so that a reverse proxy can serve
 * the application under a sub-path. */
'use strict';

class API {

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

    const json = await res.json();

    if (!res.ok) {
      throw new Error(json.error || res.statusText);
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

  async createSession({ password }) {
    return this.call({ method: 'POST', path: '/session', body: { password } });
  }

  async deleteSession() {
    return this.call({ method: 'DELETE', path: '/session' });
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

}
