"""Attack drivers for the attack tests (lib.sh runs them with Debian's python3).

Each subcommand attacks a server on loopback, prints its figures as "FIGURE name: value" lines
and exits 1 with "FAIL: ..." lines when the server did not hold. Every loop is bounded in count
and time. Connections that should not be stopped by a per-address cap come from distinct
loopback addresses (the whole of 127.0.0.0/8 is local), as from many machines.
"""

import argparse
import base64
import http.client
import json
import os
import resource
import selectors
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"


def figure(name, value):
    print(f"FIGURE {name}: {value}", flush=True)


class Verdict:
    """Collects failures so that every figure is printed before the run is judged."""

    def __init__(self):
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)

    def exit(self):
        for message in self.failures:
            print(f"FAIL: {message}", file=sys.stderr, flush=True)
        sys.exit(1 if self.failures else 0)


def source_address(i):
    """The i-th of many distinct loopback addresses, none of them 127.0.0.x."""
    return f"127.{100 + i // 62500}.{i // 250 % 250}.{i % 250 + 1}"


def raise_descriptor_limit(count):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 256
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))


def request(port, method, path, headers=None, body=None, source=None, timeout=5.0):
    """One request on a fresh connection: (status, headers, body)."""
    connection = http.client.HTTPConnection(
        HOST, port, timeout=timeout, source_address=(source, 0) if source else None)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer, answer.read()
    finally:
        connection.close()


def median_and_max(latencies):
    if not latencies:
        return "none"
    return f"median {statistics.median(latencies):.3f} s, max {max(latencies):.3f} s"


def vm_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


# --- 2,000 idle relay connections while an administrator polls the client list --------------


class Poller(threading.Thread):
    """The administrator's page: the client list once a second, each poll on a new connection."""

    def __init__(self, port, cookie, timeout):
        super().__init__(daemon=True)
        self.port, self.cookie, self.timeout = port, cookie, timeout
        self.open_connections = 0
        self.results = []  # (open relay connections, latency or None, what went wrong)
        self.stopping = threading.Event()

    def poll(self):
        started = time.monotonic()
        try:
            status, _, body = request(self.port, "GET", "/api/wireguard/client",
                                      {"Cookie": self.cookie}, timeout=self.timeout)
            if status != 200 or not isinstance(json.loads(body), list):
                return None, f"status {status}: {body[:100]!r}"
        except (OSError, ValueError, http.client.HTTPException) as error:
            return None, repr(error)
        return time.monotonic() - started, None

    def run(self):
        while not self.stopping.is_set():
            started = time.monotonic()
            latency, error = self.poll()
            self.results.append((self.open_connections, latency, error))
            self.stopping.wait(max(0.0, 1.0 - (time.monotonic() - started)))

    def stop(self):
        self.stopping.set()
        self.join()


