# The two commands of the README: `make run` and `make test`. A bare `make` lists the targets.
#
# Both use the same build folder: `make run` configures it without the tests and benchmarks (so
# it needs neither GoogleTest nor Google Benchmark) and `make test` with them. Switching only adds
# or drops those targets; what is already built stays built.
.PHONY: help run test clean

PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

help:
	@echo "make run     install what building and running need, build the applications and the"
	@echo "             pages, and start velmora (without a display: the console server)"
	@echo "make test    install everything the tests and benchmarks need, build every target and"
	@echo "             run every test suite"
	@echo "make clean   remove the build folders"
	@echo "PRESET=<name> (default, asan, tsan) picks the CMake preset, JOBS=<n> the build jobs."

run:
	@bash scripts/install-deps.sh run
	@cmake --preset $(PRESET) --log-level=WARNING -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
	@cmake --build --preset $(PRESET) -j $(JOBS)
	@exec $(BUILD_DIR)/apps/velmora

test:
	@bash scripts/install-deps.sh test
	@cmake --preset $(PRESET) --log-level=WARNING
	@cmake --build --preset $(PRESET) -j $(JOBS)
	@ctest --preset $(PRESET)

clean:
	rm -rf build
