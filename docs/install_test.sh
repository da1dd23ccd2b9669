#!/usr/bin/env bash
# Installs a build into a temporary prefix with `cmake --install`, checks that
# exactly the three programs and their three manual pages were installed, then
# removes the files of install_manifest.txt the way `make uninstall` does and
# checks that no file is left. Empty directories are left in place, as
# `make uninstall` leaves them.
#
# usage: install_test.sh BUILD_DIR BINDIR MANDIR
set -u

build=$1
bindir=$2
mandir=$3
manifest="$build/install_manifest.txt"

fail() { echo "FAIL: $*"; exit 1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quern-install-test.XXXXXX") || fail "mktemp"

# cmake --install always writes the build's install_manifest.txt; keep the one
# of a real `make install`, so that `make uninstall` still removes those files.
saved=""
if [ -f "$manifest" ]; then
  saved=$(mktemp "${TMPDIR:-/tmp}/quern-install-manifest.XXXXXX") || fail "mktemp"
  cp -p "$manifest" "$saved" || fail "cannot keep $manifest"
fi
cleanup() {
  rm -rf "$prefix"
  if [ -n "$saved" ]; then
    mv -f "$saved" "$manifest"
  else
    rm -f "$manifest"
  fi
}
trap cleanup EXIT

if ! out=$(cmake --install "$build" --prefix "$prefix" 2>&1); then
  echo "$out"
  fail "cmake --install $build --prefix $prefix failed"
fi

expected=$(printf '%s\n' \
  "$bindir/dotx" "$bindir/quern" "$bindir/quern-sim" \
  "$mandir/man1/dotx.1" "$mandir/man1/quern-sim.1" "$mandir/man1/quern.1" | LC_ALL=C sort)
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "expected installed files:"; echo "$expected"
  echo "actual installed files:"; echo "$actual"
  fail "the installed files differ"
fi

for p in dotx quern quern-sim; do
  [ -x "$prefix/$bindir/$p" ] || fail "$bindir/$p is not executable"
done

[ -f "$manifest" ] || fail "cmake --install wrote no $manifest"
listed=$(LC_ALL=C sort "$manifest")
expected_abs=$(printf '%s\n' "$expected" | sed "s|^|$prefix/|")
if [ "$listed" != "$expected_abs" ]; then
  echo "manifest:"; echo "$listed"
  fail "install_manifest.txt does not list exactly the installed files"
fi

# The removal of `make uninstall`.
xargs -d '\n' rm -f -- < "$manifest" || fail "removing the listed files failed"

left=$(cd "$prefix" && find . ! -type d)
if [ -n "$left" ]; then
  echo "left after uninstall:"; echo "$left"
  fail "files remain after uninstall"
fi
echo "ok: installed and uninstalled $(echo "$expected" | wc -l) files"
