# Shortcuts over CMake. `make demo` runs one update against the bundled local
# update service; `make check` builds and passes every test.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -lt 4 ] && n=4; echo $$n)
TEST_PORT ?= 28080

.PHONY: all check demo clean

all:
	cmake -S . -B build
	cmake --build build -j$(JOBS)

# The tests run the agent itself, built for the loopback peer that they control.
check:
	cmake -S . -B build-check -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TEST_PORT)
	cmake --build build-check -j$(JOBS)
	ctest --test-dir build-check --output-on-failure -j$(JOBS)

demo:
	@sh tools/demo.sh

clean:
	rm -rf build build-check build-demo
