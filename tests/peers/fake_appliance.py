#!/usr/bin/python3
"""A stand-in for the Kelvo appliance's remote-access tunnel endpoint, on loopback.

It answers the client's key-exchange INIT, opens the client's sealed frames, connects every
stream to a TCP target (an echo server the test runs), seals what the target sends back, and
ends streams in both directions. It is written from the tunnel's wire format alone, so that a
mistake made the same way on both sides of our own code (nonce layout, associated data, key
derivation, label order) still shows up here.

Usage: fake_appliance.py --target HOST:PORT [--mode MODE] [--downlink SHAPE]

MODE says how the INIT is answered:
  accept            the accepted 85-byte reply (default)
  old               a 36-byte old-appliance reply
  mismatch:V        a version-mismatch reply naming version V
  garbage-then-accept   junk datagrams first, then the accepted reply
  wrong-tag         85-byte replies whose tag is wrong, never an accepted one
  other-init        an accepted reply computed for a different INIT
  silent            no answer at all

SHAPE changes what is done to frames sent to the client (downlink):
  plain             as they come (default)
  duplicate         every frame is sent twice (replay)
  swap-streams      a frame is held back and sent after the next frame of another stream
  swap              every two consecutive frames are sent in the opposite order
  drop:N            the N-th data frame (1-based) is never sent

Every event goes to standard output as one JSON line. Commands come as JSON lines on standard
input: {"cmd": "close", "id": N} ends stream N from the appliance's side after the data already
read from the target; {"cmd": "mode", "mode": MODE} and {"cmd": "shape", "downlink": SHAPE}
change the behaviour for what comes next; {"cmd": "report"} prints a summary of each session;
{"cmd": "exit"} ends the program.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import selectors
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

VERSION = 2
FRAME_DATA = 1
FRAME_CLOSE = 2
MAX_PAYLOAD = 1200

# The six labels both ends share.
SALT_LABEL = b"kelvo-tunnel-v2-hkdf-salt"
HANDSHAKE_KEY_LABEL = b"kelvo-hs-key-2"
INIT_TAG_LABEL = b"init"
ACK_TAG_LABEL = b"ack"
UPLINK_LABEL = b"client->kelvo"
DOWNLINK_LABEL = b"kelvo->client"
assert [len(x) for x in (SALT_LABEL, HANDSHAKE_KEY_LABEL, INIT_TAG_LABEL, ACK_TAG_LABEL,
                         UPLINK_LABEL, DOWNLINK_LABEL)] == [25, 14, 4, 3, 13, 13]


def emit(**event):
    sys.stdout.write(json.dumps(event, sort_keys=True) + "\n")
    sys.stdout.flush()


def derive(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT_LABEL, info=info).derive(ikm)


def handshake_tag(shared, *parts):
    key = derive(shared, HANDSHAKE_KEY_LABEL)
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()[:16]


class Window:
    """Receiver's replay filter: each counter once, up to 127 below the highest, any order."""

    def __init__(self):
        self.highest = None
        self.bits = 0  # bit i: counter highest - i seen

    def fresh(self, c):
        if self.highest is None or c > self.highest:
            return True
        off = self.highest - c
        return off <= 127 and not (self.bits >> off) & 1

    def mark(self, c):
        if self.highest is None:
            self.highest, self.bits = c, 1
        elif c > self.highest:
            self.bits = ((self.bits << (c - self.highest)) | 1) & ((1 << 128) - 1)
            self.highest = c
        else:
            self.bits |= 1 << (self.highest - c)


class Stream:
    def __init__(self, sid, sock):
        self.sid = sid
        self.sock = sock
        self.up = hashlib.sha256()  # what the client sent on this stream
        self.up_bytes = 0
        self.down_bytes = 0
        self.pending = bytearray()  # for the target, not written yet
        self.closed_by_client = 0


class Session:
    def __init__(self, addr, shared, client_random, appliance_random):
        self.addr = addr
        self.uplink = ChaCha20Poly1305(derive(shared, UPLINK_LABEL + client_random + appliance_random))
        self.downlink = ChaCha20Poly1305(derive(shared, DOWNLINK_LABEL + client_random + appliance_random))
        self.window = Window()
        self.counter = 0
        self.streams = {}
        self.closes = {}  # stream id -> FRAME_CLOSE frames received
        self.seen = set()  # uplink counters received
        self.data_frames_out = 0
        self.held = None  # (stream id, datagram) for swap shaping
        self.replayed = 0  # uplink frames refused by the window
        self.out_of_order = 0  # uplink frames that came after one with a higher counter


