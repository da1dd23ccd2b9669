#!/usr/bin/env bash
# Builds quern for the browser: configures and builds build-web/ with the
# wasm32-wasi toolchain and leaves the site in build-web/site/ (quern.wasm,
# sim.wasm, and the page: index.html, app.js and its chunks, app.css,
# core_worker.js, sim_worker.js). Then checks the two modules in Node
# (tests/web/core.test.mjs) and prints their sizes.
#   scripts/web.sh [BUILD_DIR]      (default build-web)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build-web}
jobs=${JOBS:-$(nproc)}
werror=${WERROR:-OFF}

# The modules.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake \
    -DCMAKE_BUILD_TYPE=Release
fi
# The modules name no folder of this machine (the web zip is built from them).
cmake -S . -B "$build" -DQUERN_WERROR="$werror" -DQUERN_MAP_PATHS=ON >/dev/null
# Only the two modules: the test fakes and fuzzing bodies are of no use here.
cmake --build "$build" -j "$jobs" --target quern_web sim_web
site="$build/site"

# The page: npm packages from web/package-lock.json (npm ci, into
# $build/npm/), then index.html, the bundled JavaScript and CSS.
node web/build.mjs "$build"

# The core's own check, without a browser.
if command -v node >/dev/null; then
  QUERN_WEB_BUILD="$build" node --test tests/web/core.test.mjs >"$build/core_test.log" 2>&1 || {
    cat "$build/core_test.log" >&2
    echo "web: the test of the modules (tests/web/core.test.mjs) failed" >&2
    exit 1
  }
fi

for f in "$site"/*.wasm; do
  printf 'web: %-12s %8d bytes, %8d gzipped\n' "$(basename "$f")" "$(stat -c %s "$f")" "$(gzip -9c "$f" | wc -c)"
done
printf 'web: the site: %d files, %d bytes gzipped file by file\n' "$(find "$site" -type f | wc -l)" \
  "$(find "$site" -type f -exec sh -c 'gzip -9c "$1" | wc -c' _ {} \; | awk '{ s += $1 } END { print s }')"
echo "web: the site is in $site/"
