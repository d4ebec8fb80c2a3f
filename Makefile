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

run: build
	@if [ -x $(BUILD_DIR)/apps/velmora-server ]; then \
		exec $(BUILD_DIR)/apps/velmora-server; \
	else \
		echo "velmora-server is not built yet: it will run $(BUILD_DIR)/apps/velmora-server"; \
	fi

test: build
	@ctest --preset $(PRESET)

clean:
	rm -rf build
