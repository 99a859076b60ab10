#!/usr/bin/env bash
# The benchmark suite in one command: a virtual environment of its own (.venv-bench) with the peers
# from bench/requirements.txt and zelt installed from this tree, Debian's libbenchmark-dev for the C++
# benchmark, then bench/run.py (options: --quick, --threads K, --libs a,b). Writes docs/benchmarks.*.
# `--vqe` runs the variational benchmark instead, bench/vqe.py (options: --quick, --cpus N), which
# writes docs/vqe-benchmarks.*; its excitation-gate bandwidth job runs the C++ benchmark, built
# here into build/bench. `--plugins` runs bench/plugins.py (the PennyLane device and the Qiskit
# estimator against their toolkits' simulators), which writes docs/plugins.json.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

# shellcheck source=../scripts/lib/debian-packages.sh
source "$root/scripts/lib/debian-packages.sh"
ensure_debian_packages libbenchmark-dev

venv=${ZELT_BENCH_VENV:-$root/.venv-bench}
[[ -x $venv/bin/python ]] || python3 -m venv "$venv"
py=$venv/bin/python
"$py" -m pip install -q -r bench/requirements.txt
if [[ ${ZELT_BENCH_SKIP_INSTALL:-0} != 1 ]]; then
  "$py" -m pip install -q --force-reinstall --no-deps .
fi
if [[ ${1:-} == --plugins ]]; then
  shift
  exec "$py" bench/plugins.py "$@"
fi
if [[ ${1:-} == --vqe ]]; then
  shift
  PATH=$venv/bin:$PATH cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZELT_BUILD_BENCHMARKS=ON -DZELT_BUILD_MODULE=OFF >/dev/null
  PATH=$venv/bin:$PATH cmake --build build/bench --target zelt_bench >/dev/null
  exec "$py" bench/vqe.py "$@"
fi
exec "$py" bench/run.py "$@"
