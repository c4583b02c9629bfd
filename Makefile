# The two entry points: `make run` and `make test`. Both install what they need first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# Most tests wait for the service rather than compute: twice as many as cores.
TEST_JOBS  ?= $(shell echo $$(($$(nproc) * 2)))
# Under the sanitizers they wait longer still, and nothing else runs beside
# them: at twice TEST_JOBS the processors are kept busy.
ASAN_TEST_JOBS ?= $(shell echo $$(($(TEST_JOBS) * 2)))

# Objects are cached under the user's cache; paths below the source root are
# hashed relative to it, so a fresh clone elsewhere finds them too.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Test programs are compiled with a precompiled GoogleTest header, which ccache
# caches only when told that the header's macros and mtimes may be trusted.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
CONFIGURE = cmake -S . -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

# Sales under line faults (bench/soak): SOAK_SECONDS long, two minutes by default.
SOAK_SECONDS ?= 120
# Each fuzzer's run; its corpus carries over, so a short run goes on from the last.
FUZZ_SECONDS ?= 10

PLAIN_TESTS = ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) -LE 'soak|fuzz'
SOAK_RUN    = KIV_SOAK_SECONDS=$(SOAK_SECONDS) ctest --test-dir $(BUILD) --output-on-failure -V -L soak

.PHONY: deps build build-asan test test-fast beside-sanitizer-build soak fuzz run package clean

deps:
	@./scripts/install-deps.sh

build: deps
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@CC=clang CXX=clang++ $(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Plain build and tests, then the sanitizer build and its tests. The plain
# tests (and the soak, with WITH_SOAK=yes) mostly wait, so they run in a
# session of their own while the sanitizer build, at the lowest priority, takes
# the processor time they leave; their output follows the build's. The status
# is non-zero when any step fails.
test: build
	@status=0; log=$(BUILD)/beside-sanitizer-build.log; \
	setsid $(MAKE) --no-print-directory beside-sanitizer-build >"$$log" 2>&1 & beside=$$!; \
	trap 'kill -TERM -$$beside 2>/dev/null; exit 130' INT TERM; \
	nice -n 19 $(MAKE) --no-print-directory build-asan; built=$$?; \
	wait $$beside || status=1; \
	trap - INT TERM; \
	cat "$$log"; \
	echo "==== tests with AddressSanitizer + UndefinedBehaviorSanitizer ($(ASAN_BUILD)) ===="; \
	if [ $$built -eq 0 ]; then \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(ASAN_TEST_JOBS) -LE 'soak|fuzz' || status=1; \
	else status=1; fi; \
	exit $$status

# Part of `make test`: runs on a finished plain build.
beside-sanitizer-build:
	@status=0; \
	echo "==== tests ($(BUILD)) ===="; \
	$(PLAIN_TESTS) || status=1; \
	if [ "$(WITH_SOAK)" = yes ]; then \
	    echo "==== soak ($(BUILD)) ===="; \
	    $(SOAK_RUN) || status=1; \
	fi; \
	exit $$status

# Plain build and tests only: the quick loop while developing.
test-fast: build
	@$(PLAIN_TESTS)

soak: build
	@$(SOAK_RUN)

# The fuzzers (sanitizer build with clang) on the corpus kept in
# ${XDG_CACHE_HOME:-~/.cache}/kiv_proxy/fuzz, seeded from the committed one.
fuzz: build-asan
	@echo "==== fuzzers ($(ASAN_BUILD)), $(FUZZ_SECONDS) s each ===="
	@KIV_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L fuzz

run: build
	@./scripts/run.sh $(BUILD)

# The two .deb packages (the service; the POS plug-in) and their -dbgsym packages.
package: build
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
