#!/usr/bin/python3
"""Scripted HTTP/1.1 server for tests (plain or TLS), written from the wire format.

Start:  /usr/bin/python3 http_server.py [--script FILE] [--record FILE]
                                         [--tls-cert PEM --tls-key PEM]
                                         [--tls-max-version 1.2] [--tls-ciphers LIST]
                                         [--tls-curve NAME]
It listens on an ephemeral port of 127.0.0.1 and prints one line "PORT <n>" on stdout once it
accepts connections. It runs until it is killed (SIGTERM) or its standard input is closed.

Script (JSON file; without one every request gets 404):
  {
    "routes": [
      {"path": "/exact", "method": "POST", "replies": [REPLY, REPLY, ...]},
      {"prefix": "/files/", "replies": [REPLY]}
    ],
    "default": REPLY
  }
  The first route whose "path" equals the request path (query removed), or whose "prefix"
  starts it, and whose optional "method" matches, answers. Its replies are used in order, one per
  request; the last one repeats.

REPLY (every member optional):
  "status": 200, "reason": "OK",
  "headers": [["Name", "value"], ...]       sent in this order, as given (or {"Name": "value"})
  "body": "text" | "body_b64": "..."        a fixed body (Content-Length added unless given)
  "chunked": true                           Transfer-Encoding: chunked; each step is one chunk
  "content_length": N                       send this Content-Length, whatever follows
  "delay_head_ms": N                        wait before the head
  "hang_before_head": true                  never answer (until the client goes away)
  "close_before_head": true                 close the connection without a reply
  "keep_alive": false                       close after this reply (default: keep the connection)
  "steps": [STEP, ...]                      body written step by step, after "body" if both
STEP:
  {"data": "text"} | {"data_b64": "..."}    write these bytes (one chunk when chunked)
  {"repeat": N, "data": "text"}             write the bytes N times (N chunks when chunked)
  {"delay_ms": N}                           wait
  {"until_file": "/path"}                   wait until that file exists (the test's go-ahead)
  {"hang": true}                            stop here and keep the connection open, silent
  {"close": true}                           reset the connection (abrupt close, no end of body)
  {"end_chunks": false}                     (last step) leave a chunked body without its end

Record (JSON lines appended to the --record file, each flushed before the reply is sent):
  {"event": "request", "method", "target", "version", "headers": [[name, value], ...],
   "head_b64": raw request head bytes, "body_b64": raw body bytes (chunked bodies decoded),
   "chunked": bool, "tls": bool, "peer_port": int}
  {"event": "reply_done", "target"} once a reply's body was written completely.
"""

import argparse
import base64
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

STATE_LOCK = threading.Lock()


class Script:
    def __init__(self, doc):
        self.routes = doc.get("routes", [])
        self.default = doc.get("default", {"status": 404, "body": "not found"})
        self.used = [0] * len(self.routes)

    def reply_for(self, method, path):
        with STATE_LOCK:
            for i, route in enumerate(self.routes):
                if "method" in route and route["method"] != method:
                    continue
                if "path" in route and route["path"] != path:
                    continue
                if "prefix" in route and not path.startswith(route["prefix"]):
                    continue
                replies = route.get("replies") or [route.get("reply", {})]
                reply = replies[min(self.used[i], len(replies) - 1)]
                self.used[i] += 1
                return reply
            return self.default


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, record):
        if not self.path:
            return
        line = json.dumps(record, separators=(",", ":")) + "\n"
        with STATE_LOCK:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


class PeerGone(Exception):
    pass


def b64(data):
    return base64.b64encode(data).decode("ascii")


def step_bytes(step):
    if "data_b64" in step:
        return base64.b64decode(step["data_b64"])
    return step.get("data", "").encode("utf-8")


