"""zeltosdk for Python: the library's C interface through ctypes.

zeltosdk.Client runs callbacks on the library's thread; zeltosdk.aio.Client
brings them to an asyncio loop. The library is found through
ZELTOSDK_LIBRARY, then next to the package, then the system's paths."""
from __future__ import annotations

import os
from typing import Any, Dict

from . import _lib
from ._version import __version__
from .client import Client, Event, QueueEvents, Stats, Text, encode
from .codes import Code, Kind, State, ZeltoError, strerror

__all__ = ["__version__", "Client", "Code", "Event", "Kind", "QueueEvents", "State", "Stats", "Text",
           "ZeltoError", "encode", "endpoints_from_env", "library_path", "strerror", "version"]


def version() -> str:
    """The library's version, "major.minor.patch.tweak"."""
    return _lib.load().zeltosdk_version().decode("ascii")


def library_path() -> str:
    """The library that was loaded."""
    _lib.load()
    assert _lib.path is not None
    return _lib.path


def endpoints_from_env() -> Dict[str, Any]:
    """Options for a development server named by ZELTO_LINK, ZELTO_ACCOUNT and
    ZELTO_REPORT (HOST:PORT each, as the C examples read them); those unset
    keep the built-in endpoints."""
    opts: Dict[str, Any] = {}
    for what in ("link", "account", "report"):
        value = os.environ.get(f"ZELTO_{what.upper()}")
        if not value:
            continue
        host, _, port = value.rpartition(":")
        opts[f"{what}_host"], opts[f"{what}_port"] = host.strip("[]"), int(port)
        if what == "link":
            opts["link_addresses"] = [host.strip("[]")]
            opts["link_alt_ports"] = [int(port)] * 2
    return opts
