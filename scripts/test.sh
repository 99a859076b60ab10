#!/usr/bin/env bash
# Installs what the tests need when it is missing, then runs every test: the C++ tests through
# CTest and the Python tests through pytest against the installed module. Fails when either fails
# or runs no test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
# shellcheck source=lib/find-python.sh
source "$root/scripts/lib/find-python.sh"

# GoogleTest, clang-format and ccache come from Debian's packages.
ensure_debian_packages libgtest-dev clang-format-16 ccache

# Several builds here compile the same sources with the same flags (the module for each
# interpreter, the SDK, the wheel and the sdist): ccache compiles such a translation unit once. Its
# cache lives in build/, so a clean clone starts with an empty one and nothing outlives the tree.
# The build folder is left out of the hash, so builds in different folders share entries; no base
# folder is set, since ccache would then hand the compiler relative paths, and the source paths
# that error messages name must stay those of the tree.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache} CCACHE_NOHASHDIR=true
ccache --zero-stats >/dev/null

# Each stage's start, with the time since this script began.
stage() { printf '== %s (at %d min %02d s)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
stage "format check"

# The C++ sources are in the tree's one format (.clang-format).
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-16 --dry-run -Werror

# A virtual environment of the tests' own, so the installed module is checked with no build tree
# on its path.
venv=${ZELT_TEST_VENV:-$root/.venv-test}
[[ -x $venv/bin/python ]] || python3 -m venv "$venv"
py=$venv/bin/python
export PATH="$venv/bin:$PATH"

# The environments of the oldest and the newest supported interpreter (used after the tests on
# this one), where this machine has them (pyenv keeps them in ~/.pyenv/versions): made and given
# their test dependencies in the background from here on, since pip keeps one CPU busy and the
# stages until then leave CPUs idle. Each one's output is shown when its tests start; a missing
# interpreter is a note, not a failure.
mkdir -p "$root/build"
declare -A other_python other_deps
for version in 3.9 3.13; do
  other_python[$version]=$(find_python "$version")
  [[ -n ${other_python[$version]} ]] || continue
  (
    [[ -x $venv-$version/bin/python ]] || "${other_python[$version]}" -m venv "$venv-$version"
    "$venv-$version/bin/python" -m pip install -q -r requirements-test.txt
  ) >"$root/build/test-dependencies-$version.log" 2>&1 &
  other_deps[$version]=$!
done
# Those still running when this script ends early are stopped.
trap 'for pid in "${other_deps[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
# The documentation site's tools too, resolved together with the tests' own.
stage "test dependencies, Python $("$py" -c 'import platform; print(platform.python_version())')"
"$py" -m pip install -q -r requirements-test.txt -r docs/requirements.txt

# The wheel and the sdist that go to the package index, built once (scripts/wheel.sh: auditwheel,
# check-wheel-contents, twine check): the tests below run against this very wheel, and
# scripts/test-sdk.sh installs it and the sdist into fresh environments.
stage "wheel and sdist"
ZELT_WHEEL_PYTHONS="$py" bash "$root/scripts/wheel.sh"
wheels=("$root"/dist/zelt_quantum-*.whl)
"$py" -m pip uninstall -q -y zelt-quantum
"$py" -m pip install -q "${wheels[@]}"

build=$root/build/tests
stage "C++ tests"
# The C++ tests need no extension module (the Python tests use the installed one).
cmake -S . -B "$build" -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_BUILD_MODULE=OFF \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"

stage "Python tests"
# From the tests' folder, so `import zelt` finds the installed module, not a build tree.
# One process per CPU (pytest-xdist), each running whole test files, so that a file's fixtures and
# module state stay in one process.
pytest_args=(-q -p no:cacheprovider -n "$(nproc)" --dist loadfile)
(cd "$root/py/tests/python" && "$py" -m pytest "${pytest_args[@]}")
ran=("$("$py" -c 'import platform; print(platform.python_version())')")

stage "tutorial notebooks"
# The tutorial notebooks, executed against the installed modules, so that they never go stale.
"$py" -m jupyter nbconvert --to notebook --execute --ExecutePreprocessor.timeout=600 \
  --output-dir "$root/build/notebooks" "$root"/docs/tutorials/*.ipynb

stage "documentation site"
# The documentation site from those executed notebooks, warnings as errors, checked in Chromium.
ZELT_TEST_VENV="$venv" bash "$root/scripts/docs.sh"

# The Python tests again on the oldest and the newest supported interpreter, in the environments
# made above.
for version in 3.9 3.13; do
  if [[ -z ${other_python[$version]} ]]; then
    echo "note: no Python $version on this machine; the Python tests did not run on it"
    continue
  fi
  other_venv=$venv-$version
  stage "test dependencies and the module, Python $version"
  status=0
  wait "${other_deps[$version]}" || status=$?
  cat "$root/build/test-dependencies-$version.log"
  if ((status != 0)); then
    echo "installing the test dependencies into $other_venv failed (exit $status)" >&2
    exit 1
  fi
  "$other_venv/bin/python" -m pip install -q .
  ran+=("$("$other_venv/bin/python" -c 'import platform; print(platform.python_version())')")
  stage "Python tests on Python ${ran[-1]}"
  (cd "$root/py/tests/python" &&
    PATH="$other_venv/bin:$PATH" "$other_venv/bin/python" -m pytest "${pytest_args[@]}")
done
echo "Python tests ran on Python ${ran[*]}"

stage "MPI build"
# The MPI build under mpirun with 1, 2, 4 and 8 ranks, against one process of the default build.
ZELT_TEST_VENV="$venv" bash "$root/scripts/test-mpi.sh"

stage "C++ SDK, wheel and sdist"
# The installed C++ SDK with its example, and the wheel and the sdist built above in fresh
# environments.
PYTHON="$py" ZELT_DIST_BUILT=1 bash "$root/scripts/test-sdk.sh"

stage "sanitizers"
# AddressSanitizer + UndefinedBehaviorSanitizer builds of the C++ tests and of the module, then
# bounded fuzzing of the parser and the energy and the pool-error stress.
ZELT_TEST_VENV="$venv" bash "$root/scripts/sanitize.sh"
stage "fuzzing"
ZELT_TEST_VENV="$venv" bash "$root/scripts/fuzz.sh"
stage "done"
ccache --show-stats | sed 's/^/ccache: /'
