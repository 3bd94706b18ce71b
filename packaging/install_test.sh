#!/usr/bin/env bash
# The install rules and the Debian package.
#  - cmake --install into a temporary prefix: the programs, the scripted
#    agent under libexec/velmora, the four units naming them, and an example
#    environment that names every variable of the README's table and of the
#    agent host's command line; systemd-analyze verify and security on
#    every unit.
#  - cpack -G DEB: its control data, its files, stripped programs whose
#    debug symbols are in the -dbgsym package, the same units under /usr;
#    the extracted agent host finds its scripted agent.
#  - dpkg --root into a throw-away root (as root only): the postinst makes
#    the user and the 0700 state directory there and not on this machine;
#    an upgrade keeps the conffile, the operator's environment and the
#    state; a purge keeps the state.
set -euo pipefail
build=$1 source=$2
tmp=$(mktemp -d /tmp/velmora-install.XXXXXX)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill -TERM "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# has FILE LINE...: every LINE is a whole line of FILE.
has() {
  local file=$1; shift
  for line in "$@"; do grep -qxF -- "$line" "$file" || fail "$(basename "$file") lacks the line: $line"; done
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for p in velmora-worker velmora-inspect tolvar-tmux; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p not installed"
done
[ -x "$prefix/libexec/velmora/velmora-scripted-agent" ] || fail "libexec/velmora/velmora-scripted-agent not installed"
[ ! -e "$prefix/bin/velmora-scripted-agent" ] || fail "the scripted agent is installed in bin too"
units=$prefix/lib/systemd/system
env=$prefix/etc/velmora-worker/worker.env.example
[ -f "$env" ] || fail "example environment file not installed"
for u in velmora-worker velmora-worker@ tolvar-tmux tolvar-tmux@; do
  [ -f "$units/$u.service" ] || fail "$u.service not installed"
done

# The worker's units: its program, its environment file, its agent host, and
# its sandbox.
for u in velmora-worker velmora-worker@; do
  has "$units/$u.service" "ExecStart=$prefix/bin/velmora-worker" Type=notify User=velmora Group=velmora \
    Restart=on-failure KillSignal=SIGTERM StateDirectoryMode=0700 Environment=HOME=/var/lib/velmora-worker \
    NoNewPrivileges=yes ProtectSystem=strict ProtectHome=read-only PrivateTmp=yes CapabilityBoundingSet= \
    RestrictNamespaces=yes MemoryDenyWriteExecute=yes SystemCallFilter=@system-service \
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"
done
has "$units/velmora-worker.service" "EnvironmentFile=$prefix/etc/velmora-worker/worker.env" \
  Requires=tolvar-tmux.service "After=tolvar-tmux.service network-online.target" \
  StateDirectory=velmora-worker WorkingDirectory=/var/lib/velmora-worker \
  Environment=VELMORA_WORKER_TOLVAR=/var/lib/velmora-worker/tolvar.sock
has "$units/velmora-worker@.service" "EnvironmentFile=$prefix/etc/velmora-worker/%i.env" \
  Requires=tolvar-tmux@%i.service "After=tolvar-tmux@%i.service network-online.target" \
  "StateDirectory=velmora-worker velmora-worker/%i" WorkingDirectory=/var/lib/velmora-worker/%i \
  Environment=VELMORA_WORKER_TOLVAR=/var/lib/velmora-worker/%i/tolvar.sock

# The agent host's units: the same user, HOME and sandbox base, its socket
# where the worker's unit looks, and none of the worker's tokens.
agent='--agent=${VELMORA_WORKER_HARNESS}=${TOLVAR_TMUX_AGENT_COMMAND} $TOLVAR_TMUX_OPTIONS'
for u in tolvar-tmux tolvar-tmux@; do
  has "$units/$u.service" User=velmora Group=velmora Restart=on-failure KillMode=mixed StateDirectoryMode=0700 \
    "Environment=HOME=/var/lib/velmora-worker TMUX_TMPDIR=/var/lib/velmora-worker" \
    "UnsetEnvironment=VELMORA_WORKER_TOKEN VELMORA_FEDERATION_ADMIT_TOKEN" \
    NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes CapabilityBoundingSet=
done
has "$units/tolvar-tmux.service" "EnvironmentFile=$prefix/etc/velmora-worker/worker.env" \
  "ExecStart=$prefix/bin/tolvar-tmux --socket /var/lib/velmora-worker/tolvar.sock --tmux-name velmora $agent" \
  StateDirectory=velmora-worker
has "$units/tolvar-tmux@.service" "EnvironmentFile=$prefix/etc/velmora-worker/%i.env" \
  "ExecStart=$prefix/bin/tolvar-tmux --socket /var/lib/velmora-worker/%i/tolvar.sock --tmux-name velmora-%i $agent" \
  "StateDirectory=velmora-worker velmora-worker/%i"

# Every variable of the README's configuration table and of the agent
# host's command line, commented out.
vars=$(sed -n '/^## Configuration/,/^## /p' "$source/README.md" | grep -o '`VELMORA_[A-Z_]*`' | tr -d '`' | sort -u)
[ -n "$vars" ] || fail "no variables found in the README"
vars="$vars $(grep '^ExecStart=' "$units/tolvar-tmux.service" | grep -o '\$[{]*[A-Z_]*' | tr -d '${' | sort -u)"
for v in $vars; do
  grep -q "^#$v=" "$env" || fail "$v missing from the example environment file"
done
"$prefix/bin/velmora-inspect" --help >/dev/null || fail "installed velmora-inspect does not run"

if command -v systemd-analyze >/dev/null 2>&1; then
  # Offline: the user and the environment files belong to the machine the
  # units are installed on; verify checks the units themselves (and the
  # programs they name), and reports some faults only as warnings.
  for u in velmora-worker.service tolvar-tmux.service velmora-worker@check.service tolvar-tmux@check.service; do
    out=$(cd "$units" && systemd-analyze verify "./$u" 2>&1) || fail "systemd-analyze verify $u: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $u: $out"
    score=$(cd "$units" && systemd-analyze security --offline=true "./$u" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [ -n "$score" ] || fail "systemd-analyze security $u printed no exposure level"
    # Above these, part of the sandbox was lost.
    case $u in velmora-worker*) limit=2.0 ;; *) limit=3.0 ;; esac
    echo "systemd-analyze verify $u: ok; security: exposure $score (at most $limit)"
    awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }' || fail "$u: exposure $score above $limit"
  done
