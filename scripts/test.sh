#!/usr/bin/env bash
# Installs what the tests need when it is missing, then runs every test: the format check, the C++
# tests through CTest, the Python tests through pytest against the installed wheel on every
# supported interpreter found, the wheel and the sdist, the C++ SDK, the MPI tests, the
# documentation site, the sanitizers and the fuzzers. Fails when any of them fails or runs no test.
#
# The stages and what each one needs first are in scripts/test.mk, which this runs with GNU make:
# several at once, each stage's output shown together when it ends (build/logs/<stage>.log). A
# stage that fails stops the others at once and fails the command, with its log shown last;
# Ctrl-C stops them all the same.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=lib/debian-packages.sh
source scripts/lib/debian-packages.sh

# Every Debian package that a stage needs, installed here once when missing (the stages that run
# side by side would otherwise each run apt): make itself, GoogleTest, clang-format, ccache,
# Chromium for the site's check, Open MPI, Debian's oneTBB for the SDK's check, clang and its
# runtimes for the fuzzers.
ensure_debian_packages make libgtest-dev clang-format-16 ccache chromium openmpi-bin \
  libopenmpi-dev libtbb-dev clang-16 libclang-rt-16-dev

logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"

# make in a process group of its own (setsid), so that a failed stage can stop every stage with all
# that they started (scripts/lib/stage.sh), and this script, on Ctrl-C or when it is stopped, too.
# Every stage stays in that one session, so the stages' nice levels compare with each other (the
# scheduler's autogroups are per session). -j with no number: the graph bounds how many stages run
# at once, each build uses every CPU, and the nice levels share the CPUs out.
export ZELT_TEST_OWN_GROUP=1
setsid make -f scripts/test.mk -j --output-sync=target --no-print-directory </dev/null &
group=$!
stopped=0
trap 'stopped=1; kill -TERM -- -$group 2>/dev/null || true' INT TERM HUP
status=0
while true; do
  wait "$group" && break
  status=$?
  # A signal for this script ends the wait early: wait again for make's own end.
  kill -0 "$group" 2>/dev/null || break
done

if ((stopped)); then
  echo "test: stopped" >&2
  exit 130
fi
if [[ -s $logs/failed ]]; then
  while read -r stage stage_status; do
    cat "$logs/$stage.log"
    echo "test: FAILED: $stage (exit $stage_status; its log, shown above: $logs/$stage.log)" >&2
  done <"$logs/failed"
  exit 1
fi
if ((status != 0)); then
  echo "test: FAILED (make exited with $status)" >&2
  exit 1
fi
