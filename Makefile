# The commands of the README (make run, make windows, make test).
#   make run   [ARGS="-l INFO -p 5600"]   build the release program and run it
#   make windows                          cross-build the Windows program build/windows/corvanel-backup.exe
#   make test                             build with sanitizers and run every test; build the release
#                                         configuration with its tests; run the Windows tests under wine
# And for the proofs beyond the tests:
#   make fuzz  [FUZZ_SECONDS=600]         run every fuzz target, sharing the time between them
#   make bench                            run the benchmarks (installs their tools first)
#   make tsan                             build with ThreadSanitizer and run the console's server tests
# Each first installs what it needs, and no more (scripts/install-deps says what each one takes).

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600
FUZZ_PARALLEL ?= 8

.PHONY: run windows test release-tests windows-tests fuzz fuzz-build bench tsan

run:
	scripts/install-deps run
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_TESTS=OFF
	cmake --build build/release --target corvanel-backup -j $(JOBS)
	build/release/corvanel-backup $(ARGS)

test:
	scripts/install-deps test
	$(MAKE) --no-print-directory fuzz-build
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DCORVANEL_FUZZ_SMOKE_DIR=$(CURDIR)/build/fuzz
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory release-tests
	$(MAKE) --no-print-directory windows-tests

windows:
	scripts/install-deps windows
	cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCORVANEL_TESTS=OFF
	cmake --build build/windows --target corvanel-backup -j $(JOBS)

# The release configuration (-O3) with its tests, so that the optimiser's warnings stay errors there too.
release-tests:
	cmake -S . -B build/release-test -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release-test -j $(JOBS)

# The tests of the Windows build, cross-compiled and run by ctest under wine.
windows-tests:
	cmake -S . -B build/windows-test -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1"
	cmake --build build/windows-test -j $(JOBS)
	cd build/windows-test && ctest --output-on-failure -j $(JOBS)

# The fuzz targets build with clang in a folder of their own, apart from the sanitizer build.
fuzz-build:
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCORVANEL_FUZZ=ON -DCORVANEL_TESTS=OFF
	cmake --build build/fuzz --target fuzz -j $(JOBS)

# The tests of the console's server, the connection layer under it and the program serving it, built
# with ThreadSanitizer in a folder of their own. Every report (of a test or of a program that a test
# starts) goes to build/tsan/reports; any report fails the target. tests/tsan.supp says what is
# suppressed, and why. The longest history of accesses (history_size=7) lets a report give the
# stack of a thread's earlier access, which its suppression is matched against.
# (The tests are listed in CMakeLists.txt: CORVANEL_TSAN_TESTS.)
tsan:
	scripts/install-deps tsan
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_TSAN=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
	cmake --build build/tsan -j $(JOBS)
	rm -rf build/tsan/reports && mkdir -p build/tsan/reports
	cd build/tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp log_path=$(CURDIR)/build/tsan/reports/report halt_on_error=0 second_deadlock_stack=1 history_size=7" \
	  ctest --output-on-failure -j $(JOBS)
	@if ls build/tsan/reports | grep -q .; then \
	  echo "ThreadSanitizer reports:"; grep -h -A3 "WARNING: ThreadSanitizer" build/tsan/reports/*; exit 1; \
	fi
	@echo "ThreadSanitizer: no report"

fuzz:
	scripts/install-deps fuzz
	$(MAKE) --no-print-directory fuzz-build
	fuzz/run-all build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

bench:
	scripts/install-deps run
	bench/install
	bench/run
