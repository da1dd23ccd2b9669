#!/usr/bin/env bash
# Takes the picture of the page that the README shows (docs/page.png), the
# first screen a user sees (1200 × 900, its Connect step):
# serves the built site (make web) on a free port of localhost and lets
# headless Chromium draw it.
#
# usage: scripts/page_picture.sh [SITE_DIR] [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
site=${1:-build-web/site}
out=${2:-docs/page.png}
[ -f "$site/index.html" ] || { echo "no $site/index.html: run make web first" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("localhost", 0)); print(s.getsockname()[1])')
scripts/web_serve.py "$site" "$port" > /dev/null 2>&1 &
server=$!
profile=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; rm -rf "$profile"' EXIT
for _ in $(seq 50); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://localhost:$port/')" 2>/dev/null && break
  sleep 0.1
done

# The page loads its modules and makes its dry run; give it a few seconds.
chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars \
  --user-data-dir="$profile" --window-size=1200,900 --virtual-time-budget=5000 \
  --screenshot="$(realpath -m "$out")" "http://localhost:$port/" 2>/dev/null
echo "page_picture: $out"
