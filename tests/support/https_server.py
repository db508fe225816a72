#!/usr/bin/env python3
"""A small HTTPS file server for tests.

Serves the files of --root. A file NAME.redirect makes /NAME answer 302 with
the file's text as the Location. A query containing "stream" sends the body
without Content-Length, ended by closing the connection. Every request is
logged to --log as one tab-separated line: method, path, User-Agent, Pragma.
With --plain it speaks HTTP without TLS (a server clients must refuse).
Prints "ready" once it accepts connections; SIGTERM ends it.
"""
import argparse
import functools
import http.server
import os
import shutil
import signal
import ssl
import sys
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    log_path = None

    def log_request_line(self):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write("\t".join([self.command, self.path,
                                 self.headers.get("User-Agent", ""),
                                 self.headers.get("Pragma", "")]) + "\n")

    def do_GET(self):
        self.log_request_line()
        parts = urllib.parse.urlsplit(self.path)
        local = os.path.join(self.directory, parts.path.lstrip("/"))
        if os.path.isfile(local + ".redirect"):
            with open(local + ".redirect", encoding="utf-8") as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "stream" in parts.query and os.path.isfile(local):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            with open(local, "rb") as f:
                shutil.copyfileobj(f, self.wfile)
            return
        super().do_GET()

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    for option in ("--address", "--cert", "--key", "--root", "--log"):
        parser.add_argument(option, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    Handler.log_path = args.log
    handler = functools.partial(Handler, directory=args.root)
    server = http.server.HTTPServer((args.address, args.port), handler)
    # Clients that give up mid-transfer are part of the tests, not errors.
    server.handle_error = lambda request, client_address: None
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
