# Two set-up commands: `make run` and `make test`.  Both install what is missing first.
BUILD      ?= build/release
TEST_BUILD ?= build/test
BENCH_BUILD?= build/bench
JOBS       ?= $(shell nproc)

.PHONY: run test bench deps configure build clean

deps:
	@bash scripts/install-deps.sh

# Everything, the tests' programs included.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=ON

# kelvmain on the default machine: on the user's display, or under Xvfb with a screenshot.
# Only what it runs is built (the target kvrun); `make test` builds the rest.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kvrun
	sh scripts/refresh-stubs.sh $(BUILD)
	sh scripts/run-kelvmain.sh $(BUILD)

# Install, sanitized build, every test, ThreadSanitizer, fuzzing; each phase's time at the end.
test:
	TEST_BUILD=$(TEST_BUILD) JOBS=$(JOBS) bash scripts/test-all.sh

# Every comparison, then the table of the rows that set the speed goals (bench/table.sh).
bench: export BENCH_TABLE = $(abspath $(BENCH_BUILD))/bench-table.txt
bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	: > $(BENCH_TABLE)
	$(BENCH_BUILD)/bench/kvbench
	bash bench/move_vs_dd.sh $(BENCH_BUILD)/tests/kvctl
	bash bench/fat_resize_vs_fatresize.sh $(BENCH_BUILD)/tests/kvctl
	bash bench/fat_relocation_vs_tools.sh $(BENCH_BUILD)/tests/kvctl
	bash bench/fat_format_start_vs_tools.sh $(BENCH_BUILD)/tests/kvctl
	bash bench/ext2_resize_vs_resize2fs.sh $(BENCH_BUILD)/tests/kvctl
	bash bench/ntfs_resize_vs_ntfsresize.sh $(BENCH_BUILD)/tests/kvctl
	bash bench/hpfs_resize_vs_floor.sh $(BENCH_BUILD)/tests/kvctl
	bash bench/kvutil_update_vs_find.sh $(BENCH_BUILD)
	bash bench/kvutil_move_vs_cp.sh $(BENCH_BUILD)
	bash bench/table.sh $(BENCH_TABLE)

clean:
	rm -rf build
