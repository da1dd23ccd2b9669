#!/usr/bin/env python3
"""Serves the page's site (build-web/site/) on http://localhost:8080/.

usage: scripts/web_serve.py [SITE_DIR] [PORT]   (PORT 0: a free one, named when it serves)

Web Serial needs a secure context; http://localhost is one. The .wasm files
go out as application/wasm, which WebAssembly.compileStreaming requires.
"""
import functools
import http.server
import re
import sys

HASHED = re.compile(r"-[0-9A-Za-z]{8,10}\.(js|css|wasm|png|svg)$")

site = sys.argv[1] if len(sys.argv) > 1 else "build-web/site"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 8080


class Handler(http.server.SimpleHTTPRequestHandler):
    # What a page's own meta tag cannot say: no other site may frame it (a
    # frame over Write now), and no file is taken for another type.
    def end_headers(self):
        self.send_header("Content-Security-Policy", "frame-ancestors 'none'")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("X-Content-Type-Options", "nosniff")
        # Files that keep their name from one version to the next are asked
        # for again on each visit.
        # Files named for their content (app-HASH.js) never change: kept for good.
        path = self.path.split("?", 1)[0]
        if path in ("/", "/index.html", "/sw.js", "/manifest.webmanifest"):
            self.send_header("Cache-Control", "no-cache")
        elif HASHED.search(path):
            self.send_header("Cache-Control", "public, max-age=31536000, immutable")
        super().end_headers()

    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".wasm": "application/wasm",
        ".js": "text/javascript",
        ".css": "text/css",
        ".html": "text/html",
        ".webmanifest": "application/manifest+json",
        ".svg": "image/svg+xml",
    }


server = http.server.ThreadingHTTPServer(("localhost", port), functools.partial(Handler, directory=site))
# Port 0: one the system picks (the line below names it).
print(f"quern's page: http://localhost:{server.server_address[1]}/  (serving {site}; Control-C stops)", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
