# The two commands a newcomer needs: `make run` and `make test`. Both set up
# the machine first (scripts/setup is idempotent and quick when done).
BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
# The concurrency tests alone, under ThreadSanitizer.
TSAN_BUILD_DIR ?= build-tsan
# The demo runs an optimised build without sanitizers.
RUN_BUILD_DIR ?= build-release
FUZZ_SECONDS ?= 10
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup build build-fuzz build-tsan test unit fuzz e2e bench bench-load run soak clean

setup:
	@scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DGATEWAY_SANITIZE=ON $(CMAKE_FLAGS)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

$(FUZZ_BUILD_DIR)/build.ninja:
	CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DGATEWAY_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

build-fuzz: setup $(FUZZ_BUILD_DIR)/build.ninja
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

$(TSAN_BUILD_DIR)/build.ninja:
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DGATEWAY_TSAN=ON $(CMAKE_FLAGS)

build-tsan: setup $(TSAN_BUILD_DIR)/build.ninja
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)

# Runs each libFuzzer target for FUZZ_SECONDS from its seed corpus; a crash
# or leak fails the run.
fuzz: build-fuzz
	@scripts/run-fuzzers $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

e2e: build
	@scripts/run-e2e $(BUILD_DIR)

# Everything: unit tests, the concurrency tests under ThreadSanitizer, fuzz
# targets, process and end-to-end tests. The output ends with each runner's
# summary line.
test: build build-fuzz build-tsan
	@scripts/run-tests $(BUILD_DIR) $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(TSAN_BUILD_DIR)

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@python3 bench/pipeline/pii_re_compare.py build-bench/bench/pipeline/bench_pii

# The load harness through a real Envoy (bench/load): no ext_proc, the Go
# and C++ null processors, and the gateway, in one run on loopback. Bounded
# in time (a few minutes by default); BENCH_LOAD_ARGS passes knobs to
# bench/load/run.py (--duration, --hold-streams 10000, ...). Optimised with
# debug info, so a profiler can read the same binaries.
BENCH_LOAD_DIR ?= build-bench-load
BENCH_LOAD_BUILD_TYPE ?= RelWithDebInfo
BENCH_LOAD_ARGS ?=
GO ?= go
bench-load: setup
	cmake -S . -B $(BENCH_LOAD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BENCH_LOAD_BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BENCH_LOAD_DIR) -j $(JOBS) --target ostrel-inference-gateway nullproc
	cd bench/load/loadgen && $(GO) build -o $(abspath $(BENCH_LOAD_DIR))/bench-load/loadgen .
	cd bench/nullproc/go && $(GO) build -o $(abspath $(BENCH_LOAD_DIR))/bench-load/nullproc-go .
	.venv/bin/python bench/load/run.py --build $(BENCH_LOAD_DIR) $(BENCH_LOAD_ARGS)

# The whole gateway at work: the gateway (which runs Envoy with
# deploy/envoy-demo.yaml), mock OpenAI and Gemini providers, and Prometheus
# scraping the gateway's admin endpoint. Prints what to try; Ctrl-C stops
# everything it started.
run: setup
	cmake -S . -B $(RUN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(RUN_BUILD_DIR) -j $(JOBS) --target ostrel-inference-gateway
	@scripts/run-demo $(RUN_BUILD_DIR)

# Ten minutes of mixed traffic (both providers, whole and streamed, personal
# data, refusals, clients leaving) through the gateway and its Envoy, with
# the gateway's memory and open descriptors sampled every 10 s; fails when
# they still grow after the warm-up. SOAK_ARGS passes knobs to
# tests/e2e/fault_soak.py (--duration, --clients, ...).
SOAK_ARGS ?=
soak: setup
	cmake -S . -B $(RUN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(RUN_BUILD_DIR) -j $(JOBS) --target ostrel-inference-gateway
	@scripts/soak $(RUN_BUILD_DIR) $(SOAK_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR) $(TSAN_BUILD_DIR) $(RUN_BUILD_DIR) build-bench $(BENCH_LOAD_DIR)
