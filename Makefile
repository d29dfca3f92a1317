# The two commands a newcomer needs: `make run` and `make test`. Both set up
# the machine first (scripts/setup is idempotent and quick when done).
BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 10
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup build test unit fuzz e2e bench run clean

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

# Builds every libFuzzer target and runs each for FUZZ_SECONDS from its seed
# corpus; a crash or leak fails the run.
fuzz: setup $(FUZZ_BUILD_DIR)/build.ninja
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@scripts/run-fuzzers $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

e2e: build
	@scripts/run-e2e $(BUILD_DIR)

test: build fuzz e2e unit

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

run: build
	@scripts/run-demo $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR) build-bench
