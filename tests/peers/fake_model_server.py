#!/usr/bin/python3
"""Scripted OpenAI-compatible model server for tests (plain HTTP/1.1 or TLS), standard library
only, written from the wire format: POST /chat/completions answered as a server-sent-event
stream of `data:` lines, POST /tokenize and GET /models answered with JSON.

Start:  /usr/bin/python3 fake_model_server.py --script FILE [--record FILE]
                                              [--tls-cert PEM --tls-key PEM]
It listens on an ephemeral port of 127.0.0.1 and prints one line "PORT <n>" on stdout once it
accepts connections. It runs until it is killed (SIGTERM) or its standard input is closed.

Script (a JSON file):
  {
    "chat":     [REPLY, ...],   POST whose path ends in /chat/completions
    "tokenize": [REPLY, ...],   POST whose path ends in /tokenize
    "models":   [REPLY, ...],   GET whose path ends in /models
    "default":  REPLY           anything else (without it: 404 and a JSON error)
    "rules":    [RULE, ...]     looked at first, in order
  }
  The path is taken without its query. A route's replies are used in order, one per request;
  the last one repeats. A missing route answers like "default".
RULE: {"route": "chat", "body_contains": "text", "reply": REPLY}
  the first rule of the request's route whose text occurs in the request body answers it, so
  that many conversations at once each get the reply of the step they are at

REPLY (every member optional):
  "status": 200                     the status code
  "headers": [["Name", "value"]]    extra reply headers, in this order. Content-Type defaults to
                                    text/event-stream for a chat reply with status 2xx, else to
                                    application/json
  "framing": "chunked"              (default) Transfer-Encoding: chunked, one chunk per write;
             "close"                no length: the body ends when the connection closes;
             "length"               Content-Length of the whole body (no hang or endless steps)
  "delay_head_ms": N                wait before the status line
  "hang_before_head": true          read the request, then never answer (until the client leaves)
  "close_before_head": true         read the request, then close without a reply
  "json": VALUE                     a body holding this JSON value, compact
  "count_texts": {"divisor": N, "tokenizer": "name"}
                                    (tokenize) a body {"counts": [...], "tokenizer": name} with one
                                    count per text of the request's "texts", each the text's UTF-8
                                    length divided by N and rounded up; "tokenizer" only when given
  "body": "text"                    a body of these bytes (UTF-8)
  "events": [EVENT, ...]            one SSE data line per EVENT, each followed by a blank line:
                                    a JSON value is written compact ("data: {...}"), a string
                                    as it is ("data: <text>")
  "done": true                      then the line "data: [DONE]" and a blank line
  "crlf": true                      SSE lines end in CR LF instead of LF
  "steps": [STEP, ...]              written after json/body/events/done, in order
  "piece_bytes": N                  every write above is cut into pieces of N bytes, each sent on
                                    its own (one chunk each when chunked), so that cuts fall at
                                    any byte: inside UTF-8 sequences, inside lines, between CR
                                    and LF
  "piece_delay_ms": N               wait this long before each piece
  "bulk": {"bytes": N, "delta_bytes": M}
                                    (benchmark) content deltas of M bytes of non-repeating words
                                    each, about N bytes of events in all, then a finish event and
                                    "data: [DONE]"; built once per (N, M) and written in 1 MiB
                                    writes
STEP:
  {"data": "text"} | {"data_b64": "..."}   these bytes
  {"event": EVENT}                          one SSE data line and blank line, as in "events"
  {"repeat": N, "data": "text"}             the bytes N times; N = -1 repeats until the client
                                            goes away
  {"delay_ms": N}                           wait
  {"until_file": "PATH"}                    wait until a file exists at PATH (at most 120 s), so
                                            that a test decides when the reply goes on
  {"hang": true}                            stop writing; keep the connection until the client
                                            goes away
  {"close": true}                           close the connection at once (a chunked body stays
                                            without its end)

Record (--record FILE, one JSON line per request, appended and flushed before the reply):
  {"method": "POST", "target": "/v1/chat/completions", "version": "HTTP/1.1",
   "headers": [["Host", "..."], ...] as received, in order,
   "body_b64": the body bytes (a chunked body decoded)}
"""

