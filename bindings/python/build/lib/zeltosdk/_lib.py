"""Loading libzeltosdk and the ctypes mirror of zeltosdk_c.h."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_size_t, c_uint16,
                    c_uint32, c_uint64, c_void_p)
from typing import List, Optional

SONAME = "libzeltosdk.so.0.9"

# Callbacks receive texts as raw pointers (not c_char_p, which stops at a NUL).
_P = c_void_p
_U32 = c_uint32
_SZ = c_size_t

LOG_FN = CFUNCTYPE(None, c_void_p, _P, _SZ)
RECONNECT_DELAY_FN = CFUNCTYPE(c_uint32, c_void_p, c_uint32, c_uint32)


class Options(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("link_host", c_char_p),
        ("link_addresses", c_char_p * 4),
        ("link_port", c_uint16),
        ("link_alt_ports", c_uint16 * 2),
        ("account_host", c_char_p),
        ("account_port", c_uint16),
        ("report_host", c_char_p),
        ("report_port", c_uint16),
        ("loop_mode", c_int),
        ("loop", c_void_p),
        ("log_level", c_int),
        ("log_fn", LOG_FN),
        ("log_user", c_void_p),
    ] + [(name, ctype) for name, ctype in [
        ("loop_answer_spin_us", c_uint32),
        ("send_queue_max_bytes", c_uint64),
        ("task_queue_max_tasks", c_uint32),
        ("task_queue_max_bytes", c_uint64),
        ("task_queue_reserve_tasks", c_uint32),
        ("task_queue_wait_ms", c_uint32),
        ("refusals_pending_max", c_uint32),
        ("login_timeout_ms", c_uint32),
        ("account_check_ms", c_uint32),
        ("account_lookup_timeout_ms", c_uint32),
        ("account_retry_delay_ms", c_uint32),
        ("account_lookup_retries", c_uint32),
        ("ping_interval_ms", c_uint32),
        ("ping_ack_timeout_ms", c_uint32),
        ("reconnect_window_ms", c_uint32),
        ("reconnect_max", c_uint32),
        ("query_timeout_ms", c_uint32),
        ("join_timeout_ms", c_uint32),
        ("invite_timeout_ms", c_uint32),
        ("invite_phone_timeout_ms", c_uint32),
        ("invite_dup_window_ms", c_uint32),
        ("invite_lookups_max", c_uint32),
        ("invite_lookup_queue_max", c_uint32),
        ("connect_timeout_ms", c_uint32),
        ("resolve_timeout_ms", c_uint32),
        ("connect_pacing_ms", c_uint32),
        ("connect_family_stagger_ms", c_uint32),
        ("report_startup_ms", c_uint32),
        ("report_flush_delay_ms", c_uint32),
        ("report_resend_ms", c_uint32),
        ("report_socket_retry_ms", c_uint32),
        ("report_resolve_timeout_ms", c_uint32),
        ("report_queue_max", c_uint32),
        ("report_batch_max", c_uint32),
        ("report_datagram_max", c_uint32),
        ("reconnect_backoff", c_int),
        ("reconnect_attempts_max", c_uint32),
        ("reconnect_wait_first_ms", c_uint32),
        ("reconnect_wait_max_ms", c_uint32),
        ("reconnect_wait_factor_pct", c_uint32),
        ("reconnect_jitter_pct", c_uint32),
        ("reconnect_delay", RECONNECT_DELAY_FN),
        ("reconnect_delay_user", c_void_p),
        ("link_tls", c_int),
        ("link_tls_ca_file", c_char_p),
        ("link_tls_ca_dir", c_char_p),
        ("link_tls_verify_name", c_int),
        ("link_tls_server_name", c_char_p),
        ("link_tls_cert_file", c_char_p),
        ("link_tls_key_file", c_char_p),
        ("link_tls_min_version", c_uint32),
        ("account_tls", c_int),
        ("account_tls_ca_file", c_char_p),
        ("account_tls_ca_dir", c_char_p),
        ("account_tls_verify_name", c_int),
        ("account_tls_server_name", c_char_p),
        ("account_tls_cert_file", c_char_p),
        ("account_tls_key_file", c_char_p),
        ("account_tls_min_version", c_uint32),
    ]]


# The callback slots in order, each with its C parameter types after user.
CALLBACK_SLOTS = [
    ("on_reconnecting", (_U32,)),
    ("on_reconnected", (_U32,)),
    ("on_login_success", (_U32, _U32)),
    ("on_logout", (_U32,)),
    ("on_login_failed", (_U32,)),
    ("on_channel_joined", (_P, _SZ)),
    ("on_channel_join_failed", (_P, _SZ, _U32)),
    ("on_channel_leaved", (_P, _SZ, _U32)),
    ("on_channel_user_joined", (_P, _SZ, _U32)),
    ("on_channel_user_leaved", (_P, _SZ, _U32)),
    ("on_channel_user_list", (_U32, POINTER(c_void_p), POINTER(c_size_t), POINTER(c_uint32))),
    ("on_channel_query_user_num_result", (_P, _SZ, _U32, _U32)),
    ("on_invite_received", (_P, _SZ, _P, _SZ, _U32)),
    ("on_invite_received_by_peer", (_P, _SZ, _P, _SZ, _U32)),
    ("on_invite_accepted_by_peer", (_P, _SZ, _P, _SZ, _U32)),
    ("on_invite_refused_by_peer", (_P, _SZ, _P, _SZ, _U32)),
    ("on_invite_failed", (_P, _SZ, _P, _SZ, _U32, _U32)),
    ("on_invite_end_by_peer", (_P, _SZ, _P, _SZ, _U32)),
    ("on_invite_end", (_P, _SZ, _P, _SZ, _U32)),
    ("on_reserved", (_P, _SZ, _U32)),
    ("on_message_sent", (_P, _SZ)),
    ("on_message_app_received", (_P, _SZ)),
    ("on_message_instant_receive", (_P, _SZ, _U32, _P, _SZ)),
    ("on_message_channel_receive", (_P, _SZ, _P, _SZ, _U32, _P, _SZ)),
    ("on_log", (_P, _SZ)),
    ("on_message_failed", (_P, _SZ, _U32)),
]

CALLBACK_TYPES = {name: CFUNCTYPE(None, c_void_p, *args) for name, args in CALLBACK_SLOTS}


class Callbacks(Structure):
    _fields_ = [("size", c_uint32)] + [(name, CALLBACK_TYPES[name]) for name, _ in CALLBACK_SLOTS]


KINDS = 6


class Stats(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("state", c_uint32),
        ("channels_joined", c_uint32),
        ("msgs_out", c_uint64 * KINDS),
        ("bytes_out", c_uint64 * KINDS),
        ("msgs_in", c_uint64 * KINDS),
        ("bytes_in", c_uint64 * KINDS),
    ] + [(name, c_uint64) for name in (
        "frames_out", "frames_in", "logins", "reconnections", "login_failures",
        "ping_rtt_last_us", "ping_rtt_mean_us", "ping_rtt_max_us", "pings_answered",
        "send_bytes_held", "sends_refused_bound", "sends_refused_too_long",
        "sends_failed_no_link", "sends_failed_session_ended", "sends_failed_stopped",
        "sends_failed_too_long", "duplicates_dropped", "report_events_queued",
        "report_events_sent", "report_events_dropped")]


def candidates() -> List[str]:
    """Where the library is looked for when ZELTOSDK_LIBRARY is not set (with
    it set, that file or nothing), in order."""
    found: List[str] = []
    here = os.path.dirname(os.path.abspath(__file__))
    for name in (SONAME, "libzeltosdk.so"):
        p = os.path.join(here, name)
        if os.path.exists(p):
            found.append(p)
    try:  # written by cmake --install
        from . import _installed  # type: ignore[attr-defined]
        found.append(os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR,
                                                   _installed.SONAME)))
    except ImportError:
        pass
    system = ctypes.util.find_library("zeltosdk")
    found.extend([SONAME] + ([system] if system else []) + ["libzeltosdk.so"])
    return found


_lib: Optional[ctypes.CDLL] = None
path: Optional[str] = None


def load() -> ctypes.CDLL:
    global _lib, path
    if _lib is not None:
        return _lib
    errors = []
    env = os.environ.get("ZELTOSDK_LIBRARY")
    for cand in [env] if env else candidates():
        try:
            lib = ctypes.CDLL(cand)
        except OSError as e:
            errors.append(f"{cand}: {e}")
            continue
        _declare(lib)
        _lib, path = lib, cand
        return lib
    raise OSError("libzeltosdk not found (set ZELTOSDK_LIBRARY to its path): " + "; ".join(errors))


def _declare(lib: ctypes.CDLL) -> None:
    ptr, s, u32 = c_void_p, c_size_t, c_uint32
    t = c_char_p  # inputs: bytes objects, lengths passed beside them
    sigs = {
        "zeltosdk_options_init": (None, [POINTER(Options), u32]),
        "zeltosdk_client_new": (ptr, [POINTER(Options), POINTER(Callbacks), ptr]),
        "zeltosdk_client_stop": (c_int, [ptr, u32]),
        "zeltosdk_client_free": (None, [ptr]),
        "zeltosdk_client_stats": (c_int, [ptr, POINTER(Stats)]),
        "zeltosdk_instance_stats": (c_int, [POINTER(Stats)]),
        "zeltosdk_version": (c_char_p, []),
        "zeltosdk_strerror": (c_char_p, [u32]),
        "zeltosdk_login": (c_int, [ptr, t, s, t, s, t, s, u32, t, s]),
        "zeltosdk_logout": (c_int, [ptr]),
        "zeltosdk_channel_join": (c_int, [ptr, t, s]),
        "zeltosdk_channel_leave": (c_int, [ptr, t, s]),
        "zeltosdk_channel_query_user_num": (c_int, [ptr, t, s]),
        "zeltosdk_message_app_send": (c_int, [ptr, t, s, t, s]),
        "zeltosdk_message_channel_send": (c_int, [ptr, t, s, t, s, t, s]),
        "zeltosdk_message_channel_send_type2": (c_int, [ptr, t, s, t, s, t, s]),
        "zeltosdk_message_dtmf_send": (c_int, [ptr, u32, t, s, t, s]),
        "zeltosdk_set_background": (c_int, [ptr, u32]),
        "zeltosdk_set_network_status": (c_int, [ptr, u32]),
        "zeltosdk_ping": (c_int, [ptr]),
        "zeltosdk_dbg": (c_int, [ptr, t, s, t, s]),
    }
    for name in ("invite_user", "invite_phone", "invite_accept", "invite_refuse", "invite_end"):
        sigs["zeltosdk_channel_" + name] = (c_int, [ptr, t, s, t, s, u32])
    for name in ("instant", "push", "chat"):
        sigs[f"zeltosdk_message_{name}_send"] = (c_int, [ptr, t, s, u32, t, s, t, s])
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
