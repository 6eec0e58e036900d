# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing first.
JOBS        ?= $(shell nproc)
TEST_DIR    := build/test
RELEASE_DIR := build/release
RUN_DIR     := $(CURDIR)/run
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Warnings fail the build on CI (CI=true) and stay warnings on a developer's machine.
WERROR      := $(if $(filter true,$(CI)),ON,OFF)

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths are hashed relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps build test run release bench clean

deps:
	@scripts/install-deps

$(TEST_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DVAXO_SANITIZE=ON -DVAXO_WERROR=$(WERROR) -DVAXO_TESTS=ON

$(RELEASE_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DVAXO_SANITIZE=OFF -DVAXO_WERROR=$(WERROR) -DVAXO_TESTS=OFF -DVAXO_BENCH=ON

# The sanitizer build that the tests run against.
# Each build ends with the files that cost it the most CPU time (scripts/slowest-files).
build: deps $(TEST_DIR)/build.ninja
	@rm -f $(TEST_DIR)/compile-stats.log
	cmake --build $(TEST_DIR) -j $(JOBS)
	@scripts/slowest-files $(TEST_DIR) 15

test: build
	tests/run-all $(TEST_DIR) $(JOBS)

# Optimised binaries without sanitizers, for running and benchmarking.
release: deps $(RELEASE_DIR)/build.ninja
	@rm -f $(RELEASE_DIR)/compile-stats.log
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@scripts/slowest-files $(RELEASE_DIR) 15

# The application folder (database, settings, logs) is run/app, the time series go to run/data.
run: release
	@mkdir -p $(RUN_DIR)/app $(RUN_DIR)/data
	@cp -f $(RELEASE_DIR)/bin/vaxo $(RUN_DIR)/app/vaxo
	@test -f $(RUN_DIR)/app/trvaxo.toml || printf "[AppConfig]\n\tdata_dir = '%s'\n\tapplication_dir = '%s'\n" \
	  "$(RUN_DIR)/data" "$(RUN_DIR)/app" > $(RUN_DIR)/app/trvaxo.toml
	cd $(RUN_DIR)/app && ./vaxo $(ARGS)

bench: release
	bench/run-all $(RELEASE_DIR)

clean:
	rm -rf build run
