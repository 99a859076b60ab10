# Sourced by the scripts: find_python X.Y prints the full path of a working Python X.Y, the
# newest that pyenv keeps in ~/.pyenv/versions (or PYENV_ROOT), else python X.Y on PATH; nothing
# when there is none. pyenv's shims are not used: they run whatever version pyenv selects.
find_python() {
  local candidate
  for candidate in $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*/bin/python"$1" 2>/dev/null |
    sort -V -r) "$(command -v "python$1" || true)"; do
    [[ -n $candidate && $candidate != */shims/* ]] && "$candidate" -c "" 2>/dev/null &&
      { echo "$candidate"; return; }
  done
  return 0
}
