#!/usr/bin/env bash
# The MPI build: its C++ tests under mpirun with 1, 2, 4 and 8 ranks, and Python searches under
# mpirun compared byte for byte and bit for bit with one process of the default build. Expects the
# default build installed in ZELT_TEST_VENV (scripts/test.sh does that first).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
ensure_debian_packages openmpi-bin libopenmpi-dev libgtest-dev

venv=${ZELT_TEST_VENV:-$root/.venv-test}
py=$venv/bin/python
jobs=${ZELT_BUILD_JOBS:-$(nproc)}
# As root Open MPI needs both to launch at all.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# The default module carries no MPI symbol.
module=$("$py" -c 'import zelt; print(zelt.__file__)')
# (nm's whole output is read first: grep -q would leave it writing into a closed pipe.)
if grep -q ' MPI_' <<<"$(nm -D "$module")"; then
  echo "the default build of zelt links MPI: $module" >&2
  exit 1
fi

# The MPI build of the module in an environment of its own (its own build folder too, so that
# the default wheel's folder never keeps the option).
mpi_venv=${ZELT_MPI_VENV:-$root/.venv-mpi}
[[ -x $mpi_venv/bin/python ]] || python3 -m venv "$mpi_venv"
# mpi4py: a program that initialises MPI itself.
"$mpi_venv/bin/python" -m pip install -q mpi4py
"$mpi_venv/bin/python" -m pip install -q . --config-settings=cmake.define.ZELT_WITH_MPI=ON \
  --config-settings=build-dir=build/wheel-mpi
grep -q ' MPI_Init_thread' <<<"$(nm -D "$("$mpi_venv/bin/python" -c 'import zelt; print(zelt.__file__)')")"

build=$root/build/tests-mpi
cmake -S . -B "$build" -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_WITH_MPI=ON -DZELT_BUILD_MODULE=OFF \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$jobs" --target zelt_distributed_tests zelt_spread_search_tests zelt_lone_failure
ctest --test-dir "$build" -R '_ranks$' --output-on-failure --no-tests=error -j "$jobs"

(cd "$root/py/tests/mpi" &&
  ZELT_MPI_PYTHON="$mpi_venv/bin/python" "$py" -m pytest -q -p no:cacheprovider)
