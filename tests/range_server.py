#!/usr/bin/env python3
"""A loopback server of files and their byte ranges, for the tests and the benchmarks: answers each GET of a
file it holds (by its base name) with the file, or the part of it a "Range: bytes=a-b" asks for; over https
with a certificate and key; throttled, where asked, as object storage answers a client far away (a rate for
everything it sends together, and a delay before each answer). As a script it prints its port, then serves
until its standard input closes:

    range_server.py [--cert CERT --key KEY] [--rate BYTES_PER_S] [--delay S] FILE...
"""
import argparse
import http.server
import os
import re
import ssl
import sys
import threading
import urllib.parse
import time
from typing import Dict, Optional

STEP = 64 * 1024


class Throttle:
    """A shared budget of bytes: each send waits until the rate allows it. Counts what was sent."""

    def __init__(self, rate: float) -> None:
        self.rate, self.lock, self.next = rate, threading.Lock(), time.monotonic()
        self.sent = 0

    def take(self, n: int) -> None:
        with self.lock:
            self.sent += n
            if self.rate <= 0:
                return
            now = time.monotonic()
            self.next = max(self.next, now) + n / self.rate
            wait = self.next - n / self.rate - now
        if wait > 0:
            time.sleep(wait)


def serve(files: Dict[str, str], throttle: Optional[Throttle] = None, delay: float = 0.0,
          cert: Optional[str] = None, key: Optional[str] = None,
          sent_by_name: Optional[Dict[str, int]] = None) -> http.server.ThreadingHTTPServer:
    """Serves files (name: path) on 127.0.0.1 from a thread of its own; shutdown() stops it. With sent_by_name,
    the body bytes sent are also counted there by file name."""
    budget = throttle or Throttle(0)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args: object) -> None:
            pass

        def do_GET(self) -> None:
            time.sleep(delay)
            # A request through a proxy names the whole URL ("GET http://host:port/name"), which a server must
            # take as its path.
            target = urllib.parse.urlsplit(self.path).path if "://" in self.path else self.path
            name = target.lstrip("/")
            path = files.get(name)
            if not path:
                self.send_error(404)
                return
            size = os.path.getsize(path)
            start, end = 0, size
            asked = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
            if asked and int(asked.group(1)) < size:
                start = int(asked.group(1))
                end = min(size, int(asked.group(2)) + 1) if asked.group(2) else size
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
            else:
                self.send_response(200)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start))
            self.send_header("Connection", "close")
            self.end_headers()
            with open(path, "rb") as f:
                f.seek(start)
                at = start
                try:
                    while at < end:
                        chunk = f.read(min(STEP, end - at))
                        budget.take(len(chunk))
                        if sent_by_name is not None:
                            with budget.lock:
                                sent_by_name[name] = sent_by_name.get(name, 0) + len(chunk)
                        self.wfile.write(chunk)
                        at += len(chunk)
                except OSError:  # a client that had what it needed (a closed socket, a TLS session cut short)
                    pass
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # A client that refuses the certificate fails the handshake in accept; the server goes on.
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--rate", type=float, default=0, help="bytes per second for all answers together")
    ap.add_argument("--delay", type=float, default=0, help="seconds before each answer")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    server = serve({os.path.basename(f): f for f in args.files}, Throttle(args.rate), args.delay, args.cert,
                   args.key)
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
