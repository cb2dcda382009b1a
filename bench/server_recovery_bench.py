#!/usr/bin/env python3
"""pmscan-server with a socket scanner (pmscan-sim over a Unix socket, or
loopback TCP): the scan worker SIGKILLed after every transfer of an eSCL job
(pmscan-sim --hold-after N stops answering there, so the scanner is left
exactly at that point: in the settings upload, between a block header and
its data, between a block and its reply), then the next job on the same
scanner. Prints per point: whether the next job's document came whole,
whether it equals a clean job's, and the time from the kill to the end of
the next document over that of a worker killed while idle (the replacement
worker's open, recovery included: a read that waited out the timeout shows
as a whole timeout). The simulator waits out a read of nothing for real.

  bench/server_recovery_bench.py BUILD_DIR [SCANNER_CONFIG]

Environment: PMSCAN_BENCH_TRANSPORT (unix, the default, or tcp),
PMSCAN_BENCH_TIMEOUT (the workers' per-transfer timeout in ms, default the
host library's own), PMSCAN_BENCH_FIRST/LAST (points to run, default all).
"""

import http.client
import os
import signal
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1])
config = sys.argv[2] if len(sys.argv) > 2 else "flatbed,blocklines=8"
os.environ["PMSCAN_SIM"] = os.path.join(build, "sim", "pmscan-sim")
os.environ["PMSCAN_SERVER"] = os.path.join(build, "server", "pmscan-server")
if os.environ.get("PMSCAN_BENCH_TIMEOUT"):
    os.environ["PMSCAN_TIMEOUT"] = os.environ["PMSCAN_BENCH_TIMEOUT"]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
from server_support import Server, SimScanner, settings, worker_pids  # noqa: E402

TRANSPORT = os.environ.get("PMSCAN_BENCH_TRANSPORT", "unix")
# 40 x 30 mm (472 x 354 in 1/300 in) at 75 dpi, grey, as the tool's bench.
JOB = settings("Grayscale8", "image/png", 75, (0, 0, 472, 354))


def kill_workers(server):
    for pid in worker_pids(server):
        os.kill(pid, signal.SIGKILL)


def job(server, timeout=300):
    """One job: (HTTP status of its document, the document)."""
    status, location, body = server.post_job(JOB)
    if status != 201:
        return status, body
    status, _, data = server.request("GET", server.job_path(location) + "/NextDocument",
                                     timeout=timeout)
    return status, data


def killed_job(server):
    """The job whose worker is killed: its document request breaks off."""
    try:
        job(server)
    except (OSError, http.client.HTTPException):
        pass


def next_job_after_kill(server):
    """Kills the workers; returns (status, document, ms from the kill to its end).
    The first request after the kill starts the replacement, whose open finds
    the scanner where the dead worker left it."""
    start = time.monotonic()
    kill_workers(server)
    # Any job the dead worker had ends first (bounded by the timeouts).
    server.wait_idle(seconds=300)
    status, data = job(server)
    return status, data, (time.monotonic() - start) * 1000


def main():
    with tempfile.TemporaryDirectory() as work:
        # The clean document, and the job's transfers on the first client.
        sim = SimScanner(config, work, TRANSPORT)
        with Server(scanners=("flatbed=" + sim.address,)) as server:
            before = len(sim.transfers())
            status, clean = job(server)
            if status != 200:
                raise SystemExit("clean job failed: %s %r" % (status, clean[:200]))
            transfers = sim.transfers()[before:]
            times = []
            for _ in range(3):
                status, data, ms = next_job_after_kill(server)
                if status != 200 or data != clean:
                    raise SystemExit("job after an idle worker's kill failed: %s" % status)
                times.append(ms)
            base = sorted(times)[1]
        sim.stop()

        first = int(os.environ.get("PMSCAN_BENCH_FIRST", "1"))
        last = int(os.environ.get("PMSCAN_BENCH_LAST", str(len(transfers))))
        print("recovery after a killed worker: pmscan-server, %s:%s, 40 x 30 mm gray 75 dpi "
              "PNG, timeout %s ms; next job after an idle kill %d ms, job transfers %d "
              "(after %d of the start)" % (TRANSPORT, config,
                                           os.environ.get("PMSCAN_TIMEOUT", "default"), base,
                                           len(transfers), before))
        print("%-5s %-44s %-8s %-6s %s" % ("point", "killed after", "next ok", "image",
                                           "extra ms"))
        ok = equal = waited = points = 0
        for k in range(first, last + 1):
            sim = SimScanner(config, work, TRANSPORT, hold=before + k)
            try:
                with Server(scanners=("flatbed=" + sim.address,)) as server:
                    # The killed job: its document request ends when the worker dies.
                    held = threading.Thread(target=killed_job, args=(server,), daemon=True)
                    held.start()
                    sim.wait_for_hold()
                    status, data, ms = next_job_after_kill(server)
                    held.join(60)
            finally:
                sim.stop()
            good = status == 200
            same = good and data == clean
            extra = int(ms - base)
            ok += good
            equal += same
            waited += extra >= 1000
            points += 1
            print("%-5d %-44.44s %-8s %-6s %d" % (k, transfers[k - 1],
                                                  "yes" if good else "no (%s)" % status,
                                                  "equal" if same else "differs", extra),
                  flush=True)
        print("%d points: %d next jobs succeeded, %d documents equal, %d cost a second or more"
              % (points, ok, equal, waited))


main()