class Appliance:
    def __init__(self, args):
        self.args = args
        self.key = X25519PrivateKey.generate()
        self.public = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            self.udp.setsockopt(socket.SOL_SOCKET, opt, 8 << 20)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setblocking(False)
        host, port = args.target.rsplit(":", 1)
        self.target = (host, int(port))
        self.sessions = {}
        self.inits = 0
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.udp, selectors.EVENT_READ, ("udp", None))
        self.sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", None))
        self.stdin_buf = b""
        self.running = True
        self.dirty = set()

    # ---- key exchange

    def on_init(self, data, addr):
        self.inits += 1
        client_pub, client_random = data[5:37], data[37:69]
        try:
            shared = self.key.exchange(X25519PublicKey.from_public_bytes(client_pub))
        except ValueError:
            emit(event="init", count=self.inits, valid=False)
            return
        valid = data[4] == VERSION and hmac.compare_digest(
            data[69:85], handshake_tag(shared, INIT_TAG_LABEL, data[:69]))
        emit(event="init", count=self.inits, valid=valid)
        if not valid:
            return
        mode = self.args.mode
        if mode == "silent":
            return
        if mode == "old":
            self.udp.sendto(bytes(4) + os.urandom(32), addr)
            return
        if mode.startswith("mismatch:"):
            self.udp.sendto(bytes(4) + bytes([0xFF, int(mode.split(":")[1])]), addr)
            return
        appliance_random = os.urandom(32)
        head = bytes(4) + bytes([VERSION]) + self.public + appliance_random
        signed_init = data[:69]
        if mode == "other-init":
            signed_init = data[:37] + os.urandom(32)
        tag = handshake_tag(shared, ACK_TAG_LABEL, signed_init, head)
        if mode == "wrong-tag":
            tag = bytes([tag[0] ^ 0x01]) + tag[1:]
        if mode == "garbage-then-accept":
            for junk in (os.urandom(85), bytes(5), bytes(4) + bytes([VERSION]) + os.urandom(80),
                         struct.pack(">IBIQ", 29, FRAME_DATA, 1, 0) + os.urandom(16)):
                self.udp.sendto(junk, addr)
        self.udp.sendto(head + tag, addr)
        if mode in ("accept", "garbage-then-accept"):
            old = self.sessions.pop(addr, None)
            if old:
                self.drop_session(old)
            self.sessions[addr] = Session(addr, shared, client_random, appliance_random)
            emit(event="handshake", port=addr[1])

    # ---- frames

    def send_frame(self, s, kind, sid, payload):
        header = struct.pack(">IBIQ", len(payload) + 29, kind, sid, s.counter)
        nonce = bytes(4) + header[9:17]
        s.counter += 1
        datagram = header + s.downlink.encrypt(nonce, payload, header)
        self.shape(s, sid, kind, datagram)

    def shape(self, s, sid, kind, datagram):
        how = self.args.downlink
        if how == "duplicate":
            self.udp.sendto(datagram, s.addr)
            self.udp.sendto(datagram, s.addr)
        elif how == "swap" or how == "swap-streams":
            if s.held is None:
                s.held = (sid, datagram)
                return
            held_sid, held = s.held
            if how == "swap" or held_sid != sid:
                s.held = None
                self.udp.sendto(datagram, s.addr)
                self.udp.sendto(held, s.addr)
            else:
                self.udp.sendto(held, s.addr)
                s.held = (sid, datagram)
        elif how.startswith("drop:"):
            if kind == FRAME_DATA:
                s.data_frames_out += 1
                if s.data_frames_out == int(how.split(":")[1]):
                    emit(event="dropped", id=sid)
                    return
            self.udp.sendto(datagram, s.addr)
        else:
            self.udp.sendto(datagram, s.addr)

    def flush_held(self):
        for s in self.sessions.values():
            if s.held is not None:
                self.udp.sendto(s.held[1], s.addr)
                s.held = None

    def on_frame(self, s, data):
        if len(data) < 33 or struct.unpack(">I", data[:4])[0] != len(data) - 4:
            return
        kind, sid, counter = struct.unpack(">BIQ", data[4:17])
        if sid == 0 or not s.window.fresh(counter):
            s.replayed += 1
            return
        try:
            payload = s.uplink.decrypt(bytes(4) + data[9:17], data[17:], data[:17])
        except Exception:
            emit(event="bad_frame", counter=counter)
            return
        if s.window.highest is not None and counter < s.window.highest:
            s.out_of_order += 1
        s.window.mark(counter)
        s.seen.add(counter)
        st = s.streams.get(sid)
        if kind == FRAME_DATA:
            if st is None:
                if sid in s.closes:
                    return
                sock = socket.create_connection(self.target)
                sock.setblocking(False)
                st = Stream(sid, sock)
                s.streams[sid] = st
                self.sel.register(sock, selectors.EVENT_READ, ("tcp", (s, st)))
                emit(event="stream_open", id=sid)
            st.up.update(payload)
            st.up_bytes += len(payload)
            st.pending += payload
            self.dirty.add((s, st))
        elif kind == FRAME_CLOSE:
            s.closes[sid] = s.closes.get(sid, 0) + 1
            if st is not None:
                self.end_stream(s, st, from_client=True)
            emit(event="close", id=sid, count=s.closes[sid],
                 up_bytes=st.up_bytes if st else 0,
                 up_sha256=st.up.hexdigest() if st else hashlib.sha256().hexdigest(),
                 down_bytes=st.down_bytes if st else 0)

    def write_target(self, s, st):
        while st.pending:
            try:
                n = st.sock.send(st.pending)
            except BlockingIOError:
                break
            except OSError:
                st.pending.clear()
                break
            del st.pending[:n]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if st.pending else 0)
        self.sel.modify(st.sock, events, ("tcp", (s, st)))

    def on_target(self, s, st, mask):
        if s.streams.get(st.sid) is not st:
            return  # ended by a frame read earlier in the same round
        if mask & selectors.EVENT_WRITE:
            self.write_target(s, st)
        if not mask & selectors.EVENT_READ:
            return
        try:
            data = st.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.end_stream(s, st, from_client=False)
            return
        st.down_bytes += len(data)
        for off in range(0, len(data), MAX_PAYLOAD):
            self.send_frame(s, FRAME_DATA, st.sid, data[off:off + MAX_PAYLOAD])

    def end_stream(self, s, st, from_client):
        s.streams.pop(st.sid, None)
        try:
            self.sel.unregister(st.sock)
        except (KeyError, ValueError):
            pass
        st.sock.close()
        if not from_client:
            self.send_frame(s, FRAME_CLOSE, st.sid, b"")
            emit(event="appliance_close", id=st.sid)

    def drop_session(self, s):
        for st in list(s.streams.values()):
            self.sel.unregister(st.sock)
            st.sock.close()
        s.streams.clear()

    # ---- commands

    def on_command(self, line):
        cmd = json.loads(line)
        if cmd["cmd"] == "close":
            for s in self.sessions.values():
                st = s.streams.get(cmd["id"])
                if st is not None:
                    # What the target already sent is forwarded first.
                    while True:
                        try:
                            data = st.sock.recv(65536)
                        except (BlockingIOError, OSError):
                            break
                        if not data:
                            break
                        st.down_bytes += len(data)
                        for off in range(0, len(data), MAX_PAYLOAD):
                            self.send_frame(s, FRAME_DATA, st.sid, data[off:off + MAX_PAYLOAD])
                    self.flush_held()
                    self.end_stream(s, st, from_client=False)
        elif cmd["cmd"] == "report":
            for s in self.sessions.values():
                missing = 0
                if s.seen:
                    missing = max(s.seen) + 1 - len(s.seen)
                emit(event="report", port=s.addr[1], uplink_frames=len(s.seen),
                     uplink_missing=missing, uplink_replayed=s.replayed,
                     uplink_out_of_order=s.out_of_order, closes=s.closes, open=sorted(s.streams))
            emit(event="report_end", inits=self.inits)
        elif cmd["cmd"] == "mode":
            self.args.mode = cmd["mode"]
            emit(event="mode", mode=self.args.mode)
        elif cmd["cmd"] == "shape":
            self.args.downlink = cmd["downlink"]
            emit(event="shape", downlink=self.args.downlink)
        elif cmd["cmd"] == "exit":
            self.running = False

    # ---- loop

    def run(self):
        emit(event="ready", port=self.udp.getsockname()[1],
             public_key=base64.b64encode(self.public).decode())
        while self.running:
            ready = self.sel.select(timeout=0.005)
            if not ready:
                self.flush_held()
                continue
            for key, mask in ready:
                kind, ctx = key.data
                if kind == "udp":
                    self.drain_udp()
                elif kind == "tcp":
                    self.on_target(*ctx, mask)
                else:
                    chunk = os.read(sys.stdin.fileno(), 4096)
                    if not chunk:
                        self.running = False
                        break
                    self.stdin_buf += chunk
                    while b"\n" in self.stdin_buf:
                        line, self.stdin_buf = self.stdin_buf.split(b"\n", 1)
                        if line.strip():
                            self.on_command(line)

    def drain_udp(self):
        try:
            self.drain_udp_batch()
        finally:
            # What arrived for the targets goes out in one write per stream.
            for s, st in self.dirty:
                if st.sid in s.streams:
                    self.write_target(s, st)
            self.dirty.clear()

    def drain_udp_batch(self):
        for _ in range(256):
            try:
                data, addr = self.udp.recvfrom(65536)
            except BlockingIOError:
                return
            except OSError:
                continue
            if len(data) == 1 and data[0] == 0:
                emit(event="keepalive")
            elif len(data) >= 4 and data[:4] == bytes(4):
                if len(data) == 85:
                    self.on_init(data, addr)
            elif addr in self.sessions:
                self.on_frame(self.sessions[addr], data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target", required=True)
    p.add_argument("--mode", default="accept")
    p.add_argument("--downlink", default="plain")
    Appliance(p.parse_args()).run()


if __name__ == "__main__":
    main()
