#!/usr/bin/env python3
"""The rig's judge on made-up client results: each case breaks one invariant
the way a faulty library would, and the judge must name it."""
import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "netlab"))
import netlab  # noqa: E402

T0 = 1000000.0
SC = {"name": "case", "secs": 20, "tail": 30}


def client(name, peer, n=100):
    """A clean client: n messages sent at 10 per second, all confirmed while up."""
    return {"name": name, "peer": peer, "uid": 1, "go": 1, "t0": T0, "refused": 0,
            "refused_on_loop": 0, "outcomes": n,
            "rss_max_kb": 6000, "rss_end_kb": 6000,
            "sent": [[i, T0 + 100 * i, 1, 1] for i in range(n)],
            "received": [[i, T0 + 100 * i, T0 + 100 * i + 50] for i in range(n)],
            "events": [[T0 - 500, "login", 1]],
            "requests": [[T0, "join", 0], [T0 + 3000, "query", 0]],
            "answers": [[T0 + 40, "join", 0], [T0 + 3050, "query", 0]]}


def judge(results, faults=(), restarts=()):
    name, held, failures, p50, p99, rec, drops = netlab.judge(
        SC, results, list(faults), list(restarts), 10000, 10000)
    return held, failures, rec, drops


class JudgeTest(unittest.TestCase):
    def setUp(self):
        self.a, self.b = client("c0", "c1"), client("c1", "c0")

    def assertBroken(self, needle, **kw):
        held, failures, _, _ = judge([self.a, self.b], **kw)
        self.assertFalse(held)
        self.assertTrue(any(needle in f for f in failures), failures)

    def test_clean_run_holds_with_its_delay(self):
        name, held, failures, p50, p99, rec, drops = netlab.judge(
            SC, [self.a, self.b], [], [], 10000, 10000)
        self.assertTrue(held, failures)
        self.assertAlmostEqual(p50, 50, places=3)
        self.assertEqual(drops, 0)

    def test_duplicate_and_reordering_are_named(self):
        cases = [
            ("duplicates", lambda r: r.insert(10, copy.copy(r[5]))),
            ("out of order", lambda r: r.__setitem__(slice(10, 12), [r[11], r[10]])),
        ]
        for needle, spoil in cases:
            with self.subTest(needle):
                self.setUp()
                spoil(self.b["received"])
                self.assertBroken(needle)

    def test_message_lost_on_a_sound_link_breaks_delivery(self):
        del self.b["received"][40]
        self.assertBroken("lost on a link that stayed up")

    def test_message_lost_around_a_fault_or_a_drop_is_excused(self):
        del self.b["received"][40]
        held, failures, _, _ = judge([self.a, self.b], faults=[(1, T0 + 3000, T0 + 6000)])
        self.assertFalse(any("lost" in f for f in failures), failures)
        self.setUp()
        del self.b["received"][40]
        self.a["events"] += [[T0 + 4500, "ping_timeout", 0], [T0 + 4700, "reconnected", 0]]
        held, failures, _, _ = judge([self.a, self.b], faults=[(0, T0 + 1000, T0 + 2000)])
        self.assertFalse(any("lost" in f for f in failures), failures)

    def test_message_to_a_peer_not_yet_logged_in_again_is_excused(self):
        # The peer lost its link before the window and is back only later.
        del self.b["received"][60]
        self.b["events"] += [[T0 - 200, "ping_timeout", 0], [T0 + 6500, "reconnected", 0]]
        held, failures, _, _ = judge([self.a, self.b])
        self.assertFalse(any("lost" in f for f in failures), failures)

    def test_drop_with_the_network_sound_is_a_false_drop(self):
        self.a["events"] += [[T0 + 15000, "ping_timeout", 0], [T0 + 15200, "reconnected", 0]]
        held, failures, _, drops = judge([self.a, self.b])
        self.assertFalse(held)
        self.assertEqual(drops, 1)
        # The same drop during a black hole of that client is the library's job.
        held, failures, _, drops = judge([self.a, self.b], faults=[(0, T0 + 5000, T0 + 16000)])
        self.assertEqual(drops, 0, failures)

    def test_send_outcomes_exactly_one_each(self):
        cases = [
            ("confirmed more than once", lambda a: a["sent"][7].__setitem__(2, 2)),
            ("100 sends, 99 outcomes", lambda a: a.__setitem__("outcomes", 99)),
        ]
        for needle, spoil in cases:
            with self.subTest(needle):
                self.setUp()
                spoil(self.a)
                self.assertBroken(needle)
        # A refused send is an outcome too.
        self.setUp()
        self.a["outcomes"], self.a["refused_on_loop"] = 97, 3
        held, failures, _, _ = judge([self.a, self.b])
        self.assertTrue(held, failures)

    def test_request_without_outcome_is_named(self):
        self.a["answers"].pop()
        self.assertBroken("1 query requests, 0 outcomes")

    def test_session_not_repaired_after_heal(self):
        self.a["events"] += [[T0 + 5000, "ping_timeout", 0], [T0 + 7000, "logout", 102]]
        self.assertBroken("not logged in again after the heal", faults=[(0, T0 + 2000, T0 + 8000)])

    def test_reconnect_time_is_measured_from_the_heal(self):
        self.a["events"] += [[T0 + 5000, "reconnecting", 1], [T0 + 9500, "reconnected", 0]]
        held, failures, rec, _ = judge([self.a, self.b], faults=[(0, T0 + 2000, T0 + 8000)])
        self.assertTrue(held, failures)
        self.assertAlmostEqual(rec, 1.5)

    def test_loss_noticed_only_after_the_heal_still_counts(self):
        # A black hole shorter than ping interval plus time-out: the library
        # sees the loss after the heal, and the reconnect is measured all the same.
        self.a["events"] += [[T0 + 12000, "ping_timeout", 0], [T0 + 12800, "reconnected", 0]]
        held, failures, rec, _ = judge([self.a, self.b], faults=[(0, T0 + 2000, T0 + 8000)])
        self.assertTrue(held, failures)
        self.assertAlmostEqual(rec, 4.8)
        self.a["events"].pop()
        self.assertBroken("not logged in again after the heal", faults=[(0, T0 + 2000, T0 + 8000)])

    def test_memory_beyond_the_cap_is_named(self):
        self.a["rss_max_kb"] = netlab.MEMORY_CAP_KB + 1
        self.assertBroken("kB resident")

    def test_missing_result_is_named(self):
        held, failures, _, _ = judge([self.a, None])
        self.assertFalse(held)
        self.assertIn("c1: no result (crashed or hung)", failures)


if __name__ == "__main__":
    unittest.main()
