"""pmscan-server through a plain HTTP client: capabilities, scans compared
with the pmscan tool, streaming, cancel, a vanishing client, one job per
scanner, the feeder, and a table of bad and hostile requests."""

import http.client
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from server_support import (MODES, NS, Server, SimScanner, raw_exchange,  # noqa: E402
                            settings, status_of, tool_scan, worker_pids)

A4_600 = (0, 0, 2480, 3507)  # 1/300 in: a whole A4 page


def jpeg_size(data):
    """(width, height) from a JPEG's frame header."""
    i = 2
    while i < len(data):
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return (int.from_bytes(data[i + 7:i + 9], "big"),
                    int.from_bytes(data[i + 5:i + 7], "big"))
        i += 2 + length
    return None


def pdf_pages(data):
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        subprocess.run(["qpdf", "--check", f.name], check=True, capture_output=True)
        out = subprocess.run(["qpdf", "--show-npages", f.name], check=True,
                             capture_output=True, text=True)
        return int(out.stdout)


class EsclTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The client timeout stays long here: a sanitizer build can take
        # seconds between two chunks of a well-compressed page. The slow
        # client below gets a server with a short one of its own.
        cls.server = Server(scanners=(
            "flatbed=sim:flatbed", "feeder=sim:feeder,pages=3", "second=sim:flatbed"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def tearDown(self):
        # Whatever a case did, the scanners are left ready.
        self.assertTrue(self.server.wait_idle("/eSCL"))
        self.assertTrue(self.server.wait_idle("/scanners/feeder/eSCL"))

    def scan(self, body, scanner="/eSCL"):
        status, location, text = self.server.post_job(body, scanner)
        self.assertEqual(status, 201, text)
        path = self.server.job_path(location)
        status, headers, data = self.server.request("GET", path + "/NextDocument")
        return status, headers, data, path

    def test_capabilities_follow_the_identity(self):
        info = subprocess.run([os.environ["PMSCAN_TOOL"], "info", "-d", "sim:flatbed"],
                              check=True, capture_output=True, text=True).stdout
        offered = [int(v) for v in info.split("resolutions:")[1].split("\n")[0].split()
                   if v.isdigit()]
        root = self.server.xml("/eSCL/ScannerCapabilities")
        caps = root.find("scan:Platen/scan:PlatenInputCaps", NS)
        self.assertEqual([int(e.text) for e in caps.iterfind(".//scan:XResolution", NS)],
                         sorted(offered))
        self.assertEqual(caps.findtext("scan:MaxWidth", namespaces=NS), "2550")  # 8.5 in
        self.assertEqual(caps.findtext("scan:MaxHeight", namespaces=NS), "3507")
        self.assertEqual({e.text for e in caps.iterfind(".//scan:ColorMode", NS)}, set(MODES))
        self.assertEqual({e.text for e in caps.iterfind(".//pwg:DocumentFormat", NS)},
                         {"image/png", "image/jpeg", "application/pdf"})
        self.assertIsNone(root.find("scan:Adf", NS))
        feeder = self.server.xml("/scanners/feeder/eSCL/ScannerCapabilities")
        self.assertIsNotNone(feeder.find("scan:Adf/scan:AdfSimplexInputCaps", NS))

    def test_png_scans_equal_the_tools_in_every_mode(self):
        region = (150, 300, 900, 600)
        for mode, tool_mode in MODES.items():
            with self.subTest(mode=mode):
                status, headers, data, _ = self.scan(settings(mode, "image/png", 100, region))
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "image/png")
                self.assertEqual(data, tool_scan("sim:flatbed", tool_mode, 100, region))

    def test_jpeg_and_pdf_documents(self):
        region = (0, 0, 600, 450)
        status, headers, data, path = self.scan(settings("Grayscale8", "image/jpeg", 300, region))
        self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
        self.assertEqual(jpeg_size(data), (600, 450))
        info = self.server.xml(path + "/ScanImageInfo")
        self.assertEqual(info.findtext("scan:ActualWidth", namespaces=NS), "600")
        self.assertEqual(info.findtext("scan:ActualBytesPerLine", namespaces=NS), "600")
        for mode in ("BlackAndWhite1", "RGB24", "RGB48"):
            with self.subTest(mode=mode):
                status, headers, data, _ = self.scan(settings(mode, "application/pdf", 150, region))
                self.assertEqual((status, headers["Content-Type"]), (200, "application/pdf"))
                self.assertEqual(pdf_pages(data), 1)

    def test_job_states_and_the_second_job(self):
        status, location, _ = self.server.post_job(settings())
        self.assertEqual(status, 201)
        self.assertEqual(self.server.post_job(settings())[0], 503)
        path = self.server.job_path(location)
        _, root = self.server.status()
        job = [j for j in root.iterfind(".//scan:JobInfo", NS)
               if j.findtext("pwg:JobUri", namespaces=NS) == path][0]
        self.assertEqual(job.findtext("pwg:JobState", namespaces=NS), "Pending")
        self.assertGreaterEqual(int(job.findtext("scan:Age", namespaces=NS)), 0)
        self.assertEqual(self.server.request("GET", path + "/NextDocument")[0], 200)
        self.assertEqual(self.server.request("GET", path + "/NextDocument")[0], 404)
        _, root = self.server.status()
        job = [j for j in root.iterfind(".//scan:JobInfo", NS)
               if j.findtext("pwg:JobUri", namespaces=NS) == path][0]
        self.assertEqual(job.findtext("pwg:JobState", namespaces=NS), "Completed")
        self.assertEqual(job.findtext("pwg:ImagesCompleted", namespaces=NS), "1")
        # A job deleted before its document frees the scanner.
        status, location, _ = self.server.post_job(settings())
        self.assertEqual(self.server.request("DELETE", self.server.job_path(location))[0], 200)
        status, location, _ = self.server.post_job(settings())
        self.assertEqual(status, 201)
        self.assertEqual(self.server.request("DELETE", self.server.job_path(location))[0], 200)

    def start_big_scan(self):
        """An A4 600-dpi colour PNG; returns the connection, the response
        after its first bytes, and the job's path."""
        status, location, _ = self.server.post_job(settings("RGB24", "image/png", 600, A4_600))
        self.assertEqual(status, 201)
        path = self.server.job_path(location)
        c = self.server.connection(timeout=30)
        c.request("GET", path + "/NextDocument")
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.read(8), b"\x89PNG\r\n\x1a\n")
        return c, r, path

    def job_state(self, path):
        _, root = self.server.status()
        for j in root.iterfind(".//scan:JobInfo", NS):
            if j.findtext("pwg:JobUri", namespaces=NS) == path:
                return j.findtext("pwg:JobState", namespaces=NS)
        return None

    def test_first_bytes_arrive_while_the_scanner_works(self):
        c, r, path = self.start_big_scan()
        try:
            self.assertEqual(self.server.status()[0], "Processing")
            self.assertEqual(self.job_state(path), "Processing")
            rest = r.read()  # the rest arrives in full
            self.assertEqual(rest[4:8], b"IHDR")
            info = self.server.xml(path + "/ScanImageInfo")
            self.assertEqual((int.from_bytes(rest[8:12], "big"),
                              int.from_bytes(rest[12:16], "big")),
                             (int(info.findtext("scan:ActualWidth", namespaces=NS)),
                              int(info.findtext("scan:ActualHeight", namespaces=NS))))
            self.assertGreater(int(info.findtext("scan:ActualWidth", namespaces=NS)), 4900)
            self.assertTrue(rest.endswith(b"IEND\xaeB`\x82"))
        finally:
            c.close()
        self.assertEqual(self.job_state(path), "Completed")

    def test_scanners_scan_in_parallel(self):
        c, r, path = self.start_big_scan()  # the flatbed's worker is mid-page
        try:
            second = "/scanners/second/eSCL"
            self.assertEqual(self.server.status(second)[0], "Idle")
            status, _, data, _ = self.scan(
                settings("Grayscale8", "image/png", 75, (0, 0, 300, 300)), second)
            self.assertEqual(status, 200)
            self.assertEqual(self.server.status()[0], "Processing")
            r.read()
        finally:
            c.close()

    def test_a_client_that_leaves_mid_document_ends_the_scan(self):
        c, r, path = self.start_big_scan()
        r.close()
        c.close()
        self.assertTrue(self.server.wait_idle())
        self.assertEqual(self.job_state(path), "Aborted")
        status, _, data, _ = self.scan(settings(region=(0, 0, 300, 300)))
        self.assertEqual(status, 200)

    def test_a_worker_that_dies_is_replaced(self):
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            workers = worker_pids(server)
            self.assertEqual(len(workers), 1)
            status, location, _ = server.post_job(settings("RGB24", "image/png", 600, A4_600))
            self.assertEqual(status, 201)
            c = server.connection(timeout=30)
            try:
                c.request("GET", server.job_path(location) + "/NextDocument")
                r = c.getresponse()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.read(8), b"\x89PNG\r\n\x1a\n")
                os.kill(workers[0], signal.SIGKILL)
                # Cut short, never taken for a whole document.
                with self.assertRaises(http.client.IncompleteRead):
                    r.read()
            finally:
                c.close()
            self.assertTrue(server.wait_idle())
            self.assertNotIn(workers[0], worker_pids(server))
            region = (150, 300, 900, 600)
            status, location, _ = server.post_job(settings("RGB24", "image/png", 100, region))
            self.assertEqual(status, 201)
            status, _, data = server.request("GET", server.job_path(location) + "/NextDocument")
            self.assertEqual(status, 200)
            self.assertEqual(data, tool_scan("sim:flatbed", "color", 100, region))

    def test_delete_cancels_a_running_scan(self):
        c, r, path = self.start_big_scan()
        try:
            self.assertEqual(self.server.request("DELETE", path)[0], 200)
            # The server cuts the document short: no end of the chunked body.
            with self.assertRaises(http.client.IncompleteRead):
                r.read()
        finally:
            c.close()
        self.assertTrue(self.server.wait_idle())
        self.assertEqual(self.job_state(path), "Canceled")

    def test_feeder_pages_then_404(self):
        feeder = "/scanners/feeder/eSCL"
        state, root = self.server.status(feeder)
        self.assertEqual(root.findtext("scan:AdfState", namespaces=NS), "ScannerAdfLoaded")
        status, location, _ = self.server.post_job(
            settings("Grayscale8", "image/png", 75, (0, 0, 600, 600), "Feeder"), feeder)
        path = self.server.job_path(location)
        pages = []
        for _ in range(5):
            status, _, data = self.server.request("GET", path + "/NextDocument")
            if status != 200:
                break
            pages.append(data)
        self.assertEqual((len(pages), status), (3, 404))
        self.assertEqual(len(set(pages)), 3)  # each page its own image
        state, root = self.server.status(feeder)
        self.assertEqual(root.findtext("scan:AdfState", namespaces=NS), "ScannerAdfEmpty")
        status, location, _ = self.server.post_job(
            settings("Grayscale8", "image/png", 75, (0, 0, 600, 600), "Feeder"), feeder)
        self.assertEqual(self.server.request("GET", self.server.job_path(location) +
                                             "/NextDocument")[0], 404)

    def test_bad_and_hostile_requests(self):
        good = settings().decode()
        deep = "<a>" * 1000 + "</a>" * 1000
        bomb = ("<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a 'aaaaaaaaaa'>"
                "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]><scan:ScanSettings "
                "xmlns:scan='%s'><scan:Intent>&b;</scan:Intent></scan:ScanSettings>" % NS["scan"])
        cases = [
            # (name, method, path, body, status)
            ("not XML", "POST", "/eSCL/ScanJobs", "this is not xml", 400),
            ("unclosed", "POST", "/eSCL/ScanJobs", good[:-20], 400),
            ("other document", "POST", "/eSCL/ScanJobs", "<ScannerStatus/>", 400),
            ("entity bomb", "POST", "/eSCL/ScanJobs", bomb, 400),
            ("depth bomb", "POST", "/eSCL/ScanJobs",
             good.replace("<scan:Intent>", deep + "<scan:Intent>"), 400),
            ("huge region", "POST", "/eSCL/ScanJobs",
             settings(region=(0, 0, 999999999, 999999999)).decode(), 409),
            ("region past the edge", "POST", "/eSCL/ScanJobs",
             settings(region=(2000, 0, 600, 300)).decode(), 409),
            ("overflowing number", "POST", "/eSCL/ScanJobs",
             good.replace(">1200<", ">99999999999999999999<"), 400),
            ("negative size", "POST", "/eSCL/ScanJobs", good.replace(">1200<", ">-1200<"), 400),
            ("negative offset", "POST", "/eSCL/ScanJobs", good.replace(">300<", ">-3<", 1), 400),
            ("zero size", "POST", "/eSCL/ScanJobs", good.replace(">1200<", ">0<"), 409),
            ("unknown format", "POST", "/eSCL/ScanJobs",
             good.replace("image/png", "image/x-exe"), 409),
            ("unknown mode", "POST", "/eSCL/ScanJobs", good.replace("RGB24", "CMYK32"), 409),
            ("resolution not offered", "POST", "/eSCL/ScanJobs",
             good.replace(">150<", ">151<"), 409),
            ("feeder on a flatbed", "POST", "/eSCL/ScanJobs", good.replace("Platen", "Feeder"),
             409),
            ("body too large", "POST", "/eSCL/ScanJobs", "<a>" + "x" * 100000 + "</a>", 413),
            ("GET on ScanJobs", "GET", "/eSCL/ScanJobs", None, 405),
            ("POST on ScannerStatus", "POST", "/eSCL/ScannerStatus", "", 405),
            ("PUT on the page", "PUT", "/", "x", 405),
            ("DELETE unknown job", "DELETE", "/eSCL/ScanJobs/nope", None, 404),
            ("HEAD on NextDocument", "HEAD", "/eSCL/ScanJobs/nope/NextDocument", None, 405),
            ("NextDocument of unknown job", "GET", "/eSCL/ScanJobs/nope/NextDocument", None, 404),
            ("path with ..", "GET", "/../../etc/passwd", None, 404),
            ("escaped ..", "GET", "/%2e%2e/%2e%2e/etc/passwd", None, 404),
            ("a device by URI", "GET", "/scanners/sim:film/eSCL/ScannerStatus", None, 404),
            ("a file path as scanner", "GET", "/scanners/%2fdev%2fbus/eSCL/ScannerStatus", None,
             404),
            ("unknown scanner", "GET", "/scanners/film/eSCL/ScannerCapabilities", None, 404),
        ]
        for name, method, path, body, expected in cases:
            with self.subTest(name):
                status, _, text = self.server.request(
                    method, path, body=body.encode() if body is not None else None,
                    headers={"Content-Type": "text/xml"} if body is not None else {})
                self.assertEqual(status, expected, text)
                # No job was left behind.
                self.assertTrue(self.server.wait_idle(seconds=1))

        # Raw requests the HTTP library itself must turn away.
        port = self.server.port
        overlong = b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"a" * 40000 + b"\r\n\r\n"
        self.assertIn(status_of(raw_exchange(port, overlong)), (413, 431))
        long_line = b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"
        self.assertIn(status_of(raw_exchange(port, long_line)), (413, 414, 431))
        chunked = (b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n"
                   + (b"4000\r\n" + b"x" * 0x4000 + b"\r\n") * 2 + b"0\r\n\r\n")
        self.assertEqual(status_of(raw_exchange(port, chunked)), 413)
        # Garbage: answered 400 or the connection closed, nothing else.
        self.assertIn(status_of(raw_exchange(port, b"\x00\x01garbage\r\n\r\n")), (400, None))

        # A slow client holds only its own connection, and is dropped after
        # the client timeout (2 s here) without an answer.
        with Server("--client-timeout", "2", scanners=("flatbed=sim:flatbed",)) as short:
            slow = socket.create_connection(("127.0.0.1", short.port), timeout=15)
            try:
                slow.sendall(b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: localhost\r\n"
                             b"Content-Type: text/xml\r\nContent-Length: 500\r\n\r\n<a>")
                self.assertEqual(short.status()[0], "Idle")
                started = time.monotonic()
                self.assertEqual(slow.recv(1024), b"")
                self.assertLess(time.monotonic() - started, 14)
            finally:
                slow.close()

        # After all of it the scanner scans.
        status, _, data, _ = self.scan(settings(region=(0, 0, 300, 300)))
        self.assertEqual(status, 200)


