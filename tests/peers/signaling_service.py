#!/usr/bin/python3
"""A stand-in for the tunnel's signaling service, on loopback, written from its wire format.

It keeps, per organization, the peers that registered, and lists them:

  POST /api/signaling/register   Authorization: Bearer TOKEN, a JSON object with the strings
                                 "peerId", "publicKey", "organizationId" and "endpoint" (empty
                                 when the client did not learn its public endpoint). The peer is
                                 stored (a second registration of the same id replaces the first)
                                 and is online; the answer is 204 without a body.
  GET  /api/signaling/peers?organizationId=ORG
                                 Authorization: Bearer TOKEN; 200 with {"peers": [...]}: every
                                 peer of ORG in the order they first registered, each
                                 {"peerId", "publicKey", "endpoint" (null when empty),
                                 "isOnline", "label"}.

A request without the right token gets 401 with the body "invalid token"; a registration body
that is not such an object gets 400 with the body "bad registration"; any other path 404.

Usage: signaling_service.py --token TOKEN [--peer JSON]... [--record FILE]
  --peer      a peer known from the start, as a registration body (the appliance, say), with an
              optional "isOnline" (default true) and "label"
  --record    every request appended as one JSON line {"method", "target", "authorization",
              "body"} before it is answered

It listens on an ephemeral port of 127.0.0.1, prints "PORT <n>" on standard output once it
accepts connections, and runs until its standard input is closed or it is killed.
"""

import argparse
import http.server
import json
import sys
import threading
import urllib.parse

LOCK = threading.Lock()


class Directory:
    def __init__(self):
        self.orgs = {}  # organization -> {peer id -> record}, in first-registration order

    def register(self, body, online=True, label=None):
        fields = ("peerId", "publicKey", "organizationId", "endpoint")
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in fields):
            return False
        peers = self.orgs.setdefault(body["organizationId"], {})
        peers[body["peerId"]] = {
            "peerId": body["peerId"],
            "publicKey": body["publicKey"],
            "endpoint": body["endpoint"] or None,
            "isOnline": body.get("isOnline", online),
            "label": body.get("label", label),
        }
        return True

    def list(self, org):
        return list(self.orgs.get(org, {}).values())


def make_handler(directory, token, record):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", content_type="text/plain"):
            self.send_response(status)
            if body:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_request(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if record:
                with LOCK, open(record, "a") as f:
                    f.write(json.dumps({"method": method, "target": self.path,
                                        "authorization": self.headers.get("Authorization"),
                                        "body": raw.decode("utf-8", "replace")}) + "\n")
            url = urllib.parse.urlsplit(self.path)
            if url.path not in ("/api/signaling/register", "/api/signaling/peers"):
                return self.answer(404, b"not found")
            if self.headers.get("Authorization") != "Bearer " + token:
                return self.answer(401, b"invalid token")
            if url.path == "/api/signaling/register" and method == "POST":
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                with LOCK:
                    ok = directory.register(body)
                return self.answer(204) if ok else self.answer(400, b"bad registration")
            if url.path == "/api/signaling/peers" and method == "GET":
                org = urllib.parse.parse_qs(url.query).get("organizationId", [""])[0]
                with LOCK:
                    peers = directory.list(org)
                return self.answer(200, json.dumps({"peers": peers}).encode(), "application/json")
            return self.answer(405, b"method not allowed")

        def do_GET(self):
            self.handle_request("GET")

        def do_POST(self):
            self.handle_request("POST")

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--token", required=True)
    p.add_argument("--peer", action="append", default=[])
    p.add_argument("--record")
    args = p.parse_args()
    directory = Directory()
    for peer in args.peer:
        if not directory.register(json.loads(peer)):
            sys.exit("bad --peer: " + peer)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             make_handler(directory, args.token, args.record))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT", server.server_address[1], flush=True)
    sys.stdin.read()  # until the parent closes it or goes away
    server.shutdown()


if __name__ == "__main__":
    main()
