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
// gets the site as it is now; only when the network fails (no network, the
// server gone) is the stored copy served. The stored copy is only ever the
// files of one version, as installed: answers from the network are not mixed
// into it.

/* global QUERN_VERSION, QUERN_FILES */
const CACHE = `quern-${QUERN_VERSION}`;

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    // Fresh copies, not the HTTP cache's, which may hold an older site.
    await cache.addAll(QUERN_FILES.map((f) => new Request(f, { cache: 'reload' })));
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

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith((async () => {
    try {
      return await fetch(request);
    } catch (error) {
      const cache = await caches.open(CACHE);
      // The page's address may carry a query (?pace=off); the page itself is index.html.
      const stored = await cache.match(request, { ignoreSearch: true }) ??
        (request.mode === 'navigate' ? await cache.match('index.html') : undefined);
      if (stored) return stored;
      throw error;
    }
  })());
});
