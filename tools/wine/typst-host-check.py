#!/usr/bin/env python3
"""Drives a Typst compile host through its frame protocol and checks it.

    python3 tools/wine/typst-host-check.py -- <command that starts the host...>

The command is the whole host invocation, for instance under Wine
    wine 'Z:\\...\\typst-host\\node.exe' 'Z:\\...\\compile-host.js' <fonts> <seconds> <root>
Frames as compile-host.js describes them at its top: a 4-byte big-endian
length, then a 4-byte big-endian header length, a JSON header and a payload.

Checks, in this order: the host says it is ready; a receipt page with the
agent's Arabic font (regular and bold), an included body and an SVG asset
read back under both of its names compiles to one page of PDF that embeds
both fonts; a page with a Typst error answers
with its diagnostic; the first page again, warm. Prints the times and exits
with 1 on the first fault.
"""
import json
import os
import select
import struct
import subprocess
import sys
import time

READY_TIMEOUT = 180  # a cold Wine prefix loads node.exe and a 50 MB engine
ANSWER_TIMEOUT = 60

SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">'
       b'<rect width="20" height="20" fill="black"/></svg>')
RECEIPT = {
    "main": '#set page(width: 72mm, height: auto, margin: 2mm)\n#include "body.typ"\n',
    "body": ('#set text(font: "IBM Plex Sans Arabic", size: 9pt)\n'
             '= Receipt 0042\n'
             'مرحبا بكم — Total: 12.50\n\n'
             '#assert.eq(read("assets/logo.svg"), read("/assets/logo.svg"))\n'
             '#image("assets/logo.svg", width: 8mm)\n'),
    "inputs": {},
    "assets": [{"name": "assets/logo.svg", "size": len(SVG)}],
    "maxPages": 10,
    "maxPdfBytes": 8 * 1024 * 1024,
}
BROKEN = dict(RECEIPT, body="#let x = \n", assets=[])


class HostError(Exception):
    pass


def frame(header, payload=b""):
    head = json.dumps(header).encode("utf-8")
    return struct.pack(">II", 4 + len(head) + len(payload), len(head)) + head + payload


def read_exactly(stream, count, deadline):
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise HostError(f"no answer within the time limit ({len(data)} of {count} bytes)")
        ready, _, _ = select.select([stream], [], [], left)
        if not ready:
            continue
        chunk = os.read(stream.fileno(), count - len(data))
        if not chunk:
            raise HostError(f"the host closed its output ({len(data)} of {count} bytes)")
        data += chunk
    return data


def read_frame(stream, timeout):
    deadline = time.monotonic() + timeout
    (length,) = struct.unpack(">I", read_exactly(stream, 4, deadline))
    message = read_exactly(stream, length, deadline)
    (head_length,) = struct.unpack(">I", message[:4])
    return json.loads(message[4:4 + head_length].decode("utf-8")), message[4 + head_length:]


def exchange(host, request, payload=b""):
    started = time.monotonic()
    host.stdin.write(frame(request, payload))
    host.stdin.flush()
    header, body = read_frame(host.stdout, ANSWER_TIMEOUT)
    return header, body, time.monotonic() - started


def check_receipt(header, pdf):
    if header.get("status") != "compiled" or header.get("pages") != 1:
        raise HostError(f"the receipt did not compile to one page: {header}")
    if header.get("pdfBytes") != len(pdf) or not pdf.startswith(b"%PDF-"):
        raise HostError(f"the receipt's PDF is missing or cut: {header}, {len(pdf)} bytes")
    # The heading is bold, the rest regular: both come from the fonts folder.
    for font in (b"IBMPlexSansArabic-Regular", b"IBMPlexSansArabic-Bold"):
        if font not in pdf:
            raise HostError(f"the receipt's PDF does not use {font.decode()} from the fonts folder")


def run(command):
    host = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        started = time.monotonic()
        ready, _ = read_frame(host.stdout, READY_TIMEOUT)
        if ready != {"ready": True}:
            raise HostError(f"the host is not ready: {ready}")
        print(f"typst-host: ready after {time.monotonic() - started:.1f} s")

        header, pdf, cold = exchange(host, RECEIPT, SVG)
        check_receipt(header, pdf)
        print(f"typst-host: receipt compiled, 1 page, {len(pdf)} bytes of PDF, {cold * 1000:.0f} ms")

        header, _, _ = exchange(host, BROKEN)
        messages = [d.get("message", "") for d in header.get("diagnostics", [])]
        if header.get("status") != "compileError" or not messages:
            raise HostError(f"a broken page did not answer with its diagnostic: {header}")
        print(f"typst-host: broken page answered with its diagnostic: {messages[0]}")

        header, pdf, warm = exchange(host, RECEIPT, SVG)
        check_receipt(header, pdf)
        print(f"typst-host: receipt again, warm, {warm * 1000:.0f} ms")
    finally:
        # The host ends when its input closes, as it does when the agent lets it go.
        host.stdin.close()
        try:
            host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
    if host.returncode != 0:
        raise HostError(f"the host exited with {host.returncode} after its input closed")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        print("usage: typst-host-check.py -- <command that starts the host...>", file=sys.stderr)
        return 2
    try:
        run(args)
    except HostError as e:
        print(f"typst-host: FAIL: {e}")
        return 1
    print("typst-host: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
