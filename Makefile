# Thin front over CMake and the scripts.  `make demo` and `make test` install
# what is missing (scripts/install-deps), build, and run.

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
TCLSH      ?= tclsh

.PHONY: all deps build demo test install asan bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	SYLV_BUILD_DIR=$(BUILD) $(TCLSH) examples/demo.tcl

test: build
	SYLV_BUILD_DIR=$(BUILD) $(TCLSH) tests/all.tcl

install: build
	cmake --install $(BUILD)

# The suite against a library built with AddressSanitizer and
# UndefinedBehaviorSanitizer, their runtimes preloaded into tclsh.
asan: deps
	cmake -S . -B $(ASAN_BUILD) -DSYLV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	scripts/run-sanitized $(ASAN_BUILD)

# Benchmarks against their peers (expat, libxml2, pugixml, Python, tcllib).
bench:
	SYLV_BENCH_DEPS=1 scripts/install-deps
	bench/run
	bench/events
	bench/json
	@if [ -x bench/xpath/run ]; then bench/xpath/run; elif [ -x bench/xpath ]; then bench/xpath; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
