#!/usr/bin/env bash
# Makes what users download.
#
#   scripts/package.sh                      everything, into dist/ (make package):
#       quern_<version>_<arch>.deb          the three programs, manual pages, copyright, changelog
#       quern-<version>-windows-x86_64.zip  quern.exe and dotx.exe, cross-compiled with mingw-w64,
#                                           README.txt, the manual pages as HTML
#       quern-web-<version>.zip             the page of `make web` (build-web/site/), a static
#                                           site for any HTTPS host
#       quern-<version>.tar.gz              the committed source (git archive of HEAD)
#       SHA256SUMS                          over the files above, for `sha256sum -c SHA256SUMS`
#   scripts/package.sh deb BUILD_DIR OUT_DIR
#       only the .deb, from an already built tree (used by the packaging test)
#
# The same commit gives the same bytes in every download, wherever and by
# whomever it is built (scripts/repro_check.sh checks it; see
# docs/reproducible-downloads.md): every time stamp is the last commit's
# (SOURCE_DATE_EPOCH), archive members are in a fixed order with fixed owners
# and modes, and the programs name no build folder and hold no build time.
#
# The version is the one of `project(quern VERSION ...)`, read from the
# configured build. Every program is built here, the Windows ones without
# their tests (those are make check's). Environment: PACKAGE_BUILD (default
# build-package), WINDOWS_BUILD (default build-package-windows), WEB_BUILD
# (default build-web, built by `make web` first), DIST (default dist), JOBS.
# Needs no network beyond the Debian packages of `scripts/setup.sh package`.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "package: $*" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quern-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The project's version as CMake configured it in BUILD_DIR.
build_version() {
  local v
  v=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null) || true
  [ -n "$v" ] || die "no project version in $1/CMakeCache.txt (is $1 configured?)"
  echo "$v"
}

# Time stamp for every packaged file: the last commit's time, so that the
# same commit gives the same archives.
source_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
  elif git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    git -C "$src" log -1 --format=%ct
  else
    date +%s
  fi
}

# The newest entry of packaging/changelog must be this version: a release
# records what changed.
check_changelog() {
  local version=$1 top
  top=$(sed -n '1s/^quern (\([^)]*\)).*/\1/p' "$src/packaging/changelog")
  [ "$top" = "$version" ] ||
    die "packaging/changelog's newest entry is for ${top:-nothing}, the project is $version: add an entry for $version"
}