import argparse
import base64
import json
import os
import random
import socket
import socketserver
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
SCRIPT = {}
COUNTERS = {}
RECORD_PATH = None
BULK_CACHE = {}
BODY_CACHE = {}  # id of a reply of SCRIPT (which lives as long as the server) -> its body


class ClientGone(Exception):
    pass


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def route_of(method, path):
    if path.endswith("/chat/completions"):
        return "chat"
    if path.endswith("/tokenize"):
        return "tokenize"
    if path.endswith("/models"):
        return "models"
    return None


def pick_reply(route, body):
    for rule in SCRIPT.get("rules", []):
        if rule.get("route") == route and rule.get("body_contains", "").encode("utf-8") in body:
            return rule["reply"]
    with LOCK:
        replies = SCRIPT.get(route) if route else None
        if not replies:
            return SCRIPT.get("default", {"status": 404, "json": {"error": {"message": "not found"}}})
        n = COUNTERS.get(route, 0)
        COUNTERS[route] = n + 1
        return replies[min(n, len(replies) - 1)]


def count_texts(spec, body):
    texts = json.loads(body.decode("utf-8")).get("texts", [])
    divisor = int(spec.get("divisor", 4))
    out = {"counts": [(len(t.encode("utf-8")) + divisor - 1) // divisor for t in texts]}
    if "tokenizer" in spec:
        out["tokenizer"] = spec["tokenizer"]
    return out


def record(entry):
    if not RECORD_PATH:
        return
    with LOCK:
        with open(RECORD_PATH, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()


def sse_line(event, eol):
    text = event if isinstance(event, str) else compact(event)
    return ("data: " + text + eol + eol).encode("utf-8")


def bulk_body(total, delta_bytes):
    key = (total, delta_bytes)
    if key in BULK_CACHE:
        return BULK_CACHE[key]
    rng = random.Random(7)
    letters = "abcdefghijklmnopqrstuvwxyz"
    # About 1 MiB of distinct random words, cycled: a repeat lies far beyond any loop window.
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(3, 9))) for _ in range(160000)]
    pool = " ".join(words)
    parts = []
    size = 0
    at = 0
    head = b'data: {"choices":[{"index":0,"delta":{"content":"'
    tail = b'"}}]}\n\n'
    pool_b = pool.encode("ascii")
    while size < total:
        if at + delta_bytes > len(pool_b):
            at = 0
        piece = head + pool_b[at:at + delta_bytes] + tail
        at += delta_bytes
        parts.append(piece)
        size += len(piece)
    parts.append(b'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n')
    parts.append(b"data: [DONE]\n\n")
    body = b"".join(parts)
    BULK_CACHE[key] = body
    return body


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.buf = b""
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()  # here, so that one slow client holds no one else
            except (ssl.SSLError, OSError):
                self.request.close()

    # ---- reading the request ----

    def recv_more(self):
        data = self.request.recv(65536)
        if not data:
            raise ClientGone()
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self.recv_more()
        i = self.buf.index(marker)
        out, self.buf = self.buf[:i], self.buf[i + len(marker):]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self.recv_more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_request(self):
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip(" \t")])
        lower = {n.lower(): v for n, v in headers}
        if lower.get("expect", "").lower() == "100-continue":
            self.request.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if lower.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self.read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self.read_until(b"\r\n")
                    break
                body += self.read_exact(size)
                self.read_exact(2)
        elif "content-length" in lower:
            body = self.read_exact(int(lower["content-length"]))
        return method, target, version, headers, body

    # ---- writing the reply ----

    def send(self, data):
        try:
            self.request.sendall(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            raise ClientGone()

    def write(self, data):
        if not data:
            return
        n = self.piece_bytes or len(data)
        for i in range(0, len(data), n):
            if self.piece_delay:
                time.sleep(self.piece_delay)
            piece = data[i:i + n]
            if self.framing == "chunked":
                self.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.send(piece)

    def wait_for_client_gone(self):
        self.request.settimeout(None)
        try:
            while self.request.recv(65536):
                pass
        except OSError:
            pass
        raise ClientGone()

    @staticmethod
    def body_parts(reply):
        """The fixed part of the body (everything but steps), built once per reply: many
        clients at once would otherwise wait on the interpreter lock while it is rebuilt."""
        key = id(reply)
        with LOCK:
            if key in BODY_CACHE:
                return BODY_CACHE[key]
        eol = "\r\n" if reply.get("crlf") else "\n"
        parts = []
        if "json" in reply:
            parts.append(compact(reply["json"]).encode("utf-8"))
        if "body" in reply:
            parts.append(reply["body"].encode("utf-8"))
        for event in reply.get("events", []):
            parts.append(sse_line(event, eol))
        if reply.get("done"):
            parts.append(("data: [DONE]" + eol + eol).encode("utf-8"))
        out = b"".join(parts)
        with LOCK:
            BODY_CACHE[key] = out
        return out

    def handle(self):
        try:
            while True:
                method, target, version, headers, body = self.read_request()
                record({"method": method, "target": target, "version": version,
                        "headers": headers, "body_b64": base64.b64encode(body).decode("ascii")})
                path = target.split("?", 1)[0]
                route = route_of(method, path)
                reply = pick_reply(route, body)
                if "count_texts" in reply:
                    reply = dict(reply, json=count_texts(reply["count_texts"], body))
                if not self.answer(reply, route):
                    return
        except ClientGone:
            return
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, OSError):
            return

    def answer(self, reply, route):
        """Writes one reply; False when the connection is to be closed."""
        if reply.get("delay_head_ms"):
            time.sleep(reply["delay_head_ms"] / 1000.0)
        if reply.get("hang_before_head"):
            self.wait_for_client_gone()
        if reply.get("close_before_head"):
            return False
        status = int(reply.get("status", 200))
        self.framing = reply.get("framing", "chunked")
        self.piece_bytes = int(reply.get("piece_bytes", 0))
        self.piece_delay = reply.get("piece_delay_ms", 0) / 1000.0
        bulk = reply.get("bulk")
        fixed = bulk_body(bulk["bytes"], bulk["delta_bytes"]) if bulk else self.body_parts(reply)
        steps = reply.get("steps", [])
        headers = [list(h) for h in reply.get("headers", [])]
        if not any(h[0].lower() == "content-type" for h in headers):
            sse = route == "chat" and 200 <= status <= 299
            headers.append(["Content-Type",
                            "text/event-stream" if sse else "application/json"])
        if self.framing == "chunked":
            headers.append(["Transfer-Encoding", "chunked"])
        elif self.framing == "length":
            extra = b"".join(self.step_bytes(s) for s in steps)
            headers.append(["Content-Length", str(len(fixed) + len(extra))])
        else:
            headers.append(["Connection", "close"])
        head = "HTTP/1.1 %d %s\r\n" % (status, "OK" if status < 400 else "Error")
        head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
        self.send(head.encode("latin-1"))
        if bulk:
            for i in range(0, len(fixed), 1 << 20):
                self.send(fixed[i:i + (1 << 20)])
        else:
            self.write(fixed)
        eol = "\r\n" if reply.get("crlf") else "\n"
        for step in steps:
            if "delay_ms" in step:
                time.sleep(step["delay_ms"] / 1000.0)
            elif "until_file" in step:
                deadline = time.monotonic() + 120
                while not os.path.exists(step["until_file"]) and time.monotonic() < deadline:
                    time.sleep(0.05)
            elif step.get("hang"):
                self.wait_for_client_gone()
            elif step.get("close"):
                self.request.shutdown(socket.SHUT_RDWR)
                return False
            elif "repeat" in step:
                data = self.step_bytes({k: v for k, v in step.items() if k != "repeat"}, eol)
                n = int(step["repeat"])
                i = 0
                while n < 0 or i < n:
                    self.write(data)
                    i += 1
            else:
                self.write(self.step_bytes(step, eol))
        if self.framing == "chunked":
            self.send(b"0\r\n\r\n")
            return True
        return self.framing == "length"

    @staticmethod
    def step_bytes(step, eol="\n"):
        if "data" in step:
            return step["data"].encode("utf-8")
        if "data_b64" in step:
            return base64.b64decode(step["data_b64"])
        if "event" in step:
            return sse_line(step["event"], eol)
        return b""


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024  # many clients connecting at once are not turned away


def main():
    global SCRIPT, RECORD_PATH
    ap = argparse.ArgumentParser()
    ap.add_argument("--script")
    ap.add_argument("--record")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            SCRIPT = json.load(f)
    RECORD_PATH = args.record
    server = Server(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        sys.stdin.read()  # returns when the test closes our standard input
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
