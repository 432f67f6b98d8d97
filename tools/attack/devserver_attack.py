#!/usr/bin/env python3
"""Hostile and slow clients against zelto-devserver, on ephemeral loopback ports.

  devserver_attack.py DEVSERVER slow-receiver [--seconds 40] [--rate 2000]
      One sender at --rate msg/s alternating between two receivers, one of
      which stops reading. The sender's pings must all be answered in time
      (no ping time-out) and the healthy receiver must see no long gap.
  devserver_attack.py DEVSERVER attacks [--short]
      The memory attacks (connections holding partly sent 1 MiB frames, an
      account client pipelining lookups without reading, lookups of huge
      names), a login flood beside 2,000 idle connections, and the web view's
      slowloris and idle event streams, while a
      healthy pair of clients keeps making round trips. The server's memory
      must stay within a bound and come back down after, and the round
      trips must stay fast.

Exit status 0 when every check held, 1 otherwise; every figure is printed.
Loopback only; every wait is bounded.
"""
import argparse
import os
import re
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

PLUS = 0x000C0004
LOGIN = 0x00670004
LOGIN_RES = 0x00680004
P2P = 0x00C90001


def s16(b):
    return struct.pack('<H', len(b)) + b


def frame(uri, body, res=200):
    return struct.pack('<IIH', 10 + len(body), uri, res) + body


def login_frame(account, uid):
    body = struct.pack('<II', 0, 0) + s16(account.encode()) + s16(b'tk') + s16(b'dev')
    body += struct.pack('<III', uid, 0, 0)
    return frame(LOGIN, body)


def ping_frame(uid, stamps):
    return frame(PLUS, struct.pack('<II', uid, stamps))


def p2p_frame(from_uid, from_account, to_uid, seq, payload):
    body = s16(b'demo') + struct.pack('<I', from_uid) + s16(from_account.encode())
    body += struct.pack('<I', to_uid) + s16(b'') + struct.pack('<I', seq) + s16(b'')
    body += struct.pack('<H', len(payload) & 0xFFFF) + s16(payload)
    return frame(P2P, body)


def p2p_payload(fr):
    """The payload of a PP2PMessage2 frame."""
    off = 10
    def skip_s():
        nonlocal off
        n = struct.unpack_from('<H', fr, off)[0]
        off += 2 + n
    skip_s(); off += 4; skip_s(); off += 4; skip_s(); off += 4; skip_s(); off += 2
    n = struct.unpack_from('<H', fr, off)[0]
    return fr[off + 2:off + 2 + n]


class Server:
    """zelto-devserver as a child; its lines are drained by a thread."""

    def __init__(self, path, extra=()):
        args = [path, '--link', '127.0.0.1:0', '--account', '127.0.0.1:0',
                '--report', '127.0.0.1:0'] + list(extra)
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.count = 0
        self.ready = threading.Event()
        self.lock = threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()
        if not self.ready.wait(10):
            raise RuntimeError('devserver did not start: %r' % self.lines)
        first = '\n'.join(self.lines)
        self.link = int(re.search(r'link server 127\.0\.0\.1:(\d+)', first).group(1))
        self.account = int(re.search(r'account service 127\.0\.0\.1:(\d+)', first).group(1))
        self.http = None
        if '--http' in extra:
            deadline = time.time() + 10
            while time.time() < deadline and self.http is None:
                with self.lock:
                    for l in self.lines:
                        m = re.search(r'web view: http://127\.0\.0\.1:(\d+)/', l)
                        if m:
                            self.http = int(m.group(1))
                time.sleep(0.02)

    def _drain(self):
        for raw in self.p.stdout:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            with self.lock:
                self.count += 1
                if len(self.lines) < 200 or 'slow consumer' in line or 'refused' in line:
                    self.lines.append(line)
            if 'ready' in line:
                self.ready.set()

    def rss_mb(self):
        try:
            with open('/proc/%d/status' % self.p.pid) as f:
                for l in f:
                    if l.startswith('VmRSS:'):
                        return int(l.split()[1]) / 1024.0
        except OSError:
            pass
        return -1.0

    def grep(self, needle):
        with self.lock:
            return [l for l in self.lines if needle in l]

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()


