# Sourced by scripts/lib/build-tbb.sh and scripts/lib/build-pybind11.sh: fixed_prefix_config PYTHON
# PREFIX REQUIREMENT FILE prints the folder of FILE, a CMake package's config file, under PREFIX,
# where PYTHON's pip installs REQUIREMENT the first time. One pip at a time per prefix: the scripts
# that call this may run side by side.
fixed_prefix_config() {
  local python=$1 prefix=$2 requirement=$3 file=$4 found
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [[ -z $(find "$prefix" -name "$file" -print -quit 2>/dev/null) ]]; then
      rm -rf "$prefix"
      "$python" -m pip install -q --ignore-installed --no-compile --prefix "$prefix" \
        "$requirement" >&2
    fi
  ) 9>"$prefix.lock"
  found=$(find "$prefix" -name "$file" -print -quit 2>/dev/null)
  [[ -n $found ]] || { echo "no $file under $prefix" >&2; return 1; }
  dirname "$found"
}
