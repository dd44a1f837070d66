# The two commands a fresh clone needs: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
GENERATOR  := -G Ninja
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local

.PHONY: all deps configure build run test test-package install deb asan bench screenshots clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/qordex

# The package test builds the whole package: it runs by `make test-package`.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE package

test-package: build
	cd $(BUILD) && ctest --output-on-failure -L package --timeout 3600

# Into $(DESTDIR)$(PREFIX): bin/, share/applications, icons, metainfo, man, completion.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# dist/qordex_VERSION_ARCH.deb, built from a clean copy of the tree.
deb: deps
	@bash scripts/make-deb.sh

asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQORDEX_SANITIZE=ON
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -LE package
	@bash scripts/fuzz-smoke.sh

bench: build
	@bash bench/run.sh $(BUILD)

# Every window at an 11-point font, light and dark, into docs/ for the README.
screenshots: build
	$(BUILD)/bin/qordex-screenshots docs

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
