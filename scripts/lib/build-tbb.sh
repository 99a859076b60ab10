# Sourced by the scripts: build_tbb_dir PYTHON prints the TBB_DIR of the oneTBB release that
# pyproject.toml's build requirements pin (tbb-devel, with its runtime tbb), laid out as a plain
# prefix in build/tbb-<release>, which PYTHON's pip installs there the first time.
#
# The module's builds (the wheels, `pip install .` under each interpreter, the MPI build) take
# oneTBB from there instead of from their isolated build environment: the same release, but in one
# fixed folder, so the library's objects that include oneTBB's headers are the same compile in each
# of them and ccache makes them once (in a temporary environment their include path changed every
# time). Their other build requirements still come into the isolated environment.
build_tbb_dir() {
  local python=$1 version prefix
  version=$(sed -nE 's/.*"tbb-devel==([0-9.]+)".*/\1/p' "$root/pyproject.toml")
  [[ -n $version ]] || { echo "no tbb-devel pin in pyproject.toml" >&2; return 1; }
  prefix=$root/build/tbb-$version
  mkdir -p "$root/build"
  # One pip at a time per prefix: the scripts that call this may run side by side.
  (
    flock 9
    if [[ ! -f $prefix/lib/cmake/tbb/TBBConfig.cmake ]]; then
      rm -rf "$prefix"
      "$python" -m pip install -q --ignore-installed --no-compile --prefix "$prefix" \
        "tbb-devel==$version" >&2
    fi
  ) 9>"$root/build/tbb-$version.lock"
  [[ -f $prefix/lib/cmake/tbb/TBBConfig.cmake ]] || { echo "no oneTBB in $prefix" >&2; return 1; }
  echo "$prefix/lib/cmake/tbb"
}
