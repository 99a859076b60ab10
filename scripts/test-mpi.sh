#!/usr/bin/env bash
# The MPI build: its C++ tests under mpirun with 1, 2, 4 and 8 ranks, and Python searches under
# mpirun compared byte for byte and bit for bit with one process of the default build. Expects the
# default build installed in ZELT_TEST_VENV (scripts/test.sh does that first).
#
# With --mpich, the same again against MPICH (Debian's mpich, built with its wrapper by path and
# launched with its own mpiexec), in build folders and an environment of its own. It is not part of
# the default run: the second module, mpi4py built from source against MPICH and the second pass
# of the tests cost several minutes.
#
# --build makes the MPI build alone (its environment, its module and its C++ test programs), and
# --test then runs the checks and the tests on that build without building again: scripts/test.sh
# makes the build ahead, in the CPUs' idle time. --module makes the environment and its module
# alone (scripts/docs.sh, for the MPI tutorial).
set -euo pipefail
with_mpich=0 build=1 test=1 module_only=0
for arg in "$@"; do
  case $arg in
    --mpich) with_mpich=1 ;;
    --build) test=0 ;;
    --module) test=0 module_only=1 ;;
    --test) build=0 ;;
    *) echo "test-mpi.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
# shellcheck source=lib/build-tbb.sh
source "$root/scripts/lib/build-tbb.sh"
# shellcheck source=lib/build-pybind11.sh
source "$root/scripts/lib/build-pybind11.sh"
ensure_debian_packages openmpi-bin libopenmpi-dev libgtest-dev

venv=${ZELT_TEST_VENV:-$root/.venv-test}
py=$venv/bin/python
jobs=${ZELT_BUILD_JOBS:-$(nproc)}
# As root Open MPI needs both to launch at all.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# Open MPI counts the machine's cores, not the CPUs that this process may run on (a CPU set from
# taskset or a container's): given fewer than the 8 ranks of the largest runs, it does not see them
# oversubscribed, and a rank waiting for a message spins on a CPU that another needs (8 ranks on 2
# CPUs: 40 s for the spread-search tests instead of 9). Waiting ranks yield instead.
if (($(nproc) < 8)); then export OMPI_MCA_mpi_yield_when_idle=1; fi

# The default module carries no MPI symbol.
if ((test)); then
  module=$("$py" -c 'import zelt; print(zelt.__file__)')
  # (nm's whole output is read first: grep -q would leave it writing into a closed pipe.)
  if grep -q ' MPI_' <<<"$(nm -D "$module")"; then
    echo "the default build of zelt links MPI: $module" >&2
    exit 1
  fi
fi

# The MPI build of the module in an environment of its own (its own build folder too, so that
# the default wheel's folder never keeps the option), with the build pin's oneTBB and pybind11 from
# their fixed prefixes (scripts/lib/build-tbb.sh, scripts/lib/build-pybind11.sh), so that ccache
# serves the library's and the engine's objects that the default build made.
mpi_venv=${ZELT_MPI_VENV:-$root/.venv-mpi}
tests_mpi=$root/build/tests-mpi
if ((build)); then
  [[ -x $mpi_venv/bin/python ]] || python3 -m venv "$mpi_venv"
  # mpi4py: a program that initialises MPI itself. The bytecode is compiled here, by pip (every
  # rank of a launch would otherwise compile the same modules at once).
  "$mpi_venv/bin/python" -m pip install -q mpi4py
  "$mpi_venv/bin/python" -m pip install -q . --config-settings=cmake.define.ZELT_WITH_MPI=ON \
    --config-settings=build-dir=build/wheel-mpi \
    --config-settings=cmake.define.TBB_DIR="$(build_tbb_dir "$mpi_venv/bin/python")" \
    --config-settings=cmake.define.pybind11_DIR="$(build_pybind11_dir "$mpi_venv/bin/python")"
  ((!module_only)) || exit 0

  # The C++ test programs with the module's oneTBB too, so that ccache serves the objects of the
  # spread libraries that the module's build made; their own files at -O1, as in scripts/test.mk.
  cmake -S . -B "$tests_mpi" -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_WITH_MPI=ON \
    -DZELT_BUILD_MODULE=OFF -DZELT_TEST_COMPILE_OPTIONS=-O1 -DPython_EXECUTABLE="$py" \
    -DTBB_DIR="$(build_tbb_dir "$mpi_venv/bin/python")" >/dev/null
  cmake --build "$tests_mpi" -j "$jobs" \
    --target zelt_distributed_tests zelt_spread_search_tests zelt_spread_evaluator_tests \
    zelt_lone_failure
fi
((test)) || exit 0

grep -q ' MPI_Init_thread' <<<"$(nm -D "$("$mpi_venv/bin/python" -c 'import zelt; print(zelt.__file__)')")"
ctest --test-dir "$tests_mpi" -R '_ranks$' --output-on-failure --no-tests=error -j "$jobs"

(cd "$root/py/tests/mpi" &&
  ZELT_MPI_PYTHON="$mpi_venv/bin/python" "$py" -m pytest -q -p no:cacheprovider)

((with_mpich)) || exit 0

# MPICH: Debian names its wrappers and launcher by the implementation, beside the alternatives.
ensure_debian_packages mpich libmpich-dev
mpich_venv=${ZELT_MPICH_VENV:-$root/.venv-mpich}
[[ -x $mpich_venv/bin/python ]] || python3 -m venv "$mpich_venv"
# mpi4py's wheels load the MPICH ABI as libmpi.so.12, which Debian's MPICH does not provide.
"$mpich_venv/bin/python" -c 'import mpi4py.MPI' 2>/dev/null ||
  MPICC=/usr/bin/mpicc.mpich "$mpich_venv/bin/python" -m pip install -q --force-reinstall \
    --no-binary=mpi4py mpi4py
"$mpich_venv/bin/python" -m pip install -q . --config-settings=cmake.define.ZELT_WITH_MPI=ON \
  --config-settings=cmake.define.MPI_C_COMPILER=/usr/bin/mpicc.mpich \
  --config-settings=build-dir=build/wheel-mpich
grep -q ' MPI_Init_thread' <<<"$(nm -D "$("$mpich_venv/bin/python" -c 'import zelt; print(zelt.__file__)')")"

build=$root/build/tests-mpich
cmake -S . -B "$build" -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_WITH_MPI=ON -DZELT_BUILD_MODULE=OFF \
  -DPython_EXECUTABLE="$py" -DMPI_C_COMPILER=/usr/bin/mpicc.mpich \
  -DMPIEXEC_EXECUTABLE=/usr/bin/mpiexec.mpich >/dev/null
cmake --build "$build" -j "$jobs" --target zelt_distributed_tests zelt_spread_search_tests \
  zelt_spread_evaluator_tests zelt_lone_failure
ctest --test-dir "$build" -R '_ranks$' --output-on-failure --no-tests=error -j "$jobs"

(cd "$root/py/tests/mpi" &&
  MPIEXEC=/usr/bin/mpiexec.mpich ZELT_MPI_PYTHON="$mpich_venv/bin/python" "$py" -m pytest -q \
    -p no:cacheprovider)
