# The two commands that set up a fresh machine: `make test` and `make run`.
# `make test` runs the suite twice: the normal build, then the sanitizer build
# (clang, AddressSanitizer + UBSan + LeakSanitizer) with a short run of each
# fuzz target. `make fuzz` runs the fuzz targets longer (FUZZ_SECONDS each).
# `make bench` compares Quorix with muparser, libmatheval, ExprTk, tinyexpr and g++ and prints
# the table, then times sin, cos, tan and cotan against the bare x87
# instructions (bench/trig_bench), then keeps 10^4, 10^5 and 10^6 formulas
# alive at once beside muparser (bench/live_formulas_bench, each count in its
# own process), then the double-precision vector engine against the x87 bulk
# loop, g++ -O3 -march=native and numexpr over 10^7 rows (bench/vector_bench,
# bench/numexpr_vector.py); `make bench-results` writes the tables into bench/RESULTS.md;
# `make bench-instructions` counts instructions per evaluation with callgrind
# and writes that table into bench/RESULTS.md too. `make bench` also runs
# bench/bulk_bench (CalcColumns against a CalcDouble loop, muparser's bulk
# mode, a g++ -O2 loop and numexpr); `make bench-bulk` writes its table into
# bench/RESULTS.md alone. `make bench-python` runs bench/python_bench.py (the Python
# package against numexpr and numpy, and on a Dask LocalCluster) and writes its table
# into bench/RESULTS.md.
# `make package` builds the shared libraries for /usr in build-package/ and
# makes the Debian packages there (scripts/build-packages.sh: CPack).
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
PACKAGE_BUILD_DIR ?= build-package
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

BENCH_FLAGS ?= --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05
VECTOR_BENCH_FLAGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.3

.PHONY: all deps configure build test run clean bench bench-results bench-bulk bench-instructions \
  sanitize-configure sanitize-build sanitize-test fuzz package bench-python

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
	@for target in formula form_stream vector_program; do \
	  tests/fuzz/run_fuzzer.sh $(SANITIZE_BUILD_DIR)/tests/fuzz/$${target}_fuzzer $(FUZZ_SECONDS) \
	    $(SANITIZE_BUILD_DIR)/tests/fuzz/corpus/$$target $(SANITIZE_BUILD_DIR)/tests/fuzz/seeds/$$target \
	    tests/fuzz/regressions/$$target || exit 1; \
	done

package: deps
	@JOBS=$(JOBS) bash scripts/build-packages.sh . $(PACKAGE_BUILD_DIR)

run: build
	@if [ -x $(BUILD_DIR)/demo/example ]; then \
	  $(BUILD_DIR)/demo/example; \
	else \
	  echo "The demonstration program is not built yet."; \
	fi

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target peers_bench trig_bench live_formulas_bench bulk_bench vector_bench
	@$(BUILD_DIR)/bench/peers_bench $(BENCH_FLAGS) --table=$(BUILD_DIR)/bench/results.md
	@$(BUILD_DIR)/bench/trig_bench $(BENCH_FLAGS) --benchmark_report_aggregates_only=true
	@$(BUILD_DIR)/bench/live_formulas_bench
	@$(BUILD_DIR)/bench/bulk_bench --numexpr=bench/numexpr_bench.py --table=$(BUILD_DIR)/bench/bulk.md
	@$(BUILD_DIR)/bench/vector_bench $(VECTOR_BENCH_FLAGS)
	@/usr/bin/python3 bench/numexpr_vector.py

bench-results: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target peers_bench live_formulas_bench bulk_bench
	@$(BUILD_DIR)/bench/peers_bench $(BENCH_FLAGS) --table=$(BUILD_DIR)/bench/results.md \
	  --update=bench/RESULTS.md
	@$(BUILD_DIR)/bench/live_formulas_bench --update=bench/RESULTS.md
	@$(BUILD_DIR)/bench/bulk_bench --numexpr=bench/numexpr_bench.py --table=$(BUILD_DIR)/bench/bulk.md \
	  --update=bench/RESULTS.md

bench-bulk: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target bulk_bench
	@$(BUILD_DIR)/bench/bulk_bench --numexpr=bench/numexpr_bench.py --table=$(BUILD_DIR)/bench/bulk.md \
	  --update=bench/RESULTS.md

bench-python: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target _quorix
	@PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/python_bench.py --update=bench/RESULTS.md

bench-instructions: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target peers_bench
	@bash bench/instruction_counts.sh $(BUILD_DIR)/bench/peers_bench bench/RESULTS.md

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_BUILD_DIR) $(PACKAGE_BUILD_DIR)
