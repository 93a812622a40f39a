# SPDX-License-Identifier: MIT
# The two commands: `make demo` runs the demonstration against a simulated
# board, `make test` builds and runs every test.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all deps build test test-asan test-tsan demo bench fuzz soak install clean format

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

test: build
	@ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan: deps
	@cmake -S . -B build-asan -DKESTRIM_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-tsan: deps
	@cmake -S . -B build-tsan -DKESTRIM_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh build/bin

bench: build
	@scripts/bench.sh build

fuzz:
	@scripts/install-deps.sh --fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKESTRIM_FUZZ=ON -DKESTRIM_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/fuzz.sh build-fuzz/bin $${FUZZ_SECONDS:-600}

soak: build
	@scripts/soak.sh build

install: build
	@cmake --install build

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp' '*.c')

clean:
	@rm -rf build build-asan build-tsan build-fuzz
