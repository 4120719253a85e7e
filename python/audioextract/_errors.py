"""The package's exceptions. Each failure is also the built-in exception a Python program already catches
for that fault (a missing input is a FileNotFoundError, a stream that is not there a ValueError), and a
fault reads the same whether probe or an extraction met it."""
from __future__ import annotations

import errno
from typing import Any, Optional

import socket
import ssl

from . import _header as h
from ._header import TEXT_OPEN_INPUT


class AudioExtractError(Exception):
    """A failure of the library or of this package; `text` is the library's own error text."""

    def __init__(self, text: str, path: Optional[str] = None, detail: str = "") -> None:
        message = f"{path}: {text}" if path else text
        super().__init__(message + (f" ({detail})" if detail else ""))
        self.text = text
        self.path = path
        self.detail = detail

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else self.text

    def __reduce__(self) -> tuple[Any, ...]:
        # A class that is also a built-in exception is made at run time: it is rebuilt by the same factory
        # on the other side (another process of a pool, a Dask worker), with its errno.
        kind = type(self)
        pair = _pairs.get(kind)
        if pair is None:
            return (kind, (self.text, self.path, self.detail))
        code = self.errno if isinstance(self, OSError) else 0
        return (_remake, (pair[0], pair[1], self.text, self.path, self.detail, code))


class ProbeError(AudioExtractError):
    """The probe failed ("cannot open input: <reason>", "no stream info", ...)."""


class ExtractionError(AudioExtractError):
    """The extraction failed; `text` is one of the texts the library's header lists, or the package's own
    refusal before starting ("output exists", "an output must be a local file", ...)."""


class ExtractionCancelled(AudioExtractError):
    """The extraction was cancelled; it left no file."""


class ExtractionClosed(AudioExtractError, ValueError):
    """The Extraction was closed: its session is gone (and its slot may be another extraction's now)."""


# The reasons the library gives after "cannot open input: " (its own words, listed in its header) and after
# "cannot open output file: " (the system's), and the built-in exception each one is.
_REASONS: dict[str, tuple[type[OSError], int]] = {
    h.REASON_NOT_FOUND: (FileNotFoundError, errno.ENOENT),
    h.REASON_IS_FOLDER: (IsADirectoryError, errno.EISDIR),
    h.REASON_PERMISSION: (PermissionError, errno.EACCES),
    h.REASON_REFUSED: (ConnectionRefusedError, errno.ECONNREFUSED),
    h.REASON_RESET: (ConnectionResetError, errno.ECONNRESET),
    h.REASON_UNREACHABLE: (ConnectionError, errno.EHOSTUNREACH),
    h.REASON_NAME: (socket.gaierror, socket.EAI_NONAME),
    h.REASON_TLS: (ssl.SSLCertVerificationError, 1),
    h.REASON_TIMED_OUT: (TimeoutError, errno.ETIMEDOUT),
}
# The package's own texts that are built-in exceptions too.
_OWN: dict[str, tuple[type[OSError], int]] = {"output exists": (FileExistsError, errno.EEXIST)}
# The errno each built-in class stands for, where the package names the class itself.
_ERRNO: dict[type[Exception], int] = {
    FileNotFoundError: errno.ENOENT, IsADirectoryError: errno.EISDIR, NotADirectoryError: errno.ENOTDIR,
    PermissionError: errno.EACCES, FileExistsError: errno.EEXIST, TimeoutError: errno.ETIMEDOUT,
}
_mixed: dict[tuple[type[AudioExtractError], type[Exception]], type[AudioExtractError]] = {}
_pairs: dict[type[AudioExtractError], tuple[type[AudioExtractError], type[Exception]]] = {}


def _kind(base: type[AudioExtractError], builtin: type[Exception]) -> type[AudioExtractError]:
    """The class that is both the package's error and the built-in one, e.g. a ProbeError that is a
    FileNotFoundError. Made once per pair; it keeps the package's class name."""
    kind = _mixed.get((base, builtin))
    if kind is None:
        kind = type(base.__name__, (base, builtin), {"__module__": base.__module__,
                                                     "__qualname__": base.__qualname__})
        _mixed[(base, builtin)] = kind
        _pairs[kind] = (base, builtin)
    return kind


def _remake(base: type[AudioExtractError], builtin: type[Exception], text: str, path: Optional[str],
            detail: str, code: int) -> AudioExtractError:
    """An exception of a made class, from what __reduce__ kept of it."""
    e = _kind(base, builtin)(text, path, detail)
    if isinstance(e, OSError):
        e.errno, e.strerror, e.filename = code, text, path
    return e


def _reason(text: str) -> Optional[str]:
    """The reason after "cannot open input: " or "cannot open output file: ", if the text has one."""
    for head in (h.TEXT_OPEN_INPUT, h.TEXT_OPEN_OUTPUT):
        if text.startswith(head + ": "):
            return text[len(head) + 2:]
    return None


def normalize(text: str) -> str:
    """The probe says "open: <reason>" where an extraction says "cannot open input: <reason>": one text."""
    return f"{TEXT_OPEN_INPUT}: {text[len('open: '):]}" if text.startswith("open: ") else text


def error(base: type[AudioExtractError], text: str, path: Optional[str] = None, detail: str = "",
          builtin: Optional[type[Exception]] = None) -> AudioExtractError:
    """The exception for a failure text: of class base, and of the matching built-in class, if any."""
    text = normalize(text)
    code = _ERRNO.get(builtin, 0) if builtin is not None else 0
    if builtin is None:
        why = _reason(text)
        known = _OWN.get(text) or next((k for r, k in _REASONS.items() if why is not None and why.startswith(r)), None)
        if known is not None:
            builtin, code = known
    if builtin is None:
        return base(text, path, detail)
    e = _kind(base, builtin)(text, path, detail)
    if isinstance(e, OSError):
        e.errno, e.strerror, e.filename = code, text, path
    return e
