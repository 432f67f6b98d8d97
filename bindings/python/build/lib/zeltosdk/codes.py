"""The codes of calls and callbacks, with the library's texts."""
from __future__ import annotations

import enum

from . import _lib


class Code(enum.IntEnum):
    OK = 0
    LOGOUT_RELOGIN_REFUSED = 100
    LOGOUT_BY_USER = 101
    LOGOUT_LINK_LOST = 102
    LOGOUT_KICKED = 103
    LOGOUT_SHORT_FRAME = 104
    LOGOUT_RELOGIN_REFUSED_202 = 105
    LOGOUT_RELOGIN_REFUSED_250 = 106
    LOGOUT_RELOGIN_REFUSED_203 = 107
    LOGIN_NO_ANSWER = 201
    LOGIN_REFUSED = 202
    LOGIN_CANCELLED = 203
    LOGIN_REFUSED_202 = 204
    LOGIN_REFUSED_250 = 205
    LOGIN_REFUSED_203 = 206
    LOGIN_TLS_HANDSHAKE = 210
    LOGIN_TLS_UNTRUSTED = 211
    LOGIN_TLS_NAME_MISMATCH = 212
    LOGIN_TLS_EXPIRED = 213
    CHANNEL_JOIN_REFUSED = 300
    CHANNEL_JOIN_TIMED_OUT = 301
    QUERY_REPLACED = 500
    QUERY_TIMED_OUT = 501
    LEAVE_REMOVED = 600
    LEAVE_BY_USER = 602
    LEAVE_LOGGED_OUT = 603
    LEAVE_SESSION_ENDED = 604
    INVITE_FAILED = 700
    INVITE_TIMED_OUT = 704
    ERR_TOO_MANY_QUEUED = 900
    NO_SESSION = 901
    ERR_SEND_BOUND = 902
    ERR_TOO_LONG = 903
    ERR_NO_CLIENT = 904
    ERR_INVALID = 905
    ERR_TIMEOUT = 906
    STOP_PENDING = 907
    ERR_SETUP = 908
    SEND_NO_LINK = 910
    SEND_SESSION_ENDED = 911
    SEND_STOPPED = 912

    @property
    def text(self) -> str:
        return strerror(self.value)


def strerror(code: int) -> str:
    """The library's short English text for a code ("unknown code" for others)."""
    raw = _lib.load().zeltosdk_strerror(int(code) & 0xFFFFFFFF)
    return raw.decode("utf-8", "replace") if raw else "unknown code"


def as_code(value: int) -> int:
    """value as a Code when it is one, else the plain int."""
    try:
        return Code(value)
    except ValueError:
        return value


class State(enum.IntEnum):
    CLOSED = 0
    CLOSING = 1
    CHECKING = 2
    CONNECTING = 3
    CONNECTED = 4
    LOGGED_IN = 5
    STOPPED = 6


class Kind(enum.IntEnum):
    APP = 0
    INSTANT = 1
    CHANNEL = 2
    PUSH = 3
    CHAT = 4
    DTMF = 5


class ZeltoError(Exception):
    """A call or an outcome that carries a code of the library."""

    def __init__(self, code: int, what: str = "") -> None:
        self.code = as_code(code)
        msg = f"{strerror(code)} (code {int(code)})"
        super().__init__(f"{what}: {msg}" if what else msg)
