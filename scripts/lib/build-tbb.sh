# Sourced by the scripts: build_tbb_version prints the oneTBB release that pyproject.toml's build
# requirements pin (tbb-devel, with its runtime tbb); build_tbb_dir PYTHON prints the TBB_DIR of that
# release, laid out as a plain prefix in build/tbb-<release>, which PYTHON's pip installs there the
# first time.
#
# The module's builds (the wheels, `pip install .` under each interpreter, the MPI build) take
# oneTBB from there instead of from their isolated build environment: the same release, but in one
# fixed folder, so the library's objects that include oneTBB's headers are the same compile in each
# of them and ccache makes them once (in a temporary environment their include path changed every
# time). Their other build requirements still come into the isolated environment.
# shellcheck source=fixed-prefix.sh
source "$root/scripts/lib/fixed-prefix.sh"

build_tbb_version() {
  local version
  version=$(sed -nE 's/.*"tbb-devel==([0-9.]+)".*/\1/p' "$root/pyproject.toml")
  [[ -n $version ]] || { echo "no tbb-devel pin in pyproject.toml" >&2; return 1; }
  echo "$version"
}

build_tbb_dir() {
  local version
  version=$(build_tbb_version) || return 1
  fixed_prefix_config "$1" "$root/build/tbb-$version" "tbb-devel==$version" TBBConfig.cmake
}
