# The two commands of the README.
#   make run   [ARGS="-l INFO -p 5600"]   build the release program and run it
#   make test                             build with sanitizers and run every test

JOBS ?= $(shell nproc)

.PHONY: run test

run:
	scripts/install-deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_TESTS=OFF
	cmake --build build/release --target corvanel-backup -j $(JOBS)
	build/release/corvanel-backup $(ARGS)

test:
	scripts/install-deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)
