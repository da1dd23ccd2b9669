// The site's version on the page, and its service worker (sw.js), which
// keeps the site for visits without a network. web/build.mjs writes the
// version into index.html's <meta name="quern-version">.

const version = document.querySelector('meta[name="quern-version"]')?.content;
const shown = document.getElementById('version');
if (version && shown) shown.textContent = `quern ${version}`;

if ('serviceWorker' in navigator && window.isSecureContext) {
  navigator.serviceWorker.register('sw.js').catch((e) => {
    console.warn(`quern: the page will not work offline: ${e.message}`);
  });
}
