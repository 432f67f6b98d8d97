#!/usr/bin/env python3
"""End-to-end benchmark: our library against zelto-devserver, side by side
with an MQTT client (libmosquitto) against a mosquitto broker, on loopback.

Every client is a process of its own (e2e_zelto_client / e2e_mqtt_client);
workloads alternate between the two systems, round after round, and the
table shows medians. Results go to a JSON file as well.

Environment: ZELTO_BENCH_ROUNDS (5), ZELTO_BENCH_BURST_S (60),
ZELTO_BENCH_SCALE (1.0, multiplies message counts; for quick runs),
ZELTO_BENCH_ONLY (comma-separated workload names, e.g. "send,rtt"; all when unset;
fanin16384paced needs fanin16384 before it).
"""
import argparse
import json
import os
import queue
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


class Proc:
    """A child with line-based stdout; every wait has a deadline."""

    live = set()  # every child not yet finished, killed if the run is stopped

    def __init__(self, argv, name):
        self.name = name
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.err = []
        Proc.live.add(self)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _read_err(self):
        for line in self.p.stderr:
            if len(self.err) < 50:
                self.err.append(line.rstrip("\n"))

    def wait_line(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{self.name}: no '{prefix}' line within {timeout} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"{self.name}: ended before '{prefix}': {' | '.join(self.err)}")
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def ready_uid(self, timeout=40):
        m = re.search(r"uid=(\d+)", self.wait_line("ready", timeout))
        return int(m.group(1)) if m else 0

    def result(self, timeout):
        r = json.loads(self.wait_line("result", timeout))
        if r.get("error"):
            raise RuntimeError(f"{self.name}: failed: {' | '.join(self.err)}")
        return r

    def send(self, line):
        try:
            self.p.stdin.write(line + "\n")
            self.p.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def finish(self):
        Proc.live.discard(self)
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(timeout=10)


def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_hwm_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return -1


