#!/usr/bin/python3
"""A scripted update server on loopback, written from what the update server publishes: a static
tree of release manifests and signed packages, plus the faults of a hostile or broken server.

Serve:
  /usr/bin/python3 update_server.py serve --tree DIR [--record FILE]
                                          [--tls-cert PEM --tls-key PEM]
  Listens on an ephemeral port of 127.0.0.1 (or --port N) and prints one line "PORT <n>" on
  stdout once it accepts connections; runs until killed (SIGTERM) or its standard input closes.
  GET /<path> answers the file DIR/<path> (404 when there is none); the query (the freshness
  pair) is ignored. In a .json file every "{{base}}" becomes the server's own address
  ("https://127.0.0.1:<port>" with TLS), so a tree can be written before the port is known.
  Faults, as path prefixes (so no release is published under a path that begins with them):
    /stall/<n>/<path>   the head with the file's length, its first n bytes, then silence
    /endless            a chunked body of zero bytes that never ends
    /zeros/<n>          n zero bytes with their Content-Length
  --record appends one JSON line per request: {"method", "target", "tls"}.

Publish a release into a tree (the package signed with `minisign -S`):
  /usr/bin/python3 update_server.py publish --tree DIR --seckey KEY --version V --package FILE
      [--path update/linux/x86_64] [--rollback] [--platform linux-x86_64]
      [--notes TEXT] [--pub-date RFC3339] [--url URL]
  Copies the package to DIR/packages/, writes DIR/<path>/latest.json (with --rollback:
  DIR/<path>/rollback/<V>.json) whose "platforms" entry gives "{{base}}/packages/<file>" (or
  --url) and the Base64 of the signature file, and adds the version to DIR/<path>/versions.json.
  Nightly releases go to --path nightly/update/linux/x86_64, a sibling's to
  brands/<release id>/update/linux/x86_64.

Pack a program folder as a package:
  /usr/bin/python3 update_server.py package --folder DIR --product NAME --version V --out FILE
  A gzip tar holding one folder <NAME>_<V>_x86_64/ with the files of DIR.
"""

import argparse
import base64
import http.server
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tarfile
import threading

RECORD_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "update-server"

    def log_message(self, *args):
        pass

    def record(self):
        if not self.server.record:
            return
        with RECORD_LOCK, open(self.server.record, "a") as out:
            out.write(json.dumps({"method": self.command, "target": self.path,
                                  "tls": self.server.tls}) + "\n")

    def send_head(self, status, length=None, chunked=False, content_type=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()

    def wait_for_close(self):
        # Silent until the client goes away.
        while True:
            readable, _, _ = select.select([self.connection], [], [], 1.0)
            if readable:
                try:
                    if not self.connection.recv(4096):
                        return
                except OSError:
                    return

    def file_for(self, path):
        root = os.path.realpath(self.server.tree)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            data = f.read()
        if full.endswith(".json"):
            data = data.replace(b"{{base}}", self.server.base.encode())
        return data

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        parts = path.split("/")
        try:
            if path == "/endless":
                self.send_head(200, chunked=True)
                chunk = b"\0" * 65536
                while True:
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            elif len(parts) >= 3 and parts[1] == "zeros":
                count = int(parts[2])
                self.send_head(200, length=count)
                chunk = b"\0" * 65536
                while count > 0:
                    piece = chunk[:min(count, len(chunk))]
                    self.wfile.write(piece)
                    count -= len(piece)
            elif len(parts) >= 4 and parts[1] == "stall":
                data = self.file_for("/".join(parts[3:]))
                if data is None:
                    self.send_head(404, length=0)
                    return
                self.send_head(200, length=len(data))
                self.wfile.write(data[:int(parts[2])])
                self.wfile.flush()
                self.wait_for_close()
                self.close_connection = True
            else:
                data = self.file_for(path)
                if data is None:
                    body = b"not found"
                    self.send_head(404, length=len(body))
                    self.wfile.write(body)
                    return
                kind = "application/json" if path.endswith(".json") else "application/octet-stream"
                self.send_head(200, length=len(data), content_type=kind)
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(args):
    server = Server(("127.0.0.1", args.port), Handler)
    server.tree = args.tree
    server.record = args.record
    server.tls = bool(args.tls_cert)
    scheme = "https" if server.tls else "http"
    if server.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    server.base = "%s://127.0.0.1:%d" % (scheme, port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % port, flush=True)
    # Until the parent closes our standard input (or kills us).
    sys.stdin.read()
    server.shutdown()


def publish(args):
    folder = os.path.join(args.tree, args.path)
    packages = os.path.join(args.tree, "packages")
    os.makedirs(folder, exist_ok=True)
    os.makedirs(packages, exist_ok=True)
    name = os.path.basename(args.package)
    copy = os.path.join(packages, name)
    if os.path.abspath(copy) != os.path.abspath(args.package):
        shutil.copyfile(args.package, copy)
    subprocess.run(["minisign", "-S", "-s", args.seckey, "-m", copy, "-x", copy + ".minisig",
                    "-t", "version:%s file:%s" % (args.version, name)],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(copy + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    manifest = {"version": args.version,
                "platforms": {args.platform: {"url": args.url or "{{base}}/packages/" + name,
                                              "signature": signature}}}
    if args.notes is not None:
        manifest["notes"] = args.notes
    if args.pub_date is not None:
        manifest["pub_date"] = args.pub_date
    target = os.path.join(folder, "rollback", args.version + ".json") if args.rollback \
        else os.path.join(folder, "latest.json")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        json.dump(manifest, f, indent=2)
    history_file = os.path.join(folder, "versions.json")
    history = {"versions": []}
    if os.path.isfile(history_file):
        with open(history_file) as f:
            history = json.load(f)
    if not any(v.get("version") == args.version for v in history["versions"]):
        history["versions"].append({"version": args.version, "pub_date": args.pub_date})
    with open(history_file, "w") as f:
        json.dump(history, f, indent=2)


def package(args):
    top = "%s_%s_x86_64" % (args.product, args.version)
    with tarfile.open(args.out, "w:gz") as tar:
        tar.add(args.folder, arcname=top)


def main():
    required = {"required": True}
    options = {
        "serve": [("--tree", required), ("--record", {}), ("--port", {"type": int, "default": 0}),
                  ("--tls-cert", {}), ("--tls-key", {})],
        "publish": [("--tree", required), ("--seckey", required), ("--version", required),
                    ("--package", required), ("--path", {"default": "update/linux/x86_64"}),
                    ("--platform", {"default": "linux-x86_64"}),
                    ("--rollback", {"action": "store_true"}), ("--notes", {}),
                    ("--pub-date", {}), ("--url", {})],
        "package": [("--folder", required), ("--product", required), ("--version", required),
                    ("--out", required)],
    }
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    for command, arguments in options.items():
        command_parser = sub.add_parser(command)
        for name, settings in arguments:
            command_parser.add_argument(name, **settings)
    args = parser.parse_args()
    {"serve": serve, "publish": publish, "package": package}[args.command](args)


if __name__ == "__main__":
    main()
