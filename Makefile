# The README's commands. Everything else is plain CMake in build/.
BUILD   ?= build
ASAN    ?= build-asan
FUZZ    ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS    ?= 2
# Extra CMake options for both builds, e.g. CMAKE_ARGS=-DORVIK_WERROR=ON as CI gives; when given,
# they also apply to a build folder configured before.
CMAKE_ARGS ?=

.PHONY: all deps configure build run test test-asan lint fuzz bench package check-package screenshot clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	@scripts/install-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt
	$(if $(CMAKE_ARGS),cmake -S . -B $(BUILD) $(CMAKE_ARGS))

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/orvik-programmer

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# Includes only down the layers, and every C++ file as clang-format 14 leaves it.
lint:
	@scripts/install-deps --lint
	scripts/lint
# Every libFuzzer target under tests/fuzz for FUZZ_SECONDS each; fails on any finding.
fuzz:
	@scripts/install-deps --fuzz
	CXX=clang++ cmake -S tests/fuzz -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ) -j $(JOBS)
	tests/fuzz/run $(FUZZ) $(FUZZ_SECONDS)

bench: build
	bench/flash

package: build
	cd $(BUILD) && cpack -G DEB

# The .deb by Debian's rules: lintian with info tags, and the desktop entry.
check-package: package
	@scripts/install-deps --package
	lintian -I --fail-on error,warning $(BUILD)/orvik-programmer_*_amd64.deb
	lintian -I $(BUILD)/orvik-programmer_*_amd64.deb | { ! grep -E '^.: [^ ]+: hardening-'; }
	desktop-file-validate packaging/orvik-programmer.desktop

# docs/window-after-update.png, from a real update under Xvfb.
screenshot: build
	@scripts/install-deps --screenshot
	scripts/make-screenshot

clean:
	rm -rf $(BUILD) $(ASAN)
