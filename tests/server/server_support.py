"""Shared helpers of the pmscan-server tests: a server on an ephemeral
loopback port, eSCL requests, and the pmscan tool's scan of the same area."""

import http.client
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

NS = {
    "scan": "http://schemas.hp.com/imaging/escl/2011/05/03",
    "pwg": "http://www.pwg.org/schemas/2010/12/sm",
}

SERVER = os.environ.get("PMSCAN_SERVER", "pmscan-server")
TOOL = os.environ.get("PMSCAN_TOOL", "pmscan")
SIM = os.environ.get("PMSCAN_SIM", "pmscan-sim")

# eSCL modes and the pmscan tool's mode of the same pixel type.
MODES = {
    "BlackAndWhite1": "lineart",
    "Grayscale8": "gray",
    "Grayscale16": "gray16",
    "RGB24": "color",
    "RGB48": "color48",
}


class Server:
    """pmscan-server on 127.0.0.1 with port 0; stopped on exit."""

    def __init__(self, *args, scanners=("flatbed=sim:flatbed", "feeder=sim:feeder,pages=3")):
        command = [SERVER, "--port", "0", "--listen", "127.0.0.1"]
        for s in scanners:
            command += ["--scanner", s]
        command += list(args)
        # PMSCAN_SERVER_LOG: a file that receives the server's standard error.
        log = os.environ.get("PMSCAN_SERVER_LOG")
        # Unbuffered, so that select() sees every line not read yet.
        # Standard error goes to a file, never a pipe nobody reads.
        self.errors = open(log, "a+b") if log else tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            command, stdout=subprocess.PIPE, bufsize=0, stderr=self.errors)
        self.port = self.tls_port = None
        # With TLS offered, the https line comes after the http one; with
        # --tls-only it is the only one.
        tls = any(a in ("--tls", "--tls-only", "--tls-cert") for a in args)
        plain = "--tls-only" not in args
        deadline = time.monotonic() + 20
        lines = []
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 1)
            if not ready:
                if self.process.poll() is not None:
                    break
                continue
            line = self.process.stdout.readline().decode()
            if not line:
                break
            lines.append(line)
            m = re.search(r"listening on (https?)://127\.0\.0\.1:(\d+)/", line)
            if m and m.group(1) == "http":
                self.port = int(m.group(2))
            elif m:
                self.tls_port = int(m.group(2))
            if (self.port or not plain) and (self.tls_port or not tls):
                break
        if (self.port is None and plain) or (self.tls_port is None and tls):
            self.stop()
            self.errors.seek(0)
            raise RuntimeError("server did not start: %s %s" % (
                "".join(lines), self.errors.read().decode(errors="replace")))
        self.base = ("http://127.0.0.1:%d" % self.port if self.port
                     else "https://127.0.0.1:%d" % self.tls_port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()
        self.errors.close()

    def connection(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=60):
        c = self.connection(timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def xml(self, path):
        status, _, body = self.request("GET", path)
        if status != 200:
            raise AssertionError("%s: %d %s" % (path, status, body))
        return ET.fromstring(body)

    def status(self, scanner="/eSCL"):
        root = self.xml(scanner + "/ScannerStatus")
        return root.findtext("pwg:State", namespaces=NS), root

    def post_job(self, settings, scanner="/eSCL"):
        status, headers, body = self.request(
            "POST", scanner + "/ScanJobs", body=settings,
            headers={"Content-Type": "text/xml"})
        return status, headers.get("Location"), body

    def job_path(self, location):
        return re.sub(r"^http://[^/]+", "", location)

    def wait_idle(self, scanner="/eSCL", seconds=20):
        """Polls the status until the scanner is idle with no active job."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            state, root = self.status(scanner)
            active = [j for j in root.iterfind(".//scan:JobInfo", NS)
                      if j.findtext("pwg:JobState", namespaces=NS) in ("Pending", "Processing")]
            if state == "Idle" and not active:
                return True
            time.sleep(0.05)
        return False


class SimScanner:
    """pmscan-sim serving `config` on a Unix socket in `directory` (or on
    loopback TCP), every transfer traced to a file. `hold`: the first
    client's transfers stop being answered after that many (the scanner
    stays where it was left); `count_waits`: a read of nothing fails at once
    and only its trace line says how long it would have waited."""

    def __init__(self, config, directory, transport="unix", hold=0, count_waits=False):
        self.trace_path = os.path.join(directory, "sim-trace-%d.txt" % id(self))
        where = (["--unix", os.path.join(directory, "sim-%d.sock" % id(self))]
                 if transport == "unix" else ["--tcp", "127.0.0.1:0"])
        options = ["--trace"] + (["--hold-after", str(hold)] if hold else []) + (
            ["--count-waits"] if count_waits else [])
        self.trace = open(self.trace_path, "w")
        self.process = subprocess.Popen([SIM] + where + options + [config],
                                        stdout=subprocess.PIPE, stderr=self.trace, text=True)
        line = self.process.stdout.readline()
        m = re.match(r"listening on (\S+)", line)
        if not m:
            self.stop()
            raise RuntimeError("pmscan-sim did not start: %r" % line)
        self.address = m.group(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=20)
        self.process.stdout.close()
        self.trace.close()

    def clients(self):
        """Each client's trace lines, in the order they connected."""
        out = []
        with open(self.trace_path) as f:
            for line in f.read().splitlines():
                line = line[len("pmscan-sim: "):] if line.startswith("pmscan-sim: ") else line
                if line == "client connected":
                    out.append([])
                elif out:
                    out[-1].append(line)
        return out

    def transfers(self, client=0):
        """A client's reads and writes ("W 1B 40", "R 1 -> 06", ...)."""
        clients = self.clients()
        lines = clients[client] if client < len(clients) else []
        return [line for line in lines if line[:2] in ("W ", "R ")]

    def waits(self, client):
        """The timeouts (ms) a client's reads of nothing waited out."""
        return [int(m.group(1)) for line in self.transfers(client)
                for m in [re.search(r"nothing pending, waiting (\d+) ms", line)] if m]

    def wait_for_hold(self, seconds=20):
        """True once the hold began (bounded)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with open(self.trace_path) as f:
                if "holding after" in f.read():
                    return True
            time.sleep(0.005)
        return False


def worker_pids(server, uri=None):
    """The server's worker processes (those serving `uri` when given)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        if (ppid == server.process.pid and b"--internal-worker" in cmdline
                and (uri is None or uri.encode() in cmdline[2:3])):
            pids.append(int(entry))
    return pids