# deb BUILD_DIR OUT_DIR: stages the build's install rules under a scratch
# root and builds OUT_DIR/quern_<version>_<arch>.deb from it.
make_deb() {
  local build=$1 out=$2 version arch epoch stage deps size
  version=$(build_version "$build")
  arch=$(dpkg --print-architecture)
  epoch=$(source_epoch)
  check_changelog "$version"
  mkdir -p "$out"
  out=$(cd "$out" && pwd)

  stage=$scratch/deb
  rm -rf "$stage"
  # dpkg-shlibdeps expects a source tree with the package staged in
  # debian/<package>/.
  local root=$stage/debian/quern
  mkdir -p "$root/DEBIAN"
  : >"$stage/debian/control"

  # Naming the install component keeps cmake from writing the build's
  # install_manifest.txt, which `make uninstall` relies on; every install rule
  # of the project is in the default component.
  cmake --install "$build" --component Unspecified --prefix "$root/usr" --strip >/dev/null
  rm -f "$build/install_manifest_Unspecified.txt"
  # As Debian's own packages are stripped: no compiler notes either.
  strip --remove-section=.comment --remove-section=.note "$root"/usr/bin/*

  local man=$root/usr/share/man/man1 doc=$root/usr/share/doc/quern
  [ -d "$man" ] || die "the install rules put no manual pages into share/man/man1"
  gzip -9n "$man"/*.1
  mkdir -p "$doc"
  cp "$src/packaging/deb/copyright" "$doc/copyright"
  gzip -9n <"$src/packaging/changelog" >"$doc/changelog.gz"

  # Depends comes from the libraries the programs link, as Debian's own
  # packages compute it.
  local programs=() p
  for p in "$root"/usr/bin/*; do programs+=("-e${p#"$stage"/}"); done
  deps=$(cd "$stage" && dpkg-shlibdeps -O "${programs[@]}" | sed -n 's/^shlibs:Depends=//p')
  [ -n "$deps" ] || die "dpkg-shlibdeps found no dependencies"

  find "$root" -type d -exec chmod 0755 {} +
  find "$root/usr" -type f -exec chmod 0644 {} +
  chmod 0755 "$root"/usr/bin/*
  # Installed-Size as dpkg-gencontrol counts it (each file's size in KiB
  # rounded up, one for every other entry): the same on every file system.
  size=$(cd "$root" && find usr \( -type f -printf '%s\n' \) -o \( ! -type f -printf '1024\n' \) |
         awk '{ k += int(($1 + 1023) / 1024) } END { print k }')
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" \
      -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$deps/" \
      "$src/packaging/deb/control" >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  find "$root" -exec touch -h -d "@$epoch" {} +

  local deb="$out/quern_${version}_${arch}.deb"
  # --root-owner-group gives every file root:root, as fakeroot would.
  SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
}

# quern.exe and dotx.exe, cross-compiled into the folder given as make windows does
# (its wine tests are make check's).
build_windows_programs() {
  local win=$1 jobs=$2
  cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERN_TESTS=OFF -DQUERN_BENCH=OFF -DQUERN_MAP_PATHS=ON >/dev/null
  cmake --build "$win" -j "$jobs" --target quern dotx
}

make_windows_zip() {
  local win=$1 out=$2 version=$3 quern_exe=$1/cmd/quern/quern.exe dotx_exe=$1/cmd/dotx/dotx.exe
  [ -f "$quern_exe" ] && [ -f "$dotx_exe" ] || die "the Windows build made no $quern_exe and $dotx_exe"
  local name="quern-$version-windows-x86_64"
  local stage=$scratch/zip
  rm -rf "$stage"
  local dir=$stage/$name
  mkdir -p "$dir"
  cp "$quern_exe" "$dotx_exe" "$dir/"
  # The programs are built with debugging information; a download leaves it out.
  local strip
  strip=$(command -v x86_64-w64-mingw32-strip || true)
  [ -z "$strip" ] || "$strip" --strip-debug "$dir/quern.exe" "$dir/dotx.exe"
  sed -e "s/@VERSION@/$version/" "$src/packaging/windows/README.txt" | sed 's/$/\r/' >"$dir/README.txt"
  local page
  for page in quern dotx; do
    mandoc -T html -O man=%N.html "$src/docs/$page.1" >"$dir/$page.html"
  done
  chmod 0644 "$dir"/*
  zip_folder "$stage" "$name" "$out"
}

# zip_folder STAGE NAME OUT: OUT/NAME.zip of the folder STAGE/NAME, every
# entry time-stamped with the last commit and in a fixed order, so that the
# same files give the same zip. -X leaves out owners and Unix times; the
# entries' MS-DOS times are local times, so the zip is made in UTC.
zip_folder() {
  local stage=$1 name=$2 out=$3 epoch
  epoch=$(source_epoch)
  find "$stage" -exec touch -h -d "@$epoch" {} +
  rm -f "$out/$name.zip"
  (cd "$stage" && find "$name" -print | LC_ALL=C sort | TZ=UTC zip -q -X -D "$out/$name.zip" -@)
  echo "$out/$name.zip"
}

# The page's static site, in one folder quern-web-<version>/.
make_web_zip() {
  local web=$1 out=$2 version=$3
  [ -f "$web/site/index.html" ] && [ -f "$web/site/quern.wasm" ] ||
    die "$web/site/ has no index.html and quern.wasm: run make web first (make package does)"
  local name="quern-web-$version"
  local stage=$scratch/web
  rm -rf "$stage"
  mkdir -p "$stage/$name"
  cp -R "$web/site/." "$stage/$name/"
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f -exec chmod 0644 {} +
  zip_folder "$stage" "$name" "$out"
}

make_source_tarball() {
  local out=$1 version=$2 name="quern-$2"
  if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
    echo "package: the work tree has uncommitted changes; the source tarball holds the last commit only" >&2
  fi
  # The modes and line ends of the commit, whatever the user's git settings.
  git -C "$src" -c tar.umask=0002 -c core.autocrlf=false archive --format=tar --prefix="$name/" HEAD |
    gzip -9n >"$out/$name.tar.gz"
  echo "$out/$name.tar.gz"
}

package_all() {
  local build=${PACKAGE_BUILD:-build-package} win=${WINDOWS_BUILD:-build-package-windows}
  local web=${WEB_BUILD:-build-web}
  local dist=${DIST:-dist} jobs=${JOBS:-$(nproc)}
  cd "$src"
  scripts/setup.sh package
  git rev-parse --verify -q HEAD >/dev/null || die "not a git checkout: the source tarball needs git"
  # Every tool that stamps a time takes this one.
  SOURCE_DATE_EPOCH=$(source_epoch)
  export SOURCE_DATE_EPOCH

  # Debian's build flags (hardening included) for the shipped programs.
  local cppflags cxxflags ldflags
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
        -DQUERN_TESTS=OFF -DQUERN_BENCH=OFF -DQUERN_MAP_PATHS=ON -DCMAKE_INSTALL_PREFIX=/usr \
        "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
  cmake --build "$build" -j "$jobs" --target quern quern-sim dotx
  build_windows_programs "$win" "$jobs"

  local version
  version=$(build_version "$build")
  rm -rf "$dist"
  mkdir -p "$dist"
  dist=$(cd "$dist" && pwd)

  local deb
  deb=$(make_deb "$build" "$dist")
  echo "package: lintian $(basename "$deb")"
  lintian --fail-on error "$deb" ||
    die "lintian reports errors in $deb"

  make_windows_zip "$win" "$dist" "$version"
  make_web_zip "$web" "$dist" "$version"
  make_source_tarball "$dist" "$version" >/dev/null

  (cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
     xargs sha256sum >SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
  # Readable by all, whatever the umask (ready to upload).
  chmod 0644 "$dist"/*
  echo "package: in $dist:"
  (cd "$dist" && ls -l)
}

case "${1:-all}" in
  all) package_all ;;
  deb)
    [ $# -eq 3 ] || die "usage: scripts/package.sh deb BUILD_DIR OUT_DIR"
    make_deb "$2" "$3" ;;
  *) die "usage: scripts/package.sh [all | deb BUILD_DIR OUT_DIR]" ;;
esac
