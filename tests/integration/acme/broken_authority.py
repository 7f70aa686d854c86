#!/usr/bin/env python3
"""An ACME authority that gets its answers wrong, for the server to survive.

    broken_authority.py CERT KEY PORT SCENARIO_FILE

Serves HTTPS on 127.0.0.1:PORT. Each request reads the scenario from SCENARIO_FILE, so the test
switches scenarios without restarting this process. Requests are never checked: the order goes
straight to "ready" (no authorization to answer), so every scenario reaches the step it breaks.

Scenarios:
  problem-numbers   the account request fails with a problem whose type and detail are numbers
  problem-shapes    every POST fails with a problem whose type and detail are a list and an object
  order-not-json    the new order's body is not JSON
  nonce-bytes       every Replay-Nonce holds bytes that are not ASCII
  directory-numbers the directory's URLs are numbers
  truncated-chain   the order succeeds and the certificate chain is cut off mid-certificate
"""
import http.server
import json
import ssl
import sys
import threading

CERT, KEY, PORT, SCENARIO_FILE = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
BASE = f"https://127.0.0.1:{PORT}"
CHAIN = open(CERT).read()
lock = threading.Lock()
state = {"nonce": 0, "finalized": False}


def scenario():
    with open(SCENARIO_FILE) as f:
        return f.read().strip()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("authority: %s %s\n" % (scenario(), fmt % args))

    def answer(self, status, body=b"", headers=()):
        with lock:
            state["nonce"] += 1
            nonce = state["nonce"]
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        # send_header encodes as Latin-1: "\xff" goes out as the byte 0xff.
        self.send_header("Replay-Nonce", f"n\xff{nonce}" if scenario() == "nonce-bytes" else f"n{nonce}")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        if self.path != "/dir":
            return self.answer(404)
        urls = {"newNonce": BASE + "/nonce", "newAccount": BASE + "/account", "newOrder": BASE + "/order"}
        if scenario() == "directory-numbers":
            urls = {name: 7 for name in urls}
        self.answer(200, urls)

    def do_HEAD(self):
        self.answer(200)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        which = scenario()
        if which == "problem-shapes":
            return self.answer(400, {"type": ["urn:x"], "detail": {"a": 1}})
        if self.path == "/account":
            if which == "problem-numbers":
                return self.answer(400, {"type": 123, "detail": 456})
            return self.answer(201, {"status": "valid"}, [("Location", BASE + "/acct/1")])
        if self.path == "/order":
            state["finalized"] = False
            if which == "order-not-json":
                return self.answer(201, "{not json", [("Location", BASE + "/order/1")])
            return self.answer(201, {"status": "ready", "authorizations": [], "finalize": BASE + "/finalize"},
                               [("Location", BASE + "/order/1")])
        if self.path == "/order/1":
            if state["finalized"]:
                return self.answer(200, {"status": "valid", "certificate": BASE + "/cert"})
            return self.answer(200, {"status": "ready", "finalize": BASE + "/finalize"})
        if self.path == "/finalize":
            state["finalized"] = True
            return self.answer(200, {"status": "processing"})
        if self.path == "/cert":
            return self.answer(200, CHAIN[: len(CHAIN) // 2], [("Content-Type", "application/pem-certificate-chain")])
        self.answer(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
