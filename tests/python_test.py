"""The Python package against the built library: reports, extractions, errors, and the rules it keeps for its
callers (threads, event loops, slots, overwriting)."""
import asyncio
import errno
import json
import logging
import multiprocessing
import os
import shutil
import socket
import struct
import tempfile
import threading
import time
from pathlib import Path

import pytest

import audioextract as ae
from python_media import media, packets, payloads

STAGE = os.path.dirname(os.path.dirname(os.path.abspath(ae.__file__)))


@pytest.mark.parametrize("name,stream,codec,ext", [
    ("mp4_two.mp4", 2, "ac3", "ac3"),
    ("three_audio.mkv", 1, "aac", "m4a"),
    ("flac.flac", None, "flac", "flac"),
])
def test_probe_and_extract_agree_with_ffprobe(tmp_path, name, stream, codec, ext):
    p = ae.probe(media(name))
    audio = p.audio(stream)
    assert (audio.codec, audio.suggested_ext) == (codec, ext)
    assert [s.index for s in p.streams] == list(range(len(p.streams)))
    out = tmp_path / f"o.{ext}"
    r = ae.extract(media(name), out, stream)
    assert r.codec == codec and r.out_size_bytes == out.stat().st_size
    assert r.packets_written == packets(str(out), 0) == packets(media(name), audio.index)


def dear_first_presentation(tmp_path):
    """hls_muxed with its dearer variant named first: the same audio muxed into two variants."""
    shutil.copytree(media("hls_muxed"), tmp_path / "p")
    lines = (tmp_path / "p" / "master.m3u8").read_text().split("\n")
    variants = [lines[i:i + 2] for i, line in enumerate(lines) if line.startswith("#EXT-X-STREAM-INF")]
    master = tmp_path / "p" / "dear_first.m3u8"
    master.write_text("\n".join(["#EXTM3U", *variants[1], *variants[0], ""]))
    return master


def test_a_presentations_audio_comes_from_its_cheapest_variant(tmp_path):
    master = dear_first_presentation(tmp_path)
    p = ae.probe(master)
    dear, cheap = p.audio_streams
    assert (dear.index, dear.same_audio_as, cheap.index, cheap.same_audio_as) == (1, (3,), 3, (1,))
    assert dear.variant_bandwidth > cheap.variant_bandwidth > 0
    assert p.audio().index == 3 and p.audio(1).index == 1
    assert [a.index for a in p.distinct_audio()] == [3]
    # The variants' audio differs in bit rate: each copy holds its own variant's packets.
    for name, playlist in (("cheap.m4a", "v0.m3u8"), ("dear.m4a", "v1.m3u8")):
        ae.extract(tmp_path / "p" / playlist, tmp_path / name)
    ae.extract(master, tmp_path / "a.m4a")
    ae.extract(master, tmp_path / "b.m4a", 1)
    assert payloads(str(tmp_path / "a.m4a"), 0) == payloads(str(tmp_path / "cheap.m4a"), 0)
    assert payloads(str(tmp_path / "b.m4a"), 0) == payloads(str(tmp_path / "dear.m4a"), 0)
    assert payloads(str(tmp_path / "a.m4a"), 0) != payloads(str(tmp_path / "b.m4a"), 0)
    records = ae.extract_all(master, tmp_path / "all")
    assert [os.path.basename(str(r.output)) for r in records] == ["dear_first.3.m4a"]


