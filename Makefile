# Front door: `make demo` and `make test` do all the set-up on a fresh machine.
.PHONY: all bootstrap binaries release asan test demo bench fuzz format format-check clean

all: release

bootstrap:
	@bash scripts/bootstrap

# Real i386 programs from Debian's packages for the tests and benchmarks;
# fetched before the builds, whose test lists name the programs found.
binaries: bootstrap
	@bash scripts/fetch-binaries build/binaries

release: bootstrap
	cmake --preset release
	cmake --build --preset release

asan: bootstrap
	cmake --preset asan
	cmake --build --preset asan

test: format-check binaries release asan
	ctest --preset release
	ctest --preset asan

demo: release
	bash scripts/demo build/release/stage

bench: binaries release
	bash scripts/bench build/release

fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash scripts/fuzz build/fuzz

SOURCES = find src workbench tests bench fuzz \( -name '*.h' -o -name '*.cpp' \) -print0

format:
	$(SOURCES) | xargs -0 clang-format -i

# Fails on any file that `make format` would change.
format-check: bootstrap
	$(SOURCES) | xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf build
