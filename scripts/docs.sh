#!/usr/bin/env bash
# Builds the documentation site into build/site with every Sphinx warning an error, from docs/ and
# the tutorial notebooks executed into build/notebooks, then renders its pages in headless
# Chromium at 1280 pixels: a page fails when it logs anything to the console, references a local
# file that is not there, lacks what it must show, renders blank, or cuts content off (a box
# whose content is wider than the box, a picture shrunk so far that its text cannot be read)
# (scripts/lib/site_check.py).
#
# From a fresh clone it makes what it needs: the environment ZELT_TEST_VENV (.venv-test by
# default) with the test and documentation tools and the modules installed from this tree when it
# has none (the API pages document that environment's modules), Debian's Chromium, and, for the MPI
# tutorial, the MPI build in .venv-mpi (scripts/test-mpi.sh --module) or the one that
# ZELT_MPI_PYTHON names. A tutorial without an executed copy in build/notebooks, or changed since
# that copy was made, is executed (the test command removes the copies first, so it takes this
# path).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
start=$SECONDS

venv=${ZELT_TEST_VENV:-$root/.venv-test}
py=$venv/bin/python
[[ -x $py ]] || python3 -m venv "$venv"
# The tutorials import the toolkits of the tests' own requirements.
"$py" -m pip install -q -r requirements-test.txt -r docs/requirements.txt
"$py" -c 'import zelt, zelt_interop, zelt_vqe' 2>/dev/null || "$py" -m pip install -q .
ensure_debian_packages chromium

fail() {
  echo "docs: FAILED: $*" >&2
  exit 1
}

# The site's source: a copy of docs/ beside CHANGELOG.md and the modules' stubs (which pages
# include), with each tutorial replaced by its executed copy, made first when there is none or the
# tutorial changed since.
src=$root/build/site-src
rm -rf "$src"
mkdir -p "$src"
cp -r docs "$src/docs"
cp --parents CHANGELOG.md py/zelt.pyi py/zelt_interop/__init__.pyi py/zelt_vqe/__init__.pyi \
  py/zelt_pennylane/zelt_qubit.toml "$src/"
stale=()
for notebook in docs/tutorials/*.ipynb; do
  executed=$root/build/notebooks/$(basename "$notebook")
  [[ -f $executed && ! $notebook -nt $executed ]] || stale+=("$notebook")
done
# Whether the interpreter's zelt is the MPI build, whose module carries MPI's symbols.
is_mpi_build() {
  local module
  module=$("$1" -c 'import zelt; print(zelt.__file__)' 2>/dev/null) || return 1
  grep -q ' MPI_Init_thread' <<<"$(nm -D "$module")"
}
if ((${#stale[@]})); then
  # The MPI tutorial runs under mpirun in the MPI build, made here when there is none.
  if [[ " ${stale[*]} " == *" docs/tutorials/mpi.ipynb "* && -z ${ZELT_MPI_PYTHON:-} ]] &&
    ! is_mpi_build "$root/.venv-mpi/bin/python"; then
    echo "== the MPI build for the MPI tutorial (scripts/test-mpi.sh --module)"
    ZELT_TEST_VENV="$venv" bash "$root/scripts/test-mpi.sh" --module
  fi
  echo "== executing ${stale[*]}"
  PATH="$venv/bin:$PATH" "$py" -m jupyter nbconvert --to notebook --execute \
    --ExecutePreprocessor.timeout=600 --output-dir "$root/build/notebooks" "${stale[@]}"
fi
for notebook in docs/tutorials/*.ipynb; do
  cp "$root/build/notebooks/$(basename "$notebook")" "$src/$notebook"
done
"$py" - "$src"/docs/tutorials/*.ipynb <<'EOF'
import sys

import nbformat

for path in sys.argv[1:]:
    notebook = nbformat.read(path, as_version=4)
    unrun = [k for k, cell in enumerate(notebook.cells)
             if cell.cell_type == "code" and cell.execution_count is None]
    if unrun:
        sys.exit(f"docs: FAILED: {path}: code cells {unrun} were not executed")
EOF

site=$root/build/site
rm -rf "$site" "$root/build/site-doctrees"
"$py" -m sphinx -W --keep-going -q -E -b html -d "$root/build/site-doctrees" "$src/docs" "$site"
echo "== site built into build/site ($((SECONDS - start)) s)"
"$py" "$root/scripts/lib/site_check.py" references "$site"

# Each page: its screenshot, its DOM after the scripts ran, and the browser's log. As root
# Chromium runs only without its sandbox; it renders only this site's own files here.
shots=$root/build/site-screenshots
rm -rf "$shots"
mkdir -p "$shots"
profile=$(mktemp -d "${TMPDIR:-/tmp}/zelt-docs-chromium.XXXXXX")
trap 'rm -rf "$profile"' EXIT
browse() {
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
    --disable-extensions --disable-background-networking --disable-component-update \
    --user-data-dir="$profile" --enable-logging=stderr --v=0 "$@"
}
check_page() {
  local page=$1 name=$2 height=$3
  shift 3
  local url="file://$site/$page"
  browse --window-size="1280,$height" --screenshot="$shots/$name.png" "$url" \
    >"$shots/$name.log" 2>&1 || { cat "$shots/$name.log"; fail "chromium could not render $page"; }
  browse --virtual-time-budget=2000 --dump-dom "$url" >"$shots/$name.html" \
    2>>"$shots/$name.log" || { cat "$shots/$name.log"; fail "chromium could not load $page"; }
  # Chromium logs every console message, an uncaught exception included, as a CONSOLE line.
  if grep -F ':CONSOLE' "$shots/$name.log"; then
    fail "$page logged to the browser's console (build/site-screenshots/$name.log)"
  fi
  "$py" "$root/scripts/lib/site_check.py" page "$site/$page" "$shots/$name.html" \
    "$shots/$name.png" "$@"
}
# The home page with its navigation; the adaptive-search tutorial with its outputs and plot.
check_page index.html index 1200 "Molecules with" "tutorials/adapt.html" "api/zelt_vqe.html"
check_page tutorials/adapt.html tutorial-adapt 3600 "adapt step 0:" "<img" "chemical accuracy"
# The MPI tutorial with the output of its 2- and 4-rank runs.
check_page tutorials/mpi.html tutorial-mpi 3000 "mpirun -n 2 --bind-to none" "mpirun -n 4" \
  "final energy -20.0"
# Every page laid out in a 1280-pixel window: nothing cut off (scripts/lib/site_check.py probe).
cut=0
while IFS= read -r -d '' page; do
  name=${page#"$site/"}
  probe=${page%.html}.zelt-probe.html
  "$py" "$root/scripts/lib/site_check.py" probe "$page" "$probe"
  browse --window-size=1280,1000 --virtual-time-budget=2000 --dump-dom "file://$probe" \
    >"$shots/probe.html" 2>"$shots/probe.log" || { cat "$shots/probe.log"; fail "chromium could not load $name"; }
  rm -f "$probe"
  "$py" "$root/scripts/lib/site_check.py" cut-off "$name" "$shots/probe.html" || cut=1
done < <(find "$site" -name '*.html' ! -name 'genindex.html' ! -name 'search.html' -print0 | sort -z)
((cut == 0)) || fail "pages cut content off at 1280 px (above)"
echo "== site checked in Chromium, screenshots in build/site-screenshots ($((SECONDS - start)) s)"
