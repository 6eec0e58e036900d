# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing first.
JOBS        ?= $(shell nproc)
# The end-to-end tests spend much of their time waiting on the server and its peers: two tests a core
# keep the cores busy (measured on two cores: 648 s at -j2, 503 s at -j4).
TEST_JOBS   ?= $(shell echo $$(( $(JOBS) * 2 )))
TEST_DIR    := build/test
RELEASE_DIR := build/release
RUN_DIR     := $(CURDIR)/run
# The test build's compiler: clang 16 compiles the same files with the same sanitizers in about half the
# CPU time of g++ 12 (docs/building.md). TEST_CC=gcc TEST_CXX=g++ builds the test tree with g++, the
# compiler of the release and armhf builds.
TEST_CC     ?= clang-16
TEST_CXX    ?= clang++-16
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Warnings fail the build on CI (CI=true) and stay warnings on a developer's machine.
WERROR      := $(if $(filter true,$(CI)),ON,OFF)

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths are hashed relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# A header's or precompiled header's hash is taken once per build, not once per file that includes it.
export CCACHE_INODECACHE := true
# clang's precompiled headers are hashed through the "<header>.sum" that scripts/compile-stats writes
# beside them (the header itself names the clone's folder).
export CCACHE_PCH_EXTSUM := true

.PHONY: deps build test run release bench clean

# A precompiled header older than the last package install is removed before a build: installing the
# armhf packages can upgrade the host's libc6-dev, whose headers keep their packaged times, and clang
# then refuses the old header ("has been modified since the precompiled header was built") instead of
# building it again.
STALE_PCH = if [ -f /var/lib/dpkg/status ] && [ -d $(1) ]; then \
  find $(1) \( -name 'cmake_pch.hxx.pch' -o -name 'cmake_pch.hxx.gch' \) ! -newer /var/lib/dpkg/status -delete; fi

deps:
	@scripts/install-deps

$(TEST_DIR)/build.ninja: CMakeLists.txt | deps
	CC=$(TEST_CC) CXX=$(TEST_CXX) cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DVAXO_SANITIZE=ON -DVAXO_WERROR=$(WERROR) -DVAXO_TESTS=ON

$(RELEASE_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DVAXO_SANITIZE=OFF -DVAXO_WERROR=$(WERROR) -DVAXO_TESTS=OFF -DVAXO_BENCH=ON

# The sanitizer build that the tests run against.
# Each build ends with the files that cost it the most CPU time (scripts/slowest-files).
# TARGETS="vaxo vaxo_rulesengine_test" builds only those programs (and what they need).
build: deps $(TEST_DIR)/build.ninja
	@rm -f $(TEST_DIR)/compile-stats.log
	@$(call STALE_PCH,$(TEST_DIR))
	cmake --build $(TEST_DIR) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))
	@scripts/slowest-files $(TEST_DIR) 15

test: build
	tests/run-all $(TEST_DIR) $(TEST_JOBS)

# Optimised binaries without sanitizers, for running and benchmarking.
release: deps $(RELEASE_DIR)/build.ninja
	@rm -f $(RELEASE_DIR)/compile-stats.log
	@$(call STALE_PCH,$(RELEASE_DIR))
	cmake --build $(RELEASE_DIR) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))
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

# The 32-bit ARM boards (armhf), cross-compiled with Debian's cross compiler and :armhf libraries, which
# `scripts/install-deps armhf` installs. `make armhf` builds optimised programs into build/armhf/bin;
# `make armhf-smoke` starts that optimised vaxo once under qemu-arm (tests/armhf/smoke.sh); `make armhf-test`
# builds the unit tests (and vaxo) for armhf, runs them under qemu-arm, then starts the armhf vaxo of that
# build once under emulation. Warnings always fail these builds: the 32-bit
# narrowing and format warnings are what they are for. ARMHF_TESTS=regex limits the tests to the test
# programs whose target names match (build and run), e.g. ARMHF_TESTS='platform|tsmem'.
ARMHF_DIR      := build/armhf
ARMHF_TEST_DIR := build/armhf-test
# The optimised tree compiles library files in batches (VAXO_UNITY_LIBS), as the host builds do: that
# halves its CPU time (about 33 CPU-min instead of 70 here), which CI, building it from an empty cache on
# two cores, needs. The test tree compiles them one by one.
ARMHF_CMAKE    := $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf.toolchain.cmake \
                  -DVAXO_SANITIZE=OFF -DVAXO_WERROR=ON
ARMHF_TESTS    ?=

.PHONY: deps-armhf armhf armhf-smoke armhf-test

deps-armhf:
	@scripts/install-deps armhf

$(ARMHF_DIR)/build.ninja: CMakeLists.txt cmake/armhf.toolchain.cmake | deps-armhf
	cmake -S . -B $(ARMHF_DIR) $(ARMHF_CMAKE) -DCMAKE_BUILD_TYPE=Release -DVAXO_TESTS=OFF -DVAXO_UNITY_LIBS=ON

$(ARMHF_TEST_DIR)/build.ninja: CMakeLists.txt cmake/armhf.toolchain.cmake | deps-armhf
	cmake -S . -B $(ARMHF_TEST_DIR) $(ARMHF_CMAKE) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
	  -DVAXO_TESTS=ON -DVAXO_UNITY_LIBS=OFF

armhf: deps-armhf $(ARMHF_DIR)/build.ninja
	cmake --build $(ARMHF_DIR) -j $(JOBS)
	scripts/check-time64-abi $(ARMHF_DIR)/bin

# The smoke run of the optimised armhf vaxo, the program a board runs, under qemu-arm.
armhf-smoke: armhf
	bash tests/armhf/smoke.sh $(ARMHF_DIR)/bin

armhf-test: deps-armhf $(ARMHF_TEST_DIR)/build.ninja
	tests/armhf/run $(ARMHF_TEST_DIR) $(JOBS) '$(ARMHF_TESTS)'

# Fuzzing: one libFuzzer target per parser (fuzz/), built with clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own tree. `make fuzz` runs each target for FUZZ_SECONDS from its
# corpus, FUZZ_JOBS at a time; `make fuzz-regress` replays every committed corpus and crash input once
# in that tree. `make test` replays the same corpora without libFuzzer: the test build links each target
# with fuzz/replay_main.cpp and runs it as the test fuzz.<name>. Library files compile one by one there.
FUZZ_DIR     := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 2
.PHONY: fuzz-deps fuzz-build fuzz fuzz-regress

fuzz-deps:
	@scripts/install-deps fuzz

$(FUZZ_DIR)/build.ninja: CMakeLists.txt | deps fuzz-deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVAXO_SANITIZE=ON -DVAXO_FUZZ=ON -DVAXO_TESTS=OFF -DVAXO_WERROR=OFF \
	  -DVAXO_UNITY_LIBS=OFF

fuzz-build: deps fuzz-deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-regress: fuzz-build
	fuzz/run $(FUZZ_DIR) regress
