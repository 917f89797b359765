# Parvel: `make run` and `make test` are the two entry points (see README).
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
# The packages whose tests race threads on purpose run again under TSan.
TSAN_LABELS ?= base|identity

.PHONY: deps configure build test test-sanitize test-tsan bench run clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest $(CTEST_ARGS)

test-sanitize: deps
	@cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DPARVEL_SANITIZE=ON -DPARVEL_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS)
	@cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_ARGS)

test-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DPARVEL_TSAN=ON -DPARVEL_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS)
	@cd $(BUILD_TSAN) && ctest $(CTEST_ARGS) -L '$(TSAN_LABELS)'

bench: build
	@for b in $(BUILD)/bench/parvel_*_bench; do echo "== $$b"; $$b; done

run: build
	@echo "make run: ParvelService does not exist yet; the build above is all there is to run." >&2
	@exit 1

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN)
