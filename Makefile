# SPDX-License-Identifier: MIT
# The two commands: `make demo` runs the demonstration against a simulated
# board, `make test` builds and runs every test. Each target installs what it
# needs first (scripts/install-deps.sh) and builds only what it runs.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
# make install PREFIX=DIR configures the install prefix (kept for later runs).
PREFIX ?=

# The developer's build: warnings are errors, and the tests are built.
DEVELOPER = -DKESTRIM_DEVELOPER=ON -DKESTRIM_BUILD_TESTS=ON
# A fresh build/ for demo, install or build leaves the tests out, so that
# they need no test framework; one that exists keeps what it was set to.
FRESH = $(if $(wildcard build/CMakeCache.txt),,-DKESTRIM_BUILD_TESTS=OFF)

# The test of hosts apart needs root; as root the tests' packages include its.
TEST_DEPS = test $(if $(filter 0,$(shell id -u)),hosts)

# $(call configure,DIR,FLAGS): its output goes to DIR/configure.log, and is
# shown when it fails.
configure = mkdir -p $(1) && cmake -S . -B $(1) $(2) $(CMAKE_FLAGS) >$(1)/configure.log 2>&1 \
	|| { cat $(1)/configure.log >&2; echo "configure failed; its output is in $(1)/configure.log" >&2; exit 1; }

.PHONY: all build test test-hosts test-asan test-tsan demo bench fuzz soak install deb test-deb clean format

all: build

build:
	@scripts/install-deps.sh build
	@$(call configure,build,$(FRESH))
	@cmake --build build -j $(JOBS)

test:
	@scripts/install-deps.sh $(TEST_DEPS)
	@$(call configure,build,$(DEVELOPER))
	@cmake --build build -j $(JOBS)
	@ctest --test-dir build --output-on-failure --no-tests=error -j $(JOBS)

# Only the test of hosts apart (network namespaces; root), with its figures.
test-hosts:
	@scripts/install-deps.sh test hosts
	@$(call configure,build,$(DEVELOPER))
	@cmake --build build -j $(JOBS) --target kestrim-sim kestrim-server kestrim-host-app
	@scripts/test-hosts.sh build/bin

test-asan:
	@scripts/install-deps.sh $(TEST_DEPS)
	@$(call configure,build-asan,$(DEVELOPER) -DKESTRIM_SANITIZE=address)
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure --no-tests=error -j $(JOBS)

test-tsan:
	@scripts/install-deps.sh $(TEST_DEPS)
	@$(call configure,build-tsan,$(DEVELOPER) -DKESTRIM_SANITIZE=thread)
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure --no-tests=error -j $(JOBS)

demo:
	@scripts/install-deps.sh build
	@$(call configure,build,$(FRESH))
	@cmake --build build -j $(JOBS) --target kestrim-sim kestrim-iodemo
	@scripts/demo.sh build/bin

install:
	@scripts/install-deps.sh build
	@$(call configure,build,$(FRESH) $(if $(PREFIX),-DCMAKE_INSTALL_PREFIX=$(PREFIX)))
	@cmake --build build -j $(JOBS) --target kestrim-installed
	@cmake --install build

bench:
	@scripts/install-deps.sh bench
	@$(call configure,build,$(FRESH) -DKESTRIM_BUILD_BENCH=ON)
	@cmake --build build -j $(JOBS) --target kestrim-benchmarks
	@scripts/bench.sh build

fuzz:
	@scripts/install-deps.sh fuzz
	@export CC=clang CXX=clang++; $(call configure,build-fuzz,-DKESTRIM_DEVELOPER=ON -DKESTRIM_FUZZ=ON -DKESTRIM_BUILD_TESTS=OFF)
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/fuzz.sh build-fuzz/bin $${FUZZ_SECONDS:-600}

soak:
	@scripts/install-deps.sh test
	@$(call configure,build,$(FRESH))
	@cmake --build build -j $(JOBS) --target kestrim-soak kestrim-sim kestrim-server
	@scripts/soak.sh build

# The Debian packages, into build/: libkestrim21-0, libkestrim21-dev and
# kestrim-tools, checked by lintian.
deb:
	@scripts/install-deps.sh deb
	@scripts/build-deb.sh build

# Installs the packages into a scratch root and builds programs against them.
test-deb: deb
	@scripts/test-deb.sh build

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp' '*.c')

clean:
	@rm -rf build build-asan build-tsan build-fuzz
