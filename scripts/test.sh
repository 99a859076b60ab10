#!/usr/bin/env bash
# Installs what the tests need when it is missing, then runs every test: the C++ tests through
# CTest and the Python tests through pytest against the installed module. Fails when either fails
# or runs no test.
#
# The stages are shown in one order (each starts with a "== " line), but several of them run in
# the background while the ones before them run in front (scripts/lib/jobs.sh): the builds that
# later stages need, at a low priority, so they take only the CPUs that the stages in front leave
# idle; the documentation site with its tutorials and the C++ SDK's checks beside the tests. Each
# background stage's output goes to a log of its own under build/logs, shown when its turn comes; a
# failure there fails the command just the same, with its log.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
# shellcheck source=lib/find-python.sh
source "$root/scripts/lib/find-python.sh"
# shellcheck source=lib/build-tbb.sh
source "$root/scripts/lib/build-tbb.sh"
# shellcheck source=lib/build-pybind11.sh
source "$root/scripts/lib/build-pybind11.sh"

# Every Debian package that a stage needs, installed here once when missing (the stages that run
# side by side would otherwise each run apt): GoogleTest, clang-format, ccache, Chromium for the
# site's check, Open MPI, Debian's oneTBB for the SDK's check, clang and its runtimes for the
# fuzzers.
ensure_debian_packages libgtest-dev clang-format-16 ccache chromium openmpi-bin libopenmpi-dev \
  libtbb-dev clang-16 libclang-rt-16-dev

# Several builds here compile the same sources with the same flags (the module for each
# interpreter, the SDK, the wheel and the sdist): ccache compiles such a translation unit once. Its
# cache lives in build/, so a clean clone starts with an empty one and nothing outlives the tree.
# The build folder is left out of the hash, so builds in different folders share entries; no base
# folder is set, since ccache would then hand the compiler relative paths, and the source paths
# that error messages name must stay those of the tree.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache} CCACHE_NOHASHDIR=true
# The core's test program uses a precompiled header, which ccache caches only with these.
export CCACHE_SLOPPINESS=pch_defines,time_macros
# One name for the compiler in every build: ccache hashes the name it is called by, and CMake
# picks c++ on its own where scikit-build-core's builds call g++, so the same compile missed.
export CC=${CC:-gcc} CXX=${CXX:-g++}
ccache --zero-stats >/dev/null

