"""A client of the C interface, with callbacks as methods or handlers."""
from __future__ import annotations

import ctypes
import dataclasses
import logging
import queue
import threading
import weakref
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

from . import _lib
from .codes import Code, Kind, State, as_code

log = logging.getLogger("zeltosdk")
lib_log = logging.getLogger("zeltosdk.lib")

Text = Union[str, bytes, bytearray, memoryview]
Handler = Callable[..., Any]

EVENTS = tuple(name for name, _ in _lib.CALLBACK_SLOTS)

# Callback trampolines of clients closed from inside one of their own
# callbacks: the one running must outlive its return to the library.
_retired: List[Any] = []
_retired_lock = threading.Lock()


def encode(value: Text, what: str) -> bytes:
    """A text argument as the bytes that go out: str as UTF-8 (lone
    surrogates from a surrogateescape decoding give their bytes back), bytes
    as they are. NUL is an ordinary byte: the library takes lengths."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _uint(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"{what} must fit in 32 bits unsigned: {value}")
    return value


class Event(NamedTuple):
    """One callback, as queued by QueueEvents: name without "on_", arguments."""
    name: str
    args: Tuple[Any, ...]


@dataclasses.dataclass(frozen=True)
class Stats:
    """zeltosdk_stats; the per-kind fields are indexed by Kind."""
    state: State
    channels_joined: int
    msgs_out: Tuple[int, ...]
    bytes_out: Tuple[int, ...]
    msgs_in: Tuple[int, ...]
    bytes_in: Tuple[int, ...]
    frames_out: int
    frames_in: int
    logins: int
    reconnections: int
    login_failures: int
    ping_rtt_last_us: int
    ping_rtt_mean_us: int
    ping_rtt_max_us: int
    pings_answered: int
    send_bytes_held: int
    sends_refused_bound: int
    sends_refused_too_long: int
    sends_failed_no_link: int
    sends_failed_session_ended: int
    sends_failed_stopped: int
    sends_failed_too_long: int
    duplicates_dropped: int
    report_events_queued: int
    report_events_sent: int
    report_events_dropped: int

    @staticmethod
    def _from(raw: _lib.Stats) -> "Stats":
        values: Dict[str, Any] = {}
        for f in dataclasses.fields(Stats):
            v = getattr(raw, f.name)
            values[f.name] = tuple(v) if f.name.endswith(("_out", "_in")) and not isinstance(
                v, int) else v
        values["state"] = State(raw.state) if raw.state in State._value2member_map_ else raw.state
        return Stats(**values)

    def sent(self, kind: Kind) -> int:
        return self.msgs_out[kind]

    def received(self, kind: Kind) -> int:
        return self.msgs_in[kind]


def _options(kwargs: Dict[str, Any], keep: List[Any]) -> _lib.Options:
    lib = _lib.load()
    o = _lib.Options()
    lib.zeltosdk_options_init(ctypes.byref(o), ctypes.sizeof(o))
    names = {n for n, _ in _lib.Options._fields_} - {"size", "loop", "loop_mode", "log_fn",
                                                      "log_user", "reconnect_delay",
                                                      "reconnect_delay_user"}
    for key, value in kwargs.items():
        if key not in names:
            raise TypeError(f"unknown option {key!r}")
        if key == "link_addresses":
            vals = list(value)
            if len(vals) > 4:
                raise ValueError("link_addresses takes at most 4 addresses")
            arr = (ctypes.c_char_p * 4)(*[encode(a, key) for a in vals])
            keep.append(arr)
            o.link_addresses = arr
        elif key == "link_alt_ports":
            vals = list(value)
            if len(vals) > 2:
                raise ValueError("link_alt_ports takes at most 2 ports")
            o.link_alt_ports = (ctypes.c_uint16 * 2)(*vals)
        elif dict(_lib.Options._fields_)[key] is ctypes.c_char_p:
            if value is None:
                setattr(o, key, None)
            else:
                b = encode(value, key)
                if b"\0" in b:
                    raise ValueError(f"{key} must not contain NUL (the library reads it to a NUL)")
                keep.append(b)
                setattr(o, key, b)
        else:
            if isinstance(value, bool):
                value = int(value)
            if not isinstance(value, int):
                raise TypeError(f"option {key} must be an int, not {type(value).__name__}")
            setattr(o, key, value)
    return o


class Client:
    """One client of the library, on a thread of its own.

    Options are the fields of zeltosdk_options by name (link_host="127.0.0.1",
    link_port=9181, login_timeout_ms=400, ...); the rest keep the library's
    defaults. reconnect_delay= takes a callable (attempt, proposed_ms) -> ms.

    Callbacks: override on_<event> methods in a subclass, pass them as
    keyword handlers (on_login_success=lambda uid, fd: ...), or pass
    events=QueueEvents() (or any object with a put(Event) method) to get every
    event as an Event. They run on the library's loop thread, one at a time:
    keep them short, and hand work to other threads (QueueEvents does). An
    exception in one is logged to the "zeltosdk" logger and dropped.

    Texts received: str decoded from UTF-8 with surrogateescape (so
    text.encode("utf-8", "surrogateescape") gives the exact bytes), or bytes
    with raw=True. Texts sent: str (encoded back the same way) or bytes; NUL
    is allowed, since the library takes lengths. Anything else raises
    TypeError; a uid outside 32 bits raises ValueError.

    Operations return the library's result (Code.OK when accepted). After
    stop() they return Code.ERR_NO_CLIENT as the library does; after close()
    too, without reaching the library.

    Log lines go to on_log when overridden or given, else to the
    "zeltosdk.lib" logger (log_level= chooses how many)."""

    def __init__(self, *, events: Any = None, raw: bool = False, **kwargs: Any) -> None:
        self._handlers: Dict[str, Handler] = {}
        for key in list(kwargs):
            if key in EVENTS:
                self._handlers[key] = kwargs.pop(key)
        reconnect_delay = kwargs.pop("reconnect_delay", None)
        self._sink = events
        self._raw = raw
        self._keep: List[Any] = []
        self._ptr: Optional[int] = None
        self._closed = False
        # Calls in flight hold the pointer: close frees it once they are out.
        self._cv = threading.Condition()
        self._inflight = 0
        lib = _lib.load()
        self._lib = lib
        opts = _options(kwargs, self._keep)
        cbs = _lib.Callbacks()
        cbs.size = ctypes.sizeof(cbs)
        ref = weakref.ref(self)
        for name, _ in _lib.CALLBACK_SLOTS:
            thunk = _lib.CALLBACK_TYPES[name](_trampoline(ref, name, raw))
            self._keep.append(thunk)
            setattr(cbs, name, thunk)
        if reconnect_delay is not None:
            def delay(_user: Any, attempt: int, proposed: int) -> int:
                try:
                    return int(reconnect_delay(attempt, proposed)) & 0xFFFFFFFF
                except Exception:
                    log.exception("zeltosdk: reconnect_delay raised; using %d ms", proposed)
                    return proposed
            fn = _lib.RECONNECT_DELAY_FN(delay)
            self._keep.append(fn)
            opts.reconnect_delay = fn
        self._cbs = cbs
        ptr = lib.zeltosdk_client_new(ctypes.byref(opts), ctypes.byref(cbs), None)
        if not ptr:
            raise RuntimeError("zeltosdk_client_new failed (invalid options or set-up failed; "
                               "see the log)")
        self._ptr = ptr

    # ---- dispatch -------------------------------------------------------------
    def _dispatch(self, name: str, args: Tuple[Any, ...]) -> None:
        handler = self._handlers.get(name)
        if name == "on_log" and handler is None and type(self).on_log is Client.on_log:
            line = args[0]
            lib_log.info("%s", line if isinstance(line, str) else line.decode("utf-8", "replace"))
            return
        if handler is not None:
            handler(*args)
        else:
            getattr(self, name)(*args)
        if self._sink is not None and name != "on_log":
            self._sink.put(Event(name[3:], args))

    # ---- lifetime ---------------------------------------------------------------
    def stop(self, timeout_ms: int = 5000) -> int:
        """zeltosdk_client_stop: Code.OK, ERR_TIMEOUT (906) or, from inside one
        of this client's callbacks, STOP_PENDING (907). No callback runs after
        it returned."""
        t = _uint(timeout_ms, "timeout_ms")
        return self._call("zeltosdk_client_stop", t)

    def close(self, timeout_ms: int = 5000) -> int:
        """Stops (as stop) and frees the client; later calls do nothing and
        return Code.ERR_NO_CLIENT. Safe inside a callback and beside calls on
        other threads."""
        t = _uint(timeout_ms, "timeout_ms")
        with self._cv:
            p = self._ptr
            if p is None or self._closed:
                return Code.ERR_NO_CLIENT
            self._closed = True
        # Stopped first: calls still under way get ERR_NO_CLIENT from it.
        r = as_code(self._lib.zeltosdk_client_stop(p, t))
        with self._cv:
            self._ptr = None
            self._cv.wait_for(lambda: self._inflight == 0, timeout=5.0)
            leftover = self._inflight
        if leftover:
            # A call still inside the library after 5 s: leak the client
            # rather than free it under that call.
            log.error("zeltosdk: close: %d calls still running, client not freed", leftover)
        else:
            self._lib.zeltosdk_client_free(p)
        if r == Code.STOP_PENDING:
            # We are inside a callback: its trampoline still runs.
            with _retired_lock:
                _retired.append((self._cbs, self._keep))
        return r

    free = close

    @property
    def closed(self) -> bool:
        """close() has been called."""
        return self._closed

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_ptr", None) is None:
            return
        try:
            self.close()
        except Exception:
            pass

    def stats(self) -> Stats:
        """zeltosdk_client_stats (also after stop; after close: ZeltoError 904)."""
        from .codes import ZeltoError
        s = _lib.Stats()
        s.size = ctypes.sizeof(s)
        r = self._call("zeltosdk_client_stats", ctypes.byref(s))
        if r != 0:
            raise ZeltoError(r, "stats")
        return Stats._from(s)

    # ---- operations ---------------------------------------------------------------
    def _call(self, fn: str, *args: Any) -> int:
        with self._cv:
            p = self._ptr
            if p is None:
                return Code.ERR_NO_CLIENT
            self._inflight += 1
        try:
            return as_code(getattr(self._lib, fn)(p, *args))
        finally:
            with self._cv:
                self._inflight -= 1
                if self._inflight == 0:
                    self._cv.notify_all()

    def login(self, vid: Text, account: Text, token: Text = b"", uid: int = 0,
              device_id: Text = b"") -> int:
        v, a, t, d = (encode(vid, "vid"), encode(account, "account"), encode(token, "token"),
                      encode(device_id, "device_id"))
        return self._call("zeltosdk_login", v, len(v), a, len(a), t, len(t), _uint(uid, "uid"),
                          d, len(d))

    def logout(self) -> int:
        return self._call("zeltosdk_logout")

    def _one(self, fn: str, text: Text, what: str) -> int:
        b = encode(text, what)
        return self._call(fn, b, len(b))

    def channel_join(self, channel: Text) -> int:
        return self._one("zeltosdk_channel_join", channel, "channel")

    def channel_leave(self, channel: Text) -> int:
        return self._one("zeltosdk_channel_leave", channel, "channel")

    def channel_query_user_num(self, channel: Text) -> int:
        return self._one("zeltosdk_channel_query_user_num", channel, "channel")

    def _peer(self, fn: str, channel: Text, peer: Text, uid: int, what: str = "account") -> int:
        c, a = encode(channel, "channel"), encode(peer, what)
        return self._call(fn, c, len(c), a, len(a), _uint(uid, "uid"))

    def invite_user(self, channel: Text, account: Text, uid: int = 0) -> int:
        return self._peer("zeltosdk_channel_invite_user", channel, account, uid)

    def invite_phone(self, channel: Text, phone: Text, uid: int = 0) -> int:
        return self._peer("zeltosdk_channel_invite_phone", channel, phone, uid, "phone")

    def invite_accept(self, channel: Text, account: Text, uid: int = 0) -> int:
        return self._peer("zeltosdk_channel_invite_accept", channel, account, uid)

    def invite_refuse(self, channel: Text, account: Text, uid: int = 0) -> int:
        return self._peer("zeltosdk_channel_invite_refuse", channel, account, uid)

    def invite_end(self, channel: Text, account: Text, uid: int = 0) -> int:
        return self._peer("zeltosdk_channel_invite_end", channel, account, uid)

    def message_app(self, msg: Text, msg_id: Text) -> int:
        m, i = encode(msg, "msg"), encode(msg_id, "msg_id")
        return self._call("zeltosdk_message_app_send", m, len(m), i, len(i))

    def _to_peer(self, fn: str, account: Text, uid: int, msg: Text, msg_id: Text) -> int:
        a, m, i = encode(account, "account"), encode(msg, "msg"), encode(msg_id, "msg_id")
        return self._call(fn, a, len(a), _uint(uid, "uid"), m, len(m), i, len(i))

    def message_instant(self, account: Text, uid: int, msg: Text, msg_id: Text) -> int:
        return self._to_peer("zeltosdk_message_instant_send", account, uid, msg, msg_id)

    def message_push(self, account: Text, uid: int, msg: Text, msg_id: Text) -> int:
        return self._to_peer("zeltosdk_message_push_send", account, uid, msg, msg_id)

    def message_chat(self, account: Text, uid: int, msg: Text, msg_id: Text) -> int:
        return self._to_peer("zeltosdk_message_chat_send", account, uid, msg, msg_id)

    def _in_channel(self, fn: str, channel: Text, msg: Text, msg_id: Text) -> int:
        c, m, i = encode(channel, "channel"), encode(msg, "msg"), encode(msg_id, "msg_id")
        return self._call(fn, c, len(c), m, len(m), i, len(i))

    def message_channel(self, channel: Text, msg: Text, msg_id: Text) -> int:
        return self._in_channel("zeltosdk_message_channel_send", channel, msg, msg_id)

    def message_channel_type2(self, channel: Text, msg: Text, msg_id: Text) -> int:
        return self._in_channel("zeltosdk_message_channel_send_type2", channel, msg, msg_id)

    def message_dtmf(self, uid: int, msg: Text, msg_id: Text) -> int:
        m, i = encode(msg, "msg"), encode(msg_id, "msg_id")
        return self._call("zeltosdk_message_dtmf_send", _uint(uid, "uid"), m, len(m), i, len(i))

    def set_background(self, is_background: bool) -> int:
        return self._call("zeltosdk_set_background", 1 if is_background else 0)

    def set_network_status(self, is_valid: bool) -> int:
        return self._call("zeltosdk_set_network_status", 1 if is_valid else 0)

    def ping(self) -> int:
        return self._call("zeltosdk_ping")

    def dbg(self, key: Text, value: Text) -> int:
        k, v = encode(key, "key"), encode(value, "value")
        return self._call("zeltosdk_dbg", k, len(k), v, len(v))

    # ---- callbacks: override in a subclass ------------------------------------------
    def on_reconnecting(self, nretry: int) -> None: ...
    def on_reconnected(self, fd: int) -> None: ...
    def on_login_success(self, uid: int, fd: int) -> None: ...
    def on_logout(self, ecode: int) -> None: ...
    def on_login_failed(self, ecode: int) -> None: ...
    def on_channel_joined(self, channel: Any) -> None: ...
    def on_channel_join_failed(self, channel: Any, ecode: int) -> None: ...
    def on_channel_leaved(self, channel: Any, ecode: int) -> None: ...
    def on_channel_user_joined(self, account: Any, uid: int) -> None: ...
    def on_channel_user_leaved(self, account: Any, uid: int) -> None: ...
    def on_channel_user_list(self, members: List[Tuple[Any, int]]) -> None: ...
    def on_channel_query_user_num_result(self, channel: Any, ecode: int, num: int) -> None: ...
    def on_invite_received(self, channel: Any, account: Any, uid: int) -> None: ...
    def on_invite_received_by_peer(self, channel: Any, account: Any, uid: int) -> None: ...
    def on_invite_accepted_by_peer(self, channel: Any, account: Any, uid: int) -> None: ...
    def on_invite_refused_by_peer(self, channel: Any, account: Any, uid: int) -> None: ...
    def on_invite_failed(self, channel: Any, account: Any, uid: int, ecode: int) -> None: ...
    def on_invite_end_by_peer(self, channel: Any, account: Any, uid: int) -> None: ...
    def on_invite_end(self, channel: Any, account: Any, uid: int) -> None: ...
    def on_reserved(self, a: Any, b: int) -> None: ...
    def on_message_sent(self, msg_id: Any) -> None: ...
    def on_message_app_received(self, msg: Any) -> None: ...
    def on_message_instant_receive(self, account: Any, uid: int, msg: Any) -> None: ...
    def on_message_channel_receive(self, channel: Any, account: Any, uid: int,
                                   msg: Any) -> None: ...
    def on_log(self, line: Any) -> None: ...
    def on_message_failed(self, msg_id: Any, code: int) -> None: ...


def _trampoline(ref: "weakref.ReferenceType[Client]", name: str, raw: bool) -> Callable[..., None]:
    """The C callback for one slot: texts (pointer, length) become bytes or
    str; exceptions end here."""
    def text(p: Optional[int], n: int) -> Any:
        b = ctypes.string_at(p, n) if p and n else b""
        return b if raw else b.decode("utf-8", "surrogateescape")

    def call(_user: Any, *cargs: Any) -> None:
        try:
            client = ref()
            if client is None:
                return
            if name == "on_channel_user_list":
                n, accounts, lens, uids = cargs
                args: Tuple[Any, ...] = ([(text(accounts[i], lens[i]), uids[i])
                                          for i in range(n)],)
            else:
                out: List[Any] = []
                i = 0
                while i < len(cargs):
                    if _SHAPES[name][i]:
                        out.append(text(cargs[i], cargs[i + 1]))
                        i += 2
                    else:
                        out.append(cargs[i])
                        i += 1
                args = tuple(out)
                if name in _CODE_ARGS:
                    args = tuple(as_code(a) if i in _CODE_ARGS[name] else a
                                 for i, a in enumerate(args))
            client._dispatch(name, args)
        except BaseException:  # never into C
            log.exception("zeltosdk: exception in callback %s", name)
    return call


# Per slot and C argument: True where a text's pointer stands (its length follows).
_SHAPES: Dict[str, Tuple[bool, ...]] = {
    name: tuple(a is _lib._P for a in args) for name, args in _lib.CALLBACK_SLOTS}
_CODE_ARGS = {
    "on_logout": (0,), "on_login_failed": (0,), "on_channel_join_failed": (1,),
    "on_channel_leaved": (1,), "on_channel_query_user_num_result": (1,),
    "on_invite_failed": (3,), "on_message_failed": (1,),
}


class QueueEvents:
    """A thread-safe sink for Client(events=...): every callback but on_log
    as an Event on a queue.Queue, to be read on any thread."""

    def __init__(self, maxsize: int = 0) -> None:
        self.queue: "queue.Queue[Event]" = queue.Queue(maxsize)

    def put(self, event: Event) -> None:
        self.queue.put(event)

    def get(self, timeout: Optional[float] = None) -> Event:
        return self.queue.get(timeout=timeout)

    def wait_for(self, name: str, timeout: float = 5.0,
                 where: Optional[Callable[[Event], bool]] = None) -> Event:
        """The next event called name (others before it are dropped);
        queue.Empty after timeout seconds."""
        import time
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise queue.Empty(f"no {name} within {timeout} s")
            ev = self.queue.get(timeout=left)
            if ev.name == name and (where is None or where(ev)):
                return ev
