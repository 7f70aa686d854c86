'use strict';

// The public page of a one-time link (/link/SECRET): the client's name and QR code, and a button
// that saves the configuration. Everything comes from /link/SECRET/...; no login. The QR code and
// the file both carry the private key, so the server gives them out once, together (/bundle):
// the page shows the one and saves the other from memory.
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

  async function fetchJson(path) {
    const response = await fetch(`${base}/${path}`, { cache: 'no-store' });
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return response.json();
  }

  async function load() {
    let bundle;
    try {
      bundle = await fetchJson('bundle');
    } catch (error) {
      return show('gone');
    }
    field('name').textContent = bundle.name;
    field('qrcode').src = bundle.qrcode;
    const download = field('download');
    download.href = URL.createObjectURL(new Blob([bundle.configuration], { type: 'text/plain' }));
    download.download = bundle.fileName;
    download.addEventListener('click', () => {
      // The file is saved from memory; the link was spent when the page was shown.
      setTimeout(() => show('done'), 1000);
    });
    show('ready');
  }

  document.addEventListener('DOMContentLoaded', load);
}());
