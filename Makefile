# The two commands of the README: `make run` and `make test`.
.PHONY: run test build deps clean

PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The desktop application; without a display it runs the console server by itself.
run: build
	@exec $(BUILD_DIR)/apps/velmora

test: build
	@ctest --preset $(PRESET)

clean:
	rm -rf build
