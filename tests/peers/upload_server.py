#!/usr/bin/python3
"""The appliance's file service for recording uploads, written from the wire protocol.

Start:  /usr/bin/python3 upload_server.py [--script FILE] [--record FILE] [--chunk-bytes N]
It listens on an ephemeral port of 127.0.0.1 and prints "PORT <n>" once it accepts
connections. It runs until killed or until its standard input is closed (with --until-killed,
only until killed).

Endpoints (every answer is JSON):
  POST /api/files/upload/recording/transfers          create or resume: {key, name, sha256, size}
       -> TransferState {offset, size, sha256, chunkBytes, url}
  PUT  /api/files/upload/recording/transfers/<key>     one chunk; headers Upload-Offset and
       Upload-Checksum (SHA-256 hex of the chunk) must match -> TransferState
  POST /api/files/upload/recording/transfers/<key>/complete -> TransferState with url once every
       byte is in and the whole file's SHA-256 matches the one given at create
  POST /api/files/upload/recording, POST /api/files/upload   multipart/form-data with one part
       "file" -> {"url", "size"}
  PUT  /raw/<name>                                      the body as one file -> {"url", "size"}
  POST /api/upload/batch    a batch of user files: multipart parts "collection", "client_ids"
       and "relative_paths" (JSON arrays of strings) and one "files" part per file ->
       {"status": "success", "accepted_files", "file_metadata": [{"client_id"}], "rejected_files"}
       A batch of more files than the script's "batch" {"max_files": N} is refused with 413 and
       the body "Too many files in one batch"; files named in "reject" are refused with the
       reason "file_too_large". A file name comes encoded as browsers send it ('"', CR and LF
       as %22, %0D and %0A) and is read back so. Record: {"event": "batch", "collection",
       "client_ids", "relative_paths", "files": [{"filename" (read back), "filename_sent" (as
       it came), "content_type", "size", "sha256"}]}.
A transfer is known by its key: a create with a known key and the same size and digest resumes
it at the bytes held; one with a different size or digest answers the stored state as it is
(the client's integrity check is what refuses it).

Script (JSON): {"rules": [RULE, ...]}. A RULE {"method": "PUT", "path_suffix": "/complete",
"replies": [REPLY, ...]} takes the requests it matches (method optional, the path ending in
path_suffix, or "path_contains"); its replies are used in order, one per request, and once they
are used up the request is served normally. REPLY (members optional):
  "status": N, "body": "text"    answer this instead of serving the request (body read first)
  "pass": true                   serve the request normally
  "state": {...}                 serve normally, then replace members of the TransferState
  "offset_delta": N              serve normally, then add N to the answered offset
  "stall": true                  read the head only, never read the body, never answer
  "silent": true                 read the whole body, never answer
  "hang_body": true              serve normally, send the head, never send the body
  "break_body": true             serve normally, send the head and half the body, then close
  "hold_until_file": "path"      read the body, then wait (at most 60 s) until the path exists
Record (JSON lines, flushed): {"event": "request", "method", "path", "headers": {...},
"body_size", "body_sha256", "body" (when under 4096 bytes, as text)} before the answer, and
{"event": "stored", "path", "url", "size", "sha256"} for each stored file.
"""

import argparse
import hashlib
import json
import os
import queue
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TRANSFERS = "/api/files/upload/recording/transfers"
LOCK = threading.RLock()
STATE = {"rules": [], "transfers": {}, "record": None, "chunk_bytes": 4194304, "batch": {}}
BATCH = "/api/upload/batch"
READ_PIECE = 1 << 20


def record(entry):
    if STATE["record"] is None:
        return
    with LOCK:
        with open(STATE["record"], "a") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()


def next_reply(method, path):
    with LOCK:
        for rule in STATE["rules"]:
            if "method" in rule and rule["method"] != method:
                continue
            if "path_suffix" in rule and not path.endswith(rule["path_suffix"]):
                continue
            if "path_contains" in rule and rule["path_contains"] not in path:
                continue
            replies = rule.get("replies", [])
            used = rule.setdefault("used", 0)
            if used < len(replies):
                rule["used"] = used + 1
                return replies[used]
            return None
    return None


