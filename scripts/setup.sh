#!/usr/bin/env bash
# Installs what building and testing quern needs, from Debian's packages.
# As root, missing packages are installed with apt-get; otherwise their names
# are printed with the command to run, and the script fails.
#   scripts/setup.sh          build, tests, benchmarks, manual pages, the
#                             toolchain of make check's portable build (clang 16
#                             with libc++, GoogleTest's sources to build for it),
#                             the Windows build (mingw-w64, wine), and srecord,
#                             which dotx convert is compared with
#   scripts/setup.sh fuzz     also the fuzzing toolchain (clang 16 with libFuzzer;
#                             clang 14 cannot compile std::expected)
#   scripts/setup.sh package  also what `make package` needs (lintian, zip, git)
#   scripts/setup.sh web      also what `make web` needs (clang 16 for wasm32-wasi
#                             with its libc++ and C library, lld 16, Node with
#                             npm; Chromium for the page's tests and benchmark)
# On macOS and FreeBSD it only names the packages to install.
set -euo pipefail

case "$(uname -s)" in
  Darwin)
    echo "setup: on macOS, install the Xcode command-line tools (xcode-select --install)" >&2
    echo "setup: and, e.g. with Homebrew: brew install cmake ninja googletest mandoc" >&2
    echo "setup: (libedit and libc++ come with the system)" >&2
    exit 0 ;;
  FreeBSD)
    echo "setup: on FreeBSD, install: pkg install cmake ninja googletest mandoc" >&2
    echo "setup: (clang, libc++ and libedit come with the base system)" >&2
    exit 0 ;;
esac

packages=(
  g++ make cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libedit-dev
  mandoc
  dpkg-dev man-db
  srecord  # srec_cat: dotx convert is compared with it in tests and benchmarks
  clang-16 libc++-16-dev libc++abi-16-dev googletest
  # make windows: the mingw-w64 cross compiler and wine to run the Windows tests
  # (the program is wine-stable); GoogleTest's sources are above
  g++-mingw-w64-x86-64-posix wine wine64
)
if [ "${1:-}" = fuzz ]; then
  packages+=(libclang-rt-16-dev)
fi
if [ "${1:-}" = web ]; then
  packages+=(clang-16 lld-16 libc++-16-dev-wasm32 libc++abi-16-dev-wasm32
    libclang-rt-16-dev-wasm32 wasi-libc nodejs chromium)
fi
if [ "${1:-}" = package ]; then
  packages+=(lintian zip git)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
