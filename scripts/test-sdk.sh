#!/usr/bin/env bash
# Checks what zelt ships beyond the test tree:
#  1. the C++ SDK: `cmake --install` of a build with ZELT_INSTALL_SDK=ON into a scratch prefix,
#     then examples/cpp configured against that prefix alone with find_package(zelt CONFIG),
#     built and run;
#  2. the wheel: `pip wheel .` into a scratch folder, installed into a fresh virtual environment
#     that has no build tree and no development packages, imported and run from outside the
#     source tree.
# PYTHON names the interpreter whose environment provides oneTBB's CMake package (tbb-devel) for
# step 1; it defaults to the test environment's. Scratch files go under a temporary folder that
# is removed on exit (ZELT_KEEP_SCRATCH=1 keeps it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

venv=${ZELT_TEST_VENV:-$root/.venv-test}
if [[ -n ${PYTHON:-} ]]; then
  py=$PYTHON
elif [[ -x $venv/bin/python ]]; then
  py=$venv/bin/python
else
  py=$(command -v python3)
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelt-sdk.XXXXXX")
if [[ ${ZELT_KEEP_SCRATCH:-0} != 1 ]]; then
  trap 'rm -rf "$scratch"' EXIT
else
  echo "scratch kept in $scratch"
fi
fail() {
  echo "test-sdk: FAILED: $*" >&2
  exit 1
}
jobs=$(nproc)

echo "== C++ SDK: build and install into a scratch prefix"
prefix=$scratch/prefix
cmake -S . -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZELT_INSTALL_SDK=ON -DZELT_BUILD_MODULE=OFF -DZELT_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$py" >"$scratch/sdk-configure.log" ||
  { cat "$scratch/sdk-configure.log"; fail "configuring the SDK build"; }
cmake --build "$scratch/build" -j "$jobs" >"$scratch/sdk-build.log" ||
  { cat "$scratch/sdk-build.log"; fail "building the SDK"; }
cmake --install "$scratch/build" --prefix "$prefix" >"$scratch/sdk-install.log" ||
  { cat "$scratch/sdk-install.log"; fail "installing the SDK"; }

config_dir=$(dirname "$(find "$prefix" -name zeltConfig.cmake -print -quit)")
[[ -f $config_dir/zeltConfig.cmake && -f $config_dir/zeltConfigVersion.cmake ]] ||
  fail "no zeltConfig.cmake / zeltConfigVersion.cmake under $prefix"
for lib in zelt_core zelt_neural zelt_compiler zelt_search; do
  [[ -n $(find "$prefix" -name "lib$lib.a" -print -quit) ]] || fail "lib$lib.a not installed"
done
for header in core/simulator/driver.hpp core/strategy/brask_strategy.hpp core/util/parallel.hpp \
  neural/brain/neural_brask_brain.hpp compiler/qasm/to_open_qasm.hpp search/run_search.hpp; do
  [[ -f $prefix/include/zelt/$header ]] || fail "header include/zelt/$header not installed"
done
# The export names only zelt:: targets and TBB: the build's warning flags and the source tree stay
# behind (the one exception is the fallback hint to the oneTBB the build used, which may lie in an
# environment inside the checkout).
if grep -rn -e zelt_options -e "$root" "$config_dir" | grep -v "find_dependency(TBB"; then
  fail "the exported package refers to build-only targets or to the source tree"
fi

echo "== C++ SDK: examples/cpp against the installed package"
cmake -S examples/cpp -B "$scratch/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/example-configure.log" ||
  { cat "$scratch/example-configure.log"; fail "configuring examples/cpp"; }
# It must have used the installed package, not a build tree.
grep -q "zelt_DIR:PATH=$config_dir" "$scratch/example/CMakeCache.txt" ||
  fail "examples/cpp did not find zelt in $prefix"
cmake --build "$scratch/example" -j "$jobs" >"$scratch/example-build.log" ||
  { cat "$scratch/example-build.log"; fail "building examples/cpp"; }
"$scratch/example/rotation_search" >"$scratch/example-run.log" ||
  { cat "$scratch/example-run.log"; fail "examples/cpp did not reach its target"; }
grep -E "^(final energy|reached)" "$scratch/example-run.log"

echo "== wheel: pip wheel ."
# A build folder of its own: a kept one (build/{wheel_tag}) remembers the paths of the isolated
# build environment that made it, which pip has removed since.
"$py" -m pip wheel -q --no-deps . -w "$scratch/wheel" \
  --config-settings=build-dir="$scratch/wheel-build" >"$scratch/wheel.log" 2>&1 ||
  { cat "$scratch/wheel.log"; fail "pip wheel"; }
wheels=("$scratch"/wheel/zelt-*.whl)
[[ ${#wheels[@]} -eq 1 && -f ${wheels[0]} ]] || fail "expected one zelt wheel, found: ${wheels[*]}"
wheel=${wheels[0]}
echo "$(basename "$wheel")"

# What the wheel holds: the module and its stub package, and none of the SDK.
"$py" - "$wheel" <<'PY' || fail "wheel contents"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
modules = [n for n in names if n.startswith("zelt.") and n.endswith(".so")]
assert len(modules) == 1, f"expected one extension module at the top level, got {modules}"
assert "zelt-stubs/__init__.pyi" in names, "zelt-stubs/__init__.pyi missing"
sdk = [n for n in names if n.endswith((".hpp", ".a", ".cmake"))]
assert not sdk, f"the wheel ships SDK files: {sdk}"
PY

echo "== wheel: fresh virtual environment"
fresh=$scratch/venv
"$py" -m venv "$fresh"
"$fresh/bin/python" -m pip install -q "$wheel" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "installing the wheel into a fresh environment"; }
# Run from an empty folder, so nothing of the source or build tree can be imported.
mkdir "$scratch/elsewhere"
(cd "$scratch/elsewhere" && "$fresh/bin/python" -I - "$fresh") <<'PY' || fail "the installed wheel does not work on its own"
import importlib.metadata as md
import os
import sys

fresh = os.path.realpath(sys.argv[1])

# Nothing for building came along: only the module and its runtime.
installed = {d.metadata["Name"].lower() for d in md.distributions()}
development = installed & {"tbb-devel", "scikit-build-core", "cmake", "ninja", "pybind11"}
assert not development, f"development packages installed: {development}"

import zelt

assert os.path.realpath(zelt.__file__).startswith(fresh + os.sep), zelt.__file__
assert md.version("zelt") == "0.1.0", md.version("zelt")

result = zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -10.0, 5, hf_state_idx=1)
assert list(result) == ["final_energy", "gate_count", "execution_time_ms", "converged", "qasm"]
assert result["converged"] is False and result["gate_count"] == 0, result
assert result["qasm"].startswith("OPENQASM 3.0;\n"), result["qasm"]
print(f"fresh environment: zelt {md.version('zelt')} from {zelt.__file__}")
print(f"fresh environment: H2 from basis state 1, final energy {result['final_energy']!r}")
PY

echo "test-sdk: all checks passed"
