"""Churn: clients created and stopped a thousand times leave no threads,
descriptors or memory behind; the ctypes structures match the C header."""
from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import threading
from typing import Any

import pytest

import zeltosdk
from zeltosdk import Code, _lib


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


def task_count() -> int:
    return len(os.listdir("/proc/self/task"))


def test_a_thousand_create_stop_cycles_are_flat(server: Any) -> None:
    # Every 25th cycle logs in and sends (a login costs a round trip to the
    # server; all thousand would make this the slowest test by far).
    got: "list[int]" = []

    def cycle(i: int) -> None:
        done, logged_in = threading.Event(), threading.Event()
        c = zeltosdk.Client(on_message_sent=lambda _id: done.set(),
                            on_login_success=lambda uid, fd: logged_in.set(),
                            **server.options())
        if i % 25 == 0:
            assert c.login("py", f"churn{i % 4}") == Code.OK
            assert logged_in.wait(5)
            assert c.message_app("x", "m1") == Code.OK
            got.append(done.wait(5))
        assert c.stop(3000) == Code.OK
        c.close()

    for i in range(100):  # warm-up: allocator pools, the library's first use
        cycle(i)
    fds, rss, tasks = open_fds(), rss_kib(), task_count()
    for i in range(1000):
        cycle(i)
    assert open_fds() == fds
    assert task_count() == tasks
    assert rss_kib() - rss < 8 * 1024, "memory grew by more than 8 MiB over 1000 cycles"
    assert all(got) and len(got) == 44


def test_structures_match_the_header(tmp_path: Any) -> None:
    cc = shutil.which("cc")
    include = os.environ.get("ZELTO_INCLUDE_DIRS")
    if not cc or not include:
        pytest.skip("needs cc and ZELTO_INCLUDE_DIRS")
    lines = []
    for struct, cname in ((_lib.Options, "zeltosdk_options"),
                          (_lib.Callbacks, "zeltosdk_callbacks"), (_lib.Stats, "zeltosdk_stats")):
        lines.append(f'printf("{cname} %zu\\n", sizeof({cname}));')
        for field, _ in struct._fields_:
            lines.append(f'printf("{cname}.{field} %zu\\n", offsetof({cname}, {field}));')
    src = tmp_path / "layout.c"
    src.write_text("#include <stdio.h>\n#include <stddef.h>\n#include <zeltosdk/zeltosdk_c.h>\n"
                   "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n")
    exe = tmp_path / "layout"
    flags = [f"-I{d}" for d in include.split(os.pathsep) if d]
    subprocess.run([cc, "-std=c99", *flags, str(src), "-o", str(exe)], check=True)
    c_side = dict(line.rsplit(" ", 1) for line in
                  subprocess.run([str(exe)], check=True, capture_output=True,
                                 text=True).stdout.splitlines())
    py_side = {}
    for struct, cname in ((_lib.Options, "zeltosdk_options"),
                          (_lib.Callbacks, "zeltosdk_callbacks"), (_lib.Stats, "zeltosdk_stats")):
        py_side[cname] = str(ctypes.sizeof(struct))
        for field, _ in struct._fields_:
            py_side[f"{cname}.{field}"] = str(getattr(struct, field).offset)
    assert py_side == c_side
    # The C header's fields and no others: a slot added there must be added here.
    header = open(os.path.join(include.split(os.pathsep)[0], "zeltosdk", "zeltosdk_c.h")).read()
    assert header.count("(*on_") == len(_lib.CALLBACK_SLOTS)


def test_options_default_from_the_library() -> None:
    o = _lib.Options()
    _lib.load().zeltosdk_options_init(ctypes.byref(o), ctypes.sizeof(o))
    assert o.size == ctypes.sizeof(o) and o.loop_mode == 0 and o.link_host is None
    assert o.login_timeout_ms > 0 and o.link_tls_verify_name == 1