class Client:
    """A non-blocking link client that cuts frames; the caller polls it."""

    def __init__(self, port, account, uid, rcvbuf=None, src='127.0.0.1'):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.bind((src, 0))
        self.s.connect(('127.0.0.1', port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s.setblocking(False)
        self.inbuf = b''
        self.out = b''
        self.closed = False
        self.account, self.uid = account, uid
        if account is not None:
            self.send(login_frame(account, uid))

    def send(self, b):
        self.out += b
        self.flush()

    def flush(self):
        while self.out and not self.closed:
            try:
                n = self.s.send(self.out)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                return
            self.out = self.out[n:]

    def frames(self):
        """Reads what is there; returns the complete frames."""
        out = []
        while True:
            try:
                b = self.s.recv(1 << 20)
            except BlockingIOError:
                break
            except OSError:
                self.closed = True
                break
            if not b:
                self.closed = True
                break
            self.inbuf += b
        while len(self.inbuf) >= 10:
            n = struct.unpack_from('<I', self.inbuf)[0]
            if len(self.inbuf) < n:
                break
            out.append(self.inbuf[:n])
            self.inbuf = self.inbuf[n:]
        return out

    def close(self):
        self.s.close()


def wait_logged_in(clients, timeout=5.0):
    want = {id(c) for c in clients}
    deadline = time.time() + timeout
    while want and time.time() < deadline:
        for c in clients:
            for f in c.frames():
                if struct.unpack_from('<I', f, 4)[0] == LOGIN_RES:
                    want.discard(id(c))
        time.sleep(0.002)
    return not want


def pct(values, p):
    if not values:
        return float('nan')
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100.0))]


# ---- slow receiver -----------------------------------------------------------

def slow_receiver(args):
    extra = []
    if args.slow_consumer_bytes:
        extra += ['--slow-consumer-bytes', str(args.slow_consumer_bytes)]
    srv = Server(args.devserver, extra)
    ok = True
    try:
        snd = Client(srv.link, 'sender', 101)
        stopped = Client(srv.link, 'stopped', 102, rcvbuf=4096)
        healthy = Client(srv.link, 'healthy', 103)
        if not wait_logged_in([snd, healthy]):
            print('FAIL: logins not answered')
            return 1
        time.sleep(0.1)
        start = time.time()
        interval = 1.0 / args.rate
        seq = 0
        pings = {}        # stamps -> sent at
        ping_delays = []
        next_ping = start
        last_healthy = None
        gaps = []
        got_healthy = 0
        sent_healthy = 0
        payload_pad = b'x' * max(0, args.size - 12)
        while time.time() - start < args.seconds:
            now = time.time()
            due = int((now - start) / interval)
            while seq < due:
                to = 102 if seq % 2 == 0 else 103
                sent_healthy += to == 103
                snd.send(p2p_frame(101, 'sender', to, seq,
                                   struct.pack('<dI', time.time(), seq) + payload_pad))
                seq += 1
            if now >= next_ping:
                stamp = int((now - start) * 1000)
                pings[stamp] = now
                snd.send(ping_frame(101, stamp))
                next_ping += 1.0
            snd.flush()
            for f in snd.frames():
                if struct.unpack_from('<I', f, 4)[0] == PLUS:
                    st = struct.unpack_from('<I', f, 14)[0]
                    if st in pings:
                        ping_delays.append(time.time() - pings.pop(st))
            for f in healthy.frames():
                if struct.unpack_from('<I', f, 4)[0] == P2P:
                    got_healthy += 1
                    t = time.time()
                    if last_healthy is not None:
                        gaps.append(t - last_healthy)
                    last_healthy = t
            time.sleep(0.0005)
        # Late answers still count, up to the library's ping time-out.
        deadline = time.time() + 2
        while time.time() < deadline and (pings or got_healthy < sent_healthy):
            for f in snd.frames():
                if struct.unpack_from('<I', f, 4)[0] == PLUS:
                    st = struct.unpack_from('<I', f, 14)[0]
                    if st in pings:
                        ping_delays.append(time.time() - pings.pop(st))
            for f in healthy.frames():
                if struct.unpack_from('<I', f, 4)[0] == P2P:
                    got_healthy += 1
            time.sleep(0.002)
        late = sum(1 for d in ping_delays if d > 10.0) + len(pings)
        max_gap_ms = max(gaps) * 1000 if gaps else float('inf')
        slow = srv.grep('slow consumer')
        print('slow receiver: %d s at %d msg/s, %d sent (%d to the healthy receiver)'
              % (args.seconds, args.rate, seq, sent_healthy))
        print('  healthy receiver got %d, longest gap %.1f ms' % (got_healthy, max_gap_ms))
        print('  sender pings: %d answered, longest %.1f ms, %d timed out'
              % (len(ping_delays), max(ping_delays or [0]) * 1000, late))
        print('  sender link open: %s; slow consumer lines: %d' % (not snd.closed, len(slow)))
        for l in slow[:3]:
            print('   ', l)
        if snd.closed or late or got_healthy < sent_healthy:
            print('FAIL: the sender was harmed or the healthy receiver lost messages')
            ok = False
        if max_gap_ms > args.max_gap_ms:
            print('FAIL: healthy receiver gap %.1f ms over %d ms' % (max_gap_ms, args.max_gap_ms))
            ok = False
        if not slow:
            print('FAIL: the stopped receiver was not closed as a slow consumer')
            ok = False
    finally:
        srv.stop()
    return 0 if ok else 1


