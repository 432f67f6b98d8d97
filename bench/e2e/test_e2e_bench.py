#!/usr/bin/env python3
"""Checks of the end-to-end benchmark's own measuring: what the driver reads
from /proc, the clients' peak RSS, the table's comparisons, the bound sweep's
knee, and one short run of the workloads with both anchors.

usage: test_e2e_bench.py --bindir DIR --devserver PATH
The short run is skipped when an anchor or a client is not installed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_bench  # noqa: E402

ARGS = None
CLIENTS = ("e2e_zelto_client", "e2e_mqtt_client", "e2e_nats_client")

# A child whose main thread blocks on standard input while a second thread
# wakes every 5 ms, and a third starts later and wakes every 5 ms as well.
BUSY_THREADS = """
import sys, threading, time
def tick(n):
    for _ in range(n):
        time.sleep(0.005)
threading.Thread(target=tick, args=(400,), daemon=True).start()
threading.Timer(0.3, tick, args=(400,)).start()
print("go", flush=True)
sys.stdin.readline()
"""


def child(code):
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "go"
    return p


def end(p):
    p.stdin.close()
    p.stdout.close()
    p.wait(timeout=10)


class ProcCounting(unittest.TestCase):
    def test_wakeups_count_every_thread(self):
        # The main thread alone (/proc/PID/status) would show almost nothing;
        # the thread started within the window adds about 60 of its own.
        p = child(BUSY_THREADS)
        try:
            before = e2e_bench.wakeups_and_cpu(p.pid)
            time.sleep(0.6)
            woken, cpu_ns = e2e_bench.wakeups_between(before, e2e_bench.wakeups_and_cpu(p.pid))
        finally:
            end(p)
        self.assertGreaterEqual(woken, 60)
        self.assertLess(woken, 1000)
        self.assertGreater(cpu_ns, 0)

    def test_a_thread_that_ended_subtracts_nothing(self):
        before = {"1": (10, 500), "2": (40, 900)}
        after = {"1": (15, 800), "3": (7, 100)}  # 2 ended, 3 is new
        self.assertEqual(e2e_bench.wakeups_between(before, after), (12, 400))

    def test_a_blocked_process_shows_no_wakeups(self):
        p = child('import sys\nprint("go", flush=True)\nsys.stdin.readline()\n')
        try:
            time.sleep(0.2)
            before = e2e_bench.wakeups_and_cpu(p.pid)
            time.sleep(0.5)
            woken, _ = e2e_bench.wakeups_between(before, e2e_bench.wakeups_and_cpu(p.pid))
        finally:
            end(p)
        self.assertLessEqual(woken, 3)

    def test_gone_process_reads_as_nothing(self):
        p = subprocess.Popen([sys.executable, "-c", "pass"])
        p.wait(timeout=10)
        self.assertEqual(e2e_bench.wakeups_and_cpu(p.pid), {})


class PeakRss(unittest.TestCase):
    def test_a_client_reports_its_own_peak_not_its_parents(self):
        # getrusage's maximum survives exec: a client started by a big driver
        # reported the driver's size.
        ballast = bytearray(256 << 20)
        for i in range(0, len(ballast), 4096):
            ballast[i] = 1
        found = 0
        for name in CLIENTS:
            path = os.path.join(ARGS.bindir, name)
            if not os.path.exists(path):
                continue
            found += 1
            out = subprocess.run([path, "noop"], capture_output=True, text=True, timeout=30)
            r = json.loads(out.stdout.split("result", 1)[1])
            with self.subTest(client=name):
                self.assertGreater(r["peak_rss_kb"], 0)
                self.assertLess(r["peak_rss_kb"], 64 << 10)
        self.assertGreater(found, 0)
        del ballast


class Fake:
    """Just what report() and knee() read of a Bench."""

    def __init__(self, data):
        self.data = {s: {} for s in e2e_bench.SYSTEMS}
        for system, values in data.items():
            self.data[system].update(values)
        self.rounds, self.long_rounds, self.bound = 1, 1, 0
        self.burst_s, self.idle_s, self.scale = 1, 1, 1.0
        self.errors = []


class Table(unittest.TestCase):
    def metrics(self, data):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "r.json")
            with open(os.devnull, "w") as null:
                saved, sys.stdout = sys.stdout, null
                try:
                    e2e_bench.report(Fake(data), out, time.monotonic())
                finally:
                    sys.stdout = saved
            with open(out) as f:
                return json.load(f)["metrics"]

    def test_rows_of_ours_alone_compare_with_the_anchors_plain_figure(self):
        m = self.metrics({
            "ours": {"send_rate": [100.0], "sendlogoff_rate": [300.0, 200.0, 400.0],
                     "rttlogoff_p50_us": [50.0], "invite_accept_p50_ms": [2.0]},
            "mqtt": {"send_rate": [50.0], "rtt_p50_us": [100.0]},
            "nats": {"send_rate": [400.0], "rtt_p50_us": [25.0]}})
        cases = [  # key, ratio to MQTT, ratio to NATS
            ("send_rate", 2.0, 0.25),
            ("sendlogoff_rate", 6.0, 0.75),  # the median of ours' rounds
            ("rttlogoff_p50_us", 0.5, 2.0),
            ("invite_accept_p50_ms", None, None),  # no anchor has invitations
        ]
        for key, to_mqtt, to_nats in cases:
            with self.subTest(key=key):
                self.assertEqual(m[key]["ratio_mqtt"], to_mqtt)
                self.assertEqual(m[key]["ratio_nats"], to_nats)
        self.assertIsNone(m["invite_accept_p50_ms"]["mqtt"])

    def test_tls_rows_set_ours_over_tls_against_ours_plain_with_the_targets(self):
        m = self.metrics({"ours": {
            "send_cpu_us": [1.0, 2.0, 1.0], "sendtls_cpu_us": [1.2, 1.25, 1.3],
            "rtt_p50_us": [80.0], "rtttls_p50_us": [150.0],
            "sendtls_rate": [90.0]}})
        cases = [  # key, the comparison's field, its value, within the target
            ("sendtls_cpu_us", "ratio_to_plain", 1.25, True),
            ("rtttls_p50_us", "diff_to_plain", 70.0, False),
            ("sendtls_rate", "ratio_to_plain", None, None),  # no plain figure
        ]
        for key, field, value, ok in cases:
            with self.subTest(key=key):
                self.assertAlmostEqual(m[key][field] or 0, value or 0)
                self.assertEqual(m[key]["ok"], ok)
        self.assertEqual(m["sendtls_cpu_us"]["target"], 1.3)

    def test_no_ratio_against_zero_or_a_missing_figure(self):
        m = self.metrics({"ours": {"idle_wakeups_min": [12.0]},
                          "mqtt": {"idle_wakeups_min": [0.0]}})
        self.assertIsNone(m["idle_wakeups_min"]["ratio_mqtt"])
        self.assertIsNone(m["idle_wakeups_min"]["ratio_nats"])
        self.assertEqual(m["idle_wakeups_min"]["ours"], 12.0)


class Knee(unittest.TestCase):
    def test_smallest_bound_within_five_percent_of_the_best(self):
        cases = [  # rates by bound (MiB), expected knee
            ({1: 100, 2: 150, 4: 196, 8: 200, 16: 199}, 4),
            ({1: 200, 2: 201, 4: 199, 8: 202, 16: 200}, 1),
            ({1: 50, 2: 60, 4: 70, 8: 80, 16: 200}, 16),
            ({4: 100, 16: 101}, 4),  # bounds without a figure are left out
            ({}, None),
        ]
        for rates, want in cases:
            with self.subTest(rates=rates):
                data = {f"sendbound{mib}_rate": [float(r)] for mib, r in rates.items()}
                self.assertEqual(e2e_bench.knee(Fake({"ours": data})), want)


class ShortRun(unittest.TestCase):
    """The new workloads end to end, every system, one small round."""

    def test_every_system_gives_every_figure(self):
        mosq, nats = shutil.which("mosquitto") or "/usr/sbin/mosquitto", \
            shutil.which("nats-server") or "/usr/sbin/nats-server"
        needed = [mosq, nats] + [os.path.join(ARGS.bindir, c) for c in CLIENTS]
        if not all(os.path.exists(p) for p in needed):
            raise unittest.SkipTest("an anchor or a client is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "r.json")
            env = dict(os.environ, ZELTO_BENCH_ROUNDS="1", ZELTO_BENCH_SCALE="0.02",
                       ZELTO_BENCH_IDLE_S="2", ZELTO_BENCH_BURST_S="1",
                       ZELTO_BENCH_ONLY="send,sendtls,sendlogoff,rtt,rtttls,rttlogoff,gap,invite,"
                                        "login,idle")
            run = subprocess.run(
                [sys.executable, os.path.join(os.path.dirname(__file__), "e2e_bench.py"),
                 "--bindir", ARGS.bindir, "--devserver", ARGS.devserver, "--mosquitto", mosq,
                 "--nats-server", nats, "--out", out],
                env=env, capture_output=True, text=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr[-2000:])
            with open(out) as f:
                doc = json.load(f)
        self.assertEqual(doc["errors"], [])
        m = doc["metrics"]
        for key in ("send_rate", "rtt_p50_us", "gap_second_p99_ms", "login_first_ms",
                    "idle_wakeups_min", "idle_cpu_ms_min"):
            for system in e2e_bench.SYSTEMS:
                with self.subTest(key=key, system=system):
                    self.assertIsNotNone(m[key][system])
        for key in ("sendlogoff_rate", "rttlogoff_p99_us", "invite_accept_p99_ms",
                    "idle_bg_wakeups_min", "sendtls_cpu_us", "rtttls_p50_us"):
            with self.subTest(key=key):
                self.assertIsNotNone(m[key]["ours"])
        self.assertGreater(m["send_rate"]["ours"], 0)
        self.assertGreater(m["gap_second_p50_ms"]["nats"], 0)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--bindir", required=True)
    ap.add_argument("--devserver", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
