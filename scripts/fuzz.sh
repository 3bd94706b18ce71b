#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan and UBSan and runs each
# for SECONDS (default 60), seeded from fuzz/corpus/<target>/ (and, for JSON
# input, the tokens of fuzz/json.dict), then prints one line per target:
# executions, seconds, CPU seconds and findings.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     every target when none is named
#   FUZZ_JOBS=4 scripts/fuzz.sh 600           four targets at a time (default 1)
#
# A finding is a crash, a failed property, a leak, an input that takes more
# than 10 s (a hang) or more than 2 s (super-linear time; inputs reach 64 KiB),
# or more than 2 GiB of memory. Each is kept in build-fuzz/fuzz-work/<target>/
# findings/; reproduce it with build-fuzz/fuzz/<target> <file>. The inputs
# that reach new paths are kept, merged down, in build-fuzz/fuzz-work/<target>/
# corpus/, so a later run goes on from there. Exits 1 when anything was found.
set -euo pipefail

cd "$(dirname "$0")/.."

seconds=60
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
jobs=${FUZZ_JOBS:-1}

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for t in "${targets[@]}"; do
  if [[ ! -d fuzz/corpus/$t ]]; then
    echo "fuzz: no target $t (known: $(ls fuzz/corpus | tr '\n' ' '))" >&2
    exit 2
  fi
done

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMORA_FUZZ=ON >/dev/null
ninja -C build-fuzz "${targets[@]}"

# UBSan only reports by default; a finding must stop the run like a crash.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

# Every target but the handoff report parser reads JSON text.
not_json=" handoff_report_fuzz "

# Runs one target; leaves its summary line in <work>/summary.
run() {
  local t=$1
  local work=build-fuzz/fuzz-work/$t
  local dict=()
  [[ $not_json == *" $t "* ]] || dict=(-dict=fuzz/json.dict)
  mkdir -p "$work/corpus" "$work/findings"
  touch "$work/started"
  local cpu_file=$work/cpu
  local TIMEFORMAT='%U %S'
  local wall_start wall_end
  wall_start=$(date +%s.%N)
  { time build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -report_slow_units=2 -max_len=65536 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/" "${dict[@]}" \
      "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 || true; } 2>"$cpu_file"
  wall_end=$(date +%s.%N)
  # Only the inputs that still add coverage stay for the next run.
  rm -rf "$work/corpus.merged" && mkdir "$work/corpus.merged"
  if build-fuzz/fuzz/"$t" -merge=1 "$work/corpus.merged" "$work/corpus" >"$work/merge.log" 2>&1; then
    rm -rf "$work/corpus" && mv "$work/corpus.merged" "$work/corpus"
  fi

  local execs cpu found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  if [[ -z $execs ]]; then  # no final stats: take the last progress line
    execs=$(grep -o '^#[0-9]*' "$work/log" | tail -n 1 | tr -d '#')
  fi
  cpu=$(awk '{ printf "%.0f", $1 + $2 }' "$cpu_file")
  found=$(find "$work/findings" -type f -newer "$work/started" | sort)
  local count=0
  [[ -n $found ]] && count=$(wc -l <<<"$found")
  {
    printf '%-22s %12s executions %6.0f s %6s s CPU %3d findings\n' "$t" "${execs:-0}" \
      "$(awk -v a="$wall_start" -v b="$wall_end" 'BEGIN { print b - a }')" "$cpu" "$count"
    [[ -n $found ]] && sed 's/^/    /' <<<"$found"
    true
  } >"$work/summary"
}

running=0
for t in "${targets[@]}"; do
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
  run "$t" &
  running=$((running + 1))
done
wait

status=0
for t in "${targets[@]}"; do
  cat "build-fuzz/fuzz-work/$t/summary"
  if grep -q '^    ' "build-fuzz/fuzz-work/$t/summary"; then status=1; fi
done
exit $status
