# Shortcuts over CMake. `make demo` runs one update against the bundled local
# update service and the DNS server behind it; `make check` builds and passes
# every test.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -lt 4 ] && n=4; echo $$n)
TEST_PORT ?= 28080
# The TLS build's tests use the next port, so that both builds can run at once.
TLS_TEST_PORT ?= $(shell echo $$(($(TEST_PORT) + 1)))

.PHONY: all check check-upnp check-asan check-tsan check-all soak demo demo-tls bench bench-tls bench-dns bench-follow clean

all:
	cmake -S . -B build
	cmake --build build -j$(JOBS)

# The tests run the agent itself, built for the loopback peer that they control.
check:
	@bash tools/install-deps.sh build test
	cmake -S . -B build-check -DBUILD_TESTING=ON -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TEST_PORT) -DZEMORAL_TEST_PORT=$(TEST_PORT)
	cmake --build build-check -j$(JOBS)
	ctest --test-dir build-check --output-on-failure -LE soak -j$(JOBS)
	cmake -S . -B build-check-tls -DZEMORAL_TLS=ON -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TLS_TEST_PORT) -DZEMORAL_TEST_PORT=$(TLS_TEST_PORT)
	cmake --build build-check-tls -j$(JOBS)
	ctest --test-dir build-check-tls --output-on-failure -LE soak -j$(JOBS)

# A build with UPnP IGD (libminiupnpc): the gateway's tests, miniupnpd among them.
check-upnp:
	@bash tools/install-deps.sh build test ci
	cmake -S . -B build-upnp -DBUILD_TESTING=ON -DZEMORAL_UPNP=ON -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TEST_PORT) -DZEMORAL_TEST_PORT=$(TEST_PORT)
	cmake --build build-upnp -j$(JOBS) --target zemoral follow_tests detect_tests
	ctest --test-dir build-upnp --output-on-failure -j$(JOBS) -R '^(Miniupnpd|Gateway|RuntimeLibraries)'

# The same suite under AddressSanitizer with UndefinedBehaviorSanitizer, and
# under ThreadSanitizer, each in its own build directory.
check-asan:
	@bash tools/install-deps.sh build test
	cmake -S . -B build-asan -DBUILD_TESTING=ON -DZEMORAL_SANITIZE=address -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TEST_PORT) -DZEMORAL_TEST_PORT=$(TEST_PORT)
	cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -LE soak -j$(JOBS)
	cmake -S . -B build-asan-tls -DZEMORAL_TLS=ON -DZEMORAL_SANITIZE=address -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TLS_TEST_PORT) -DZEMORAL_TEST_PORT=$(TLS_TEST_PORT)
	cmake --build build-asan-tls -j$(JOBS)
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan-tls --output-on-failure -LE soak -j$(JOBS)

check-tsan:
	@bash tools/install-deps.sh build test
	cmake -S . -B build-tsan -DBUILD_TESTING=ON -DZEMORAL_SANITIZE=thread -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TEST_PORT) -DZEMORAL_TEST_PORT=$(TEST_PORT)
	cmake --build build-tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 ctest --test-dir build-tsan --output-on-failure -LE soak -j$(JOBS)
	cmake -S . -B build-tsan-tls -DZEMORAL_TLS=ON -DZEMORAL_SANITIZE=thread -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TLS_TEST_PORT) -DZEMORAL_TEST_PORT=$(TLS_TEST_PORT)
	cmake --build build-tsan-tls -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 ctest --test-dir build-tsan-tls --output-on-failure -LE soak -j$(JOBS)

check-all: check check-asan check-tsan soak

# A year of address following on a test clock, a real TLS connection for each
# five-minute check (some three minutes): outside `make check`, run by CI.
soak:
	@bash tools/install-deps.sh build test
	cmake -S . -B build-check-tls -DZEMORAL_TLS=ON -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=$(TLS_TEST_PORT) -DZEMORAL_TEST_PORT=$(TLS_TEST_PORT)
	cmake --build build-check-tls -j$(JOBS)
	ctest --test-dir build-check-tls --output-on-failure -L soak

demo:
	@bash tools/install-deps.sh build demo
	@sh tools/demo.sh

# One verified HTTPS update, and one refused: the certificate names another host.
demo-tls:
	@bash tools/install-deps.sh build test
	@sh tools/demo-tls.sh

# One update of the agent beside curl and a floor (see bench/README.md).
bench:
	bash bench/run.sh

# One update of the TLS build beside curl over HTTPS (and the plain build beside curl over HTTP).
bench-tls:
	bash bench/run-tls.sh

# From the agent's start to a real DNS server answering the new address.
bench-dns:
	@bash tools/install-deps.sh build demo
	bash bench/dns.sh

# From an address added in a network namespace to the update's arrival at the local service.
bench-follow:
	bash bench/follow.sh

clean:
	rm -rf build build-check build-demo build-asan build-tsan build-fuzz build-bench build-deb build-package
	rm -rf build-check-tls build-asan-tls build-tsan-tls build-demo-tls build-bench-tls

.PHONY: deb check-deb check-deb-reproducible
# The Debian package: the TLS build (verifying against the system's trust
# store), the agent alone, no tests, in its own build directory:
# DEB_BUILD/zemoral_<version>_<arch>.deb. DEB_SETTINGS adds cmake -D options.
# Its time stamps are the changelog's, and cpack's own files (debian-binary,
# control, md5sums) get their modes from umask 022, so the same sources give
# the same bytes.
DEB_BUILD ?= build-package
DEB_SETTINGS ?=
deb:
	@bash tools/install-deps.sh build package
	cmake -S . -B $(DEB_BUILD) -DBUILD_TESTING=OFF -DZEMORAL_TLS=ON -DZEMORAL_UPNP=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(DEB_SETTINGS)
	cmake --build $(DEB_BUILD) -j$(JOBS) --target zemoral
	rm -f $(DEB_BUILD)/zemoral_*.deb
	cd $(DEB_BUILD) && umask 022 && \
	  SOURCE_DATE_EPOCH=$$(dpkg-parsechangelog -l "$(CURDIR)/packaging/debian/changelog" -STimestamp) cpack -G DEB

# The package as `make deb` makes it, checked (packaging/check-deb.sh):
# lintian, a scratch root, the units under a real systemd in namespaces of
# its own, updates over HTTPS to services on 127.0.0.1:TEST_PORT named by
# SERVICE, the purge. The build directory's settings are the defaults.
check-deb:
	@bash tools/install-deps.sh build package
	rm -f build-deb/CMakeCache.txt
	$(MAKE) deb DEB_BUILD=build-deb
	cmake --build build-deb -j$(JOBS) --target zemoral-service
	packaging/check-deb.sh build-deb/zemoral_*.deb build-deb/tools/zemoral-service $(TEST_PORT)

# The package made twice, in two fresh build directories a few seconds apart
# and under two umasks: the two .deb files must be the same bytes.
check-deb-reproducible:
	rm -rf build-repro-a build-repro-b
	umask 022 && $(MAKE) deb DEB_BUILD=build-repro-a
	sleep 2
	umask 002 && $(MAKE) deb DEB_BUILD=build-repro-b
	cmp build-repro-a/zemoral_*.deb build-repro-b/zemoral_*.deb
	rm -rf build-repro-a build-repro-b
