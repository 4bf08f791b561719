# Thin wrapper over CMake. `make check` is the test command, `make demo` the demonstration.
# `make` builds the program alone in $(BUILD) (build/), with the lab that CMAKE_FLAGS names;
# the tests, the demo, the benchmarks and the packages each build in a tree of their own, so
# that no test setting (the test CA, a test package) ever reaches build/viduvorori.
SHELL := /bin/bash
BUILD ?= build
CHECK_BUILD ?= build-check
JOBS ?= $(shell nproc)
# ctest's slots in the checks: twice the cores. A test that computes takes two of them
# (VIDUVORORI_TEST_WEIGHT), a whole-program test one, since it mostly waits on the program.
TEST_SLOTS := $(shell echo $$((2 * $(JOBS))))
CMAKE_FLAGS ?=

# What `make` needs: the compiler, CMake, the program's libraries and the manual page's maker.
DEB_PACKAGES := build-essential cmake pkg-config \
  libcli11-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev \
  libgtk-3-dev libayatana-appindicator3-dev help2man
# What the tests and the demo add: GoogleTest, the lab-service simulator's HTTP library, the
# test PKI, a private desktop (X server, tray host, session bus, screenshots), PDF tools, the
# package's making and checks, and Python for the whole-program tests.
TEST_PACKAGES := libgtest-dev libgmock-dev libcpp-httplib-dev \
  xvfb trayer xdotool x11-utils dbus dbus-x11 imagemagick \
  openssl curl poppler-utils python3 lintian desktop-file-utils file
# What the benchmarks add to the tests', the fuzzing to the program's, the layout check alone.
BENCH_PACKAGES := libbenchmark-dev hyperfine time inotify-tools
FUZZ_PACKAGES := clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
FORMAT_PACKAGES := git clang-format
# What `make deb` adds: cpack's DEB generator reads the installed files' types with file(1).
PACKAGE_PACKAGES := file

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: all deps deps-test deps-bench deps-fuzz configure check check-format check-sanitize check-tsan \
  demo bench fuzz clean deb

# Installs those of the Debian packages $(1) that are missing (through sudo when not root).
define install_packages
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	else \
	  echo "All $(words $(1)) packages are installed."; \
	fi
endef

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	$(call install_packages,$(DEB_PACKAGES))

deps-test: deps
	$(call install_packages,$(TEST_PACKAGES))

deps-bench: deps-test
	$(call install_packages,$(BENCH_PACKAGES))

deps-fuzz: deps
	$(call install_packages,$(FUZZ_PACKAGES))

# The program alone, without the tests. A $(BUILD) that an earlier `make check` configured
# (it compiled in that tree's own test CA, test-pki/ca.pem, and made test packages) is
# configured as the program's again: its CA bundle is the one CMAKE_FLAGS names, else none.
STALE_TEST_CA = $(shell grep -qE '^LAB_CA_BUNDLE:[A-Z]*=$(abspath $(BUILD))/test-pki/ca.pem$$' \
  $(BUILD)/CMakeCache.txt 2>/dev/null && echo yes)
configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVIDUVORORI_TESTS=OFF \
	  $(if $(STALE_TEST_CA),-DLAB_CA_BUNDLE= -DVIDUVORORI_TEST_PACKAGE=OFF) $(CMAKE_FLAGS)

# The tests build a test package of their own tree, with the test CA as its lab CA bundle.
CHECK_CONFIGURE = cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Release -DVIDUVORORI_WERROR=ON \
  -DVIDUVORORI_TEST_PACKAGE=ON -DLAB_CA_BUNDLE=$(abspath $(CHECK_BUILD))/test-pki/ca.pem \
  -DVIDUVORORI_TEST_WEIGHT=2 $(CMAKE_FLAGS)
check: deps-test
	$(CHECK_CONFIGURE)
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	cd $(CHECK_BUILD) && ctest --output-on-failure -j $(TEST_SLOTS) --timeout 600

# The C++ sources as the repository's .clang-format lays them out (clang-format -i fixes them).
check-format:
	$(call install_packages,$(FORMAT_PACKAGES))
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

# The whole Linux suite built with AddressSanitizer and UndefinedBehaviorSanitizer, leak
# detection on; every report fails its test. The suppressions name only libraries of the
# desktop, never our own code.
SANITIZER_DIR := $(abspath tools/sanitizers)
# Light optimisation and line tables: reports name file and line, and the build stays quick.
SANITIZER_CXXFLAGS := -O1 -g1
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(SANITIZER_DIR)/lsan.supp:print_suppressions=0
check-sanitize: deps-test
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$(SANITIZER_CXXFLAGS)" \
	  -DVIDUVORORI_WERROR=ON \
	  -DVIDUVORORI_SANITIZE=address,undefined -DVIDUVORORI_HARDENING=OFF \
	  -DVIDUVORORI_E2E_LAB_PORT=47463 -DVIDUVORORI_TEST_WEIGHT=2 $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	@# The package of a sanitizer build is nobody's: its test is left out.
	cd build-sanitize && $(SANITIZE_ENV) ctest --output-on-failure -j $(TEST_SLOTS) --timeout 600 \
	  -E '^package_'


