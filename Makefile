# Front end for the CMake build. Every target installs missing packages first, so each one
# works on a fresh machine. `make` alone builds; `make help` lists the targets.
JOBS ?= $(shell nproc)
BUILD ?= build
DIST ?= dist
CMAKE_FLAGS ?=
# The configure flags: the fuzz targets are part of every build made through this file (the
# test suite runs them); CMAKE_FLAGS comes last, so it may turn them off.
CONFIGURE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DTARNIX_BUILD_FUZZ=ON $(CMAKE_FLAGS)

.DEFAULT_GOAL := build
.PHONY: help deps configure build test demo bench dist soak fuzz asan tsan clean format FORCE

help:
	@echo "make            same as make build"
	@echo "make build      install missing packages, configure and build everything into $(BUILD)/"
	@echo "make test       build, then run every unit, integration, structure and fuzz test"
	@echo "make demo       build the plugin and the host stand-in only, and run the demo"
	@echo "make bench      build, then run the benchmarks (ratios against in-run references)"
	@echo "make dist       build the plugin and write the package a host installs into $(DIST)/"
	@echo "make soak       the shipped plugin under load and faults, with figures (SOAK_SECONDS per"
	@echo "                load phase, default 600)"
	@echo "make fuzz       every fuzz target for FUZZ_SECONDS each (default 300)"
	@echo "make asan       the test suite under AddressSanitizer and UBSan (build-asan/)"
	@echo "make tsan       the test suite under ThreadSanitizer (build-tsan/)"
	@echo "make format     clang-format every source file in place"
	@echo "make clean      remove the build folders and $(DIST)/"
	@echo "make deps       install the packages the build and the tests need"
	@echo "Variables: BUILD=<dir> (default build), JOBS=<n> (default all cores), DIST=<dir> (default dist),"
	@echo "           CMAKE_FLAGS='-D...' (a change reconfigures the build folder)"

deps:
	@bash scripts/install-deps.sh

# The configure flags of the build folder, rewritten only when they change, so that a change
# of CMAKE_FLAGS reconfigures and the same flags leave the configured build alone.
$(BUILD)/.configure-flags: FORCE
	@mkdir -p $(BUILD)
	@echo '$(CONFIGURE_FLAGS)' | cmp -s - $@ || echo '$(CONFIGURE_FLAGS)' > $@

$(BUILD)/build.ninja: $(BUILD)/.configure-flags
	cmake -S . -B $(BUILD) -G Ninja $(CONFIGURE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnix-plugin tarnix-host
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/run-bench.sh $(BUILD)

# The package: plugin.json, the executable with its platform suffix, LICENSE and README.md.
dist: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnix-plugin
	bash scripts/make-dist.sh $(BUILD) $(DIST)

# Load and fault figures of the shipped plugin: two load phases of SOAK_SECONDS each, then
# the fault list (tests/soak/soak.cc lists the other SOAK_ settings).
SOAK_SECONDS ?= 600
soak: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnix-plugin tarnix-soak
	SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/bin/tarnix-soak

# Every fuzz target of the build for FUZZ_SECONDS each, FUZZ_JOBS at a time.
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 4
fuzz: build
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/run-fuzz-all.sh $(BUILD)

asan: deps
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTARNIX_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_BUILD_BENCH=OFF"

# Debian's gRPC is not built with ThreadSanitizer: its internal ordering is invisible to it, so
# reports inside the uninstrumented libraries are ignored and the gRPC call machinery suppressed.
tsan: export TSAN_OPTIONS = ignore_noninstrumented_modules=1 suppressions=$(CURDIR)/tests/grpcplugin/tsan.supp
tsan: deps
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DTARNIX_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_BUILD_BENCH=OFF"

# The files of scripts/check-format.sh (the structure.format test), rewritten in place.
format:
	find src tests tools bench -name node_modules -prune -o -type f \( -name '*.cc' -o -name '*.h' \) \
	  -print0 | xargs -0 clang-format --style=file -i

clean:
	rm -rf build build-asan build-tsan $(DIST)
