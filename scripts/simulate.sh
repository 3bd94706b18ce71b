#!/usr/bin/env bash
# A federation on this machine: 20 real workers, each with its own tmux
# agent host and scripted agents, one coordinator double, a bare remote per
# project, 100 tasks that commit, leave files and are rotated once or twice
# (see testing/sim/). Progress as it runs, then a table; status 0 only when
# every task was delivered exactly once with every commit and file.
#   bash scripts/simulate.sh                      # the full size
#   bash scripts/simulate.sh --chaos              # kills, restarts and coordinator faults
#   bash scripts/simulate.sh --workers 3 --tasks 6 --chaos --seed 7 --keep
# Every flag goes to velmora-simulate (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VELMORA_SIM_BUILD:-build}
mkdir -p "$build"
(
  flock 9
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${VELMORA_SIM_BUILD_TYPE:-RelWithDebInfo} >/dev/null
  ninja -C "$build" velmora-simulate >/dev/null
) 9>"$build/.demo-build.lock"
exec "$build/bin/velmora-simulate" "$@"
