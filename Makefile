# The only entry points a person needs: make run, make test, make bench.
BUILD_DIR ?= build/default
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench clean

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

clean:
	rm -rf build
