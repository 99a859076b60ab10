#!/usr/bin/env bash
# Bounded fuzzing: builds the libFuzzer harnesses of fuzz/ with clang (ASan + UBSan), replays the
# committed seed corpora, fuzzes each target for a few seconds and runs the pool-error stress
# program. Fails on any crash, sanitizer report or disagreement with a model.
#
#   scripts/fuzz.sh                 ZELT_FUZZ_SECONDS (default 10) per target
#   ZELT_FUZZ_SECONDS=1800 scripts/fuzz.sh   a long run
#   scripts/fuzz.sh --build         the harnesses' build alone (scripts/test.sh makes it ahead of the
#                                   runs, in the CPUs' idle time)
#
# New inputs go to a scratch corpus under the build tree, never into fuzz/corpus. Crashing inputs
# are written to the build tree as crash-*; add them to fuzz/corpus/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
# shellcheck source=lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
seconds=${ZELT_FUZZ_SECONDS:-10}
build_only=0
[[ ${1:-} == --build ]] && build_only=1

# Debian's clang 16: libFuzzer and the sanitizer runtimes come with libclang-rt-16-dev.
clang=clang++-16
ensure_debian_packages clang-16 libclang-rt-16-dev

# oneTBB's headers and CMake package come from the tbb-devel wheel, pinned like the tests'.
venv=${ZELT_TEST_VENV:-$root/.venv-test}
[[ -x $venv/bin/python ]] || python3 -m venv "$venv"
py=$venv/bin/python
tbb_pin=$(grep -E '^tbb-devel' requirements-test.txt)
"$py" -m pip install -q "$tbb_pin"

build=${ZELT_FUZZ_BUILD:-$root/build/fuzz}
# Everything, the core included, is compiled with coverage instrumentation and ASan + UBSan, at
# -O1 with line tables (-g1), as scripts/sanitize.sh builds: 123 s of CPU against 149 s at
# RelWithDebInfo's -O2 -g, and a report's stack trace names the same files, lines and functions.
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DPython_EXECUTABLE="$py" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZELT_BUILD_MODULE=OFF -DZELT_BUILD_FUZZERS=ON \
  -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null
# The three programs alone: the libraries that none of them links are not built.
cmake --build "$build" -j "$(nproc)" --target pauli_parser_fuzz energy_fuzz pool_error_stress
((build_only == 0)) || exit 0

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1

"$build/fuzz/pool_error_stress"

# The two fuzzers side by side where the CPUs allow it without slowing either (the parser's fuzzer
# is one thread, the energy's compares a sum on the pool of two or more against the serial one),
# else one after the other; each for its whole budget.
declare -A extra=([pauli_parser]="-dict=$root/fuzz/pauli.dict" [energy]="-rss_limit_mb=4096")
side_by_side=$(($(nproc) >= 3))
declare -A fuzzer
fuzz_one() {
  local target=$1 scratch=$build/corpus/$1
  mkdir -p "$scratch"
  cd "$build" && "./fuzz/${target}_fuzz" ${extra[$target]} -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$build/" "$scratch" "$root/fuzz/corpus/$target" \
    2>"$build/$target.log"
}
if ((side_by_side)); then
  for target in pauli_parser energy; do
    fuzz_one "$target" &
    fuzzer[$target]=$!
  done
fi
for target in pauli_parser energy; do
  echo "fuzz: $target for ${seconds}s"
  if ((side_by_side)); then
    wait "${fuzzer[$target]}" || { tail -60 "$build/$target.log" >&2; exit 1; }
  else
    (fuzz_one "$target") || { tail -60 "$build/$target.log" >&2; exit 1; }
  fi
  grep -E '^stat::number_of_executed_units' "$build/$target.log" | sed "s/^/fuzz: $target: /"
done
