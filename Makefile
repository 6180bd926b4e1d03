# tabloom: `make demo` and `make test` do every set-up step on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The developer build treats warnings as errors (as CI does); a plain cmake build never does.
# `make WERROR=OFF` for a compiler that warns where ours does not.
WERROR ?= ON
# Seconds each fuzzer runs in `make fuzz`.
SECONDS ?= 20
# `make SKIP_DEPS=1 ...` on a machine without apt-get whose packages were installed by hand.
SKIP_DEPS ?=

.PHONY: all deps configure build demo test fuzz bench clean format-check

all: build

deps:
	@if [ -z "$(SKIP_DEPS)" ]; then bash scripts/install-deps.sh; fi

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DTABLOOM_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@ninja --quiet -C $(BUILD) -j $(JOBS)

# Only the program and the resource modules beside it: no tests, no benchmarks.
demo: configure
	@ninja --quiet -C $(BUILD) -j $(JOBS) tabloom
	@bash scripts/demo.sh $(BUILD)

# Every test, PostgreSQL ones included: the script starts a private server and stops it.
test: build
	@bash scripts/with-postgres.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer programs (clang) in build-fuzz, each run for SECONDS on its seeds.
fuzz: deps
	@JOBS=$(JOBS) WERROR=$(WERROR) bash scripts/fuzz.sh build-fuzz $(SECONDS)

bench: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLOOM_TESTS=OFF >/dev/null
	@ninja --quiet -C build-release -j $(JOBS)
	@bash scripts/with-postgres.sh bash bench/run.sh build-release

format-check:
	@clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) build-release build-asan build-gcc-release build-clang-release build-fuzz
