/* Picks the stored theme before the first paint, so a dark page does not flash white. Loaded
   without defer from the head, since the server's content security policy allows no inline script. */
'use strict';
(function () {
  var theme = localStorage.getItem('theme') || 'auto';
  if (theme === 'dark' || (theme === 'auto' && window.matchMedia('(prefers-color-scheme: dark)').matches)) {
    document.documentElement.classList.add('dark');
  }
})();