class Connection:
    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.buf = b""

    def read_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise PeerGone()
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self.read_more()
        idx = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:idx], self.buf[idx:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self.read_more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_chunked(self):
        body = b""
        while True:
            size_line = self.read_until(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                # Trailers up to the empty line.
                while self.read_until(b"\r\n") != b"\r\n":
                    pass
                return body
            body += self.read_exact(size)
            self.read_exact(2)

    def wait_until_gone(self):
        try:
            while True:
                if not self.sock.recv(65536):
                    return
        except OSError:
            return

    def reset(self):
        # SO_LINGER with a zero timeout makes close() send a reset: an abrupt close.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    def serve(self):
        while True:
            head = self.read_until(b"\r\n\r\n")
            lines = head[:-4].split(b"\r\n")
            method, target, version = lines[0].decode("latin-1").split(" ", 2)
            headers = []
            for raw in lines[1:]:
                name, _, value = raw.decode("latin-1").partition(":")
                headers.append([name, value.strip(" \t")])
            lower = {n.lower(): v for n, v in headers}
            if lower.get("expect", "").lower() == "100-continue":
                self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            chunked = "chunked" in lower.get("transfer-encoding", "").lower()
            if chunked:
                body = self.read_chunked()
            else:
                body = self.read_exact(int(lower.get("content-length", "0")))
            self.server.recorder.write({
                "event": "request", "method": method, "target": target, "version": version,
                "headers": headers, "head_b64": b64(head), "body_b64": b64(body),
                "chunked": chunked, "tls": self.server.tls is not None,
                "peer_port": self.sock.getpeername()[1],
            })
            path = target.split("?", 1)[0]
            if "://" in path:  # absolute form, as sent to a proxy
                path = "/" + path.split("://", 1)[1].partition("/")[2]
            reply = self.server.script.reply_for(method, path)
            if not self.answer(reply, method, target):
                return
            if reply.get("keep_alive", True) is False or lower.get("connection", "") == "close":
                return

    def answer(self, reply, method, target):
        """Writes one reply; False when the connection must end afterwards."""
        if reply.get("delay_head_ms"):
            time.sleep(reply["delay_head_ms"] / 1000.0)
        if reply.get("hang_before_head"):
            self.wait_until_gone()
            return False
        if reply.get("close_before_head"):
            self.reset()
            return False
        status = reply.get("status", 200)
        reason = reply.get("reason", "OK" if status == 200 else "Status")
        given = reply.get("headers", [])
        headers = [list(h) for h in (given.items() if isinstance(given, dict) else given)]
        names = {h[0].lower() for h in headers}
        fixed = base64.b64decode(reply["body_b64"]) if "body_b64" in reply else \
            reply.get("body", "").encode("utf-8")
        steps = reply.get("steps", [])
        chunked = reply.get("chunked", False)
        if chunked:
            if "transfer-encoding" not in names:
                headers.append(["Transfer-Encoding", "chunked"])
        elif "content_length" in reply:
            headers.append(["Content-Length", str(reply["content_length"])])
        elif "content-length" not in names:
            total = len(fixed) + sum(len(step_bytes(s)) * s.get("repeat", 1)
                                     for s in steps if "data" in s or "data_b64" in s)
            headers.append(["Content-Length", str(total)])
        if reply.get("keep_alive", True) is False:
            headers.append(["Connection", "close"])
        head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(
            f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        self.sock.sendall(head.encode("latin-1"))
        if method == "HEAD":
            return True

        def write(data):
            if not data:
                return
            if chunked:
                self.sock.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                self.sock.sendall(data)

        write(fixed)
        end_chunks = True
        for step in steps:
            if "delay_ms" in step:
                time.sleep(step["delay_ms"] / 1000.0)
            if "until_file" in step:
                while not os.path.exists(step["until_file"]):
                    time.sleep(0.02)
            if step.get("hang"):
                self.wait_until_gone()
                return False
            if step.get("close"):
                self.reset()
                return False
            if "data" in step or "data_b64" in step:
                data = step_bytes(step)
                repeat = step.get("repeat", 1)
                if not chunked and repeat > 1:
                    block = data * max(1, 65536 // max(1, len(data)))
                    per_block = len(block) // len(data)
                    while repeat >= per_block:
                        self.sock.sendall(block)
                        repeat -= per_block
                    self.sock.sendall(data * repeat)
                else:
                    for _ in range(repeat):
                        write(data)
            if step.get("end_chunks") is False:
                end_chunks = False
        if chunked and end_chunks:
            self.sock.sendall(b"0\r\n\r\n")
        self.server.recorder.write({"event": "reply_done", "target": target})
        return True


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        try:
            if self.server.tls is not None:
                sock = self.server.tls.wrap_socket(sock, server_side=True)
            Connection(sock, self.server).serve()
        except (PeerGone, OSError, ssl.SSLError):
            pass
        except Exception as e:  # a malformed request or script: say so, drop the connection
            print(f"http_server: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
        finally:
            try:
                sock.close()
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script")
    parser.add_argument("--record")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--tls-max-version")
    parser.add_argument("--tls-ciphers")
    parser.add_argument("--tls-curve")
    args = parser.parse_args()

    doc = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            doc = json.load(f)

    server = Server(("127.0.0.1", 0), Handler)
    server.script = Script(doc)
    server.recorder = Recorder(args.record)
    server.tls = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_max_version:
            ctx.maximum_version = {
                "1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3,
            }[args.tls_max_version]
            if args.tls_max_version in ("1.0", "1.1"):
                ctx.set_ciphers("ALL:@SECLEVEL=0")
        if args.tls_ciphers:
            ctx.set_ciphers(args.tls_ciphers)
        if args.tls_curve:
            ctx.set_ecdh_curve(args.tls_curve)
        ctx.set_alpn_protocols(["http/1.1"])
        server.tls = ctx

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    # Ends when the test closes our standard input or kills us.
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
