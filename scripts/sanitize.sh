#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer: builds the C++ tests and the extension module with
# both sanitizers (GCC) in their own build tree, runs the C++ test programs, then the Python
# tests through pytest against the instrumented module with the ASan runtime preloaded into the
# interpreter. Fails on any sanitizer report or test failure.
#
#   scripts/sanitize.sh            both runs
#   scripts/sanitize.sh --build    the instrumented build alone (scripts/test.sh makes it ahead of
#                                  the runs, in the CPUs' idle time)
#   scripts/sanitize.sh --valgrind also runs the C++ tests of an uninstrumented build under memcheck
#
# Environment: ZELT_SANITIZE_BUILD (build tree, default build/sanitize), ZELT_TEST_VENV (the
# tests' virtual environment, shared with scripts/test.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
valgrind=0 build_only=0
[[ ${1:-} == --valgrind ]] && valgrind=1
[[ ${1:-} == --build ]] && build_only=1

needed=(libgtest-dev)
((valgrind)) && needed+=(valgrind)
ensure_debian_packages "${needed[@]}"

libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
[[ -e $libasan && -e $libstdcxx ]] || { echo "sanitize.sh: no libasan.so for $(g++ --version | head -1)" >&2; exit 1; }
# The interpreter does not link the C++ runtime; preloaded with ASan, ASan's __cxa_throw interceptor
# finds the real one at start-up (without it the first C++ exception aborts).
preload="$libasan $libstdcxx"

venv=${ZELT_TEST_VENV:-$root/.venv-test}
[[ -x $venv/bin/python ]] || python3 -m venv "$venv"
py=$venv/bin/python
export PATH="$venv/bin:$PATH"
"$py" -m pip install -q -r requirements-test.txt

build=${ZELT_SANITIZE_BUILD:-$root/build/sanitize}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Optimised at -O1, the level the sanitizers' documentation recommends, not RelWithDebInfo's -O2:
# the instrumented build took a quarter less compile time (1043 s of CPU against 1424 s), and its
# tests ran as fast (CTest 79 s both ways, pytest 126 s against 121 s, on 3 CPUs). Debugging
# information at -g1, the line tables and functions that a report's stack trace names (files,
# lines, functions, as with -g), without the local variables that only a debugger reads: the six
# largest translation units took a quarter less (204 s of CPU against 272 s). The test programs'
# own files at -O0: they compiled in 374 s of CPU instead of 660 s at -O1, and run in 44 s instead
# of 32 (the work they check is the libraries', still at -O1). Those files as unity builds
# (ZELT_TEST_UNITY_BUILD), several to a translation unit: 220 s of CPU instead of 289 s.
cmake -S . -B "$build" -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_BUILD_MODULE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZELT_TEST_COMPILE_OPTIONS=-O0 -DZELT_TEST_UNITY_BUILD=ON \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$(nproc)"
((build_only == 0)) || exit 0

