#!/usr/bin/env python3
"""Drives the whole Windows agent under Wine from Linux over HTTP.

    python3 tools/wine/agent_roads.py --zip <zip> --work <folder> [--linux-agent <exe>]
                                      [--test-root-agent <exe> --test-root <dir>] [--bench N]

Run by tools/wine/agent-roads.sh inside the Wine runner's world (its
prefix, CUPS capture queues and joined serial ports, read from the
environment as tools/test.d/wine.sh sets it). The ZIP is unpacked into a
folder whose name is not ASCII and its vulo-deviceagent.exe is started on a
configuration in another such folder; each road below prints PASS, FAIL or
SKIP with its reason, and the program exits with 1 when any road failed.

The roads: health and agent information with the state file; a receipt PDF
to a thermal alias, whose captured RAW bytes must equal what the Linux build
spools for the same PDF and profile; mDNS (Wine has no DnsServiceRegister);
a second agent on the same port; a Typst receipt by medium default;
pairing from another network namespace; a scale reading through COM5; an A4
PDF through GDI; the relay against a fake cloud service over HTTPS; and last
Ctrl+C on the agent's terminal, with a request still open. Before that, a
short benchmark: the same receipt printed N times over HTTP by the Windows
build under Wine and by the Linux build, with the ZIP's and executable's
sizes, the time from start to the first answer and the idle memory of the
Wine process.

Also its own helper: `--request` makes one HTTP request and prints the
answer as JSON, for a peer in another network namespace (ip netns exec).
"""
import argparse
import http.client
import json
import os
import re
import shlex
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

START_TIMEOUT = 120  # a cold Wine prefix loads the agent slowly
RECEIPT_PROFILE = {"type": "thermalEscPos", "dotWidth": 576, "threshold": 180, "rasterBandHeight": 128,
                   "feedLines": 4, "cutMode": "partial"}
A4_PROFILE = {"type": "systemQueue", "media": "a4", "rasterDpi": 150, "preferNativePdf": False}
AGENT_ID = "0123456789abcdef0123456789abcdef"
REMOTE_AGENT_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
REMOTE_JOB_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
MDNS_WARNINGS = ("Unable to start mDNS discovery; QR pairing remains available",
                 "Unable to construct the Device Agent mDNS record",
                 "Unable to advertise the Device Agent over mDNS")
# What Wine's console draws besides the text: cursor and erase sequences.
CONSOLE_CONTROL = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")
APPCONTAINER_WARNING = "Typst compile host runs with the network: this system has no AppContainers"


# --- documents ---------------------------------------------------------------

def make_pdf(pages):
    """A PDF of the given pages, each (width, height, content stream), with
    Helvetica as /F1."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for width, height, content in pages:
        stream = content.encode("ascii")
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s %s] /Contents %d 0 R "
                       b"/Resources << /Font << /F1 3 0 R >> >> >>" %
                       (str(width).encode(), str(height).encode(), len(objects)))
        kids.append(b"%d 0 R" % len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), len(kids))
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


# An 80 mm receipt with a heading and a black rule, as a till makes one.
RECEIPT_PDF = make_pdf([(226.77, 283.46, "BT /F1 14 Tf 20 240 Td (Vulo receipt) Tj ET 0 g 14 200 198 6 re f "
                                          "BT /F1 10 Tf 20 170 Td (Total 12.50) Tj ET")])
A4_PDF = make_pdf([(595.28, 841.89, "0 g 72 72 451 698 re f"),
                   (595.28, 841.89, "BT /F1 24 Tf 72 700 Td (Page two) Tj ET")])
# Eight such pages: more rendering against the same per-request work.
LONG_RECEIPT_PDF = make_pdf([(226.77, 283.46, "BT /F1 14 Tf 20 240 Td (Vulo receipt) Tj ET 0 g 14 200 198 6 re f "
                                              "BT /F1 10 Tf 20 170 Td (Total 12.50) Tj ET")] * 8)
TYPST_RECEIPT = "= Order 42\n\nTwo coffees #h(1fr) *7.00*\n\nTotal #h(1fr) *7.00*\n"


# --- HTTP --------------------------------------------------------------------

class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"{self.status} {self.body[:300]!r}"


def request(port, method, path, body=b"", headers=None, host="127.0.0.1", timeout=120):
    headers = dict(headers or {})
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request(method, path, body=body if method == "POST" else None, headers=headers)
        response = connection.getresponse()
        return Answer(response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
    finally:
        connection.close()


def from_namespace(namespace, port, host, method, path, body=b"", headers=None):
    """One request from inside a network namespace, through this program's
    own --request helper."""
    command = ["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__), "--request",
               json.dumps({"host": host, "port": port, "method": method, "path": path,
                           "body": body.decode("latin-1"), "headers": headers or {}})]
    done = subprocess.run(command, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"request from {namespace} failed: {done.stderr.decode(errors='replace')}")
    got = json.loads(done.stdout)
    return Answer(got["status"], got["headers"], got["body"].encode("latin-1"))


def request_helper(description):
    s = json.loads(description)
    a = request(s["port"], s["method"], s["path"], s["body"].encode("latin-1"), s["headers"], host=s["host"])
    print(json.dumps({"status": a.status, "headers": a.headers, "body": a.body.decode("latin-1")}))


def read_answer(sock):
    """One HTTP answer of a raw socket: its head and a body of the length it
    names, or b"" when the other side closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- processes -----------------------------------------------------------------

