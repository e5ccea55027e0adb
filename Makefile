# Entry points: make demo | make test | make build | make package | make bench | make asan | make fuzz | make format | make soak
BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

# CI builds treat warnings as errors.
ifeq ($(CI),true)
  CMAKE_ARGS += -DTA_WERROR=ON
endif

.PHONY: all deps configure build package test asan bench demo fuzz format clean soak

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The Debian package, build/tesmiro-assistant_<version>_<arch>.deb (CPack).
package: build
	@cmake --build $(BUILD_DIR) --target package

# The suite, then every fuzz seed and regression input under the sanitizers.
test: build
	@scripts/check-includes.sh
	@scripts/check-format.sh
	@scripts/run-tests.sh $(BUILD_DIR)
	@JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/fuzz.sh replay

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_ARGS="$(CMAKE_ARGS) -DTA_SANITIZE=address,undefined"

# BENCH_TREE: the tree the filesystem searches run over (default /usr/include;
# bench/kernel-tree.sh makes a larger one).
bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@BENCH_TREE="$(BENCH_TREE)" scripts/run-bench.sh $(BUILD_DIR)

# The soak and fault run (not part of make test): SOAK_MINUTES (default 10) of
# the tunnel, the chat and long-lived tokens against restarting substitute
# servers with injected faults; prints one table of figures.
SOAK_MINUTES ?= 10
soak: build
	@python3 scripts/soak.py $(BUILD_DIR) --minutes $(SOAK_MINUTES)

demo: build
	@scripts/demo.sh $(BUILD_DIR)

# Coverage-guided fuzzing of one target: make fuzz TARGET=markdown SECONDS=300
TARGET  ?=
SECONDS ?= 60
fuzz: deps
	@JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/fuzz.sh run "$(TARGET)" $(SECONDS)

# Formats the C++ sources with .clang-format (clang-format from Debian's clang-format package).
format:
	@command -v clang-format >/dev/null || { echo "clang-format is not installed: apt-get install clang-format" >&2; exit 1; }
	@git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf build build-asan build-fuzz build-fuzz-replay
