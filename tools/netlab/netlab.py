#!/usr/bin/env python3
"""The network rig: the development server and its clients in network
namespaces of their own, joined by a bridge, with delay and jitter on the
server's link (vde_switch + wirefilter on tap devices) and loss, partitions,
one-way partitions and resets on each client's link (nftables). Scenarios
(scenarios.json) are schedules of network states over time; each client
(zelto-netlab-client) sends numbered instant messages to its peer meanwhile,
and the driver judges what they saw against the invariants below.

usage: netlab.py [--build DIR] [--suite full|quick] [--scenario NAME]... [--list]
                 [--keep] [--out DIR]

Needs root, ip, nft, vde_switch and wirefilter; without them it prints the
reason and exits 77 (a skip). Every namespace, link and process it makes is
named zn-... and removed on every exit, signals included; a crashed run's
leftovers are removed by the next run. Addresses are 10.213.0.0/16, inside
the rig's namespaces only; no namespace has a route anywhere else.
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SKIP = 77
PREFIX = "zn-"
SWITCH_NS = "zn-sw"
SERVER_NS = "zn-srv"
SERVER_IP = "10.213.0.1"
LINK_PORT, ACCOUNT_PORT, REPORT_PORT = 8181, 80, 8000
MEMORY_CAP_KB = 150 * 1024   # per client: far above a sound client's need
# One rig at a time on a machine (its names are fixed): runs from other
# worktrees or builds wait for this lock.
LOCK_PATH = "/run/zelto-netlab.lock"
LOCK_WAIT_S = 1200


def client_ns(i):
    return f"zn-c{i}"


def client_ip(i):
    return f"10.213.{1 + i // 250}.{1 + i % 250}"


def log(msg):
    print(f"netlab: {msg}", flush=True)


def sh(args, check=True, input_text=None, timeout=30):
    r = subprocess.run(args, input=input_text, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip() or r.stdout.strip()}")
    return r


def missing_prerequisites():
    if os.geteuid() != 0:
        return "needs root (network namespaces, taps, nftables)"
    for tool in ("ip", "nft", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return f"{tool} not found (./run deps installs iproute2, nftables and vde2)"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun missing (tap devices)"
    return None


class Rig:
    """The namespaces, bridge, taps, delay line and server of one scenario."""

    def __init__(self, build, out, clients):
        self.build = build
        self.out = out
        self.n = clients
        self.procs = []          # (Popen, what): each started in a session of its own
        self.server = None
        self.wire_mgmt = os.path.join(out, "wire.mgmt")
        self.vde_dir = os.path.join(out, "vde")

    # ---- set-up -------------------------------------------------------------------
    def start(self):
        cleanup_leftovers()
        batch = [f"netns add {SWITCH_NS}", f"netns add {SERVER_NS}"]
        batch += [f"netns add {client_ns(i)}" for i in range(self.n)]
        sh(["ip", "-batch", "-"], input_text="\n".join(batch) + "\n")
        sw = ["link set lo up", "link add br0 type bridge", "link set br0 up",
              "link add brs type bridge", "link set brs up",
              # The server's link: veth -> brs -> tap A (vde hub) ~ wirefilter ~ tap B -> br0
              f"link add zn-s type veth peer name eth0 netns {SERVER_NS}",
              "link set zn-s master brs up",
              "tuntap add dev zn-ta mode tap", "tuntap add dev zn-tb mode tap",
              "link set zn-ta master brs up", "link set zn-tb master br0 up"]
        for i in range(self.n):
            sw += [f"link add zn-c{i} type veth peer name eth0 netns {client_ns(i)}",
                   f"link set zn-c{i} master br0 up"]
        sh(["ip", "-n", SWITCH_NS, "-batch", "-"], input_text="\n".join(sw) + "\n")
        for ns, ip in [(SERVER_NS, SERVER_IP)] + [(client_ns(i), client_ip(i)) for i in range(self.n)]:
            sh(["ip", "-n", ns, "-batch", "-"],
               input_text=f"link set lo up\naddr add {ip}/16 dev eth0\nlink set eth0 up\n")
        self.resetting = set()       # clients whose TCP segments the server answers by a reset
        for ns in [SERVER_NS] + [client_ns(i) for i in range(self.n)]:
            sh(["ip", "netns", "exec", ns, "nft", "-f", "-"], input_text=
               "table inet zn {\n chain in { type filter hook input priority 0; }\n"
               " chain out { type filter hook output priority 0; }\n}\n")
        # vde_switch, like wirefilter, ends when its standard input does.
        self.spawn(["sh", "-c", f"sleep infinity | exec ip netns exec {SWITCH_NS} vde_switch "
                    f"--hub --tap zn-ta --sock {self.vde_dir}"], "vde_switch")
        wait_for(lambda: os.path.exists(os.path.join(self.vde_dir, "ctl")), 10, "vde_switch socket")
        self.delay = None
        self.set_delay(0, 0)
        self.start_server()

    def spawn(self, args, what, log_name=None, shell=False):
        logf = open(os.path.join(self.out, (log_name or what) + ".log"), "ab")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT,
                             start_new_session=True, shell=shell)
        logf.close()
        self.procs.append((p, what))
        return p

    def start_wirefilter(self, delay_ms, jitter_ms):
        spec = f"{delay_ms}+{jitter_ms}" if jitter_ms else f"{delay_ms}"
        if os.path.exists(self.wire_mgmt):
            os.unlink(self.wire_mgmt)
        # wirefilter ends when its standard input does: give it one that stays open.
        cmd = (f"sleep infinity | exec ip netns exec {SWITCH_NS} wirefilter "
               f"-v {self.vde_dir}:tap://zn-tb -d {spec} -M {self.wire_mgmt}")
        self.wire = self.spawn(["sh", "-c", cmd], "wirefilter")
        wait_for(lambda: os.path.exists(self.wire_mgmt), 10, "wirefilter management socket")

    def set_delay(self, delay_ms, jitter_ms):
        """Delay of each direction of the server's link, in ms (round trip twice that)."""
        if self.delay == (delay_ms, jitter_ms):
            return
        if self.delay is None:
            self.start_wirefilter(delay_ms, jitter_ms)
        else:
            spec = f"{delay_ms}+{jitter_ms}" if jitter_ms else f"{delay_ms}"
            wire_command(self.wire_mgmt, f"delay {spec}")
        self.delay = (delay_ms, jitter_ms)

    def start_server(self):
        devserver = os.path.join(self.build, "tools", "devserver", "zelto-devserver")
        self.server = self.spawn(
            ["ip", "netns", "exec", SERVER_NS, devserver,
             "--link", f"{SERVER_IP}:{LINK_PORT}", "--account", f"{SERVER_IP}:{ACCOUNT_PORT}",
             "--report", f"{SERVER_IP}:{REPORT_PORT}"], "devserver")
        path = os.path.join(self.out, "devserver.log")
        wait_for(lambda: b"zelto-devserver ready" in open(path, "rb").read().split(b"stopping")[-1],
                 15, "devserver ready")

    def restart_server(self):
        stop(self.server)
        self.start_server()

    # ---- network states ----------------------------------------------------------
    def set_client_state(self, i, state):
        """state: {"loss_pct": N, "cut": none|partition|blackhole|oneway|reset}"""
        loss = state.get("loss_pct", 0)
        cut = state.get("cut", "none")
        rules_in, rules_out = [], []
        if cut == "blackhole":          # everything dropped, nothing answers
            rules_in.append("drop")
            rules_out.append("drop")
        elif cut == "partition":        # no route: connects refused, nothing gets through
            rules_out += ["meta l4proto tcp reject with tcp reset", "reject"]
            rules_in.append("drop")
        elif cut == "oneway":           # client -> server dropped, the other way open
            rules_out.append(f"ip daddr {SERVER_IP} drop")
        if loss:
            rules_in.insert(0, f"numgen random mod 1000 < {int(loss * 10)} drop")
            rules_out.insert(0, f"numgen random mod 1000 < {int(loss * 10)} drop")
        script = "flush chain inet zn in\nflush chain inet zn out\n"
        script += "".join(f"add rule inet zn in {r}\n" for r in rules_in)
        script += "".join(f"add rule inet zn out {r}\n" for r in rules_out)
        sh(["ip", "netns", "exec", client_ns(i), "nft", "-f", "-"], input_text=script)
        # reset: the server's side answers every TCP segment of this client
        # with a reset, so the client's own socket is reset (as by a NAT or
        # firewall that forgot the connection).
        resetting = (self.resetting | {i}) if cut == "reset" else (self.resetting - {i})
        if resetting != self.resetting:
            self.resetting = resetting
            script = "flush chain inet zn in\n" + "".join(
                f"add rule inet zn in ip saddr {client_ip(c)} meta l4proto tcp reject with tcp reset\n"
                for c in sorted(resetting))
            sh(["ip", "netns", "exec", SERVER_NS, "nft", "-f", "-"], input_text=script)

    # ---- tear-down ---------------------------------------------------------------
    def close(self):
        for p, _ in reversed(self.procs):
            stop(p)
        self.procs = []
        cleanup_leftovers()


