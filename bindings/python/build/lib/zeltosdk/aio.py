"""asyncio over zeltosdk.Client: operations are awaitables that complete with
their outcome callback; incoming messages and other events are async
iterators. Callbacks reach the loop through loop.call_soon_threadsafe, so
everything here runs on the loop's thread.

Every event is kept until read (unbounded): messages() yields the received
app, instant and channel messages, events() everything else; each item goes
to one reader. Texts are str (surrogateescape, see zeltosdk.Client) or bytes
with raw=True."""
from __future__ import annotations

import asyncio
import itertools
from typing import Any, AsyncIterator, Dict, List, Optional, Tuple

from . import client as _client
from .client import Event, Text, encode
from .codes import Code, ZeltoError

_MESSAGES = ("message_app_received", "message_instant_receive", "message_channel_receive")


class OperationError(ZeltoError):
    """The library did not accept the call (its result)."""


class LoginFailed(ZeltoError):
    pass


class JoinFailed(ZeltoError):
    pass


class SendFailed(ZeltoError):
    """on_message_failed for this message id."""


class InviteFailed(ZeltoError):
    pass


class QueryFailed(ZeltoError):
    pass


class Message:
    """A received message: kind is "app", "instant" or "channel"."""
    __slots__ = ("kind", "channel", "account", "uid", "text")

    def __init__(self, kind: str, channel: Any, account: Any, uid: int, text: Any) -> None:
        self.kind, self.channel, self.account, self.uid, self.text = (
            kind, channel, account, uid, text)

    def __repr__(self) -> str:
        return (f"Message({self.kind!r}, channel={self.channel!r}, account={self.account!r}, "
                f"uid={self.uid}, text={self.text!r})")


