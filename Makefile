# Thin wrapper around CMake. `make demo` builds and repairs a bundled damaged
# table; `make test` builds and runs every test, plainly and under the
# address and undefined-behaviour sanitizers. Both first run
# scripts/setup.sh, which installs what is missing (as root) or says what to
# install (as a user).
BUILD      ?= build
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup build build-only build-asan test test-plain test-asan demo install deb bench fuzz clean

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, with the build tools only: no test packages are
# looked for or installed (`make install` and `make deb` build this way).
build-only:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target tblmend

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTBLMEND_SANITIZE=ON -DTBLMEND_REQUIRE_TESTS=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-plain: build
	cmake -S . -B $(BUILD) -DTBLMEND_REQUIRE_TESTS=ON >/dev/null
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-plain test-asan

demo: build
	bash demo/run_demo.sh $(BUILD)

install: build-only
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package (binary, manual page, bash completion, copyright file)
# made with dpkg-deb into DEB_DIR.
DEB_DIR ?= $(BUILD)/deb
deb: build-only
	bash scripts/make_deb.sh $(BUILD) $(DEB_DIR)

bench: build
	bash bench/run_bench.sh $(BUILD)
	bash bench/batch_bench.sh $(BUILD)

# Fuzzing with libFuzzer (clang): each target for FUZZ_SECONDS, from the
# seed corpus and the saved findings; new crashes land in fuzz-run/.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTBLMEND_FUZZ=ON -DTBLMEND_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 $(FUZZ_BUILD)/fuzz_make_corpus $(FUZZ_BUILD)/seeds
	/usr/bin/python3 tests/families/fuzz_seeds.py $(FUZZ_BUILD)/seeds
	for t in open_walk repair names dbase_index foxpro_index; do \
	  mkdir -p fuzz-run/$$t $(FUZZ_BUILD)/seeds/$$t tests/fuzz/findings/$$t && \
	  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  $(FUZZ_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 \
	    -artifact_prefix=fuzz-run/$$t- fuzz-run/$$t $(FUZZ_BUILD)/seeds/$$t tests/fuzz/findings/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) demo-run bench-run fuzz-run
