"""Fixtures: the development server on ephemeral loopback ports, clients on it
with short time constants. ZELTO_DEVSERVER names the server's binary,
ZELTOSDK_LIBRARY the library under test."""
from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
import time
from typing import Any, Dict, Iterator

import pytest

# The package of this tree, not an installed one.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))

FAST = dict(login_timeout_ms=2000, account_check_ms=3000, account_lookup_timeout_ms=1000,
            account_retry_delay_ms=30, ping_interval_ms=300, ping_ack_timeout_ms=300,
            query_timeout_ms=500, join_timeout_ms=1000, invite_timeout_ms=1000,
            invite_phone_timeout_ms=1500, invite_dup_window_ms=300, connect_timeout_ms=1000,
            resolve_timeout_ms=1000, connect_pacing_ms=30, report_startup_ms=10,
            report_flush_delay_ms=20, report_resend_ms=200, report_socket_retry_ms=50,
            report_resolve_timeout_ms=1000, reconnect_wait_first_ms=20,
            reconnect_wait_max_ms=200, log_level=0)


class DevServer:
    def __init__(self) -> None:
        path = os.environ.get("ZELTO_DEVSERVER")
        if not path:
            pytest.skip("ZELTO_DEVSERVER is not set")
        self.proc = subprocess.Popen(
            [path, "--link", "127.0.0.1:0", "--account", "127.0.0.1:0", "--report",
             "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._out: list = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        assert self.wait_for("zelto-devserver ready", 10), self.output()
        text = self.output()
        self.ports = {}
        for key, what in (("link", "link server"), ("account", "account service"),
                          ("report", "report server")):
            m = re.search(what + r" 127\.0\.0\.1:([0-9]+)", text)
            assert m, text
            self.ports[key] = int(m.group(1))

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in iter(self.proc.stdout.readline, b""):
            with self._cv:
                self._out.append(line.decode("utf-8", "replace"))
                del self._out[:-2000]
                self._cv.notify_all()

    def output(self) -> str:
        with self._cv:
            return "".join(self._out)

    def wait_for(self, needle: str, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self._cv:
            while needle not in "".join(self._out):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return needle in "".join(self._out)
                self._cv.wait(min(left, 0.1))
            return True

    def options(self, **extra: Any) -> Dict[str, Any]:
        o: Dict[str, Any] = dict(
            link_host="127.0.0.1", link_addresses=["127.0.0.1"] * 4,
            link_port=self.ports["link"], link_alt_ports=[self.ports["link"]] * 2,
            account_host="127.0.0.1", account_port=self.ports["account"],
            report_host="127.0.0.1", report_port=self.ports["report"], **FAST)
        o.update(extra)
        return o

    def env(self) -> Dict[str, str]:
        return {f"ZELTO_{k.upper()}": f"127.0.0.1:{v}" for k, v in self.ports.items()}

    def close(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self._reader.join(5)


@pytest.fixture(scope="session")
def server() -> Iterator[DevServer]:
    s = DevServer()
    yield s
    s.close()
