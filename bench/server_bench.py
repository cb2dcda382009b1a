#!/usr/bin/env python3
"""pmscan-server figures: time to first byte and throughput of A4 600-dpi
colour documents over eSCL next to the pmscan tool's time for the same scan,
and the worker's peak memory for a full page against a quarter page and for
a 50-page PDF against a one-page PDF; then a normal client's status latency
while dozens of connections from several loopback addresses drip requests.

  bench/server_bench.py BUILD_DIR      (scripts/bench runs it)
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
SERVER = os.path.join(build, "server", "pmscan-server")
TOOL = os.path.join(build, "tools", "pmscan")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
os.environ["PMSCAN_SERVER"] = SERVER
from server_support import Server, settings  # noqa: E402

A4 = (0, 0, 2480, 3507)  # 1/300 in
QUARTER = (0, 0, 1240, 1754)
MIME = {"png": "image/png", "jpeg": "image/jpeg", "pdf": "application/pdf"}


def fetch(server, path):
    """GET over a raw socket: (seconds to the first body byte, seconds in all,
    body bytes)."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=300)
    start = time.monotonic()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
    head = b""
    first = None
    size = 0
    while True:
        block = s.recv(1 << 20)
        if not block:
            break
        if first is None:
            head += block
            if b"\r\n\r\n" in head and len(head.split(b"\r\n\r\n", 1)[1]) > 0:
                first = time.monotonic()
                size += len(head.split(b"\r\n\r\n", 1)[1])
            continue
        size += len(block)
    end = time.monotonic()
    s.close()
    return first - start, end - start, size


def scan(server, body, scanner="/eSCL"):
    status, location, text = server.post_job(body, scanner)
    if status != 201:
        raise SystemExit("job refused: %d %s" % (status, text))
    return fetch(server, server.job_path(location) + "/NextDocument")


def worker_peak_kb(server):
    """Peak resident memory of the server's worker processes, the largest."""
    children = subprocess.run(["pgrep", "-P", str(server.process.pid)], capture_output=True,
                              text=True).stdout.split()
    peak = 0
    for pid in children:
        with open("/proc/%s/status" % pid) as f:
            m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
            peak = max(peak, int(m.group(1)))
    return peak


def front_peak_kb(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def tool_seconds(fmt):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "tool." + fmt)
        start = time.monotonic()
        r = subprocess.run([TOOL, "scan", "-d", "sim:flatbed", "-r", "600", "--mode", "color",
                            "-x", "%.4f" % (A4[2] / 300 * 25.4), "-y", "%.4f" % (A4[3] / 300 * 25.4),
                            "-o", out], capture_output=True)
        if r.returncode != 0:
            return None
        return time.monotonic() - start


print("== pmscan-server: A4 600-dpi colour (8.27 x 11.69 in, about 104 MB of pixels) over eSCL, loopback")
print("%-6s %10s %10s %12s %12s %10s" % ("format", "TTFB ms", "total s", "pixel MB/s",
                                        "document MB", "tool s"))
pixels = 4960 * 7014 * 3
for fmt in ("png", "jpeg", "pdf"):
    with Server(scanners=("flatbed=sim:flatbed",)) as server:
        best = None
        for _ in range(3):
            result = scan(server, settings("RGB24", MIME[fmt], 600, A4))
            best = result if best is None or result[1] < best[1] else best
    ttfb, total, size = best
    tool = tool_seconds(fmt)
    print("%-6s %10.1f %10.2f %12.0f %12.1f %10s" % (
        fmt, ttfb * 1000, total, pixels / total / 1e6, size / 1e6,
        "%.2f" % tool if tool else "n/a"))
print("(tool s: `pmscan scan` of the same area into a file of that format; n/a where the tool"
      " has no such writer)")
print()

print("== pmscan-server worker: peak resident memory")
print("%-40s %10s %10s %9s" % ("case", "peak MB", "base MB", "growth"))
for fmt in ("png", "jpeg"):
    peaks = []
    for region in (QUARTER, A4):
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            scan(server, settings("RGB24", MIME[fmt], 600, region))
            peaks.append(worker_peak_kb(server))
    print("%-40s %10.1f %10.1f %8.1f%%" % (
        "A4 600 dpi colour %s (base: quarter)" % fmt, peaks[1] / 1024, peaks[0] / 1024,
        100 * (peaks[1] - peaks[0]) / peaks[0]))
peaks = []
fronts = []
for pages in (1, 50):
    with Server(scanners=("feeder=sim:feeder,pages=%d" % pages,)) as server:
        body = settings("RGB24", "application/pdf", 150, (0, 0, 2480, 3507), "Feeder",
                        "<pm:AllPages xmlns:pm='urn:pmscan:escl'>true</pm:AllPages>")
        ttfb, total, size = scan(server, body)
        peaks.append(worker_peak_kb(server))
        fronts.append(front_peak_kb(server))
print("%-40s %10.1f %10.1f %8.1f%%" % ("50-page PDF, 150 dpi colour (base: 1 page)",
                                       peaks[1] / 1024, peaks[0] / 1024,
                                       100 * (peaks[1] - peaks[0]) / peaks[0]))
print("%-40s %10.1f %10.1f %8.1f%%" % ("  the HTTP front meanwhile", fronts[1] / 1024,
                                       fronts[0] / 1024,
                                       100 * (fronts[1] - fronts[0]) / fronts[0]))
print("(50 pages: %.1f MB of PDF in %.1f s)" % (size / 1e6, total))
print()


def status_ms(server):
    start = time.monotonic()
    c = server.connection(timeout=30)
    try:
        c.request("GET", "/eSCL/ScannerStatus")
        c.getresponse().read()
    finally:
        c.close()
    return (time.monotonic() - start) * 1000


print("== pmscan-server: a normal client's ScannerStatus while others drip their requests")
print("%-44s %10s %10s %10s" % ("load", "median ms", "p90 ms", "max ms"))
for count, sources in ((0, 1), (72, 8), (200, 25)):
    with Server(scanners=("flatbed=sim:flatbed",)) as server:
        drippers = []
        for i in range(count):
            s = socket.socket()
            s.settimeout(5)
            s.bind(("127.0.0.%d" % (2 + i % sources), 0))
            try:
                s.connect(("127.0.0.1", server.port))
                s.sendall(b"GET /eSCL/ScannerStatus HTTP/1.1\r\n")
                drippers.append(s)
            except OSError:
                s.close()
        times = []
        for _ in range(50):
            for s in drippers:
                try:
                    s.send(b"X-Drip: 1\r\n")
                except OSError:
                    pass
            times.append(status_ms(server))
        for s in drippers:
            s.close()
    times.sort()
    print("%-44s %10.1f %10.1f %10.1f" % (
        "none" if not count else "%d dripping from %d addresses" % (count, sources),
        times[len(times) // 2], times[int(len(times) * 0.9)], times[-1]))