def settings(mode="RGB24", fmt="image/png", dpi=150, region=(300, 300, 1200, 900),
             source="Platen", extra=""):
    """ScanSettings; region is (x, y, width, height) in 1/300 in or None."""
    r = ""
    if region is not None:
        x, y, w, h = region
        r = ("<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>%d</pwg:Height>"
             "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
             "<pwg:Width>%d</pwg:Width><pwg:XOffset>%d</pwg:XOffset>"
             "<pwg:YOffset>%d</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>" % (h, w, x, y))
    return ("<?xml version='1.0' encoding='UTF-8'?>"
            "<scan:ScanSettings xmlns:scan='%s' xmlns:pwg='%s'>"
            "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>%s"
            "<pwg:InputSource>%s</pwg:InputSource><scan:ColorMode>%s</scan:ColorMode>"
            "<pwg:DocumentFormat>%s</pwg:DocumentFormat>"
            "<scan:XResolution>%d</scan:XResolution><scan:YResolution>%d</scan:YResolution>"
            "%s</scan:ScanSettings>" % (NS["scan"], NS["pwg"], r, source, mode, fmt, dpi, dpi,
                                        extra)).encode()


def tool_scan(device, mode, dpi, region, fmt="png", extra=()):
    """The pmscan tool's scan of the same area (1/300 in -> mm, exact for
    multiples of 3). Returns the file's bytes."""
    x, y, w, h = region
    mm = lambda v: "%.4f" % (v / 300 * 25.4)
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "tool." + fmt)
        subprocess.run([TOOL, "scan", "-d", device, "--mode", mode, "-r", str(dpi),
                        "-l", mm(x), "-t", mm(y), "-x", mm(w), "-y", mm(h), "-o", out]
                       + list(extra), check=True, timeout=120)
        with open(out, "rb") as f:
            return f.read()


def raw_exchange(port, data, timeout=10, read_all=True):
    """Sends raw bytes; returns everything the server answered until it closed
    (or the first block when read_all is false)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            try:
                block = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not block:
                break
            out += block
            if not read_all:
                break
        return out
    finally:
        s.close()


def status_of(response):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", response)
    return int(m.group(1)) if m else None
