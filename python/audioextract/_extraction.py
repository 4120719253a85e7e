"""Probes, and extractions: a handle on one session, the blocking call and the asyncio ones."""
from __future__ import annotations

import asyncio
import dataclasses
import os
import threading
import time
from pathlib import Path
from typing import Any, Awaitable, Callable, Generator, Optional, Union, overload

from . import _header as h
from . import _log
from . import _module as m
from ._errors import (AudioExtractError, ExtractionCancelled, ExtractionClosed, ExtractionError, ProbeError,
                      error)
from ._module import State
from ._naming import default_output
from ._paths import PathArg, check_stream, encode, like, local_path, names_a_playlist, text
from ._reports import Probe, Progress, Result, parse, progress_of, result_of
from ._waiter import Watch, hub, settle

ProgressCallback = Callable[[Progress], None]
_PROGRESS_EVERY_S = 0.05  # how often a progress callback may be called while a copy runs
_FOREIGN_SLOT_RETRY_S = 0.01



def is_text(text_: str, fixed: str) -> bool:
    """Whether a failure text is the library's fixed text, with or without the cause that may follow it."""
    return text_ == fixed or text_.startswith(fixed + ": ")


def about_input(text_: str) -> bool:
    """Whether a failure text of the library is about the input (otherwise it is about the output)."""
    return any(text_ == t or text_.startswith(t + ": ") for t in h.INPUT_TEXTS)


TEXT_TIMED_OUT = "timed out"


