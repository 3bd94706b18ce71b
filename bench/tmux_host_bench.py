#!/usr/bin/env python3
"""CPU that idle agents cost in the tmux agent host.

Starts tolvar-tmux on a tmux server of its own, opens N worktrees with an
idle agent (cat) in each, then polls every pane as the worker's pass does
(ping once, then pane.get, agent.get and pane.read for each pane) every
INTERVAL seconds for SECONDS. Prints the CPU seconds per minute spent by
the host, by the tmux processes it ran (reaped children and live ones,
such as a control-mode client) and by the tmux server, and the mean time
of one pass.

    bench/tmux_host_bench.py [--host build/bin/tolvar-tmux] [--panes 20]
                             [--seconds 60] [--interval 5]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid, children=False):
    """CPU seconds of pid and, with children, of its reaped children, to
    the clock tick (threads that ended included)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0, 0.0
    own = (int(fields[11]) + int(fields[12])) / TICK
    reaped = (int(fields[13]) + int(fields[14])) / TICK if children else 0.0
    return own, reaped


def precise_cpu_of(pid):
    """CPU seconds of the live threads of pid, to the nanosecond: for the
    tmux processes, whose threads do not come and go."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
    except OSError:
        pass
    return total / 1e9


def live_children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def call(path, method, params):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(json.dumps({"id": 1, "method": method, "params": params}).encode() + b"\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data)
    if reply.get("error"):
        raise RuntimeError(f"{method}: {reply['error']}")
    return reply.get("result")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=os.path.join(here, "..", "build", "bin", "tolvar-tmux"))
    ap.add_argument("--panes", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--interval", type=float, default=5)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tmuxbench-")
    server = f"tb{os.getpid()}"
    sock = f"/tmp/{server}.sock"
    env = dict(os.environ, TMUX_TMPDIR=tmp)
    env.pop("TMUX", None)
    log = open(os.path.join(tmp, "host.log"), "w")
    host = subprocess.Popen([a.host, "--socket", sock, "--tmux-name", server, "--agent", "cat=/bin/cat"],
                            stdout=subprocess.PIPE, stderr=log, env=env, text=True)
    try:
        line = host.stdout.readline()
        if not line.startswith("listening on"):
            sys.exit(f"host did not start: {line!r}")
        panes = []
        for i in range(a.panes):
            wt = os.path.join(tmp, f"wt{i}")
            os.makedirs(wt)
            r = call(sock, "worktree.create", {"path": wt})
            pane = r["root_pane"]["pane_id"]
            call(sock, "agent.start", {"pane_id": pane, "kind": "cat", "name": f"agent-{i}"})
            panes.append(pane)
        time.sleep(2)
        tmux_pid = int(subprocess.check_output(["tmux", "-L", server, "display-message", "-p", "#{pid}"],
                                               env=env, text=True).strip())

        def sample():
            own, reaped = cpu_of(host.pid, children=True)
            kids = [c for c in live_children(host.pid)]
            live = sum(precise_cpu_of(c) for c in kids)
            return own, reaped + live, precise_cpu_of(tmux_pid)

        before = sample()
        start = time.monotonic()
        passes, pass_time = 0, 0.0
        while time.monotonic() - start < a.seconds:
            t0 = time.monotonic()
            call(sock, "ping", {})
            for i, pane in enumerate(panes):
                call(sock, "pane.get", {"pane_id": pane})
                call(sock, "agent.get", {"target": f"agent-{i}"})
                call(sock, "pane.read", {"pane_id": pane, "source": "recent"})
            pass_time += time.monotonic() - t0
            passes += 1
            next_at = start + passes * a.interval
            time.sleep(max(0.0, next_at - time.monotonic()))
        elapsed = time.monotonic() - start
        after = sample()
        per_min = [(x - y) * 60.0 / elapsed for x, y in zip(after, before)]
        print(f"{a.panes} panes, {passes} passes in {elapsed:.1f} s, {1000 * pass_time / passes:.1f} ms per pass")
        print(f"CPU per minute: host {per_min[0]:.3f} s, its tmux children {per_min[1]:.3f} s, "
              f"tmux server {per_min[2]:.3f} s, total {sum(per_min):.3f} s")
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(timeout=20)
        except subprocess.TimeoutExpired:
            host.kill()
        subprocess.call(["tmux", "-L", server, "kill-server"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)
        for p in (sock, sock + ".state"):
            try:
                os.unlink(p)
            except OSError:
                pass


if __name__ == "__main__":
    main()
