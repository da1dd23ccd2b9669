#!/usr/bin/env bash
# Installs, from Debian's packages, what one make target needs.
#
#   scripts/setup.sh [TARGET]
#
#   build    (the default) make, make build, make demo, make install: a C++
#            compiler, make, CMake, Ninja and libedit's headers. Nothing else:
#            the programs and their manual pages need no more to build.
#   check    make check: build's packages, GoogleTest, srecord (whose srec_cat
#            the dotx tests compare with), mandoc and man-db (the manual pages'
#            lint and the .deb's test, with dpkg-dev), clang 16 with libc++
#            (the portable build, GoogleTest built from its sources), mingw-w64
#            and wine (the Windows build and its tests), and the packages of
#            web, guest and macos
#   web      make web: clang 16 for WebAssembly (lld, libc++ and the runtime
#            for wasm32, wasi-libc), Chromium and Firefox ESR (153 or later,
#            from bookworm-security) for the page's tests, Xvfb for its test in
#            a background tab, and Node.js with npm where no node is installed
#   guest    make guest-check: build's packages, GoogleTest, the static
#            archives that a static quern links (libbsd, libmd, ncurses's
#            libtinfo), QEMU for x86-64, cpio and xz (the guest's initramfs
#            and kernel; the kernel and busybox themselves are downloaded
#            with apt-get download into the build folder, not installed);
#            for make guest-browser-check also debootstrap, e2fsprogs and
#            kmod (the browser guest's Debian root is made with debootstrap,
#            and Chromium, udev and Node.js are installed into that root,
#            not onto this machine)
#   macos    make macos-check: CMake, Ninja, file, and Node.js with npm where no
#            node is installed (npm ci installs zig 0.11.0 into the build
#            folder from cmake/zig/package-lock.json)
#   package  make package: build's packages, mingw-w64 (the Windows programs it
#            zips), mandoc (their manual pages as HTML), dpkg-dev, lintian, zip
#            and git
#   fuzz     make fuzz: build's packages and clang 16 with libFuzzer (clang 14
#            cannot compile std::expected)
#   bench    make bench: build's packages, Google Benchmark and srecord (the
#            conversion benchmark races srec_cat)
#   lighthouse  make lighthouse: Chromium, Python 3 (scripts/web_serve.py
#            serves the site) and Node.js with npm where no node is installed
#            (npm ci installs Lighthouse into the web build folder from
#            bench/lighthouse/package-lock.json)
#
# As root, the missing packages are installed with apt-get; otherwise the
# script names them, prints the `sudo apt-get install ...` line to run, and
# fails. On macOS and FreeBSD it only names what to install.
set -euo pipefail

target=${1:-build}

build_packages=(g++ make cmake ninja-build libedit-dev)
web_packages=(clang-16 lld-16 libc++-16-dev-wasm32 libc++abi-16-dev-wasm32
  libclang-rt-16-dev-wasm32 wasi-libc chromium firefox-esr xvfb)
# Web Serial and JavaScript Promise Integration came with Firefox ESR 153
# (bookworm-security); the main archive's 140 has neither.
firefox_min=153
# Node.js from elsewhere (nvm, NodeSource) is as good as Debian's.
node_packages=()
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  node_packages=(nodejs npm)
fi
web_packages+=("${node_packages[@]}")
guest_packages=(libgtest-dev libbsd-dev libmd-dev libncurses-dev qemu-system-x86 cpio xz-utils
  debootstrap e2fsprogs kmod)
macos_packages=(make cmake ninja-build file "${node_packages[@]}")
check_packages=(
  "${build_packages[@]}"
  libgtest-dev
  srecord
  mandoc man-db dpkg-dev
  # the portable build: clang 16 with libc++, and GoogleTest's sources to build for it
  clang-16 libc++-16-dev libc++abi-16-dev googletest
  # make windows: the mingw-w64 cross compiler and wine to run the Windows tests
  # (the program is wine-stable)
  g++-mingw-w64-x86-64-posix wine wine64
  "${web_packages[@]}"
  "${guest_packages[@]}"
  # make macos-check: zig through npm
  "${macos_packages[@]}"
)

case "$target" in
  build) packages=("${build_packages[@]}") ;;
  check) packages=("${check_packages[@]}") ;;
  web) packages=("${build_packages[@]}" "${web_packages[@]}") ;;
  guest) packages=("${build_packages[@]}" "${guest_packages[@]}") ;;
  macos) packages=("${macos_packages[@]}") ;;
  package) packages=("${build_packages[@]}" g++-mingw-w64-x86-64-posix mandoc dpkg-dev lintian zip git) ;;
  fuzz) packages=("${build_packages[@]}" clang-16 libclang-rt-16-dev) ;;
  bench) packages=("${build_packages[@]}" libbenchmark-dev srecord) ;;
  lighthouse) packages=(chromium python3 "${node_packages[@]}") ;;
  *)
    echo "usage: $0 [build | check | web | guest | macos | package | fuzz | bench | lighthouse]" >&2
    exit 2 ;;
esac

case "$(uname -s)" in
  Darwin)
    echo "setup: on macOS, install the Xcode command-line tools (xcode-select --install)" >&2
    echo "setup: and, e.g. with Homebrew: brew install cmake ninja (make check: googletest mandoc)" >&2
    echo "setup: (libedit and libc++ come with the system)" >&2
    exit 0 ;;
  FreeBSD)
    echo "setup: on FreeBSD, install: pkg install cmake ninja (make check: googletest mandoc)" >&2
    echo "setup: (clang, libc++ and libedit come with the base system)" >&2
    exit 0 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    case " ${missing[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
  fi
done

# Fails when the installed Firefox ESR is older than the page's tests need.
check_firefox() {
  case " ${packages[*]} " in *" firefox-esr "*) ;; *) return 0 ;; esac
  local version
  version=$(dpkg-query -W -f='${Version}' firefox-esr 2>/dev/null || true)
  if [ -z "$version" ] || [ "${version%%.*}" -lt "$firefox_min" ]; then
    echo "setup: make $target needs firefox-esr $firefox_min or later (installed: ${version:-none})," >&2
    echo "setup: which comes from Debian's security archive: add" >&2
    echo "setup:   deb http://deb.debian.org/debian-security bookworm-security main" >&2
    echo "setup: to /etc/apt/sources.list, then: sudo apt-get update && sudo apt-get install firefox-esr" >&2
    return 1
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  check_firefox
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing for make $target: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  check_firefox
else
  echo "setup: make $target needs Debian packages that are missing: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
