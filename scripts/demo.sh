#!/usr/bin/env bash
# A newcomer's tour: two workers, each with its tmux agent host, run three
# tasks of the local coordinator double with scripted agents and real git.
#   T-1 fills its agent's context window on worker-1, is rotated, and is
#       picked up from the handoff by worker-2;
#   T-2 stops at a permission prompt on worker-2 until the demo, playing
#       the operator, queues a grant at the coordinator;
#   T-3 goes straight through on worker-1.
# Everything is delivered to a bare remote and checked there. The agents can
# be watched live in tmux (the command is printed below). Nothing is left
# running afterwards; the files stay in a temporary directory. Several
# demos may run at once: each has its own directory, ports, sockets and
# tmux server, and they take turns at building.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/setup.sh
mkdir -p build
(
  flock 9
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build velmora-worker velmora-inspect coordinator-double tolvar-tmux velmora-scripted-agent >/dev/null
) 9>build/.demo-build.lock
bin=$PWD/build/bin

demo=$(mktemp -d /tmp/velmora-demo.XXXXXX)
server=velmora-demo-$$
pids=() workers=() hosts=()
cleanup() {
  # The hosts close their agents' sessions and the tmux server on SIGTERM.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  tmux -L "$server" kill-server 2>/dev/null || true
}
trap cleanup EXIT
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# event WHO TASK WHAT: one line of the running story, in the workers' format.
event() { printf '%s  %-11s %-5s %s\n' "$(date +%H:%M:%S)" "$1" "$2" "$3"; }
api() { curl -sS "$url/_double/$1"; }
# until_true SECONDS CMD...: runs CMD every half second until it succeeds.
until_true() {
  local limit=$1; shift
  for _ in $(seq $((limit * 2))); do "$@" && return 0; sleep 0.5; done
  echo "timed out after ${limit}s waiting for: $*" >&2
  tail -n 20 "$demo"/worker-*/worker.log >&2
  exit 1
}
task_state() { [ "$(api tasks | jq -r --arg t "$1" '.[] | select(.id==$t) | .state')" = "$2" ]; }

say "git: a bare remote and a base checkout per worker, in $demo"
export HOME=$demo/home GIT_CONFIG_GLOBAL=$demo/gitconfig
unset CODEX_HOME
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

# What the scripted agents do, task by task. T-1's agent stops once its
# prompt takes 80% of its window: past the worker's 75%, so it is rotated.
cat >"$demo/scenario.json" <<'JSON'
{
  "window": 200000, "step_delay_ms": 1000,
  "steps": [{"write": "{task}.md", "text": "{title}\n"}, {"commit": "{task}: notes"}, {"done": true}],
  "tasks": {
    "T-1": {"pause_above": 0.8, "steps": [
      {"say": "Planning the notes", "tokens": 30000},
      {"write": "NOTES", "text": "hello\n", "tokens": 40000},
      {"commit": "greet the reader", "tokens": 30000},
      {"say": "Reading the style guide", "tokens": 60000},
      {"append": "NOTES", "text": "goodbye\n"},
      {"commit": "say goodbye"},
      {"done": true}]},
    "T-2": {"steps": [
      {"write": "CHECKLIST", "text": "- build\n- test\n"},
      {"commit": "release checklist"},
      {"ask": "Tag the release as v1.0?"},
      {"append": "CHECKLIST", "text": "- tag v1.0\n"},
      {"commit": "checklist: tagged"},
      {"done": true}]}
  }
}
JSON

say "services: a coordinator double (HTTP) and a tmux agent host per worker"
"$bin/coordinator-double" --port 0 --stable-capture-revisions >"$demo/coordinator.out" 2>"$demo/coordinator.log" &
pids+=($!)
for w in worker-1 worker-2; do
  agent="$bin/velmora-scripted-agent --scenario $demo/scenario.json"
  "$bin/tolvar-tmux" --socket "$demo/$w/tolvar.sock" --tmux-name "$server" --session-prefix "${w}_" \
    --agent claude="$agent --harness claude" --agent codex="$agent --harness codex" \
    >"$demo/$w/tolvar.out" 2>"$demo/$w/tolvar.log" &
  pids+=($!) hosts+=($!)
done
until_true 10 test -s "$demo/coordinator.out" -a -S "$demo/worker-1/tolvar.sock" -a -S "$demo/worker-2/tolvar.sock"
url=$(head -n 1 "$demo/coordinator.out" | awk '{print $3}')
echo "coordinator at $url"
head -n 1 "$demo/worker-1/tolvar.out"
head -n 1 "$demo/worker-2/tolvar.out"
printf '\n\033[1mWatch the agents work, in another terminal:  tmux -L %s attach\033[0m\n' "$server"
echo "(one session per task and worker; switch with Ctrl-b s, leave with Ctrl-b d)"