class Client:
    """Options as for zeltosdk.Client. Create it inside a running loop."""

    def __init__(self, *, raw: bool = False, **options: Any) -> None:
        self._loop = asyncio.get_running_loop()
        self._raw = raw
        self._ids = itertools.count(1)
        self._messages: "asyncio.Queue[Message]" = asyncio.Queue()
        self._events: "asyncio.Queue[Event]" = asyncio.Queue()
        self._login: Optional["asyncio.Future[int]"] = None
        self._logout: List["asyncio.Future[int]"] = []
        self._joins: Dict[bytes, List["asyncio.Future[None]"]] = {}
        self._leaves: Dict[bytes, List["asyncio.Future[int]"]] = {}
        self._queries: Dict[bytes, List["asyncio.Future[int]"]] = {}
        self._sends: Dict[bytes, "asyncio.Future[None]"] = {}
        self._invites: Dict[Tuple[bytes, bytes], List["asyncio.Future[int]"]] = {}
        self.uid = 0
        self.sync = _client.Client(events=self, raw=raw, **options)

    # Called on the library's thread by the sync client.
    def put(self, event: Event) -> None:
        try:
            self._loop.call_soon_threadsafe(self._on_event, event)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    # ---- on the loop -------------------------------------------------------------------
    @staticmethod
    def _key(v: Any) -> bytes:
        return v if isinstance(v, bytes) else v.encode("utf-8", "surrogateescape")

    @staticmethod
    def _settle(futs: List["asyncio.Future[Any]"], value: Any = None,
                exc: Optional[BaseException] = None) -> None:
        for f in futs:
            if not f.done():
                if exc is not None:
                    f.set_exception(exc)
                else:
                    f.set_result(value)

    def _on_event(self, ev: Event) -> None:
        n, a = ev.name, ev.args
        if n in _MESSAGES:
            if n == "message_app_received":
                m = Message("app", None, None, 0, a[0])
            elif n == "message_instant_receive":
                m = Message("instant", None, a[0], a[1], a[2])
            else:
                m = Message("channel", a[0], a[1], a[2], a[3])
            self._messages.put_nowait(m)
            return
        if n == "login_success":
            self.uid = a[0]
            if self._login:
                self._settle([self._login], a[0])
        elif n == "login_failed" and self._login:
            self._settle([self._login], exc=LoginFailed(a[0], "login"))
        elif n == "logout":
            self._settle(self._logout, a[0])
            self._logout = []
        elif n == "channel_joined":
            self._settle(self._joins.pop(self._key(a[0]), []))
        elif n == "channel_join_failed":
            self._settle(self._joins.pop(self._key(a[0]), []), exc=JoinFailed(a[1], "join"))
        elif n == "channel_leaved":
            self._settle(self._leaves.pop(self._key(a[0]), []), a[1])
        elif n == "channel_query_user_num_result":
            futs = self._queries.pop(self._key(a[0]), [])
            if a[1] == 0:
                self._settle(futs, a[2])
            else:
                self._settle(futs, exc=QueryFailed(a[1], "query_user_num"))
        elif n == "message_sent":
            f = self._sends.pop(self._key(a[0]), None)
            if f:
                self._settle([f])
        elif n == "message_failed":
            f = self._sends.pop(self._key(a[0]), None)
            if f:
                self._settle([f], exc=SendFailed(a[1], "send"))
        elif n in ("invite_received_by_peer", "invite_failed"):
            key = (self._key(a[0]), self._key(a[1]))
            futs = self._invites.pop(key, [])
            if not futs:  # invited by uid only: the account was not known
                for k in [k for k in self._invites if k[0] == key[0]]:
                    futs = self._invites.pop(k)
                    break
            if n == "invite_failed":
                self._settle(futs, exc=InviteFailed(a[3], "invite"))
            else:
                self._settle(futs, a[2])
        self._events.put_nowait(ev)

    def _accepted(self, r: int, what: str) -> None:
        if r != Code.OK:
            raise OperationError(r, what)

    def _wait(self, table: Dict[Any, List[Any]], key: Any) -> "asyncio.Future[Any]":
        f = self._loop.create_future()
        table.setdefault(key, []).append(f)
        return f

    # ---- operations ----------------------------------------------------------------------
    async def login(self, vid: Text, account: Text, token: Text = b"", uid: int = 0,
                    device_id: Text = b"") -> int:
        """Logs in; the uid. LoginFailed with the callback's code."""
        self._login = self._loop.create_future()
        self._accepted(self.sync.login(vid, account, token, uid, device_id), "login")
        return await self._login

    async def logout(self) -> int:
        """Logs out; on_logout's code (Code.LOGOUT_BY_USER)."""
        f = self._loop.create_future()
        self._logout.append(f)
        self._accepted(self.sync.logout(), "logout")
        return await f

    async def join(self, channel: Text) -> None:
        f = self._wait(self._joins, encode(channel, "channel"))
        self._accepted(self.sync.channel_join(channel), "join")
        await f

    async def leave(self, channel: Text) -> int:
        f = self._wait(self._leaves, encode(channel, "channel"))
        self._accepted(self.sync.channel_leave(channel), "leave")
        return await f

    async def query_user_num(self, channel: Text) -> int:
        f = self._wait(self._queries, encode(channel, "channel"))
        self._accepted(self.sync.channel_query_user_num(channel), "query_user_num")
        return await f

    async def invite(self, channel: Text, account: Text, uid: int = 0) -> int:
        """Invites; completes once the peer has the invitation (its uid).
        InviteFailed with on_invite_failed's code."""
        f = self._wait(self._invites, (encode(channel, "channel"), encode(account, "account")))
        self._accepted(self.sync.invite_user(channel, account, uid), "invite")
        return await f

    async def invite_phone(self, channel: Text, phone: Text, uid: int = 0) -> int:
        f = self._wait(self._invites, (encode(channel, "channel"), encode(phone, "phone")))
        self._accepted(self.sync.invite_phone(channel, phone, uid), "invite_phone")
        return await f

    # Answers to an invitation: accepted or not at once; the peer's side
    # sees invite_accepted_by_peer and the like in events().
    async def invite_accept(self, channel: Text, account: Text, uid: int = 0) -> None:
        self._accepted(self.sync.invite_accept(channel, account, uid), "invite_accept")

    async def invite_refuse(self, channel: Text, account: Text, uid: int = 0) -> None:
        self._accepted(self.sync.invite_refuse(channel, account, uid), "invite_refuse")

    async def invite_end(self, channel: Text, account: Text, uid: int = 0) -> None:
        self._accepted(self.sync.invite_end(channel, account, uid), "invite_end")

    def _new_id(self, msg_id: Optional[Text]) -> bytes:
        return encode(msg_id, "msg_id") if msg_id is not None else b"py%d" % next(self._ids)

    async def _send(self, call: Any, msg_id: Optional[Text], *args: Any) -> bytes:
        i = self._new_id(msg_id)
        if i in self._sends:
            raise ValueError(f"message id {i!r} is still in flight")
        f = self._loop.create_future()
        self._sends[i] = f
        try:
            self._accepted(call(*args, i), "send")
        except BaseException:
            self._sends.pop(i, None)
            raise
        await f
        return i

    # Each send completes on on_message_sent (its id), or raises SendFailed.
    async def send_app(self, msg: Text, msg_id: Optional[Text] = None) -> bytes:
        return await self._send(self.sync.message_app, msg_id, msg)

    async def send_instant(self, account: Text, uid: int, msg: Text,
                           msg_id: Optional[Text] = None) -> bytes:
        return await self._send(self.sync.message_instant, msg_id, account, uid, msg)

    async def send_channel(self, channel: Text, msg: Text, msg_id: Optional[Text] = None) -> bytes:
        return await self._send(self.sync.message_channel, msg_id, channel, msg)

    async def send_channel_type2(self, channel: Text, msg: Text,
                                 msg_id: Optional[Text] = None) -> bytes:
        return await self._send(self.sync.message_channel_type2, msg_id, channel, msg)

    async def send_push(self, account: Text, uid: int, msg: Text,
                        msg_id: Optional[Text] = None) -> bytes:
        return await self._send(self.sync.message_push, msg_id, account, uid, msg)

    async def send_chat(self, account: Text, uid: int, msg: Text,
                        msg_id: Optional[Text] = None) -> bytes:
        return await self._send(self.sync.message_chat, msg_id, account, uid, msg)

    async def send_dtmf(self, uid: int, msg: Text, msg_id: Optional[Text] = None) -> bytes:
        return await self._send(self.sync.message_dtmf, msg_id, uid, msg)

    # ---- incoming ----------------------------------------------------------------------------
    async def messages(self) -> AsyncIterator[Message]:
        while True:
            yield await self._messages.get()

    async def events(self) -> AsyncIterator[Event]:
        while True:
            yield await self._events.get()

    async def next_message(self) -> Message:
        return await self._messages.get()

    async def next_event(self, name: Optional[str] = None) -> Event:
        """The next event (called name, dropping others before it)."""
        while True:
            ev = await self._events.get()
            if name is None or ev.name == name:
                return ev

    # ---- lifetime ------------------------------------------------------------------------
    def stats(self) -> _client.Stats:
        return self.sync.stats()

    async def close(self, timeout_ms: int = 5000) -> int:
        """Stops and frees the client (the wait runs off the loop); every
        pending operation ends with OperationError(ERR_NO_CLIENT)."""
        r = await self._loop.run_in_executor(None, self.sync.close, timeout_ms)
        gone = OperationError(Code.ERR_NO_CLIENT, "closed")
        pending: List[Any] = [self._login] if self._login else []
        pending += self._logout + list(self._sends.values())
        for table in (self._joins, self._leaves, self._queries, self._invites):
            for futs in table.values():
                pending += futs
            table.clear()
        self._sends.clear()
        self._settle([f for f in pending if f is not None], exc=gone)
        return r

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()
