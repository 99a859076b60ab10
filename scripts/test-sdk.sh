#!/usr/bin/env bash
# Checks what zelt ships beyond the test tree:
#  1. the C++ SDK: `cmake --install` of a build with ZELT_INSTALL_SDK=ON into a scratch prefix;
#     then examples/cpp configured against that prefix and a oneTBB in a scratch prefix of its own
#     alone, built and run; then both prefixes moved elsewhere, the built program run with
#     LD_LIBRARY_PATH and examples/cpp configured, built and run anew from the new places;
#     and the SDK and examples/cpp against Debian's libtbb-dev (installed when missing);
#  2. the wheel and the sdist: scripts/wheel.sh for PYTHON's interpreter (which runs
#     check-wheel-contents and twine check); the wheel installed into a fresh virtual environment,
#     with `--user` and with `pip install --target`, each time with libraries planted in the
#     folders above the installed module (none may load), imported and run from outside the source
#     tree; and the sdist built and installed into a fresh environment.
# ZELT_DIST_BUILT=1 takes the wheel and the sdist that scripts/wheel.sh left in dist/ instead of
# running it again.
# The SDK is built against the oneTBB release that the module's builds pin (pyproject.toml), in its
# fixed prefix (scripts/lib/build-tbb.sh), which PYTHON's pip installs there when missing; PYTHON
# also builds the wheel, and defaults to the test environment's interpreter.
# Scratch files go under a temporary folder that is removed on exit (ZELT_KEEP_SCRATCH=1 keeps it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
# shellcheck source=lib/build-tbb.sh
source "$root/scripts/lib/build-tbb.sh"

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
if ((jobs > 8)); then jobs=8; fi

echo "== C++ SDK: oneTBB in a prefix of its own"
# The release that the SDK is built with, laid out as a plain prefix (lib/, include/, lib/cmake/tbb)
# of its own, so it can be moved like a user's own oneTBB.
tbb_version=$(build_tbb_version)
tbb_prefix=$scratch/tbb
"$py" -m pip install -q --ignore-installed --prefix "$tbb_prefix" "tbb-devel==$tbb_version" \
  >"$scratch/tbb-install.log" 2>&1 || { cat "$scratch/tbb-install.log"; fail "installing oneTBB"; }
[[ -f $tbb_prefix/lib/cmake/tbb/TBBConfig.cmake && -f $tbb_prefix/lib/libtbb.so.12 ]] ||
  fail "no oneTBB $tbb_version under $tbb_prefix"

echo "== C++ SDK: build and install into a scratch prefix"
# Built against the build pin's prefix (where the C++ tests' build and the module's builds find it
# too, so that ccache makes their objects once); examples/cpp below then finds oneTBB in the scratch
# prefix alone, and nothing of the build's oneTBB may remain in the exported package.
build_tbb=$(build_tbb_dir "$py")
prefix=$scratch/prefix
cmake -S . -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZELT_INSTALL_SDK=ON -DZELT_BUILD_MODULE=OFF -DZELT_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$py" -DTBB_DIR="$build_tbb" >"$scratch/sdk-configure.log" ||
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
# The installed headers are exactly the public ones that docs/cpp-sdk.md lists for a build without
# MPI, and each is the tree's own file under <component>/include.
"$py" - "$prefix/include" docs/cpp-sdk.md <<'PY' || fail "the installed headers"
import pathlib, re, sys
include, guide = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]).read_text()
listed = set()
for component, headers in re.findall(r"^\| `(\w+)` \| (.*) \|$", guide, flags=re.M):
    listed |= {f"zelt/{component}/{h}" for h in re.findall(r"`([\w/]+\.hpp)`", headers)}
installed = {str(p.relative_to(include)) for p in include.rglob("*") if p.is_file()}
assert listed, "docs/cpp-sdk.md lists no public header"
assert installed == listed, (sorted(installed - listed), sorted(listed - installed))
for header in installed:
    component, rest = header.split("/", 2)[1:]
    tree = pathlib.Path(component, "include", header)
    assert (include / header).read_bytes() == tree.read_bytes(), header
