# The README's commands. Everything else is plain CMake in build/.
BUILD   ?= build
ASAN    ?= build-asan
TSAN    ?= build-tsan
LINT_BUILD ?= build-lint
FUZZ    ?= build-fuzz
FUZZ_SECONDS ?= 60
# Parallel jobs of the builds and of ctest: one a core, but no more than the memory holds at about
# 1.5 GiB a job (the heaviest file of the suite takes about 0.5 GiB to compile, a link more).
ifeq ($(origin JOBS),undefined)
JOBS    := $(shell cores=$$(nproc 2>/dev/null || echo 2); \
             room=$$(awk '/^MemAvailable:/ { print int($$2 / 1572864) }' /proc/meminfo 2>/dev/null); \
             [ -n "$$room" ] && [ "$$room" -lt "$$cores" ] && cores=$$room; \
             [ "$$cores" -ge 1 ] 2>/dev/null || cores=1; echo $$cores)
endif
# Extra CMake options for both builds, e.g. CMAKE_ARGS=-DORVIK_WERROR=ON as CI gives; when given,
# they also apply to a build folder configured before.
CMAKE_ARGS ?=
# Options of scripts/install-deps; the targets that need more packages set it for their
# prerequisites, so that everything is installed before the first step runs.
DEPS    :=

.PHONY: all deps configure build run test test-asan test-tsan lint fuzz bench package check-package screenshot fresh-machine-test clean

all: build

deps:
	@scripts/install-deps $(DEPS)

$(BUILD)/CMakeCache.txt:
	@scripts/install-deps $(DEPS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt
	$(if $(CMAKE_ARGS),cmake -S . -B $(BUILD) $(CMAKE_ARGS))

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the window and what it needs: the suite and the benchmarks wait for make test. Without a
# display the program says so and exits 1; the target ends there, without an error of make's own.
run: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target orvik-programmer
	@$(BUILD)/bin/orvik-programmer || { status=$$?; [ $$status -eq 1 ] && \
	  [ -z "$$DISPLAY$$WAYLAND_DISPLAY$$QT_QPA_PLATFORM" ] || exit $$status; }

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# The suite under ThreadSanitizer (tests/tsan.supp), in a folder of its own: the sanitizers
# exclude each other.
test-tsan: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DORVIK_TSAN=ON $(CMAKE_ARGS)
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && ctest --output-on-failure -j $(JOBS)

# Includes only down the layers, every C++ file as clang-format 14 leaves it, and nothing that
# clang-tidy 14 finds with .clang-tidy's checks (compile commands from LINT_BUILD).
lint:
	@scripts/install-deps --lint
	LINT_BUILD=$(LINT_BUILD) JOBS=$(JOBS) scripts/lint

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

# The .deb by Debian's rules: lintian with info tags, the desktop entry and the AppStream
# metainfo (offline: its screenshots' addresses are not fetched).
check-package: DEPS := --package
check-package: package
	lintian -I --fail-on error,warning $(BUILD)/orvik-programmer_*_amd64.deb
	lintian -I $(BUILD)/orvik-programmer_*_amd64.deb | { ! grep -E '^.: [^ ]+: hardening-'; }
	desktop-file-validate packaging/orvik-programmer.desktop packaging/orvik-line.desktop
	appstreamcli validate --no-net packaging/example.orvik.programmer.metainfo.xml
	appstreamcli validate --no-net packaging/example.orvik.line.metainfo.xml

# The README's pictures in docs/ (the main window's and orvik-line's), from real updates under Xvfb.
screenshot: build
	@scripts/install-deps --screenshot
	scripts/make-screenshot

# The README's commands on a new minimal Debian 12 in a chroot, as root and as ordinary users.
fresh-machine-test:
	@scripts/install-deps --fresh-machine
	scripts/fresh-machine-test

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(LINT_BUILD)
