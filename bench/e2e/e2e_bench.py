#!/usr/bin/env python3
"""End-to-end benchmark: our library against zelto-devserver, side by side
with two anchors on loopback: an MQTT client (libmosquitto) against a
mosquitto broker, and a NATS client (nats.c) against a nats-server.

Every client is a process of its own (e2e_zelto_client, e2e_mqtt_client,
e2e_nats_client); every server has loopback addresses of its own; workloads
alternate between the systems, round after round, and the table shows
medians with ours / MQTT and ours / NATS. A second table sets ours over TLS
(a throw-away CA made with the openssl command at start; the server's TLS
ports) beside ours plain, with the targets. Results go to a JSON file as well.

Environment: ZELTO_BENCH_ROUNDS (5), ZELTO_BENCH_LONG_ROUNDS (3: the burst and
the idle clients run in the first rounds only), ZELTO_BENCH_BURST_S (60),
ZELTO_BENCH_IDLE_S (60), ZELTO_BENCH_SCALE (1.0, multiplies message counts;
for quick runs), ZELTO_BENCH_BOUND_MIB (ours at this send bound everywhere but
in the sweep, to try a default), ZELTO_BENCH_ONLY (comma-separated workload names, e.g.
"send,rtt"; all when unset; fanin16384paced needs fanin16384 before it).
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


def threads_of(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def wakeups_and_cpu(pid):
    """{thread id: (context switches, CPU ns)} of every thread of pid. Each
    time a thread is woken it runs and then blocks again: one switch
    (voluntary, or not when it was preempted)."""
    threads = {}
    for tid in threads_of(pid):
        try:
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                threads[tid] = (switches, int(f.read().split()[0]))
        except (OSError, ValueError, IndexError):
            pass  # a thread that just ended
    return threads


def wakeups_between(before, after):
    """Switches and CPU ns from one wakeups_and_cpu to a later one: a thread
    started in between counts whole; one that ended is not seen (its last
    figures cannot be read)."""
    switches = sum(sw - before.get(tid, (0, 0))[0] for tid, (sw, _) in after.items())
    cpu_ns = sum(ns - before.get(tid, (0, 0))[1] for tid, (_, ns) in after.items())
    return switches, cpu_ns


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


def make_certs(tmp, ips):
    """A throw-away CA and a server certificate for ips signed by it (the
    openssl command); returns (ca, cert, key) paths."""
    ca, ca_key = os.path.join(tmp, "ca.pem"), os.path.join(tmp, "ca.key")
    cert, key = os.path.join(tmp, "server.pem"), os.path.join(tmp, "server.key")
    csr, ext = os.path.join(tmp, "server.csr"), os.path.join(tmp, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(f"IP:{ip}" for ip in ips) + "\n")
    for argv in (
            ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=zelto bench CA"],
            ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=zelto bench server"],
            ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext]):
        subprocess.run(["openssl"] + argv, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=30)
    return ca, cert, key


class DevServer:
    """zelto-devserver on loopback addresses of its own; its event output is
    read here, and the lines naming one sender can be counted. With tls
    (cert, key): TLS ports beside the plain services, on the same addresses."""

    def __init__(self, path, tls=None):
        argv = [path, "--link", "127.0.0.5:0", "--account", "127.0.0.6:0",
                "--report", "127.0.0.7:0"]
        if tls:
            argv += ["--tls-cert", tls[0], "--tls-key", tls[1], "--link-tls", "127.0.0.5:0",
                     "--account-tls", "127.0.0.6:0"]
        self.ready_marker = b"(HTTPS)\n" if tls else b"zelto-devserver ready"
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
        m = re.search(rb"TLS: link server (\S+), account service (\S+) \(HTTPS\)", self.head)
        self.link_tls, self.account_tls = (x.decode() for x in m.groups()) if m else (None, None)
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
                if self.ready_marker in self.head:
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


def wait_listening(ip, port, name, timeout_s=10):
    """Returns once a TCP connect to ip:port succeeds; raises after timeout_s."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            socket.create_connection((ip, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{name} did not start listening")


