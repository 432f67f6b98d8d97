#!/usr/bin/env python3
"""The Python package's send path and round trip against zelto-devserver on
ephemeral loopback ports: microseconds per send call, sends confirmed per
second, and an instant-message round trip between two clients (threads and
asyncio). Prints one row each; no target.

bench/python_bench.py [--sends N] [--trips N]; ZELTOSDK_LIBRARY and
ZELTO_DEVSERVER name the library and the server (the build's wrapper
bench_python sets both)."""
from __future__ import annotations

import argparse
import asyncio
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings",
                                "python"))
import zeltosdk  # noqa: E402
from zeltosdk import Code, aio  # noqa: E402


def start_server() -> "tuple[subprocess.Popen, dict]":
    proc = subprocess.Popen([os.environ["ZELTO_DEVSERVER"], "--link", "127.0.0.1:0", "--account",
                             "127.0.0.1:0", "--report", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert proc.stdout is not None
    deadline = time.monotonic() + 10
    text = ""
    while "zelto-devserver ready" not in text and time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        text += line
    ports = {}
    for key, what in (("link", "link server"), ("account", "account service"),
                      ("report", "report server")):
        m = re.search(what + r" 127\.0\.0\.1:([0-9]+)", text)
        if not m:
            proc.kill()
            sys.exit("zelto-devserver did not come up:\n" + text)
        ports[key] = int(m.group(1))
    # Keep draining its output so that it never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    p = ports["link"]
    return proc, dict(link_host="127.0.0.1", link_addresses=["127.0.0.1"], link_port=p,
                      link_alt_ports=[p, p], account_host="127.0.0.1",
                      account_port=ports["account"], report_host="127.0.0.1",
                      report_port=ports["report"], log_level=0)


def wait(ev: threading.Event, what: str) -> None:
    if not ev.wait(30):
        sys.exit(f"python_bench: no {what} within 30 s")


def bench_sends(opts: dict, n: int) -> None:
    done = threading.Event()
    confirmed = [0]

    def sent(_msg_id: str) -> None:
        confirmed[0] += 1
        if confirmed[0] == n:
            done.set()

    logged_in = threading.Event()
    with zeltosdk.Client(on_message_sent=sent, on_message_failed=lambda *a: sent(a[0]),
                         on_login_success=lambda uid, fd: logged_in.set(), **opts) as c:
        c.login("bench", "py-sender")
        wait(logged_in, "login")
        ids = [b"s%d" % i for i in range(n)]
        refused = 0
        t0 = time.perf_counter()
        for i in ids:
            while c.message_app(b"0123456789abcdef", i) == Code.ERR_SEND_BOUND:
                refused += 1
                time.sleep(0.001)
        t1 = time.perf_counter()
        wait(done, "confirmation of every send")
        t2 = time.perf_counter()
    print(f"python send path: {n} message_app calls, {(t1 - t0) / n * 1e6:.2f} us/call, "
          f"{n / (t2 - t0):,.0f} sends/s confirmed, {refused} refused at the bound")


def bench_round_trip_threads(opts: dict, n: int) -> None:
    back = threading.Event()
    echoes = iter(range(1 << 62))
    ready = [threading.Event(), threading.Event()]
    with zeltosdk.Client(on_login_success=lambda u, f: ready[0].set(),
                         on_message_instant_receive=lambda a, u, m: back.set(), **opts) as alice:
        def echo(account: str, uid: int, msg: str) -> None:
            bob.message_instant(account, uid, msg, b"e%d" % next(echoes))
        with zeltosdk.Client(on_login_success=lambda u, f: ready[1].set(),
                             on_message_instant_receive=echo, **opts) as bob:
            alice.login("bench", "py-alice")
            bob.login("bench", "py-bob")
            wait(ready[0], "login")
            wait(ready[1], "login")
            samples = []
            for i in range(n):
                back.clear()
                t0 = time.perf_counter()
                alice.message_instant("py-bob", 0, "ping", b"r%d" % i)
                wait(back, f"echo {i}")
                samples.append(time.perf_counter() - t0)
    samples.sort()
    print(f"python round trip (threads): {n} instant messages there and back, "
          f"median {samples[n // 2] * 1e6:.0f} us, p99 {samples[n * 99 // 100] * 1e6:.0f} us")


def bench_round_trip_aio(opts: dict, n: int) -> None:
    async def main() -> None:
        async with aio.Client(**opts) as alice, aio.Client(**opts) as bob:
            await alice.login("bench", "py-alice2")
            await bob.login("bench", "py-bob2")
            samples = []
            for _ in range(n):
                t0 = time.perf_counter()
                await alice.send_instant("py-bob2", 0, "ping")
                m = await bob.next_message()
                await bob.send_instant(m.account, m.uid, m.text)
                await alice.next_message()
                samples.append(time.perf_counter() - t0)
            samples.sort()
            print(f"python round trip (asyncio): {n} instant messages there and back, each "
                  f"send awaited to on_message_sent, median {samples[n // 2] * 1e6:.0f} us, "
                  f"p99 {samples[n * 99 // 100] * 1e6:.0f} us")
    asyncio.run(asyncio.wait_for(main(), 120))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sends", type=int, default=20000)
    p.add_argument("--trips", type=int, default=1000)
    a = p.parse_args()
    proc, opts = start_server()
    try:
        bench_sends(opts, a.sends)
        bench_round_trip_threads(opts, a.trips)
        bench_round_trip_aio(opts, a.trips)
    finally:
        proc.terminate()
        proc.wait(5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
