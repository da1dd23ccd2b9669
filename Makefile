# The two commands of the README:
#   make demo    build the programs and run the main job against the simulated receiver
#   make check   build (tests, sanitizer, portable clang/libc++, Release, Windows,
#                web, guest and macOS builds) and run every test, the page's in
#                Chromium and Firefox, the guest's in QEMU; then print the
#                seconds each stage took
# The developers' loop: make test (one build's unit and pseudo-terminal tests).
# Others: make build, make windows, make web, make web-demo, make guest-check,
#         make macos-check, make soak, make bench, make lighthouse,
#         make fuzz, make install, make uninstall, make package, make clean.
#
# Each target installs what it needs first (scripts/setup.sh TARGET) and keeps
# its own build folder, so that `make` and `make check` never rebuild each
# other's work.

BUILD          ?= build
CHECK_BUILD    ?= build-check
ASAN_BUILD     ?= build-asan
PORTABLE_BUILD ?= build-portable
RELEASE_BUILD  ?= build-release
WINDOWS_BUILD  ?= build-windows
BENCH_BUILD    ?= build-bench
FUZZ_BUILD     ?= build-fuzz
PACKAGE_BUILD  ?= build-package
PACKAGE_WINDOWS_BUILD ?= build-package-windows
WEB_BUILD      ?= build-web
GUEST_BUILD    ?= build-guest
MACOS_BUILD    ?= build-macos
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
GENERATOR  := -G Ninja
# Warnings are errors in make check (and CI), not in a user's build.
WERROR     ?= OFF
# Tests are on in the builds that make check runs.
TESTS      := -DQUERN_TESTS=ON

.PHONY: all setup setup-check test build build-check build-asan build-portable build-release build-bench windows \
        web web-check web-demo bench-web lighthouse guest-check guest-browser-check bench-guest-browser macos-check check demo soak bench fuzz install \
        uninstall package clean

all: build

setup:
	@scripts/setup.sh build

setup-check:
	@scripts/setup.sh check

# The programs alone, as a packager builds them: no test or benchmark library
# (also in a build folder that an older checkout configured with tests).
$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: setup $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DQUERN_TESTS=OFF -DQUERN_BENCH=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The programs and every test.
build-check: setup-check
	cmake -S . -B $(CHECK_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TESTS) -DQUERN_WERROR=$(WERROR)
	cmake --build $(CHECK_BUILD) -j $(JOBS)

build-asan: setup-check
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQUERN_SANITIZE=ON $(TESTS) -DQUERN_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# macOS's toolchain as Debian has it (clang 16 with libc++, GoogleTest built
# from source for it) and the portable serial layer that macOS and the BSDs
# run (select(), plain termios), here on Linux's pseudo-terminals.
build-portable: setup-check
	cmake -S . -B $(PORTABLE_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
	  -DQUERN_PORTABLE_SERIAL=ON -DQUERN_GTEST_FROM_SOURCE=ON $(TESTS) \
	  -DQUERN_WERROR=$(WERROR)
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)

# A packager's build: GCC at -O3, tests included.
build-release: setup-check
	cmake -S . -B $(RELEASE_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release $(TESTS) -DQUERN_WERROR=$(WERROR)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# quern.exe and dotx.exe, cross-compiled with mingw-w64 and linked statically;
# their tests run under wine (in a prefix inside $(WINDOWS_BUILD)), then the
# Linux tests build's wine tests run quern.exe against quern-sim and compare
# it with the Linux quern. A unit test that fails under wine runs once more:
# once, in a clean run, one failed in 0.01 s having printed nothing (wine
# apparently did not start it; not seen again in 1 100 runs). A fault fails
# twice, and the tests shared with the native builds run there once.
windows: build-check
	cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERN_GTEST_FROM_SOURCE=ON $(TESTS) -DQUERN_WERROR=$(WERROR)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	scripts/wine_run.sh $(WINDOWS_BUILD)/wineprefix
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2
	cmake -S . -B $(CHECK_BUILD) -DQUERN_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD))
	ctest --test-dir $(CHECK_BUILD) --output-on-failure -L wine

# quern in the browser: quern.wasm and sim.wasm (clang 16 for wasm32-wasi)
# and the page, a static site in $(WEB_BUILD)/site/.
web:
	@scripts/setup.sh web
	JOBS=$(JOBS) WERROR=$(WERROR) scripts/web.sh $(WEB_BUILD)

