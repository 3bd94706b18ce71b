#!/usr/bin/env bash
# A newcomer's tour: builds the worker and runs two of them against the local
# test doubles of the coordinator and the agent host, with real git
# repositories in a temporary directory. One task goes the whole road: leased
# to worker-1, started, rotated when its agent's context window fills,
# picked up by worker-2 from the handoff, delivered and verified on the
# remote. The script plays the agents: it writes their Codex transcripts,
# commits, handoff report and completion marker.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build velmora-worker coordinator-double tolvar-double >/dev/null
bin=$PWD/build/bin

demo=$(mktemp -d /tmp/velmora-demo.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# wait_for FILE TEXT: until FILE holds TEXT (60 s at most).
wait_for() {
  for _ in $(seq 600); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for \"$2\" in $1" >&2
  cat "$1" >&2
  exit 1
}
# A Codex rollout of an agent working in $1 whose last prompt took $2 tokens
# of a 200000-token window.
rollout() {
  printf '{"type":"session_meta","payload":{"id":"demo","cwd":"%s","originator":"codex_cli_rs"}}\n' "$1"
  printf '{"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":%d,"cached_input_tokens":%d,"output_tokens":512},"model_context_window":200000}}}\n' \
    "$2" $(($2 / 2))
}

say "git: a bare remote and a base checkout per worker, in $demo"
export HOME=$demo/home GIT_CONFIG_GLOBAL=$demo/gitconfig
mkdir -p "$HOME"
git config --global user.name "Velmora Demo"
git config --global user.email demo@example.invalid
git config --global init.defaultBranch main
git init -q --bare "$demo/remote.git"
git clone -q "$demo/remote.git" "$demo/seed" 2>/dev/null
echo "hello" > "$demo/seed/README"
git -C "$demo/seed" add README
git -C "$demo/seed" commit -qm "initial commit"
git -C "$demo/seed" push -q origin main
for w in worker-1 worker-2; do git clone -q "$demo/remote.git" "$demo/$w/base"; done

say "test doubles: one coordinator (HTTP), an agent host (Unix socket) per worker"
"$bin/coordinator-double" --port 0 >"$demo/coordinator.out" 2>"$demo/coordinator.log" & pids+=($!)
for w in worker-1 worker-2; do
  "$bin/tolvar-double" --socket "$demo/$w/tolvar.sock" >"$demo/$w/tolvar.out" 2>"$demo/$w/tolvar.log" & pids+=($!)
done
for _ in $(seq 50); do
  [ -s "$demo/coordinator.out" ] && [ -S "$demo/worker-1/tolvar.sock" ] && [ -S "$demo/worker-2/tolvar.sock" ] && break
  sleep 0.1
done
url=$(head -n 1 "$demo/coordinator.out" | awk '{print $3}')
echo "coordinator at $url"

start_worker() {
  local w=$1
  cat >"$demo/$w/projects.json" <<JSON
{"demo": {"repo": "$demo/$w/base", "worktree_root": "$demo/$w/worktrees", "remote": "origin", "quality_gate": "test -s NOTES"}}
JSON
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$HOME" GIT_CONFIG_GLOBAL="$GIT_CONFIG_GLOBAL" TZ=UTC \
    CODEX_HOME="$demo/$w/codex" \
    VELMORA_WORKER_ID="$w" VELMORA_WORKER_TOLVAR_ID="$w" VELMORA_WORKER_TOKEN=demo-token \
    VELMORA_URL="$url" VELMORA_WORKER_TOLVAR="$demo/$w/tolvar.sock" VELMORA_WORKER_HARNESS=codex \
    VELMORA_WORKER_PROJECT_CONFIG_FILE="$demo/$w/projects.json" \
    VELMORA_REPO="$demo/$w/base" VELMORA_WORKTREE_ROOT="$demo/$w/worktrees" VELMORA_GIT_REMOTE=origin \
    "$bin/velmora-worker" 2>"$demo/$w/worker.log" & pids+=($!)
  eval "${w//-/_}=$!"
  wait_for "$demo/$w/worker.log" "registered as $w"
}
say "workers: starting worker-1 and worker-2 (logs: $demo/worker-*/worker.log)"
start_worker worker-1
start_worker worker-2
cat "$demo"/worker-*/worker.log

say "coordinator: task T-1 is created and leased to worker-1"
curl -sS -X POST "$url/_double/tasks" \
  -d '{"id":"T-1","project":"demo","title":"Take notes","description":"Write NOTES with a greeting and a farewell.","acceptance":["NOTES greets","NOTES says goodbye"]}'
echo
curl -sS -X POST "$url/_double/tasks/T-1/lease" -d '{"harness_id":"worker-1"}'
echo
wait_for "$demo/worker-1/worker.log" "start prompt delivered"
wt1=$demo/worker-1/worktrees/T-1
cat "$demo/worker-1/worker.log"
echo "worktree $wt1 on $(git -C "$wt1" branch --show-current):"
git -C "$wt1" log --oneline

say "agent 1 (on worker-1): commits a greeting, starts NOTES, and fills 85% of its context window"
echo "Hello, reader." > "$wt1/GREETING"
git -C "$wt1" add GREETING && git -C "$wt1" commit -qm "greet the reader"
echo "hello" > "$wt1/NOTES"
mkdir -p "$demo/worker-1/codex/sessions/2026/12/20"
rollout "$wt1" 170000 >"$demo/worker-1/codex/sessions/2026/12/20/rollout-2026-12-20T10-00-00-agent1.jsonl"
wait_for "$demo/worker-1/worker.log" "handoff report requested"
tail -n 1 "$demo/worker-1/worker.log"

say "agent 1: writes its handoff report; worker-1 snapshots, stores the handoff and releases the task"
cat >"$wt1/.velmora-handoff-report.md" <<'REPORT'
NEXT: Add the farewell line to NOTES
WHY: the greeting is done and the farewell is the last criterion
REMAINING: farewell line in NOTES
DEAD ENDS: NONE
OPEN Q: NONE
LEARNED: NOTES must end with a newline
REPORT
wait_for "$demo/worker-1/worker.log" "released with handoff"
tail -n 1 "$demo/worker-1/worker.log"
ref=$(curl -sS "$url/_double/tasks" | jq -r '.[] | select(.id=="T-1") | .handoff_ref')
echo "the handoff document ($ref):"
curl -sS "$url/_double/artifacts/$(jq -rn --arg r "$ref" '$r | @uri')" | jq .

say "coordinator: T-1 is leased to worker-2 with that handoff"
curl -sS -X POST "$url/_double/tasks/T-1/lease" -d "{\"harness_id\":\"worker-2\",\"handoff_ref\":\"$ref\"}"
echo
wait_for "$demo/worker-2/worker.log" "start prompt delivered"
wt2=$demo/worker-2/worktrees/T-1
cat "$demo/worker-2/worker.log"
echo "worktree $wt2 rebuilt at the anchor:"
git -C "$wt2" log --oneline

say "agent 2 (on worker-2): finishes NOTES and marks the task done"
echo "goodbye" >> "$wt2/NOTES"
mkdir -p "$demo/worker-2/codex/sessions/2026/12/20" "$wt2/.velmora"
rollout "$wt2" 24000 >"$demo/worker-2/codex/sessions/2026/12/20/rollout-2026-12-20T10-05-00-agent2.jsonl"
touch "$wt2/.velmora/done"
wait_for "$demo/worker-2/worker.log" "T-1: delivered"
tail -n 1 "$demo/worker-2/worker.log"

say "coordinator: the completion it received"
for _ in $(seq 100); do [ "$(curl -sS "$url/_double/tasks" | jq -r '.[] | select(.id=="T-1") | .state')" = completed ] && break; sleep 0.1; done
curl -sS "$url/_double/tasks" | jq -c '.[] | select(.id=="T-1") | {id, state, version}'
grep -F '/complete' "$demo/coordinator.log" | tail -n 1 || true

say "stopping both workers with SIGTERM"
for w in worker_1 worker_2; do
  kill -TERM "${!w}"
  status=0; wait "${!w}" || status=$?
  echo "${w/_/-} exited with status $status"
done

say "the delivered branch on the remote: git log velmora/T-1"
git -C "$demo/remote.git" log --format='%h %an  %s' velmora/T-1
echo
echo "NOTES on the remote:"
git -C "$demo/remote.git" show velmora/T-1:NOTES
echo
echo "Everything is kept in $demo."
