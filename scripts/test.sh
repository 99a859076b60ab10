#!/usr/bin/env bash
# Installs what the tests need when it is missing, then runs every test: the C++ tests through
# CTest and the Python tests through pytest against the installed module. Fails when either fails
# or runs no test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"

# GoogleTest comes from Debian's packages.
ensure_debian_packages libgtest-dev

# A virtual environment of the tests' own, so the installed module is checked with no build tree
# on its path.
venv=${ZELT_TEST_VENV:-$root/.venv-test}
[[ -x $venv/bin/python ]] || python3 -m venv "$venv"
py=$venv/bin/python
export PATH="$venv/bin:$PATH"
"$py" -m pip install -q -r requirements-test.txt
"$py" -m pip install -q .

build=$root/build/tests
cmake -S . -B "$build" -G Ninja -DZELT_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"

# From the tests' folder, so `import zelt` finds the installed module, not a build tree.
(cd "$root/py/tests/python" && "$py" -m pytest -q -p no:cacheprovider)

# The installed C++ SDK with its example, and the wheel in a fresh environment.
PYTHON="$py" bash "$root/scripts/test-sdk.sh"

# AddressSanitizer + UndefinedBehaviorSanitizer builds of the C++ tests and of the module, then
# bounded fuzzing of the parser and the energy and the pool-error stress.
ZELT_TEST_VENV="$venv" bash "$root/scripts/sanitize.sh"
ZELT_TEST_VENV="$venv" bash "$root/scripts/fuzz.sh"
