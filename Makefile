# The two commands that set up a fresh machine: `make test` and `make run`.
# `make test` runs the suite twice: the normal build, then the sanitizer build
# (clang, AddressSanitizer + UBSan + LeakSanitizer) with a short run of each
# fuzz target. `make fuzz` runs the fuzz targets longer.
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

.PHONY: all deps configure build test run clean sanitize-configure sanitize-build sanitize-test fuzz

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory sanitize-test

sanitize-configure: deps
	@cmake -S . -B $(SANITIZE_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUORIX_SANITIZE=ON -DQUORIX_BUILD_BENCH=OFF >/dev/null

sanitize-build: sanitize-configure
	@cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)

sanitize-test: sanitize-build
	@cd $(SANITIZE_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

fuzz: sanitize-build
	@for target in formula form_stream; do \
	  tests/fuzz/run_fuzzer.sh $(SANITIZE_BUILD_DIR)/tests/fuzz/$${target}_fuzzer $(FUZZ_SECONDS) \
	    $(SANITIZE_BUILD_DIR)/tests/fuzz/corpus/$$target $(SANITIZE_BUILD_DIR)/tests/fuzz/seeds/$$target \
	    tests/fuzz/regressions/$$target || exit 1; \
	done

run: build
	@if [ -x $(BUILD_DIR)/demo/example ]; then \
	  $(BUILD_DIR)/demo/example; \
	else \
	  echo "The demonstration program is not built yet."; \
	fi

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_BUILD_DIR)
