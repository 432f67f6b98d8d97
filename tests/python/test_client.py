"""zeltosdk.Client against the development server: every operation and
callback as one table played in order by alice and bob, two clients of one
interpreter; then the refusals at the call, callbacks that raise or stop."""
from __future__ import annotations

import logging
import queue
import threading
import time
from typing import Any, Callable, List, NamedTuple, Tuple

import pytest

import zeltosdk
from zeltosdk import Code, Kind, State

ANY = object()
ALICE, BOB = object(), object()  # stand-ins for the uids, resolved when matched


class Want(NamedTuple):
    who: str      # "alice" or "bob"
    event: str    # callback name without on_
    args: Tuple[Any, ...]


class Row(NamedTuple):
    name: str
    call: Callable[[Any], int]
    wants: List[Want]


class Pair:
    def __init__(self, server: Any) -> None:
        self.server = server
        self.qa, self.qb = zeltosdk.QueueEvents(), zeltosdk.QueueEvents()
        self.alice = zeltosdk.Client(events=self.qa, **server.options())
        self.bob = zeltosdk.Client(events=self.qb, **server.options())
        self.uids = {"alice": 0, "bob": 0}

    def expect(self, want: Want, timeout: float = 5.0) -> Tuple[Any, ...]:
        q = self.qa if want.who == "alice" else self.qb
        def resolve(a: Any) -> Any:
            if isinstance(a, (list, tuple)):
                return type(a)(resolve(x) for x in a)
            return self.uids["alice"] if a is ALICE else self.uids["bob"] if a is BOB else a
        resolved = resolve(want.args)

        def match(ev: zeltosdk.Event) -> bool:
            return len(ev.args) == len(resolved) and all(
                w is ANY or w == g for w, g in zip(resolved, ev.args))
        try:
            return q.wait_for(want.event, timeout, match).args
        except queue.Empty:
            pytest.fail(f"{want.who}: no {want.event}{resolved}")


def login_row(who: str) -> Row:
    return Row(f"{who} logs in", lambda p: getattr(p, who).login("py", who),
               [Want(who, "login_success", (ANY, ANY))])


DTMF_TEXT = '{"message":{"cmd":"DTMF", "data":"12#"}}'

