# The two commands that set up a fresh machine: `make test` and `make run`.
# `make run` installs only the packages the library and the demo need
# (`make deps-demo`) and builds only the demo; on a build folder not yet
# configured it configures one without the tests and benchmarks, which the
# next `make test` switches on. The headless demo writes its plots into
# $(BUILD_DIR)/demo/plots.
# `make test` runs the suite twice: the normal build, then the sanitizer build
# (clang, AddressSanitizer + UBSan + LeakSanitizer) with a short run of each
# fuzz target. `make fuzz` runs the fuzz targets longer (FUZZ_SECONDS each).
# `make bench` compares Quorix with muparser, libmatheval, ExprTk, tinyexpr and g++ and prints
# the table, then times sin, cos, tan and cotan against the bare x87
# instructions (bench/trig_bench), then keeps 10^4, 10^5 and 10^6 formulas
# alive at once beside muparser (bench/live_formulas_bench, each count in its
# own process), then the double-precision vector engine against the x87 bulk
# loop, g++ -O3 -march=native and numexpr over 10^7 rows (bench/vector_bench,
# bench/numexpr_vector.py; bench/vector_table.py puts the engine beside numexpr, numpy,
# ExprTk and g++ in alternating rounds, minimum and median); `make bench-results` writes the
# tables into bench/RESULTS.md;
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

.PHONY: all deps deps-demo configure build test run clean bench bench-results bench-bulk bench-instructions \
  sanitize-configure sanitize-build sanitize-test fuzz package bench-python

all: build

deps:
	@bash scripts/install-deps.sh

deps-demo:
	@bash scripts/install-deps.sh demo

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_BUILD_TESTS=ON -DQUORIX_BUILD_BENCH=ON \
	  -DQUORIX_BUILD_DEMO=ON >/dev/null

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

run: deps-demo
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_BUILD_TESTS=OFF \
	    -DQUORIX_BUILD_BENCH=OFF -DQUORIX_BUILD_DEMO=ON >/dev/null; \
	fi
	@echo "Building the demonstration program (log: $(BUILD_DIR)/demo-build.log) ..."
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target example >$(BUILD_DIR)/demo-build.log 2>&1 || \
	  { cat $(BUILD_DIR)/demo-build.log; exit 1; }
	@mkdir -p $(BUILD_DIR)/demo/plots
	@$(BUILD_DIR)/demo/example --output-dir $(BUILD_DIR)/demo/plots

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target peers_bench trig_bench live_formulas_bench bulk_bench vector_bench
	@$(BUILD_DIR)/bench/peers_bench $(BENCH_FLAGS) --table=$(BUILD_DIR)/bench/results.md
	@$(BUILD_DIR)/bench/trig_bench $(BENCH_FLAGS) --benchmark_report_aggregates_only=true
	@$(BUILD_DIR)/bench/live_formulas_bench
	@$(BUILD_DIR)/bench/bulk_bench --numexpr=bench/numexpr_bench.py --table=$(BUILD_DIR)/bench/bulk.md
	@$(BUILD_DIR)/bench/vector_bench $(VECTOR_BENCH_FLAGS)
	@/usr/bin/python3 bench/numexpr_vector.py
	@/usr/bin/python3 bench/vector_table.py $(BUILD_DIR) 5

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
