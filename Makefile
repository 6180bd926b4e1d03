# tabloom: `make demo` and `make test` do every set-up step on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo test memcheck bench clean format-check

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@ninja --quiet -C $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# Every test, PostgreSQL ones included: the script starts a private server and stops it.
test: build
	@bash scripts/with-postgres.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every run of tabloom and of blat in the suite under valgrind memcheck, in build-memcheck.
memcheck: deps
	@JOBS=$(JOBS) bash scripts/memcheck.sh build-memcheck

bench: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLOOM_TESTS=OFF >/dev/null
	@ninja --quiet -C build-release -j $(JOBS)
	@bash scripts/with-postgres.sh bash bench/run.sh build-release

format-check:
	@clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) build-release build-asan build-memcheck