# The page in Chromium and Firefox (tests/web/), against its simulated
# receiver, a stand-in for Web Serial and Firefox's test ports, compared with
# the programs of $(CHECK_BUILD); a write in a background tab runs in
# browsers with windows on an Xvfb display of their own.
web-check: web build-check
	QUERN_WEB_BUILD=$(WEB_BUILD) QUERN_BUILD=$(CHECK_BUILD) node --test --test-concurrency=1 tests/web/

# Serves the site on http://localhost:8080/ (Control-C stops it).
web-demo: web
	scripts/web_serve.py $(WEB_BUILD)/site 8080

# quern for macOS, cross-compiled here with zig (npm package pinned in
# cmake/zig/package-lock.json): the programs for arm64 and x86_64 and the
# tests for arm64, built but not run (scripts/macos.sh, in $(MACOS_BUILD)),
# warnings as errors: compiling cleanly is all that it checks.
macos-check: WERROR = ON
macos-check:
	@scripts/setup.sh macos
	JOBS=$(JOBS) WERROR=$(WERROR) scripts/macos.sh $(MACOS_BUILD)

# The page's benchmark in Chromium and Firefox (bench/web_bench.mjs); make
# bench runs it too.
bench-web: web build-bench
	QUERN_WEB_BUILD=$(WEB_BUILD) QUERN_BUILD=$(BENCH_BUILD) node bench/web_bench.mjs

# Lighthouse's four scores of the users' site (performance, accessibility,
# best practices, SEO), mobile and desktop, in Debian's Chromium headless
# (bench/lighthouse.mjs; Lighthouse pinned in bench/lighthouse/package-lock.json,
# installed into $(WEB_BUILD)/lighthouse/). Not part of make check.
lighthouse: web
	@scripts/setup.sh lighthouse
	node bench/lighthouse.mjs $(WEB_BUILD)

# quern in a QEMU guest through Linux's real serial drivers (tests/guest/):
# the programs linked statically in $(GUEST_BUILD), Debian's kernel and busybox
# downloaded once into $(GUEST_BUILD)/guest-image/debs, one boot for the suite.
guest-check:
	@scripts/setup.sh guest
	cmake -S . -B $(GUEST_BUILD) $(GENERATOR) -C cmake/guest-static.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERN_WERROR=$(WERROR)
	cmake --build $(GUEST_BUILD) -j $(JOBS) --target guest_tests
	$(GUEST_BUILD)/tests/guest/guest_tests

# The page through Chromium's real Web Serial in a QEMU guest, on QEMU's FTDI
# adapter and 16550 (tests/guest/browser/): a Debian root made from Debian's
# packages in $(GUEST_BUILD)/guest-browser and kept there while its package
# list is unchanged, the site of $(WEB_BUILD), quern of $(CHECK_BUILD) on a
# host pty for the references.
guest-browser-check: web build-check
	@scripts/setup.sh guest
	QUERN_WEB_BUILD=$(WEB_BUILD) QUERN_BUILD=$(CHECK_BUILD) QUERN_GUEST_BROWSER=$(GUEST_BUILD)/guest-browser \
	  node --test --test-concurrency=1 tests/guest/browser/

# A paced save through the page in the browser guest beside quern's own
# through ftdi_sio in the same guest (bench/guest_browser_bench.mjs).
bench-guest-browser: web build-check
	@scripts/setup.sh guest
	cmake -S . -B $(GUEST_BUILD) $(GENERATOR) -C cmake/guest-static.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERN_WERROR=$(WERROR)
	cmake --build $(GUEST_BUILD) -j $(JOBS) --target quern
	QUERN_WEB_BUILD=$(WEB_BUILD) QUERN_BUILD=$(CHECK_BUILD) QUERN_GUEST_BUILD=$(GUEST_BUILD) \
	  QUERN_GUEST_BROWSER=$(GUEST_BUILD)/guest-browser node bench/guest_browser_bench.mjs

# Unit tests run in parallel; tests on pseudo-terminals and against the
# simulator in real time run one at a time, so that a loaded machine does not
# stretch their one-second read times. The Release build runs its unit tests,
# the page runs in Chromium and Firefox (web-check), quern in a QEMU guest
# through Linux's real serial drivers (guest-check), and the macOS build is
# compiled and linked (macos-check). Each stage is timed (scripts/timed.sh):
# the stages run in order, the first that fails ends make check, and the
# seconds of each are printed at the end (or up to the failing one).
CHECK_STAGES := build-check build-asan build-portable build-release windows web-check guest-check guest-browser-check macos-check
CHECK_TIMES  := $(CHECK_BUILD)/check_times.tsv
TIMED        := scripts/timed.sh $(CHECK_TIMES)

