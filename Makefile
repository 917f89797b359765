# Parvel: `make run` and `make test` are the two entry points (see README).
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
# Labels that make test and make test-sanitize leave out (ctest -LE): .ci/run,
# as root, leaves the tests that check owners or refuse root to its
# unprivileged phases.
TEST_EXCLUDE ?=
# The labels make test runs (ctest -L; all when empty), and whether its build
# has the unit tests' programs: CI's plain phase builds none and runs only
# the long tests (UNIT_TESTS=OFF TEST_LABELS=_long), as the sanitizer build
# runs all but the plain ones (PLAIN_LABELS).
TEST_LABELS ?=
UNIT_TESTS ?= ON
# What make build (and make test) builds: everything when empty; CI's plain
# phase builds parvel_ci_plain, its tests' programs and the benchmarks.
BUILD_TARGET ?=
TSAN_LABELS ?= -tsan$$
# Tests that run from the plain build only, which the sanitizer phases leave
# out: the long end-to-end tests (labels holding "_long"), which check the
# processes' behaviour over many seconds that the sanitizers add nothing to,
# and those bound to timings the sanitizers cannot keep or slowed by them to
# minutes ("_plain").
PLAIN_LABELS ?= _long|_plain
# The sanitizers' programs run several times slower: the end-to-end tests'
# deadlines stretch by this factor there (never their pauses).
SANITIZER_TIME_SCALE ?= 3
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  PARVEL_TEST_TIME_SCALE=$(SANITIZER_TIME_SCALE)

# make fuzz: every fuzz target for FUZZ_SECONDS each; TARGET=name for one.
FUZZ_SECONDS ?= 60
TARGET ?=

.PHONY: deps configure build test test-sanitize test-sanitize-unprivileged test-tsan bench fuzz run \
  clean

deps:
	@scripts/install-deps $(BUILD)

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPARVEL_UNIT_TESTS=$(UNIT_TESTS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) $(if $(BUILD_TARGET),--target $(BUILD_TARGET))

test: build
	@scripts/reserve-receiver-ports
	@cd $(BUILD) && ctest $(CTEST_ARGS) $(if $(TEST_LABELS),-L '$(TEST_LABELS)') \
	  $(if $(TEST_EXCLUDE),-LE '$(TEST_EXCLUDE)')

test-sanitize:
	@scripts/install-deps $(BUILD_SAN)
	@cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DPARVEL_SANITIZE=ON -DPARVEL_BENCH=OFF \
	  -DPARVEL_UNIT_TESTS=ON >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS)
	@scripts/reserve-receiver-ports
	@cd $(BUILD_SAN) && $(SANITIZER_ENV) ctest $(CTEST_ARGS) \
	  -LE '$(PLAIN_LABELS)$(if $(TEST_EXCLUDE),|$(TEST_EXCLUDE))'

# As root, after make test-sanitize: the sanitizer build's tests that check
# owners or refuse root, the service's end-to-end tests among them, as the
# unprivileged user (scripts/ctest-unprivileged).
test-sanitize-unprivileged:
	@$(SANITIZER_ENV) scripts/ctest-unprivileged $(BUILD_SAN) $(CTEST_ARGS) -L unprivileged \
	  -LE '$(PLAIN_LABELS)'

test-tsan:
	@scripts/install-deps $(BUILD_TSAN)
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DPARVEL_TSAN=ON -DPARVEL_BENCH=OFF \
	  -DPARVEL_UNIT_TESTS=ON >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target parvel_tsan_tests
	@scripts/reserve-receiver-ports
	@cd $(BUILD_TSAN) && PARVEL_TEST_TIME_SCALE=$(SANITIZER_TIME_SCALE) ctest $(CTEST_ARGS) -L '$(TSAN_LABELS)' \
	  -LE '$(PLAIN_LABELS)'

fuzz: deps
	@cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARVEL_FUZZ=ON -DPARVEL_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(if $(TARGET),parvel_fuzz_$(TARGET),parvel_fuzzers)
	@fuzz/run-afl $(BUILD_FUZZ) $(FUZZ_SECONDS) $(TARGET)

bench: build
	@for b in $(BUILD)/bench/parvel_*_bench; do echo "== $$b"; $$b; done

# The staged, signed app folder from the build, run in the foreground with a
# state folder of its own (HOME below the build folder); Ctrl-C stops it.
RUN_HOME ?= $(BUILD)/run-home
STAGED_SERVICE = stage/Parvel Desktop APP.app/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService

run: build
	@mkdir -p $(RUN_HOME) && chmod 700 $(RUN_HOME)
	@echo "make run: ParvelService from $(BUILD)/stage, state in $(RUN_HOME); Ctrl-C stops it." >&2
	@trap "" INT; status=0; env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_RUNTIME_DIR \
	  HOME="$$(cd $(RUN_HOME) && pwd)" "$$(cd $(BUILD) && pwd)/$(STAGED_SERVICE)" || status=$$?; \
	  echo "make run: ParvelService exited with status $$status" >&2; exit $$status

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ)