ROWS = [
    login_row("alice"),
    login_row("bob"),
    Row("alice joins", lambda p: p.alice.channel_join("room"),
        [Want("alice", "channel_joined", ("room",)),
         Want("alice", "channel_user_list", ([("alice", ALICE)],))]),
    Row("bob joins and alice sees him", lambda p: p.bob.channel_join("room"),
        [Want("bob", "channel_joined", ("room",)),
         Want("bob", "channel_user_list", ([("alice", ALICE), ("bob", BOB)],)),
         Want("alice", "channel_user_joined", ("bob", BOB))]),
    Row("user count", lambda p: p.alice.channel_query_user_num("room"),
        [Want("alice", "channel_query_user_num_result", ("room", Code.OK, 2))]),
    Row("channel message", lambda p: p.alice.message_channel("room", "hello room", "c1"),
        [Want("alice", "message_sent", ("c1",)),
         Want("bob", "message_channel_receive", ("room", "alice", ALICE, "hello room"))]),
    Row("channel message of type 2",
        lambda p: p.bob.message_channel_type2("room", "type two", "c2"),
        [Want("bob", "message_sent", ("c2",)),
         Want("alice", "message_channel_receive", ("room", "bob", BOB, "type two"))]),
    Row("instant message by uid",
        lambda p: p.alice.message_instant("bob", p.uids["bob"], "psst", "i1"),
        [Want("alice", "message_sent", ("i1",)),
         Want("bob", "message_instant_receive", ("alice", ALICE, "psst"))]),
    Row("instant message by name", lambda p: p.bob.message_instant("alice", 0, "by name", "i2"),
        [Want("bob", "message_sent", ("i2",)),
         Want("alice", "message_instant_receive", ("bob", BOB, "by name"))]),
    Row("dtmf digits", lambda p: p.alice.message_dtmf(p.uids["bob"], "12#", "d1"),
        [Want("alice", "message_sent", ("d1",)),
         Want("bob", "message_instant_receive", ("alice", ALICE, DTMF_TEXT))]),
    Row("application message, echoed", lambda p: p.alice.message_app("app text", "a1"),
        [Want("alice", "message_sent", ("a1",)),
         Want("alice", "message_app_received", ("app text",))]),
    Row("chat message, echoed",
        lambda p: p.alice.message_chat("bob", p.uids["bob"], "chat text", "h1"),
        [Want("alice", "message_sent", ("h1",)),
         Want("alice", "message_app_received", ("chat text",))]),
    Row("push message", lambda p: p.alice.message_push("bob", p.uids["bob"], "push text", "p1"),
        [Want("alice", "message_sent", ("p1",))]),
    Row("alice invites bob", lambda p: p.alice.invite_user("call1", "bob"),
        [Want("bob", "invite_received", ("call1", "alice", ALICE)),
         Want("alice", "invite_received_by_peer", ("call1", "bob", BOB))]),
    Row("bob accepts", lambda p: p.bob.invite_accept("call1", "alice", p.uids["alice"]),
        [Want("alice", "invite_accepted_by_peer", ("call1", "bob", BOB))]),
    Row("alice ends the call", lambda p: p.alice.invite_end("call1", "bob", p.uids["bob"]),
        [Want("alice", "invite_end", ("call1", "bob", BOB)),
         Want("bob", "invite_end_by_peer", ("call1", "alice", ALICE))]),
    Row("alice invites bob again", lambda p: p.alice.invite_user("call2", "bob", p.uids["bob"]),
        [Want("bob", "invite_received", ("call2", "alice", ALICE))]),
    Row("bob refuses", lambda p: p.bob.invite_refuse("call2", "alice", p.uids["alice"]),
        [Want("alice", "invite_refused_by_peer", ("call2", "bob", BOB))]),
    Row("a phone nobody answers", lambda p: p.alice.invite_phone("call3", "5550100"),
        [Want("alice", "invite_failed", ("call3", "5550100", ANY, Code.INVITE_FAILED))]),
    Row("background, ping, dbg",
        lambda p: max(p.alice.set_background(True), p.alice.set_background(False),
                      p.alice.ping(), p.alice.dbg("key", "value")), []),
    Row("network lost: the link is rebuilt and the channel rejoined",
        lambda p: p.alice.set_network_status(False),
        [Want("alice", "reconnected", (ANY,)),
         Want("bob", "channel_user_joined", ("alice", ALICE))]),
    Row("network back", lambda p: p.alice.set_network_status(True), []),
    Row("bob leaves and alice sees it", lambda p: p.bob.channel_leave("room"),
        [Want("bob", "channel_leaved", ("room", Code.LEAVE_BY_USER)),
         Want("alice", "channel_user_leaved", ("bob", BOB))]),
    Row("bob logs out", lambda p: p.bob.logout(),
        [Want("bob", "logout", (Code.LOGOUT_BY_USER,))]),
    Row("a send without a session fails after acceptance",
        lambda p: p.bob.message_app("late", "late1"),
        [Want("bob", "message_failed", ("late1", Code.SEND_SESSION_ENDED))]),
    Row("a join and a count without a session",
        lambda p: max(p.bob.channel_join("room"), p.bob.channel_query_user_num("room")),
        [Want("bob", "channel_join_failed", ("room", Code.NO_SESSION)),
         Want("bob", "channel_query_user_num_result", ("room", Code.NO_SESSION, 0))]),
    Row("a login cancelled by logout", lambda p: max(p.bob.login("py", "bob"), p.bob.logout()),
        [Want("bob", "login_failed", (Code.LOGIN_CANCELLED,))]),
]


def test_every_operation_and_callback(server: Any) -> None:
    p = Pair(server)
    try:
        for row in ROWS:
            assert row.call(p) == Code.OK, row.name
            for want in row.wants:
                got = p.expect(want)
                if want.event == "login_success":
                    p.uids[want.who] = got[0]
        st = p.alice.stats()
        assert st.state == State.LOGGED_IN and st.logins == 1 and st.channels_joined == 1
        assert st.msgs_out[Kind.CHANNEL] == 1 and st.bytes_out[Kind.CHANNEL] == len("hello room")
        assert st.msgs_in[Kind.CHANNEL] == 1 and st.msgs_in[Kind.INSTANT] == 1
        assert st.frames_out > 0 and st.frames_in > 0
        assert p.alice.stop(3000) == Code.OK
        assert p.alice.stats().state == State.STOPPED
    finally:
        p.alice.close()
        p.bob.close()