# The code that runs on several threads under ThreadSanitizer: the channels and select, the
# thread helpers, the watcher, the monitoring loop, the tray and its action thread, the failure
# notifier, the whole program while it monitors. GLib and the libraries GTK loads are not built
# for ThreadSanitizer, so their reports are suppressed by library.
TSAN_TARGETS := support_test watch_test desktop_test app_test viduvorori_e2e labsim arg_recorder
TSAN_TESTS := ^(ChannelTest|SelectTest|StoppableThreadTest|ThreadStartTest|PollingThreadTest|DirWatcher|MonitoringLoopTest|MonitoringWithWatcher|StopSignals|Tray|ActionThreadTest|FailureNotifierTest|e2e_test_monitor|e2e_test_exactly_once)
TSAN_ENV := TSAN_OPTIONS=suppressions=$(SANITIZER_DIR)/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0
check-tsan: deps-test
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$(SANITIZER_CXXFLAGS)" \
	  -DVIDUVORORI_WERROR=ON \
	  -DVIDUVORORI_SANITIZE=thread -DVIDUVORORI_HARDENING=OFF \
	  -DVIDUVORORI_E2E_LAB_PORT=47473 -DVIDUVORORI_TEST_WEIGHT=2 $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(TEST_SLOTS) --timeout 600 \
	  -R '$(TSAN_TESTS)'

# The Debian package $(DEB_BUILD)/viduvorori_<version>_amd64.deb, from a build tree of its own.
# A practice's package names its lab (and, if needed, the CA bundle that lab's certificate needs):
#   make deb CMAKE_FLAGS="-DLAB_BASE_URL=https://lab.example.org/v1"
# TEST_PACKAGE=ON allows the placeholder address (a test package).
DEB_BUILD ?= build-deb
TEST_PACKAGE ?= OFF
deb: deps
	$(call install_packages,$(PACKAGE_PACKAGES))
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DVIDUVORORI_TESTS=OFF \
	  -DVIDUVORORI_TEST_PACKAGE=$(TEST_PACKAGE) $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB

demo: deps-test
	bash tools/demo/run_demo.sh

# Benchmarks: build with -DVIDUVORORI_BENCH=ON, then run every bench_* binary and script.
bench: deps-bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVIDUVORORI_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	cmake --build build-bench --target run_benchmarks

# Fuzzing: every target runs FUZZ_SECONDS on its corpus (fuzz/corpus/NAME, kept in git:
# the seeds and every input that once crashed).
FUZZ_SECONDS ?= 60
fuzz: deps-fuzz
	cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	@for t in build-fuzz/*_fuzz; do \
	  name=$$(basename $$t); mkdir -p build-fuzz/corpus/$$name fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

clean:
	rm -rf $(BUILD) build-*

# ---------------------------------------------------------------------------------------
# Windows: cross build with mingw-w64, tests under Wine.
WINDOWS_BUILD ?= build-windows
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix wine wine64 googletest \
  cmake make libfmt-dev libcli11-dev nlohmann-json3-dev \
  xvfb trayer xdotool x11-utils imagemagick wixl msitools
# Wine for the tests: a fresh prefix in the build tree, no debug chatter, no Mono/Gecko
# installers and no menu entries, and no proxy (Wine's WinHTTP takes http_proxy, ignores
# no_proxy).
WINE_ENV := env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy \
  -u ALL_PROXY -u no_proxy -u NO_PROXY \
  WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wineprefix WINEDEBUG=-all WINEARCH=win64 \
  WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d"

.PHONY: deps-windows windows check-windows host-labsim windows-zip windows-msi

deps-windows:
	$(call install_packages,$(WINDOWS_PACKAGES))

# WINDOWS_HOST_LABSIM: the host's labsim for the lab client tests under Wine (the simulator
# cannot be built for Windows); check-windows sets it, a plain `make windows` keeps the cache's.
windows: deps-windows
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DVIDUVORORI_WERROR=ON -DVIDUVORORI_TEST_PACKAGE=$(TEST_PACKAGE) \
	  $(if $(WINDOWS_HOST_LABSIM),-DVIDUVORORI_HOST_LABSIM=$(WINDOWS_HOST_LABSIM)) $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The host's simulator is the test tree's (built by `make check` already, if it ran).
host-labsim: deps-test
	$(if $(wildcard $(CHECK_BUILD)/CMakeCache.txt),,$(CHECK_CONFIGURE))
	cmake --build $(CHECK_BUILD) -j $(JOBS) --target labsim

# wineserver -p keeps one server for the whole run, and the warm-up call lets Wine's
# background services start before ctest: otherwise every test waits for them, since they
# hold ctest's output pipe. The first wine call of a session is never piped. A new prefix's
# registry is on disk only once its server ends (or half a minute later): the server is ended
# once after the prefix is made, so that the tests that copy the prefix (tray, whole program)
# get all of it.
check-windows: WINDOWS_HOST_LABSIM = $(abspath $(CHECK_BUILD))/tools/labsim/labsim
check-windows: TEST_PACKAGE = ON
check-windows: host-labsim windows
	-$(WINE_ENV) wineserver -k 2>/dev/null
	rm -rf $(WINDOWS_BUILD)/wineprefix
	mkdir -p $(WINDOWS_BUILD)/wineprefix
	$(WINE_ENV) wineserver -p
	$(WINE_ENV) wine cmd /c exit >/dev/null 2>&1
	$(WINE_ENV) wineserver -k; $(WINE_ENV) wineserver -w
	$(WINE_ENV) wineserver -p
	$(WINE_ENV) wine cmd /c exit >/dev/null 2>&1
	cd $(WINDOWS_BUILD) && $(WINE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600; \
	  status=$$?; $(WINE_ENV) wineserver -k; exit $$status

# The release zip: $(WINDOWS_BUILD)/viduvorori-<version>-win64.zip (viduvorori.exe, sample.env,
# README-windows.txt), and the per-user installer $(WINDOWS_BUILD)/viduvorori-<version>-win64.msi.
# Both need the lab's address (CMAKE_FLAGS=-DLAB_BASE_URL=...) or TEST_PACKAGE=ON.
windows-zip: windows
	cd $(WINDOWS_BUILD) && cpack -G ZIP

windows-msi: windows
	cd $(WINDOWS_BUILD) && cpack -G External
