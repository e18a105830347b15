# vopal top-level make: `make test` (sanitizer build, every test) and
# `make run` (optimised build, server in the foreground on port 1119).
JOBS     ?= $(shell nproc 2>/dev/null || echo 4)
TESTDIR  := build/test
RELDIR   := build/rel
LTODIR   := build/lto

.PHONY: all test whole run release bench deps clean

all: release

deps:
	@sh mk/deps.sh

$(TESTDIR)/build.ninja: | deps
	cmake -S . -B $(TESTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOPAL_SANITIZE=ON

$(RELDIR)/build.ninja: | deps
	cmake -S . -B $(RELDIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOPAL_TESTS=OFF

# Every target, tests included, linked with link-time optimisation: a
# declaration that disagrees with its definition fails the link. The check
# runs as the link merges the objects, before any optimisation, so this
# build is unoptimised, which makes each link a good deal cheaper.
$(LTODIR)/build.ninja: | deps
	cmake -S . -B $(LTODIR) -G Ninja -DCMAKE_BUILD_TYPE= -DVOPAL_LTO=ON

# The optimised build is checked too: `make run` and the benchmarks use it;
# and the link-time build, whose programs are not run.
test: deps $(TESTDIR)/build.ninja $(RELDIR)/build.ninja $(LTODIR)/build.ninja
	cmake --build $(TESTDIR) -j $(JOBS)
	cd $(TESTDIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	cmake --build $(RELDIR) -j $(JOBS)
	cmake --build $(LTODIR) -j $(JOBS)

# Every test program whole and shuffled, from a folder outside the tree
# (after `make test`): what one test leaves behind must not touch the next.
whole:
	sh mk/whole.sh $(TESTDIR) $(JOBS)

release: deps $(RELDIR)/build.ninja
	cmake --build $(RELDIR) -j $(JOBS)

run: release
	sh mk/run.sh $(RELDIR)

bench: release
	@ls $(RELDIR)/bench/ 2>/dev/null | grep _bench || true

clean:
	rm -rf build