# ---- memory attacks and slowloris ---------------------------------------------

class RoundTrips:
    """Two healthy clients: a message from one to the other and back."""

    def __init__(self, port):
        self.a = Client(port, 'rt-a', 201)
        self.b = Client(port, 'rt-b', 202)
        wait_logged_in([self.a, self.b])
        self.samples = []
        self.failed = 0

    def one(self, timeout=2.0):
        t0 = time.time()
        self.a.send(p2p_frame(201, 'rt-a', 202, 0, struct.pack('<d', t0)))
        deadline = t0 + timeout
        stage = 0
        while time.time() < deadline:
            if stage == 0:
                for f in self.b.frames():
                    if struct.unpack_from('<I', f, 4)[0] == P2P:
                        self.b.send(p2p_frame(202, 'rt-b', 201, 0, p2p_payload(f)))
                        stage = 1
            else:
                for f in self.a.frames():
                    if struct.unpack_from('<I', f, 4)[0] == P2P:
                        self.samples.append((time.time() - t0) * 1000)
                        return
            time.sleep(0.0002)
        self.failed += 1

    def run_for(self, seconds, every=0.005):
        end = time.time() + seconds
        while time.time() < end:
            self.one()
            time.sleep(every)


def connect_many(port, n, src='127.0.0.1'):
    out = []
    for _ in range(n):
        s = socket.socket()
        s.bind((src, 0))
        try:
            s.connect(('127.0.0.1', port))
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        out.append(s)
    return out


def send_some(socks, data):
    """Sends data on each socket as far as it goes without blocking."""
    for s in socks:
        try:
            s.send(data)
        except OSError:
            pass


