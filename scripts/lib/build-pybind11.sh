# Sourced by the scripts: build_pybind11_dir PYTHON prints the pybind11_DIR of the pybind11 that
# pyproject.toml's build requirements ask for, installed by PYTHON's pip into the fixed prefix
# build/pybind11 the first time.
#
# The module's builds (the wheels, `pip install .` under each interpreter, the MPI build) take
# pybind11 from there instead of from their isolated build environment, as they take oneTBB
# (scripts/lib/build-tbb.sh): its headers are then at one path in every build, so that ccache
# serves an interpreter's engine files that another build for that interpreter compiled (the MPI
# module's from the wheel's).
# shellcheck source=fixed-prefix.sh
source "$root/scripts/lib/fixed-prefix.sh"

build_pybind11_dir() {
  local requirement
  requirement=$(sed -nE 's/.*"(pybind11[^"]*)".*/\1/p' "$root/pyproject.toml" | head -1)
  [[ -n $requirement ]] || { echo "no pybind11 in pyproject.toml's build requirements" >&2; return 1; }
  fixed_prefix_config "$1" "$root/build/pybind11" "$requirement" pybind11Config.cmake
}
