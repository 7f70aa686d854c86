'use strict';

// The public page of a one-time link (/link/SECRET): the client's name and QR code, and a button
// that downloads the configuration once. Everything comes from /link/SECRET/...; no login.
(function () {
  const base = window.location.pathname.replace(/\/+$/, '');

  function show(view) {
    document.querySelectorAll('[data-view]').forEach((section) => {
      section.hidden = section.dataset.view !== view;
    });
  }

  function field(name) {
    return document.querySelector(`[data-field="${name}"]`);
  }

  async function load() {
    let info;
    try {
      const response = await fetch(`${base}/info`, { cache: 'no-store' });
      if (!response.ok) return show('gone');
      info = await response.json();
    } catch (error) {
      return show('gone');
    }
    field('name').textContent = info.name;
    field('expires').textContent = new Date(info.expiresAt).toLocaleString();
    field('qrcode').src = `${base}/qrcode.png`;
    const download = field('download');
    download.href = `${base}/configuration`;
    download.addEventListener('click', () => {
      // The file is on its way; the link is spent once the server has answered.
      setTimeout(() => show('done'), 1000);
    });
    show('ready');
  }

  document.addEventListener('DOMContentLoaded', load);
}());
