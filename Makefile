# Thin front over CMake and the scripts.  `make demo` and `make test` install
# what is missing (scripts/install-deps), build, and run.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# made by the fuzz target and by the benchmarks (bench/*), and by CI's
# second sanitized build and its clang build (.ci/run)
FUZZ_BUILD  = build-fuzz
BENCH_BUILD = build-bench
CI_BUILDS   = build-asan-arena build-clang
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
TCLSH      ?= tclsh
# Options for tests/all.tcl in the sanitizer runs, e.g. SAN_ARGS="-file threads.test"
SAN_ARGS   ?=

.PHONY: all deps build demo test install asan tsan bench fuzz clean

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
	scripts/run-sanitized $(ASAN_BUILD) $(SAN_ARGS)

# The suite (its threaded tests among it: shared documents attached and
# detached, readers and writers under the locks) against a library built
# with ThreadSanitizer, its runtime preloaded into tclsh.  Races inside
# libtcl and glibc are suppressed in scripts/tsan.supp.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DSYLV_TSAN=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	scripts/run-sanitized $(TSAN_BUILD) $(SAN_ARGS)

# Benchmarks against their peers (expat, libxml2, pugixml, Python, tcllib;
# the sylv tool against xmllint, xmlstarlet and jq).
bench:
	SYLV_BENCH_DEPS=1 scripts/install-deps
	bench/run
	bench/events
	bench/json
	bench/schema
	bench/html
	bench/xpath/run
	bench/cli
	bench/xslt/run

# libFuzzer targets (clang), each run for FUZZ_SECONDS on its seed corpus in
# fuzz/corpus/<target>; new inputs go to $(FUZZ_BUILD)/corpus/<target>.
FUZZ_SECONDS ?= 60
fuzz:
	SYLV_FUZZ_DEPS=1 scripts/install-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DSYLV_FUZZ=ON $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	for t in parse json xpath events html html5 simple; do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	    $(FUZZ_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	        $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# Every build directory the targets above and CI make.
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(CI_BUILDS)