class Broker:
    """mosquitto with its defaults; nodelay: TCP_NODELAY on its client sockets
    (off by default), for the latency rows' anchor."""

    def __init__(self, path, tmp, ip="127.0.0.8", nodelay=False):
        self.ip = ip
        self.port = free_port(self.ip)
        conf = os.path.join(tmp, f"mosquitto-{ip}.conf")
        with open(conf, "w") as f:
            # QoS 0 to a busy subscriber is queued, not dropped (the
            # development server does not drop either).
            f.write(f"listener {self.port} {self.ip}\nallow_anonymous true\n"
                    "persistence false\nlog_dest none\nmax_queued_messages 0\n" +
                    ("set_tcp_nodelay true\n" if nodelay else ""))
        self.p = subprocess.Popen([path, "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.pid = self.p.pid
        wait_listening(self.ip, self.port, "mosquitto")

    def stop(self):
        stop_process(self.p)


class NatsServer:
    def __init__(self, path, tmp):
        self.ip = "127.0.0.9"
        self.port = free_port(self.ip)
        conf = os.path.join(tmp, "nats.conf")
        with open(conf, "w") as f:
            # As the other servers: a busy receiver is waited for, not cut off
            # as a slow consumer (64 MB and a 10 s write deadline by default).
            f.write(f"listen: {self.ip}:{self.port}\nmax_pending: 2GB\n"
                    "write_deadline: \"120s\"\n")
        self.p = subprocess.Popen([path, "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.pid = self.p.pid
        wait_listening(self.ip, self.port, "nats-server")

    def stop(self):
        stop_process(self.p)


SYSTEMS = ("ours", "mqtt", "nats")
ANCHORS = ("mqtt", "nats")
# Send bounds of the sweep, MiB.
BOUNDS_MIB = (1, 2, 4, 8, 16)


class Bench:
    def __init__(self, a, only, tmp):
        self.only = only
        self.tmp = tmp
        self.zc = os.path.join(a.bindir, "e2e_zelto_client")
        self.mc = os.path.join(a.bindir, "e2e_mqtt_client")
        self.nc = os.path.join(a.bindir, "e2e_nats_client")
        self.rounds, self.long_rounds = a.rounds, a.long_rounds
        self.burst_s, self.idle_s, self.scale = a.burst_seconds, a.idle_seconds, a.scale
        self.bound = a.bound_mib << 20 if a.bound_mib else 0
        self.dev = self.broker = self.broker_nodelay = self.nats = None
        self.ca, cert, key = make_certs(tmp, ("127.0.0.5", "127.0.0.6"))
        self.dev = DevServer(a.devserver, (cert, key))
        self.broker = Broker(a.mosquitto, tmp)
        self.broker_nodelay = Broker(a.mosquitto, tmp, "127.0.0.10", nodelay=True)
        self.nats = NatsServer(a.nats_server, tmp)
        self.seq = 0
        self.data = {sys_: {} for sys_ in SYSTEMS}
        self.errors = []

    def close(self):
        for p in list(Proc.live):
            p.p.kill()
            p.finish()
        for server in (self.dev, self.broker, self.broker_nodelay, self.nats):
            if server:
                server.stop()

    def n(self, base):
        return max(100, int(base * self.scale))

    def client(self, system, role, tls=False, **kw):
        """tls: ours over TLS (link and account lookup) to the same server."""
        self.seq += 1
        name = f"zb{role}{self.seq}"
        if system == "ours":
            link, account = ((self.dev.link_tls, self.dev.account_tls) if tls
                             else (self.dev.link, self.dev.account))
            argv = [self.zc, role, f"link={link}", f"account={account}",
                    f"report={self.dev.report}", f"name={name}"]
            if tls:
                argv.append(f"ca={self.ca}")
            if self.bound and "bound" not in kw:
                argv.append(f"bound={self.bound}")
        elif system == "mqtt":
            # nodelay=1: both ends of each connection without Nagle's algorithm.
            b = self.broker_nodelay if kw.get("nodelay") else self.broker
            argv = [self.mc, role, f"broker={b.ip}:{b.port}", f"name={name}"]
        else:
            argv = [self.nc, role, f"server={self.nats.ip}:{self.nats.port}", f"name={name}"]
        argv += [f"{k}={v}" for k, v in kw.items()]
        return Proc(argv, f"{system} {role}"), name

    def server_pid(self, system):
        return {"ours": self.dev, "mqtt": self.broker, "nats": self.nats}[system].pid

    def put(self, system, key, value):
        self.data[system].setdefault(key, []).append(value)

    # ---- workloads: each returns after its processes are gone ----

    def w_send(self, system, key="send", **kw):
        n = self.n(200000)
        p, _ = self.client(system, "send", n=n, size=100, **kw)
        try:
            r = p.result(300)
        finally:
            p.finish()
        if not r["ok"]:
            raise RuntimeError(f"{system} send: the server's echo did not come")
        self.put(system, key + "_rate", r["rate"])
        self.put(system, key + "_cpu_us", r["cpu_us"] / n)
        self.put(system, key + "_rss_mb", r["peak_rss_kb"] / 1024)
        self.put(system, key + "_refused", r.get("refused", 0))
        return r["n"] / r["rate"] if r["rate"] else 1

    def w_send_logoff(self, system):
        return self.w_send(system, "sendlogoff", log="off")

    def w_send_tls(self, system):
        return self.w_send(system, "sendtls", tls=True)

    def w_send_bounds(self, system):
        # The same send path at each bound of the sweep, one process each.
        wall = 0
        for mib in BOUNDS_MIB:
            wall += self.w_send(system, f"sendbound{mib}", bound=mib << 20)
        return wall

    def w_gap(self, system):
        # Pairs of 100 B messages 2 ms apart: how late is the second?
        n = max(20, int(200 * min(1.0, self.scale * 4)))
        # The MQTT anchor at its best here: TCP_NODELAY in client and broker
        # (NATS sets it on its own).
        extra = {"nodelay": 1} if system == "mqtt" else {}
        recv, rname = self.client(system, "gaprecv", n=n, **extra)
        procs = [recv]
        try:
            uid = recv.ready_uid()
            snd, _ = self.client(system, "gapsend", n=n, size=100, peer=rname, peer_uid=uid,
                                 **extra)
            procs.append(snd)
            rs = snd.result(120)
            rr = recv.result(120)
        finally:
            for p in procs:
                p.finish()
        if not rr["ok"] or not rs["ok"]:
            raise RuntimeError(f"{system} gap: {rr['received']:.0f} of {n} arrived")
        self.put(system, "gap_second_p50_ms", rr["second_p50_ms"])
        self.put(system, "gap_second_p99_ms", rr["second_p99_ms"])
        return None

    def w_invite(self, system):
        # Invitations accepted at once from the invitee's application thread:
        # the accept follows the library's automatic acknowledgement.
        n = max(10, int(50 * min(1.0, self.scale * 4)))
        stamps = os.path.join(self.tmp, f"invite-{self.seq}.bin")
        inv, iname = self.client(system, "invitee", stamps=stamps)
        procs = [inv]
        try:
            uid = inv.ready_uid()
            p, _ = self.client(system, "inviter", n=n, peer=iname, peer_uid=uid, stamps=stamps)
            procs.append(p)
            r = p.result(n * 6 + 30)
        finally:
            for p in procs:
                p.finish()
        if not r["ok"]:
            raise RuntimeError(f"{system} invite: not every invitation was accepted")
        self.put(system, "invite_accept_p50_ms", r["accept_p50_ms"])
        self.put(system, "invite_accept_p99_ms", r["accept_p99_ms"])
        return None

    def w_fanin(self, system, size, paced=False):
        n = self.n(20000 if size >= 16384 else 100000)
        k = f"fanin{size}"
        rate = 0
        if paced:
            # Both systems offered 1.5 times what the anchor reached at full
            # speed so far in this run: how busy is each server at that rate?
            anchor = med(self.data["mqtt"].get(k + "_rate", []))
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

    def w_rtt(self, system, key="rtt", **kw):
        n = self.n(20000)
        pong, pname = self.client(system, "pong", **kw)
        procs = [pong]
        try:
            uid = pong.ready_uid()
            ping, _ = self.client(system, "ping", n=n, size=100, peer=pname, peer_uid=uid, **kw)
            procs.append(ping)
            r = ping.result(300)
            pong.send("stop")
            q = pong.result(30)
        finally:
            for p in procs:
                p.finish()
        if not r["ok"]:
            raise RuntimeError(f"{system} round trip: an answer did not come")
        self.put(system, key + "_p50_us", r["p50_us"])
        self.put(system, key + "_p99_us", r["p99_us"])
        self.put(system, key + "_ping_cpu_us", r["cpu_us"] / n)
        self.put(system, key + "_pong_cpu_us", q["cpu_us"] / n)
        return r["p50_us"] * n / 1e6

    def w_rtt_logoff(self, system):
        return self.w_rtt(system, "rttlogoff", log="off")

    def w_rtt_tls(self, system):
        return self.w_rtt(system, "rtttls", tls=True)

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

    def idle_all(self):
        """Every system's idle client at once (ours twice: in the foreground
        and in the background), counted from outside over the same window."""
        clients = [("ours", "idle", {}), ("ours", "idle_bg", {"bg": 1}),
                   ("mqtt", "idle", {}), ("nats", "idle", {})]
        procs = []
        try:
            for system, key, kw in clients:
                p, _ = self.client(system, "idle", **kw)
                procs.append((system, key, p))
            for _, _, p in procs:
                p.ready_uid()
            time.sleep(3)  # what follows the login and the join is not idling
            start = {id(p): wakeups_and_cpu(p.p.pid) for _, _, p in procs}
            time.sleep(self.idle_s)
            for system, key, p in procs:
                woken, cpu_ns = wakeups_between(start[id(p)], wakeups_and_cpu(p.p.pid))
                if p.p.poll() is not None:
                    raise RuntimeError(f"{system} {key}: the client ended while idle")
                per_min = 60.0 / self.idle_s
                self.put(system, key + "_wakeups_min", woken * per_min)
                self.put(system, key + "_cpu_ms_min", cpu_ns / 1e6 * per_min)
        finally:
            for _, _, p in procs:
                p.finish()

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
        # (name, function, arguments, systems, long): long ones run in the
        # first long_rounds rounds only.
        work = [("send", self.w_send, (), SYSTEMS, False),
                ("sendtls", self.w_send_tls, (), ("ours",), False),
                ("sendlogoff", self.w_send_logoff, (), ("ours",), False),
                ("sendbounds", self.w_send_bounds, (), ("ours",), False),
                ("fanin16", self.w_fanin, (16,), SYSTEMS, False),
                ("fanin100", self.w_fanin, (100,), SYSTEMS, False),
                ("fanin1024", self.w_fanin, (1024,), SYSTEMS, False),
                ("fanin16384", self.w_fanin, (16384,), SYSTEMS, False),
                ("fanin16384paced", self.w_fanin, (16384, True), SYSTEMS, False),
                ("rtt", self.w_rtt, (), SYSTEMS, False),
                ("rtttls", self.w_rtt_tls, (), ("ours",), False),
                ("rttlogoff", self.w_rtt_logoff, (), ("ours",), False),
                ("gap", self.w_gap, (), SYSTEMS, False),
                ("invite", self.w_invite, (), ("ours",), False),
                ("login", self.w_login, (), SYSTEMS, False),
                ("burst", self.w_burst, (), SYSTEMS, True),
                ("idle", None, (), SYSTEMS, True)]
        if self.only:
            work = [w for w in work if w[0] in self.only]
        for rnd in range(self.rounds):
            print(f"round {rnd + 1} of {self.rounds}", flush=True)
            for name, fn, args, systems, long in work:
                if long and rnd >= self.long_rounds:
                    continue
                if fn is None:
                    t0 = time.monotonic()
                    try:
                        self.idle_all()
                        print(f"  {name:12} {'all':6} {time.monotonic() - t0:6.1f} s", flush=True)
                    except Exception as e:  # recorded, the run goes on
                        self.errors.append(f"{name}: {e}")
                        print(f"  {name:12} FAILED: {e}", flush=True)
                    continue
                # Each system goes first in turn, round after round.
                k = (rnd + len(name)) % len(systems)
                for system in systems[k:] + systems[:k]:
                    self.run_one(name, fn, system, *args)


# (label, key[, anchor key]): a third entry compares ours with the anchors'
# figure under another key (ours alone ran that variant); None: no anchor.
ROWS = [
    ("send path 100 B, msg/s", "send_rate"),
    ("send path: sender CPU us/msg", "send_cpu_us"),
    ("send path: sender peak RSS MB (200k x 100 B, default bound)", "send_rss_mb"),
    ("send path: server busy %", "send_server_busy_pct"),
    ("send path: sends refused (sent again)", "send_refused"),
    ("send path, log level off, msg/s", "sendlogoff_rate", "send_rate"),
    ("send path, log level off: sender CPU us/msg", "sendlogoff_cpu_us", "send_cpu_us"),
] + [row for mib in BOUNDS_MIB for row in (
    (f"send path at a {mib} MiB send bound, msg/s", f"sendbound{mib}_rate", "send_rate"),
    (f"send path at a {mib} MiB send bound: sender peak RSS MB", f"sendbound{mib}_rss_mb",
     "send_rss_mb"),
)] + [row for size in (16, 100, 1024, 16384) for row in (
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
    ("fan-in 16384 B paced at 1.5x the MQTT anchor's full-speed rate: offered msg/s",
     "fanin16384paced_offered"),
    ("fan-in 16384 B paced: delivered msg/s", "fanin16384paced_rate"),
    ("fan-in 16384 B paced: server busy %", "fanin16384paced_server_busy_pct"),
    ("fan-in 16384 B paced: server CPU us/msg", "fanin16384paced_server_cpu_us"),
    ("round trip p50 us", "rtt_p50_us"),
    ("round trip p99 us", "rtt_p99_us"),
    ("round trip: CPU us per trip, pinger", "rtt_ping_cpu_us"),
    ("round trip: CPU us per trip, answerer", "rtt_pong_cpu_us"),
    ("round trip, log level off, p50 us", "rttlogoff_p50_us", "rtt_p50_us"),
    ("round trip, log level off, p99 us", "rttlogoff_p99_us", "rtt_p99_us"),
    ("two 100 B messages 2 ms apart: delay of the second p50 ms", "gap_second_p50_ms"),
    ("two 100 B messages 2 ms apart: delay of the second p99 ms", "gap_second_p99_ms"),
    ("invitation accepted after its ack: delay of the accept p50 ms",
     "invite_accept_p50_ms", None),
    ("invitation accepted after its ack: delay of the accept p99 ms",
     "invite_accept_p99_ms", None),
    ("first login (lookup + link + answer) / first connect, ms", "login_first_ms"),
    ("login, 1.1 s after a logout, ms", "login_again_ms"),
    ("idle, logged in and joined: wake-ups per minute", "idle_wakeups_min"),
    ("idle, logged in and joined: CPU ms per minute", "idle_cpu_ms_min"),
    ("idle in the background: wake-ups per minute", "idle_bg_wakeups_min", "idle_wakeups_min"),
    ("idle in the background: CPU ms per minute", "idle_bg_cpu_ms_min", "idle_cpu_ms_min"),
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


# Ours over TLS against ours plain, in the same run: (label, TLS key, plain
# key, "ratio" or "diff", target bound on it or None).
TLS_ROWS = [
    ("send path: sender CPU us/msg", "sendtls_cpu_us", "send_cpu_us", "ratio", 1.3),
    ("send path 100 B, msg/s", "sendtls_rate", "send_rate", "ratio", None),
    ("round trip p50 us", "rtttls_p50_us", "rtt_p50_us", "diff", 30),
    ("round trip p99 us", "rtttls_p99_us", "rtt_p99_us", "diff", None),
    ("round trip: CPU us per trip, pinger", "rtttls_ping_cpu_us", "rtt_ping_cpu_us", "ratio",
     None),
]


def tls_rows(bench):
    """Rows of (label, plain, tls, comparison text, verdict) and their metrics."""
    rows, metrics = [], {}
    ours = bench.data["ours"]
    for label, key, plain_key, kind, bound in TLS_ROWS:
        mt, mp = med(ours.get(key, [])), med(ours.get(plain_key, []))
        if kind == "ratio":
            cmp_ = ratio(mt, mp)
            text = fmt(cmp_) + "x" if cmp_ is not None else "-"
            want = f"<= {bound}x" if bound else ""
        else:
            cmp_ = mt - mp if mt is not None and mp is not None else None
            text = f"{cmp_:+.1f}" if cmp_ is not None else "-"
            want = f"<= +{bound}" if bound else ""
        verdict = "" if bound is None or cmp_ is None else ("ok" if cmp_ <= bound else "OVER")
        rows.append((label, fmt(mp), fmt(mt), text, (want + " " + verdict).strip()))
        metrics[key] = {"label": label + " (TLS)", "ours": mt, "ours_rounds": ours.get(key, []),
                        "plain": mp, kind + "_to_plain": cmp_, "target": bound,
                        "ok": None if not verdict else verdict == "ok"}
    return rows, metrics


def med(v):
    return statistics.median(v) if v else None


def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:.3g}" if abs(x) < 10 else f"{x:.1f}"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def knee(bench):
    """The smallest send bound whose median rate is within 5% of the best."""
    rates = [(mib, med(bench.data["ours"].get(f"sendbound{mib}_rate", [])))
             for mib in BOUNDS_MIB]
    rates = [(mib, r) for mib, r in rates if r]
    if not rates:
        return None
    best = max(r for _, r in rates)
    return next(mib for mib, r in rates if r >= 0.95 * best)


def report(bench, out_path, started):
    table, metrics = [], {}
    for row in ROWS:
        label, key = row[0], row[1]
        anchor_key = row[2] if len(row) > 2 else key
        o = bench.data["ours"].get(key, [])
        mo = med(o)
        m = {"label": label, "ours": mo, "ours_rounds": o}
        cells = [fmt(mo)]
        for a in ANCHORS:
            t = bench.data[a].get(anchor_key, []) if anchor_key else []
            mt = med(t)
            m[a], m[a + "_rounds"], m["ratio_" + a] = mt, t, ratio(mo, mt)
            cells += [fmt(mt), fmt(ratio(mo, mt))]
        metrics[key] = m
        table.append((label, *cells))
    w = max(len(r[0]) for r in table)
    print(f"\n{'workload (medians; ratio = ours / anchor)':{w}}  {'ours':>10}  {'MQTT':>10}  "
          f"{'/MQTT':>6}  {'NATS':>10}  {'/NATS':>6}")
    for label, a, b, c, d, e in table:
        print(f"{label:{w}}  {a:>10}  {b:>10}  {c:>6}  {d:>10}  {e:>6}")
    rows, tls_metrics = tls_rows(bench)
    metrics.update(tls_metrics)
    w2 = max(len(r[0]) for r in rows)
    print(f"\n{'ours over TLS vs ours plain (medians)':{w2}}  {'plain':>10}  {'TLS':>10}  "
          f"{'TLS/plain':>10}  target")
    for label, p, t, c, want in rows:
        print(f"{label:{w2}}  {p:>10}  {t:>10}  {c:>10}  {want}")
    k = knee(bench)
    if k:
        print(f"\nsend bound sweep: throughput stops rising at {k} MiB "
              "(the smallest bound within 5% of the best rate)")
    if bench.errors:
        print("\nfailed runs:\n  " + "\n  ".join(bench.errors))
    doc = {"rounds": bench.rounds, "bound_mib": bench.bound >> 20, "long_rounds": bench.long_rounds,
           "burst_seconds": bench.burst_s, "idle_seconds": bench.idle_s, "scale": bench.scale,
           "cpus": os.cpu_count(), "seconds": round(time.monotonic() - started, 1),
           "send_bound_knee_mib": k, "metrics": metrics, "errors": bench.errors}
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with open(out_path, "w") as f:
        json.dump(doc, f, indent=1)
    print(f"\nwritten: {out_path} ({doc['seconds']} s)")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    env = os.environ.get
    ap.add_argument("--bindir", required=True, help="directory of the e2e clients")
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--mosquitto", default=shutil.which("mosquitto") or "/usr/sbin/mosquitto")
    ap.add_argument("--nats-server",
                    default=shutil.which("nats-server") or "/usr/sbin/nats-server")
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=int(env("ZELTO_BENCH_ROUNDS", 5)))
    ap.add_argument("--long-rounds", type=int, default=int(env("ZELTO_BENCH_LONG_ROUNDS", 3)),
                    help="rounds that run the burst and the idle clients (the first ones)")
    ap.add_argument("--burst-seconds", type=int, default=int(env("ZELTO_BENCH_BURST_S", 60)))
    ap.add_argument("--idle-seconds", type=int, default=int(env("ZELTO_BENCH_IDLE_S", 60)))
    ap.add_argument("--bound-mib", type=int, default=int(env("ZELTO_BENCH_BOUND_MIB", 0)),
                    help="ours at this send bound (MiB) in every workload but the sweep")
    ap.add_argument("--scale", type=float, default=float(env("ZELTO_BENCH_SCALE", 1)))
    ap.add_argument("--only", default=env("ZELTO_BENCH_ONLY", ""),
                    help="comma-separated workloads (send, sendtls, sendlogoff, sendbounds, fanin16, "
                         "fanin100, fanin1024, fanin16384, fanin16384paced, rtt, rtttls, rttlogoff, "
                         "gap, invite, login, burst, idle)")
    a = ap.parse_args()
    only = {w for w in a.only.split(",") if w}
    started = time.monotonic()

    def stop(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    with tempfile.TemporaryDirectory(prefix="zelto-bench-") as tmp:
        bench = Bench(a, only, tmp)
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
