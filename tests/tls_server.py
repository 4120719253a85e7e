#!/usr/bin/env python3
"""An https server on 127.0.0.1 for the tests: answers every GET with one file, under the certificate and
key given. Prints its port, then serves until its standard input closes.

    tls_server.py CERT KEY FILE
"""
import http.server
import ssl
import sys
import threading


def main() -> None:
    cert, key, path = sys.argv[1:4]
    with open(path, "rb") as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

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
