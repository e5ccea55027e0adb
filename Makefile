# Entry points: make demo | make test | make build | make bench | make asan
BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

# CI builds treat warnings as errors.
ifeq ($(CI),true)
  CMAKE_ARGS += -DTA_WERROR=ON
endif

.PHONY: all deps configure build test asan bench demo clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/run-tests.sh $(BUILD_DIR)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_ARGS="$(CMAKE_ARGS) -DTA_SANITIZE=address,undefined"

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

demo: build
	@scripts/demo.sh $(BUILD_DIR)

clean:
	rm -rf build build-asan
