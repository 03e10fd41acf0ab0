# Top-level entry points. `make test` and `make run` install what is missing first.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Compiler cache hits across checkouts in other folders.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test run package bench fuzz fuzz-run format clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@bash scripts/run.sh $(BUILD)

# The Debian packages quorvel_<version>_amd64.deb and quorvel-bureau-service_<version>_amd64.deb, in $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

BENCH ?=
bench: build
	@bash scripts/bench.sh $(BUILD) $(BENCH)

# libFuzzer targets need clang; they live in their own build folder.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

FUZZ_SECONDS ?= 600
fuzz-run: fuzz
	@bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

format: configure
	@cmake --build $(BUILD) --target format

clean:
	rm -rf $(BUILD) build-fuzz
