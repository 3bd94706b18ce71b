#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs every one, then
# prints one table: each figure beside its floor, measured in the same run,
# and what the figure should stay within. The benches' own reports are kept
# in a temporary directory (named at the end).
#   bash scripts/bench.sh
#   SIM_WORKERS=10 SIM_TASKS=30 bash scripts/bench.sh   # a larger simulation
#   bash scripts/bench.sh --table DIR    # the table again from the reports in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --table ]; then
  out=$2
else
bash scripts/setup.sh
build=${VELMORA_BENCH_BUILD:-build-bench}
mkdir -p "$build"
(
  flock 9
  # Warnings are not errors here: a Release build is not what CI holds to -Werror.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON >/dev/null
  ninja -C "$build" idle_loop_bench usage_bench finalize_bench scale_bench velmora-simulate velmora-inspect >/dev/null
) 9>"$build/.bench-build.lock"
bin=$PWD/$build/bin
out=$(mktemp -d /tmp/velmora-bench.XXXXXX)

run() {  # run NAME ARGS...: the bench's report in $out/NAME.out
  local name=$1; shift
  printf 'running %s...\n' "$name" >&2
  (cd "$out" && "$@") >"$out/$name.out" 2>&1 || { echo "$name failed:" >&2; tail -n 20 "$out/$name.out" >&2; exit 1; }
}
run idle "$bin/idle_loop_bench" --sessions 20 --transcripts 1000
run idle0 "$bin/idle_loop_bench" 1000
run usage "$bin/usage_bench"
run finalize "$bin/finalize_bench" 1000
run scale "$bin/scale_bench"
run simulate "$bin/velmora-simulate" --workers "${SIM_WORKERS:-5}" --tasks "${SIM_TASKS:-10}" --timeout 900
fi

# Each figure: BENCHMARK, FIGURE, FLOOR, RATIO (figure / floor), WANT.
rows=$out/rows.tsv
: >"$rows"
# Fields apart by |: read would fold runs of tabs, and empty fields with them.
row() { printf '%s|%s|%s|%s|%s\n' "$@" >>"$rows"; }

# "cpu per pass:  6.619 ms (user 4.270, system 2.348)   floor 2.444 ms   ratio 2.71"
read -r cpu floor ratio < <(sed -n 's/^cpu per pass: *\([0-9.]*\) ms.*floor \([0-9.]*\) ms *ratio \([0-9.]*\).*/\1 \2 \3/p' "$out/idle.out") || true
row "idle pass, 20 sessions: CPU" "$cpu ms" "$floor ms (its requests alone)" "$ratio" "<= 1 ms"
read -r cpu floor ratio < <(sed -n 's/^cpu per pass: *\([0-9.]*\) ms.*floor \([0-9.]*\) ms *ratio \([0-9.]*\).*/\1 \2 \3/p' "$out/idle0.out") || true
row "idle pass, no sessions: CPU" "$cpu ms" "$floor ms (its requests alone)" "$ratio" "<= 0.5 ms"
peak=$(sed -n 's/^peak resident: *\([0-9.]*\) MiB.*/\1/p' "$out/idle.out")
growth=$(sed -n 's/^resident at .*growth \([-+0-9.]*\) MiB.*/\1/p' "$out/idle.out" | tail -n 1)
row "idle pass, 20 sessions: memory" "$peak MiB peak" "growth over the run $growth MiB" "" ""

# "save   10000 tasks  2.9 MiB   save  12.3 ms (CPU 4.1)   floor (rewrite+fsync)  10.1 ms   ratio 1.22  (limit 2); ..."
sed -n 's/^save *\([0-9]*\) tasks.* save *\([0-9.]*\) ms (CPU.*floor (rewrite+fsync) *\([0-9.]*\) ms *ratio \([0-9.]*\).*/\1 \2 \3 \4/p' \
  "$out/scale.out" | while read -r n save floor ratio; do
  row "state save, $n tasks" "$save ms" "$floor ms (the bytes rewritten, fsync)" "$ratio" "<= 2"
