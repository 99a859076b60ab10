# Sourced by scripts/test.sh: stages that run in the background while the ones in front run, each
# with its output in a log of its own, shown in the command's order.
#
#   job_start NAME NICE [--after JOB] COMMAND...
#                                   runs COMMAND (a program or a shell function) in the background
#                                   at that nice level (0: as the stages in front), once JOB has
#                                   ended when given (whatever its outcome: its own stage reports
#                                   it), its output in $job_logs/NAME.log
#   job_wait NAME                   waits for it and shows its log; when it failed, says so and
#                                   exits with status 1
#   job_stop_all                    stops the jobs still running, with everything they started
#
# A job at nice 19 gets a CPU only when the stages in front leave one idle, so builds that later
# stages need run in the gaps (pip's downloads, single-threaded steps, the tails of test runs)
# without slowing what runs in front. The jobs stay in this script's session, so the nice levels
# compare with the stages in front (the scheduler's autogroups are per session).
declare -A job_pids=()
job_logs=${job_logs:?set job_logs (the folder for the logs) before sourcing jobs.sh}
mkdir -p "$job_logs"

job_start() {
  local name=$1 level=$2 after=""
  shift 2
  if [[ $1 == --after ]]; then
    after=$2
    shift 2
  fi
  rm -f "$job_logs/$name.ended"
  (
    renice -n "$level" -p "$BASHPID" >/dev/null
    # A job's end is a file, since a background job cannot wait for its sibling.
    if [[ -n $after ]]; then
      while [[ ! -e $job_logs/$after.ended ]]; do sleep 1; done
    fi
    status=0
    "$@" || status=$?
    touch "$job_logs/$name.ended"
    exit "$status"
  ) >"$job_logs/$name.log" 2>&1 &
  job_pids[$name]=$!
}

job_wait() {
  local name=$1 status=0
  wait "${job_pids[$name]}" || status=$?
  unset "job_pids[$name]"
  cat "$job_logs/$name.log"
  if ((status != 0)); then
    echo "test: FAILED: $name (exit $status; its log, shown above: $job_logs/$name.log)" >&2
    exit 1
  fi
}

# The processes below PID, deepest first, then PID itself.
_job_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    _job_tree "$child"
  done
  echo "$1"
}

job_stop_all() {
  local name pid
  for name in "${!job_pids[@]}"; do
    for pid in $(_job_tree "${job_pids[$name]}"); do
      kill "$pid" 2>/dev/null || true
    done
  done
}
