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

.PHONY: all deps build run test test-asan bench fuzz deb clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

# A local vault with its own certificate authority and server certificate,
# made in $(RUN_DIR) (ignored by git) on first use, served over HTTPS with
# X25519MLKEM768 on $(RUN_ADDR) with the SQLite store.
RUN_DIR    ?= var
RUN_ADDR   ?= 127.0.0.1:8200

run: build
	@set -e; umask 077; d='$(RUN_DIR)'; cv='$(BUILD)/cindervale'; \
	if [ ! -e "$$d/vault.db" ]; then env -u CINDERVALE_DB "$$cv" init --dir "$$d"; echo; fi; \
	if [ ! -e "$$d/server.pem" ]; then \
	  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
	    -subj "/CN=cindervale local CA" -addext "basicConstraints=critical,CA:TRUE" \
	    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$$d/ca.key" -out "$$d/ca.pem" 2>/dev/null; \
	  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
	    -keyout "$$d/server.key" -out "$$d/server.csr" 2>/dev/null; \
	  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" "extendedKeyUsage=serverAuth" \
	    "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" > "$$d/server.ext"; \
	  openssl x509 -req -in "$$d/server.csr" -CA "$$d/ca.pem" -CAkey "$$d/ca.key" -CAcreateserial -days 825 \
	    -sha256 -extfile "$$d/server.ext" -out "$$d/server.pem" 2>/dev/null; \
	  rm -f "$$d/server.csr" "$$d/server.ext" "$$d/ca.srl"; \
	  echo "A local certificate authority signed the server certificate: $$d/ca.pem, $$d/server.pem"; \
	fi; \
	abs=$$(cd "$$d" && pwd); \
	echo "The unseal key is $$abs/unseal.key; keep an offline copy."; \
	echo "Client settings, for another shell:"; \
	echo "  export CINDERVALE_ADDR=https://$(RUN_ADDR)"; \
	echo "  export CINDERVALE_CACERT=$$abs/ca.pem"; \
	echo "  export CINDERVALE_CRED_FILE=$$abs/admin.cred"; \
	echo "Stop the server with Ctrl-C."; \
	exec env -u CINDERVALE_DB -u CINDERVALE_UNSEAL_KEY -u CINDERVALE_UNSEAL_KEY_COMMAND "$$cv" server \
	  --db "$$d/vault.db" --unseal-key-file "$$d/unseal.key" --listen '$(RUN_ADDR)' \
	  --tls-cert "$$d/server.pem" --tls-key "$$d/server.key"

test: build
	@$(WITH_PG) sh -c 'cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600'

$(ASAN_BUILD)/build.ninja: | deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCINDERVALE_SANITIZE=ON >/dev/null

test-asan: deps $(ASAN_BUILD)/build.ninja
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@$(WITH_PG) sh -c 'cd $(ASAN_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 1200'

bench: build
	@$(BUILD)/bench/cindervale_bench --benchmark_counters_tabular=true
	@$(WITH_PG) $(BUILD)/bench/vault_bench --benchmark_counters_tabular=true
	@bash bench/client_bench.sh $(BUILD)
	@$(BUILD)/bench/server_bench --benchmark_counters_tabular=true

# Every fuzz target (fuzz/CMakeLists.txt), built with clang and run briefly.
fuzz: deps
	@cmake -S fuzz -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@bash fuzz/run $(FUZZ_BUILD) $(FUZZ_TIME)

# cindervale_<version>_<arch>.deb in $(BUILD): the executable, the hardened
# systemd unit, /etc/default/cindervale, the man page and the completion.
deb: build
	@bash scripts/make-deb $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