done
# "idle      CPU per pass: 10 cached 0.512 ms, 100000 cached 0.530 ms, difference +0.018 ms  (limit 1 ms)"
read -r small large diff < <(sed -n 's/^idle *CPU per pass: 10 cached \([0-9.]*\) ms, 100000 cached \([0-9.]*\) ms, difference \([-+0-9.]*\) ms.*/\1 \2 \3/p' "$out/scale.out") || true
row "idle pass, 100000 cached tasks" "$large ms" "$small ms (10 cached)" "$diff ms more" "<= 1 ms more"
# "quiet     10000 tasks  list 4.1 MiB   pass CPU 3.2 ms   jq CPU 95.0 ms   ratio 0.034  (limit 0.1)"
sed -n 's/^quiet *\([0-9]*\) tasks.*pass CPU *\([0-9.]*\) ms *jq CPU *\([0-9.]*\) ms *ratio \([0-9.]*\).*/\1 \2 \3 \4/p' \
  "$out/scale.out" | while read -r n pass jq ratio; do
  row "quiet pass, $n listed tasks" "$pass ms" "$jq ms (jq reading the list)" "$ratio" "<= 0.1"
done
# The figure beside its floors, per transcript: "claude ClaudeUsage 50.7 ms wc -l 39.7 ms: x1.28 (want <= 2) jq 2970 ms: 58.6 times faster (want >= 40)"
grep -E '^  (claude|codex) ' "$out/usage.out" | sed -e 's/velmora-inspect usage/inspect/' |
  while read -r kind what self _ _ _ wc _ wcratio _ _ _ _ jq _ faster _; do
    row "transcript scan, $kind, $what" "$self ms" "$wc ms (wc -l)" "${wcratio#x}" "<= 2"
    row "transcript scan, $kind, $what" "$self ms" "$jq ms (jq)" "1/$faster" "jq >= 40 x slower"
  done
mean=$(sed -n 's/^  UsageCache mean per call *\([0-9.]*\) ms.*/\1/p' "$out/usage.out")
row "transcript, incremental read per call" "$mean ms" "" "" "< 5 ms"
# "1000 files, 5 rounds: worker 56.5 ms wall and 2.50 ms own CPU per delivery; git by hand 54.7 ms wall; own CPU is 4.57% of git's wall time"
read -r wall own git share < <(sed -n 's/.*worker \([0-9.]*\) ms wall and \([0-9.]*\) ms own CPU per delivery; git by hand \([0-9.]*\) ms wall; own CPU is \([0-9.]*\)%.*/\1 \2 \3 \4/p' "$out/finalize.out") || true
row "finalisation, 1000 files: wall" "$wall ms" "$git ms (git by hand)" "$(awk -v a="$wall" -v b="$git" 'BEGIN{printf "%.2f", a/b}')" ""
row "finalisation, 1000 files: own CPU" "$own ms" "$git ms (git by hand)" "$share%" ""
# "SIM tasks_per_minute=7.02 ceiling_tasks_per_minute=9.10 cpu_s=4.18 peak_rss_kib=16316"
read -r tpm ceiling sim_cpu sim_rss < <(sed -n 's/^SIM tasks_per_minute=\([0-9.]*\) ceiling_tasks_per_minute=\([0-9.]*\) cpu_s=\([0-9.]*\) peak_rss_kib=\([0-9]*\).*/\1 \2 \3 \4/p' "$out/simulate.out") || true
row "simulation, ${SIM_WORKERS:-5} workers, ${SIM_TASKS:-10} tasks" "$tpm tasks/min" "$ceiling tasks/min (the agents' pace)" \
  "$(awk -v a="$tpm" -v b="$ceiling" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')" ""
row "simulation: workers' CPU, peak RSS" "$sim_cpu s, $(awk -v k="$sim_rss" 'BEGIN{printf "%.1f", k/1024}') MiB" "" "" ""

printf '\n%-46s %-18s %-40s %-14s %s\n' BENCHMARK FIGURE FLOOR RATIO WANT
while IFS='|' read -r what figure floor ratio want; do
  printf '%-46s %-18s %-40s %-14s %s\n' "$what" "$figure" "$floor" "$ratio" "$want"
done <"$rows"
echo
echo "the benches' own reports: $out"
