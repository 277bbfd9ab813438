# The two commands that set up a fresh machine: `make test` and `make run`.
# `make bench` compares Quorix with muparser, libmatheval and g++ and prints
# the table; `make bench-results` writes it into bench/RESULTS.md;
# `make bench-instructions` counts instructions per evaluation with callgrind
# and writes that table into bench/RESULTS.md too.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

BENCH_FLAGS ?= --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05

.PHONY: all deps configure build test run clean bench bench-results bench-instructions

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/demo/example ]; then \
	  $(BUILD_DIR)/demo/example; \
	else \
	  echo "The demonstration program is not built yet."; \
	fi

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target peers_bench
	@$(BUILD_DIR)/bench/peers_bench $(BENCH_FLAGS) --table=$(BUILD_DIR)/bench/results.md

bench-results: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target peers_bench
	@$(BUILD_DIR)/bench/peers_bench $(BENCH_FLAGS) --table=$(BUILD_DIR)/bench/results.md \
	  --update=bench/RESULTS.md

bench-instructions: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target peers_bench
	@bash bench/instruction_counts.sh $(BUILD_DIR)/bench/peers_bench bench/RESULTS.md

clean:
	@rm -rf $(BUILD_DIR)