def reset_hwm(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def stop_process(p):
    p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()


def free_port(ip):
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


class DevServer:
    """zelto-devserver on loopback addresses of its own; its event output is
    read here, and the lines naming one sender can be counted."""

    def __init__(self, path):
        self.p = subprocess.Popen([path, "--link", "127.0.0.5:0", "--account", "127.0.0.6:0",
                                   "--report", "127.0.0.7:0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.lock = threading.Lock()
        self.head = b""
        self.marker = None
        self.count = 0
        self.ready = threading.Event()
        threading.Thread(target=self._pump, daemon=True).start()
        if not self.ready.wait(15):
            raise RuntimeError("zelto-devserver did not get ready: " +
                               self.p.stderr.read1(4096).decode(errors="replace"))
        m = re.search(rb"link server (\S+) \(TCP\), account service (\S+) \(HTTP\), "
                      rb"report server (\S+) \(UDP\)", self.head)
        self.link, self.account, self.report = (x.decode() for x in m.groups())
        self.pid = self.p.pid

    def _pump(self):
        fd = self.p.stdout.fileno()
        tail = b""
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            if not self.ready.is_set():
                self.head += chunk
                if b"zelto-devserver ready" in self.head:
                    self.ready.set()
            with self.lock:
                m = self.marker
                if m:
                    data = tail + chunk
                    self.count += data.count(m)
                    tail = data[-(len(m) - 1):]

    def count_lines_of(self, marker):
        with self.lock:
            self.marker, self.count = marker, 0

    def counted(self):
        with self.lock:
            return self.count

    def stop(self):
        stop_process(self.p)


class Broker:
    def __init__(self, path, tmp):
        self.ip = "127.0.0.8"
        self.port = free_port(self.ip)
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            # QoS 0 to a busy subscriber is queued, not dropped (the
            # development server does not drop either).
            f.write(f"listener {self.port} {self.ip}\nallow_anonymous true\n"
                    "persistence false\nlog_dest none\nmax_queued_messages 0\n")
        self.p = subprocess.Popen([path, "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.pid = self.p.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((self.ip, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not start listening")

    def stop(self):
        stop_process(self.p)


class Bench:
    def __init__(self, bindir, devserver, mosquitto, rounds, burst_s, scale, only, tmp):
        self.only = only
        self.zc = os.path.join(bindir, "e2e_zelto_client")
        self.mc = os.path.join(bindir, "e2e_mqtt_client")
        self.rounds, self.burst_s, self.scale = rounds, burst_s, scale
        self.dev = DevServer(devserver)
        self.broker = Broker(mosquitto, tmp)
        self.seq = 0
        self.data = {"ours": {}, "theirs": {}}
        self.errors = []

    def close(self):
        for p in list(Proc.live):
            p.p.kill()
            p.finish()
        self.dev.stop()
        self.broker.stop()

    def n(self, base):
        return max(100, int(base * self.scale))

    def client(self, system, role, **kw):
        self.seq += 1
        name = f"zb{role}{self.seq}"
        if system == "ours":
            argv = [self.zc, role, f"link={self.dev.link}", f"account={self.dev.account}",
                    f"report={self.dev.report}", f"name={name}"]
        else:
            argv = [self.mc, role, f"broker={self.broker.ip}:{self.broker.port}", f"name={name}"]
        argv += [f"{k}={v}" for k, v in kw.items()]
        return Proc(argv, f"{system} {role}"), name

    def server_pid(self, system):
        return self.dev.pid if system == "ours" else self.broker.pid

    def put(self, system, key, value):
        self.data[system].setdefault(key, []).append(value)

    # ---- workloads: each returns after its processes are gone ----

    def w_send(self, system):
        n = self.n(200000)
        p, _ = self.client(system, "send", n=n, size=100)
        try:
            r = p.result(300)
        finally:
            p.finish()
        self.put(system, "send_rate", r["rate"])
        self.put(system, "send_cpu_us", r["cpu_us"] / n)
        self.put(system, "send_rss_mb", r["peak_rss_kb"] / 1024)
        self.put(system, "send_refused", r.get("refused", 0))
        return r["n"] / r["rate"] if r["rate"] else 1

    def w_fanin(self, system, size, paced=False):
        n = self.n(20000 if size >= 16384 else 100000)
        k = f"fanin{size}"
        rate = 0
        if paced:
            # Both systems offered 1.5 times what the anchor reached at full
            # speed so far in this run: how busy is each server at that rate?
            anchor = med(self.data["theirs"].get(k + "_rate", []))
            if not anchor:
                raise RuntimeError(f"needs {k} of the anchor first")
            rate = int(1.5 * anchor)
            k += "paced"
            n *= 4  # long enough that start and drain do not weigh on the rate
        recv, rname = self.client(system, "recv", n=n)
        procs = [recv]
        try:
            uid = recv.ready_uid()
            snd, _ = self.client(system, "sendto", n=n, size=size, peer=rname, peer_uid=uid,
                                 rate=rate)
            procs.append(snd)
            rs = snd.result(300)
            rr = recv.result(300)
        finally:
            for p in procs:
                p.finish()
        if not rr["ok"]:
            raise RuntimeError(f"{system} fan-in {size}: {rr['received']:.0f} of {n} arrived")
        wall = (rr["t_last"] - rs["t_start"]) / 1e9
        self.last_n = n
        if paced:
            self.put(system, k + "_offered", rate)
        self.put(system, k + "_rate", n / wall)
        self.put(system, k + "_recv_cpu_us", rr["cpu_us"] / n)
        self.put(system, k + "_send_cpu_us", rs["cpu_us"] / n)
        self.put(system, k + "_send_rss_mb", rs["peak_rss_kb"] / 1024)
        self.put(system, k + "_recv_rss_mb", rr["peak_rss_kb"] / 1024)
        self.put(system, k + "_refused", rs.get("refused", 0))
        return wall

    def w_rtt(self, system):
        n = self.n(20000)
        pong, pname = self.client(system, "pong")
        procs = [pong]
        try:
            uid = pong.ready_uid()
            ping, _ = self.client(system, "ping", n=n, size=100, peer=pname, peer_uid=uid)
            procs.append(ping)
            r = ping.result(300)
            pong.send("stop")
            q = pong.result(30)
        finally:
            for p in procs:
                p.finish()
        if not r["ok"]:
            raise RuntimeError(f"{system} round trip: an answer did not come")
        self.put(system, "rtt_p50_us", r["p50_us"])
        self.put(system, "rtt_p99_us", r["p99_us"])
        self.put(system, "rtt_ping_cpu_us", r["cpu_us"] / n)
        self.put(system, "rtt_pong_cpu_us", q["cpu_us"] / n)
        return r["p50_us"] * n / 1e6

    def w_login(self, system):
        p, _ = self.client(system, "login")
        try:
            r = p.result(60)
        finally:
            p.finish()
        self.put(system, "login_first_ms", r["first_ms"])
        self.put(system, "login_again_ms", r["again_ms"])
        return None

    def w_burst(self, system):
        secs = self.burst_s
        b, bname = self.client(system, "burst", secs=secs, size=100)
        procs = [b]
        try:
            uid = b.ready_uid()
            t, _ = self.client(system, "tick", secs=secs, peer=bname, peer_uid=uid)
            procs.append(t)
            t.ready_uid()
            if system == "ours":
                self.dev.count_lines_of(f" {bname} -> ".encode())
            b.send("go")
            rt = t.result(secs + 60)
            rb = b.result(secs + 300)
            time.sleep(0.3)  # the server's output is flushed every 100 ms
        finally:
            for p in procs:
                p.finish()
        self.put(system, "burst_rate", rb["rate"])
        self.put(system, "burst_delay_p50_ms", rb["delay_p50_ms"])
        self.put(system, "burst_delay_p99_ms", rb["delay_p99_ms"])
        self.put(system, "burst_ticks_lost", rt["ticks"] - rb["ticks_received"])
        self.put(system, "burst_ping_ack_timeouts", rb["ping_ack_timeouts"])
        self.put(system, "burst_reconnects", rb["reconnects"])
        self.put(system, "burst_backstop_pauses", rb["pauses"])
        self.put(system, "burst_stopped_at_s", rb["stopped_s"])
        self.put(system, "burst_refused", rb["refused"])
        self.put(system, "burst_rss_mb", rb["peak_rss_kb"] / 1024)
        self.put(system, "burst_cpu_us", rb["cpu_us"] / max(1, rb["accepted"]))
        if system == "ours":
            self.put(system, "burst_not_at_server", rb["accepted"] - self.dev.counted())
            self.dev.count_lines_of(None)
        return rb["accepted"] / rb["rate"] if rb["rate"] else secs

    def run_one(self, name, fn, system, *args):
        pid = self.server_pid(system)
        self.last_n = 0
        reset_hwm(pid)
        cpu0, t0 = proc_cpu_s(pid), time.monotonic()
        try:
            busy_wall = fn(system, *args)
        except Exception as e:  # recorded, the run goes on
            self.errors.append(f"{name} ({system}): {e}")
            print(f"  {name:12} {system:6} FAILED: {e}", flush=True)
            return
        wall = time.monotonic() - t0
        cpu = proc_cpu_s(pid) - cpu0
        if busy_wall:
            self.put(system, name + "_server_busy_pct", 100 * cpu / max(busy_wall, 1e-3))
        if self.last_n:  # per message, whatever the rate the clients reached
            self.put(system, name + "_server_cpu_us", 1e6 * cpu / self.last_n)
        self.put(system, name + "_server_rss_mb", proc_hwm_mb(pid))
        print(f"  {name:12} {system:6} {wall:6.1f} s", flush=True)

    def run(self):
        work = [("send", self.w_send, ()), ("fanin16", self.w_fanin, (16,)),
                ("fanin100", self.w_fanin, (100,)), ("fanin1024", self.w_fanin, (1024,)),
                ("fanin16384", self.w_fanin, (16384,)),
                ("fanin16384paced", self.w_fanin, (16384, True)), ("rtt", self.w_rtt, ()),
                ("login", self.w_login, ()), ("burst", self.w_burst, ())]
        if self.only:
            work = [w for w in work if w[0] in self.only]
        for rnd in range(self.rounds):
            print(f"round {rnd + 1} of {self.rounds}", flush=True)
            for name, fn, args in work:
                order = ("ours", "theirs") if (rnd + len(name)) % 2 == 0 else ("theirs", "ours")
                for system in order:
                    self.run_one(name, fn, system, *args)


ROWS = [
    ("send path 100 B, msg/s", "send_rate"),
    ("send path: sender CPU us/msg", "send_cpu_us"),
    ("send path: sender peak RSS MB", "send_rss_mb"),
    ("send path: server busy %", "send_server_busy_pct"),
    ("send path: sends refused (sent again)", "send_refused"),
] + [row for size in (16, 100, 1024, 16384) for row in (
    (f"fan-in {size} B, msg/s", f"fanin{size}_rate"),
    (f"fan-in {size} B: receiver CPU us/msg", f"fanin{size}_recv_cpu_us"),
    (f"fan-in {size} B: sender CPU us/msg", f"fanin{size}_send_cpu_us"),
    (f"fan-in {size} B: sender peak RSS MB", f"fanin{size}_send_rss_mb"),
    (f"fan-in {size} B: receiver peak RSS MB", f"fanin{size}_recv_rss_mb"),
    (f"fan-in {size} B: server busy %", f"fanin{size}_server_busy_pct"),
    (f"fan-in {size} B: server CPU us/msg", f"fanin{size}_server_cpu_us"),
    (f"fan-in {size} B: server peak RSS MB", f"fanin{size}_server_rss_mb"),
    (f"fan-in {size} B: sends refused (sent again)", f"fanin{size}_refused"),
)] + [
    ("fan-in 16384 B paced at 1.5x the anchor's full-speed rate: offered msg/s",
     "fanin16384paced_offered"),
    ("fan-in 16384 B paced: delivered msg/s", "fanin16384paced_rate"),
    ("fan-in 16384 B paced: server busy %", "fanin16384paced_server_busy_pct"),
    ("fan-in 16384 B paced: server CPU us/msg", "fanin16384paced_server_cpu_us"),
    ("round trip p50 us", "rtt_p50_us"),
    ("round trip p99 us", "rtt_p99_us"),
    ("round trip: CPU us per trip, pinger", "rtt_ping_cpu_us"),
    ("round trip: CPU us per trip, answerer", "rtt_pong_cpu_us"),
    ("login, first, ms", "login_first_ms"),
    ("login, 1.1 s after a logout, ms", "login_again_ms"),
    ("burst: accepted msg/s", "burst_rate"),
    ("burst: delay to the burster p50 ms", "burst_delay_p50_ms"),
    ("burst: delay to the burster p99 ms", "burst_delay_p99_ms"),
    ("burst: small messages lost", "burst_ticks_lost"),
    ("burst: \"ping ack timeout\" lines", "burst_ping_ack_timeouts"),
    ("burst: reconnections", "burst_reconnects"),
    ("burst: accepted, not at the server", "burst_not_at_server"),
    ("burst: sends refused (sent again)", "burst_refused"),
    ("burst: backstop pauses", "burst_backstop_pauses"),
    ("burst: ended by the 2 GiB backstop at s (0: no)", "burst_stopped_at_s"),
    ("burst: burster CPU us/msg", "burst_cpu_us"),
    ("burst: burster peak RSS MB", "burst_rss_mb"),
    ("burst: server busy %", "burst_server_busy_pct"),
    ("burst: server peak RSS MB", "burst_server_rss_mb"),
]


def med(v):
    return statistics.median(v) if v else None


def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:.3g}" if abs(x) < 10 else f"{x:.1f}"


def report(bench, out_path, started):
    table, metrics = [], {}
    for label, key in ROWS:
        o, t = bench.data["ours"].get(key, []), bench.data["theirs"].get(key, [])
        mo, mt = med(o), med(t)
        ratio = mo / mt if mo is not None and mt not in (None, 0) else None
        metrics[key] = {"label": label, "ours": mo, "theirs": mt, "ratio": ratio,
                        "ours_rounds": o, "theirs_rounds": t}
        table.append((label, fmt(mo), fmt(mt), fmt(ratio)))
    w = max(len(r[0]) for r in table)
    print(f"\n{'workload (medians, ratio = ours / theirs)':{w}}  {'ours':>10}  {'MQTT':>10}  {'ratio':>6}")
    for label, a, b, c in table:
        print(f"{label:{w}}  {a:>10}  {b:>10}  {c:>6}")
    if bench.errors:
        print("\nfailed runs:\n  " + "\n  ".join(bench.errors))
    doc = {"rounds": bench.rounds, "burst_seconds": bench.burst_s, "scale": bench.scale,
           "cpus": os.cpu_count(), "seconds": round(time.monotonic() - started, 1),
           "metrics": metrics, "errors": bench.errors}
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with open(out_path, "w") as f:
        json.dump(doc, f, indent=1)
    print(f"\nwritten: {out_path} ({doc['seconds']} s)")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bindir", required=True, help="directory of the e2e clients")
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--mosquitto", default=shutil.which("mosquitto") or "/usr/sbin/mosquitto")
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ZELTO_BENCH_ROUNDS", 5)))
    ap.add_argument("--burst-seconds", type=int,
                    default=int(os.environ.get("ZELTO_BENCH_BURST_S", 60)))
    ap.add_argument("--scale", type=float, default=float(os.environ.get("ZELTO_BENCH_SCALE", 1)))
    ap.add_argument("--only", default=os.environ.get("ZELTO_BENCH_ONLY", ""),
                    help="comma-separated workloads (send, fanin16, fanin100, fanin1024, "
                         "fanin16384, fanin16384paced, rtt, login, burst)")
    a = ap.parse_args()
    only = {w for w in a.only.split(",") if w}
    started = time.monotonic()

    def stop(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    with tempfile.TemporaryDirectory(prefix="zelto-bench-") as tmp:
        bench = Bench(a.bindir, a.devserver, a.mosquitto, a.rounds, a.burst_seconds, a.scale,
                      only, tmp)
        try:
            bench.run()
        except KeyboardInterrupt:
            print("interrupted; reporting what was measured", flush=True)
        finally:
            bench.close()
        report(bench, a.out, started)
    return 1 if bench.errors else 0


if __name__ == "__main__":
    sys.exit(main())
