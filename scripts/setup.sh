#!/usr/bin/env bash
# Installs what building and testing quern needs, from Debian's packages.
# As root, missing packages are installed with apt-get; otherwise their names
# are printed with the command to run, and the script fails.
#   scripts/setup.sh          build, tests, benchmarks, manual pages, the Windows
#                             build, and srecord, which dotx convert is compared with
#   scripts/setup.sh fuzz     also the fuzzing toolchain (clang 16 with libFuzzer;
#                             clang 14 cannot compile std::expected)
#   scripts/setup.sh package  also what `make package` needs (lintian, zip, git)
set -euo pipefail

packages=(
  g++ make cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libedit-dev
  mandoc
  dpkg-dev man-db
  srecord  # srec_cat: dotx convert is compared with it in tests and benchmarks
  # make windows: the mingw-w64 cross compiler, GoogleTest's sources for the
  # Windows tests, and wine to run them (the program is wine-stable)
  g++-mingw-w64-x86-64-posix googletest wine wine64
)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-16 libclang-rt-16-dev)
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
