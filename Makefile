# The two commands of the project: `make demo` and `make test`. Both install
# what is missing first, then configure and build.

BUILD_DIR ?= build
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64.cmake

.PHONY: deps configure build test demo bench fuzz package clean

deps:
	@scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR)

test: build
	scripts/run-tests.sh $(BUILD_DIR)

demo: build
	scripts/demo.sh $(BUILD_DIR)

# Figures only: the decoder into a fresh mapping, then the DLL's own load against
# a trivial DLL with the same imports, then the real plug-in's first load at every
# table size, then a second plug-in's load and a small first one against what they
# must do, then pairs of game processes started at the same moment.
bench: build
	scripts/wine-run.sh $(BUILD_DIR)/wine $(BUILD_DIR)/bin/decode_bench.exe
	python3 scripts/dll-load-bench.py $(BUILD_DIR)
	python3 scripts/load-bench.py $(BUILD_DIR)
	python3 scripts/second-load-bench.py $(BUILD_DIR)
	python3 scripts/pair-start-bench.py $(BUILD_DIR)
	python3 scripts/quit-bench.py $(BUILD_DIR)

# The release archives in $(BUILD_DIR)/dist, from the build the tests just passed.
package: test
	scripts/package.sh $(BUILD_DIR)

# The decoder, sort, lookup, version code and encoder built natively under the
# sanitizers: their unit tests, then each fuzz target for FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS) $(abspath $(BUILD_DIR))/native

clean:
	rm -rf $(BUILD_DIR)
