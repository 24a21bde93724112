# Front door of the build. `make demo` builds the library and runs the demo program, read from
# outside by ymalloc-stat while it runs (ARCH=arm for 32-bit ARM); `make check` builds and runs
# every test on the host (with valgrind memcheck on the thread-exit and stress programs), under the
# address and undefined-behaviour sanitizers, under the thread sanitizer, the C++ interface's tests
# again with clang and libc++, as short libFuzzer runs, and on 32-bit ARM under qemu-user, then
# checks the exported interface against its ABI baselines (make abi-check). `make deb` (ARCH=arm)
# builds the Debian packages, `make deb-test` installs and tests them in clean Debian roots. Missing
# Debian packages are installed with apt-get.

# Parallel build jobs of every cmake --build here (make check JOBS=4 on a shared machine).
JOBS ?= $(shell nproc)
# cmake --build runs make inside this make: without this, every directory it enters is announced.
MAKEFLAGS += --no-print-directory
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

HOST_PACKAGES := cmake make g++ googletest pkg-config binutils valgrind python3 libmicrohttpd-dev
# What the tests run beside our programs: man (the manual page is checked with man -l), a real
# Prometheus server, promtool and node exporter for the exporter's tests, systemd's
# systemd-analyze for its unit (setpriv, which runs the unit's command as its user, is util-linux),
# and abidw and abidiff for the ABI check.
# Real programs the preload runs unmodified (Debian's own python3.11 and its regression suite,
# the SQLite shell, git, xz; g++ is above); their armhf builds are fetched by the ARM test itself.
CHECK_PACKAGES := man-db prometheus prometheus-node-exporter systemd abigail-tools \
                  python3.11 libpython3.11-testsuite sqlite3 git xz-utils
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
# The C++ interface is tested with both standard libraries: libstdc++ (g++) and libc++ (clang).
LIBCXX_PACKAGES := clang-19 libc++-19-dev libc++abi-19-dev
ARM_PACKAGES := g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
# Debian's packaging tools for make deb (the packages' build dependencies are the lists above), the
# cross-build essentials and target packages for make deb ARCH=arm, and what make deb-test runs.
DEB_PACKAGES := dpkg-dev debhelper devscripts lintian
DEB_ARM_PACKAGES := crossbuild-essential-armhf pkgconf:armhf libmicrohttpd-dev:armhf
DEB_TEST_PACKAGES := mmdebstrap piuparts autopkgtest clang-19

.PHONY: all demo check abi-check deb deb-test sysroot-check deps-deb deps-deb-test check-host check-asan check-tsan \
        check-libcxx check-fuzz check-arm deps-host deps-check deps-libcxx deps-fuzz deps-arm \
        bench stress clean check-programs

all: demo

# Installs each named Debian package that is not installed yet.
define install_missing
	@missing=""; for p in $(1); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "installing:$$missing"; \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing || \
	    { $(SUDO) apt-get update -q && \
	      $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; }; \
	fi
endef

deps-host:
	$(call install_missing,$(HOST_PACKAGES))

deps-check: deps-host
	$(call install_missing,$(CHECK_PACKAGES))

deps-fuzz: deps-host
	$(call install_missing,$(FUZZ_PACKAGES))

deps-libcxx: deps-host
	$(call install_missing,$(LIBCXX_PACKAGES))

# The ARM build links ymalloc-stat with Debian's armhf libmicrohttpd: the armhf architecture is
# added (and the package lists fetched) only when it is missing.
deps-arm: deps-host
	@dpkg --print-foreign-architectures | grep -qx armhf || \
	    { $(SUDO) dpkg --add-architecture armhf && $(SUDO) apt-get update -q; }
	$(call install_missing,$(ARM_PACKAGES) libmicrohttpd-dev:armhf)

deps-deb: deps-check
	$(call install_missing,$(DEB_PACKAGES))
ifeq ($(ARCH),arm)
	$(MAKE) --no-print-directory deps-arm
	$(call install_missing,$(DEB_ARM_PACKAGES))