def test_default_output_follows_the_host(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ae.extract(media("mp4_two.mp4"))
    ae.extract(media("three_audio.mkv"), stream=2)
    assert sorted(os.listdir(tmp_path)) == ["mp4_two.m4a", "three_audio.ac3"]



def silent_server():
    """A loopback server that accepts connections and never answers: a probe of it stalls to its limit."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    return server, f"http://127.0.0.1:{server.getsockname()[1]}/clip.mp4"


def unprivileged(fn):
    """fn's result in a child process that has given up root (errors as texts), or skip when that is impossible."""
    if os.getuid() != 0:
        return fn()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgid(65534)
            os.setuid(65534)
            out = repr(fn())
        except BaseException as e:  # a child must never return into pytest
            out = f"{type(e).__name__}|{getattr(e, 'text', '')}|{isinstance(e, PermissionError)}"
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(pid, 0)
    return out


# One fault reads the same from probe and from an extraction, and is the built-in exception Python programs
# already catch for it.
@pytest.mark.parametrize("make,builtin,text", [
    (lambda d: d / "missing.mp4", FileNotFoundError, "cannot open input: No such file or directory"),
    (lambda d: d, IsADirectoryError, "cannot open input: Is a directory"),
])
def test_an_input_fault_is_one_error_everywhere(tmp_path, make, builtin, text):
    src = make(tmp_path)
    calls = {"probe": lambda: ae.probe(src), "extract": lambda: ae.extract(src, tmp_path / "o.mka"),
             "async": lambda: asyncio.run(ae.extract_async(src, tmp_path / "o.mka"))}
    messages = set()
    for name, call in calls.items():
        with pytest.raises(builtin) as e:
            call()
        assert isinstance(e.value, ae.AudioExtractError) and e.value.text == text, name
        assert e.value.filename == str(src) and e.value.errno
        messages.add(str(e.value))
    assert messages == {f"{src}: {text}"}
    assert os.listdir(tmp_path) == [] or src == tmp_path


def test_an_unreadable_input_is_a_permission_error(tmp_path):
    folder = Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o755)
        shutil.copy(media("wav.wav"), folder / "in.wav")
        (folder / "in.wav").chmod(0o600)
        got = unprivileged(lambda: ae.probe(folder / "in.wav"))
        assert got == "ProbeError|cannot open input: Permission denied|True"
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("call,kind,builtin,text", [
    (lambda d: ae.extract(media("video_only.mp4"), d / "o.m4a"), ae.ExtractionError, None, "no audio stream"),
    (lambda d: ae.extract(media("mp4_aac.mp4"), d / "o.nope"), ae.ExtractionError, None,
     "cannot create output (bad extension?)"),
    (lambda d: ae.extract(media("mp4_aac.mp4"), d / "o.ac3"), ae.ExtractionError, None,
     "write header failed (codec/container mismatch?): aac cannot be stored in .ac3; .m4a can"),
    (lambda d: ae.extract(media("mp4_aac.mp4"), d / "no" / "o.m4a"), ae.ExtractionError, FileNotFoundError,
     "cannot open output file: No such file or directory"),
    (lambda d: (d / "x.m4a").mkdir() or ae.extract(media("mp4_aac.mp4"), d / "x.m4a", overwrite=True),
     ae.ExtractionError, IsADirectoryError,
     "cannot open output file: the output is a folder"),
    (lambda d: ae.extract(media("mp4_aac.mp4"), "http://127.0.0.1:9/o.m4a"), ae.ExtractionError, ValueError,
     "an output must be a local file"),
    # a stream the file does not have names those it has, whichever way the output is named
    (lambda d: ae.extract(media("mp4_two.mp4"), d / "o.m4a", 0), ae.ExtractionError, ValueError,
     "no audio stream"),
    (lambda d: ae.extract(media("mp4_two.mp4"), stream=7), ae.ProbeError, ValueError, "no audio stream"),
    (lambda d: asyncio.run(ae.extract_async(media("mp4_two.mp4"), d / "o.m4a", 0)), ae.ExtractionError,
     ValueError, "no audio stream"),
])
def test_failures_raise_with_the_library_text(tmp_path, call, kind, builtin, text):
    with pytest.raises(kind) as e:
        call(tmp_path)
    assert e.value.text == text
    if builtin is not None:
        assert isinstance(e.value, builtin)
    if isinstance(e.value, OSError):
        assert e.value.errno != 0 and e.value.filename is not None, (e.value.errno, e.value.filename)
    if builtin is ValueError and text == "no audio stream":
        assert "audio streams: 1, 2" in str(e.value)
    assert [f for f in tmp_path.iterdir() if not f.is_dir()] == []


