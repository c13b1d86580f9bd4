# The two commands a newcomer needs are `make run` and `make test`; both install what is missing first.
.PHONY: bootstrap build package test run asan-test tsan-test crash-test fuzz fuzz-smoke clean

JOBS ?= $(shell nproc)

# ccache (when bootstrap has installed it): one cache per machine outside the clone, and paths below the clone
# written relative, so that a fresh clone in another folder hits what the last one compiled.
export CCACHE_DIR ?= $(HOME)/.cache/lmvidarc-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 25G

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# Debian packages of the build into build/packages/ (see packaging/CMakeLists.txt).
package: build
	@cd build && cpack -G DEB >/dev/null && ls packages/*.deb

test: build
	@ctest --test-dir build --output-on-failure -j $(JOBS)

# Only what the server needs to run: the program, its schema library, the generator and the web page; the test
# programs and the desktop programs are built by `make build` and `make test`.
run: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target lmVidarc lmVidarcSchema lmVidarcGen lmvWebPage
	@scripts/run

asan-test: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Crash consistency: 50 rounds of SIGKILL during a mixed load (the suite itself runs 3); last line
# "crash: rounds=<n> failures=<m> seed=<s>". LMV_CRASH_SEED repeats a run.
crash-test: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target lmCrashConsistency_test lmVidarc lmVidarcSchema
	@LMVIDARC_BIN=$(CURDIR)/build/bin LMV_CRASH_ROUNDS=$${LMV_CRASH_ROUNDS:-50} build/tests-bin/lmCrashConsistency_test

# The transport and server suites under the thread sanitizer; see scripts/tsan-test.
tsan-test: bootstrap
	@JOBS=$(JOBS) scripts/tsan-test

fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# The clang build of everything plus a short run of each fuzz target; CI runs it after the suite.
fuzz-smoke: bootstrap
	@JOBS=$(JOBS) scripts/fuzz-smoke

clean:
	@rm -rf build build-asan build-tsan build-fuzz