PY
# The export names only zelt:: targets and TBB: the build's warning flags stay behind, and no
# absolute path of this machine (the source tree, the oneTBB it was built with, the prefix) is kept.
if grep -rn -e zelt_options -e "$root" -e "$scratch" -e "$venv" "$config_dir"; then
  fail "the exported package refers to build-only targets or to paths of the build machine"
fi

# configure_example BUILD_DIR SDK_PREFIX TBB_PREFIX: examples/cpp against those two prefixes alone,
# built; fails unless both packages came from there.
configure_example() {
  local build=$1 sdk=$2 tbb=$3 log=$1.log
  cmake -S examples/cpp -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$sdk;$tbb" >"$log" 2>&1 || { cat "$log"; fail "configuring examples/cpp"; }
  grep -q "zelt_DIR:PATH=$sdk/" "$build/CMakeCache.txt" || fail "examples/cpp did not find zelt in $sdk"
  grep -q "TBB_DIR:PATH=$tbb/" "$build/CMakeCache.txt" || fail "examples/cpp did not find TBB in $tbb"
  cmake --build "$build" -j "$jobs" >"$log" 2>&1 || { cat "$log"; fail "building examples/cpp"; }
}
run_example() {
  local program=$1 log=$scratch/example-run.log
  shift
  env "$@" "$program" >"$log" 2>&1 || { cat "$log"; fail "examples/cpp did not reach its target"; }
  grep -E "^(final energy|reached)" "$log"
}

echo "== C++ SDK: examples/cpp against the installed package"
configure_example "$scratch/example" "$prefix" "$tbb_prefix"
run_example "$scratch/example/rotation_search"
run_example "$scratch/example/vqe_gradient"

echo "== C++ SDK: both prefixes moved"
moved=$scratch/moved
mkdir "$moved"
mv "$prefix" "$moved/prefix"
mv "$tbb_prefix" "$moved/tbb"
# The program built before the move names the old oneTBB folder in its RUNPATH; LD_LIBRARY_PATH
# points it at the new one.
run_example "$scratch/example/rotation_search" LD_LIBRARY_PATH="$moved/tbb/lib"
configure_example "$scratch/example-moved" "$moved/prefix" "$moved/tbb"
run_example "$scratch/example-moved/rotation_search"

echo "== C++ SDK: with Debian's libtbb-dev"
# The SDK built against the system's oneTBB; examples/cpp names only the SDK's prefix and finds
# oneTBB by CMake's own search, and the program loads the system's libtbb.so.12 with no RUNPATH.
# CMake searches the prefixes of PATH's folders before the system: those that hold a oneTBB (the
# test environment's tbb-devel) are left out.
ensure_debian_packages libtbb-dev
path_tbb=()
IFS=: read -r -a path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  [[ -d $dir/../lib/cmake/tbb ]] && path_tbb+=("$(cd "$dir/.." && pwd)")
done
system_tbb=$(dirname "$(dpkg -L libtbb-dev | grep '/TBBConfig.cmake$')")
cmake -S . -B "$scratch/build-debian" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZELT_INSTALL_SDK=ON -DZELT_BUILD_MODULE=OFF -DZELT_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$py" -DTBB_DIR="$system_tbb" >"$scratch/sdk-debian.log" 2>&1 &&
  cmake --build "$scratch/build-debian" -j "$jobs" >>"$scratch/sdk-debian.log" 2>&1 &&
  cmake --install "$scratch/build-debian" --prefix "$scratch/prefix-debian" \
    >>"$scratch/sdk-debian.log" 2>&1 || { cat "$scratch/sdk-debian.log"; fail "the SDK with libtbb-dev"; }