class _StatusServer:
    """A loopback http server answering /forbidden with 403 and anything else with 404; /reset drops the
    connection with a reset."""

    def __init__(self):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/reset":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                    self.close_connection = True
                    return
                self.send_response(403 if self.path == "/forbidden" else 404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"


@pytest.fixture(scope="module")
def status_server():
    s = _StatusServer()
    yield s.url
    s.server.shutdown()


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# An address that cannot be opened raises the built-in exception for its fault, from the library's own words,
# from the probe and from an extraction alike.
@pytest.mark.parametrize("where,builtin,number", [
    ("/missing.wav", FileNotFoundError, errno.ENOENT),
    ("/forbidden", PermissionError, errno.EACCES),
    ("closed", ConnectionRefusedError, errno.ECONNREFUSED),
    ("/reset", ConnectionResetError, errno.ECONNRESET),
    ("http://no-such-host.invalid/a.wav", socket.gaierror, socket.EAI_NONAME),
])
def test_network_failures_are_pythons_own_exceptions(tmp_path, status_server, where, builtin, number):
    url = (where if where.startswith("http") else f"http://127.0.0.1:{_closed_port()}/a.wav" if where == "closed"
           else status_server + where)
    for call, kind in ((lambda: ae.probe(url), ae.ProbeError), (lambda: ae.extract(url, tmp_path / "o.mka"),
                                                                  ae.ExtractionError)):
        with pytest.raises(builtin) as e:
            call()
        assert isinstance(e.value, kind) and e.value.errno == number, (type(e.value).__mro__, e.value.errno)
    assert os.listdir(tmp_path) == []


def test_an_untrusted_certificate_is_an_ssl_verification_error(tmp_path, monkeypatch):
    import ssl
    import subprocess
    import sys
    tls = media("tls")
    server = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "range_server.py"),
                               "--cert", f"{tls}/other.pem", "--key", f"{tls}/other.key", media("wav.wav")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        monkeypatch.setenv("SSL_CERT_FILE", f"{tls}/ca.pem")
        with pytest.raises(ssl.SSLCertVerificationError) as e:
            ae.probe(f"https://127.0.0.1:{port}/wav.wav")
        assert isinstance(e.value, ae.ProbeError) and e.value.text.endswith(": Certificate not trusted")
    finally:
        server.stdin.close()
        server.wait(10)


def test_results_carry_their_paths_as_given(tmp_path):
    """A result names its output and input as the caller did: Path objects stay paths, text stays text."""
    src = media("wav.wav")
    for given_in, given_out, kind in [(Path(src), tmp_path / "a.wav", Path), (src, str(tmp_path / "b.wav"), str)]:
        r = ae.extract(given_in, given_out)
        assert isinstance(r.out_path, kind) and isinstance(r.input, kind)
        assert (str(r.out_path), str(r.input)) == (str(given_out), src)
    assert ae.__version__ == ae.version().split(" ")[0]


# Arguments the library would refuse or misread are refused first, naming the argument at fault.
@pytest.mark.parametrize("args,kind,words", [
    (("", "o.mka"), ValueError, "input path is empty"),
    (("in.mka", ""), ValueError, "output path is empty"),
    (("in.mka", "o.mka", 1.0), TypeError, "stream must be an int"),
    (("in.mka", "o.mka", True), TypeError, "stream must be an int"),
    ((3, "o.mka"), TypeError, "input must be a str, bytes or path object"),
    (("x" * 1199, "o.mka"), ValueError, "input path is longer than 1198 bytes"),
])
def test_bad_arguments_are_refused_before_the_library(tmp_path, args, kind, words):
    for call in (ae.extract, ae.Extraction):
        with pytest.raises(kind, match=words):
            call(*args)
    assert os.listdir(tmp_path) == []


# One overwrite rule at every entry point: an existing output is kept unless overwrite=True, and "file:" is
# the file behind it.
ENTRY_POINTS = {
    "extract": lambda src, out, **kw: ae.extract(src, out, **kw),
    "Extraction": lambda src, out, **kw: ae.Extraction(src, out, **kw).__enter__().wait() and None,
    "extract_async": lambda src, out, **kw: asyncio.run(ae.extract_async(src, out, **kw)),
    "extract_many": lambda src, out, **kw: many_one(src, out, **kw),
}


