#!/usr/bin/env bash
# Builds the .deb from a build tree the way `make package` does, unpacks it
# into a scratch folder with `dpkg-deb -x` (nothing is installed into the
# machine's /usr) and checks that the unpacked package works as the build
# tree does: its exact file list, its control fields, `quern -v`, `dotx`,
# `quern -s` against the packaged quern-sim on a pseudo-terminal, and
# `man -l` on every page.
#
# usage: deb_test.sh SOURCE_DIR BUILD_DIR
set -u

src=$1
build=$2

fail() { echo "FAIL: $*"; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps man; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quern-deb-test.XXXXXX") || fail "mktemp"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

deb=$("$src/scripts/package.sh" deb "$build" "$scratch/out") || fail "scripts/package.sh deb failed"
[ -f "$deb" ] || fail "no .deb made: $deb"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "quern_${version}_${arch}.deb" ] ||
  fail "package named $(basename "$deb"), expected quern_${version}_${arch}.deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quern ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The C++ library is whichever this build links: libstdc++ with g++, libc++
# with clang's -stdlib=libc++.
cxxlib=libstdc++6
[[ ", $depends," =~ ,\ libc\+\+1 ]] && cxxlib=libc++1-16
for lib in libc6 "$cxxlib" libedit2; do
  [[ ", $depends," =~ ,\ "$lib"[\ ,] ]] || fail "Depends lacks $lib: $depends"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
expected=$(printf '%s\n' \
  usr/bin/dotx usr/bin/quern usr/bin/quern-sim \
  usr/share/doc/quern/changelog.gz usr/share/doc/quern/copyright \
  usr/share/man/man1/dotx.1.gz usr/share/man/man1/quern-sim.1.gz usr/share/man/man1/quern.1.gz |
  LC_ALL=C sort)
actual=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "expected files:"; echo "$expected"
  echo "files in the package:"; echo "$actual"
  fail "the package holds other files"
fi
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/quern/copyright" || fail "copyright is not in the machine-readable format"
zcat "$root/usr/share/doc/quern/changelog.gz" | head -n 1 | grep -q "^quern ($version)" ||
  fail "the changelog's newest entry is not $version"

bin=$root/usr/bin
out=$("$bin/quern" -v) || fail "quern -v exited $?"
[[ "$out" == *" v$version"* ]] || fail "quern -v does not print version $version: $out"

"$bin/dotx" >/dev/null 2>&1
status=$?
[ $status -eq 2 ] || fail "dotx without a command exited $status, expected 2"

# The packaged quern saves the packaged simulator's firmware.
"$bin/quern-sim" -link "$scratch/rx" >"$scratch/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do
  [ -e "$scratch/rx" ] && break
  sleep 0.1
done
[ -e "$scratch/rx" ] || { cat "$scratch/sim.out"; fail "quern-sim made no $scratch/rx"; }
"$bin/quern" -d "$scratch/rx" -s "$scratch/saved.X" >"$scratch/quern.out" 2>&1 ||
  { cat "$scratch/quern.out"; fail "quern -s against quern-sim failed"; }
info=$("$bin/dotx" info "$scratch/saved.X") || fail "dotx info on the saved image failed"
[[ "$info" == *"total             393222 bytes"* ]] || { echo "$info"; fail "the saved image is not the simulator's firmware"; }

for page in quern quern-sim dotx; do
  text=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1) || fail "man -l $page.1.gz failed"
  [[ "$text" == *NAME*"$page "* ]] || { echo "$text" | head; fail "man -l $page.1.gz shows no NAME section for $page"; }
done

echo "ok: $(basename "$deb") unpacked; quern -v, dotx, quern -s against quern-sim and man -l work from it"
