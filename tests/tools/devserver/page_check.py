#!/usr/bin/env python3
"""Drives headless Chromium through its DevTools protocol to watch the
development server's web page while a test makes clients act.

usage: page_check.py CHROMIUM URL SCREENSHOT.png EXPECT.json

Prints "READY" once the page is live (its event stream open) and shows none
of the expected items yet; then waits, each within a bounded time, until the
DOM shows every expected item, saves a screenshot and exits 0. Exit 1 with a
reason on the first item that does not appear in time.
EXPECT.json: {"timeout_s": N, "initial": [item, ...], "items": [item, ...],
              "widths": [W, ...]}, item: {"what": text, "js": expression}
"initial" items must show once the page is live (before READY). For each of
"widths" the page is laid out at W px wide, checked (nothing wider than the
viewport, no two cards overlapping) and saved as SCREENSHOT-W.png; a layout
fault fails the run naming the elements.
"""
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time


class DevTools:
    """A minimal WebSocket client (RFC 6455) for one DevTools connection."""

    def __init__(self, ws_url, timeout):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", ws_url)
        host, port, path = m.group(1), int(m.group(2)), m.group(3)
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("DevTools closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("DevTools refused the WebSocket: " + head[:200].decode(errors="replace"))
        self.buf = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise RuntimeError("DevTools connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send_text(self, text):
        data = text.encode()
        head = bytes([0x81])
        n = len(data)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _recv_message(self):
        parts = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            payload = self._read(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            op = b0 & 0x0F
            if op == 0x8:
                raise RuntimeError("DevTools closed the WebSocket")
            if op in (0x9, 0xA):
                continue  # pings need no answer here
            parts += payload
            if b0 & 0x80:
                return json.loads(parts.decode())

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self._send_text(json.dumps(msg))
        while True:
            reply = self._recv_message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})


def start_chromium(chromium, profile, timeout):
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--no-default-browser-check", "--mute-audio",
            f"--user-data-dir={profile}", "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0", "--window-size=1400,1100", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
    log_path = os.path.join(profile, "chromium.log")
    log = open(log_path, "w")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    deadline = time.time() + timeout
    text = ""
    while time.time() < deadline and proc.poll() is None:
        text = open(log_path, errors="replace").read()
        m = re.search(r"DevTools listening on (ws://\S+)", text)
        if m:
            return proc, m.group(1)
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("Chromium did not open its DevTools port:\n" + text[-3000:])


# Layout faults at the current width, as texts: the page scrolling sideways,
# visible elements reaching past the right edge (unless inside a box that
# scrolls or clips them), and cards that overlap.
LAYOUT_FAULTS_JS = r"""
(() => {
  const faults = [];
  const vw = document.documentElement.clientWidth;
  const sw = document.documentElement.scrollWidth;
  if (sw > vw + 1) faults.push('the page scrolls sideways: ' + sw + ' px wide in ' + vw);
  const clipped = (e) => {
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      const o = getComputedStyle(p).overflowX;
      if (o !== 'visible') return true;
    }
    return false;
  };
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  for (const e of document.body.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === 'hidden') continue;
    if ((r.right > vw + 1 || r.left < -1) && !clipped(e))
      faults.push(name(e) + ' reaches ' + Math.round(r.left) + '..' + Math.round(r.right) + ' px in ' + vw);
    if (faults.length > 20) break;
  }
  const cards = [...document.querySelectorAll('.box')].map((e) => [e, e.getBoundingClientRect()]);
  for (let i = 0; i < cards.length; ++i)
    for (let j = i + 1; j < cards.length; ++j) {
      const a = cards[i][1], b = cards[j][1];
      if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1)
        faults.push(name(cards[i][0]) + ' overlaps ' + name(cards[j][0]));
    }
  return faults;
})()
"""


def main():
    chromium, url, shot, expect_path = sys.argv[1:5]
    expect = json.load(open(expect_path))
    timeout = float(expect.get("timeout_s", 20))
    profile = tempfile.mkdtemp(prefix="zelto-chromium-")
    proc = None
    try:
        proc, ws = start_chromium(chromium, profile, timeout)
        dt = DevTools(ws, timeout)
        target = dt.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = dt.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        dt.call("Emulation.setDeviceMetricsOverride",
                {"width": 1400, "height": 1100, "deviceScaleFactor": 1, "mobile": False}, session)
        dt.call("Page.navigate", {"url": url}, session)

        def value(expr):
            r = dt.call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
            if "exceptionDetails" in r:
                return None
            return r.get("result", {}).get("value")

        def wait_for(expr, what):
            deadline = time.time() + timeout
            while time.time() < deadline:
                if value(expr):
                    return
                time.sleep(0.05)
            body = value("document.body ? document.body.innerText : ''") or ""
            raise RuntimeError(f"the page never showed {what}; it shows:\n{body[:3000]}")

        wait_for("document.getElementById('live') && "
                 "document.getElementById('live').dataset.state === 'open'", "its live stream open")
        for item in expect.get("initial", []):
            wait_for(item["js"], item["what"])
            print("SHOWN " + item["what"], flush=True)
        for item in expect["items"]:
            if value(item["js"]):
                raise RuntimeError(f"the page showed {item['what']} before it happened")
        print("READY", flush=True)
        for item in expect["items"]:
            wait_for(item["js"], item["what"])
            print("SHOWN " + item["what"], flush=True)
        time.sleep(0.8)  # let the plots and the highlight settle for the picture

        def screenshot(width, path):
            # Laid out at this width first; then as tall as the page for the picture.
            dt.call("Emulation.setDeviceMetricsOverride",
                    {"width": width, "height": 1100, "deviceScaleFactor": 1,
                     "mobile": width < 600}, session)
            time.sleep(0.6)  # the plots follow the resize
            faults = value(LAYOUT_FAULTS_JS)
            height = value("Math.ceil(document.documentElement.scrollHeight)") or 1100
            dt.call("Emulation.setDeviceMetricsOverride",
                    {"width": width, "height": min(int(height), 6000), "deviceScaleFactor": 1,
                     "mobile": width < 600}, session)
            time.sleep(0.3)
            png = base64.b64decode(dt.call("Page.captureScreenshot", {"format": "png"}, session)["data"])
            with open(path, "wb") as f:
                f.write(png)
            print(f"SCREENSHOT {path} {len(png)} bytes", flush=True)
            return faults

        layout_faults = []
        for width in expect.get("widths", []):
            faults = screenshot(width, re.sub(r"\.png$", "", shot) + f"-{width}.png")
            if faults is None:
                raise RuntimeError(f"the layout check did not run at {width} px")
            layout_faults += [f"at {width} px: {f}" for f in faults]
        screenshot(1400, shot)
        if layout_faults:
            raise RuntimeError("layout faults:\n  " + "\n  ".join(layout_faults))
        return 0
    except Exception as e:  # the test prints why
        print(f"FAILED {e}", flush=True)
        return 1
    finally:
        if proc:
            proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