def many_one(src, out, **kw):
    record, = ae.extract_many([src], os.path.dirname(str(out).removeprefix("file:").removeprefix("FILE:")),
                              ext="mka", progress=False, **kw)
    if not record.ok:
        raise ae.ExtractionError(record.error)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("prefix", ["", "file:", "FILE:"])
def test_existing_output_is_kept_without_overwrite(tmp_path, entry, prefix):
    src = tmp_path / "wav.wav"
    shutil.copy(media("wav.wav"), src)
    out = tmp_path / "wav.mka"
    out.write_bytes(b"mine")
    with pytest.raises(ae.ExtractionError, match="output exists"):
        ENTRY_POINTS[entry](src, prefix + str(out))
    assert out.read_bytes() == b"mine"
    ENTRY_POINTS[entry](src, prefix + str(out), overwrite=True)
    assert out.read_bytes()[:4] == b"\x1a\x45\xdf\xa3" and sorted(os.listdir(tmp_path)) == ["wav.mka", "wav.wav"]


def test_paths_as_bytes_path_objects_and_names_that_are_not_utf8(tmp_path):
    src = os.fsencode(tmp_path) + b"/in\xff.mka"
    shutil.copy(media("three_audio.mkv"), src)
    r = ae.extract(src, os.fsencode(tmp_path) + b"/out\xfe.ac3", 2)
    assert os.fsencode(r.out_path) == os.fsencode(tmp_path) + b"/out\xfe.ac3"
    assert ae.probe(src).format == "matroska,webm"
    assert ae.output_for(Path(media("mp4_two.mp4")), 2, tmp_path) == tmp_path / "mp4_two.ac3"
    assert ae.output_for(media("mp4_two.mp4")) == "mp4_two.m4a"


def test_probe_picks_streams_by_language_and_codec():
    p = ae.probe(media("mp4_two.mp4"))
    assert p.audio(language="fra").index == 2 and p.audio(codec="aac").index == 1
    assert p.audio(language="fra", codec="aac") is None and p.audio(9) is None


def test_probe_gives_each_tracks_title_and_flags():
    a = ae.probe(media("tracks.mkv")).audio_streams
    assert [s.title for s in a] == ["Main", "Director's commentary", 'Beschreibung "Hörfilm"']
    assert a[0].disposition == ae.Disposition(default=True)
    assert a[1].disposition == ae.Disposition(commentary=True)
    assert a[2].disposition == ae.Disposition(forced=True, hearing_impaired=True, visual_impaired=True)
    assert ae.probe(media("wav.wav")).audio_streams[0].title == ""


@pytest.mark.parametrize("name,ext", [("long.mkv", "mka"), ("wav.wav", "wav")])
@pytest.mark.parametrize("form", ["sync", "async"])
def test_progress_starts_at_0_and_reports_done_once(tmp_path, name, ext, form):
    # The small file is copied whole before the first look: its reports still start at 0.
    seen = []
    if form == "sync":
        ae.extract(media(name), tmp_path / f"o.{ext}", on_progress=seen.append)
    else:
        asyncio.run(ae.extract_async(media(name), tmp_path / f"o.{ext}", on_progress=seen.append))
    assert (seen[0].percent, seen[0].packets, seen[0].processed_ms) == (0.0, 0, 0)
    assert seen[0].state in (ae.State.PENDING, ae.State.RUNNING)
    assert seen[-1].percent == 100.0 and seen[-1].state is ae.State.DONE
    assert [p.state for p in seen].count(ae.State.DONE) == 1
    assert [p.percent for p in seen] == sorted(p.percent for p in seen)