# Each stage's start, with the time since this script began.
stage() { printf '== %s (at %d min %02d s)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
job_logs=$root/build/logs
# shellcheck source=lib/jobs.sh
source "$root/scripts/lib/jobs.sh"
# The background stages still running when this script ends early are stopped.
trap job_stop_all EXIT
stage "format check"

# The C++ sources are in the tree's one format (.clang-format).
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-16 --dry-run -Werror

# A virtual environment of the tests' own, so the installed module is checked with no build tree
# on its path. pip itself is brought up to date first: the release that comes with the interpreter
# took 224 s to install the test dependencies, the current one 172 s (on idle CPUs).
#
# Bytecode: every environment here is installed without it, and each module that the runs import
# is compiled on its first import into build/pycache, where every later process of that interpreter
# finds it (PYTHONPYCACHEPREFIX). pip's compiling of all the modules that an environment holds took
# 110 s of CPU of the 160 s that installing the test dependencies took (2 CPUs); the runs import
# about a third of those modules. A PYTHONDONTWRITEBYTECODE from the caller would have every
# process compile them again, so it does not apply here.
unset PYTHONDONTWRITEBYTECODE
export PYTHONPYCACHEPREFIX=$root/build/pycache
# The toolkits that the Python tests import, compiled by one process once their environment is
# installed, before the tests' workers start (which would compile the same modules side by side):
# 32 s of CPU, where two workers took 47 s of CPU more with a cold cache than with a warm one.
warm_bytecode() {
  "$1" -W ignore -c 'import numpy, openfermion, openqasm3, pennylane, pytest, qiskit, qiskit.qasm3, xdist
import scipy.linalg, scipy.optimize, scipy.sparse.linalg'
}
venv=${ZELT_TEST_VENV:-$root/.venv-test}
[[ -x $venv/bin/python ]] || python3 -m venv "$venv"
py=$venv/bin/python
export PATH="$venv/bin:$PATH"
"$py" -m pip install -q --no-compile --upgrade pip

# The environments of the oldest and the newest supported interpreter (used after the tests on
# this one), where this machine has them (pyenv keeps them in ~/.pyenv/versions): made and given
# their test dependencies in the background from here on. A missing interpreter is a note, not a
# failure.
other_env() {
  local version=$1 python=$2
  [[ -x $venv-$version/bin/python ]] || "$python" -m venv "$venv-$version"
  "$venv-$version/bin/python" -m pip install -q --no-compile --upgrade pip
  "$venv-$version/bin/python" -m pip install -q --no-compile -r requirements-test.txt
  warm_bytecode "$venv-$version/bin/python"
}
declare -A other_python
for version in 3.9 3.13; do
  other_python[$version]=$(find_python "$version")
  [[ -n ${other_python[$version]} ]] || continue
  job_start "test-dependencies-$version" 19 other_env "$version" "${other_python[$version]}"
done

stage "test dependencies, Python $("$py" -c 'import platform; print(platform.python_version())')"
# What the C++ builds need from the environment first (CMake, Ninja, oneTBB and pybind11 at the
# versions that requirements-test.txt names), so that the C++ tests' build runs beside the rest.
"$py" -m pip install -q --no-compile \
  -r <(grep -E '^(cmake|ninja|tbb-devel|pybind11)\b' requirements-test.txt)
build=$root/build/tests
# The oneTBB that the module's builds use (the build pin's release, in its fixed prefix:
# scripts/lib/build-tbb.sh), so that the C++ tests check the library with the oneTBB it ships with,
# and ccache makes its objects once for the C++ tests, the SDK, the wheel, the module of every
# interpreter and the MPI build. The sanitizer and fuzzer builds take the test environment's own
# release, found through the interpreter.
tbb_dir=$(build_tbb_dir "$py")
cpp_build() {
  # The C++ tests need no extension module (the Python tests use the installed one). The test
  # programs' own files at -O1: the build took 311 s of CPU instead of 428 s with them at -O3, and
  # CTest ran as long (25 s of CPU both ways, 2 CPUs); the code they check, the libraries', stays
  # at -O3. Their files as unity builds (ZELT_TEST_UNITY_BUILD), as in scripts/sanitize.sh.
  cmake -S . -B "$build" -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_BUILD_MODULE=OFF \
    -DZELT_TEST_COMPILE_OPTIONS=-O1 -DZELT_TEST_UNITY_BUILD=ON -DPython_EXECUTABLE="$py" \
    -DTBB_DIR="$tbb_dir" >/dev/null
  cmake --build "$build" -j "$(nproc)"
}
job_start cpp-build 10 cpp_build
# The documentation site's tools too, resolved together with the tests' own.
"$py" -m pip install -q --no-compile -r requirements-test.txt -r docs/requirements.txt
warm_bytecode "$py"
# The builds of the later stages, in the CPUs' idle time from here on, one after the other (each
# one uses every CPU): the MPI build (its environment, module and C++ test programs), then the
# instrumented builds.
job_start mpi-build 19 --after cpp-build \
  env ZELT_TEST_VENV="$venv" bash "$root/scripts/test-mpi.sh" --build
job_start sanitizer-build 19 --after mpi-build \
  env ZELT_TEST_VENV="$venv" bash "$root/scripts/sanitize.sh" --build
job_start fuzz-build 19 --after sanitizer-build \
  env ZELT_TEST_VENV="$venv" bash "$root/scripts/fuzz.sh" --build

# The wheel and the sdist that go to the package index, built once (scripts/wheel.sh: auditwheel,
# check-wheel-contents, twine check): the tests below run against this very wheel, and
# scripts/test-sdk.sh installs it and the sdist into fresh environments.
stage "wheel and sdist"
ZELT_WHEEL_PYTHONS="$py" bash "$root/scripts/wheel.sh"
wheels=("$root"/dist/zelt_quantum-*.whl)
"$py" -m pip uninstall -q -y zelt-quantum
"$py" -m pip install -q --no-compile "${wheels[@]}"

# From here on beside the tests: the installed C++ SDK with its example, and the wheel and the
# sdist built above in fresh environments (scripts/test-sdk.sh; its own builds in idle time); the
# tutorial notebooks, executed against the installed modules so that they never go stale.
job_start sdk 19 env PYTHON="$py" ZELT_DIST_BUILT=1 bash "$root/scripts/test-sdk.sh"
# The module for the oldest and the newest supported interpreter, each built into its environment
# once that has its dependencies, in idle time, with the oneTBB of the C++ tests' build, so the
# library's objects are the ones that build made, and the wheel's pybind11.
pybind11_dir=$(build_pybind11_dir "$py")
for version in 3.9 3.13; do
  [[ -n ${other_python[$version]} ]] || continue
  job_start "module-$version" 19 --after "test-dependencies-$version" \
    "$venv-$version/bin/python" -m pip install -q --no-compile . \
    --config-settings=cmake.define.TBB_DIR="$tbb_dir" \
    --config-settings=cmake.define.pybind11_DIR="$pybind11_dir"
done
# The documentation site as `bash scripts/docs.sh` builds it from a fresh clone: it executes the
# tutorials, which have no executed copies here, the MPI tutorial under mpirun in the MPI build, so
# it starts once that build is made.
rm -rf "$root/build/notebooks"
job_start docs 0 --after mpi-build env ZELT_TEST_VENV="$venv" bash "$root/scripts/docs.sh"

stage "C++ tests"
job_wait cpp-build
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"

stage "Python tests"
# From the tests' folder, so `import zelt` finds the installed module, not a build tree.
# Processes (pytest-xdist) each running whole test files, so that a file's fixtures and module state
# stay in one process. On many CPUs the three interpreters' runs go side by side, each with a third
# of the CPUs: a run there is bound by its longest test file and its workers' start, not by the
# CPUs (about 150 s on 13 CPUs as on 4). On fewer CPUs they run one after another, a process per
# CPU each. The runs on the oldest and the newest interpreter start once their module is built.
side_by_side=$(($(nproc) >= 9))
pytest_args=(-q -p no:cacheprovider -n "$(($(nproc) / (side_by_side ? 3 : 1)))" --dist loadfile)
other_tests() {
  local other_venv=$venv-$1
  cd "$root/py/tests/python" &&
    PATH="$other_venv/bin:$PATH" "$other_venv/bin/python" -m pytest "${pytest_args[@]}"
}
if ((side_by_side)); then
  for version in 3.9 3.13; do
    [[ -n ${other_python[$version]} ]] || continue
    job_start "python-tests-$version" 0 --after "module-$version" other_tests "$version"
  done
fi
(cd "$root/py/tests/python" && "$py" -m pytest "${pytest_args[@]}")
ran=("$("$py" -c 'import platform; print(platform.python_version())')")

# The Python tests again on the oldest and the newest supported interpreter, in the environments
# made above, each with the module built for it.
for version in 3.9 3.13; do
  if [[ -z ${other_python[$version]} ]]; then
    echo "note: no Python $version on this machine; the Python tests did not run on it"
    continue
  fi
  other_venv=$venv-$version
  stage "test dependencies and the module, Python $version"
  job_wait "test-dependencies-$version"
  job_wait "module-$version"
  ran+=("$("$other_venv/bin/python" -c 'import platform; print(platform.python_version())')")
  stage "Python tests on Python ${ran[-1]}"
  if ((side_by_side)); then
    job_wait "python-tests-$version"
  else
    (other_tests "$version")
  fi
done
echo "Python tests ran on Python ${ran[*]}"

stage "MPI build"
# The MPI build (made in the background) under mpirun with 1, 2, 4 and 8 ranks, against one process
# of the default build.
job_wait mpi-build
ZELT_TEST_VENV="$venv" bash "$root/scripts/test-mpi.sh" --test

stage "tutorial notebooks and the documentation site"
# Executed and built in the background since the MPI build was made (scripts/docs.sh), warnings
# as errors, checked in Chromium.
job_wait docs

stage "C++ SDK, wheel and sdist"
job_wait sdk

stage "sanitizers"
# AddressSanitizer + UndefinedBehaviorSanitizer builds of the C++ tests and of the module (made in
# the background; the script finds them up to date), then bounded fuzzing of the parser and the
# energy and the pool-error stress.
job_wait sanitizer-build
ZELT_TEST_VENV="$venv" bash "$root/scripts/sanitize.sh"
stage "fuzzing"
job_wait fuzz-build
ZELT_TEST_VENV="$venv" bash "$root/scripts/fuzz.sh"
stage "done"
ccache --show-stats | sed 's/^/ccache: /'