check: WERROR = ON
check:
	@mkdir -p $(CHECK_BUILD) && : > $(CHECK_TIMES)
	@for stage in $(CHECK_STAGES); do \
	  $(TIMED) "make $$stage" $(MAKE) --no-print-directory $$stage WERROR=ON || exit 1; \
	done
	$(TIMED) "ctest $(CHECK_BUILD) unit" ctest --test-dir $(CHECK_BUILD) --output-on-failure -j $(JOBS) -LE 'soak|pty|faults|wine'
	$(TIMED) "ctest $(CHECK_BUILD) pty, faults" ctest --test-dir $(CHECK_BUILD) --output-on-failure -L 'pty|faults' -LE soak
	$(TIMED) "ctest $(ASAN_BUILD) unit" ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE 'soak|pty|faults|wine'
	$(TIMED) "ctest $(ASAN_BUILD) pty, faults" ctest --test-dir $(ASAN_BUILD) --output-on-failure -L 'pty|faults' -LE soak
	$(TIMED) "ctest $(PORTABLE_BUILD) unit" ctest --test-dir $(PORTABLE_BUILD) --output-on-failure -j $(JOBS) -LE 'soak|pty|faults|wine'
	$(TIMED) "ctest $(PORTABLE_BUILD) pty, faults" ctest --test-dir $(PORTABLE_BUILD) --output-on-failure -L 'pty|faults' -LE soak
	$(TIMED) "ctest $(RELEASE_BUILD) unit" ctest --test-dir $(RELEASE_BUILD) --output-on-failure -j $(JOBS) -L unit
	@scripts/timed.sh --report $(CHECK_TIMES)

# The developers' loop, about half a minute on a warm build: build-check
# (warnings as errors, as make check builds it, so the two share the build),
# its unit tests in parallel, then its pseudo-terminal tests one at a time.
# The fault-injection suite, the other builds and the wine, browser and guest
# tests are make check's.
test: WERROR = ON
test: build-check
	ctest --test-dir $(CHECK_BUILD) --output-on-failure -j $(JOBS) -LE 'soak|pty|faults|wine'
	ctest --test-dir $(CHECK_BUILD) --output-on-failure -L pty -LE soak

demo: build
	scripts/demo.sh $(BUILD)

soak: build-check
	ctest --test-dir $(CHECK_BUILD) --output-on-failure -L soak

build-bench:
	@scripts/setup.sh bench
	cmake -S . -B $(BENCH_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERN_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: build-bench
	scripts/bench.sh $(BENCH_BUILD)
	$(MAKE) bench-web

# clang 16 reports an older __cpp_concepts than libstdc++ 12's <expected> asks
# for, although it implements what <expected> uses.
FUZZ_CXXFLAGS := -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L

# make fuzz FUZZ_SECONDS=600: how long each target runs; FUZZ_TIMEOUT (seconds
# per input), FUZZ_PARALLEL (targets at once) and FUZZ_TARGETS are read by
# scripts/fuzz.sh. Each target starts from its seeds in tests/fuzz/corpus/.
FUZZ_SECONDS ?= 60

fuzz:
	@scripts/setup.sh fuzz
	CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERN_FUZZ=ON "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

install: build
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then \
	  xargs -d '\n' rm -f -- < $(BUILD)/install_manifest.txt; \
	  echo "removed the files listed in $(BUILD)/install_manifest.txt"; \
	else echo "nothing to uninstall: $(BUILD)/install_manifest.txt not found"; fi

# What users download, into dist/: the .deb, the Windows zip, the web zip
# (the site of make web), the source tarball and SHA256SUMS; every program is
# built here (scripts/package.sh).
package: web
	PACKAGE_BUILD=$(PACKAGE_BUILD) WINDOWS_BUILD=$(PACKAGE_WINDOWS_BUILD) WEB_BUILD=$(WEB_BUILD) JOBS=$(JOBS) scripts/package.sh

# make package twice from clean clones of HEAD (other folders, user, umask,
# time zone and time), the downloads compared byte for byte and their SHA-256
# printed (scripts/repro_check.sh; docs/reproducible-downloads.md). About
# 90 s with JOBS=4 here (each build compiles everything and runs npm ci);
# not part of make check.
.PHONY: repro-check
repro-check:
	JOBS=$(JOBS) scripts/repro_check.sh

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) $(ASAN_BUILD) $(PORTABLE_BUILD) $(RELEASE_BUILD) $(WINDOWS_BUILD) \
	  $(BENCH_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD) $(PACKAGE_WINDOWS_BUILD) $(WEB_BUILD) $(GUEST_BUILD) \
	  $(MACOS_BUILD) dist