def test_ffmpeg_log_reaches_logging_before_the_outcome(tmp_path, caplog):
    # An MP4 with samples and no index: FFmpeg says why it gives up.
    damaged = tmp_path / "no_index.mp4"
    damaged.write_bytes(struct.pack(">I4s4sI4s", 20, b"ftyp", b"isom", 512, b"isom") +
                        struct.pack(">I4s", 4008, b"mdat") + bytes(4000))
    caplog.set_level(logging.DEBUG, logger="audioextract")
    try:
        ae.set_log_level("warning")
        for call in (lambda: ae.probe(damaged), lambda: ae.extract(damaged, tmp_path / "o.m4a")):
            caplog.clear()
            with pytest.raises(ae.AudioExtractError):
                call()
            said = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "audioextract"]
            assert any(level == logging.ERROR and "moov atom not found" in text for level, text in said)
            assert all(level >= logging.WARNING for level, _ in said)
        ae.set_log_level("quiet")
        caplog.clear()
        with pytest.raises(ae.ProbeError):
            ae.probe(damaged)
        time.sleep(0.3)  # longer than the log thread's turn
        assert [r for r in caplog.records if r.name == "audioextract"] == []
    finally:
        ae.set_log_level("quiet")


class _Raising(logging.Handler):
    def emit(self, record):
        raise RuntimeError("a host's broken handler")


class _Blocking(logging.Handler):
    def __init__(self):
        super().__init__()
        self.release = threading.Event()

    def emit(self, record):
        self.release.wait()


class _RaisingFilter(logging.Filter):
    def filter(self, record):
        raise ValueError("a host's broken filter")


# A host's handler or filter is its own code: one that raises or blocks must not end or stall the package's
# threads, so every later copy still ends within its timeout.
@pytest.mark.parametrize("kind", ["raising handler", "raising filter", "blocking handler"])
def test_a_log_handler_that_raises_or_blocks_holds_up_no_copy(tmp_path, kind, monkeypatch):
    damaged = tmp_path / "no_index.mp4"  # FFmpeg logs an error for it
    damaged.write_bytes(struct.pack(">I4s4sI4s", 20, b"ftyp", b"isom", 512, b"isom") +
                        struct.pack(">I4s", 4008, b"mdat") + bytes(4000))
    monkeypatch.setattr(logging, "raiseExceptions", False)  # logging's own report of a failing handler
    logger = logging.getLogger("audioextract")
    blocking = _Blocking()
    hook = {"raising handler": _Raising(), "blocking handler": blocking}.get(kind)
    log_filter = _RaisingFilter() if kind == "raising filter" else None
    seen: list[str] = []
    collector = logging.Handler()
    collector.emit = lambda record: seen.append(record.getMessage())  # type: ignore[method-assign]
    logger.addHandler(collector)  # called before the hook
    if hook:
        logger.addHandler(hook)
    if log_filter:
        logger.addFilter(log_filter)
    logger.setLevel(logging.DEBUG)
    try:
        ae.set_log_level("warning")
        for i in range(3):
            seen.clear()
            with pytest.raises(ae.AudioExtractError):
                ae.extract(damaged, tmp_path / f"bad{i}.m4a", timeout=10)
            if kind == "raising handler":  # every line still reaches the handlers, before the outcome
                assert any("moov atom not found" in line for line in seen)
            started = time.monotonic()
            r = ae.extract(media("wav.wav"), tmp_path / f"o{i}.wav", timeout=10)
            assert r.packets_written > 0 and time.monotonic() - started < 5
        with pytest.raises(ae.AudioExtractError):
            ae.probe(damaged, timeout=10)
    finally:
        ae.set_log_level("quiet")
        blocking.release.set()
        logger.removeHandler(collector)
        if hook:
            logger.removeHandler(hook)
        if log_filter:
            logger.removeFilter(log_filter)
        logger.setLevel(logging.NOTSET)


# A probe whose caller gave up before the library's one probe was free never starts: the next probe waits only
# for the probe under way.
def test_a_probe_past_its_time_never_starts(tmp_path):
    server, url = silent_server()
    try:
        with pytest.raises(ae.ProbeError):
            ae.probe(url, timeout=0.3)  # under way: holds the probe until the server's stall ends it
        for _ in range(5):  # each gives up waiting for the probe under way, and starts nothing
            with pytest.raises(ae.ProbeError):
                ae.probe(url, timeout=0.2)
        started = time.monotonic()
        assert ae.probe(media("wav.wav")).audio_streams  # after the one under way alone, not six stalls
        assert time.monotonic() - started < 25
    finally:
        server.close()


