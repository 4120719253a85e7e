#!/usr/bin/env python3
"""An https server on 127.0.0.1 for the tests: answers every GET with one file (or the part of it a
"Range: bytes=a-b" asks for), under the certificate and key given. Prints its port, then serves until its
standard input closes.

    tls_server.py CERT KEY FILE
"""
import http.server
import re
import ssl
import sys
import threading


def main() -> None:
    cert, key, path = sys.argv[1:4]
    with open(path, "rb") as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            start, end = 0, len(body)
            asked = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
            if asked and int(asked.group(1)) < len(body):
                start = int(asked.group(1))
                end = min(end, int(asked.group(2)) + 1) if asked.group(2) else end
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(body)}")
            else:
                self.send_response(200)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start))
            self.end_headers()
            try:
                self.wfile.write(body[start:end])
            except OSError:  # a client that had what it needed (a closed socket, a TLS session cut short)
                pass

        def log_message(self, *args: object) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # A client that refuses the certificate fails the handshake in accept; the server goes on.
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
