"""zeltosdk.aio end to end: operations awaited to their outcome callbacks,
messages and events as async iterators, failures as exceptions."""
from __future__ import annotations

import asyncio
import socket
from typing import Any

import pytest

from zeltosdk import Code, aio


def run(coro: Any) -> Any:
    return asyncio.run(asyncio.wait_for(coro, 20))


def test_two_users_a_channel_messages_and_an_invitation(server: Any) -> None:
    async def main() -> None:
        async with aio.Client(**server.options()) as alice, \
                aio.Client(**server.options()) as bob:
            a_uid = await alice.login("py", "alice")
            b_uid = await bob.login("py", "bob")
            assert a_uid and b_uid and a_uid != b_uid and alice.uid == a_uid
            await alice.join("room")
            await bob.join("room")
            assert await alice.query_user_num("room") == 2
            assert await alice.send_channel("room", "hello room") == b"py1"
            m = await bob.next_message()
            assert (m.kind, m.channel, m.account, m.uid, m.text) == (
                "channel", "room", "alice", a_uid, "hello room")
            await bob.send_instant("alice", a_uid, "psst", msg_id="mine")
            await bob.send_channel_type2("room", "two")
            await bob.send_push("alice", a_uid, "push")
            await bob.send_dtmf(a_uid, "1#")
            kinds = []
            async for m in alice.messages():
                kinds.append((m.kind, m.text))
                if len(kinds) == 3:
                    break
            assert kinds[:2] == [("instant", "psst"), ("channel", "two")]
            assert kinds[2][0] == "instant" and "1#" in kinds[2][1]
            await alice.send_app("echo")
            await alice.send_chat("bob", b_uid, "chat")
            assert [(await alice.next_message()).text for _ in range(2)] == ["echo", "chat"]

            assert await alice.invite("call", "bob") == b_uid
            ev = await bob.next_event("invite_received")
            assert ev.args == ("call", "alice", a_uid)
            await bob.invite_accept("call", "alice", a_uid)
            assert (await alice.next_event("invite_accepted_by_peer")).args[:2] == ("call", "bob")
            await alice.invite_end("call", "bob", b_uid)
            assert (await bob.next_event("invite_end_by_peer")).args[0] == "call"
            with pytest.raises(aio.InviteFailed) as e:
                await alice.invite_phone("call2", "5550100")
            assert e.value.code == Code.INVITE_FAILED

            assert await bob.leave("room") == Code.LEAVE_BY_USER
            assert await bob.logout() == Code.LOGOUT_BY_USER
            with pytest.raises(aio.SendFailed) as e:
                await bob.send_app("late")
            assert e.value.code == Code.SEND_SESSION_ENDED
            with pytest.raises(aio.JoinFailed) as e:
                await bob.join("room")
            assert e.value.code == Code.NO_SESSION
            with pytest.raises(aio.OperationError) as e:
                await alice.send_app("y" * 70000)
            assert e.value.code == Code.ERR_TOO_LONG
            assert alice.stats().msgs_out[0] == 1
    run(main())


def test_login_failure_and_close_end_pending_operations(server: Any) -> None:
    async def main() -> None:
        c = aio.Client(**server.options())
        login = asyncio.ensure_future(c.login("py", "cancelled"))
        await asyncio.sleep(0)
        c.sync.logout()
        with pytest.raises(aio.LoginFailed) as e:
            await login
        assert e.value.code == Code.LOGIN_CANCELLED
        await c.close()
        with pytest.raises(aio.OperationError):
            await c.join("room")

        # A login that nobody answers (a listener that never accepts) is
        # still pending at close: close ends it.
        with socket.socket() as mute:
            mute.bind(("127.0.0.1", 0))
            mute.listen(1)
            port = mute.getsockname()[1]
            c = aio.Client(**server.options(link_port=port, link_alt_ports=[port, port]))
            login = asyncio.ensure_future(c.login("py", "nobody"))
            await asyncio.sleep(0.05)
            assert not login.done()
            await c.close()
            with pytest.raises((aio.OperationError, aio.LoginFailed)):
                await asyncio.wait_for(login, 1)
    run(main())


def test_bytes_in_and_out(server: Any) -> None:
    async def main() -> None:
        async with aio.Client(raw=True, **server.options()) as c:
            await c.login(b"py", b"raw")
            sent = b"\x00\xff\xfe binary"
            await c.send_app(sent, msg_id=b"\x01id")
            assert (await c.next_message()).text == sent
    run(main())