endif

# (the sysroot build links with the cross binutils)
deps-deb-test: deps-deb deps-arm
	$(call install_missing,$(DEB_TEST_PACKAGES))

# ARM programs run under qemu-user with the cross toolchain's C library (see the toolchain file).
QEMU_ARM := qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib

# ARCH=arm runs the demo on 32-bit ARM under qemu-user; DEMO_ARGS passes options to the demo.
# First the tour (tools/ymalloc_tour.c, the README's five-minute tour) runs. While the demo runs,
# ymalloc-stat reads it once from outside (a second into the run, one table per component); then
# the demo prints its own report. Fails when any of them fails.
ARCH ?= host
DEMO_ARGS ?=
define run_demo
	@printf '\n%s\n' "tools/ymalloc_tour: the README's five-minute tour"; $(2) $(1)/tools/ymalloc_tour
	@printf '\n%s\n' "tools/ymalloc_demo$(if $(DEMO_ARGS), $(DEMO_ARGS)): a simulated platform process"
	@$(2) $(1)/tools/ymalloc_demo $(DEMO_ARGS) & demo=$$!; \
	sleep 1; \
	table=$$($(2) $(1)/tools/ymalloc_stat/ymalloc-stat --by component $$demo); stat=$$?; \
	printf '\nymalloc-stat --by component %s: the running demo, read from outside\n%s\n\n' $$demo "$$table"; \
	wait $$demo; rc=$$?; \
	[ $$rc -eq 0 ] && [ $$stat -eq 0 ]
endef
ifeq ($(ARCH),arm)
demo: deps-arm
	cmake --preset arm
	cmake --build build/arm -j $(JOBS) --target ymalloc_tour ymalloc_demo ymalloc_stat
	$(call run_demo,build/arm,$(QEMU_ARM))
else
demo: deps-host
	cmake --preset host
	cmake --build build/host -j $(JOBS) --target ymalloc_tour ymalloc_demo ymalloc_stat
	$(call run_demo,build/host,)
endif

check: check-host check-asan check-tsan check-libcxx check-fuzz check-arm abi-check

# The exported interface against the committed baselines of each architecture (abi/amd64,
# abi/armhf, written by abidw from these presets' -g builds): fails on any change abidiff reports.
abi-check: deps-check deps-arm
	cmake --preset host
	cmake --build build/host -j $(JOBS) --target ymalloc_report
	sh abi/check abi/$(shell dpkg --print-architecture) build/host
	cmake --preset arm
	cmake --build build/arm -j $(JOBS) --target ymalloc_report
	sh abi/check abi/armhf build/arm

check-host: deps-check
	cmake --preset host
	cmake --build build/host -j $(JOBS)
	ctest --preset host

check-asan: deps-check
	cmake --preset asan
	cmake --build build/asan -j $(JOBS)
	ctest --preset asan

check-tsan: deps-check
	cmake --preset tsan
	cmake --build build/tsan -j $(JOBS)
	ctest --preset tsan

# The C++ interface's tests built with clang 19 against libc++ 19.
check-libcxx: deps-libcxx
	cmake --preset libcxx
	cmake --build --preset libcxx -j $(JOBS)
	ctest --preset libcxx

# Short libFuzzer runs over the committed seed corpora (clang).
check-fuzz: deps-fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