else
  echo "systemd-analyze not present (package systemd): units not verified"
fi

# The Debian package.
cpack -G DEB -B "$tmp/deb" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack -G DEB: $(cat "$tmp/cpack.log")"
shopt -s nullglob
debs=("$tmp"/deb/velmora-worker_*.deb) dbgs=("$tmp"/deb/velmora-worker-dbgsym_*.ddeb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "want one velmora-worker .deb, got: ${debs[*]}"
[ ${#dbgs[@]} -eq 1 ] || fail "want one velmora-worker-dbgsym .ddeb, got: ${dbgs[*]}"
deb=${debs[0]} dbg=${dbgs[0]}
dpkg-deb -I "$deb" >"$tmp/info" || fail "dpkg-deb -I $deb"
has "$tmp/info" " Package: velmora-worker" " Architecture: $(dpkg --print-architecture)"
for want in "Version: [0-9]" "Maintainer: ." "Depends: .*git, tmux, sqlite3, passwd" "Depends: .*libcurl4" \
            "lines +conffiles" "\\* +postinst +#!/bin/sh" "\\* +prerm +#!/bin/sh" "\\* +postrm +#!/bin/sh"; do
  grep -qE -- "$want" "$tmp/info" || fail "dpkg-deb -I shows no $want: $(cat "$tmp/info")"
done
dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/velmora-worker/worker.env.example ] ||
  fail "conffiles: $(cat "$tmp/control/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || fail "$s is not executable"
  sh -n "$tmp/control/$s" || fail "$s is not a valid shell script"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
files=$(cd "$root" && find . -type f | sort)
want=$(printf '%s\n' ./etc/velmora-worker/worker.env.example ./usr/bin/tolvar-tmux ./usr/bin/velmora-inspect \
  ./usr/bin/velmora-worker ./usr/lib/systemd/system/tolvar-tmux.service ./usr/lib/systemd/system/tolvar-tmux@.service \
  ./usr/lib/systemd/system/velmora-worker.service ./usr/lib/systemd/system/velmora-worker@.service \
  ./usr/libexec/velmora/velmora-scripted-agent)
[ "$files" = "$want" ] || fail "the package's files differ: $(diff <(echo "$want") <(echo "$files") || true)"
# The units and the example are those of any other prefix, with /usr's paths.
for u in velmora-worker velmora-worker@ tolvar-tmux tolvar-tmux@; do
  diff <(sed "s|$prefix/etc/|/etc/|g; s|$prefix/|/usr/|g" "$units/$u.service") "$root/usr/lib/systemd/system/$u.service" ||
    fail "the package's $u.service is not the installed one under /usr"
done
cmp -s "$env" "$root/etc/velmora-worker/worker.env.example" || fail "the package's example environment differs"

# Stripped, each program's debug symbols in the -dbgsym package under its
# build ID.
dpkg-deb -x "$dbg" "$tmp/dbgsym"
for p in usr/bin/velmora-worker usr/bin/velmora-inspect usr/bin/tolvar-tmux usr/libexec/velmora/velmora-scripted-agent; do
  # Read whole before matching: with pipefail, a grep -q that stops at the
  # first match fails the pipe when the writer then gets SIGPIPE.
  kind=$(file -b "$root/$p")
  [[ $kind == *', stripped'* ]] || fail "$p is not stripped: $kind"
  sections=$(readelf -S -W "$root/$p")
  [[ $sections != *.debug_* ]] || fail "$p has debug sections"
  id=$(readelf -n "$root/$p" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -n "$id" ] || fail "$p has no build ID"
  debug=$tmp/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug symbols of $p in the -dbgsym package"
  sections=$(readelf -S -W "$debug" 2>/dev/null || true)
  [[ $sections == *.debug_info* ]] || fail "the debug file of $p has no .debug_info"
done
"$root/usr/bin/velmora-inspect" --help >/dev/null || fail "the packaged velmora-inspect does not run"

# The packaged agent host finds its scripted agent under ../libexec/velmora.
export TMUX_TMPDIR=$tmp
"$root/usr/bin/tolvar-tmux" --scripted --socket "$tmp/host.sock" --tmux-name "velmora-install-$$" \
  >"$tmp/host.out" 2>"$tmp/host.log" &
host_pid=$!
for _ in $(seq 100); do [ -s "$tmp/host.out" ] && break; sleep 0.1; done
grep -q "listening on $tmp/host.sock" "$tmp/host.out" || fail "packaged tolvar-tmux did not start: $(cat "$tmp/host.log")"
grep -q ", scripted agent $root/usr/libexec/velmora/velmora-scripted-agent$" "$tmp/host.log" ||
  fail "packaged tolvar-tmux runs another scripted agent: $(cat "$tmp/host.log")"
kill -TERM "$host_pid"
status=0; wait "$host_pid" || status=$?
host_pid=""
[ "$status" -eq 0 ] || fail "packaged tolvar-tmux ended with status $status on SIGTERM"

# Installing, upgrading and purging with dpkg in a root of its own. The
# maintainer scripts run outside a chroot with DPKG_ROOT set; useradd is
# reached only through a guard that refuses any call not aimed at that root,
# and this machine's user files must come out unchanged.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the package is not installed with dpkg --root"
  echo "install test: ok"
  exit 0
fi
fake=$tmp/fake
mkdir -p "$fake/etc" "$fake/var/lib/dpkg/info" "$fake/var/lib/dpkg/updates" "$tmp/guard"
touch "$fake/var/lib/dpkg/status" "$fake/var/lib/dpkg/available"
echo "root:x:0:0:root:/root:/bin/sh" >"$fake/etc/passwd"
echo "root:x:0:" >"$fake/etc/group"
echo "root:*:19000:0:99999:7:::" >"$fake/etc/shadow"
echo "root:*::" >"$fake/etc/gshadow"
[ -f /etc/login.defs ] && cp /etc/login.defs "$fake/etc/"
cat >"$tmp/guard/useradd" <<EOF
#!/bin/sh
echo "\$*" >>"$tmp/guard.log"
[ "\$1" = --prefix ] && [ "\$2" = "$fake" ] || { echo "refused: useradd \$*" >&2; exit 1; }
exec /usr/sbin/useradd "\$@"
EOF
for refused in adduser groupadd usermod; do printf '#!/bin/sh\necho "refused: %s $*" >&2; exit 1\n' "$refused" >"$tmp/guard/$refused"; done
chmod +x "$tmp/guard"/*
host_users=$(cat /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null | md5sum)
dpkg_in_fake() {
  PATH="$tmp/guard:$PATH" dpkg --root="$fake" --force-script-chrootless --force-depends --log=/dev/null "$@" \
    </dev/null >>"$tmp/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$tmp/dpkg.log")"
}
dpkg_in_fake -i "$deb"
[ -s "$tmp/guard.log" ] || fail "the postinst did not go through the useradd guard"
user=$(grep '^velmora:' "$fake/etc/passwd") || fail "postinst made no user velmora"
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
[ "$uid" -lt 1000 ] || fail "velmora is not a system user: $user"
[ "$home:$shell" = /var/lib/velmora-worker:/usr/sbin/nologin ] || fail "velmora's home and shell: $user"
grep -q "^velmora:x:$gid:" "$fake/etc/group" || fail "no group velmora of gid $gid"
[ "$(stat -c '%F %a %u:%g' "$fake/var/lib/velmora-worker")" = "directory 700 $uid:$gid" ] ||
  fail "state directory: $(stat -c '%F %a %u:%g' "$fake/var/lib/velmora-worker")"
[ -x "$fake/usr/bin/velmora-worker" ] || fail "dpkg did not install the programs"

# The operator's files, then an upgrade to the next version.
echo "VELMORA_WORKER_ID=worker-1" >"$fake/etc/velmora-worker/worker.env"
echo "# the operator's note" >>"$fake/etc/velmora-worker/worker.env.example"
echo '{"version":1,"cursor":7}' >"$fake/var/lib/velmora-worker/state.json"
mkdir -p "$fake/var/lib/velmora-worker/worktrees/T-1" && echo work >"$fake/var/lib/velmora-worker/worktrees/T-1/f"
kept=$(cd "$fake" && cat etc/velmora-worker/worker.env etc/velmora-worker/worker.env.example var/lib/velmora-worker/state.json \
  var/lib/velmora-worker/worktrees/T-1/f | md5sum)
dpkg-deb -R "$deb" "$tmp/next"
sed -i 's/^Version: .*/&+next/' "$tmp/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$tmp/next" "$tmp/next.deb" >/dev/null
dpkg_in_fake -i "$tmp/next.deb"
version=$(dpkg-query --admindir="$fake/var/lib/dpkg" -W -f='${Version}' velmora-worker)
[[ $version == *+next ]] || fail "not upgraded: version $version"
[ "$(cd "$fake" && cat etc/velmora-worker/worker.env etc/velmora-worker/worker.env.example var/lib/velmora-worker/state.json \
  var/lib/velmora-worker/worktrees/T-1/f | md5sum)" = "$kept" ] || fail "the upgrade changed the operator's files or the state"
[ "$(grep -c '^velmora:' "$fake/etc/passwd")" -eq 1 ] || fail "the upgrade added the user again"
[ "$(stat -c '%a' "$fake/var/lib/velmora-worker")" = 700 ] || fail "the upgrade changed the state directory's mode"

# A purge takes the programs and the conffile, and leaves the state.
dpkg_in_fake -P velmora-worker
[ ! -e "$fake/usr/bin/velmora-worker" ] || fail "purge left the programs"
[ ! -e "$fake/etc/velmora-worker/worker.env.example" ] || fail "purge left the conffile"
[ -f "$fake/var/lib/velmora-worker/state.json" ] || fail "purge removed the state"
[ "$(cat /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null | md5sum)" = "$host_users" ] ||
  fail "this machine's users or groups changed"
echo "dpkg --root: installed, upgraded and purged; user velmora ($uid:$gid) and the 0700 state directory made in the throw-away root only"
echo "install test: ok"