class Recorder(zeltosdk.Client):
    """Callbacks as methods of a subclass."""

    def __init__(self, **kw: Any) -> None:
        self.seen: "queue.Queue[Tuple[str, Any]]" = queue.Queue()
        self.threads: List[int] = []
        super().__init__(**kw)

    def on_login_success(self, uid: int, fd: int) -> None:
        self.threads.append(threading.get_ident())
        self.seen.put(("login", uid))

    def on_message_app_received(self, msg: Any) -> None:
        self.seen.put(("app", msg))


@pytest.mark.parametrize("raw", [False, True])
def test_texts_round_trip_exactly(server: Any, raw: bool) -> None:
    # Not UTF-8, a NUL and multibyte UTF-8: the bytes come back as they went.
    sent = b"\xff\xfe\x00nul \xe2\x82\xac \xf0\x9f\x98\x80"
    with Recorder(raw=raw, **server.options()) as c:
        assert c.login("py", "texts") == Code.OK
        assert c.seen.get(timeout=5)[0] == "login"
        assert c.threads[0] != threading.get_ident()  # the library's thread
        assert c.message_app(sent if raw else sent.decode("utf-8", "surrogateescape"),
                             b"t1") == Code.OK
        kind, got = c.seen.get(timeout=5)
        assert kind == "app"
        assert (got if raw else got.encode("utf-8", "surrogateescape")) == sent


def test_refusals_at_the_call(server: Any) -> None:
    c = zeltosdk.Client(**server.options())
    long_text = "x" * 70000
    bad = [(lambda: c.channel_join(7), TypeError), (lambda: c.login("v", None), TypeError),
           (lambda: c.message_app(["x"], "id"), TypeError),
           (lambda: c.invite_user("ch", "bob", -1), ValueError),
           (lambda: c.message_dtmf(2**32, "1", "id"), ValueError),
           (lambda: c.message_dtmf("7", "1", "id"), TypeError)]
    for call, exc in bad:
        with pytest.raises(exc):
            call()
    with pytest.raises(TypeError):
        zeltosdk.Client(no_such_option=1)
    with pytest.raises(ValueError):
        zeltosdk.Client(link_host="a\0b")
    for call in (lambda: c.message_app(long_text, "l1"),
                 lambda: c.message_channel("room", long_text, "l2"),
                 lambda: c.message_instant("bob", 0, long_text, "l3")):
        assert call() == Code.ERR_TOO_LONG
    assert c.stats().sends_refused_too_long == 3
    assert c.message_app("a\0b", "n1") == Code.OK  # NUL is a byte like any other
    ops = [lambda: c.login("v", "a"), c.logout, lambda: c.channel_join("r"),
           lambda: c.message_app("m", "i"), c.ping, lambda: c.set_background(True),
           lambda: c.invite_end("c", "a", 1)]
    assert c.stop(2000) == Code.OK
    assert [op() for op in ops] == [Code.ERR_NO_CLIENT] * len(ops)
    c.close()
    assert c.closed and c.close() == Code.ERR_NO_CLIENT
    assert [op() for op in ops] == [Code.ERR_NO_CLIENT] * len(ops)
    with pytest.raises(zeltosdk.ZeltoError) as e:
        c.stats()
    assert e.value.code == Code.ERR_NO_CLIENT


def test_a_raising_callback_is_logged_and_the_client_goes_on(
        server: Any, caplog: pytest.LogCaptureFixture) -> None:
    got: "queue.Queue[str]" = queue.Queue()
    raised = threading.Event()

    def boom(uid: int, fd: int) -> None:
        try:
            raise RuntimeError("handler bug")
        finally:
            raised.set()

    with zeltosdk.Client(on_login_success=boom, on_message_sent=got.put,
                         **server.options()) as c:
        with caplog.at_level(logging.ERROR, logger="zeltosdk"):
            assert c.login("py", "raiser") == Code.OK
            assert raised.wait(5)
            assert c.message_app("after", "r1") == Code.OK
            assert got.get(timeout=5) == "r1"
        assert any("handler bug" in r.exc_text for r in caplog.records if r.exc_text)


