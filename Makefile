# vopal top-level make: `make test` (every test in four builds, one more
# build linked only) and
# `make run` (optimised build, server in the foreground on port 1119).
JOBS     ?= $(shell nproc 2>/dev/null || echo 4)
TESTDIR  := build/test
PASSDIR  := build/pass
OPTDIR   := build/opt
CLANGDIR := build/clang
RELDIR   := build/rel
LTODIR   := build/lto
# ccache when the machine has it: the builds of `make test` share most objects.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CMAKE    := cmake -S . -G Ninja $(LAUNCHER)
CTEST    := ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all test whole run release bench deps clean

all: release

deps:
	@sh mk/deps.sh

# The sanitizer build, with leak detection on in every test run.
$(TESTDIR)/build.ninja: | deps
	$(CMAKE) -B $(TESTDIR) -DCMAKE_BUILD_TYPE=Debug -DVOPAL_SANITIZE=ON
# The same with the pool's pieces and cells straight from the system
# allocator, so that the sanitizer sees pool memory used after it was given
# back, and leak detection sees every guarded block.
$(PASSDIR)/build.ninja: | deps
	$(CMAKE) -B $(PASSDIR) -DCMAKE_BUILD_TYPE=Debug -DVOPAL_SANITIZE=ON -DVOPAL_POOL_PASSTHROUGH=ON
# The optimised program users run, tests and all.
$(OPTDIR)/build.ninja: | deps
	$(CMAKE) -B $(OPTDIR) -DCMAKE_BUILD_TYPE=Release
# The second compiler: the tree builds warning-clean and passes with clang too.
$(CLANGDIR)/build.ninja: | deps
	$(CMAKE) -B $(CLANGDIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++
# A user's build: a warning a newer compiler adds does not stop it.
$(RELDIR)/build.ninja: | deps
	$(CMAKE) -B $(RELDIR) -DCMAKE_BUILD_TYPE=Release -DVOPAL_TESTS=OFF -DVOPAL_WERROR=OFF

# Every target, tests included, linked with link-time optimisation: a
# declaration that disagrees with its definition fails the link. The check
# runs as the link merges the objects, before any optimisation, so this
# build is unoptimised, which makes each link a good deal cheaper.
$(LTODIR)/build.ninja: | deps
	$(CMAKE) -B $(LTODIR) -DCMAKE_BUILD_TYPE= -DVOPAL_LTO=ON

# Warnings are errors in every build here (developers and CI); the
# link-time build's programs are not run.
test: deps $(TESTDIR)/build.ninja $(PASSDIR)/build.ninja $(OPTDIR)/build.ninja $(LTODIR)/build.ninja $(CLANGDIR)/build.ninja
	cmake --build $(TESTDIR) -j $(JOBS)
	cd $(TESTDIR) && $(CTEST)
	cmake --build $(PASSDIR) -j $(JOBS)
	cd $(PASSDIR) && $(CTEST)
	cmake --build $(OPTDIR) -j $(JOBS)
	cd $(OPTDIR) && $(CTEST)
	cmake --build $(LTODIR) -j $(JOBS)
	cmake --build $(CLANGDIR) -j $(JOBS)
	cd $(CLANGDIR) && $(CTEST)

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
