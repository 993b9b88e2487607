#!/usr/bin/python3
"""Publishes one DNS-SD service over multicast DNS with python3-zeroconf, on one address.

Usage: mdns_publisher.py --address IP --name INSTANCE --host HOST --port N [--type TYPE]
Run it inside the network namespace the test made. Prints "READY" once the service is
registered and runs until its standard input is closed.
"""

import argparse
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--type", default="_zandrel._tcp.local.")
    args = p.parse_args()

    zc = Zeroconf(interfaces=[args.address], ip_version=IPVersion.V4Only)
    info = ServiceInfo(args.type, f"{args.name}.{args.type}", port=args.port,
                       addresses=[socket.inet_aton(args.address)], server=args.host,
                       properties={"model": "test"})
    zc.register_service(info, allow_name_change=False)
    print("READY", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main()
