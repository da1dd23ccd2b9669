// The page's service worker: keeps one copy of the whole site, so that after
// one visit the page, both modules and the terminal load with no network.
//
// web/build.mjs fills in QUERN_VERSION (a hash of the site's files) and
// QUERN_FILES (every file of the site). A new site has a new version, so a
// new sw.js: the browser installs it on the next visit, it stores the new
// files under a cache of its own name and, once active, deletes the caches of
// other versions.
//
// Requests go to the network first, so that a visit with a network always
// gets the site as it is now; when the network fails (no network, the server
// gone) or has not answered within NETWORK_WAIT_MS (a network that hangs, as
// in the field), the stored copy is served. The stored copy is only ever the
// files of one version: the installed ones, and the lazy ones (the console's
// terminal, QUERN_LAZY_FILES), which are stored when the page first asks for
// them. Answers for other files are not mixed into it.
//
// Every file but index.html, sw.js and the manifest is named for its content,
// so the install takes those from the browser's HTTP cache where the page
// has just loaded them (the first visit fetches each file once), and a stored
// copy of one is served without asking the network: it cannot differ from
// what the network would send. So a network that hangs costs one wait, for
// the page itself.

/* global QUERN_VERSION, QUERN_FILES, QUERN_LAZY_FILES */
const CACHE = `quern-${QUERN_VERSION}`;
const NETWORK_WAIT_MS = 3000;
const UNHASHED = new Set(['index.html', 'manifest.webmanifest']);
const PAGE = './';

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    // A file named for its content may come from the HTTP cache; the others
    // are asked for again (or revalidated), since the cache may hold an
    // older site's.
    // The page is stored under the address a visit asks for ('./'), whose
    // answer the HTTP cache holds and can revalidate.
    await cache.addAll(QUERN_FILES.map((f) => new Request(f === 'index.html' ? PAGE : f,
      { cache: UNHASHED.has(f) ? 'no-cache' : 'force-cache' })));
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith('quern-') && name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

// The stored copy of a request, or undefined.
async function storedCopy(request) {
  const cache = await caches.open(CACHE);
  // The page's address may carry a query (?pace=off); the page itself is index.html.
  return await cache.match(request, { ignoreSearch: true }) ??
    (request.mode === 'navigate' ? await cache.match(PAGE) : undefined);
}

// A request's file as the site names it (icons/icon-….png), '' for the page.
const sitePath = (url) => new URL(url).pathname.slice(new URL(self.registration.scope).pathname.length);

const lazyName = (url) => {
  const name = sitePath(url);
  return QUERN_LAZY_FILES.includes(name) ? name : null;
};

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith((async () => {
    const name = sitePath(request.url);
    if (request.mode !== 'navigate' && name && !UNHASHED.has(name)) {
      const stored = await (await caches.open(CACHE)).match(name);
      if (stored) return stored;
    }
    const lazy = lazyName(request.url);
    const network = fetch(request).then((response) => {
      // A lazy file is stored as it comes (under its name, as the site lists it).
      if (lazy && response.ok) {
        const copy = response.clone();
        event.waitUntil(caches.open(CACHE).then((cache) => cache.put(lazy, copy)).catch(() => {}));
      }
      return response;
    });
    let timer;
    const late = new Promise((_, fail) => { timer = setTimeout(() => fail(new Error('no answer')), NETWORK_WAIT_MS); });
    try {
      return await Promise.race([network, late]);
    } catch (error) {
      const stored = await storedCopy(request);
      if (stored) return stored;
      // Nothing stored: the network's answer, whenever it comes.
      return network;
    } finally {
      clearTimeout(timer);
    }
  })());
});
