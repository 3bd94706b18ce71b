#!/usr/bin/env bash
# Installs everything the worker needs to build, test and run its demo, on Debian 12.
# A no-op when every package is already there. Needs root (or sudo) for apt-get.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev libre2-dev libssl-dev
  prometheus-cpp-dev libcivetweb-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 jq curl clang libclang-rt-14-dev tmux
  systemd dpkg-dev file binutils passwd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Another apt or dpkg run (unattended upgrades on a fresh machine, or a
# second setup at the same time) holds its locks for a while: wait for it,
# up to ten minutes, rather than fail. The locks are fcntl locks, listed in
# /proc/locks by inode.
lock_wait=600
deadline=$((SECONDS + lock_wait))
apt_locked() {
  local f ino
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    ino=$(stat -c %i "$f" 2>/dev/null) || continue
    if grep -q ":$ino " /proc/locks 2>/dev/null; then return 0; fi
  done
  return 1
}
wait_for_apt() {
  local said=""
  while apt_locked; do
    if [ $SECONDS -ge $deadline ]; then
      echo "setup: another apt or dpkg run still holds its lock after ${lock_wait}s; giving up" >&2
      return 1
    fi
    [ -n "$said" ] || echo "setup: waiting for another apt or dpkg run to finish (up to ${lock_wait}s)" >&2
    said=1
    sleep 2
  done
}
# apt_get ARGS...: apt-get, run again when it failed while a lock was taken
# between our look and its start.
apt_get() {
  while true; do
    wait_for_apt
    local timeout=$((deadline - SECONDS))
    [ $timeout -gt 0 ] || timeout=1
    local status=0
    $sudo apt-get -o DPkg::Lock::Timeout=$timeout "$@" || status=$?
    if [ $status -eq 0 ] || ! apt_locked || [ $SECONDS -ge $deadline ]; then return $status; fi
  done
}

echo "setup: installing ${missing[*]}" >&2
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
