# The two commands a newcomer needs are `make run` and `make test`; both install what is missing first.
.PHONY: bootstrap build test run asan-test fuzz fuzz-smoke clean

JOBS ?= $(shell nproc)

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --test-dir build --output-on-failure -j $(JOBS)

run: build
	@scripts/run

asan-test: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --test-dir build-asan --output-on-failure -j $(JOBS)

fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# The clang build of everything plus a short run of each fuzz target; CI runs it after the suite.
fuzz-smoke: bootstrap
	@JOBS=$(JOBS) scripts/fuzz-smoke

clean:
	@rm -rf build build-asan build-fuzz
