# Front door: every target installs what it needs first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN   = -G Ninja
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 20
# Runs a command beside a throwaway PostgreSQL server (its URL exported as
# CINDERVALE_TEST_PG_DSN), stopped afterwards also on failure.
WITH_PG     = bash scripts/test-postgres run

.PHONY: all deps build run test test-asan bench fuzz clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/cindervale version

test: build
	@$(WITH_PG) sh -c 'cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600'

$(ASAN_BUILD)/build.ninja: | deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCINDERVALE_SANITIZE=ON >/dev/null

test-asan: deps $(ASAN_BUILD)/build.ninja
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@$(WITH_PG) sh -c 'cd $(ASAN_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 1200 -LE valgrind'

bench: build
	@$(BUILD)/bench/cindervale_bench --benchmark_counters_tabular=true
	@$(WITH_PG) $(BUILD)/bench/vault_bench --benchmark_counters_tabular=true

# Every fuzz target (fuzz/CMakeLists.txt), built with clang and run briefly.
fuzz: deps
	@cmake -S fuzz -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@bash fuzz/run $(FUZZ_BUILD) $(FUZZ_TIME)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