def test_cancel_and_ctrl_c_leave_nothing(tmp_path):
    with ae.Extraction(media("long.mkv"), tmp_path / "a.mka") as x:
        x.cancel()
        assert x.wait(10)
        assert x.state is ae.State.CANCELLED
        with pytest.raises(ae.ExtractionCancelled):
            x.result()

    def interrupt(progress):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        ae.extract(media("long.mkv"), tmp_path / "b.mka", on_progress=interrupt)
    assert os.listdir(tmp_path) == []


def test_a_closed_extraction_says_so_even_once_its_slot_is_reused(tmp_path):
    x = ae.Extraction(media("wav.wav"), tmp_path / "a.wav")
    x.wait(10)
    x.close()
    with ae.Extraction(media("long.mkv"), tmp_path / "b.mka") as other:
        for _ in range(2):
            with pytest.raises(ae.ExtractionClosed):
                x.progress()
        assert x.state is ae.State.DONE and x.result().packets_written > 0
        other.cancel()


def test_many_threads_at_once_each_get_their_result(tmp_path):
    want = packets(media("mkv_many.mkv"), 3)
    errors = []

    def work(n):
        try:
            assert ae.probe(media("mkv_many.mkv")).audio(3).codec == "flac"
            r = ae.extract(media("mkv_many.mkv"), tmp_path / f"o{n}.flac", 3)
            assert r.packets_written == want
        except Exception as e:  # collected: an assertion in a thread would be lost
            errors.append(e)
    threads = [threading.Thread(target=work, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    assert len(os.listdir(tmp_path)) == 16


def held_sessions(tmp_path, count=4):
    """count extractions that each wait on a FIFO nobody writes yet, and what ends them."""
    fifos = [tmp_path / f"in{n}.mkv" for n in range(count)]
    for f in fifos:
        os.mkfifo(f)
    held = [ae.Extraction(f, tmp_path / f"held{n}.mka") for n, f in enumerate(fifos)]

    def release():
        for f in fifos:  # a FIFO's writer that closes at once ends its reader's input
            with open(f, "wb"):
                pass
        for x in held:
            x.close()
        for f in fifos:
            f.unlink()
    return release


def test_extractions_beyond_four_wait_for_a_slot(tmp_path):
    release = held_sessions(tmp_path)
    queued, done = [], []

    def fifth(n):
        with ae.Extraction(media("wav.wav"), tmp_path / f"queued{n}.wav") as x:
            queued.append(n)
            x.wait()
            done.append(x.result().packets_written)
    threads = [threading.Thread(target=fifth, args=(n,)) for n in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    assert queued == [], "a fifth extraction must wait while four sessions are held"
    release()
    for t in threads:
        t.join(60)
    assert sorted(queued) == [0, 1] and done == [packets(media("wav.wav"), 0)] * 2


def no_session_held():
    lib = ae._module.module()
    return all(lib.status(i) == -1 for i in range(4))


# Cancelling an extract_async at any stage cancels its session, frees it without blocking the loop, and
# leaves no file.
@pytest.mark.parametrize("stage", ["waiting for a slot", "copying", "just started"])
def test_cancelled_extract_async_leaves_no_session_and_no_file(tmp_path, stage):
    out = tmp_path / "out"
    out.mkdir()
    release = held_sessions(tmp_path) if stage == "waiting for a slot" else None
    fifo = tmp_path / "slow.mkv"
    os.mkfifo(fifo)
    src = media("wav.wav") if stage != "copying" else fifo

    async def main():
        task = asyncio.create_task(ae.extract_async(src, out / "o.mka"))
        await asyncio.sleep(0.3 if stage != "just started" else 0)
        t0 = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic() - t0
    assert asyncio.run(main()) < 0.1
    if release:
        release()
    deadline = time.monotonic() + 10
    while not no_session_held() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert no_session_held()
    # A cancel cannot unmake a copy that finished first (a small file, a busy machine): the file is then whole.
    # Otherwise nothing is left. Never a part of one.
    if stage == "just started" and os.listdir(out) == ["o.mka"]:
        assert packets(out / "o.mka", 0) == packets(media("wav.wav"), 0)
    else:
        assert os.listdir(out) == []


# A deadline on any call: past it the copy is cancelled (or the probe's answer dropped), nothing is left, no
# session is held, and the call raises TimeoutError (also the package's error) or its record says so. The
# source is a FIFO whose writer never writes: reads wait until the test ends.
@pytest.mark.parametrize("call", ["probe", "probe_async", "extract", "extract_async", "extract_many",
                                  "extract_many_async"])
def test_a_deadline_cancels_and_leaves_nothing(tmp_path, call):
    fifo = tmp_path / "stalled.mkv"
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    out = tmp_path / "out"
    out.mkdir()
    good = media("wav.wav")
    calls = {
        "probe": lambda: ae.probe(fifo, timeout=0.3),
        "probe_async": lambda: asyncio.run(ae.probe_async(fifo, timeout=0.3)),
        "extract": lambda: ae.extract(fifo, out / "o.mka", timeout=0.3),
        "extract_async": lambda: asyncio.run(ae.extract_async(fifo, out / "o.mka", timeout=0.3)),
        "extract_many": lambda: ae.extract_many([fifo, good], out, ext="mka", timeout=1, progress=False),
        "extract_many_async": lambda: asyncio.run(ae.extract_many_async([fifo, good], out, ext="mka", timeout=1)),
    }
    try:
        if call.startswith("extract_many"):
            records = calls[call]()
            assert [(r.ok, r.error) for r in records] == [(False, "timed out"), (True, None)]
            assert os.listdir(out) == ["wav.mka"]
        else:
            with pytest.raises(TimeoutError) as e:
                calls[call]()
            assert isinstance(e.value, ae.AudioExtractError) and e.value.text == "timed out"
            assert e.value.errno == errno.ETIMEDOUT and e.value.filename is not None
            assert os.listdir(out) == []
    finally:
        os.close(writer)  # an abandoned probe's read ends
    deadline = time.monotonic() + 10
    while not no_session_held() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert no_session_held()


def test_async_forms_of_the_batch_calls_and_async_with(tmp_path):
    async def main():
        many = await ae.extract_many_async([media("wav.wav"), media("mp4_two.mp4")], tmp_path / "many")
        every = await ae.extract_all_async(media("three_audio.mkv"), tmp_path / "all")
        fifo = tmp_path / "stalled.mkv"
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        async with ae.Extraction.start_async(fifo, tmp_path / "left.mka") as x:
            assert not x.done  # leaving cancels it
        os.close(writer)
        return many, every
    many, every = asyncio.run(main())
    assert [r.ok for r in many] == [True, True] and len(every) == 3 and all(r.ok for r in every)
    assert [packets(str(r.output), 0) for r in every] == [packets(media("three_audio.mkv"), i) for i in (1, 2, 3)]
    deadline = time.monotonic() + 10
    while not no_session_held() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert no_session_held() and not (tmp_path / "left.mka").exists()


def test_asyncio_waits_without_blocking_the_loop(tmp_path):
    async def main():
        ticks = 0

        async def heartbeat():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)
        beat = asyncio.create_task(heartbeat())
        seen = []
        results = await asyncio.gather(*(ae.extract_async(media("long.mkv"), tmp_path / f"o{n}.mka",
                                                          on_progress=seen.append) for n in range(6)))
        x = await ae.Extraction.start_async(media("wav.wav"), tmp_path / "w.wav")
        with x:
            typed: ae.Result = await x
        beat.cancel()
        return results, ticks, seen, typed
    results, ticks, seen, typed = asyncio.run(main())
    assert [r.packets_written for r in results] == [packets(media("long.mkv"), 0)] * 6
    assert typed.packets_written == packets(media("wav.wav"), 0)
    assert ticks > 10 and seen and seen[-1].percent == 100.0


# A probe of a source that never answers holds up nobody: another thread extracts, and the event loop keeps its
# beat and finishes its own extraction, while the probe waits out its limit.
def test_a_stalled_probe_holds_up_no_extraction(tmp_path):
    server, url = silent_server()
    took = {}

    def in_a_thread():
        t0 = time.monotonic()
        ae.extract(media("mp4_aac.mp4"), tmp_path / "thread.m4a")
        took["thread"] = time.monotonic() - t0

    async def main():
        gaps, last = [], time.monotonic()

        async def heartbeat():
            nonlocal last
            while True:
                await asyncio.sleep(0.01)
                gaps.append(time.monotonic() - last)
                last = time.monotonic()
        beat = asyncio.create_task(heartbeat())
        t0 = time.monotonic()
        probing = asyncio.create_task(ae.probe_async(url))
        await asyncio.sleep(0.3)
        other = threading.Thread(target=in_a_thread)
        other.start()
        t1 = time.monotonic()
        await ae.extract_async(media("mp4_aac.mp4"), tmp_path / "loop.m4a")
        took["loop"] = time.monotonic() - t1
        other.join(10)
        assert not probing.done(), "the probe is still stalled"
        with pytest.raises(ae.ProbeError):
            await probing
        took["probe"] = time.monotonic() - t0
        beat.cancel()
        return max(gaps)
    worst_gap = asyncio.run(main())
    server.close()
    assert took["thread"] < 2 and took["loop"] < 2 and worst_gap < 0.5
    assert took["probe"] > 5


# The output names the package chooses, from the table the command-line host's tests read too.
NAMING = json.load(open(os.path.join(os.path.dirname(__file__), "naming_cases.json"), encoding="utf-8"))["cases"]


@pytest.mark.parametrize("case", NAMING, ids=[c["why"] for c in NAMING])
def test_output_names_follow_the_shared_table(tmp_path, monkeypatch, case):
    from audioextract._naming import default_output, numbered_output
    monkeypatch.chdir(tmp_path)
    for f in case.get("files", []):
        Path(f).write_bytes(b"")
    audio = [ae.AudioStream(index=i, codec="x", channels=2, sample_rate=48000, bitrate=0, language=lang,
                            suggested_ext=ext) for i, ext, lang in case["audio"]]
    p = ae.Probe(format="x", duration_ms=0, audio_streams=audio)
    chosen = p.audio(case["stream"])
    assert default_output(case["input"], p, chosen, case["dir"]) == case["default"]
    assert numbered_output(case["input"], chosen, case["dir"]) == case["numbered"]


@pytest.mark.parametrize("case", json.load(open(os.path.join(os.path.dirname(__file__), "naming_cases.json"),
                                                encoding="utf-8"))["local_paths"], ids=lambda c: c["path"])
def test_local_paths_follow_the_shared_table(case):
    from audioextract._paths import local_path
    want = case["local"]
    assert local_path(case["path"]) == (None if want is None else want.encode())


def _extract_and_probe_in_child(src, out):
    r = ae.extract(src, out)
    return r.packets_written, ae.probe(src).audio_streams[0].codec


# A forked child (multiprocessing's fork method) starts with free sessions and fresh locks: it extracts and
# probes while its parent holds every session and a probe that waits on a silent server. The parent's copies
# stay the parent's.
def test_forked_child_works_while_its_parent_is_busy(tmp_path):
    release = held_sessions(tmp_path)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    url = f"http://127.0.0.1:{silent.getsockname()[1]}/x.mp4"
    probing = threading.Thread(target=lambda: pytest.raises(ae.ProbeError, ae.probe, url), daemon=True)
    probing.start()
    time.sleep(0.3)  # the probe holds its lock, waiting for an answer that does not come
    try:
        with multiprocessing.get_context("fork").Pool(1) as pool:
            got = pool.apply_async(_extract_and_probe_in_child, (media("wav.wav"), str(tmp_path / "child.mka")))
            assert got.get(timeout=60) == (packets(media("wav.wav"), 0), "pcm_s16le")
        assert all(ae._module.module().status(i) == ae.State.RUNNING for i in range(4))
    finally:
        release()
        probing.join(30)
        silent.close()
    assert os.listdir(tmp_path) == ["child.mka"]
