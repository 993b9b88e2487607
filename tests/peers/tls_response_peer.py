#!/usr/bin/env python3
"""A TLS server that answers one HTTP request with a prepared response, then ends the stream in
a chosen way, for the tests of clients that must tell a whole response from a cut one.

  tls_response_peer.py CERT KEY RESPONSE_FILE MODE

Prints "PORT <n>" once it listens on 127.0.0.1. It reads the request head (and a body of its
Content-Length), sends the bytes of RESPONSE_FILE and then, by MODE:
  close_notify  ends TLS with close_notify, then closes the socket
  abrupt        closes the socket without close_notify
  hold          keeps the connection open for 30 seconds
  silent        sends nothing and closes the socket right after the handshake
"""
import socket
import ssl
import sys
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return data


def abrupt_close(conn):
    # SSLSocket.shutdown drops the TLS state without a close_notify and shuts the socket down.
    conn.shutdown(socket.SHUT_RDWR)
    conn.close()


def main():
    cert, key, response_file, mode = sys.argv[1:5]
    with open(response_file, "rb") as f:
        response = f.read()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    raw, _ = listener.accept()  # wrapped below: the wrapper owns the descriptor from then on
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except ssl.SSLError:
        return  # the client refused the server (as some tests want)
    if mode == "silent":
        abrupt_close(conn)
        return
    read_request(conn)
    conn.sendall(response)
    if mode == "close_notify":
        conn.unwrap().close()
    elif mode == "hold":
        time.sleep(30)
    else:
        abrupt_close(conn)


if __name__ == "__main__":
    main()