def _deadline(timeout: Optional[float]) -> Optional[float]:
    """When a call given timeout seconds must end, on the monotonic clock."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout >= 0:
        raise ValueError(f"timeout must be a number of seconds, not {timeout!r}")
    return time.monotonic() + timeout


def _left(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


def _timed_out(base: type[AudioExtractError], path: PathArg, timeout: Optional[float]) -> AudioExtractError:
    return error(base, TEXT_TIMED_OUT, text(path), f"after {timeout:g} s", builtin=TimeoutError)


def _probe_report(raw: bytes, path: PathArg, deadline: Optional[float] = None,
                  timeout: Optional[float] = None) -> Probe:
    # A probe past its caller's time never starts: only a probe already under way holds the library's one
    # probe, until its own limits end it.
    answer = m.module().probe_within(raw, -1 if deadline is None else _left(deadline) or 0.0)
    if answer is None:
        raise _timed_out(ProbeError, path, timeout)
    report = parse(answer)
    if not report.get("ok"):
        raise error(ProbeError, report.get("error", "probe failed"), text(path))
    return Probe.from_report(report)


def probe(path: PathArg, *, timeout: Optional[float] = None) -> Probe:
    """Describe a media file. Raises ProbeError (also FileNotFoundError, IsADirectoryError or PermissionError
    where one of those is the reason) when it cannot be read. With timeout (seconds), a probe that has not
    answered by then raises ProbeError that is also a TimeoutError; the library's probe itself goes on in
    the background until its own limits end it (a probe cannot be cancelled), and its answer is dropped."""
    raw = encode(path, "input")
    deadline = _deadline(timeout)
    if deadline is None:
        return _probe_report(raw, path)
    answer: list[Any] = []
    answered = threading.Event()

    def ask() -> None:
        try:
            answer.append(_probe_report(raw, path, deadline, timeout))
        except BaseException as e:  # handed to the caller
            answer.append(e)
        answered.set()
    threading.Thread(target=ask, name="audioextract-probe", daemon=True).start()
    if not answered.wait(_left(deadline)):
        raise _timed_out(ProbeError, path, timeout)
    if isinstance(answer[0], BaseException):
        raise answer[0]
    result: Probe = answer[0]
    return result


async def probe_async(path: PathArg, *, timeout: Optional[float] = None) -> Probe:
    """probe() on a worker thread, so the event loop runs on while a slow source is read. A cancelled await,
    or one past timeout (then a ProbeError that is also a TimeoutError), leaves the probe to end on its own
    (within the library's 15 s limit)."""
    encode(path, "input")
    _deadline(timeout)
    asked = asyncio.get_running_loop().run_in_executor(None, lambda: probe(path, timeout=timeout))
    try:
        return await asyncio.wait_for(asked, timeout)
    except asyncio.TimeoutError as e:  # TimeoutError itself from Python 3.11 on, as a stalled source's error is
        if isinstance(e, AudioExtractError):
            raise
        raise _timed_out(ProbeError, path, timeout) from None


def _no_stream(input: PathArg, p: Probe, stream: Optional[int], base: type[AudioExtractError]) -> AudioExtractError:
    """The error for a stream the input does not have, naming the ones it has."""
    have = ", ".join(str(a.index) for a in p.audio_streams) or "none"
    if stream is None or stream < 0:
        return error(base, h.TEXT_NO_AUDIO_STREAM, text(input))
    return error(base, h.TEXT_NO_AUDIO_STREAM, text(input), f"stream {stream} is not one; audio streams: {have}",
                 builtin=ValueError)


def chosen_stream(p: Probe, stream: Optional[int]) -> Optional[int]:
    """The stream to copy when none is named: the first audio stream, of the same audio in several variants
    of a presentation the cheapest (the library's own rule takes the lowest-numbered)."""
    if stream is not None:
        return stream
    a = p.audio()
    return a.index if a is not None else None


def _output_name(input: PathArg, p: Probe, stream: Optional[int], directory: PathArg) -> str:
    audio = p.audio(stream)
    if audio is None:
        raise _no_stream(input, p, stream, ProbeError)
    return default_output(text(input), p, audio, text(directory))


@overload
def output_for(input: str, stream: Optional[int] = None, directory: str = ".") -> str: ...
@overload
def output_for(input: PathArg, stream: Optional[int] = None, directory: PathArg = ".") -> Union[str, Path]: ...


def output_for(input: PathArg, stream: Optional[int] = None, directory: PathArg = ".") -> Union[str, Path]:
    """The output name the command-line host would choose for this input and stream: a Path when the input
    or the directory is a path object."""
    check_stream(stream)
    name = _output_name(input, probe(input), stream, directory)
    return like(directory if isinstance(directory, os.PathLike) else input, name)


class Extraction:
    """One extraction running on a library session.

    Creating it waits for a free session (at most four run at once in a process) and starts the copy. An
    existing output is replaced only with overwrite=True. Use it as a context manager, or call close():
    leaving always frees the session, cancelling it first if it is still running, so an extraction that did
    not finish leaves no file. `await extraction` waits for its Result without blocking the event loop.
    """

    def __init__(self, input: PathArg, output: PathArg, stream: Optional[int] = None, *,
                 overwrite: bool = False, timeout: Optional[float] = None) -> None:
        """timeout bounds the wait for a free session: past it, ExtractionError that is also a TimeoutError."""
        deadline = _deadline(timeout)
        self._prepare(input, output, stream, overwrite)
        if not self._slots.acquire(_left(deadline)):
            raise _timed_out(ExtractionError, output, timeout)
        self._launch()

    @classmethod
    def start_async(cls, input: PathArg, output: PathArg, stream: Optional[int] = None, *,
                    overwrite: bool = False) -> Starting:
        """Create an Extraction, waiting for a free session without blocking the event loop:
        `x = await Extraction.start_async(...)`, or `async with Extraction.start_async(...) as x:`, which on
        leaving cancels a copy that still runs and frees the session without blocking the loop."""
        async def start() -> Extraction:
            x = cls.__new__(cls)
            x._prepare(input, output, stream, overwrite)
            await x._slots.acquire_async()
            x._launch()  # the library's start does not block
            return x
        return Starting(start)

    def _prepare(self, input: PathArg, output: PathArg, stream: Optional[int], overwrite: bool) -> None:
        self._closed = True  # until a session is held
        self._src, self._dst, self._stream = encode(input, "input"), encode(output, "output"), check_stream(stream)
        self.input, self.output = text(input), text(output)
        self._given = (input, output)  # as the caller named them: results give paths of the same kind
        local = local_path(output)
        if local is None:
            raise error(ExtractionError, "an output must be a local file", self.output, builtin=ValueError)
        if not overwrite and os.path.lexists(local):
            raise error(ExtractionError, "output exists", self.output, "pass overwrite=True to replace it")
        self._local = local
        self._lib = m.module()
        self._slots, self._watcher = hub(self._lib)
        self._lock = threading.Lock()

    def _launch(self) -> None:
        try:
            while True:
                sid = self._lib.start(self._src, self._dst, self._stream)
                if sid != h.ERR_NO_SLOT:
                    break
                time.sleep(_FOREIGN_SLOT_RETRY_S)  # a caller outside this package holds a slot: rare
            if sid == h.ERR_BAD_PATH:
                raise ExtractionError("path empty or too long", self.output)
            if sid < 0:
                raise ExtractionError("cannot create a worker thread", self.output)
        except BaseException:
            self._slots.release()
            raise
        self._id = sid
        self._pid = os.getpid()
        self._watch: Watch = self._watcher.watch(sid)
        self._final: Optional[tuple[State, dict[str, Any]]] = None
        self._closed = False

    @property
    def state(self) -> State:
        """The session's state."""
        if self._final is not None:
            return self._final[0]
        return self._watch.state if self._watch.ended.is_set() else State(self._lib.status(self._id))

    @property
    def done(self) -> bool:
        """True once the extraction has ended (done, cancelled or failed)."""
        return self._watch.ended.is_set()

    def progress(self) -> Progress:
        """Where the copy has got to. Raises ExtractionClosed after close()."""
        with self._lock:
            if self._closed:
                raise ExtractionClosed("the extraction is closed", self.output)
            return progress_of(parse(self._lib.progress(self._id)))

    def _forked_away(self) -> bool:
        """True in a forked child, where the session is the parent's: the child neither cancels nor frees it,
        and the slot's id may be a session of the child's own."""
        if getattr(self, "_pid", None) not in (None, os.getpid()):
            self._closed = True
            return True
        return False

    def cancel(self) -> None:
        """Ask the worker to stop; it ends cancelled at once, even inside a network read."""
        if self._forked_away():
            return
        with self._lock:
            if not self._closed:
                self._lib.cancel(self._id)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Wait until the extraction has ended; False if the timeout passed first."""
        return self._watch.ended.wait(timeout)

    async def wait_async(self, on_progress: Optional[ProgressCallback] = None) -> Result:
        """Wait without blocking the event loop, then give the result (or raise as result() does)."""
        loop = asyncio.get_running_loop()
        ended = loop.create_future()

        def wake() -> None:
            try:
                loop.call_soon_threadsafe(lambda: settle(ended))
            except RuntimeError:
                pass  # the loop has closed: nobody waits any more
        self._watcher.when_ended(self._watch, wake)
        last = None if on_progress is None else self._report_progress(on_progress, None)
        while not ended.done():
            if on_progress is None:
                await ended
                break
            await asyncio.wait([ended], timeout=_PROGRESS_EVERY_S)
            last = self._report_progress(on_progress, last)
        if on_progress is not None:
            self._report_progress(on_progress, last)
        if self._needs_probe_for_error():
            return await loop.run_in_executor(None, self.result)
        return self.result()

    def __await__(self) -> Generator[Any, None, Result]:
        return self.wait_async().__await__()

    def _report_progress(self, on_progress: ProgressCallback, last: Optional[Progress]) -> Progress:
        """Report where the copy is if that changed since last. The first report is always the start, at 0: a
        small file may be copied whole before anyone looks."""
        p = self.progress()
        if last is None:
            last = dataclasses.replace(p, state=min(p.state, State.RUNNING), percent=0.0, processed_ms=0, packets=0)
            on_progress(last)
        if p != last:
            on_progress(p)
        return p

    def _final_report(self) -> tuple[State, dict[str, Any]]:
        with self._lock:
            if self._final is None:
                if not self._watch.ended.is_set():
                    raise AudioExtractError("the extraction has not ended", self.output)
                _log.drain()  # what FFmpeg said during the copy reaches logging before its result
                self._final = (self._watch.state, parse(self._lib.result(self._id)))
            return self._final

    def _needs_probe_for_error(self) -> bool:
        state, report = self._final_report()
        return state == State.FAILED and is_text(report.get("error", ""), h.TEXT_NO_AUDIO_STREAM) and self._stream >= 0

    def result(self) -> Result:
        """The outcome of an ended extraction: a Result, or ExtractionError / ExtractionCancelled."""
        state, r = self._final_report()
        if state == State.CANCELLED:
            raise ExtractionCancelled("cancelled", self.output)
        if state == State.FAILED:
            raise self._failure(r.get("error", "failed"))
        return result_of(r, self._given[1], self._given[0])

    def _failure(self, text_: str) -> AudioExtractError:
        if is_text(text_, h.TEXT_NO_AUDIO_STREAM) and self._stream >= 0:
            try:
                return _no_stream(self.input, probe(self.input), self._stream, ExtractionError)
            except AudioExtractError:
                pass
        if about_input(text_):
            return error(ExtractionError, text_, self.input)
        if text_.split(": ", 1)[0] == h.TEXT_OPEN_OUTPUT:  # say which of the usual reasons it is
            folder = os.path.dirname(self._local) or b"."
            if os.path.isdir(self._local):
                return error(ExtractionError, text_, self.output, "a directory", builtin=IsADirectoryError)
            if not os.path.isdir(folder):
                return error(ExtractionError, text_, self.output, "no such directory", builtin=FileNotFoundError)
            if not os.access(folder, os.W_OK | os.X_OK):
                return error(ExtractionError, text_, self.output, "permission denied", builtin=PermissionError)
        return error(ExtractionError, text_, self.output)

    def close(self) -> None:
        """Free the session (cancelling it first if it still runs, and waiting for it). Safe to call twice."""
        if self._forked_away() or self._closed:
            return
        if not self.done:
            self.cancel()
            self._watch.ended.wait()
        self._release()

    def close_soon(self) -> None:
        """close() without waiting: the session is cancelled now and freed once its worker has ended."""
        if self._forked_away() or self._closed:
            return
        if not self.done:
            self.cancel()
        self._watcher.let_go(self._watch, self._release)

    def _release(self) -> None:
        if self._forked_away():
            return
        with self._lock:
            if self._closed:
                return
            if self._final is None:
                self._final = (self._watch.state, parse(self._lib.result(self._id)))
            self._lib.free(self._id)
            self._closed = True
        self._slots.release()

    def __enter__(self) -> Extraction:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> Extraction:
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close_soon()

    def __del__(self) -> None:
        # A forgotten handle still gives its session back (a running copy is cancelled, and leaves no file).
        if not getattr(self, "_closed", True):
            try:
                self.close_soon()
            except Exception:
                pass  # at interpreter exit the module may already be gone


class Starting:
    """An Extraction being started: awaited, it gives the Extraction; as an async context manager, it gives
    the Extraction and closes it on leaving (cancelled if it still runs, freed without blocking the loop)."""

    def __init__(self, start: Callable[[], Awaitable[Extraction]]) -> None:
        self._start = start
        self._x: Optional[Extraction] = None

    def __await__(self) -> Generator[Any, None, Extraction]:
        return self._start().__await__()

    async def __aenter__(self) -> Extraction:
        self._x = await self._start()
        return self._x

    async def __aexit__(self, *exc: object) -> None:
        if self._x is not None:
            self._x.close_soon()


def _follow(x: Extraction, on_progress: Optional[ProgressCallback], deadline: Optional[float] = None,
            timeout: Optional[float] = None) -> Result:
    """Wait for the copy (and report its progress); past the deadline, cancel it and raise TimeoutError."""
    step = None if on_progress is None else _PROGRESS_EVERY_S
    last = None if on_progress is None else x._report_progress(on_progress, None)  # at once: a short copy's start
    while True:
        left = _left(deadline)
        if x.wait(step if left is None else left if step is None else min(step, left)):
            break
        if on_progress is not None:
            last = x._report_progress(on_progress, last)
        if deadline is not None and time.monotonic() >= deadline:
            x.cancel()
            x.wait()
            if x.state == State.CANCELLED:  # one that finished first is whole, and kept
                raise _timed_out(ExtractionError, x._given[1], timeout)
            break
    if on_progress is not None:
        x._report_progress(on_progress, last)
    return x.result()


def extract(input: PathArg, output: Optional[PathArg] = None, stream: Optional[int] = None, *,
            overwrite: bool = False, on_progress: Optional[ProgressCallback] = None,
            timeout: Optional[float] = None) -> Result:
    """Copy one audio stream of input into output and wait for it.

    output defaults to the input's name with the stream's suggested extension, in the current directory.
    An existing output is replaced only with overwrite=True. on_progress, if given, is called with each
    new Progress while the copy runs (the last one once). Ctrl-C (KeyboardInterrupt) cancels the
    extraction, which leaves no file, and is raised again. timeout (seconds) bounds the whole call, the wait
    for a session included: past it the extraction is cancelled, leaves no file, and ExtractionError that is
    also a TimeoutError is raised.
    """
    check_stream(stream)
    deadline = _deadline(timeout)
    if output is None or (stream is None and names_a_playlist(input)):
        p = probe(input)
        stream = chosen_stream(p, stream)
        if output is None:
            output = like(input, _output_name(input, p, stream, "."))
    out: PathArg = output
    left = _left(deadline)
    with Extraction(input, out, stream, overwrite=overwrite, timeout=left) as x:
        return _follow(x, on_progress, deadline, timeout)


async def extract_async(input: PathArg, output: Optional[PathArg] = None, stream: Optional[int] = None, *,
                        overwrite: bool = False, on_progress: Optional[ProgressCallback] = None,
                        timeout: Optional[float] = None) -> Result:
    """extract() for asyncio: waits for a session and for the copy without blocking the event loop.
    Cancelling the await at any point, or timeout passing, cancels the extraction, which leaves no file,
    and frees its session without waiting for it (past timeout: ExtractionError that is also a TimeoutError)."""
    check_stream(stream)
    _deadline(timeout)
    try:
        return await asyncio.wait_for(_extract_async(input, output, stream, overwrite, on_progress), timeout)
    except asyncio.TimeoutError as e:  # TimeoutError itself from Python 3.11 on, as a stalled source's error is
        if isinstance(e, AudioExtractError):
            raise
        raise _timed_out(ExtractionError, output if output is not None else input, timeout) from None


async def _extract_async(input: PathArg, output: Optional[PathArg], stream: Optional[int], overwrite: bool,
                         on_progress: Optional[ProgressCallback]) -> Result:
    if output is None or (stream is None and names_a_playlist(input)):
        p = await probe_async(input)
        stream = chosen_stream(p, stream)
        output = _output_name(input, p, stream, ".") if output is None else output
    x = await Extraction.start_async(input, output, stream, overwrite=overwrite)
    try:
        result = await x.wait_async(on_progress)
    except BaseException:
        x.close_soon()
        raise
    x.close_soon()  # it has ended: freed at once
    return result
