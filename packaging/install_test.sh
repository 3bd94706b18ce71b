#!/usr/bin/env bash
# cmake --install into a temporary prefix: the programs, the unit naming
# them, and an example environment file that names every variable of the
# README's table. systemd-analyze verify passes on the unit where systemd is.
set -euo pipefail
build=$1 source=$2
prefix=$(mktemp -d /tmp/velmora-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }
for p in velmora-worker velmora-inspect tolvar-tmux velmora-scripted-agent; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p not installed"
done
unit=$prefix/lib/systemd/system/velmora-worker.service
env=$prefix/etc/velmora-worker/worker.env.example
[ -f "$unit" ] || fail "unit not installed"
[ -f "$env" ] || fail "example environment file not installed"
grep -qx "ExecStart=$prefix/bin/velmora-worker" "$unit" || fail "unit does not start $prefix/bin/velmora-worker"
grep -qx "EnvironmentFile=$prefix/etc/velmora-worker/worker.env" "$unit" || fail "unit reads another environment file"
for want in Restart=on-failure KillSignal=SIGTERM User=velmora NoNewPrivileges=yes ProtectSystem=strict; do
  grep -qx "$want" "$unit" || fail "unit lacks $want"
done
# Every variable of the README's configuration table, commented out.
vars=$(sed -n '/^## Configuration/,/^## /p' "$source/README.md" | grep -o '`VELMORA_[A-Z_]*`' | tr -d '`' | sort -u)
[ -n "$vars" ] || fail "no variables found in the README"
for v in $vars; do
  grep -q "^#$v=" "$env" || fail "$v missing from the example environment file"
done
"$prefix/bin/velmora-inspect" --help >/dev/null || fail "installed velmora-inspect does not run"
if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit's user and environment file belong to the machine it is
  # installed on; verify checks the unit itself.
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  echo "systemd-analyze verify: ok${out:+ ($out)}"
else
  echo "systemd-analyze not present: unit not verified"
fi
