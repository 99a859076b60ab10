# Sourced as the first line of each stage's recipe in scripts/test.mk: `source stage.sh NAME NICE`.
# The rest of the recipe then runs at nice level NICE (0: as the stages in front; 19: only on CPUs
# that the others leave idle), its output into build/logs/NAME.log. When the stage ends, its log is
# printed under a line "== NAME (at M min SS s, N s)" (its start since the command began, and how
# long it took); make's --output-sync keeps those lines together.
#
# A stage that fails is written into build/logs/failed. When scripts/test.sh runs make, in a process
# group of its own (ZELT_TEST_OWN_GROUP=1), that group is then stopped at once, the background
# stages with everything they started, and scripts/test.sh shows the failed stage's log; run by
# make alone, the stage shows its log itself and make starts no further stage.
stage_name=$1
# Only ever a lower priority: the command may run niced already, and only root may raise it.
if (($2 > $(ps -o ni= -p $$))); then renice -n "$2" -p $$ >/dev/null; fi
mkdir -p "$ZELT_TEST_LOGS"
stage_log=$ZELT_TEST_LOGS/$stage_name.log
stage_start=$(date +%s)
exec 3>&1 4>&2 >"$stage_log" 2>&1

stage_stopped=0
trap 'stage_stopped=1; exit 143' TERM INT
stage_end() {
  local status=$? now at
  exec 1>&3 2>&4
  ((stage_stopped == 0)) || exit "$status"
  now=$(date +%s)
  at=$((stage_start - ZELT_TEST_START))
  if ((status == 0)); then
    printf '== %s (at %d min %02d s, %d s)\n' "$stage_name" $((at / 60)) $((at % 60)) \
      $((now - stage_start))
    cat "$stage_log"
    exit 0
  fi
  echo "$stage_name $status" >>"$ZELT_TEST_LOGS/failed"
  if [[ ${ZELT_TEST_OWN_GROUP:-0} == 1 ]]; then
    # (This stage ignores the signal, so that make reports its own status.)
    trap '' TERM
    kill -TERM 0
  else
    cat "$stage_log"
    echo "test: FAILED: $stage_name (exit $status; its log, shown above: $stage_log)" >&2
  fi
  exit "$status"
}
trap stage_end EXIT