cmake -S examples/cpp -B "$scratch/example-debian" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$scratch/prefix-debian" -DCMAKE_IGNORE_PREFIX_PATH="$(IFS=";"; echo "${path_tbb[*]}")" \
  >"$scratch/example-debian.log" 2>&1 &&
  cmake --build "$scratch/example-debian" >>"$scratch/example-debian.log" 2>&1 ||
  { cat "$scratch/example-debian.log"; fail "examples/cpp with libtbb-dev"; }
grep -q "TBB_DIR:PATH=$system_tbb\$" "$scratch/example-debian/CMakeCache.txt" ||
  fail "examples/cpp did not find Debian's oneTBB"
# (ldd's whole output is read first: grep -q would leave it writing into a closed pipe.)
grep -qE "libtbb.so.12 => /(usr/)?lib/" <<<"$(ldd "$scratch/example-debian/rotation_search")" ||
  fail "examples/cpp does not load the system's libtbb.so.12"
run_example "$scratch/example-debian/rotation_search"

if [[ ${ZELT_DIST_BUILT:-0} == 1 ]]; then
  echo "== wheel: the one in dist/"
else
  echo "== wheel: scripts/wheel.sh"
  ZELT_WHEEL_PYTHONS="$py" bash scripts/wheel.sh >"$scratch/wheel.log" 2>&1 ||
    { cat "$scratch/wheel.log"; fail "wheel.sh"; }
