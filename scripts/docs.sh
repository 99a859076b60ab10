#!/usr/bin/env bash
# Builds the documentation site into build/site with every Sphinx warning an error, from docs/ and
# the tutorial notebooks as the test command executed them (build/notebooks), then renders the
# home page and one tutorial in headless Chromium: a page fails when it logs anything to the
# console, references a local file that is not there, lacks what it must show, or renders blank
# (scripts/lib/site_check.py; the site's pages are all checked for missing local files).
# ZELT_TEST_VENV names the environment whose installed modules the API pages document.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
start=$SECONDS

venv=${ZELT_TEST_VENV:-$root/.venv-test}
py=$venv/bin/python
"$py" -m pip install -q -r docs/requirements.txt
ensure_debian_packages chromium

fail() {
  echo "docs: FAILED: $*" >&2
  exit 1
}

# The site's source: a copy of docs/ beside CHANGELOG.md and the modules' stubs (which pages
# include), with each tutorial replaced by its executed copy. A tutorial that was not executed,
# or that changed since, is an error rather than a page without outputs.
src=$root/build/site-src
rm -rf "$src"
mkdir -p "$src"
cp -r docs "$src/docs"
cp --parents CHANGELOG.md py/zelt.pyi py/zelt_interop/__init__.pyi py/zelt_vqe/__init__.pyi \
  py/zelt_pennylane/zelt_qubit.toml "$src/"
for notebook in docs/tutorials/*.ipynb; do
  executed=$root/build/notebooks/$(basename "$notebook")
  [[ -f $executed ]] || fail "$notebook has no executed copy in build/notebooks (scripts/test.sh executes the tutorials)"
  [[ ! $notebook -nt $executed ]] || fail "$notebook changed after build/notebooks/$(basename "$notebook") was executed"
  cp "$executed" "$src/$notebook"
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
echo "== site checked in Chromium, screenshots in build/site-screenshots ($((SECONDS - start)) s)"
