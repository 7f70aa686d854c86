/** Style sheet of the browser application: utility classes used by the page and its script. */
module.exports = {
  darkMode: 'class',
  content: ['./www/index.html', './www/js/*.js'],
  theme: {
    extend: {},
  },
  plugins: [],
};
