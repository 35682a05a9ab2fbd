# Set-up, build and test entry points; see README.md.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Black-box tests mostly wait on the agents they start, so they run in parallel beyond the cores.
E2E_JOBS ?= $(shell n=$$(nproc); echo $$(( n * 2 < 6 ? n * 2 : 6 )))
PYTHON ?= /usr/bin/python3

LINUX_PACKAGES := cmake ninja-build g++ make python3 googletest libgtest-dev libgmock-dev \
	libbenchmark-dev libboost-regex1.81-dev libmbedtls-dev
# What the Windows executable alone needs: the cross toolchain (the preset also finds the test
# libraries) and Wine to run it.
WINDOWS_RUN_PACKAGES := $(LINUX_PACKAGES) gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
	mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 wine64
CHECK_PACKAGES := $(LINUX_PACKAGES) clang libclang-rt-14-dev \
	gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
	binutils-mingw-w64-x86-64 wine64 python3-pytest python3-pytest-xdist util-linux \
	openssh-server nginx-light dnsmasq-base chrony wixl msitools openssl

.PHONY: run run-windows print check deps-linux deps-windows-run deps-check build-linux \
	build-linux-asan build-windows build-fuzz package dist-linux test-linux test-windows test-e2e \
	fuzz bench format clean

# The configuration `make run` and `make run-windows` start with: the sample, or with PORT given
# (make run PORT=10060) the sample with ListenPort replaced, through a file of its own that
# includes the sample and sets ListenPort after it.
RUN_CONFIG := conf/yelvan_vadido.conf
ifdef PORT
RUN_CONFIG := build/run-port-$(PORT).conf
endif

build/run-port-%.conf: conf/yelvan_vadido.conf
	@mkdir -p build
	printf 'Include=conf/yelvan_vadido.conf\nListenPort=%s\n' '$*' > $@

# Builds only the Linux agent (no tests, no benchmarks) and runs it in the console on the sample
# configuration (passive checks on 127.0.0.1:10050, or PORT; Ctrl+C stops it).
run: deps-linux build/linux/build.ninja $(RUN_CONFIG)
	cmake --build --preset linux -j $(JOBS) --target yelvan_vadido
	./build/linux/yelvan_vadido -c $(RUN_CONFIG)

# The same with the Windows executable under Wine: only the executable is built, and only what
# builds and runs it is installed.
run-windows: deps-windows-run build/windows/build.ninja $(RUN_CONFIG)
	cmake --build --preset windows -j $(JOBS) --target yelvan_vadido
	tools/wine/winerun build/windows/yelvan_vadido.exe -c $(RUN_CONFIG)

# Prints every item with its value (print mode) on the sample configuration.
print: deps-linux build-linux
	./build/linux/yelvan_vadido -c conf/yelvan_vadido.conf -p

# Installs what is missing, builds every configuration and the installer package, and runs every
# test.
check: deps-check build-linux-asan build-windows build-fuzz
	$(MAKE) package test-linux test-windows test-e2e fuzz

deps-linux:
	@tools/ensure-packages $(LINUX_PACKAGES)

deps-windows-run:
	@tools/ensure-packages $(WINDOWS_RUN_PACKAGES)

deps-check:
	@tools/ensure-packages $(CHECK_PACKAGES)

build/%/build.ninja:
	cmake --preset $*

build-linux: build/linux/build.ninja
	cmake --build --preset linux -j $(JOBS)

build-linux-asan: build/linux-asan/build.ninja
	cmake --build --preset linux-asan -j $(JOBS)

build-windows: build/windows/build.ninja
	cmake --build --preset windows -j $(JOBS)

build-fuzz: build/linux-fuzz/build.ninja
	cmake --build --preset linux-fuzz -j $(JOBS)

# The Windows installer package: build/windows/yelvan_vadido-<version>-x64.msi, holding the
# stripped executable; its debug information stays in build/windows/yelvan_vadido.exe.debug.
package: build-windows
	@tools/ensure-packages wixl msitools binutils-mingw-w64-x86-64
	packaging/windows/build-msi build/windows/yelvan_vadido.exe build/windows

# The Linux agent to install: build/linux/dist/yelvan_vadido, stripped; its debug information
# stays in build/linux/yelvan_vadido.debug, which the stripped binary names.
dist-linux: deps-linux build/linux/build.ninja
	cmake --build --preset linux -j $(JOBS) --target yelvan_vadido
	packaging/strip-debug objcopy build/linux/yelvan_vadido build/linux/dist/yelvan_vadido \
		build/linux/yelvan_vadido.debug

test-linux:
	ctest --preset linux-asan -j $(JOBS)

test-windows:
	tools/wine/wineprefix ensure
	ctest --preset windows -j $(JOBS); rc=$$?; tools/wine/wineprefix stop; exit $$rc

test-e2e:
	tools/wine/wineprefix ensure
	YVN_LINUX_BIN=$(CURDIR)/build/linux-asan/yelvan_vadido \
	YVN_WINDOWS_BIN=$(CURDIR)/build/windows/yelvan_vadido.exe \
	$(PYTHON) -m pytest -q -n $(E2E_JOBS) --dist loadgroup tests/e2e; rc=$$?; tools/wine/wineprefix stop; exit $$rc

# Every fuzzer runs for a short, bounded time, as many at a time as there are cores.
FUZZ_SECONDS ?= 10
fuzz:
	tools/run-fuzzers build/linux-fuzz $(FUZZ_SECONDS)

bench: build-linux
	./build/linux/bench/yvn_bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