# The ARM run must be ARM: every test program is checked to be a 32-bit ARM executable first.
check-arm: deps-arm deps-check
	cmake --preset arm
	cmake --build build/arm -j $(JOBS)
	@for t in build/arm/tests/*/*_test; do \
	    readelf -h $$t | grep -q "Class:.*ELF32" && readelf -h $$t | grep -q "Machine:.*ARM" || \
	        { echo "$$t is not a 32-bit ARM program"; exit 1; }; \
	done; echo "test programs are 32-bit ARM executables"
	ctest --preset arm

# Google Benchmark ratios against baselines of the same run, callgrind instruction counts and ARM
# memory figures; prints a table and writes build/bench/results/pairs.png.
bench:
	bench/run

# Real programs on the preload, longer than in check: more of Python's regression suite, and the
# SQLite shell and xz on larger inputs (host build).
PROGRAM_TESTS ?= test_threading test_subprocess test_ctypes test_re test_json test_sqlite3 test_os test_io \
                 test_collections test_dict test_set test_unicode test_pickle test_zlib test_lzma test_bz2 \
                 test_asyncio test_multiprocessing_fork test_mmap test_struct test_decimal test_itertools
check-programs: deps-check
	cmake --preset host
	cmake --build build/host -j $(JOBS)
	@set -e; p="python3 tests/preload/programs_test.py --run build/host/tools/ymalloc_run/ymalloc-run \
	    --stat build/host/tools/ymalloc_stat/ymalloc-stat"; \
	for c in python git gxx; do echo "== $$c"; $$p $$c; done; \
	echo "== sqlite (600000 rows)"; $$p sqlite --rows 600000; \
	echo "== xz (64 MB)"; $$p xz --xz-megabytes 64; \
	for t in $(PROGRAM_TESTS); do echo "== $$t"; $$p regrtest:$$t || [ $$? -eq 77 ]; done

# The long randomised stress run: minutes, over a billion operations on a many-core host.
STRESS_ARGS ?= --long
stress: deps-host
	cmake --preset host
	cmake --build build/host -j $(JOBS) --target ymalloc_stress
	build/host/tests/stress/ymalloc_stress $(STRESS_ARGS)

# Debian packages (debian/): make deb builds them for the build machine with the whole test suite
# (dpkg-buildpackage -us -uc -b), make deb ARCH=arm cross-builds armhf (-a armhf -Pcross,nocheck);
# lintian --pedantic then checks them and fails on any error or warning. The build runs on a copy
# of the tree (its files as git knows them, changes included) in build/deb/<arch>/ymalloc, and
# the packages are written to build/deb/<arch>. DEB_BUILD_OPTIONS passes more options
# (nocheck, say); JOBS sets the build's parallel=.
ifeq ($(ARCH),arm)
DEB_ARCH := armhf
DEB_FLAGS := -a armhf -Pcross,nocheck
else
DEB_ARCH := $(shell dpkg --print-architecture)
DEB_FLAGS :=
endif
DEB_OUT := build/deb/$(DEB_ARCH)
deb: deps-deb
	rm -rf $(DEB_OUT)
	mkdir -p $(DEB_OUT)/ymalloc
	git ls-files --cached --others --exclude-standard | while read -r f; do [ ! -e "$$f" ] || echo "$$f"; done | \
	    tar --verbatim-files-from -T - -cf - | tar -C $(DEB_OUT)/ymalloc -xf -
	cd $(DEB_OUT)/ymalloc && DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" \
	    dpkg-buildpackage -us -uc -b $(DEB_FLAGS)
	lintian --pedantic --fail-on error,warning $(DEB_OUT)/*.changes

# The packages installed for real (after make deb and make deb ARCH=arm): in clean Debian roots
# made with mmdebstrap, a program built through pkg-config and through find_package runs and
# ymalloc-stat reads it (on the host's architecture, then armhf through multiarch under qemu);
# piuparts installs and purges them; autopkgtest runs debian/tests; two package builds from
# different paths give byte-identical packages; and a build with the sysroot toolchain file takes
# nothing from the build host's /usr.
deb-test: deps-deb-test
	JOBS=$(JOBS) sh tests/packages/reproducible.sh . build/deb-reproducible
	sh tests/packages/check.sh . build/deb
	JOBS=$(JOBS) sh tests/sysroot/check.sh . build/sysroot-check

sysroot-check: deps-deb-test
	JOBS=$(JOBS) sh tests/sysroot/check.sh . build/sysroot-check

clean:
	rm -rf build