def children(server):
    """(pid, state letter) of the server's child processes, zombies included."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == server.process.pid:
                out.append((int(entry), fields[0]))
    return out


class WorkerTest(unittest.TestCase):
    REGION = (150, 300, 900, 600)
    FEEDER = "/scanners/feeder/eSCL"

    def feeder_pages(self, server):
        """Every page of one feeder job, each fetched on a connection of its own."""
        status, location, _ = server.post_job(
            settings("Grayscale8", "image/png", 75, (0, 0, 600, 600), "Feeder"), self.FEEDER)
        self.assertEqual(status, 201)
        pages = []
        for _ in range(5):
            status, _, data = server.request("GET", server.job_path(location) + "/NextDocument")
            if status != 200:
                break
            pages.append(data)
        self.assertEqual(status, 404)
        return pages

    def kill_workers(self, server):
        killed = worker_pids(server)
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        # Reaped without waiting for a request (bounded): gone, not a zombie.
        for _ in range(200):
            if not [p for p, _ in children(server) if p in killed]:
                break
            time.sleep(0.05)
        self.assertEqual([c for c in children(server) if c[0] in killed], [])

    def test_workers_killed_again_and_again_stay_replaced(self):
        with Server(scanners=("flatbed=sim:flatbed", "feeder=sim:feeder,pages=3")) as server:
            flat = tool_scan("sim:flatbed", "color", 100, self.REGION)
            reference = self.feeder_pages(server)
            self.assertEqual(len(reference), 3)
            for round in range(3):
                with self.subTest(round=round):
                    self.kill_workers(server)
                    # Short connections: each request's thread ends with it.
                    self.assertEqual(server.status()[0], "Idle")
                    self.assertEqual(server.status(self.FEEDER)[0], "Idle")
                    self.assertEqual(self.feeder_pages(server), reference)
                    status, location, _ = server.post_job(
                        settings("RGB24", "image/png", 100, self.REGION))
                    status, _, data = server.request(
                        "GET", server.job_path(location) + "/NextDocument")
                    self.assertEqual((status, data == flat), (200, True))

                    # A keep-alive connection starts the replacement and
                    # closes while another connection receives a page.
                    self.kill_workers(server)
                    keep = server.connection()
                    keep.request("GET", "/eSCL/ScannerStatus")
                    keep.getresponse().read()
                    status, location, _ = server.post_job(
                        settings("RGB24", "image/png", 600, A4_600))
                    c = server.connection()
                    try:
                        c.request("GET", server.job_path(location) + "/NextDocument")
                        r = c.getresponse()
                        self.assertEqual(r.read(8), b"\x89PNG\r\n\x1a\n")
                        keep.close()
                        self.assertTrue(r.read().endswith(b"IEND\xaeB`\x82"))
                    finally:
                        c.close()
                    self.assertTrue(server.wait_idle())

    def test_a_stopped_worker_is_replaced_and_blocks_no_status_query(self):
        with Server("--worker-timeout", "1", scanners=("flatbed=sim:flatbed",)) as server:
            status, location, _ = server.post_job(settings("RGB24", "image/png", 600, A4_600))
            c = server.connection()
            try:
                c.request("GET", server.job_path(location) + "/NextDocument")
                r = c.getresponse()
                self.assertEqual(r.read(8), b"\x89PNG\r\n\x1a\n")
                stopped = worker_pids(server)[0]
                os.kill(stopped, signal.SIGSTOP)
                with self.assertRaises(http.client.IncompleteRead):
                    r.read()
            finally:
                c.close()
                try:
                    os.kill(stopped, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            # Answered by the replacement, far inside the old 60 s wait.
            status, _, _ = server.request("GET", "/eSCL/ScannerStatus", timeout=10)
            self.assertEqual(status, 200)
            self.assertTrue(server.wait_idle())
            self.assertNotIn(stopped, worker_pids(server))
            status, location, _ = server.post_job(settings("RGB24", "image/png", 100,
                                                           self.REGION))
            status, _, data = server.request("GET", server.job_path(location) + "/NextDocument")
            self.assertEqual(data, tool_scan("sim:flatbed", "color", 100, self.REGION))

    def test_a_worker_killed_mid_document_leaves_a_socket_scanner_to_the_next_job(self):
        # A socket scanner outlives its worker, as a real one outlives its
        # host: the replacement's open finds it where the dead worker left it.
        # Reads of nothing fail at once (--count-waits); their trace lines
        # say what the hardware would have waited.
        job = settings("Grayscale8", "image/png", 75, (0, 0, 472, 354))
        config = "flatbed,blocklines=8"

        def document(server):
            status, location, _ = server.post_job(job)
            self.assertEqual(status, 201)
            return server.request("GET", server.job_path(location) + "/NextDocument")

        with tempfile.TemporaryDirectory() as d:
            with SimScanner(config, d, count_waits=True) as sim, Server(
                    scanners=("flatbed=" + sim.address,)) as server:
                start = len(sim.transfers())  # the worker's open at the server's start
                status, _, clean = document(server)
                self.assertEqual(status, 200)
                transfers = sim.transfers()[start:]
            headers = [i for i, t in enumerate(transfers) if t.startswith("R 6 -> 02 ")]
            resolution = transfers.index("W 1B 52")
            cases = [
                # (where the worker died, transfers served, waits of the next open)
                ("in a block's data", headers[2] + 1, []),
                ("between a block and its reply", headers[2] + 2, []),
                # The reset lands in the resolution's words: the one read of
                # nothing, where the scanner owes no answer (the socket's
                # default timeout).
                ("in a parameter block", resolution + 2, [10000]),
            ]
            for where, served, waits in cases:
                with self.subTest(where=where), SimScanner(
                        config, d, hold=start + served, count_waits=True) as sim, Server(
                            scanners=("flatbed=" + sim.address,)) as server:
                    status, location, _ = server.post_job(job)
                    self.assertEqual(status, 201)
                    cut = server.connection()
                    try:
                        cut.request("GET", server.job_path(location) + "/NextDocument")
                        self.assertTrue(sim.wait_for_hold())
                        for pid in worker_pids(server):
                            os.kill(pid, signal.SIGKILL)
                        try:
                            r = cut.getresponse()
                            self.assertNotEqual((r.status, r.read()), (200, clean))
                        except (http.client.HTTPException, OSError):
                            pass  # cut off mid-document
                    finally:
                        cut.close()
                    self.assertTrue(server.wait_idle())
                    status, _, data = document(server)
                    self.assertEqual((status, data == clean), (200, True))
                    self.assertEqual(len(sim.clients()), 2, "one replacement, one open")
                    self.assertEqual(sim.waits(1), waits)


    def test_a_worker_stopped_while_idle_blocks_no_status_query(self):
        # While the stopped worker owes its answer, status queries, several
        # at once, are answered after --status-timeout: Stopped, with the
        # feeder as it last was; the other scanner answers as ever. Resumed
        # inside --worker-timeout the worker is kept, past it replaced; the
        # next job is whole either way.
        with Server() as server:
            reference = self.feeder_pages(server)
        self.assertEqual(len(reference), 3)
        for worker_timeout, queries, resumed in (("60", 4, True), ("1", 1, False)):
            with self.subTest(worker_timeout=worker_timeout), Server(
                    "--status-timeout", "0.2", "--worker-timeout", worker_timeout) as server:
                state, root = server.status(self.FEEDER)
                feeder = root.findtext("scan:AdfState", namespaces=NS)
                self.assertEqual((state, feeder), ("Idle", "ScannerAdfLoaded"))
                stopped = worker_pids(server, "sim:feeder,pages=3")[0]
                answers = []

                def ask():
                    # Far inside --worker-timeout, which the old wait took.
                    status, _, body = server.request(
                        "GET", self.FEEDER + "/ScannerStatus", timeout=10)
                    root = ET.fromstring(body)
                    answers.append((status, root.findtext("pwg:State", namespaces=NS),
                                    root.findtext("scan:AdfState", namespaces=NS)))

                os.kill(stopped, signal.SIGSTOP)
                try:
                    threads = [threading.Thread(target=ask) for _ in range(queries)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(30)
                    self.assertEqual(answers, [(200, "Stopped", feeder)] * queries)
                    self.assertEqual(server.status()[0], "Idle")
                    if resumed:
                        os.kill(stopped, signal.SIGCONT)
                    self.assertTrue(server.wait_idle(self.FEEDER))
                    self.assertEqual(stopped in worker_pids(server, "sim:feeder,pages=3"), resumed)
                finally:
                    try:
                        os.kill(stopped, signal.SIGCONT)
                    except ProcessLookupError:
                        pass
                self.assertEqual(self.feeder_pages(server), reference)


def png_size(data):
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


class GuardTest(unittest.TestCase):
    """Requests a rebound name or another site's page could send."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--host-name", "Scanner.Example.", scanners=(
            "flatbed=sim:flatbed", "feeder=sim:feeder,pages=0"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def jobs(self, scanner="/eSCL"):
        _, root = self.server.status(scanner)
        return [j.findtext("pwg:JobState", namespaces=NS)
                for j in root.iterfind(".//scan:JobInfo", NS)]

    def test_hosts_the_server_does_not_answer_to(self):
        port = self.server.port
        cases = [
            # (Host, status)
            ("127.0.0.1:%d" % port, 200),
            ("localhost:%d" % port, 200),
            ("LOCALHOST", 200),
            ("scanner.example:%d" % port, 200),  # --host-name, any case, no final dot
            ("evil.example:%d" % port, 421),     # a rebound name
            ("127.0.0.2:%d" % port, 421),        # not the address this came in on
            ("[::1]:%d" % port, 421),
            ("localhost:%d" % (port + 1), 421),
            ("localhost:", 421),
            ("localhost.evil.example", 421),
            ("127.1", 421),
            ("", 421),
        ]
        for host, expected in cases:
            with self.subTest(host=host):
                r = raw_exchange(port, b"GET /eSCL/ScannerCapabilities HTTP/1.1\r\nHost: " +
                                 host.encode() + b"\r\nConnection: close\r\n\r\n")
                self.assertEqual(status_of(r), expected)
                if expected == 421:
                    self.assertNotIn(b"evil", r)  # never echoed
        # The URLs the server writes name the host the request came in under.
        status, headers, body = self.server.request(
            "GET", "/eSCL/ScannerCapabilities", headers={"Host": "scanner.example:%d" % port})
        root = ET.fromstring(body)
        self.assertEqual(root.findtext("scan:AdminURI", namespaces=NS),
                         "http://scanner.example:%d/" % port)
        self.server.errors.seek(0)
        self.assertIn(b'Host "evil.example:%d"' % port, self.server.errors.read())

    def test_framing_errors(self):
        port = self.server.port
        cases = [
            (b"GET /eSCL/ScannerStatus HTTP/1.1\r\n\r\n", 400),  # HTTP/1.1 without Host
            (b"GET /eSCL/ScannerStatus HTTP/1.0\r\n\r\n", 200),
            (b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
             b"Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501),
            (b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
             b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
        ]
        for data, expected in cases:
            with self.subTest(data=data[:60]):
                self.assertEqual(status_of(raw_exchange(self.server.port, data)), expected)
        self.assertNotIn("Pending", self.jobs())

    def test_cross_site_requests_change_nothing(self):
        good = settings(region=(0, 0, 300, 300))
        port = self.server.port
        cases = [
            # (name, headers)
            ("text/plain", {"Content-Type": "text/plain"}),
            ("form", {"Content-Type": "application/x-www-form-urlencoded"}),
            ("multipart", {"Content-Type": "multipart/form-data; boundary=x"}),
            ("no type", {}),
            ("other origin", {"Content-Type": "text/xml", "Origin": "http://evil.example"}),
            ("other port", {"Content-Type": "text/xml",
                            "Origin": "http://127.0.0.1:%d" % (port + 1)}),
            ("opaque origin", {"Content-Type": "text/xml", "Origin": "null"}),
            ("cross-site fetch", {"Content-Type": "text/xml", "Sec-Fetch-Site": "cross-site"}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, _, _ = self.server.request("POST", "/eSCL/ScanJobs", body=good,
                                                   headers=headers)
                self.assertEqual(status, 403)
                self.assertNotIn("Pending", self.jobs())
        # The server's own page passes, and so does a client that names no Origin.
        for headers in ({"Content-Type": "text/xml; charset=utf-8",
                         "Origin": "http://127.0.0.1:%d" % port,
                         "Sec-Fetch-Site": "same-origin"},
                        {"Content-Type": "application/xml"}):
            status, headers, _ = self.server.request("POST", "/eSCL/ScanJobs", body=good,
                                                     headers=headers)
            self.assertEqual(status, 201)
            job = self.server.job_path(headers["Location"])
            # A pending job holds the scanner: the state says so.
            self.assertEqual(self.server.status()[0], "Processing")
            self.assertEqual(self.server.request("DELETE", job,
                                                 headers={"Origin": "http://evil.example"})[0],
                             403)
            self.assertEqual(self.jobs()[-1], "Pending")
            self.assertEqual(self.server.request(
                "DELETE", job, headers={"Origin": "http://localhost:%d" % port})[0], 200)
            self.assertEqual(self.jobs()[-1], "Canceled")
        self.assertEqual(self.server.status()[0], "Idle")

    def test_a_job_on_an_empty_feeder_does_not_succeed(self):
        feeder = "/scanners/feeder/eSCL"
        status, location, _ = self.server.post_job(
            settings("Grayscale8", "image/png", 75, (0, 0, 600, 600), "Feeder"), feeder)
        self.assertEqual(status, 201)
        path = self.server.job_path(location)
        self.assertEqual(self.server.request("GET", path + "/NextDocument")[0], 404)
        _, root = self.server.status(feeder)
        job = root.findall(".//scan:JobInfo", NS)[-1]
        self.assertEqual((job.findtext("pwg:JobState", namespaces=NS),
                          job.findtext(".//pwg:JobStateReason", namespaces=NS),
                          job.findtext("pwg:ImagesCompleted", namespaces=NS)),
                         ("Aborted", "AbortedBySystem", "0"))


class AreaTest(unittest.TestCase):
    def scan_both(self, server, dpi, region):
        """The eSCL job's image and the tool's for the same region (1/300 in),
        checked equal; None when both refuse it."""
        status, location, text = server.post_job(
            settings("Grayscale8", "image/png", dpi, region))
        try:
            tool = tool_scan("sim:flatbed", "gray", dpi, region)
        except subprocess.CalledProcessError:
            # Past the last whole group: both refuse it.
            self.assertEqual(status, 409, text)
            return None
        self.assertEqual(status, 201, text)
        path = server.job_path(location)
        info = server.xml(path + "/ScanImageInfo")
        status, _, data = server.request("GET", path + "/NextDocument")
        self.assertEqual(status, 200)
        self.assertEqual(png_size(data), png_size(tool))
        self.assertEqual(data, tool)
        self.assertEqual(int(info.findtext("scan:ActualWidth", namespaces=NS)),
                         png_size(data)[0])
        return data

    def test_the_area_equals_the_tools(self):
        # Regions at and near the right edge, where the delivered width is
        # cut to whole groups of 8 pixels, and offsets that are not whole
        # hundredths of an inch.
        regions = [(0, 0, 2550, 150), (2400, 30, 150, 90), (1001, 301, 1549, 100),
                   (2530, 0, 20, 60), (7, 5, 2543, 61)]
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            for dpi in (75, 100, 150, 300, 600):
                for region in regions:
                    with self.subTest(dpi=dpi, region=region):
                        self.scan_both(server, dpi, region)
            # The whole bed at 75 dpi: 637.5 pixels, cut to whole groups of 8.
            status, location, _ = server.post_job(
                settings("Grayscale8", "image/png", 75, (0, 0, 2550, 300)))
            data = server.request("GET", server.job_path(location) + "/NextDocument")[2]
            self.assertEqual(png_size(data), (632, 75))

    def test_lengths_that_are_not_whole_hundredths_keep_their_pixels(self):
        # Through whole hundredths of an inch these came a pixel short or
        # over: 99 x 99, 2432 x 201 (the left edge at 105 pixels), 600 x 600
        # and 74 x 38.
        cases = [(300, (100, 100, 100, 100), (100, 100)),
                 (300, (104, 100, 2446, 200), (2440, 200)),
                 (600, (61, 151, 301, 299), (602, 598)),
                 (75, (10, 20, 298, 154), (75, 39))]  # 74.5 x 38.5: halves go up
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            for dpi, region, size in cases:
                with self.subTest(dpi=dpi, region=region):
                    data = self.scan_both(server, dpi, region)
                    self.assertIsNotNone(data)
                    self.assertEqual(png_size(data), size)


def dripper(port, source):
    """A connection from `source` that has sent the first line of a request."""
    s = socket.socket()
    s.settimeout(5)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /eSCL/ScannerStatus HTTP/1.1\r\n")
    return s


def cut(s):
    """True when the server has closed the connection (no waiting)."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.settimeout(5)


class SlowClientTest(unittest.TestCase):
    def drip(self, connections, stop, rounds=600):
        """A header line on every connection each 50 ms, until `stop` (bounded)."""
        for _ in range(rounds):
            if stop.wait(0.05):
                return
            for s in connections:
                try:
                    s.send(b"X-Drip: 1\r\n")
                except OSError:
                    pass

    def test_dripping_clients_from_many_addresses_lock_nobody_out(self):
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            drippers = []
            try:
                for i in range(72):
                    try:
                        drippers.append(dripper(server.port, "127.0.0.%d" % (2 + i % 8)))
                    except OSError:
                        pass
                stop = threading.Event()
                t = threading.Thread(target=self.drip, args=(drippers, stop))
                t.start()
                try:
                    # Answered while they hold on (a bounded wait each).
                    for _ in range(5):
                        status, _, _ = server.request("GET", "/eSCL/ScannerStatus", timeout=10)
                        self.assertEqual(status, 200)
                finally:
                    stop.set()
                    t.join()
                # Newcomers were taken and the oldest drippers cut for them.
                self.assertEqual(len(drippers), 72)
                self.assertGreaterEqual(sum(cut(s) for s in drippers[:9]), 9)
            finally:
                for s in drippers:
                    s.close()

    def test_a_request_has_a_deadline_bytes_do_not_reset(self):
        with Server("--request-timeout", "1", "--max-per-source", "4",
                    scanners=("flatbed=sim:flatbed",)) as server:
            one = [dripper(server.port, "127.0.0.2")]
            try:
                stop = threading.Event()
                t = threading.Thread(target=self.drip, args=(one, stop, 200))
                t.start()
                try:
                    for _ in range(200):  # up to 10 s for a 1 s deadline
                        if cut(one[0]):
                            break
                        time.sleep(0.05)
                    self.assertTrue(cut(one[0]))
                finally:
                    stop.set()
                    t.join()
            finally:
                one[0].close()
            # One source past its cap: its oldest connections are cut.
            many = [dripper(server.port, "127.0.0.3") for _ in range(10)]
            try:
                self.assertEqual(server.status()[0], "Idle")
                for _ in range(100):
                    if sum(not cut(s) for s in many) <= 4:
                        break
                    time.sleep(0.05)
                self.assertEqual([cut(s) for s in many], [True] * 6 + [False] * 4)
            finally:
                for s in many:
                    s.close()


class TlsTest(unittest.TestCase):
    def curl(self, server, path, cacert, *args):
        r = subprocess.run(["curl", "-sS", "--cacert", cacert, "--max-time", "60", "-o", "-",
                            "-w", "\n%{http_code}"] + list(args) +
                           ["https://127.0.0.1:%d%s" % (server.tls_port, path)],
                           capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body

    def test_escl_over_tls_with_its_own_certificate(self):
        region = (150, 300, 900, 600)
        with tempfile.TemporaryDirectory() as state:
            cert = os.path.join(state, "tls-cert.pem")
            with Server("--tls", "--tls-port", "0", "--state-dir", state,
                        scanners=("flatbed=sim:flatbed",)) as server:
                self.assertEqual(os.stat(os.path.join(state, "tls-key.pem")).st_mode & 0o777,
                                 0o600)
                code, body = self.curl(server, "/eSCL/ScannerCapabilities", cert)
                self.assertEqual(code, 200)
                self.assertEqual(ET.fromstring(body).findtext("scan:AdminURI", namespaces=NS),
                                 "https://127.0.0.1:%d/" % server.tls_port)
                code, body = self.curl(server, "/eSCL/ScanJobs", cert, "-X", "POST", "-H",
                                       "Content-Type: text/xml", "--data-binary",
                                       settings("RGB24", "image/png", 100, region), "-D", "-")
                location = [line.split(b" ", 1)[1].strip() for line in body.splitlines()
                            if line.lower().startswith(b"location:")][0].decode()
                self.assertTrue(location.startswith("https://127.0.0.1:%d/" % server.tls_port))
                code, data = self.curl(server, server.job_path(
                    location.replace("https://", "http://")) + "/NextDocument", cert)
                self.assertEqual((code, data == tool_scan("sim:flatbed", "color", 100, region)),
                                 (200, True))
                # Plain HTTP is still offered, and the checks hold on both.
                self.assertEqual(server.status()[0], "Idle")
                code, _ = self.curl(server, "/eSCL/ScannerStatus", cert, "-H", "Host: evil.example")
                self.assertEqual(code, 421)
            with open(cert, "rb") as f:
                first = f.read()
            # A later start keeps the certificate; --tls-only offers nothing else.
            with Server("--tls-only", "--tls-port", "0", "--state-dir", state,
                        scanners=("flatbed=sim:flatbed",)) as server:
                self.assertIsNone(server.port)
                self.assertEqual(self.curl(server, "/eSCL/ScannerStatus", cert)[0], 200)
            with open(cert, "rb") as f:
                self.assertEqual(f.read(), first)

    def test_a_certificate_given(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert], check=True, capture_output=True)
            with Server("--tls-cert", cert, "--tls-key", key, "--tls-port", "0",
                        "--state-dir", os.path.join(d, "unused"),
                        scanners=("flatbed=sim:flatbed",)) as server:
                self.assertEqual(self.curl(server, "/eSCL/ScannerStatus", cert)[0], 200)
            self.assertFalse(os.path.exists(os.path.join(d, "unused")))


class PolicyTest(unittest.TestCase):
    def test_clients_outside_the_allow_list_are_refused(self):
        with Server("--allow", "10.0.0.0/8", scanners=("flatbed=sim:flatbed",)) as server:
            status, _, _ = server.request("GET", "/eSCL/ScannerCapabilities")
            self.assertEqual(status, 403)

    def test_small_effort_gives_the_tools_small_files(self):
        region = (150, 300, 900, 600)
        with Server("--effort", "small", scanners=("flatbed=sim:flatbed",)) as server:
            for mode in ("Grayscale8", "RGB24"):
                with self.subTest(mode=mode):
                    status, location, text = server.post_job(settings(mode, "image/png", 100,
                                                                      region))
                    self.assertEqual(status, 201, text)
                    status, _, data = server.request(
                        "GET", server.job_path(location) + "/NextDocument")
                    self.assertEqual(status, 200)
                    self.assertEqual(data, tool_scan("sim:flatbed", MODES[mode], 100, region,
                                                     extra=("--effort", "small")))
                    self.assertNotEqual(data, tool_scan("sim:flatbed", MODES[mode], 100, region))
        r = subprocess.run([os.environ["PMSCAN_SERVER"], "--port", "0", "--effort", "tiny"],
                           capture_output=True, text=True, timeout=20)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("--effort", r.stderr)

    def test_configuration_errors(self):
        for args in (["--scanner", "bad id=sim:flatbed"], ["--scanner", "x=nosuch:thing"],
                     ["--listen", "example.org"], ["--allow", "10.0.0.0/99"]):
            with self.subTest(args=args):
                r = subprocess.run([os.environ["PMSCAN_SERVER"], "--port", "0"] + args,
                                   capture_output=True, text=True, timeout=20)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("pmscan-server:", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
