# Front door: every target installs what it needs first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN   = -G Ninja
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 20
# Runs a command beside a throwaway PostgreSQL server (its URL exported as
# CINDERVALE_TEST_PG_DSN), stopped afterwards also on failure.
WITH_PG     = bash scripts/test-postgres run
# Runs a command beside a throwaway MariaDB server (its admin URL exported as
# CINDERVALE_TEST_MYSQL_DSN), stopped afterwards also on failure.
WITH_MYSQL  = bash scripts/test-mariadb run

.PHONY: all deps run-deps build run peers test test-unit test-asan test-tsan bench fuzz deb clean

all: build

deps:
	@bash scripts/install-deps

# Configures $(BUILD) once. The tree configures itself again when what it
# found changes, also when the test toolchain comes after make run or make
# deb configured it (src/crypto/CMakeLists.txt).
CONFIGURE = [ -e $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
# CI (CI=true) builds with warnings as errors, also in a tree configured
# before; a user's build only warns, as a newer compiler may warn anew.
ifeq ($(CI),true)
CONFIGURE = cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DCINDERVALE_WERROR=ON >/dev/null
endif

build: deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

# A local vault with its own certificate authority and server certificate,
# made in $(RUN_DIR) (ignored by git) on first use, served over HTTPS with
# X25519MLKEM768 on $(RUN_ADDR) with the SQLite store (scripts/run-local).
# RUN_FLAGS go to the server, e.g. RUN_FLAGS=--tls-allow-classical.
# Installs only what building and running needs, and builds only the
# executable.
RUN_DIR    ?= var
RUN_ADDR   ?= 127.0.0.1:8200
RUN_FLAGS  ?=

run-deps:
	@bash scripts/install-deps run

run: run-deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target cindervale
	@bash scripts/run-local '$(BUILD)/cindervale' '$(RUN_DIR)' '$(RUN_ADDR)' $(RUN_FLAGS)

# The npm test peers (an OpenID provider, a token minter, a browser driver,
# an accessibility checker, an OpenAPI linter and validators), exactly as
# the lockfiles under tests/ pin them.
peers: deps
	@cd tests && npm ci --no-audit --no-fund --loglevel=error >/dev/null
	@npm ci --prefix tests/web --no-audit --no-fund --loglevel=error >/dev/null

test: build peers
	@$(WITH_PG) $(WITH_MYSQL) sh -c 'cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600'

# The fast loop: the tests labelled unit (tests/CMakeLists.txt), which start
# no server and no browser, so nothing else is started for them.
test-unit: build
	@cd $(BUILD) && env -u CINDERVALE_TEST_PG_DSN -u CINDERVALE_TEST_MYSQL_DSN ctest -L unit -j $(JOBS) --output-on-failure --timeout 600

$(ASAN_BUILD)/build.ninja: | deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCINDERVALE_SANITIZE=ON >/dev/null

test-asan: deps peers $(ASAN_BUILD)/build.ninja
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@$(WITH_PG) $(WITH_MYSQL) sh -c 'cd $(ASAN_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 1200'

# The ThreadSanitizer build of the suites labelled tsan (tests/CMakeLists.txt):
# the group commit, the read pool, the transport, the sweep and the other
# suites that run threads cheaply. Only those are built. Run without address
# randomisation, which the sanitizer's fixed memory layout may collide with
# on kernels that randomise more bits.
$(TSAN_BUILD)/build.ninja: | deps
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCINDERVALE_TSAN=ON -DCINDERVALE_BENCH=OFF >/dev/null

test-tsan: deps $(TSAN_BUILD)/build.ninja
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_suites
	@$(WITH_PG) sh -c 'cd $(TSAN_BUILD) && TSAN_OPTIONS="second_deadlock_stack=1 $${TSAN_OPTIONS:-}" setarch -R ctest -L tsan -j $(JOBS) --output-on-failure --timeout 1200'

bench: build
	@bash scripts/install-deps bench || echo "make bench: nginx is not installed; load_bench skips its ratio"
	@$(BUILD)/bench/cindervale_bench --benchmark_counters_tabular=true
	@$(WITH_PG) $(BUILD)/bench/vault_bench --benchmark_counters_tabular=true
	@bash bench/client_bench.sh $(BUILD)
	@$(BUILD)/bench/server_bench --benchmark_counters_tabular=true
	@$(WITH_PG) $(BUILD)/bench/scim_bench --benchmark_counters_tabular=true
	@$(WITH_PG) $(BUILD)/bench/sync_bench --benchmark_counters_tabular=true
	@$(WITH_PG) $(BUILD)/bench/external_bench --benchmark_counters_tabular=true
	@$(BUILD)/bench/oidc_bench --benchmark_counters_tabular=true
	@$(BUILD)/bench/alloc_bench
	@$(BUILD)/bench/load_bench
	@$(BUILD)/bench/read_bench
	@$(WITH_PG) $(BUILD)/bench/scale_bench

# Every fuzz target (fuzz/CMakeLists.txt), built with clang 16 and run
# briefly. The tree is the root project configured for fuzzing; a tree of
# the former layout (fuzz/ alone) is made anew.
FUZZ_CXX ?= clang++-16
FUZZ_CC  ?= clang-16
fuzz: deps
	@grep -qs '^CINDERVALE_FUZZ:BOOL=ON' $(FUZZ_BUILD)/CMakeCache.txt || rm -rf $(FUZZ_BUILD)
	@[ -e $(FUZZ_BUILD)/build.ninja ] || cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCINDERVALE_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@bash fuzz/run $(FUZZ_BUILD) $(FUZZ_TIME)

# cindervale_<version>_<arch>.deb in $(BUILD): the executable, the hardened
# systemd unit, /etc/default/cindervale, the man page and the completion.
# Installs what building needs and builds only the executable.
deb: run-deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target cindervale
	@bash scripts/make-deb $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
