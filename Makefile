# Front end for the CMake build. Every target installs missing packages first, so each one
# works on a fresh machine.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps build test demo bench asan tsan clean format

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/run-bench.sh $(BUILD)

asan: deps
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTARNIX_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_BUILD_BENCH=OFF"

# Debian's gRPC is not built with ThreadSanitizer: its internal ordering is invisible to it, so
# reports inside the uninstrumented libraries are ignored and the gRPC call machinery suppressed.
tsan: export TSAN_OPTIONS = ignore_noninstrumented_modules=1 suppressions=$(CURDIR)/tests/grpcplugin/tsan.supp
tsan: deps
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DTARNIX_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_BUILD_BENCH=OFF"

format:
	find src tests tools bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
