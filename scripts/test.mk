# The test command's stages and what each needs first, run by `bash scripts/test.sh` with
# `make -j --output-sync=target` (which make alone runs as well: make -f scripts/test.mk -j -O).
#
# Every stage is a phony target, so each run of the command runs every stage once. A stage's
# prerequisites are what it needs first (a build, an installed module, an environment that no other
# pip may change meanwhile); a stage alone, make -f scripts/test.mk -j -O cpp-tests, runs with those
# alone. The whole run's order, which keeps stages from competing for the CPUs, is the block of
# order-only prerequisites at the end. Each stage's output goes to build/logs/<stage>.log and is
# shown when it ends (scripts/lib/stage.sh, the first line of every recipe, which also sets the
# stage's nice level).
SHELL := bash
.SHELLFLAGS := -euo pipefail -c
.ONESHELL:
.SILENT:
.DEFAULT_GOAL := all

root := $(abspath $(dir $(lastword $(MAKEFILE_LIST)))..)
# The recipes name the tree's files from its top.
ifneq ($(CURDIR),$(root))
$(error run from the tree's top: make -f scripts/test.mk)
endif
stage = source $(root)/scripts/lib/stage.sh $@
export ZELT_TEST_LOGS := $(root)/build/logs
export ZELT_TEST_START := $(shell date +%s)
nproc := $(shell nproc)
# The functions of scripts/lib that a recipe calls (build_tbb_dir, build_pybind11_dir).
libs = root=$(root); source $(root)/scripts/lib/build-tbb.sh; source $(root)/scripts/lib/build-pybind11.sh

# Several builds here compile the same sources with the same flags (the module for each
# interpreter, the SDK, the wheel and the sdist): ccache compiles such a translation unit once. Its
# cache lives in build/, so a clean clone starts with an empty one and nothing outlives the tree.
# The build folder is left out of the hash, so builds in different folders share entries; no base
# folder is set, since ccache would then hand the compiler relative paths, and the source paths
# that error messages name must stay those of the tree.
export CMAKE_CXX_COMPILER_LAUNCHER := ccache
export CMAKE_C_COMPILER_LAUNCHER := ccache
export CCACHE_DIR ?= $(root)/build/ccache
export CCACHE_NOHASHDIR := true
# The core's test program uses a precompiled header, which ccache caches only with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros
# One name for the compiler in every build: ccache hashes the name it is called by, and CMake
# picks c++ on its own where scikit-build-core's builds call g++, so the same compile missed.
ifeq ($(origin CC),default)
CC := gcc
endif
ifeq ($(origin CXX),default)
CXX := g++
endif
export CC CXX

# A virtual environment of the tests' own, so the installed module is checked with no build tree
# on its path (the scripts that the stages call find it through ZELT_TEST_VENV).
#
# Bytecode: every environment here is installed without it, and each module that the runs import
# is compiled on its first import into build/pycache, where every later process of that interpreter
# finds it (PYTHONPYCACHEPREFIX). pip's compiling of all the modules that an environment holds took
# 110 s of CPU of the 160 s that installing the test dependencies took (2 CPUs); the runs import
# about a third of those modules. A PYTHONDONTWRITEBYTECODE from the caller would have every
# process compile them again, so it does not apply here.
export ZELT_TEST_VENV ?= $(root)/.venv-test
venv := $(ZELT_TEST_VENV)
py := $(venv)/bin/python
export PATH := $(venv)/bin:$(PATH)
export PYTHONPYCACHEPREFIX := $(root)/build/pycache
unexport PYTHONDONTWRITEBYTECODE
# The toolkits that the Python tests import, compiled by one process once their environment is
# installed, before the tests' workers start (which would compile the same modules side by side):
# 32 s of CPU, where two workers took 47 s of CPU more with a cold cache than with a warm one.
warm_bytecode = -W ignore -c 'import numpy, openfermion, openqasm3, pennylane, pytest, qiskit, \
  qiskit.qasm3, xdist; import scipy.linalg, scipy.optimize, scipy.sparse.linalg'

# The oldest and the newest supported interpreter, where this machine has them (pyenv keeps them in
# ~/.pyenv/versions): the Python tests run on them too, each in an environment of its own
# ($(venv)-3.9, $(venv)-3.13). A missing interpreter is a note, not a failure.
python-3.9 := $(shell bash -c 'source $(root)/scripts/lib/find-python.sh && find_python 3.9')
python-3.13 := $(shell bash -c 'source $(root)/scripts/lib/find-python.sh && find_python 3.13')

# From the tests' folder, so `import zelt` finds the installed module, not a build tree. Processes
# (pytest-xdist) each running whole test files, so that a file's fixtures and module state stay in
# one process. On many CPUs the three interpreters' runs go side by side, each with a third of the
# CPUs: a run there is bound by its longest test file and its workers' start, not by the CPUs
# (about 150 s on 13 CPUs as on 4). On fewer CPUs they run one after another, a process per CPU
# each.
side_by_side := $(shell test $(nproc) -ge 9 && echo 1)
pytest_args := -q -p no:cacheprovider -n $(if $(side_by_side),$(shell expr $(nproc) / 3),$(nproc)) \
  --dist loadfile

.PHONY: all format-check test-environment build-tools fixed-prefixes test-dependencies \
  cpp-build mpi-build sanitizer-build fuzz-build wheel sdk docs cpp-tests python-tests mpi-tests \
  sanitizers fuzzing test-dependencies-3.9 test-dependencies-3.13 module-3.9 module-3.13 \
  python-tests-3.9 python-tests-3.13

# Every check.
all: format-check cpp-tests python-tests python-tests-3.9 python-tests-3.13 mpi-tests docs sdk \
  sanitizers fuzzing
	ran=()
	for python in $(py) $(if $(python-3.9),$(venv)-3.9/bin/python) \
	  $(if $(python-3.13),$(venv)-3.13/bin/python); do
	  ran+=("$$($$python -c 'import platform; print(platform.python_version())')")
	done
	echo "Python tests ran on Python $${ran[*]}"
	printf '== done (%d min %02d s)\n' $$((($$(date +%s) - ZELT_TEST_START) / 60)) \
	  $$((($$(date +%s) - ZELT_TEST_START) % 60))
	ccache --show-stats | sed 's/^/ccache: /'

# The C++ sources are in the tree's one format (.clang-format).
format-check:
	$(stage) 0
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-16 --dry-run -Werror

# pip itself is brought up to date first: the release that comes with the interpreter took 224 s
# to install the test dependencies, the current one 172 s (on idle CPUs). ccache's counters start
# here, so that the statistics at the end are this run's.
test-environment:
	$(stage) 0
	ccache --zero-stats >/dev/null
	[[ -x $(py) ]] || python3 -m venv $(venv)
	$(py) -m pip install -q --no-compile --upgrade pip

# What the C++ builds need from the environment first (CMake, Ninja, oneTBB and pybind11 at the
# versions that requirements-test.txt names), so that the C++ tests' build runs beside the rest.
build-tools: test-environment
	$(stage) 0
	$(py) -m pip install -q --no-compile \
	  -r <(grep -E '^(cmake|ninja|tbb-devel|pybind11)\b' requirements-test.txt)

# The oneTBB and pybind11 that the module's builds use, each in its fixed prefix
# (scripts/lib/build-tbb.sh, scripts/lib/build-pybind11.sh), installed there once, so that ccache
# makes the library's objects once for the C++ tests, the SDK, the wheel, the module of every
# interpreter and the MPI build. The sanitizer and fuzzer builds take the test environment's own
# release, found through the interpreter.
fixed-prefixes: build-tools
	$(stage) 0
	$(libs)
	build_tbb_dir $(py)
	build_pybind11_dir $(py)

# The C++ tests need no extension module (the Python tests use the installed one). The test
# programs' own files at -O1: the build took 311 s of CPU instead of 428 s with them at -O3, and
# CTest ran as long (25 s of CPU both ways, 2 CPUs); the code they check, the libraries', stays at
# -O3. Their files as unity builds (ZELT_TEST_UNITY_BUILD), as in scripts/sanitize.sh. At nice 10:
# the C++ tests wait for it.
cpp-build: build-tools fixed-prefixes
	$(stage) 10
	$(libs)
	cmake -S . -B build/tests -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_BUILD_MODULE=OFF \
	  -DZELT_TEST_COMPILE_OPTIONS=-O1 -DZELT_TEST_UNITY_BUILD=ON -DPython_EXECUTABLE=$(py) \
	  -DTBB_DIR="$$(build_tbb_dir $(py))" >/dev/null
	cmake --build build/tests -j $(nproc)

# The test and the documentation tools, resolved together.
test-dependencies: build-tools
	$(stage) 0
	$(py) -m pip install -q --no-compile -r requirements-test.txt -r docs/requirements.txt
	$(py) $(warm_bytecode)

# The builds of the later stages, in the CPUs' idle time: the MPI build (its environment, module
# and C++ test programs), the instrumented builds. The instrumented builds install into the test
# environment, so they come after its pip.
mpi-build: build-tools fixed-prefixes
	$(stage) 19
	bash scripts/test-mpi.sh --build
sanitizer-build: test-dependencies
	$(stage) 19
	bash scripts/sanitize.sh --build
fuzz-build: test-dependencies
	$(stage) 19
	bash scripts/fuzz.sh --build

# The wheel and the sdist that go to the package index, built once (scripts/wheel.sh: auditwheel,
# check-wheel-contents, twine check): the tests run against this very wheel, and
# scripts/test-sdk.sh installs it and the sdist into fresh environments.
wheel: test-dependencies fixed-prefixes
	$(stage) 0
	ZELT_WHEEL_PYTHONS=$(py) bash scripts/wheel.sh
	$(py) -m pip uninstall -q -y zelt-quantum
	$(py) -m pip install -q --no-compile dist/zelt_quantum-*.whl

# Beside the tests: the installed C++ SDK with its example, and the wheel and the sdist built above
# in fresh environments (its own builds in idle time).
sdk: wheel
	$(stage) 19
	PYTHON=$(py) ZELT_DIST_BUILT=1 bash scripts/test-sdk.sh

# The documentation site as `bash scripts/docs.sh` builds it from a fresh clone: it executes the
# tutorials (their executed copies are removed first) against the installed modules, so that they
# never go stale, the MPI tutorial under mpirun in the MPI build; then builds the site with
# warnings as errors and checks it in Chromium. Beside the tests.
docs: wheel mpi-build
	$(stage) 0
	rm -rf build/notebooks
	bash scripts/docs.sh

cpp-tests: cpp-build
	$(stage) 0
	ctest --test-dir build/tests --output-on-failure --no-tests=error -j $(nproc)

python-tests: wheel
	$(stage) 0
	cd py/tests/python && $(py) -m pytest $(pytest_args)

# The oldest and the newest supported interpreter: its environment with the test dependencies (in
# the background from the start), the module built into it in idle time with the C++ tests' oneTBB
# (so the library's objects are the ones that build made) and the wheel's pybind11, then the Python
# tests on it.
test-dependencies-3.9 test-dependencies-3.13: test-dependencies-%:
	$(stage) 19
	[[ -n "$(python-$*)" ]] || { echo "note: no Python $* on this machine"; exit 0; }
	[[ -x $(venv)-$*/bin/python ]] || $(python-$*) -m venv $(venv)-$*
	$(venv)-$*/bin/python -m pip install -q --no-compile --upgrade pip
	$(venv)-$*/bin/python -m pip install -q --no-compile -r requirements-test.txt
	$(venv)-$*/bin/python $(warm_bytecode)
module-3.9 module-3.13: module-%: test-dependencies-% fixed-prefixes
	$(stage) 19
	[[ -n "$(python-$*)" ]] || exit 0
	$(libs)
	$(venv)-$*/bin/python -m pip install -q --no-compile . \
	  --config-settings=cmake.define.TBB_DIR="$$(build_tbb_dir $(py))" \
	  --config-settings=cmake.define.pybind11_DIR="$$(build_pybind11_dir $(py))"
python-tests-3.9 python-tests-3.13: python-tests-%: module-%
	$(stage) 0
	[[ -n "$(python-$*)" ]] ||
	  { echo "note: no Python $* on this machine; the Python tests did not run on it"; exit 0; }
	cd py/tests/python && PATH=$(venv)-$*/bin:$$PATH $(venv)-$*/bin/python -m pytest $(pytest_args)

# The MPI build under mpirun with 1, 2, 4 and 8 ranks, against one process of the default build.
mpi-tests: mpi-build wheel
	$(stage) 0
	bash scripts/test-mpi.sh --test

# AddressSanitizer + UndefinedBehaviorSanitizer builds of the C++ tests and of the module (the
# script finds them up to date), then bounded fuzzing of the parser and the energy and the
# pool-error stress.
sanitizers: sanitizer-build
	$(stage) 0
	bash scripts/sanitize.sh
fuzzing: fuzz-build
	$(stage) 0
	bash scripts/fuzz.sh

# The whole run's order (make with no goal or `all`). The stages in front, at nice 0, one after
# another: test-environment, build-tools, test-dependencies and wheel (each needs the one before),
# then the tests below; format-check beside them from the start. The C++ tests' build runs beside
# them at nice 10 (the C++ tests wait for it), the other builds at nice 19, one after another since
# each one uses every CPU; the SDK's checks at 19 and the documentation site at 0 beside the tests.
ifeq ($(filter-out all,$(MAKECMDGOALS)),)
cpp-tests: | wheel
python-tests: | cpp-tests
# On 9 CPUs and more the runs on the three interpreters go side by side, on fewer one after another.
ifeq ($(side_by_side),)
python-tests-3.9: | python-tests
python-tests-3.13: | python-tests-3.9
endif
mpi-tests: | python-tests python-tests-3.9 python-tests-3.13
sanitizers: | mpi-tests docs sdk
fuzzing: | sanitizers
mpi-build: | cpp-build
sanitizer-build: | mpi-build
fuzz-build: | sanitizer-build
endif
