#!/usr/bin/env bash
# A newcomer's tour: builds the worker and runs it against the local test
# doubles of the coordinator and the agent host, with real git repositories
# in a temporary directory. A task is created and leased at the coordinator;
# the worker gives it a worktree with TASK.md, starts an agent and prompts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build velmora-worker coordinator-double tolvar-double >/dev/null
bin=$PWD/build/bin

demo=$(mktemp -d /tmp/velmora-demo.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "git: a bare remote and a base checkout in $demo"
export HOME=$demo/home GIT_CONFIG_GLOBAL=$demo/gitconfig
mkdir -p "$HOME"
git config --global user.name "Velmora Demo"
git config --global user.email demo@example.invalid
git config --global init.defaultBranch main
git init -q --bare "$demo/remote.git"
git clone -q "$demo/remote.git" "$demo/base" 2>/dev/null
echo "hello" > "$demo/base/README"
git -C "$demo/base" add README
git -C "$demo/base" commit -qm "initial commit"
git -C "$demo/base" push -q origin main

say "test doubles: coordinator (HTTP) and agent host (Unix socket)"
"$bin/coordinator-double" --port 0 >"$demo/coordinator.out" 2>"$demo/coordinator.log" & pids+=($!)
"$bin/tolvar-double" --socket "$demo/tolvar.sock" >"$demo/tolvar.out" 2>"$demo/tolvar.log" & pids+=($!)
for _ in $(seq 50); do [ -s "$demo/coordinator.out" ] && [ -S "$demo/tolvar.sock" ] && break; sleep 0.1; done
url=$(head -n 1 "$demo/coordinator.out" | awk '{print $3}')
echo "coordinator at $url, agent host at $demo/tolvar.sock"

cat >"$demo/projects.json" <<JSON
{"demo": {"repo": "$demo/base", "worktree_root": "$demo/worktrees", "remote": "origin"}}
JSON

say "worker: starting velmora-worker (log: $demo/worker.log)"
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$HOME" GIT_CONFIG_GLOBAL="$GIT_CONFIG_GLOBAL" TZ=UTC \
  VELMORA_WORKER_ID=worker-1 VELMORA_WORKER_TOLVAR_ID=worker-1 VELMORA_WORKER_TOKEN=demo-token \
  VELMORA_URL="$url" VELMORA_WORKER_TOLVAR="$demo/tolvar.sock" VELMORA_WORKER_HARNESS=codex \
  VELMORA_WORKER_PROJECT_CONFIG_FILE="$demo/projects.json" \
  VELMORA_REPO="$demo/base" VELMORA_WORKTREE_ROOT="$demo/worktrees" VELMORA_GIT_REMOTE=origin \
  "$bin/velmora-worker" 2>"$demo/worker.log" & worker=$!; pids+=($worker)
for _ in $(seq 100); do grep -q "registered as" "$demo/worker.log" && break; sleep 0.1; done
cat "$demo/worker.log"

say "coordinator: a task is created and leased to worker-1"
curl -sS -X POST "$url/_double/tasks" \
  -d '{"id":"T-1","project":"demo","title":"Say hello","description":"Add a greeting to README.","acceptance":["README greets the reader"]}'
echo
curl -sS -X POST "$url/_double/tasks/T-1/lease" -d '{"harness_id":"worker-1"}'
echo

say "worker: waiting for the agent to be prompted"
for _ in $(seq 300); do grep -q "start prompt delivered" "$demo/worker.log" && break; sleep 0.1; done
cat "$demo/worker.log"

say "the task worktree: branch, first commit and TASK.md"
git -C "$demo/worktrees/T-1" branch --show-current
git -C "$demo/worktrees/T-1" log --oneline
sed -n '1,12p' "$demo/worktrees/T-1/TASK.md"

say "agent host: what the worker asked of it"
grep -v ' ping ' "$demo/tolvar.log" || true

say "worker state file"
cat "$demo/worktrees/.velmora-worker-state.json"; echo

say "stopping the worker with SIGTERM"
kill -TERM "$worker"
status=0; wait "$worker" || status=$?
echo "worker exited with status $status"
tail -n 1 "$demo/worker.log"
echo
echo "Everything is kept in $demo."