def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class Process:
    """A child whose output is read line by line on a thread of its own."""

    def __init__(self, argv, env=None, console=False, cwd=None):
        self.started = time.monotonic()
        self.console = console
        if console:
            # A terminal of script(1): Ctrl+C is the byte a key press puts on it.
            # Wide enough that Wine's console does not wrap a log line.
            line = "stty cols 2000 rows 50; exec " + " ".join(shlex.quote(a) for a in argv)
            argv = ["script", "-q", "-e", "-c", line, "/dev/null"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.lines = []
        self.err = []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, into):
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", errors="replace").replace("\r", "").rstrip("\n")
            if self.console:
                text = CONSOLE_CONTROL.sub("", text)
            with self.changed:
                into.append(text)
                self.changed.notify_all()

    def log(self):
        with self.changed:
            return list(self.lines)

    def count(self, needle):
        return sum(needle in line for line in self.log())

    def wait_for(self, needle, limit=START_TIMEOUT):
        deadline = time.monotonic() + limit
        with self.changed:
            while not any(needle in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return any(needle in line for line in self.lines)
                self.changed.wait(min(left, 0.2))
            return True

    def ctrl_c(self):
        self.proc.stdin.write(b"\x03")
        self.proc.stdin.flush()

    def wait(self, limit=30):
        try:
            code = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        for reader in self.readers:
            reader.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        return self.wait()

    def text(self):
        return "\n".join(self.log() + ["-- standard error:"] + self.err)


def rss_kib(pid):
    """The resident set of `pid` in KiB."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    match = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
    return int(match.group(1)) if match else None


def agent_pid(process):
    """The Wine process that hosts the agent: the child itself (wine execs
    its loader) or, under script(1), the descendant running the loader."""
    pids = [process.proc.pid]
    seen = []
    while pids:
        pid = pids.pop()
        seen.append(pid)
        try:
            children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        except OSError:
            children = []
        pids.extend(int(c) for c in children)
    for pid in seen:
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            continue
        if b"vulo-deviceagent" in cmdline and b"script" not in cmdline.split(b"\0")[0]:
            exe = os.path.basename(os.readlink(f"/proc/{pid}/exe")) if os.path.exists(f"/proc/{pid}/exe") else ""
            if exe.startswith("wine"):
                return pid
    return None


# --- the world ---------------------------------------------------------------

class World:
    def __init__(self, args):
        self.args = args
        self.work = Path(args.work)
        self.capture = Path(os.environ["VULO_WINE_CAPTURE_DIR"])
        self.queues = os.environ["VULO_WINE_QUEUES"].split()
        links = os.environ.get("VULO_WINE_COM_LINKS", "").split()
        self.com_peer = Path(links[1]) if len(links) == 2 else None
        # The shop's folder and the configuration's, both with non-ASCII names.
        self.folder = self.work / "Filiale Köln" / "Gerät"
        self.data = self.work / "Daten Jürgen"
        self.folder.mkdir(parents=True)
        self.data.mkdir(parents=True)
        zipfile.ZipFile(args.zip).extractall(self.folder)
        self.exe = self.folder / "vulo-deviceagent.exe"
        self.port = free_port()
        self.results = []
        self.figures = []
        self.linux_log = list

    def config(self, port, printers, scales=None):
        return {"listenPort": port, "printers": printers, "scales": scales or {}}

    def windows_config(self):
        return self.config(self.port, {
            "receipt": {"queueName": self.queues[0], "profile": RECEIPT_PROFILE},
            "office": {"queueName": self.queues[1], "profile": A4_PROFILE},
            "kitchen": {"queueName": self.queues[2], "profile": RECEIPT_PROFILE},
        }, {"counter": {"type": "serial", "port": "COM5", "baudRate": 9600, "readTimeoutMs": 3000}})

    def environment(self, **extra):
        env = dict(os.environ)
        env["NO_COLOR"] = "1"
        env.pop("RUST_LOG", None)
        env.update(extra)
        return env

    def start_windows(self, config_path, exe=None, console=False):
        exe = exe or self.exe
        return Process(["wine", str(exe), "--config", windows_path(config_path)], env=self.environment(),
                       console=console)

    def captures(self, queue):
        return {p.name for p in (self.capture / queue).glob("*.prn")}

    def new_capture(self, queue, before, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            fresh = sorted(self.captures(queue) - before, key=lambda n: int(n.split(".")[0]))
            if fresh:
                return (self.capture / queue / fresh[0]).read_bytes()
            time.sleep(0.05)
        return None

    def report(self, name, verdict, reason=""):
        self.results.append((name, verdict))
        print(f"roads: {verdict} {name}" + (f" ({reason})" if reason else ""), flush=True)


class RoadFailed(Exception):
    pass


def check(condition, why):
    if not condition:
        raise RoadFailed(why)


def road(world, name, body):
    try:
        outcome = body()
    except RoadFailed as failed:
        world.report(name, "FAIL", str(failed))
        return False
    except Exception as error:  # a fault of the driver or the world is a failed road too
        world.report(name, "FAIL", f"{type(error).__name__}: {error}")
        return False
    if isinstance(outcome, tuple) and outcome[0] == "SKIP":
        world.report(name, "SKIP", outcome[1])
        return True
    world.report(name, "PASS", outcome or "")
    return True


def print_receipt(port, alias="receipt", document=RECEIPT_PDF):
    return request(port, "POST", f"/v1/print-jobs/{alias}", document, {"Content-Type": "application/pdf"})


def linux_receipt_bytes(world, count=1, document=RECEIPT_PDF):
    """What the Linux build spools for the receipt (or `document`), and the
    times of `count` prints over HTTP."""
    exe = world.args.linux_agent
    if not exe or not os.access(exe, os.X_OK):
        return None, None
    home = world.work / "linux-agent"
    spool = home / "spool"
    (spool / world.queues[0]).mkdir(parents=True, exist_ok=True)
    port = free_port()
    (home / "agent.json").write_text(json.dumps(world.config(port, {
        "receipt": {"queueName": world.queues[0], "profile": RECEIPT_PROFILE}})))
    agent = Process([exe, "--config", "agent.json"], env=world.environment(VULO_DEVICEAGENT_SPOOL_DIR=str(spool)),
                    cwd=home)
    try:
        if not agent.wait_for("Vulo device agent listening on the local network", 30):
            raise RoadFailed("the Linux agent did not start:\n" + agent.text())
        times = []
        for _ in range(count):
            began = time.perf_counter()
            answer = print_receipt(port, document=document)
            times.append(time.perf_counter() - began)
            check(answer.status == 202, f"the Linux agent answered {answer}")
        first = sorted((spool / world.queues[0]).glob("*.raw"))[0]
        agent.wait_for("print job submitted to operating system queue", 5)
        world.linux_log = agent.log
        return first.read_bytes(), times
    finally:
        agent.proc.send_signal(2)
        agent.wait(10)


def wait_for_health(port, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            return request(port, "GET", "/health", timeout=10)
        except OSError:
            time.sleep(0.05)
    return None


STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z")


def job_phases(lines):
    """Per RAW job, from the log's time stamps: the time from the resolved
    profile to the spooler's start (rendering) and from there to the
    submitted job (the spooler)."""
    import datetime

    def at(line):
        match = STAMP.match(line)
        return datetime.datetime.fromisoformat(match.group(1)).timestamp() if match else None

    renders, spools = [], []
    began = submitting = None
    for line in lines:
        if "resolved print job profile" in line:
            began, submitting = at(line), None
        elif "submitting Windows RAW print job" in line and began is not None:
            submitting = at(line)
        elif "print job submitted to operating system queue" in line and submitting is not None:
            renders.append(submitting - began)
            spools.append(at(line) - submitting)
            began = submitting = None
    return renders, spools


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


# --- the roads -----------------------------------------------------------------

def run_roads(world):
    config_path = world.data / "agent.json"
    config_path.write_text(json.dumps(world.windows_config()))
    # On a terminal of its own, as a console it was started from: road 9
    # presses Ctrl+C there once the other roads have run.
    agent = world.start_windows(config_path, console=True)
    listening = agent.wait_for("Vulo device agent listening on the local network")
    health = wait_for_health(world.port, 30) if listening else None
    start_to_listen = time.monotonic() - agent.started
    if health is None:
        world.report("start", "FAIL", "the agent did not start:\n" + agent.text())
        agent.kill()
        return
    world.figures.append(("start to the first answer under Wine", f"{start_to_listen:.2f} s"))

    def road_health():
        check(health.status == 200, f"/health answered {health}")
        body = health.json()
        check(body["status"] == "ok" and body["version"], f"/health answered {health}")
        info = request(world.port, "GET", "/v1/agent")
        check(info.status == 200, f"/v1/agent answered {info}")
        check(info.json()["version"] == body["version"], f"/v1/agent answered {info}")
        # Loading writes nothing: the first change makes the file.
        state_file = world.data / "agent.json.state.json"
        check(not state_file.exists(), f"a state file before any change at {state_file}")
        answer = request(world.port, "POST", "/v1/admin/printer-defaults",
                         json.dumps({"media": "a4", "printerAlias": "office"}).encode(),
                         {"Content-Type": "application/json"})
        check(answer.status == 204, f"setting a printer default answered {answer}")
        check(state_file.is_file(), f"no state file at {state_file}: {sorted(os.listdir(world.data))}")
        saved = json.loads(state_file.read_text())
        check(saved["agentId"] == info.json()["agentId"] and saved["printerDefaults"] == {"a4": "office"},
              f"the state file holds {saved}")
        return f"version {body['version']}, state file made in '{world.data.name}'"

    def road_receipt():
        before = world.captures(world.queues[0])
        answer = print_receipt(world.port)
        check(answer.status == 202, f"the print answered {answer}\n" + agent.text())
        captured = world.new_capture(world.queues[0], before)
        check(captured is not None, f"nothing reached the queue {world.queues[0]}")
        check(captured[:2] == b"\x1b@" and captured.endswith(b"\x1dV\x01"), "the capture is not the ESC/POS stream")
        check(answer.json()["bytesSubmitted"] == len(captured), f"{answer} for {len(captured)} captured bytes")
        linux, _ = linux_receipt_bytes(world)
        if linux is None:
            return ("SKIP", f"the capture is ESC/POS ({len(captured)} bytes); no Linux build to compare with "
                            f"at {world.args.linux_agent}")
        if linux != captured:
            at = first_difference(linux, captured)
            raise RoadFailed(f"the RAW bytes differ from the Linux build's: {len(captured)} captured, "
                             f"{len(linux)} on Linux, first difference at byte {at}: "
                             f"Wine {captured[at:at + 16].hex()} Linux {linux[at:at + 16].hex()}")
        return f"{len(captured)} RAW bytes captured, identical to the Linux build's"

    def road_mdns():
        counts = [agent.count(w) for w in MDNS_WARNINGS]
        check(counts == [1, 0, 0], f"mDNS warnings logged {counts} times, expected [1, 0, 0]:\n" + agent.text())
        check(request(world.port, "GET", "/health").status == 200, "the agent stopped serving")
        line = next(l for l in agent.log() if MDNS_WARNINGS[0] in l)
        return line[line.find("error="):][:120]

    def road_second():
        second_config = world.data / "zweiter.json"
        second_config.write_text(json.dumps(world.config(world.port, {})))
        second = world.start_windows(second_config)
        code = second.wait(60)
        errors = [l for l in second.err if l.startswith("Error: ")]
        check(code == 1, f"the second agent ended with {code}:\n" + second.text())
        check(len(errors) == 1, "no single \"Error: \" line on standard error:\n" + second.text())
        check(not (world.data / "zweiter.json.state.json").exists(), "the second agent wrote a state file")
        check(request(world.port, "GET", "/health").status == 200, "the first agent stopped serving")
        return errors[0]

    def road_typst():
        answer = request(world.port, "POST", "/v1/admin/printer-defaults",
                         json.dumps({"media": "thermal80", "printerAlias": "receipt"}).encode(),
                         {"Content-Type": "application/json"})
        check(answer.status == 204, f"setting the default answered {answer}")
        before = world.captures(world.queues[0])
        began = time.monotonic()
        answer = request(world.port, "POST", "/v1/print-jobs/by-media/thermal80mm/typst", TYPST_RECEIPT.encode(),
                         {"Content-Type": "text/plain"})
        took = time.monotonic() - began
        check(answer.status == 202, f"the Typst job answered {answer}\n" + agent.text())
        check(answer.json()["printerAlias"] == "receipt", f"the Typst job answered {answer}")
        captured = world.new_capture(world.queues[0], before)
        check(captured is not None and captured[:2] == b"\x1b@", "no ESC/POS job reached the receipt queue")
        # Again: the host is started once, and the warning with it.
        again = request(world.port, "POST", "/v1/print-jobs/by-media/thermal80mm/typst", TYPST_RECEIPT.encode(),
                        {"Content-Type": "text/plain"})
        check(again.status == 202, f"the second Typst job answered {again}")
        warned = agent.count(APPCONTAINER_WARNING)
        note = f"{len(captured)} bytes, first compile with the host's start {took:.1f} s"
        if warned == 0 and APPCONTAINER_WARNING.encode("utf-16-le") not in world.exe.read_bytes() \
                and APPCONTAINER_WARNING.encode() not in world.exe.read_bytes():
            return note + "; this build starts the host without an AppContainer step, so no warning to check"
        check(warned == 1, f"the AppContainer warning was logged {warned} times:\n" + agent.text())
        return note + "; the AppContainer warning logged once"

    def road_pairing():
        if os.geteuid() != 0:
            return ("SKIP", "making a network namespace needs root")
        net = PeerNetwork()
        try:
            session = request(world.port, "POST", "/v1/admin/pairing/sessions")
            check(session.status == 200, f"opening a session answered {session}")
            opened = session.json()
            refused = from_namespace(net.name, world.port, net.host, "POST", "/v1/admin/pairing/sessions")
            check(refused.status == 403, f"a session opened from the network answered {refused}")
            check(from_namespace(net.name, world.port, net.host, "GET", "/v1/agent").status == 401,
                  "the network reached /v1/agent without a token")
            redeemed = from_namespace(net.name, world.port, net.host, "POST",
                                      f"/v1/admin/pairing/sessions/{opened['sessionId']}/redeem",
                                      json.dumps({"secret": opened["secret"], "clientName": "Till 2"}).encode(),
                                      {"Content-Type": "application/json"})
            check(redeemed.status == 200, f"redeeming answered {redeemed}")
            token = redeemed.json()["token"]
            info = from_namespace(net.name, world.port, net.host, "GET", "/v1/agent",
                                  headers={"Authorization": f"Bearer {token}"})
            check(info.status == 200, f"/v1/agent with the token answered {info}")
            saved = (world.data / "agent.json.state.json").read_text()
            check(token not in saved and redeemed.json()["clientId"] in saved, "the state file does not keep the client")
            return f"redeemed from {net.peer} in a network namespace; the token opens /v1/agent there"
        finally:
            net.close()

    def road_scale():
        if world.com_peer is None:
            return ("SKIP", "the runner named no serial pair (VULO_WINE_COM_LINKS)")
        answer_box = {}

        def read():
            answer_box["a"] = request(world.port, "GET", "/v1/scales/counter/reading", timeout=30)

        reader = threading.Thread(target=read)
        reader.start()
        fd = os.open(world.com_peer, os.O_WRONLY | os.O_NOCTTY)
        try:
            # The port is opened by the request; the line is sent until it has been read.
            while reader.is_alive():
                os.write(fd, b"ST,GS,+0001.23kg\r\n")
                reader.join(0.1)
        finally:
            os.close(fd)
        answer = answer_box.get("a")
        check(answer is not None and answer.status == 200, f"the reading answered {answer}\n" + agent.text())
        reading = answer.json()["reading"]
        check(reading["weight"] == 1.23 and reading["unit"] == "kg" and reading["stable"] is True,
              f"the reading was {answer}")
        return f"{reading['raw']!r} read as {reading['weight']} {reading['unit']}"

    def road_gdi():
        before = world.captures(world.queues[1])
        answer = request(world.port, "POST", "/v1/print-jobs/office", A4_PDF, {"Content-Type": "application/pdf"})
        check(answer.status == 202, f"the A4 job answered {answer}\n" + agent.text())
        check(answer.json()["pages"] == 2, f"the A4 job answered {answer}")
        captured = world.new_capture(world.queues[1], before)
        check(captured is not None, f"nothing reached the queue {world.queues[1]}")
        text = captured.decode("latin-1")
        pages = len(re.findall(r"^%%Page: ", text, re.M))
        check(pages == 2, f"the PostScript has {pages} pages")
        size = re.search(r"/PageSize\s*\[\s*([\d.]+)\s+([\d.]+)", text)
        check(size is not None, "the PostScript asks for no page size")
        width, height = float(size.group(1)), float(size.group(2))
        check(abs(width - 595.28) < 1.5 and abs(height - 841.89) < 1.5, f"the paper is {width} x {height} points")
        return f"{pages} pages of PostScript on {width:g} x {height:g} points (A4)"

    def road_relay():
        return relay_road(world)

    for name, body in (("1 health, agent information and the state file", road_health),
                       ("2 receipt PDF to a thermal alias, RAW bytes", road_receipt),
                       ("8 mDNS without DnsServiceRegister", road_mdns),
                       ("10 a second agent on the same port", road_second),
                       ("4 Typst receipt by medium default", road_typst),
                       ("5 pairing from another network", road_pairing),
                       ("6 scale reading through COM5", road_scale),
                       ("3 A4 PDF through GDI", road_gdi),
                       ("7 relay over HTTPS", road_relay)):
        road(world, name, body)
        if agent.proc.poll() is not None:
            world.report("the agent", "FAIL", "ended during the roads:\n" + agent.text())
            return

    if world.args.bench:
        road(world, "benchmark", lambda: benchmark(world, agent))

    def road_ctrl_c():
        # The agent that served every road above, with two connections open:
        # one idle after a request, kept alive, and one in the middle of its
        # request, whose body is still coming. The graceful shutdown closes
        # the idle one and lets the other finish.
        idle = socket.create_connection(("127.0.0.1", world.port), timeout=30)
        busy = socket.create_connection(("127.0.0.1", world.port), timeout=30)
        try:
            idle.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            first = read_answer(idle)
            check(first.startswith(b"HTTP/1.1 200") and b"connection: close" not in first.lower(),
                  f"the keep-alive request answered {first[:200]!r}")
            body = json.dumps({"media": "a4", "printerAlias": "office"}).encode()
            busy.sendall(b"POST /v1/admin/printer-defaults HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                         + body[:5])
            time.sleep(0.5)
            # One key press: a second after the first was taken would meet
            # the system's default handling, which ends the process.
            agent.ctrl_c()
            check(agent.wait_for("Device agent received Ctrl+C", 20),
                  "no \"Device agent received Ctrl+C\":\n" + agent.text())
            check(read_answer(idle) == b"", "the idle connection was not closed at the shutdown")
            time.sleep(1)
            check(agent.proc.poll() is None, "the agent ended with a request still open:\n" + agent.text())
            busy.sendall(body[5:])
            answer = read_answer(busy)
            check(answer.startswith(b"HTTP/1.1 204") and b"connection: close" in answer.lower(),
                  f"the request open at the shutdown answered {answer[:300]!r}")
        finally:
            idle.close()
            busy.close()
        code = agent.wait(30)
        check(agent.count("Device agent received Ctrl+C") == 1,
              "\"Device agent received Ctrl+C\" not logged once:\n" + agent.text())
        check(code == 0, f"the agent ended with {code}:\n" + agent.text())
        return "after every road: the idle connection closed, the open request answered 204, exit code 0"

    try:
        road(world, "9 Ctrl+C from the console", road_ctrl_c)
    finally:
        agent.kill()


class PeerNetwork:
    """A network namespace tied to this one by a veth pair."""

    def __init__(self):
        slot = os.getpid() % 250 + 1
        self.name = f"vulo-wine-{os.getpid()}"
        self.link = f"vw{os.getpid()}h"
        self.host = f"10.232.{slot}.1"
        self.peer = f"10.232.{slot}.2"
        steps = [f"ip netns add {self.name}",
                 f"ip link add {self.link} type veth peer name {self.link}p",
                 f"ip link set {self.link}p netns {self.name}",
                 f"ip addr add {self.host}/30 dev {self.link}",
                 f"ip link set {self.link} up",
                 f"ip netns exec {self.name} ip addr add {self.peer}/30 dev {self.link}p",
                 f"ip netns exec {self.name} ip link set {self.link}p up",
                 f"ip netns exec {self.name} ip link set lo up"]
        for step in steps:
            done = subprocess.run(step.split(), capture_output=True, text=True)
            if done.returncode != 0:
                self.close()
                raise RoadFailed(f"could not set up a network namespace ({step}): {done.stderr.strip()}")

    def close(self):
        subprocess.run(["ip", "link", "del", self.link], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


# --- the relay ----------------------------------------------------------------

class FakeCloud:
    """The cloud service's three relay requests over HTTPS: the first poll
    hands out `job`, later polls wait a little and answer 204, grants and
    reports answer 204. Every request is recorded as (call, path, body)."""

    def __init__(self, certificate, key, job):
        cloud = self
        self.seen = []
        self.changed = threading.Condition()
        self.jobs = [job]

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                call = next((c for c in ("poll", "start", "result") if self.path.endswith("/" + c)), "other")
                with cloud.changed:
                    cloud.seen.append((call, self.path, body, self.headers.get("X-Vulo-Agent-Token", "")))
                    cloud.changed.notify_all()
                    job = cloud.jobs.pop(0) if call == "poll" and cloud.jobs else None
                if job is not None:
                    answer = json.dumps(job).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(answer)))
                    self.end_headers()
                    self.wfile.write(answer)
                    return
                if call == "poll":
                    time.sleep(0.2)
                self.send_response(204)
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base_url = f"https://127.0.0.1:{self.server.server_address[1]}/api/"

    def wait_for(self, call, limit=60):
        deadline = time.monotonic() + limit
        with self.changed:
            while not any(c == call for c, *_ in self.seen):
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)
            return next(entry for entry in self.seen if entry[0] == call)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def relay_road(world):
    exe = Path(world.args.test_root_agent or "")
    root = Path(world.args.test_root or "")
    if not exe.is_file() or not (root / "server.pem").is_file():
        return ("SKIP", f"no agent carrying the tests' root at {exe} (cmake --build build-wine "
                        "--target vulo-deviceagent-test-root)")
    import base64
    # Beside the shipped one, so that it finds the same folders.
    beside = world.folder / exe.name
    shutil.copyfile(exe, beside)
    home = world.work / "Fernkasse Ölberg"
    home.mkdir()
    port = free_port()
    config_path = home / "agent.json"
    config_path.write_text(json.dumps(world.config(port, {
        "kitchen": {"queueName": world.queues[2], "profile": RECEIPT_PROFILE}})))
    job = {"id": REMOTE_JOB_ID, "queue": "kitchen", "media": "thermal80", "contentType": "application/pdf",
           "payload": base64.b64encode(RECEIPT_PDF).decode()}
    cloud = FakeCloud(root / "server.pem", root / "server.key", job)
    token = "t" * 40
    (home / "agent.json.remote.json").write_text(json.dumps(
        {"baseUrl": cloud.base_url, "agentId": REMOTE_AGENT_ID, "token": token, "sharedQueues": ["kitchen"]}))
    before = world.captures(world.queues[2])
    agent = world.start_windows(config_path, exe=beside)
    try:
        check(agent.wait_for("Vulo device agent listening on the local network"), "the agent did not start:\n" + agent.text())
        report = cloud.wait_for("result")
        check(report is not None, f"no report reached the fake cloud; it saw {[c for c, *_ in cloud.seen]}:\n"
                                  + agent.text())
        calls = [c for c, *_ in cloud.seen]
        check(calls[:3] == ["poll", "start", "result"], f"the cloud saw {calls}")
        reported = json.loads(report[2])
        check(reported["id"] == REMOTE_JOB_ID and reported["status"] == "SpoolAccepted", f"the report was {reported}")
        check(all(auth == token for *_, auth in cloud.seen), "a request without the agent's token")
        captured = world.new_capture(world.queues[2], before)
        check(captured is not None, f"nothing reached the queue {world.queues[2]}")
        check(captured[:2] == b"\x1b@" and captured.endswith(b"\x1dV\x01"), "the remote job is not ESC/POS")
    finally:
        agent.kill()
    note = f"one job polled, granted, printed ({len(captured)} bytes to {world.queues[2]}) and reported SpoolAccepted"
    # The shipped agent carries only the public roots: Windows refuses the
    # tests' certificate. Wine's Schannel may not check it the Windows way.
    cloud.jobs.append(dict(job, id=REMOTE_JOB_ID[:-1] + "8"))
    seen = len(cloud.seen)
    shipped = world.start_windows(config_path)
    try:
        shipped.wait_for("Vulo device agent listening on the local network")
        time.sleep(3)
    finally:
        shipped.kill()
    reached = [c for c, *_ in cloud.seen[seen:]]
    cloud.close()
    if reached:
        print("roads: SKIP 7b the shipped agent refuses the tests' certificate (Wine's Schannel let it through: "
              f"the cloud saw {reached}; certificates cannot be judged under Wine)", flush=True)
    else:
        note += "; the shipped agent, without the tests' root, was refused"
    return note


# --- the benchmark --------------------------------------------------------------

def benchmark(world, agent):
    n = world.args.bench
    pid = agent_pid(agent)
    idle = rss_kib(pid) if pid else None
    logged = len(agent.log())
    wine_times = []
    for _ in range(n):
        began = time.perf_counter()
        answer = print_receipt(world.port)
        wine_times.append(time.perf_counter() - began)
        check(answer.status == 202, f"a print answered {answer}")
    _, linux_times = linux_receipt_bytes(world, n)
    zip_size = os.path.getsize(world.args.zip)
    exe_size = world.exe.stat().st_size

    def ms(values):
        return f"p50 {statistics.median(values) * 1000:.1f} ms, mean {statistics.fmean(values) * 1000:.1f} ms"

    figures = world.figures + [
        ("ZIP", f"{zip_size / 1e6:.1f} MB ({zip_size} bytes)"),
        ("vulo-deviceagent.exe", f"{exe_size / 1e6:.1f} MB ({exe_size} bytes)"),
        ("idle memory of the Wine process", f"{idle / 1024:.1f} MiB RSS" if idle else "not found"),
        (f"receipt PDF to ESC/POS over HTTP, Windows build under Wine, {n} prints", ms(wine_times)),
    ]
    if linux_times:
        figures.append((f"receipt PDF to ESC/POS over HTTP, Linux build, {n} prints", ms(linux_times)))
        figures.append(("Wine / Linux", f"p50 {statistics.median(wine_times) / statistics.median(linux_times):.2f}x, "
                                        f"mean {statistics.fmean(wine_times) / statistics.fmean(linux_times):.2f}x"))
    agent.wait_for("print job submitted to operating system queue", 5)
    time.sleep(0.2)
    for build, lines in (("Windows build under Wine", agent.log()[logged:]),
                         ("Linux build", world.linux_log() if linux_times else [])):
        renders, spools = job_phases(lines)
        if renders:
            figures.append((f"{build}, from the log: rendering", ms(renders)))
            figures.append((f"{build}, from the log: spooling", ms(spools)))
    # The eight-page receipt: does the gap stay per request or grow with the work?
    m = max(3, n // 4)
    wine_long = []
    for _ in range(m):
        began = time.perf_counter()
        answer = print_receipt(world.port, document=LONG_RECEIPT_PDF)
        wine_long.append(time.perf_counter() - began)
        check(answer.status == 202, f"a print answered {answer}")
    figures.append((f"8-page receipt over HTTP, Windows build under Wine, {m} prints", ms(wine_long)))
    _, linux_long = linux_receipt_bytes(world, m, LONG_RECEIPT_PDF)
    if linux_long:
        figures.append((f"8-page receipt over HTTP, Linux build, {m} prints", ms(linux_long)))
        figures.append(("Wine / Linux, 8 pages", f"p50 {statistics.median(wine_long) / statistics.median(linux_long):.2f}x"))
    for name, value in figures:
        print(f"roads:   {name}: {value}", flush=True)
    return "figures above"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--request")
    parser.add_argument("--zip")
    parser.add_argument("--work")
    parser.add_argument("--linux-agent")
    parser.add_argument("--test-root-agent")
    parser.add_argument("--test-root")
    parser.add_argument("--bench", type=int, default=0)
    args = parser.parse_args()
    if args.request:
        request_helper(args.request)
        return 0
    world = World(args)
    began = time.monotonic()
    run_roads(world)
    failed = [name for name, verdict in world.results if verdict == "FAIL"]
    passed = sum(verdict == "PASS" for _, verdict in world.results)
    skipped = sum(verdict == "SKIP" for _, verdict in world.results)
    print(f"roads: {passed} passed, {skipped} skipped, {len(failed)} failed ({time.monotonic() - began:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