def wire_command(path, command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(path)
        time.sleep(0.05)
        try:
            s.recv(4096)        # the banner
        except socket.timeout:
            pass
        s.sendall((command + "\n").encode())
        time.sleep(0.1)
        reply = b""
        try:
            reply = s.recv(4096)
        except socket.timeout:
            pass
        if b"0000 DATA END WITH" not in reply and b"1000 Success" not in reply:
            raise RuntimeError(f"wirefilter refused {command!r}: {reply!r}")
    finally:
        s.close()


def stop(p, grace=5):
    """Ends a process this driver started, and its session (it was made the
    leader of one), by its own process group id."""
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        p.wait(grace)
    except subprocess.TimeoutExpired:
        pass


def cleanup_leftovers():
    """Removes every zn- namespace and what runs inside it: this run's or a
    crashed run's (the rig's processes all live in its namespaces)."""
    r = sh(["ip", "netns", "list"], check=False)
    names = [line.split()[0] for line in r.stdout.splitlines() if line.startswith(PREFIX)]
    for ns in names:
        pids = sh(["ip", "netns", "pids", ns], check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    for ns in names:
        for _ in range(20):
            if sh(["ip", "netns", "del", ns], check=False).returncode == 0:
                break
            time.sleep(0.1)


def wait_for(pred, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if pred():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


# ---- one scenario -----------------------------------------------------------------

def run_scenario(sc, build, out_root):
    out = os.path.join(out_root, sc["name"])
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    n = sc.get("clients", 2)
    rig = Rig(build, out, n)
    try:
        rig.start()
        base = sc.get("base", {})
        rig.set_delay(base.get("delay_ms", 0), base.get("jitter_ms", 0))
        for i in range(n):
            rig.set_client_state(i, base)
        client = os.path.join(build, "tools", "netlab", "zelto-netlab-client")
        secs, tail = sc["secs"], sc.get("tail", 30)
        ping_ms, ping_timeout_ms = sc.get("ping_ms", 10000), sc.get("ping_timeout_ms", 10000)
        procs = []
        for i in range(n):
            peer = i + 1 if i % 2 == 0 else i - 1
            if peer >= n:
                peer = i
            procs.append(rig.spawn(
                ["ip", "netns", "exec", client_ns(i), client,
                 f"link={SERVER_IP}:{LINK_PORT}", f"account={SERVER_IP}:{ACCOUNT_PORT}",
                 f"report={SERVER_IP}:{REPORT_PORT}", f"name=c{i}", f"peer=c{peer}", f"dir={out}",
                 f"rate={sc.get('rate', 50)}", f"secs={secs}", f"tail={tail}",
                 f"ping_ms={ping_ms}", f"ping_timeout_ms={ping_timeout_ms}"],
                f"c{i}"))
        not_ready = lambda: [f"c{i}" for i in range(n)
                             if not os.path.exists(os.path.join(out, f"c{i}.ready"))]
        try:
            wait_for(lambda: not not_ready(), 90, "every client logged in")
        except RuntimeError:
            raise RuntimeError(f"not logged in and joined within 90 s: {' '.join(not_ready()[:10])} "
                               f"(see {out}/cN.log and cN.json)")
        t0 = time.monotonic() * 1000
        open(os.path.join(out, "go"), "w").close()
        faults = []          # (client index or None for all, from_ms, to_ms): the network was at fault
        restarts = []
        open_faults = {}
        for step in sorted(sc.get("schedule", []), key=lambda s: s["at"]):
            at = t0 + step["at"] * 1000
            while time.monotonic() * 1000 < at:
                time.sleep(0.01)
            now = time.monotonic() * 1000
            if step.get("action") == "server_restart":
                rig.restart_server()
                restarts.append(now)
                continue
            state = dict(base)
            state.update(step.get("state", {}))
            if "delay_ms" in step.get("state", {}) or "jitter_ms" in step.get("state", {}):
                rig.set_delay(state.get("delay_ms", 0), state.get("jitter_ms", 0))
            who = step.get("clients", list(range(n)))
            for i in who:
                rig.set_client_state(i, state)
                cut = state.get("cut", "none") != "none"
                if cut and i not in open_faults:
                    open_faults[i] = now
                elif not cut and i in open_faults:
                    faults.append((i, open_faults.pop(i), now))
        end_wait = t0 + (secs + tail + 60) * 1000
        for p in procs:
            left = max(1, (end_wait - time.monotonic() * 1000) / 1000)
            try:
                p.wait(left)
            except subprocess.TimeoutExpired:
                stop(p)
        for i, since in open_faults.items():
            faults.append((i, since, time.monotonic() * 1000))
        server_gone = rig.server.poll()
        if server_gone is not None:
            server_gone = f"the development server ended during the run (status {server_gone}; " \
                          f"see {out}/devserver.log)"
        results = []
        for i in range(n):
            path = os.path.join(out, f"c{i}.json")
            results.append(json.load(open(path)) if os.path.exists(path) else None)
        row = judge(sc, results, faults, restarts, ping_ms, ping_timeout_ms)
        if server_gone:
            row = (row[0], False, [server_gone] + row[2]) + tuple(row[3:])
        return row
    finally:
        rig.close()


# ---- the invariants -----------------------------------------------------------------

DOWN = ("reconnecting", "ping_timeout", "logout", "login_failed")
UP = ("login", "reconnected")


def percentile(v, p):
    if not v:
        return float("nan")
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def judge(sc, results, faults, restarts, ping_ms, ping_timeout_ms):
    """Returns a row: name, held (bool), failures (list), p50, p99, reconnect, false drops."""
    failures = []
    delays = []
    reconnect = []
    false_drops = 0
    grace = ping_ms + ping_timeout_ms + 5000      # a loss not yet noticed shows within this
    names = {r["name"]: r for r in results if r}
    for i, r in enumerate(results):
        if r is None:
            failures.append(f"c{i}: no result (crashed or hung)")
            continue
        if not r["go"]:
            failures.append(f"c{i}: never started sending")
            continue
    if failures:
        return sc["name"], False, failures, float("nan"), float("nan"), float("nan"), 0

    def faulted(idx, a, b):
        return any((who is None or who == idx) and f < b and t > a for who, f, t in faults) or \
            any(a < t < b for t in restarts)

    for idx, r in enumerate(results):
        peer = names.get(r["peer"])
        pidx = int(r["peer"][1:])
        downs = [e[0] for e in r["events"] if e[1] in DOWN]
        peer_downs = [e[0] for e in peer["events"] if e[1] in DOWN]
        # What the peer received from this client, in order of arrival.
        got = [m for m in peer["received"]]
        seen = set()
        last = -1
        dups = reorder = 0
        for seq, stamp, t in got:
            if seq in seen:
                dups += 1
            elif seq < last:
                reorder += 1
            seen.add(seq)
            last = max(last, seq)
            delays.append(t - stamp)
        if dups:
            failures.append(f"{r['peer']}: {dups} duplicates from {r['name']}")
        if reorder:
            failures.append(f"{r['peer']}: {reorder} out of order from {r['name']}")
        end = peer["t0"] + (sc["secs"] + sc.get("tail", 30)) * 1000
        peer_states = [(e[0], e[1] in UP) for e in peer["events"] if e[1] in UP + DOWN]

        def peer_up(t):
            last = [up for at, up in peer_states if at <= t]
            return bool(last) and last[-1]
        missing = []
        for seq, t, confirmed, up in r["sent"]:
            if not (confirmed and up) or seq in seen or not peer_up(t):
                continue
            a, b = t - 1000, min(t + grace, end)
            if any(a <= d <= b for d in downs + peer_downs) or faulted(idx, a, b) or \
                    faulted(pidx, a, b):
                continue
            missing.append(seq)
        if missing:
            failures.append(f"{r['name']}->{r['peer']}: {len(missing)} confirmed messages lost on a "
                            f"link that stayed up (first {missing[:5]})")
        # Every send has exactly one outcome: onMessageSent once, or a refusal.
        twice = [m[0] for m in r["sent"] if m[2] > 1]
        if twice:
            failures.append(f"{r['name']}: {len(twice)} sends confirmed more than once "
                            f"(first {twice[:5]})")
        if "outcomes" in r:
            outcomes = r["outcomes"] + r["refused"] + r["refused_on_loop"]
            if outcomes != len(r["sent"]):
                failures.append(f"{r['name']}: {len(r['sent'])} sends, {outcomes} outcomes "
                                f"({r['outcomes']} sent, {r['refused']} + {r['refused_on_loop']} refused)")
        # Link drops by the library while the network was sound.
        for t, kind, _ in r["events"]:
            if kind in ("ping_timeout", "reconnecting") and \
                    not faulted(idx, t - ping_ms - ping_timeout_ms - 3000, t + 1000):
                false_drops += 1
                failures.append(f"{r['name']}: link dropped ({kind}) at {(t - r['t0']) / 1000:.1f} s "
                                "with the network sound")
        # Every join and query answered (or timed out).
        for kind in ("join", "query"):
            asked = sum(1 for e in r["requests"] if e[1] == kind)
            answered = sum(1 for e in r["answers"] if e[1] == kind)
            if asked != answered:
                failures.append(f"{r['name']}: {asked} {kind} requests, {answered} outcomes")
        if r["rss_max_kb"] > MEMORY_CAP_KB:
            failures.append(f"{r['name']}: {r['rss_max_kb']} kB resident")
        # Repaired after the last heal: up again, and how long it took.
        mine = [f for f in faults if f[0] is None or f[0] == idx]
        heal = max([t for _, _, t in mine] + restarts, default=None)
        if heal is not None:
            # A loss may be noticed only after the heal (a black hole shorter
            # than ping interval plus time-out): measure to the first session
            # up after the last loss, from the heal.
            first = min([f for _, f, _ in mine] + restarts)
            downs_since = [e[0] for e in r["events"] if e[1] in DOWN and e[0] >= first]
            if downs_since:
                ups = [e[0] for e in r["events"] if e[1] in UP and e[0] >= downs_since[-1]]
                if not ups:
                    failures.append(f"{r['name']}: not logged in again after the heal")
                else:
                    reconnect.append(max(0.0, ups[0] - heal) / 1000)
        state = None
        for e in r["events"]:
            if e[1] in DOWN:
                state = "down"
            elif e[1] in UP:
                state = "up"
        if state == "down":
            failures.append(f"{r['name']}: session down at the end")
    rec = max(reconnect) if reconnect else float("nan")
    return (sc["name"], not failures, failures, percentile(delays, 0.5), percentile(delays, 0.99),
            rec, false_drops)


def print_table(rows):
    head = f"{'scenario':<22} {'invariants':<10} {'delay p50 ms':>12} {'p99 ms':>8} " \
           f"{'reconnect s':>11} {'false drops':>11}"
    print(head)
    print("-" * len(head))
    for name, held, _, p50, p99, rec, fd in rows:
        fmt = lambda v, d: "-" if v != v else f"{v:.{d}f}"
        print(f"{name:<22} {'held' if held else 'BROKEN':<10} {fmt(p50, 0):>12} {fmt(p99, 0):>8} "
              f"{fmt(rec, 1):>11} {fd:>11}")
    for name, held, failures, *_ in rows:
        for f in failures[:20]:
            print(f"  {name}: {f}")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "normal"))
    ap.add_argument("--suite", choices=("full", "quick"), default="full")
    ap.add_argument("--scenario", action="append", default=[])
    ap.add_argument("--scenarios", default=os.path.join(HERE, "scenarios.json"))
    ap.add_argument("--out", default=None, help="where logs and client results go")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    scenarios = json.load(open(args.scenarios))["scenarios"]
    if args.list:
        for sc in scenarios:
            suites = [x for x, on in (("full", sc.get("full", True)), ("quick", sc.get("quick"))) if on]
            print(f"{sc['name']:<22} {'+'.join(suites):<11} {sc.get('about', '')}")
        return 0
    if args.scenario:
        chosen = [sc for sc in scenarios if sc["name"] in args.scenario]
        unknown = set(args.scenario) - {sc["name"] for sc in chosen}
        if unknown:
            print(f"netlab: unknown scenario {', '.join(sorted(unknown))} (see --list)", file=sys.stderr)
            return 2
    else:
        chosen = [sc for sc in scenarios
                  if (sc.get("quick") if args.suite == "quick" else sc.get("full", True))]
    reason = missing_prerequisites()
    if reason:
        print(f"netlab: skipped: {reason}", flush=True)
        return SKIP
    for b in ("tools/devserver/zelto-devserver", "tools/netlab/zelto-netlab-client"):
        if not os.access(os.path.join(args.build, b), os.X_OK):
            print(f"netlab: {b} not built in {args.build}", file=sys.stderr)
            return 2
    out_root = args.out or os.path.join(args.build, "netlab")
    os.makedirs(out_root, exist_ok=True)

    lock = open(LOCK_PATH, "w")
    deadline = time.monotonic() + LOCK_WAIT_S
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                print(f"netlab: another rig held {LOCK_PATH} for {LOCK_WAIT_S} s", file=sys.stderr)
                return 1
            time.sleep(1)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    rows = []
    started = time.monotonic()
    try:
        for sc in chosen:
            log(f"scenario {sc['name']}: {sc.get('about', '')}")
            t = time.monotonic()
            try:
                rows.append(run_scenario(sc, args.build, out_root))
            except RuntimeError as e:
                rows.append((sc["name"], False, [f"rig: {e}"], float("nan"), float("nan"),
                             float("nan"), 0))
            log(f"scenario {sc['name']} done in {time.monotonic() - t:.0f} s")
    except KeyboardInterrupt as e:
        log(f"stopped ({e}); cleaned up")
        cleanup_leftovers()
        return 130
    finally:
        cleanup_leftovers()
    print_table(rows)
    log(f"{len(rows)} scenarios in {time.monotonic() - started:.0f} s; logs in {out_root}")
    return 0 if all(r[1] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