def test_stop_inside_a_callback_is_pending_and_ends_callbacks(server: Any) -> None:
    results: "queue.Queue[int]" = queue.Queue()
    later: List[str] = []

    class Stopper(zeltosdk.Client):
        def on_login_success(self, uid: int, fd: int) -> None:
            results.put(self.stop(1000))
            self.message_app("never", "s1")

        def on_message_sent(self, msg_id: Any) -> None:
            later.append(msg_id)

        def on_message_failed(self, msg_id: Any, code: int) -> None:
            later.append(msg_id)

    c = Stopper(**server.options())
    assert c.login("py", "stopper") == Code.OK
    assert results.get(timeout=5) == Code.STOP_PENDING
    assert c.stop(2000) == Code.OK
    assert later == []  # refused after the stop: accepted sends only get outcomes
    assert c.message_app("x", "s2") == Code.ERR_NO_CLIENT
    c.close()


def test_close_inside_a_callback(server: Any) -> None:
    done = threading.Event()

    class Closer(zeltosdk.Client):
        def on_login_success(self, uid: int, fd: int) -> None:
            self.close()
            done.set()

    c = Closer(**server.options())
    assert c.login("py", "closer") == Code.OK
    assert done.wait(5) and c.closed
    assert c.ping() == Code.ERR_NO_CLIENT


def test_close_while_other_threads_call(server: Any) -> None:
    for _ in range(20):
        c = zeltosdk.Client(**server.options())
        seen: "set[int]" = set()
        go = threading.Barrier(5)

        def hammer() -> None:
            go.wait()
            for i in range(300):
                seen.add(c.message_app("x", b"h%d" % i))
                seen.add(c.ping())

        threads = [threading.Thread(target=hammer) for _ in range(4)]
        for t in threads:
            t.start()
        go.wait()
        c.close()
        for t in threads:
            t.join(10)
            assert not t.is_alive()
        # Not logged in: sends are accepted (and fail later) until the close.
        assert seen <= {Code.OK, Code.ERR_NO_CLIENT, Code.ERR_TOO_MANY_QUEUED}


def test_codes_carry_the_library_texts() -> None:
    assert Code.ERR_TOO_LONG.text == zeltosdk.strerror(903) != "unknown code"
    assert zeltosdk.strerror(12345) == "unknown code"
    assert str(zeltosdk.ZeltoError(904, "login")).startswith("login: ")
    assert len({c.text for c in Code}) == len(Code)  # each code has a text of its own


def test_log_lines_reach_on_log_or_the_logger(server: Any,
                                              caplog: pytest.LogCaptureFixture) -> None:
    lines: "queue.Queue[str]" = queue.Queue()
    with zeltosdk.Client(on_log=lines.put, **server.options(log_level=3)) as c:
        assert c.dbg("py", "marker") == Code.OK
        while 'user_dbg a="py" b="marker"' not in lines.get(timeout=5):
            pass
    def logged() -> bool:
        return any('user_dbg a="py" b="marker"' in r.getMessage() for r in caplog.records
                   if r.name == "zeltosdk.lib")
    with caplog.at_level(logging.DEBUG, logger="zeltosdk.lib"):
        with zeltosdk.Client(**server.options(log_level=3)) as c:
            assert c.dbg("py", "marker") == Code.OK
            for _ in range(500):
                if logged():
                    break
                time.sleep(0.01)
    assert logged()


def test_a_lost_server_brings_on_reconnecting() -> None:
    from conftest import DevServer
    own = DevServer()
    q = zeltosdk.QueueEvents()
    try:
        with zeltosdk.Client(events=q, **own.options()) as c:
            assert c.login("py", "lost") == Code.OK
            q.wait_for("login_success", 5)
            own.proc.kill()
            assert q.wait_for("reconnecting", 5).args == (1,)
    finally:
        own.close()