class Transfer:
    def __init__(self, key, name, sha256, size):
        self.key, self.name, self.sha256, self.size = key, name, sha256, size
        self.offset = 0
        self.hash = hashlib.sha256()
        self.url = None

    def state(self):
        return {"offset": self.offset, "size": self.size, "sha256": self.sha256,
                "chunkBytes": STATE["chunk_bytes"], "url": self.url}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # answers go out at once, not after the client's delayed ACK

    def log_message(self, *args):
        pass

    def answer(self, status, value, reply=None):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if reply and reply.get("hang_body"):
            self.wfile.flush()
            hold_forever()
        if reply and reply.get("break_body"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)

    def read_body(self, sink):
        """Reads the body into sink(piece); gives the size and SHA-256 of what came."""
        length = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        small = bytearray()
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, READ_PIECE))
            if not piece:
                raise ConnectionError("body ended early")
            left -= len(piece)
            digest.update(piece)
            if length < 4096:
                small += piece
            sink(piece)
        return length, digest.hexdigest(), bytes(small)

    def handle_any(self, method):
        path = self.path.split("?", 1)[0]
        reply = next_reply(method, path) or {}
        if reply.get("stall"):
            record({"event": "request", "method": method, "path": path,
                    "headers": dict(self.headers.items()), "stalled": True})
            hold_forever()
        pieces = []
        keep = path.startswith(TRANSFERS) and method == "PUT"
        multipart = method == "POST" and not path.startswith(TRANSFERS)
        raw = method == "PUT" and path.startswith("/raw/")

        # A chunk goes into a copy of its transfer's running digest on a thread of its own while
        # the body is read and summed, so that the two digests cost the time of one.
        running = None
        if keep:
            with LOCK:
                t = STATE["transfers"].get(path[len(TRANSFERS) + 1:])
                running = t.hash.copy() if t is not None else None
        feed = queue.Queue()
        hasher = None
        if running is not None:
            def consume():
                while True:
                    piece = feed.get()
                    if piece is None:
                        return
                    running.update(piece)
            hasher = threading.Thread(target=consume)
            hasher.start()

        def sink(piece):
            if keep or multipart:
                pieces.append(piece)
            if hasher is not None:
                feed.put(piece)

        try:
            size, digest, small = self.read_body(sink)
        finally:
            if hasher is not None:
                feed.put(None)
                hasher.join()
        entry = {"event": "request", "method": method, "path": path,
                 "headers": dict(self.headers.items()), "body_size": size,
                 "body_sha256": digest}
        if size < 4096:
            entry["body"] = small.decode("utf-8", "replace")
        record(entry)
        if reply.get("silent"):
            hold_forever()
        if "hold_until_file" in reply:
            until = time.monotonic() + 60
            while not os.path.exists(reply["hold_until_file"]) and time.monotonic() < until:
                time.sleep(0.02)
        if "status" in reply:
            body = reply.get("body", "").encode()
            self.send_response(reply["status"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if raw:
            url = "/files/raw/" + path[len("/raw/"):]
            record({"event": "stored", "path": path, "url": url, "size": size,
                    "sha256": digest})
            self.answer(200, {"url": url, "size": size}, reply)
        elif path == TRANSFERS and method == "POST":
            self.create(small, reply)
        elif path.startswith(TRANSFERS + "/") and path.endswith("/complete") and method == "POST":
            self.complete(path[len(TRANSFERS) + 1: -len("/complete")], reply)
        elif path.startswith(TRANSFERS + "/") and method == "PUT":
            self.chunk(path[len(TRANSFERS) + 1:], b"".join(pieces), digest, running, reply)
        elif path == BATCH and method == "POST":
            self.batch(b"".join(pieces))
        elif path in ("/api/files/upload/recording", "/api/files/upload") and method == "POST":
            self.multipart(path, b"".join(pieces), reply)
        else:
            self.answer(404, {"error": "no such endpoint"}, reply)

    def shaped(self, state, reply):
        state = dict(state)
        state["offset"] += reply.get("offset_delta", 0)
        state.update(reply.get("state", {}))
        return state

    def create(self, body, reply):
        try:
            ask = json.loads(body)
            key, name, sha, size = ask["key"], ask["name"], ask["sha256"], ask["size"]
        except (ValueError, KeyError):
            return self.answer(400, {"error": "bad create body"})
        with LOCK:
            t = STATE["transfers"].get(key)
            if t is None:
                t = STATE["transfers"][key] = Transfer(key, name, sha, size)
            state = t.state()
        self.answer(200, self.shaped(state, reply), reply)

    def chunk(self, key, data, digest, running, reply):
        with LOCK:
            t = STATE["transfers"].get(key)
        if t is None:
            return self.answer(404, {"error": "unknown transfer"})
        if self.headers.get("Upload-Checksum") != digest:
            return self.answer(422, {"error": "checksum mismatch"})
        if self.headers.get("Upload-Offset") != str(t.offset):
            return self.answer(409, {"error": "offset mismatch"})
        if t.offset + len(data) > t.size:
            return self.answer(413, {"error": "beyond the declared size"})
        with LOCK:
            t.hash = running
            t.offset += len(data)
            state = t.state()
        self.answer(200, self.shaped(state, reply), reply)

    def complete(self, key, reply):
        with LOCK:
            t = STATE["transfers"].get(key)
        if t is None:
            return self.answer(404, {"error": "unknown transfer"})
        with LOCK:
            if t.url is None:
                if t.offset != t.size:
                    return self.answer(409, {"error": "transfer incomplete"})
                whole = t.hash.hexdigest()
                if whole != t.sha256:
                    return self.answer(422, {"error": "digest mismatch"})
                t.url = "/files/" + t.key
                record({"event": "stored", "path": TRANSFERS + "/" + key, "url": t.url,
                        "size": t.size, "sha256": whole})
            state = t.state()
        self.answer(200, self.shaped(state, reply), reply)

    def multipart(self, path, body, reply):
        ctype = self.headers.get("Content-Type", "")
        if "boundary=" not in ctype:
            return self.answer(400, {"error": "not multipart"})
        boundary = ctype.split("boundary=", 1)[1].strip('"').encode()
        parts = body.split(b"--" + boundary)
        for part in parts[1:-1]:
            head, _, content = part.partition(b"\r\n\r\n")
            content = content[:-2] if content.endswith(b"\r\n") else content
            head_text = head.decode("utf-8", "replace")
            if 'name="file"' not in head_text:
                continue
            fields = {}
            for line in head_text.strip().split("\r\n"):
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            url = path.replace("/api", "") + "/" + str(len(STATE["transfers"]))
            record({"event": "stored", "path": path, "url": url, "size": len(content),
                    "sha256": hashlib.sha256(content).hexdigest(),
                    "disposition": fields.get("content-disposition", ""),
                    "content_type": fields.get("content-type", "")})
            answer = {"url": url, "size": len(content)}
            answer.update(reply.get("state", {}))
            return self.answer(200, answer, reply)
        self.answer(400, {"error": "no file part"})

    def parts(self, body):
        """The parts of a multipart body: (headers as a dict of lower-case names, content)."""
        ctype = self.headers.get("Content-Type", "")
        if "boundary=" not in ctype:
            return None
        boundary = ctype.split("boundary=", 1)[1].strip('"').encode()
        out = []
        for part in body.split(b"--" + boundary)[1:-1]:
            head, _, content = part.partition(b"\r\n\r\n")
            content = content[:-2] if content.endswith(b"\r\n") else content
            fields = {}
            for line in head.decode("utf-8", "replace").strip().split("\r\n"):
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            out.append((fields, content))
        return out

    def batch(self, body):
        parts = self.parts(body)
        if parts is None:
            return self.answer(400, {"error": "not multipart"})
        fields, files = {}, []
        for head, content in parts:
            disposition = head.get("content-disposition", "")
            name = disposition.split('name="', 1)[1].split('"', 1)[0] if 'name="' in disposition else ""
            if name == "files":
                sent = disposition.split('filename="', 1)[1].rsplit('"', 1)[0]
                filename = sent.replace("%22", '"').replace("%0D", "\r").replace("%0A", "\n")
                files.append({"filename": filename, "filename_sent": sent,
                              "content_type": head.get("content-type", ""),
                              "size": len(content),
                              "sha256": hashlib.sha256(content).hexdigest()})
            else:
                fields[name] = content.decode("utf-8", "replace")
        client_ids = json.loads(fields.get("client_ids", "[]"))
        record({"event": "batch", "collection": fields.get("collection"),
                "client_ids": client_ids,
                "relative_paths": json.loads(fields.get("relative_paths", "[]")),
                "files": files})
        settings = STATE["batch"]
        if len(files) > settings.get("max_files", len(files)):
            body = b"Too many files in one batch"
            self.send_response(413)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        accepted, rejected = [], []
        for f, cid in zip(files, client_ids):
            if f["filename"] in settings.get("reject", []):
                rejected.append({"filename": f["filename"], "client_id": cid,
                                 "reason": "file_too_large"})
            else:
                accepted.append({"client_id": cid, "size": f["size"]})
        self.answer(200, {"status": "success", "accepted_files": len(accepted),
                          "file_metadata": accepted, "rejected_files": rejected})

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_GET(self):
        self.handle_any("GET")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-request is part of the tests


def hold_forever():
    while True:
        time.sleep(3600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script")
    parser.add_argument("--record")
    parser.add_argument("--chunk-bytes", type=int, default=4194304)
    parser.add_argument("--until-killed", action="store_true",
                        help="run until killed, whatever standard input does")
    args = parser.parse_args()
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
            STATE["rules"] = script.get("rules", [])
            STATE["batch"] = script.get("batch", {})
    STATE["record"] = args.record
    STATE["chunk_bytes"] = args.chunk_bytes
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    if args.until_killed:
        threading.Event().wait()
    sys.stdin.read()


if __name__ == "__main__":
    main()