def relay_handshake(port, timeout=5.0):
    """The status of a WebSocket opening handshake on the relay path."""
    status, _, _ = request(port, "GET", "/quorvel", {
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Origin": "http://127.0.0.1/"},
        timeout=timeout)
    return status


def connection_state(sock):
    """open, closed (by the server) or pending (the handshake never completed)."""
    state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    return {1: "open", 2: "pending"}.get(state, "closed")


def relay_flood(args):
    verdict = Verdict()
    raise_descriptor_limit(args.count)
    poller = Poller(args.web_port, args.cookie, args.poll_timeout)
    poller.start()
    sockets = []
    per_second = max(1, args.count // args.ramp)
    while len(sockets) < args.count:
        started = time.monotonic()
        for _ in range(min(per_second, args.count - len(sockets))):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.bind((source_address(len(sockets)), 0))
            sock.connect_ex((HOST, args.relay_port))
            sockets.append(sock)
        poller.open_connections = len(sockets)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    time.sleep(args.hold)
    states = [connection_state(sock) for sock in sockets]
    poller.stop()
    for sock in sockets:
        sock.close()
    flood_ended = time.monotonic()

    for state in ("open", "closed", "pending"):
        figure(f"relay connections {state}", states.count(state))
    latencies = [latency for _, latency, _ in poller.results if latency is not None]
    failed = [(count, error) for count, _, error in poller.results if error]
    figure("polls during the flood", f"{len(poller.results)}, {len(failed)} failed")
    figure("poll latency during the flood", median_and_max(latencies))
    if failed:
        figure("first failed poll", f"with {failed[0][0]} relay connections open")
        kinds = {}
        for _, error in failed:
            kinds[error[:90]] = kinds.get(error[:90], 0) + 1
        for error, count in kinds.items():
            figure("failed polls", f"{count} x {error}")
    verdict.check(poller.results, "no poll ran during the flood")
    verdict.check(not failed, f"{len(failed)} of {len(poller.results)} polls failed, the first "
                  f"with {failed[0][0] if failed else 0} relay connections open")

    # After the flood: the list, the version and the relay itself, answered as before.
    recovered = None
    while time.monotonic() - flood_ended < args.recover:
        latency, _ = poller.poll()
        if latency is not None:
            try:
                if relay_handshake(args.relay_port) == 101:
                    recovered = time.monotonic() - flood_ended
                    break
            except (OSError, http.client.HTTPException):
                pass
        time.sleep(1)
    figure("answering normally after the flood",
           f"after {recovered:.1f} s" if recovered is not None else f"not within {args.recover} s")
    verdict.check(recovered is not None,
                  f"the server did not answer normally within {args.recover} s after the flood")
    verdict.exit()


# --- slow readers of many-range requests over HTTP/1.1 and HTTP/2 ------------------------------


def many_ranges(length, size):
    """Overlapping ranges in about `length` bytes of header, which ask together for a little less
    than the whole file of `size` bytes, so that a server that merely sums them still answers
    each part."""
    count = length // len("0-199,")
    each = max(1, size // count - 1)
    return "bytes=" + ",".join([f"0-{each - 1}"] * count)


class MemoryWatch(threading.Thread):
    """The server's resident size, sampled four times a second; the largest sample per phase."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.25):
            try:
                self.peak = max(self.peak, vm_kb(self.pid, "VmRSS"))
            except OSError:
                return

    def phase(self):
        peak, self.peak = self.peak, vm_kb(self.pid, "VmRSS")
        return peak


def open_slow_http1(count, port, path, range_header):
    """`count` connections that each send one many-range request and never read; the sockets."""
    request_bytes = (f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
                     f"Range: {range_header}\r\n\r\n").encode()
    pending = {}
    for i in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        sock.bind((source_address(i), 0))
        sock.connect_ex((HOST, port))
        pending[sock.fileno()] = sock
    sent = []
    selector = selectors.DefaultSelector()
    for sock in pending.values():
        selector.register(sock, selectors.EVENT_WRITE)
    deadline = time.monotonic() + 20
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            sock = pending.pop(key.fd)
            selector.unregister(sock)
            try:
                sock.send(request_bytes)
                sent.append(sock)
            except OSError:
                sock.close()
    selector.close()
    return sent, list(pending.values())


def open_http2(port, name, source=None):
    """A TLS connection to `name` on which ALPN chose "h2", and a client-side h2 connection
    for it whose preface is not sent yet."""
    import h2.config
    import h2.connection
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    plain = socket.create_connection((HOST, port), timeout=10,
                                     source_address=(source, 0) if source else None)
    sock = context.wrap_socket(plain, server_hostname=name)
    if sock.selected_alpn_protocol() != "h2":
        raise OSError(f"ALPN chose {sock.selected_alpn_protocol()}")
    return sock, h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))


def request_headers(name, method, path):
    return [(":method", method), (":scheme", "https"), (":authority", name), (":path", path)]


class SlowHttp2:
    """One HTTP/2 connection over TLS (ALPN "h2") whose streams each ask for many ranges and are
    let through one byte at a time: an initial window of one byte, then one more byte per stream
    at each trickle."""

    def __init__(self, port, source, name):
        import h2.settings
        self.sock, self.connection = open_http2(port, name, source)
        self.connection.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1})
        self.connection.initiate_connection()
        self.flush()
        self.streams = []
        self.ended = False

    def flush(self):
        data = self.connection.data_to_send()
        if data:
            self.sock.sendall(data)

    def receive(self):
        import h2.events
        import h2.exceptions
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return
        except OSError:
            data = b""
        if not data:
            self.ended = True
            return
        try:
            for event in self.connection.receive_data(data):
                if isinstance(event, h2.events.ConnectionTerminated):
                    self.ended = True
                elif isinstance(event, (h2.events.StreamReset, h2.events.StreamEnded)):
                    if event.stream_id in self.streams:
                        self.streams.remove(event.stream_id)
            self.flush()
        except (h2.exceptions.ProtocolError, OSError):
            self.ended = True

    def wait_for_settings(self):
        deadline = time.monotonic() + 10
        while not self.ended and time.monotonic() < deadline:
            self.receive()
            if self.connection.remote_settings.max_concurrent_streams < 2**31:
                break
        return min(100, self.connection.remote_settings.max_concurrent_streams)

    def open_streams(self, count, name, path, range_header):
        for _ in range(count):
            stream = self.connection.get_next_available_stream_id()
            self.connection.send_headers(
                stream, request_headers(name, "GET", path) + [("range", range_header)],
                end_stream=True)
            self.streams.append(stream)
        self.flush()

    def trickle(self):
        import h2.exceptions
        for stream in list(self.streams):
            try:
                self.connection.increment_flow_control_window(1, stream_id=stream)
            except h2.exceptions.H2Error:
                self.streams.remove(stream)
        try:
            self.flush()
        except OSError:
            self.ended = True


def hold_http2(connections, hold):
    selector = selectors.DefaultSelector()
    for connection in connections:
        connection.sock.setblocking(False)
        selector.register(connection.sock, selectors.EVENT_READ, connection)
    deadline = time.monotonic() + hold
    next_trickle = time.monotonic() + 5
    while time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.5):
            connection = key.data
            connection.receive()
            if connection.ended:
                selector.unregister(connection.sock)
        if time.monotonic() >= next_trickle:
            for connection in connections:
                if not connection.ended:
                    connection.trickle()
            next_trickle += 5
    selector.close()


def slow_http1(args):
    """Readers each on a connection of its own; the sockets, to be closed by the caller."""
    started = time.monotonic()
    sent, unsent = open_slow_http1(args.readers, args.port, args.path,
                                   many_ranges(14000, args.size))
    figure("HTTP/1.1 slow readers", f"{len(sent)} requests sent, {len(unsent)} not connected "
           f"in {time.monotonic() - started:.1f} s")
    time.sleep(args.hold)
    figure("HTTP/1.1 readers the server still serves after the hold",
           sum(connection_state(sock) == "open" for sock in sent))
    return sent + unsent


def slow_http2(args):
    """Readers as streams, as many on a connection as the server allows."""
    connections, streams = [], 0
    range_header = many_ranges(7000, args.size)
    while streams < args.readers and len(connections) < 100:
        try:
            connection = SlowHttp2(args.port, source_address(len(connections)), args.tls_name)
            allowed = connection.wait_for_settings()
            connection.open_streams(min(allowed, args.readers - streams), args.tls_name,
                                    args.path, range_header)
        except OSError as error:
            figure("HTTP/2 connection refused", repr(error))
            break
        connections.append(connection)
        streams += len(connection.streams)
    figure("HTTP/2 slow readers", f"{streams} streams on {len(connections)} connections")
    hold_http2(connections, args.hold)
    figure("HTTP/2 streams the server still serves after the hold",
           sum(len(c.streams) for c in connections if not c.ended))
    return [connection.sock for connection in connections]


def slow_ranges(args):
    verdict = Verdict()
    raise_descriptor_limit(args.readers)
    watch = MemoryWatch(args.pid)
    figure("resident memory at start", f"{vm_kb(args.pid, 'VmRSS') // 1024} MB")
    watch.start()
    sockets = (slow_http2 if args.tls_name else slow_http1)(args)
    peak = watch.phase()
    for sock in sockets:
        sock.close()
    time.sleep(2)
    watch.stopping.set()
    hwm = vm_kb(args.pid, "VmHWM")
    figure("resident memory", f"peak {max(peak, hwm) // 1024} MB, "
           f"{vm_kb(args.pid, 'VmRSS') // 1024} MB after the readers left")
    verdict.check(max(peak, hwm) < args.limit_mb * 1024,
                  f"resident memory reached {max(peak, hwm) // 1024} MB, limit {args.limit_mb} MB")
    verdict.exit()


# --- floods of HTTP/2 frames ------------------------------------------------------------------

DATA, HEADERS, SETTINGS, PING, CONTINUATION = 0, 1, 4, 6, 9
END_STREAM = 0x1
FLOOD_BATCH = 100
# A send that waits this long means the server has stopped reading, which is a defence too.
FLOOD_SEND_TIMEOUT = 5


def raw_frame(kind, flags, stream, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big")
            + payload)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rapid_resets(connection, name):
    """Requests each reset by the client right after it is sent."""
    while True:
        for _ in range(FLOOD_BATCH):
            stream = connection.get_next_available_stream_id()
            connection.send_headers(stream, request_headers(name, "GET", "/api/version"),
                                    end_stream=True)
            connection.reset_stream(stream)
        yield connection.data_to_send()


def endless_header_block(connection, name):
    """One request whose header block never ends: CONTINUATION frames of 100-byte headers."""
    block = connection.encoder.encode(request_headers(name, "GET", "/"))
    yield raw_frame(HEADERS, END_STREAM, 1, block)
    # A literal header field that is not indexed, so every frame carries all of its bytes.
    field = b"\x00\x07x-flood" + bytes([100]) + b"f" * 100
    while True:
        yield raw_frame(CONTINUATION, 0, 1, field) * FLOOD_BATCH


def repeated(frame):
    def flood(_connection, _name):
        while True:
            yield frame * FLOOD_BATCH
    return flood


def empty_data(connection, name):
    """A login whose body is an endless run of empty DATA frames."""
    connection.send_headers(1, request_headers(name, "POST", "/api/session") +
                            [("content-type", "application/json")])
    yield connection.data_to_send()
    while True:
        yield raw_frame(DATA, 0, 1) * FLOOD_BATCH


ENDED, STOPPED_READING, OPEN = "ended by the server", "the server stopped reading", "still open"

# name, frames, how many at most, and what the server must do against them. The answers to
# 2,000,000 PING or SETTINGS frames are far more than the sockets' buffers hold, so a server that
# neither ends the connection nor stops reading would be holding them itself.
HTTP2_FLOODS = [
    ("rapid reset", rapid_resets, 100_000, {ENDED}),
    ("endless header block", endless_header_block, 100_000, {ENDED}),
    ("PING whose answers are never read", repeated(raw_frame(PING, 0, 0, b"8 bytes.")),
     2_000_000, {ENDED, STOPPED_READING}),
    ("SETTINGS whose answers are never read", repeated(raw_frame(SETTINGS, 0, 0)),
     2_000_000, {ENDED, STOPPED_READING}),
    ("empty DATA", empty_data, 2_000_000, {ENDED, STOPPED_READING, OPEN}),
]


def ended_by_server(sock, wait):
    """Whether the server has closed `sock`, or does within `wait` seconds; what it sends is
    dropped."""
    deadline = time.monotonic() + wait
    try:
        while True:
            sock.settimeout(max(0.0, deadline - time.monotonic()))
            if not sock.recv(65536):
                return True
    except (TimeoutError, ssl.SSLWantReadError, BlockingIOError):
        return False
    except OSError:
        return True
    finally:
        sock.settimeout(FLOOD_SEND_TIMEOUT)


def http2_status(port, name, path):
    """The status of a GET over a connection of its own; None when none came."""
    import h2.events
    status = None
    try:
        sock, connection = open_http2(port, name)
        with sock:
            connection.initiate_connection()
            connection.send_headers(1, request_headers(name, "GET", path), end_stream=True)
            sock.sendall(connection.data_to_send())
            while data := sock.recv(65536):
                for event in connection.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        status = int(dict(event.headers)[":status"])
                    elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                        return status
                sock.sendall(connection.data_to_send())
    except OSError:
        pass
    return status


def http2_flood(args, name, frames, count, defences, verdict):
    """One flood on a connection of its own, as fast as the server takes it."""
    sock, connection = open_http2(args.port, args.tls_name)
    connection.initiate_connection()
    sock.sendall(connection.data_to_send())
    sock.settimeout(FLOOD_SEND_TIMEOUT)
    batches = frames(connection, args.tls_name)
    cpu_before, started = cpu_seconds(args.pid), time.monotonic()
    sent, outcome = 0, OPEN
    must_end = defences == {ENDED}
    try:
        while sent < count and outcome == OPEN:
            sock.sendall(next(batches))
            sent += FLOOD_BATCH
            # Only these floods may read: reading would undo those whose answers go unread.
            if must_end and ended_by_server(sock, 0):
                outcome = ENDED
    except TimeoutError:
        outcome = STOPPED_READING
    except OSError:
        outcome = ENDED
    elapsed = time.monotonic() - started
    if outcome == OPEN:
        time.sleep(2)  # for the server to work through what the sockets hold
        if connection_state(sock) != "open" or (must_end and ended_by_server(sock, 10)):
            outcome = ENDED
    sock.close()
    figure(f"HTTP/2 flood, {name}", f"{sent} frames in {elapsed:.1f} s, {outcome}; "
           f"server CPU {cpu_seconds(args.pid) - cpu_before:.2f} s")
    verdict.check(outcome in defences, f"{name}: {sent} frames sent, {outcome}")
    status = http2_status(args.port, args.tls_name, "/api/version")
    verdict.check(status == 200, f"after the flood of {name}, /api/version answered {status}")


def http2_floods(args):
    verdict = Verdict()
    watch = MemoryWatch(args.pid)
    watch.start()
    for name, frames, count, defences in HTTP2_FLOODS:
        http2_flood(args, name, frames, count, defences, verdict)
    peak = max(watch.phase(), vm_kb(args.pid, "VmHWM"))
    figure("resident memory", f"peak {peak // 1024} MB")
    verdict.check(peak < args.limit_mb * 1024,
                  f"resident memory reached {peak // 1024} MB, limit {args.limit_mb} MB")
    verdict.exit()


# --- wrong logins -----------------------------------------------------------------------------


def login(port, password, source=None):
    return request(port, "POST", "/api/session", {"Content-Type": "application/json"},
                   json.dumps({"password": password}), source=source, timeout=10)


def wrong_logins(args):
    verdict = Verdict()
    statuses = {}
    retry_after_missing = 0
    connection = None
    started = time.monotonic()
    for i in range(args.count):
        for _ in range(2):  # once more on a new connection when the server closed the old one
            try:
                if connection is None:
                    connection = http.client.HTTPConnection(HOST, args.port, timeout=10)
                connection.request("POST", "/api/session",
                                   json.dumps({"password": f"{args.wrong}{i}"}),
                                   {"Content-Type": "application/json"})
                answer = connection.getresponse()
                answer.read()
                break
            except (OSError, http.client.HTTPException):
                connection.close()
                connection = None
        else:
            statuses["no answer"] = statuses.get("no answer", 0) + 1
            continue
        statuses[answer.status] = statuses.get(answer.status, 0) + 1
        if answer.status == 429 and not (answer.getheader("Retry-After") or "").isdigit():
            retry_after_missing += 1
        if answer.getheader("Connection", "").lower() == "close":
            connection.close()
            connection = None
    elapsed = time.monotonic() - started
    checked = statuses.get(401, 0)
    figure("wrong logins", f"{args.count} in {elapsed:.1f} s, answers {sorted(statuses.items(), key=str)}")
    figure("wrong passwords checked per second", f"{checked / elapsed:.0f}")
    verdict.check(statuses.get(429, 0) > 0, "no wrong login was throttled (429)")
    verdict.check(retry_after_missing == 0, f"{retry_after_missing} answers 429 without Retry-After")
    verdict.check(checked <= args.count // 20,
                  f"{checked} of {args.count} wrong passwords were checked")

    # The administrator, from another address, waits as told and gets in.
    deadline = time.monotonic() + args.max_wait
    waited, status = 0, None
    while True:
        status, answer, _ = login(args.port, args.password, source=args.other)
        retry = answer.getheader("Retry-After") or ""
        if status != 429 or not retry.isdigit() or time.monotonic() + int(retry) > deadline:
            break
        time.sleep(int(retry) or 1)
        waited += int(retry) or 1
    figure("right password from another address",
           f"status {status} after waiting {waited} s as told")
    verdict.check(status == 204, f"the right password from {args.other} was answered {status}")
    if status == 204:
        cookie = answer.getheader("Set-Cookie").split(";")[0]
        listed, _, _ = request(args.port, "GET", "/api/wireguard/client", {"Cookie": cookie},
                               source=args.other)
        verdict.check(listed == 200, f"the administrator's session got {listed} for the list")
    verdict.exit()


# --- a body the server must refuse without reading it ----------------------------------------


def announced_body(args):
    """Announces a large body, sends none of it, and reports the answer."""
    sock = socket.create_connection((HOST, args.port), timeout=args.timeout)
    sock.sendall((f"POST {args.path} HTTP/1.1\r\nHost: {HOST}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {args.length}\r\n"
                  + "".join(f"{header}\r\n" for header in args.header) + "\r\n").encode())
    try:
        line = sock.makefile("rb").readline().decode(errors="replace").strip()
    except OSError as error:
        line = repr(error)
    print(line or "no answer")


# --- stand-ins ---------------------------------------------------------------------------------


def acme_standin(args):
    """An ACME directory over TLS whose error answers carry numbers where the protocol has text."""
    nonce = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, document, content_type="application/json"):
            body = json.dumps(document).encode() if document is not None else b""
            nonce[0] += 1
            self.send_response(status)
            self.send_header("Replay-Nonce", f"nonce{nonce[0]}")
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            base = f"https://127.0.0.1:{args.port}"
            if self.path == "/dir":
                self.answer(200, {"newNonce": base + "/nonce", "newAccount": base + "/account",
                                  "newOrder": base + "/order"})
            elif self.path == "/nonce":
                self.answer(204, None)
            else:
                self.answer(404, {"type": 404, "detail": 404}, "application/problem+json")

        do_HEAD = do_GET

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.answer(400, {"type": 400, "detail": 7}, "application/problem+json")

        def log_message(self, format, *values):
            print("request", format % values, flush=True)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


def silent_control_socket(args):
    """Takes over a control socket's path: accepts every connection and never answers."""
    if os.path.exists(args.path):
        os.unlink(args.path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.path)
    listener.listen(16)
    print("listening", flush=True)
    held = []
    listener.settimeout(1)
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        held.append(connection)
        print("accepted", flush=True)


# --- a restore killed half-way ----------------------------------------------------------------


def wg_key():
    """A fresh WireGuard private key (32 random bytes, clamped as X25519 wants), in base64."""
    key = bytearray(os.urandom(32))
    key[0] &= 248
    key[31] = (key[31] & 127) | 64
    return base64.b64encode(bytes(key)).decode()


def backup_pair(args):
    """Two backups built from the server's own, each with a server key of its own and --clients
    clients (copies of the server's first client) of keys and addresses of their own."""
    status, _, body = request(args.port, "GET", "/api/backup", {"Cookie": args.cookie}, timeout=60)
    if status != 200:
        sys.exit(f"FAIL: the backup was answered {status}")
    base = json.loads(body)
    template = base["clients"][0]
    for name, network in (("a", 18), ("b", 19)):
        clients = []
        for i in range(args.clients):
            client = dict(template, id=str(uuid.uuid4()), name=f"{name}{i}", privateKey=wg_key(),
                          address=f"198.{network}.{i // 250}.{i % 250 + 2}")
            clients.append(client)
        backup = dict(base, clients=clients, settings=dict(base["settings"], wg_private_key=wg_key()))
        with open(os.path.join(args.out, f"{name}.json"), "w") as out:
            json.dump(backup, out, separators=(",", ":"))


def fingerprint(backup):
    """The server key and every client's id and key: what devices hold of a state."""
    return (backup["settings"]["wg_private_key"],
            sorted((client["id"], client["privateKey"]) for client in backup["clients"]))


def restored_state(args):
    """Prints which of the backups the server's files and its interface both hold; fails when
    neither (a mixture, or the interface apart from the files)."""
    status, _, body = request(args.port, "GET", "/api/backup", {"Cookie": args.cookie}, timeout=120)
    if status != 200:
        sys.exit(f"FAIL: the backup was answered {status}")
    stored = json.loads(body)
    live_key = subprocess.run(["wg", "show", args.device, "private-key"], capture_output=True,
                              text=True, check=True).stdout.strip()
    live_peers = subprocess.run(["wg", "show", args.device, "peers"], capture_output=True,
                                text=True, check=True).stdout.split()
    for path in args.backups:
        with open(path) as file:
            expected = json.load(file)
        if fingerprint(expected) != fingerprint(stored):
            continue
        if live_key != expected["settings"]["wg_private_key"] or len(live_peers) != len(expected["clients"]):
            sys.exit(f"FAIL: the files hold {path}, the interface runs another key or "
                     f"{len(live_peers)} clients")
        print(os.path.basename(path).removesuffix(".json"))
        return
    sys.exit(f"FAIL: the server holds neither backup: key {stored['settings']['wg_private_key']}, "
             f"{len(stored['clients'])} clients")


# --- second-factor codes and the sessions they guard --------------------------------------------


def wrong_codes(args):
    """Sends --count wrong codes to turn the second factor off with one session, then the right
    one (a recovery code), which must wait out the back-off like any other."""
    verdict = Verdict()
    statuses = {}
    retry_after_missing = 0
    connection = None
    headers = {"Cookie": args.cookie, "Content-Type": "application/json"}
    started = time.monotonic()
    for i in range(args.count):
        if connection is None:
            connection = http.client.HTTPConnection(HOST, args.port, timeout=10)
        try:
            connection.request("DELETE", "/api/totp", json.dumps({"code": f"{i:06d}"}), headers)
            answer = connection.getresponse()
            answer.read()
        except (OSError, http.client.HTTPException):
            connection.close()
            connection = None
            statuses["no answer"] = statuses.get("no answer", 0) + 1
            continue
        if answer.getheader("Connection", "").lower() == "close":
            connection.close()
            connection = None
        statuses[answer.status] = statuses.get(answer.status, 0) + 1
        if answer.status == 429 and not (answer.getheader("Retry-After") or "").isdigit():
            retry_after_missing += 1
        if answer.status == 204:
            break  # a guess that happened to be right; judged below
    elapsed = time.monotonic() - started
    if connection is not None:
        connection.close()
    checked = sum(statuses.get(status, 0) for status in (400, 204))
    figure("wrong codes", f"{args.count} in {elapsed:.1f} s, answers {sorted(statuses.items(), key=str)}")
    verdict.check(statuses.get(204, 0) == 0, "a guessed code turned the second factor off")
    verdict.check(statuses.get(429, 0) > 0, "no wrong code was throttled (429)")
    verdict.check(retry_after_missing == 0, f"{retry_after_missing} answers 429 without Retry-After")
    verdict.check(checked <= args.count // 100, f"{checked} of {args.count} wrong codes were checked")

    deadline = time.monotonic() + args.max_wait
    first, waited = None, 0
    while True:
        status, answer, _ = request(args.port, "DELETE", "/api/totp", headers,
                                    json.dumps({"code": args.right}), timeout=10)
        first = first or status
        retry = answer.getheader("Retry-After") or ""
        if status != 429 or not retry.isdigit() or time.monotonic() + int(retry) > deadline:
            break
        time.sleep(int(retry) or 1)
        waited += int(retry) or 1
    figure("right code after them", f"first {first}, then {status} after waiting {waited} s as told")
    verdict.check(first == 429, f"the right code was answered {first} at once, not 429")
    verdict.check(status == 204, f"the right code was answered {status} after the wait")
    if status == 204 and answer.getheader("Set-Cookie"):
        print(f"COOKIE {answer.getheader('Set-Cookie').split(';')[0]}", flush=True)
    verdict.exit()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(required=True)

    command = commands.add_parser("relay-flood")
    command.set_defaults(run=relay_flood)
    command.add_argument("--web-port", type=int, required=True)
    command.add_argument("--relay-port", type=int, required=True)
    command.add_argument("--cookie", required=True)
    command.add_argument("--count", type=int, default=2000)
    command.add_argument("--ramp", type=int, default=10, help="seconds to open them all")
    command.add_argument("--hold", type=int, default=15)
    command.add_argument("--poll-timeout", type=float, default=5)
    command.add_argument("--recover", type=int, default=35)

    command = commands.add_parser("slow-ranges")
    command.set_defaults(run=slow_ranges)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--pid", type=int, required=True)
    command.add_argument("--path", required=True, help="a large file of the page")
    command.add_argument("--size", type=int, required=True, help="its size in bytes")
    command.add_argument("--readers", type=int, default=1000)
    command.add_argument("--hold", type=int, default=15)
    command.add_argument("--limit-mb", type=int, default=100)
    command.add_argument("--tls-name", help="HTTP/2 over TLS to this name; else HTTP/1.1")

    command = commands.add_parser("http2-floods")
    command.set_defaults(run=http2_floods)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--pid", type=int, required=True)
    command.add_argument("--tls-name", required=True)
    command.add_argument("--limit-mb", type=int, default=100)

    command = commands.add_parser("wrong-logins")
    command.set_defaults(run=wrong_logins)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--count", type=int, default=2000)
    command.add_argument("--wrong", required=True, help="prefix of the wrong passwords")
    command.add_argument("--password", required=True)
    command.add_argument("--other", required=True, help="the administrator's address")
    command.add_argument("--max-wait", type=int, default=60)

    command = commands.add_parser("backup-pair")
    command.set_defaults(run=backup_pair)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--cookie", required=True)
    command.add_argument("--clients", type=int, required=True)
    command.add_argument("--out", required=True, help="folder for a.json and b.json")

    command = commands.add_parser("restored-state")
    command.set_defaults(run=restored_state)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--cookie", required=True)
    command.add_argument("--device", default="quorvel")
    command.add_argument("backups", nargs="+")

    command = commands.add_parser("wrong-codes")
    command.set_defaults(run=wrong_codes)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--cookie", required=True)
    command.add_argument("--count", type=int, default=3000)
    command.add_argument("--right", required=True, help="a recovery code")
    command.add_argument("--max-wait", type=int, default=60)

    command = commands.add_parser("announced-body")
    command.set_defaults(run=announced_body)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--path", required=True)
    command.add_argument("--length", type=int, required=True)
    command.add_argument("--header", action="append", default=[])
    command.add_argument("--timeout", type=float, default=20)

    command = commands.add_parser("acme-standin")
    command.set_defaults(run=acme_standin)
    command.add_argument("--port", type=int, required=True)
    command.add_argument("--cert", required=True)
    command.add_argument("--key", required=True)
    command.add_argument("--lifetime", type=int, default=300)

    command = commands.add_parser("silent-control-socket")
    command.set_defaults(run=silent_control_socket)
    command.add_argument("--path", required=True)
    command.add_argument("--lifetime", type=int, default=300)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
