# tabloom: `make demo` and `make test` do every set-up step on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make install: where to, the web server's user and the lock folder made for it.
PREFIX ?= /usr/local
WEB_USER ?= www-data
LOCK_DIR ?= /var/lib/tabloom/locks
INSTALL_BUILD ?= build-install

# The developer build treats warnings as errors (as CI does); a plain cmake build never does.
# `make WERROR=OFF` for a compiler that warns where ours does not.
WERROR ?= ON
# Seconds each fuzzer runs in `make fuzz`.
SECONDS ?= 20
# `make SKIP_DEPS=1 ...` on a machine without apt-get whose packages were installed by hand.
SKIP_DEPS ?=
# Installs the packages a target needs (`$(call install_deps,build)`), unless SKIP_DEPS is set.
install_deps = if [ -z "$(SKIP_DEPS)" ]; then bash scripts/install-deps.sh $(1); fi

.PHONY: all deps configure build demo demo-fastcgi demo-batch demo-build test memcheck fuzz bench bench-all bench-build \
	install package-test clean format-check

all: build

deps:
	@$(call install_deps)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DTABLOOM_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@ninja --quiet -C $(BUILD) -j $(JOBS)

# The demo needs only the program with its resource modules and the mailer, which it brings.
demo-build: configure
	@ninja --quiet -C $(BUILD) -j $(JOBS) tabloom

# Serves the example shop on 127.0.0.1:8080 (DEMO_PORT) until Ctrl-C; without a terminal (or
# with CI=true) requests every page once and stops.
demo: demo-build
	@bash scripts/demo.sh $(BUILD)

# The same shop, its pages served by four tabloom FastCGI workers behind Apache's
# mod_proxy_fcgi instead of a CGI process per request.
demo-fastcgi: demo-build
	@bash scripts/demo.sh --fastcgi $(BUILD)

# Renders the example shop's product list in batch mode, to $(BUILD)/demo-batch/products.html.
demo-batch: demo-build
	@bash scripts/demo.sh --batch $(BUILD)

# Every test, PostgreSQL ones included: the script starts a private server and stops it.
test: build
	@bash scripts/with-postgres.sh bash scripts/with-mariadb.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every run of tabloom and of blat in the suite under valgrind memcheck, in build-memcheck.
memcheck: deps
	@JOBS=$(JOBS) bash scripts/memcheck.sh build-memcheck

# The libFuzzer programs (clang) in build-fuzz, each run for SECONDS on its seeds.
fuzz: deps
	@JOBS=$(JOBS) WERROR=$(WERROR) bash scripts/fuzz.sh build-fuzz $(SECONDS)

# Two tables: a CGI request for a page of 10, 1,000 and 100,000 rows, tabloom beside a minimal C
# program and php-cgi (ODBC, PDO SQLite), direct and through Apache; then the same page through
# one Apache at 8 clients, tabloom's FastCGI workers beside CGI, the C program and PHP-FPM.
# Several minutes; BENCH_QUICK=1 for a rough first table in about a minute.
bench: bench-build
	@bash scripts/with-postgres.sh bash scripts/with-mariadb.sh bash bench/targets.sh build-release

# Every benchmark, the engine's own parts included, each with its table.
bench-all: bench-build
	@bash scripts/with-postgres.sh bash bench/run.sh build-release

bench-build:
	@$(call install_deps,bench)
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLOOM_TESTS=OFF >/dev/null
	@ninja --quiet -C build-release -j $(JOBS)

# A Release build of the installed files only (no tests, no benchmarks), then cmake --install.
# Run as root, it also makes LOCK_DIR for WEB_USER (mode 0700); LOCK_DIR= makes none.
install:
	@$(call install_deps,build)
	@cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLOOM_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTABLOOM_WEB_USER=$(WEB_USER) \
	  -DTABLOOM_INSTALL_LOCK_DIR=$(LOCK_DIR) >/dev/null
	@ninja --quiet -C $(INSTALL_BUILD) -j $(JOBS) installables
	@cmake --install $(INSTALL_BUILD)

# The Debian package built (dpkg-buildpackage, lintian), installed into a fresh minbase Debian 12
# chroot, serving the example shop through Apache as CGI and through FastCGI workers, then
# removed and purged. As root; about two minutes. PACKAGE_TEST_CACHE=FOLDER keeps the fresh
# chroot there as a tar file for the next run.
PACKAGE_TEST_CACHE ?=
package-test:
	@$(call install_deps,package)
	@TABLOOM_PACKAGE_TEST_CACHE=$(PACKAGE_TEST_CACHE) bash tests/package/package_test.sh

format-check:
	@clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) build-release build-asan build-gcc-release build-clang-release build-fuzz build-memcheck $(INSTALL_BUILD)
