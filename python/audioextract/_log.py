"""FFmpeg's log lines in Python's logging, under the "audioextract" logger.

A small helper library beside the module takes FFmpeg's lines on the threads that log them (a copy's worker
among them), keeps the level's lines and queues them; a thread of this package hands them to logging. A copy
never waits for the interpreter's lock, and a program that ends mid-copy has no Python code called from a
thread it does not know. Lines logged during a copy or a probe reach logging before its result is given, on
the log thread, while the result's taker waits for them.

The host's handlers and filters are its own code, and only the log thread calls them: one that raises is
reported as logging reports its own handlers' errors and the lines go on; one that blocks holds up the log
thread alone, and a result's taker waits for it at most a second, never a copy's end or a probe.
"""
from __future__ import annotations

import ctypes
import logging
import os
import threading
from pathlib import Path
from typing import Optional

LOGGER = logging.getLogger("audioextract")
HELPER = "_log_bridge.dll" if os.name == "nt" else "_log_bridge.so"
TRACE = 5  # below logging.DEBUG, for FFmpeg's trace level
_LINE_MAX = 512
_DRAIN_EVERY_S = 0.1
_TAKER_WAIT_S = 1.0  # how long a result's taker waits for the log thread to hand over the lines before it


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
        self.level = -8
        self._thread: Optional[threading.Thread] = None
        self._new_turns()

    def _new_turns(self) -> None:
        # Takers ask for a turn; the log thread counts the turns it has finished.
        self._turns = threading.Condition()
        self._asked = self._finished = 0

    def route(self, level: int) -> None:
        self._helper.ae_log_bridge_route(self._set_callback, self._format_line, level)
        self.level = level
        if level >= 0:
            self._start()

    def drain(self) -> int:
        """Hand the queued lines to logging: on the log thread alone."""
        text = ctypes.create_string_buffer(_LINE_MAX)
        level = ctypes.c_int()
        taken = 0
        while self._helper.ae_log_bridge_take(text, _LINE_MAX, ctypes.byref(level)):
            _emit(python_level(level.value), "%s", text.value.decode("utf-8", "replace"))
            taken += 1
        dropped = self._helper.ae_log_bridge_dropped()
        if dropped:
            _emit(logging.WARNING, "%d of FFmpeg's log lines were dropped: they came faster than they were taken",
                  dropped)
        return taken

    def flush(self, wait: float) -> None:
        """Wait up to wait seconds for the log thread to hand over every line queued before this call."""
        if self._thread is None:
            return
        with self._turns:
            self._asked += 1
            turn = self._asked
            self._turns.notify_all()
            self._turns.wait_for(lambda: self._finished >= turn, wait)

    def _start(self) -> None:
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="audioextract-log", daemon=True)
            self._thread.start()

    def _run(self) -> None:
        # Once started it stays (a turn costs one call that finds the queue empty), so a level turned off and
        # on again never races a thread that is ending.
        while True:
            with self._turns:
                self._turns.wait_for(lambda: self._asked > self._finished, _DRAIN_EVERY_S)
                turn = self._asked
            try:
                self.drain()
            except BaseException:  # nothing may end this thread: later lines would never be taken
                pass
            with self._turns:
                self._finished = max(self._finished, turn)
                self._turns.notify_all()

    def after_fork_in_child(self) -> None:
        self._new_turns()
        self._thread = None
        if self.level >= 0:
            self._start()


def _emit(level: int, msg: str, *args: object) -> None:
    """One line to logging. A handler or filter that raises is the host's fault, reported the way logging
    reports a failing handler of its own (on stderr, when logging.raiseExceptions is on); the next line
    goes on."""
    try:
        LOGGER.log(level, msg, *args)
    except Exception:
        if logging.raiseExceptions:
            import sys
            import traceback
            sys.stderr.write("--- audioextract: a logging handler or filter raised ---\n")
            traceback.print_exc(file=sys.stderr)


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
    """Wait until the lines queued so far have reached logging, as before a result is given; at most a second,
    where a host's handler holds up the log thread."""
    if _bridge is not None and _bridge.level >= 0:
        _bridge.flush(_TAKER_WAIT_S)


def _fresh_in_child() -> None:
    if _bridge is not None:
        _bridge.after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_fresh_in_child)
