"""The library's JSON reports as typed objects.

Reports are UTF-8: a file name or tag that is not shows U+FFFD where its bytes were. A result's paths are
therefore the ones the caller gave, which os.fsencode turns back into the original bytes.
"""
from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional, Union

from ._module import State


def parse(text: bytes) -> dict[str, Any]:
    report: dict[str, Any] = json.loads(text.decode("utf-8", "surrogateescape"))
    return report


@dataclass(frozen=True)
class Stream:
    """One stream of a file, of any type."""
    index: int
    type: str
    codec: str
    width: int = 0
    height: int = 0
    fps: float = 0.0


@dataclass(frozen=True)
class Disposition:
    """The file's own marks for a track, as people choose tracks by them."""
    default: bool = False
    forced: bool = False
    commentary: bool = False
    hearing_impaired: bool = False
    visual_impaired: bool = False


@dataclass(frozen=True)
class AudioStream:
    """An audio stream: what extraction needs to know of it, and what people choose it by."""
    index: int
    codec: str
    channels: int
    sample_rate: int
    bitrate: int
    language: str
    suggested_ext: str
    title: str = ""  # "Director's commentary"; "" for a track without one
    disposition: Disposition = field(default_factory=Disposition)
    # A presentation's stream: the declared bandwidth of the variant that carries it muxed (0 otherwise), and
    # the streams that are the same audio in its other variants.
    variant_bandwidth: int = 0
    same_audio_as: tuple[int, ...] = ()

    @classmethod
    def from_report(cls, a: dict[str, Any]) -> AudioStream:
        d = a.get("disposition", {})
        return cls(index=a["index"], codec=a["codec"], channels=a["channels"], sample_rate=a["sample_rate"],
                   bitrate=a["bitrate"], language=a["language"], suggested_ext=a["suggested_ext"],
                   title=a.get("title", ""),
                   disposition=Disposition(**{k: bool(d.get(k, False)) for k in Disposition.__dataclass_fields__}),
                   variant_bandwidth=a.get("variant_bandwidth", 0), same_audio_as=tuple(a.get("same_audio_as", ())))


@dataclass(frozen=True)
class Probe:
    """What the library reports of a media file."""
    format: str
    duration_ms: int
    streams: list[Stream] = field(default_factory=list)
    audio_streams: list[AudioStream] = field(default_factory=list)
    truncated: bool = False  # the file has more streams than the report could list

    @classmethod
    def from_report(cls, r: dict[str, Any]) -> Probe:
        return cls(format=r["format"], duration_ms=r["duration_ms"],
                   streams=[Stream(**s) for s in r["streams"]],
                   audio_streams=[AudioStream.from_report(a) for a in r["audio_streams"]],
                   truncated=bool(r.get("truncated", False)))

    def audio(self, index: Optional[int] = None, *, language: Optional[str] = None,
              codec: Optional[str] = None) -> Optional[AudioStream]:
        """The first audio stream that has this index (any when None or negative: of the same audio in
        several variants of a presentation, the cheapest), this language tag and this codec name (any when
        None); None when no audio stream has them all."""
        for a in self.audio_streams:
            if ((index is None or index < 0 or a.index == index) and (language is None or a.language == language)
                    and (codec is None or a.codec == codec)):
                return a if index is not None and index >= 0 else self.cheapest(a)
        return None

    def cheapest(self, audio: AudioStream) -> AudioStream:
        """Of the streams that are the same audio as this one (a presentation's variants), the cheapest to
        fetch: the lowest variant bandwidth, then the lowest index."""
        twins = [a for a in self.audio_streams if a.index in audio.same_audio_as] + [audio]
        return min(twins, key=lambda a: (a.variant_bandwidth, a.index))

    def distinct_audio(self) -> list[AudioStream]:
        """The audio streams, the same audio in several variants once (the cheapest)."""
        return [a for a in self.audio_streams if self.cheapest(a) is a]


@dataclass(frozen=True)
class Progress:
    """Where a running extraction has got to."""
    state: State
    percent: float
    processed_ms: int
    total_ms: int
    packets: int


@dataclass(frozen=True)
class Result:
    """A finished extraction. out_path and input are of the kind given (a Path for a path object)."""
    out_path: Union[str, Path]
    out_size_bytes: int
    codec: str
    duration_ms: int
    packets_written: int
    elapsed_ms: int
    input: Union[str, Path, None] = None


def progress_of(r: dict[str, Any]) -> Progress:
    return Progress(state=State(r["state"]), percent=r["percent"], processed_ms=r["processed_ms"],
                    total_ms=r["total_ms"], packets=r["packets"])


def result_of(r: dict[str, Any], output: Any = None, input: Any = None) -> Result:
    """The Result of a result report; output and input, as the caller gave them, choose the paths' kind."""
    # The report shows a name that is not UTF-8 with U+FFFD in place of its bytes: the name given is the one
    # that names the file.
    out: Union[str, Path] = r["out_path"] if output is None else os.fsdecode(output)
    if isinstance(output, os.PathLike):
        out = Path(out)
    given: Union[str, Path, None] = None
    if input is not None:
        given = Path(os.fsdecode(input)) if isinstance(input, os.PathLike) else os.fsdecode(input)
    return Result(out_path=out, out_size_bytes=r["out_size_bytes"], codec=r["codec"], duration_ms=r["duration_ms"],
                  packets_written=r["packets_written"], elapsed_ms=r["elapsed_ms"], input=given)