start_worker() {
  local w=$1 harness=$2
  cat >"$demo/$w/projects.json" <<JSON
{"demo": {"repo": "$demo/$w/base", "worktree_root": "$demo/$w/worktrees", "remote": "origin", "quality_gate": "git diff --quiet HEAD -- TASK.md"}}
JSON
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$HOME" GIT_CONFIG_GLOBAL="$GIT_CONFIG_GLOBAL" TZ=UTC \
    VELMORA_WORKER_ID="$w" VELMORA_WORKER_TOLVAR_ID="$w" VELMORA_WORKER_TOKEN=demo-token \
    VELMORA_URL="$url" VELMORA_WORKER_TOLVAR="$demo/$w/tolvar.sock" VELMORA_WORKER_HARNESS="$harness" \
    VELMORA_WORKER_PROJECT_CONFIG_FILE="$demo/$w/projects.json" \
    VELMORA_REPO="$demo/$w/base" VELMORA_WORKTREE_ROOT="$demo/$w/worktrees" VELMORA_GIT_REMOTE=origin \
    "$bin/velmora-worker" 2>"$demo/$w/worker.log" &
  local pid=$!
  pids+=($pid) workers+=($pid)
  # The story as it happens: every task line of the worker's log, until
  # the worker is gone.
  tail --pid="$pid" -n +1 -F "$demo/$w/worker.log" 2>/dev/null | while IFS= read -r line; do
    if [[ $line =~ ^[0-9/]+\ ([0-9:]+)\ task\ ([^:]+):\ (.*)$ ]]; then
      printf '%s  %-11s %-5s %s\n' "${BASH_REMATCH[1]}" "$w" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}"
    fi
  done &
  until_true 20 grep -q "registered as $w" "$demo/$w/worker.log"
  event "$w" "" "registered, agents play $harness"
}
say "workers: worker-1 runs Claude agents, worker-2 Codex agents (logs: $demo/worker-*/worker.log)"
start_worker worker-1 claude
start_worker worker-2 codex

say "the story: time, who, task, step"
lease() {  # lease TASK WORKER [HANDOFF_REF]
  local body="{\"harness_id\":\"$2\"${3:+,\"handoff_ref\":\"$3\"}}"
  curl -sS -o /dev/null -X POST "$url/_double/tasks/$1/lease" -d "$body"
  event coordinator "$1" "leased to $2${3:+ with its handoff}"
}
new_task() {
  curl -sS -o /dev/null -X POST "$url/_double/tasks" \
    -d "{\"id\":\"$1\",\"project\":\"demo\",\"title\":\"$2\",\"description\":\"$3\"}"
  event coordinator "$1" "created: $2"
}
new_task T-1 "Write the notes" "NOTES greets the reader and says goodbye."
new_task T-2 "Release checklist" "CHECKLIST lists the release steps; tagging needs a person's yes."
new_task T-3 "Changelog" "Start the changelog."
lease T-1 worker-1
lease T-2 worker-2
lease T-3 worker-1

# The operator: once T-2's pane shows its [y/n] prompt at the coordinator,
# grant it against exactly the capture that shows it.
prompt_capture() {
  api captures | jq -ce '[.[].body | select(.task_id=="T-2" and (.text | contains("[y/n]")))] | last // empty' \
    >"$demo/capture.json" 2>/dev/null
}
until_true 90 prompt_capture
revision=$(jq -r .revision "$demo/capture.json")
pane=$(jq -r .pane_id "$demo/capture.json")
event operator T-2 "sees \"$(jq -r '.text' "$demo/capture.json" | grep -F '[y/n]' | sed 's/^ *//')\" and grants it"
curl -sS -o /dev/null -X POST "$url/_double/commands" \
  -d "{\"task_id\":\"T-2\",\"kind\":\"grant_approval\",\"pane_id\":\"$pane\",\"capture_revision\":$revision}"
command_done() { [ "$(api commands | jq -r '[.[] | select(.task_id=="T-2")] | last | .status')" != pending ]; }
until_true 30 command_done
event worker-2 T-2 "typed the answer: command $(api commands | jq -r '[.[] | select(.task_id=="T-2")] | last | .status')"

# The rotation: once worker-1 has released T-1, it goes to worker-2.
until_true 90 task_state T-1 queued
ref=$(api tasks | jq -r '.[] | select(.id=="T-1") | .handoff_ref')
event coordinator T-1 "handoff stored: $ref"
lease T-1 worker-2 "$ref"
until_true 30 grep -q "task T-1: start prompt delivered" "$demo/worker-2/worker.log"
say "what an operator sees of worker-2 now: velmora-inspect status"
"$bin/velmora-inspect" status --state "$demo/worker-2/worktrees/.velmora-worker-state.json" \
  --tolvar "$demo/worker-2/tolvar.sock" || true

for t in T-1 T-2 T-3; do until_true 120 task_state "$t" completed; done
event coordinator "" "all three tasks completed"

say "stopping the workers, then the agent hosts (SIGTERM)"
for p in "${workers[@]}" "${hosts[@]}"; do
  kill -TERM "$p"
  status=0; wait "$p" || status=$?
  [ "$status" -eq 0 ] || { echo "process $p exited with status $status" >&2; exit 1; }
done
if tmux -L "$server" list-sessions >/dev/null 2>&1; then echo "tmux server still running" >&2; exit 1; fi
echo "no worker, agent host or tmux server left running"

say "the tasks"
completions=$(api completions)
releases=$(api releases)
printf '%-5s %-10s %-10s %-42s %s\n' TASK WORKER ROTATIONS "RESULT COMMIT" "ON THE REMOTE"
for t in T-1 T-2 T-3; do
  who=$(jq -r --arg t "$t" '[.[] | select(.body.task_id==$t)] | last | .worker_id' <<<"$completions")
  sha=$(jq -r --arg t "$t" '[.[] | select(.body.task_id==$t)] | last | .body.result_sha' <<<"$completions")
  rotations=$(jq --arg t "$t" '[.[] | select(.body.task_id==$t)] | length' <<<"$releases")
  remote=$(git -C "$demo/remote.git" rev-parse "velmora/$t" 2>/dev/null || true)
  verified=no
  [ -n "$sha" ] && [ "$remote" = "$sha" ] && verified="yes (velmora/$t)"
  printf '%-5s %-10s %-10s %-42s %s\n' "$t" "$who" "$rotations" "$sha" "$verified"
done

for t in T-1 T-2 T-3; do
  say "git log velmora/$t on the remote"
  git -C "$demo/remote.git" log --format='%h %s' "velmora/$t"
done
echo
echo "Finished in $((SECONDS - started)) s. Everything is kept in $demo."
