#!/usr/bin/env python3
"""Serves the page's site (build-web/site/) on http://localhost:8080/.

usage: scripts/web_serve.py [SITE_DIR] [PORT]

Web Serial needs a secure context; http://localhost is one. The .wasm files
go out as application/wasm, which WebAssembly.compileStreaming requires.
"""
import functools
import http.server
import sys

site = sys.argv[1] if len(sys.argv) > 1 else "build-web/site"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 8080


class Handler(http.server.SimpleHTTPRequestHandler):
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
print(f"quern's page: http://localhost:{port}/  (serving {site}; Control-C stops)", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