# The C++ tests are ours alone: leaks are reported too. Deselected: the test that sets an
# address-space limit (ASan reserves terabytes of shadow memory up front).
#
# Each test program runs whole, in as many shards as there are CPUs (GoogleTest's own sharding),
# not a process per test as CTest starts them: an instrumented process's start and exit (ASan's
# shadow memory, the leak check) cost about 0.17 s of CPU, so CTest's 1,132 processes took 200 s
# of CPU, and the programs whole take 35 s. Every test that CTest knows must have run and passed.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
shards=$(nproc)
excluded=AddressSpaceLimit
logs=$build/shards
rm -rf "$logs" && mkdir -p "$logs"
mapfile -t programs < <(find "$build" -name 'zelt_*_tests' -type f -executable | sort)
((${#programs[@]} > 0)) || { echo "sanitize.sh: no test program in $build" >&2; exit 1; }
# A shard's log, and its exit status beside it (a leak is reported at exit, after the tests).
run_shard() {
  local program=$1 index=$2 log status=0
  log=$logs/$(basename "$program").$index
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    "$program" --gtest_brief=1 --gtest_filter="-*$excluded*" >"$log.log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}
for program in "${programs[@]}"; do
  for ((index = 0; index < shards; ++index)); do
    # At most one shard per CPU at a time.
    while (($(jobs -rp | wc -l) >= shards)); do wait -n || true; done
    run_shard "$program" "$index" &
  done
done
wait
failed=0
for log in "$logs"/*.log; do
  if [[ $(cat "${log%.log}.status" 2>/dev/null) != 0 ]] || ! grep -q '^\[  PASSED  \]' "$log"; then
    echo "sanitize.sh: FAILED: ${log#"$logs"/} (exit $(cat "${log%.log}.status" 2>/dev/null)):" >&2
    cat "$log" >&2
    failed=1
  fi
done
ran=$(cat "$logs"/*.log | sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' |
  awk '{s += $1} END {print s + 0}')
known=$(ctest --test-dir "$build" -N -E "$excluded" | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
echo "sanitize.sh: $ran C++ tests ran in ${#programs[@]} programs, $shards shards each ($known known to CTest)"
((failed == 0)) || exit 1
((ran > 0 && ran == known)) || { echo "sanitize.sh: $ran tests ran, CTest knows $known" >&2; exit 1; }

# The Python tests against the instrumented module, imported from the build tree. CPython's own
# allocations at exit are not ours to judge, so leak detection is off here. Reports go to files as
# well, since a test that captures the standard error would swallow them (one file per process: the
# tests run in one worker per CPU, as in scripts/test.mk). Deselected: the trials that set an
# address-space limit (ASan reserves terabytes of shadow memory up front; zelt_vqe's memory
# admission tests set one too), the ones that read
# resident memory (ASan's quarantine holds freed blocks on purpose: the thousand failing
# calls see megabytes come and go, on main as well), the one that runs a search on Python's
# smallest thread stack (ASan's frames are several times larger), the check for build paths in
# the module (GCC 12 writes the sanitizers' own source locations of headers unmapped) and the check
# that compiled calls let other Python threads run, which compares how far a counting thread gets
# during them with its progress during a sort (ASan slows the two by different factors, and the
# check took 39 s here against 12 s uninstrumented; the instrumented module's calls from several
# threads run in the other thread tests). Left out: the files that check the installed
# distribution (its metadata, its files and where they load from), which the build tree's module
# is not part of.
module_dir=$build/python
for module in zelt zelt_vqe._engine; do
  check=$(cd "$root/py/tests/python" && LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 \
    PYTHONPATH=$module_dir "$py" -c "import $module; print($module.__file__)")
  [[ $check == "$module_dir"/* ]] ||
    { echo "sanitize.sh: imported $check, not the instrumented $module" >&2; exit 1; }
done
reports=$build/reports
rm -rf "$reports" && mkdir -p "$reports"
cd "$root/py/tests/python"
status=0
LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$reports/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan PYTHONPATH=$module_dir \
  "$py" -m pytest -q -p no:cacheprovider -n "$(nproc)" --dist loadfile \
  -k "not address_space and not resident and not smallest_stack and not thousand_failing_calls \
      and not build_folder_path and not qiskit and not number_of_cpus \
      and not let_other_python_threads_run and not admitted_before_they_are_made \
      and not refused_before_anything_is_listed and not sector_too_large_with_its_size" \
  --ignore-glob="ecosystem/test_ecosystem_typing*" --ignore-glob="ecosystem/test_ecosystem_loading*" \
  --ignore-glob="ecosystem/test_ecosystem_metadata*" || status=$?
cd "$root"
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  status=1
fi
((status == 0)) || exit "$status"

if ((valgrind)); then
  plain=${build}-valgrind
  cmake -S . -B "$plain" -G Ninja -DZELT_BUILD_TESTS=ON -DZELT_BUILD_MODULE=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build "$plain" -j "$(nproc)"
  # GoogleTest prints a parameter without a printer as raw bytes, padding included; memcheck
  # rightly calls those bytes uninitialised, but they are the framework's, not ours.
  cat >"$plain/gtest.supp" <<'SUPP'
{
   gtest-prints-parameter-bytes
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-parameter-bytes-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
SUPP
  # Each test binary once, whole, under memcheck; any error or definite leak fails.
  for test in $(find "$plain" -name 'zelt_*_tests' -type f -executable | sort); do
    echo "memcheck: ${test#"$plain"/}"
    valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --suppressions="$plain/gtest.supp" "$test" --gtest_brief=1 >/dev/null
  done
fi
