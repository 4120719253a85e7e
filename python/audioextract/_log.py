"""FFmpeg's log lines in Python's logging, under the "audioextract" logger.

A small helper library beside the module takes FFmpeg's lines on the threads that log them (a copy's worker
among them), keeps the level's lines and queues them; a thread of this package hands them to logging. A copy
never waits for the interpreter's lock, and a program that ends mid-copy has no Python code called from a
thread it does not know. Lines logged during a copy or a probe reach logging before its result is given.
"""
from __future__ import annotations

import ctypes
import logging
import os
import threading
import time
from pathlib import Path
from typing import Optional

LOGGER = logging.getLogger("audioextract")
HELPER = "_log_bridge.dll" if os.name == "nt" else "_log_bridge.so"
TRACE = 5  # below logging.DEBUG, for FFmpeg's trace level
_LINE_MAX = 512
_DRAIN_EVERY_S = 0.1


def python_level(level: int) -> int:
    """logging's level for one of FFmpeg's (8 fatal, 16 error, 24 warning, 32 info, 40 verbose, 48 debug)."""
    for most, py in ((8, logging.CRITICAL), (16, logging.ERROR), (24, logging.WARNING), (32, logging.INFO),
                     (48, logging.DEBUG)):
        if level <= most:
            return py
    return TRACE


class _Bridge:
    def __init__(self, helper: ctypes.CDLL, set_callback: int, format_line: int) -> None:
        self._helper = helper
        self._set_callback, self._format_line = set_callback, format_line
        helper.ae_log_bridge_route.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
        helper.ae_log_bridge_route.restype = None
        helper.ae_log_bridge_take.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        helper.ae_log_bridge_take.restype = ctypes.c_int
        helper.ae_log_bridge_dropped.argtypes = []
        helper.ae_log_bridge_dropped.restype = ctypes.c_ulong
        self._lock = threading.Lock()  # keeps the lines in order when several threads drain
        self.level = -8
        self._thread: Optional[threading.Thread] = None

    def route(self, level: int) -> None:
        self._helper.ae_log_bridge_route(self._set_callback, self._format_line, level)
        self.level = level
        if level >= 0:
            self._start()

    def drain(self) -> int:
        text = ctypes.create_string_buffer(_LINE_MAX)
        level = ctypes.c_int()
        taken = 0
        with self._lock:
            while self._helper.ae_log_bridge_take(text, _LINE_MAX, ctypes.byref(level)):
                LOGGER.log(python_level(level.value), "%s", text.value.decode("utf-8", "replace"))
                taken += 1
            dropped = self._helper.ae_log_bridge_dropped()
            if dropped:
                LOGGER.warning("%d of FFmpeg's log lines were dropped: they came faster than they were taken",
                               dropped)
        return taken

    def _start(self) -> None:
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="audioextract-log", daemon=True)
            self._thread.start()

    def _run(self) -> None:
        # Once started it stays (a turn costs one call that finds the queue empty), so a level turned off and
        # on again never races a thread that is ending.
        while True:
            if not self.drain():
                time.sleep(_DRAIN_EVERY_S)

    def after_fork_in_child(self) -> None:
        self._lock = threading.Lock()
        self._thread = None
        if self.level >= 0:
            self._start()


_bridge: Optional[_Bridge] = None


def route(lib: ctypes.CDLL, level: int) -> bool:
    """Route FFmpeg's log from lib's libavutil to logging from level up; False where the helper or FFmpeg's
    calls for it cannot be found (the log then goes to stderr, FFmpeg's own way)."""
    global _bridge
    if _bridge is None:
        set_callback = getattr(lib, "av_log_set_callback", None)
        format_line = getattr(lib, "av_log_format_line2", None)
        helper_path = Path(__file__).resolve().parent / HELPER
        if set_callback is None or format_line is None or not helper_path.exists():
            return False
        try:
            helper = ctypes.CDLL(str(helper_path))
        except OSError:
            return False
        _bridge = _Bridge(helper, ctypes.cast(set_callback, ctypes.c_void_p).value or 0,
                          ctypes.cast(format_line, ctypes.c_void_p).value or 0)
    _bridge.route(level)
    return True


def drain() -> None:
    """Hand the lines queued so far to logging (on this thread), as before a result is given."""
    if _bridge is not None and _bridge.level >= 0:
        _bridge.drain()


def _fresh_in_child() -> None:
    if _bridge is not None:
        _bridge.after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_fresh_in_child)
