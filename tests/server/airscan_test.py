"""pmscan-server through SANE's eSCL backend (sane-airscan) and scanimage,
from the project's own SANE tree: every mode, resolution and document
format airscan can take from the server, on a crop, compared pixel for pixel
with the pmscan tool's scan of the same area (exactly for PNG, within JPEG's
error for JPEG); a three-page feeder PDF; a cancel."""

import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_support import NS, Server, tool_scan  # noqa: E402

TREE = os.environ.get("PMSCAN_SANE_TREE", "")
# scanimage's modes through airscan, and the tool's of the same pixel type.
# (airscan offers no line-art or 16-bit choice, so those stay with the
# plain HTTP suite.)
SANE_MODES = {"Color": "color", "Gray": "gray"}


def read_pnm(data):
    """(width, height, channels, samples) of a binary PGM/PPM."""
    tokens, i = [], 0
    while len(tokens) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            i = data.index(b"\n", i) + 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        tokens.append(data[i:j])
        i = j
    i += 1  # the single whitespace after the maximum value
    channels = {b"P5": 1, b"P6": 3}[tokens[0]]
    return int(tokens[1]), int(tokens[2]), channels, data[i:]


def pnm_complete(data):
    """True when a binary PNM holds all the samples its header promises."""
    try:
        width, height, channels, samples = read_pnm(data)
    except (IndexError, KeyError, ValueError):
        return False
    return len(samples) == width * height * channels


# Now and then, under load, scanimage never returns from sane-airscan's
# sane_close after a whole scan or a cancel: its main thread waits on a
# condition its event thread (idle in poll() without a timeout) never
# signals. The server has answered everything by then (its log shows the
# job's DELETE answered), so a run that hangs there is killed after this
# long and judged by what it delivered.
CLOSE_HANG_SECONDS = 45


def luma(samples):
    """Y of RGB samples (BT.601), rounded."""
    return [(299 * samples[i] + 587 * samples[i + 1] + 114 * samples[i + 2] + 500) // 1000
            for i in range(0, len(samples), 3)]


def channel_means(samples, channels):
    n = len(samples) // channels
    return [sum(samples[c::channels]) / n for c in range(channels)]


def psnr(a, b):
    squared = sum((x - y) * (x - y) for x, y in zip(a, b))
    if squared == 0:
        return math.inf
    return 10 * math.log10(255 * 255 * len(a) / squared)


class Airscan:
    """A SANE configuration directory naming one server by hand."""

    def __init__(self, directory, port, name, scheme="http"):
        self.name = name
        with open(os.path.join(directory, "dll.conf"), "w") as f:
            f.write("airscan\n")
        with open(os.path.join(directory, "airscan.conf"), "w") as f:
            f.write('[devices]\n"%s" = %s://127.0.0.1:%d/eSCL, eSCL\n'
                    "[options]\ndiscovery = disable\n" % (name, scheme, port))
        self.env = dict(os.environ, SANE_CONFIG_DIR=directory,
                        LD_LIBRARY_PATH=os.path.join(TREE, "lib", "sane") + ":" +
                        os.path.join(TREE, "lib"))
        self.device = "airscan:e0:" + name

    def command(self, *args):
        return [os.path.join(TREE, "bin", "scanimage"), "-d", self.device] + list(args)

    def scan(self, *args, timeout=CLOSE_HANG_SECONDS):
        try:
            r = subprocess.run(self.command(*args), env=self.env, capture_output=True,
                               timeout=timeout, cwd=tempfile.gettempdir())
        except subprocess.TimeoutExpired as e:
            # The image is whole; only airscan's close did not return.
            if e.stdout and pnm_complete(e.stdout):
                return e.stdout
            raise
        if r.returncode != 0:
            raise AssertionError("scanimage %s: %s" % (" ".join(args), r.stderr.decode()))
        return r.stdout


def mm(v):
    return "%.4f" % (v / 300 * 25.4)


@unittest.skipUnless(TREE and os.path.exists(os.path.join(TREE, "bin", "scanimage")),
                     "no SANE tree (scripts/sane-tree makes one)")
class AirscanTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.directory.cleanup()

    def test_every_mode_resolution_and_format_on_a_crop(self):
        region = (150, 300, 450, 300)  # 1.5 x 1 in at 0.5, 1 in
        for fmt in ("image/png", "image/jpeg"):
            with Server("--formats", fmt, scanners=("flatbed=sim:flatbed",)) as server:
                sane = Airscan(self.directory.name, server.port, "pmscan flatbed")
                caps = server.xml("/eSCL/ScannerCapabilities")
                resolutions = sorted({int(e.text) for e in caps.iterfind(".//scan:XResolution", NS)})
                self.assertGreater(len(resolutions), 3)
                for mode, tool_mode in SANE_MODES.items():
                    for dpi in resolutions:
                        with self.subTest(format=fmt, mode=mode, dpi=dpi):
                            got = sane.scan("--mode", mode, "--resolution", str(dpi),
                                            "-l", mm(region[0]), "-t", mm(region[1]),
                                            "-x", mm(region[2]), "-y", mm(region[3]),
                                            "--format", "pnm")
                            want = tool_scan("sim:flatbed", tool_mode, dpi, region, "pnm")
                            gw, gh, gc, gs = read_pnm(got)
                            ww, wh, wc, ws = read_pnm(want)
                            self.assertEqual((gw, gh, gc), (ww, wh, wc))
                            if fmt == "image/png":
                                self.assertEqual(gs, ws)
                            else:
                                # JPEG's tolerance: the picture (luma) within
                                # 30 dB, the colours without a cast. Colour
                                # JPEG halves the chroma resolution, so
                                # coloured edges are not compared sample
                                # by sample.
                                if gc == 3:
                                    self.assertGreater(psnr(luma(gs), luma(ws)), 30)
                                else:
                                    self.assertGreater(psnr(gs, ws), 30)
                                for g, w in zip(channel_means(gs, gc), channel_means(ws, wc)):
                                    self.assertAlmostEqual(g, w, delta=2)
                self.assertTrue(server.wait_idle())

    def test_three_feeder_pages_into_one_pdf(self):
        with Server(scanners=("feeder=sim:feeder,pages=3",)) as server:
            sane = Airscan(self.directory.name, server.port, "pmscan feeder")
            pattern = os.path.join(self.directory.name, "pages%d.pdf")
            try:
                stderr = subprocess.run(sane.command("--source", "ADF", "--mode", "Gray",
                                                     "--resolution", "75", "--format", "pdf",
                                                     "--batch=" + pattern),
                                        env=sane.env, capture_output=True, text=True,
                                        timeout=CLOSE_HANG_SECONDS).stderr
            except subprocess.TimeoutExpired as e:
                stderr = e.stderr.decode() if isinstance(e.stderr, bytes) else (e.stderr or "")
            self.assertIn("3 pages scanned", stderr)
            pdf = pattern % 1
            # scanimage writes the PDF, and its batch PDF lacks a valid
            # startxref: qpdf reads it with a warning (status 3).
            pages = subprocess.run(["qpdf", "--show-npages", pdf], capture_output=True,
                                   text=True)
            self.assertIn(pages.returncode, (0, 3))
            self.assertEqual(int(pages.stdout), 3)
            _, root = server.status()
            self.assertEqual(root.findtext("scan:AdfState", namespaces=NS), "ScannerAdfEmpty")
            self.assertTrue(server.wait_idle())

    def test_over_tls(self):
        with Server("--tls-only", "--tls-port", "0", "--state-dir", self.directory.name,
                    scanners=("flatbed=sim:flatbed",)) as server:
            sane = Airscan(self.directory.name, server.tls_port, "pmscan flatbed", "https")
            got = sane.scan("--mode", "Gray", "--resolution", "75", "-x", "25.4", "-y", "25.4",
                            "--format", "pnm")
            self.assertEqual(read_pnm(got)[:3], (75, 75, 1))

    def test_cancel_leaves_the_scanner_ready(self):
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            sane = Airscan(self.directory.name, server.port, "pmscan flatbed")
            out = os.path.join(self.directory.name, "big.pnm")
            scan = subprocess.Popen(sane.command("--mode", "Color", "--resolution", "1200",
                                                 "-o", out),
                                    env=sane.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            try:
                # Until scanimage's job is sending its document.
                def streaming():
                    _, root = server.status()
                    return any(j.findtext("pwg:JobState", namespaces=NS) == "Processing"
                               for j in root.iterfind(".//scan:JobInfo", NS))
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not streaming():
                    time.sleep(0.02)
                self.assertTrue(streaming())
                scan.send_signal(signal.SIGINT)
                try:
                    scan.wait(timeout=CLOSE_HANG_SECONDS)
                except subprocess.TimeoutExpired:
                    pass  # airscan's close; the server is judged below
            finally:
                if scan.poll() is None:
                    scan.kill()
                    scan.wait()
                scan.stderr.close()
            self.assertNotEqual(scan.returncode, 0)
            self.assertTrue(server.wait_idle())
            _, root = server.status()
            states = [j.findtext("pwg:JobState", namespaces=NS)
                      for j in root.iterfind(".//scan:JobInfo", NS)]
            self.assertIn(states[-1], ("Canceled", "Aborted"))
            # And the next scan goes through.
            got = sane.scan("--mode", "Gray", "--resolution", "75", "-x", "25.4", "-y", "25.4",
                            "--format", "pnm")
            self.assertEqual(read_pnm(got)[:3], (75, 75, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
