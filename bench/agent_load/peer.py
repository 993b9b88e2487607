#!/usr/bin/python3
"""The fake model server's replies (tests/peers/fake_model_server.py: its script, its routes and
bodies) served from one asyncio loop, for many clients at once. The threaded server starts a
thread per connection, and with a few hundred of them streaming its threads queue for the
interpreter lock: a new request then waited seconds for its answer, and the bench measured the
peer instead of the client. Only what the bench's script uses: plain HTTP/1.1, replies of
status, json, events and done, chunked.

Start:  /usr/bin/python3 peer.py --script FILE
It prints "PORT <n>" once it accepts connections and runs until its standard input closes.
"""
import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "peers"))
import fake_model_server as fms  # noqa: E402


async def read_request(reader):
    head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
    lines = head.split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip(" \t")
    return method, target, headers


async def handle(reader, writer):
    try:
        while True:
            method, target, headers = await read_request(reader)
            if headers.get("expect", "").lower() == "100-continue":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = b""
            if headers.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                    if size == 0:
                        await reader.readuntil(b"\r\n")
                        break
                    body += await reader.readexactly(size)
                    await reader.readexactly(2)
            elif "content-length" in headers:
                body = await reader.readexactly(int(headers["content-length"]))
            route = fms.route_of(method, target.split("?", 1)[0])
            reply = fms.pick_reply(route, body)
            status = int(reply.get("status", 200))
            data = fms.Handler.body_parts(reply)
            sse = route == "chat" and 200 <= status <= 299
            head = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                    % (status, "OK" if status < 400 else "Error",
                       "text/event-stream" if sse else "application/json"))
            writer.write(head.encode("latin-1"))
            if data:
                writer.write(b"%x\r\n" % len(data) + data + b"\r\n")
            writer.write(b"0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        fms.SCRIPT = json.load(f)
    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=1024)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
