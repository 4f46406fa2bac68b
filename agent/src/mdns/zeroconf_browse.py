"""Finds DNS-SD services with python3-zeroconf and prints what each resolves
to, one item a line and the services in the order of their names: the
instance name, the host name, the port, every TXT entry in the order of the
record, then the IPv4 addresses.

Usage: zeroconf_browse.py SERVICE_TYPE SECONDS [COUNT]
Waits for COUNT services (default 1). Exit code 0 when that many were found
and resolved in time, 1 when the time ran out.
"""
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf


def txt_entries(raw):
    entries, i = [], 0
    while i < len(raw):
        n = raw[i]
        entries.append(raw[i + 1:i + 1 + n])
        i += 1 + n
    return entries


class Found(ServiceListener):
    def __init__(self, count):
        self.count = count
        self.names = set()
        self.enough = threading.Event()

    def add_service(self, zc, type_, name):
        self.names.add(name)
        if len(self.names) >= self.count:
            self.enough.set()

    def update_service(self, zc, type_, name):
        pass

    def remove_service(self, zc, type_, name):
        pass


def resolve(zc, service_type, name, deadline):
    info = ServiceInfo(service_type, name)
    while time.monotonic() < deadline:
        # Resolved once the host's IPv4 addresses have come too.
        if info.request(zc, 1000) and info.addresses:
            return info
    return None


def main():
    service_type, seconds = sys.argv[1], float(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    deadline = time.monotonic() + seconds
    zc = Zeroconf()
    try:
        found = Found(count)
        ServiceBrowser(zc, service_type, found)
        if not found.enough.wait(seconds):
            print("found only: %r" % sorted(found.names), file=sys.stderr)
            return 1
        out = sys.stdout.buffer
        for name in sorted(found.names):
            info = resolve(zc, service_type, name, deadline)
            if info is None:
                print("service not resolved: " + name, file=sys.stderr)
                return 1
            out.write(b"instance=" + name.encode() + b"\n")
            out.write(b"host=" + info.server.encode() + b"\n")
            out.write(b"port=%d\n" % info.port)
            for entry in txt_entries(info.text):
                out.write(b"txt=" + entry + b"\n")
            for address in info.parsed_addresses():
                out.write(b"address=" + address.encode() + b"\n")
        return 0
    finally:
        zc.close()


sys.exit(main())
