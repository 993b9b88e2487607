# The only entry points a person needs: make run, make test, make bench.
BUILD_DIR ?= build/default
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench fuzz clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

# $(call timed_build,[cmake --build arguments]): builds and prints the wall time it took.
define timed_build
	@start=$$(date +%s); \
	cmake --build $(BUILD_DIR) -j $(JOBS) $(1) || exit 1; \
	echo "build: $$(( $$(date +%s) - start )) s wall time"
endef

build: configure
	$(call timed_build)

# Only the program and what it links, not the test suites and benchmarks.
run: configure
	$(call timed_build,--target orvik)
	@bash scripts/run.sh $(BUILD_DIR)/desktop/orvik

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

bench: build
	@bash bench/run.sh $(BUILD_DIR)

# The fuzz targets (tests/fuzz), built with clang, libFuzzer, ASan and UBSan in a folder of their
# own, then each run for FUZZ_SECONDS of processor time; FUZZ_TARGETS picks some, FUZZ_PARALLEL runs several at once.
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_PARALLEL ?= 1

fuzz:
	@bash scripts/deps.sh fuzz
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DORVIK_FUZZ=ON \
	  -DORVIK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@bash tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

clean:
	rm -rf build