def attacks(args):
    short = args.short
    srv = Server(args.devserver, ['--http', '127.0.0.1:0'])
    ok = True
    socks = []
    try:
        rt = RoundTrips(srv.link)
        rt.run_for(0.5)
        base = srv.rss_mb()
        peak = base
        rt.samples.clear()

        def sample():
            nonlocal peak
            peak = max(peak, srv.rss_mb())

        # 1. Connections that each hold a 1 MiB frame less one byte.
        n = 500 if short else 2000
        socks = connect_many(srv.link, n)
        big = struct.pack('<IIH', 1 << 20, P2P, 200) + b'\0' * ((1 << 20) - 11)
        chunk = 64 << 10
        for off in range(0, len(big), chunk):
            send_some(socks, big[off:off + chunk])
            rt.one()
            sample()
        rt.run_for(0.5)
        sample()
        for s in socks:
            s.close()
        socks = []
        # 2. An account client that pipelines lookups and never reads.
        acc = socket.create_connection(('127.0.0.1', srv.account))
        acc.setblocking(False)
        body = b'{"vkey":"demo","account":"pipeliner"}'
        req = (b'POST /mock/authenticate HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n'
               % len(body)) + body
        end = time.time() + (2 if short else 30)
        while time.time() < end:
            send_some([acc], req * 64)
            rt.one()
            sample()
        acc.close()
        # 3. Lookups of distinct 60 KiB names.
        names = 500 if short else 5000
        for i in range(names):
            acct = ('n%d-' % i) + 'z' * (60 << 10)
            b = ('{"vkey":"demo","account":"%s"}' % acct).encode()
            c = socket.create_connection(('127.0.0.1', srv.account))
            c.sendall(b'POST /mock/authenticate HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n'
                      % len(b) + b)
            c.settimeout(2)
            try:
                c.recv(4096)
            except OSError:
                pass
            c.close()
            if i % 50 == 0:
                rt.one()
                sample()
        # 4. A login flood beside 2,000 idle connections: new connections
        # that each send as many logins as they may, one after another.
        idle = connect_many(srv.link, 2000)
        end = time.time() + (2 if short else 15)
        flood = b''.join(login_frame('flood%d' % i, 0) for i in range(2000))
        floods = 0
        while time.time() < end:
            f = connect_many(srv.link, 1)
            send_some(f, flood)
            floods += 1
            for s in f:
                s.close()
            rt.one()
            sample()
        for s in idle:
            s.close()
        # 5. Slowloris on the web view from another address, and idle streams.
        web_ok = web_all = 0
        if srv.http:
            loris = connect_many(srv.http, 70, src='127.0.0.5')
            streams = connect_many(srv.http, 64, src='127.0.0.6')
            send_some(streams, b'GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            end = time.time() + (3 if short else 35)
            while time.time() < end:
                send_some(loris, b'X')
                for _ in range(5):
                    web_all += 1
                    try:
                        c = socket.create_connection(('127.0.0.1', srv.http), timeout=2)
                        c.sendall(b'GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
                        got = c.recv(64)
                        web_ok += got.startswith(b'HTTP/1.1 200')
                        c.close()
                    except OSError:
                        pass
                    rt.one()
                sample()
                time.sleep(0.1)
            for s in loris + streams:
                s.close()
        rt.run_for(1.0)
        time.sleep(1.5)  # the server's sweep returns freed memory
        after = srv.rss_mb()
        p50, p99 = pct(rt.samples, 50), pct(rt.samples, 99)
        print('attacks (%s form): server RSS %.1f MB before, %.1f MB peak, %.1f MB after'
              % ('short' if short else 'full', base, peak, after))
        print('  healthy round trips: %d, p50 %.2f ms, p99 %.2f ms, %d failed'
              % (len(rt.samples), p50, p99, rt.failed))
        print('  web view under slowloris and idle streams: %d of %d requests answered 200'
              % (web_ok, web_all))
        print('  login flood: %d connections of 2,000 logins beside 2,000 idle ones' % floods)
        refused = srv.grep('refused') + srv.grep('closed   account')
        print('  refusal lines: %d' % len(refused))
        if peak > args.max_rss_mb:
            print('FAIL: peak RSS %.1f MB over %d MB' % (peak, args.max_rss_mb))
            ok = False
        if after > base + args.max_rss_after_mb:
            print('FAIL: RSS after the attack %.1f MB, more than %d MB over the start'
                  % (after, args.max_rss_after_mb))
            ok = False
        if rt.failed or p99 > args.max_p99_ms:
            print('FAIL: round trips p99 %.2f ms (bound %.1f ms), %d failed'
                  % (p99, args.max_p99_ms, rt.failed))
            ok = False
        if web_all and web_ok < web_all * 0.95:
            print('FAIL: the web view answered only %d of %d' % (web_ok, web_all))
            ok = False
    finally:
        for s in socks:
            s.close()
        srv.stop()
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('devserver')
    sub = ap.add_subparsers(dest='what', required=True)
    sr = sub.add_parser('slow-receiver')
    sr.add_argument('--seconds', type=float, default=40)
    sr.add_argument('--rate', type=int, default=2000)
    sr.add_argument('--size', type=int, default=200)
    sr.add_argument('--slow-consumer-bytes', type=int, default=0)
    sr.add_argument('--max-gap-ms', type=int, default=100)
    at = sub.add_parser('attacks')
    at.add_argument('--short', action='store_true')
    at.add_argument('--max-rss-mb', type=int, default=300)
    at.add_argument('--max-rss-after-mb', type=int, default=48)
    at.add_argument('--max-p99-ms', type=float, default=10.0)
    args = ap.parse_args()
    return slow_receiver(args) if args.what == 'slow-receiver' else attacks(args)


if __name__ == '__main__':
    sys.exit(main())