fi
wheels=(dist/*.whl)
sdists=(dist/*.tar.gz)
[[ ${#wheels[@]} -eq 1 && $(basename "${wheels[0]}") == zelt_quantum-*-manylinux_*.whl ]] ||
  fail "expected exactly one manylinux wheel in dist/, found: ${wheels[*]}"
[[ ${#sdists[@]} -eq 1 && $(basename "${sdists[0]}") == zelt_quantum-*.tar.gz ]] ||
  fail "expected exactly one sdist in dist/, found: ${sdists[*]}"
# Copies outside the checkout: the environments below install from the files alone.
cp "${wheels[0]}" "${sdists[0]}" "$scratch/"
wheel=$scratch/$(basename "${wheels[0]}")
sdist=$scratch/$(basename "${sdists[0]}")
basename "$wheel"

# What the wheel holds: the module and its stub package, the converters, oneTBB's runtime under
# the distribution's own folder, and none of the SDK.
"$py" - "$wheel" <<'PY' || fail "wheel contents"
import re, sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
names = wheel.namelist()
modules = [n for n in names if n.startswith("zelt.") and n.endswith(".so")]
assert len(modules) == 1, f"expected one extension module at the top level, got {modules}"
for name in ["zelt-stubs/__init__.pyi", "zelt_interop/__init__.py", "zelt_interop/__init__.pyi",
             "zelt_interop/py.typed"]:
    assert name in names, f"{name} missing"
sdk = [n for n in names if n.endswith((".hpp", ".a", ".cmake"))]
assert not sdk, f"the wheel ships SDK files: {sdk}"
libs = [n for n in names if ".so" in n and not n.endswith("-linux-gnu.so")]
assert len(libs) == 1, libs
assert re.fullmatch(r"zelt_quantum\.libs/libtbb-[0-9a-f]+\.so\.12", libs[0]), libs
metadata = wheel.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
assert not re.findall(r"^Requires-Dist: tbb", metadata, flags=re.M), "the wheel asks for tbb"
PY

# plant DIR...: a libtbb.so.12 and a libtbbmalloc.so.2 (which libtbb loads by name) in each DIR,
# whose code, once loaded, appends to $scratch/planted.
cat >"$scratch/plant.c" <<'C'
#include <stdio.h>
__attribute__((constructor)) static void planted(void) {
  FILE *f = fopen(PLANT_MARK, "a");
  if (f) { fputs("planted library ran\n", f); fclose(f); }
}
C
plant() {
  local dir soname
  for dir in "$@"; do
    mkdir -p "$dir"
    for soname in libtbb.so.12 libtbbmalloc.so.2; do
      cc -shared -fPIC -DPLANT_MARK="\"$scratch/planted\"" "-Wl,-soname,$soname" \
        -o "$dir/$soname" "$scratch/plant.c"
    done
  done
}
# The planted code runs when loaded (the control for the checks below).
plant "$scratch/control"
LD_PRELOAD="$scratch/control/libtbb.so.12" "$py" -c ""
[[ -s $scratch/planted ]] || fail "a planted library does not leave its mark"
rm "$scratch/planted"

# smoke ENV_PYTHON LOG [PYTHONPATH [FLAGS]]: from an empty folder, so nothing of the source or build
# tree can be imported, the installed module runs searches on the pool's sizes and raises its
# internal error; its output goes to LOG, and the lines that must not depend on where it is
# installed to LOG.out. Fails when the oneTBB loaded is not the one inside the installed files, or
# when a planted library ran.
mkdir "$scratch/elsewhere"
smoke() {
  local python=$1 log=$2 path=${3:-} flags=${4:--s}
  (cd "$scratch/elsewhere" && PYTHONPATH=$path "$python" "$flags" - >"$log" 2>&1) <<'PY' ||
import importlib.metadata as md
import os
import sys

import zelt

where = os.path.dirname(os.path.realpath(zelt.__file__))
assert where in map(os.path.realpath, sys.path[1:]), zelt.__file__

result = zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -10.0, 5, hf_state_idx=1)
assert list(result) == ["final_energy", "gate_count", "execution_time_ms", "converged", "qasm"]
assert result["converged"] is False and result["gate_count"] == 0, result
assert result["qasm"].startswith("OPENQASM 3.0;\n"), result["qasm"]

# 16 qubits: the sums, the gates and the copies run on the pool.
chain = zelt.PauliSum()
for q in range(15):
    chain.add_term(-1.0, f"Z{q} Z{q + 1}")
for q in range(16):
    chain.add_term(-0.5, f"X{q}")
result = zelt.QuantumBrask(16).run(chain, -100.0, 8)
print(f"16 qubits: final energy {result['final_energy']!r}, gates {result['gate_count']}")

bad = zelt.PauliSum()
bad.add_term(1.0, "X20")
try:
    zelt.QuantumBrask(16).run(bad, 0.0, 0)
except BaseException as error:  # noqa: B036 - the internal error derives from BaseException
    assert "index out of bounds" in str(error), error
else:
    raise AssertionError("X on a missing qubit did not raise")

# Every oneTBB library in the process is the one the distribution installed.
files = {os.path.realpath(f.locate()) for f in md.distribution("zelt-quantum").files}
tbb = sorted({line.split()[-1] for line in open("/proc/self/maps") if "tbb" in line})
assert tbb and set(tbb) <= files, tbb
print(f"zelt-quantum {md.version('zelt-quantum')}, libtbb: {tbb}", file=sys.stderr)
sys.stdout.flush()
PY
    { cat "$log"; fail "the installed wheel does not work ($python)"; }
  [[ ! -e $scratch/planted ]] || { cat "$log"; fail "a planted library was loaded ($python)"; }
  grep -v -e "^zelt-quantum " "$log" >"$log.out"
}

# The installs below leave out the bytecode of what they install (numpy's and scipy's 1,500 files,
# about 15 s of CPU each time): one short run imports the modules there, compiling them as it goes.
echo "== wheel: a fresh virtual environment"
env=$scratch/deep/er/venv
"$py" -m venv "$env"
"$env/bin/python" -m pip install -q --no-compile "$wheel" >"$env.log" 2>&1 ||
  { cat "$env.log"; fail "installing the wheel into a fresh environment"; }
site=$("$env/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
# Every folder from site-packages up to two above the environment, and the environment's lib/.
plant "$site/.." "$site/../.." "$env" "$env/.." "$env/../.." "$env/../lib"
"$env/bin/python" -I - <<'PY' || fail "the fresh environment"
import importlib.metadata as md

# Nothing for building came along: only the module and its runtime.
installed = {d.metadata["Name"].lower() for d in md.distributions()}
development = installed & {"tbb-devel", "scikit-build-core", "cmake", "ninja", "pybind11"}
assert not development, f"development packages installed: {development}"

# The converters import without any toolkit, and name the one a function needs (numpy and scipy
# come with the package: zelt_vqe runs on them).
import zelt_interop

for function, package in [(zelt_interop.from_openfermion, "openfermion"),
                          (zelt_interop.from_qiskit, "qiskit"),
                          (zelt_interop.from_pennylane, "pennylane")]:
    try:
        function(None)
    except ImportError as error:
        assert package in str(error) and 'pip install "zelt-quantum[interop]"' in str(error), error
    else:
        raise AssertionError(f"{function.__name__} ran without {package}")
PY
smoke "$env/bin/python" "$scratch/venv.run"
grep -e "^zelt-quantum " -e "^16 qubits" "$scratch/venv.run"

echo "== wheel: pip install --target, two folders below a writable one"
target=$scratch/shared/deep/target
"$py" -m pip install -q --no-compile --target "$target" "$wheel" >"$scratch/target.log" 2>&1 ||
  { cat "$scratch/target.log"; fail "pip install --target"; }
plant "$target/lib" "$target/.." "$target/../.." "$target/../../lib"
# An interpreter with nothing installed, the target folder on its path.
"$py" -m venv --without-pip "$scratch/bare"
smoke "$scratch/bare/bin/python" "$scratch/target.run" "$target"
grep "^zelt-quantum " "$scratch/target.run"
cmp "$scratch/venv.run.out" "$scratch/target.run.out" ||
  fail "the --target install gives other output"

echo "== wheel: pip install --user"
# The interpreter the test environment was made from (a user site is not seen inside a virtual
# environment), with the user base in the scratch folder, so nothing of this machine's changes.
base=$("$py" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')
userbase=$scratch/home/user
PYTHONUSERBASE=$userbase PIP_BREAK_SYSTEM_PACKAGES=1 "$base" -m pip install -q --user \
  --no-compile --no-warn-script-location "$wheel" >"$scratch/user.log" 2>&1 ||
  { cat "$scratch/user.log"; fail "pip install --user"; }
user_site=$(PYTHONUSERBASE=$userbase "$base" -c 'import site; print(site.getusersitepackages())')
[[ -d $user_site ]] || fail "no user site-packages at $user_site"
plant "$user_site/.." "$user_site/../.." "$userbase" "$userbase/.."
PYTHONUSERBASE=$userbase smoke "$base" "$scratch/user.run" "" -B
grep "^zelt-quantum " "$scratch/user.run"
grep -q "libtbb: \['$user_site/zelt_quantum.libs/libtbb-" "$scratch/user.run" ||
  { cat "$scratch/user.run"; fail "the --user install did not load its own oneTBB"; }
cmp "$scratch/venv.run.out" "$scratch/user.run.out" || fail "the --user install gives other output"

echo "== sdist: built from the file alone into a fresh environment"
"$py" -m venv "$scratch/from-sdist"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$scratch/from-sdist/bin/python" -m pip install -q --no-compile \
  "$sdist" \
  >"$scratch/sdist.log" 2>&1 || { cat "$scratch/sdist.log"; fail "installing the sdist"; }
smoke "$scratch/from-sdist/bin/python" "$scratch/sdist.run"
grep "^zelt-quantum " "$scratch/sdist.run"
cmp "$scratch/venv.run.out" "$scratch/sdist.run.out" ||
  fail "the sdist's install gives other output"

echo "test-sdk: all checks passed"
