"""The web page under a user's hands, in headless Chromium: every click, drag,
tap and key press is a real input event sent through DevTools
(Input.dispatchMouseEvent, Input.dispatchTouchEvent, Input.dispatchKeyEvent);
the test only reads the page. At 1280 x 900, 390 x 844 and 360 x 740:
preview, crop by mouse, touch and keys, a feeder batch into the tray,
reorder, turn, delete, rescan, save as PDF and ZIP, and both files checked
against the eSCL documents of the same region. Screenshots of each step stay
in the build directory (PMSCAN_ARTEFACTS)."""

import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from server_support import Server, settings  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402

ARTEFACTS = os.environ.get("PMSCAN_ARTEFACTS", tempfile.gettempdir())
SIZES = ((1280, 900), (390, 844), (360, 740))
MM = 25.4 / 300  # one eSCL unit (1/300 in) in mm
KEYS = {"ArrowLeft": 37, "ArrowUp": 38, "ArrowRight": 39, "ArrowDown": 40, "Escape": 27,
        "Enter": 13, "Tab": 9}
SHIFT = 8


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    flags = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
             "--window-size=1280,900", "--no-first-run", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-default-apps", "--no-pings",
             "--disable-domain-reliability", "--disable-client-side-phishing-detection",
             "--user-data-dir=" + os.path.join(profile, "profile"),
             # Nothing but the server on loopback resolves.
             "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    for flag in flags:
        options.add_argument(flag)
    options.add_experimental_option("prefs", {
        "download.default_directory": os.path.join(profile, "downloads"),
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    return webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)


class User:
    """A user at one viewport: input only through DevTools' Input domain;
    the page is read, never written."""

    def __init__(self, driver, size, profile):
        self.driver = driver
        self.width, self.height = size
        self.downloads = os.path.join(profile, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        self.cdp("Emulation.setDeviceMetricsOverride", width=self.width, height=self.height,
                 deviceScaleFactor=1, mobile=self.width < 600)
        self.cdp("Browser.setDownloadBehavior", behavior="allow", downloadPath=self.downloads)
        self.touch = False

    def cdp(self, command, **params):
        return self.driver.execute_cdp_cmd(command, params)

    def read(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, script, seconds=60, what=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = self.read("return " + script)
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s" % (what or script))

    def open(self, url):
        self.driver.get(url)
        self.wait("document.body.dataset.ready === '1'", what="the page to load")

    def rect(self, selector):
        """The element's box in the viewport, scrolled into view first (as a
        user scrolls to what they want to reach)."""
        return self.read("const e = document.querySelector(arguments[0]);"
                         "e.scrollIntoView({block: 'nearest', inline: 'nearest'});"
                         "const r = e.getBoundingClientRect();"
                         "return {left: r.left, top: r.top, width: r.width, height: r.height,"
                         " right: r.right, bottom: r.bottom};", selector)

    def mouse(self, kind, x, y, buttons=0, button="none"):
        self.cdp("Input.dispatchMouseEvent", type=kind, x=x, y=y, button=button,
                 buttons=buttons, clickCount=1 if button != "none" else 0)

    def click(self, selector):
        r = self.rect(selector)
        x, y = r["left"] + r["width"] / 2, r["top"] + r["height"] / 2
        if self.touch:
            self.cdp("Input.dispatchTouchEvent", type="touchStart", touchPoints=[{"x": x, "y": y}])
            self.cdp("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])
            return
        self.mouse("mouseMoved", x, y)
        self.mouse("mousePressed", x, y, 1, "left")
        self.mouse("mouseReleased", x, y, 0, "left")

    def drag(self, start, end, steps=10):
        (x0, y0), (x1, y1) = start, end
        points = [(x0 + (x1 - x0) * k / steps, y0 + (y1 - y0) * k / steps)
                  for k in range(steps + 1)]
        if self.touch:
            self.cdp("Input.dispatchTouchEvent", type="touchStart",
                     touchPoints=[{"x": x0, "y": y0}])
            for x, y in points[1:]:
                self.cdp("Input.dispatchTouchEvent", type="touchMove",
                         touchPoints=[{"x": x, "y": y}])
            self.cdp("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])
            return
        self.mouse("mouseMoved", x0, y0)
        self.mouse("mousePressed", x0, y0, 1, "left")
        for x, y in points[1:]:
            self.mouse("mouseMoved", x, y, 1, "left")
        self.mouse("mouseReleased", x1, y1, 0, "left")

    def key(self, key, modifiers=0):
        code = KEYS[key]
        for kind in ("rawKeyDown", "keyUp"):
            self.cdp("Input.dispatchKeyEvent", type=kind, key=key, code=key,
                     windowsVirtualKeyCode=code, nativeVirtualKeyCode=code,
                     modifiers=modifiers)
        if key == "Enter":
            self.cdp("Input.dispatchKeyEvent", type="char", text="\r", modifiers=modifiers)

    def use_touch(self, on):
        self.cdp("Emulation.setTouchEmulationEnabled", enabled=on, maxTouchPoints=1)
        self.touch = on

    def choose(self, select, value):
        """Picks an option as a keyboard user does: focus the menu with a
        click, close its list, then arrow keys until the value shows."""
        self.click(select)
        self.key("Escape")
        for _ in range(40):
            now = self.read("return document.querySelector(arguments[0]).value", select)
            if now == value:
                return
            values = self.read("return [...document.querySelector(arguments[0]).options]"
                               ".map(o => o.value)", select)
            self.key("ArrowDown" if values.index(value) > values.index(now) else "ArrowUp")
        raise AssertionError("%s never showed %s" % (select, value))

    def value(self, selector):
        return self.read("return document.querySelector(arguments[0]).value", selector)

    def shown(self, selector):
        """Takes room on the page: [hidden] that a stylesheet overrides fails."""
        return self.read("const e = document.querySelector(arguments[0]);"
                         "return !!e && e.getClientRects().length > 0 &&"
                         " getComputedStyle(e).visibility !== 'hidden';", selector)

    def hidden_but_shown(self):
        """Elements marked hidden that a stylesheet shows all the same."""
        return self.read("return [...document.querySelectorAll('[hidden]')]"
                         ".filter(e => e.getClientRects().length > 0).map(e => e.id)")

    def area_mm(self):
        return [float(self.value("#area-" + k)) for k in ("left", "top", "width", "height")]

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(
            ARTEFACTS, "page-%dx%d-%s.png" % (self.width, self.height, name)))

    def tray_ids(self):
        return self.read("return [...document.querySelectorAll('#tray li')]"
                         ".map(li => Number(li.dataset.id))")

    def wait_download(self, extension, seen, seconds=60):
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            names = os.listdir(self.downloads)
            new = [n for n in names if n not in seen and n.endswith("." + extension)]
            if new and not any(n.endswith(".crdownload") for n in names):
                path = os.path.join(self.downloads, new[0])
                size = os.path.getsize(path)
                if size > 0 and size == last:
                    with open(path, "rb") as f:
                        return f.read()
                last = size
            time.sleep(0.1)
        raise AssertionError("no .%s download in %s" % (extension, self.downloads))


class PageTest(unittest.TestCase):
    def session(self, size):
        profile = tempfile.TemporaryDirectory()
        self.addCleanup(profile.cleanup)
        driver = browser(profile.name)
        self.addCleanup(driver.quit)
        return User(driver, size, profile.name)

    def check_width(self, user):
        width = user.read("return [document.documentElement.scrollWidth,"
                          " document.documentElement.clientWidth]")
        self.assertLessEqual(width[0], width[1], "the page scrolls sideways")

    def check_layout(self, user, bed_aspect):
        """Nothing wider than the screen, the bed whole inside it."""
        self.check_width(user)
        bed = user.rect("#bed")
        # Within a pixel: boxes fall on fractions of one.
        self.assertGreaterEqual(bed["left"], -1)
        self.assertGreaterEqual(bed["top"], -1)
        self.assertLessEqual(bed["right"], user.width + 1)
        self.assertLessEqual(bed["bottom"], user.height + 1)
        self.assertAlmostEqual(bed["width"] / bed["height"], bed_aspect, delta=0.02)

    def test_preview_and_crop_by_mouse_touch_and_keys(self):
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            for size in SIZES:
                with self.subTest(size=size):
                    user = self.session(size)
                    user.open(server.base + "/")
                    user.shot("1-loaded")
                    # Nothing that does nothing shows: no Save without pages,
                    # no feeder note on a flatbed.
                    for hidden in ("#save", "#save-format", "#feeder-note", "#crop", "#clear"):
                        self.assertFalse(user.shown(hidden), hidden)
                    self.assertEqual(user.hidden_but_shown(), [])
                    self.assertEqual(user.read("return [...document.querySelectorAll("
                                               "'#source option')].map(o => o.text)"),
                                     ["Flatbed"])
                    user.click("#preview")
                    user.wait("document.querySelector('#preview-image').naturalWidth > 0")
                    self.check_layout(user, 10200 / 14030)
                    user.shot("2-preview")

                    # A drag over the middle half of the bed.
                    for touch in (False, True):
                        user.use_touch(touch)
                        bed = user.rect("#bed")
                        start = (bed["left"] + bed["width"] / 4, bed["top"] + bed["height"] / 4)
                        end = (bed["left"] + bed["width"] * 3 / 4,
                               bed["top"] + bed["height"] * 3 / 4)
                        user.drag(start, end)
                        left, top, w, h = user.area_mm()
                        what = "touch" if touch else "mouse"
                        self.assertAlmostEqual(left, 215.9 / 4, delta=3, msg=what)
                        self.assertAlmostEqual(w, 215.9 / 2, delta=3, msg=what)
                        self.assertAlmostEqual(top, 296.9 / 4, delta=3, msg=what)
                        self.assertAlmostEqual(h, 296.9 / 2, delta=3, msg=what)
                        self.assertTrue(user.shown("#crop"))
                        user.shot("3-crop-" + what)
                        # A tap alone leaves the area as it was.
                        user.click("#bed")
                        self.assertEqual(user.area_mm(), [left, top, w, h], what)
                    user.use_touch(False)

                    # Keys: the bed has the focus after the tap. Arrows move
                    # the left and top edges, Shift the right and bottom.
                    before = user.area_mm()
                    for _ in range(5):
                        user.key("ArrowRight")
                    for _ in range(3):
                        user.key("ArrowDown", SHIFT)
                    user.key("ArrowUp")
                    left, top, w, h = user.area_mm()
                    step = round(1 / MM) * MM
                    self.assertAlmostEqual(left, before[0] + 5 * step, delta=0.15)
                    self.assertAlmostEqual(w, before[2] - 5 * step, delta=0.15)
                    self.assertAlmostEqual(top, before[1] - step, delta=0.15)
                    self.assertAlmostEqual(h, before[3] + 4 * step, delta=0.15)
                    user.shot("4-crop-keys")

    def test_film_preview_fits_and_names_film(self):
        with Server(scanners=("film=sim:film",)) as server:
            for size in SIZES:
                with self.subTest(size=size):
                    user = self.session(size)
                    user.open(server.base + "/")
                    self.assertEqual(user.read("return [...document.querySelectorAll("
                                               "'#source option')].map(o => o.text)"), ["Film"])
                    user.click("#preview")
                    user.wait("document.querySelector('#preview-image').naturalWidth > 0")
                    self.check_layout(user, 900 / 3600)
                    bed = user.rect("#bed")
                    user.drag((bed["left"] + 2, bed["top"] + bed["height"] / 2),
                              (bed["right"] - 2, bed["bottom"] - 2))
                    left, top, w, h = user.area_mm()
                    self.assertAlmostEqual(top, 3600 / 600 * 25.4 / 2, delta=2)
                    self.assertGreater(w, 900 / 600 * 25.4 * 0.9)
                    user.shot("film")

    def reference(self, pages, region, dpi=75, mode="RGB24"):
        """The eSCL documents (JPEG) of a fresh feeder's pages, one job each
        page, as any eSCL client gets them."""
        out = []
        with Server(scanners=("feeder=sim:feeder,pages=%d" % pages,)) as server:
            status, location, _ = server.post_job(
                settings(mode=mode, fmt="image/jpeg", dpi=dpi, region=region, source="Feeder"))
            self.assertEqual(status, 201)
            for _ in range(pages):
                status, _, body = server.request("GET", server.job_path(location) +
                                                 "/NextDocument")
                self.assertEqual(status, 200)
                out.append(body)
        return out

    def test_feeder_batch_into_the_tray_then_pdf_and_zip(self):
        region = (300, 600, 1500, 1800)  # 1/300 in: dragged below, then typed exactly
        ref = self.reference(3, region)
        for size in SIZES[:2]:
            with self.subTest(size=size), Server(scanners=("feeder=sim:feeder,pages=3",)) as server:
                user = self.session(size)
                user.open(server.base + "/")
                self.assertTrue(user.shown("#feeder-note"))
                self.assertFalse(user.shown("#save"))
                user.choose("#resolution", "75")
                user.choose("#source", "Feeder")
                user.use_touch(size[0] < 600)
                bed = user.rect("#bed")
                user.drag((bed["left"] + bed["width"] / 5, bed["top"] + bed["height"] / 5),
                          (bed["left"] + bed["width"] / 2, bed["top"] + bed["height"] / 2))
                user.use_touch(False)
                self.assertTrue(user.shown("#crop"))
                self.type_area(user, region)

                user.click("#scan")
                user.wait("document.querySelector('#message').textContent"
                          ".endsWith('added to the tray.')")
                user.shot("5-batch")
                self.assertEqual(len(user.tray_ids()), 3)
                self.assertIn("3 pages", user.read(
                    "return document.querySelector('#message').textContent"))

                # A reload finds the tray as it was.
                ids = user.tray_ids()
                user.open(server.base + "/")
                self.assertEqual(user.tray_ids(), ids)
                self.assertTrue(user.shown("#save"))

                # Page 3 to the front (by dragging it with the mouse, by
                # buttons on a phone), turn it, drop the old page 2.
                for n in (3, 2):
                    if size[0] >= 600:
                        self.drag_page(user, n, n - 1)
                    else:
                        user.click('[aria-label="Move page %d earlier"]' % n)
                    user.wait("document.querySelector('#tray li:nth-child(%d)').dataset.id == %d"
                              % (n - 1, ids[2]))
                user.click('[aria-label="Turn page 1 a quarter clockwise"]')
                user.wait("document.querySelector('#tray li img').alt.includes('90')")
                user.click('[aria-label="Delete page 3"]')
                user.wait("document.querySelectorAll('#tray li').length === 2")
                self.assertEqual(user.tray_ids(), [ids[2], ids[0]])
                user.shot("6-arranged")
                self.check_names(user)

                seen = set(os.listdir(user.downloads))
                user.click("#save")
                pdf = user.wait_download("pdf", seen)
                self.check_pdf(pdf, [(ref[2], 90), (ref[0], 0)], region, 75)

                user.choose("#save-format", "zip")
                seen = set(os.listdir(user.downloads))
                user.click("#save")
                archive = zipfile.ZipFile(io.BytesIO(user.wait_download("zip", seen)))
                self.assertEqual(archive.namelist(), ["page-001.jpg", "page-002.jpg"])
                first = archive.read("page-001.jpg")
                self.assertEqual(exif_orientation(first), 6)  # 90 degrees clockwise
                self.assertEqual(without_exif(first), ref[2])
                self.assertEqual(archive.read("page-002.jpg"), ref[0])
                user.shot("7-saved")

    def drag_page(self, user, source, target):
        """Drags thumbnail `source` onto thumbnail `target` (1-based)."""
        centre = lambda r: (r["left"] + r["width"] / 2, r["top"] + r["height"] / 2)
        start = centre(user.rect("#tray li:nth-child(%d) .thumb" % source))
        end = centre(user.rect("#tray li:nth-child(%d) .thumb" % target))
        user.drag(start, end)

    def type_area(self, user, region):
        """Types the area in mm into its boxes, as a user does."""
        for name, units in zip(("left", "top", "width", "height"), region):
            user.click("#area-" + name)
            for _ in range(12):
                user.cdp("Input.dispatchKeyEvent", type="rawKeyDown", key="Backspace",
                         code="Backspace", windowsVirtualKeyCode=8)
                user.cdp("Input.dispatchKeyEvent", type="keyUp", key="Backspace",
                         code="Backspace", windowsVirtualKeyCode=8)
            user.cdp("Input.insertText", text="%.4f" % (units * MM))
            user.key("Tab")
        self.assertEqual([round(v / MM) for v in user.area_mm()], list(region))

    def check_pdf(self, pdf, pages, region, dpi):
        """Page count, order, rotation and the pixels: each page's image is
        the eSCL document of the same region, byte for byte."""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tray.pdf")
            with open(path, "wb") as f:
                f.write(pdf)
            subprocess.run(["qpdf", "--check", path], check=True, capture_output=True)
            info = subprocess.run(["pdfinfo", "-f", "1", "-l", str(len(pages)), path],
                                  check=True, capture_output=True, text=True).stdout
            self.assertEqual(int(re.search(r"Pages:\s+(\d+)", info).group(1)), len(pages))
            rotations = [int(r) for r in re.findall(r"Page\s+\d+ rot:\s+(\d+)", info)]
            self.assertEqual(rotations, [r for _, r in pages])
            sizes = re.findall(r"Page\s+\d+ size:\s+([0-9.]+) x ([0-9.]+)", info)
            for w, h in sizes:
                self.assertAlmostEqual(float(w), region[2] / 300 * 72, delta=1)
                self.assertAlmostEqual(float(h), region[3] / 300 * 72, delta=1)
            subprocess.run(["pdfimages", "-all", path, os.path.join(d, "image")], check=True)
            images = sorted(n for n in os.listdir(d) if n.startswith("image"))
            self.assertEqual(len(images), len(pages))
            for name, (jpeg, _) in zip(images, pages):
                with open(os.path.join(d, name), "rb") as f:
                    self.assertEqual(f.read(), jpeg, name)

    def check_names(self, user):
        """Every control a user can reach has a name in the accessibility tree."""
        tree = user.cdp("Accessibility.getFullAXTree")["nodes"]
        roles = {"button", "combobox", "link", "spinbutton", "checkbox", "textbox", "slider",
                 "listbox", "MenuListPopup", "group", "progressbar", "image"}
        seen = 0
        for node in tree:
            role = node.get("role", {}).get("value")
            if node.get("ignored") or role not in roles:
                continue
            name = node.get("name", {}).get("value", "")
            if role == "image" and name == "":
                continue  # decorative (alt="")
            if role == "MenuListPopup":
                continue  # a menu's list: named by its menu
            seen += 1
            self.assertTrue(name.strip(), "a %s without a name: %s" % (role, node))
        self.assertGreater(seen, 15)

    def test_thumbnails_show_while_the_batch_runs(self):
        # Whole 600 dpi pages take the simulator well over a second each,
        # many times the page's polling interval.
        with Server(scanners=("feeder=sim:feeder,pages=2",)) as server:
            user = self.session(SIZES[1])
            user.open(server.base + "/")
            user.choose("#resolution", "600")
            user.click("#scan")
            user.wait("document.querySelectorAll('#tray li').length === 1 &&"
                      " !document.querySelector('#cancel').disabled", what="page 1 while scanning")
            user.shot("batch-running")
            user.wait("document.querySelectorAll('#tray li').length === 2 &&"
                      " document.querySelector('#cancel').disabled", what="the batch's end")

    def test_a_preview_never_takes_a_feeder_sheet_unseen(self):
        with Server(scanners=("feeder=sim:feeder,pages=2",)) as server:
            user = self.session(SIZES[0])
            user.open(server.base + "/")
            user.choose("#resolution", "75")
            self.assertTrue(user.shown("#feeder-note"))
            user.click("#preview")
            user.wait("document.querySelector('#preview-image').naturalWidth > 0")
            self.assertEqual(len(user.tray_ids()), 1)
            user.click("#scan")
            user.wait("document.querySelector('#message').textContent.endsWith('tray.')")
            self.assertEqual(len(user.tray_ids()), 2)
            bed = user.rect("#bed")
            user.drag((bed["left"] + bed["width"] * 0.1, bed["top"] + bed["height"] * 0.1),
                      (bed["left"] + bed["width"] * 0.8, bed["top"] + bed["height"] * 0.45))
            user.read("window.scrollTo(0, 0)")
            user.shot("feeder-preview")  # the README's picture (docs/web-page.png)
            # Both sheets are in the document.
            seen = set(os.listdir(user.downloads))
            user.click("#save")
            pdf = user.wait_download("pdf", seen)
            self.assertEqual(pdf.count(b"/Type/Page/"), 2)
            # Emptying asks first: one click keeps the pages, a second drops them.
            user.click("#clear")
            self.assertIn("click again", user.read(
                "return document.querySelector('#clear').textContent"))
            self.assertEqual(len(user.tray_ids()), 2)
            user.click("#clear")
            user.wait("document.querySelectorAll('#tray li').length === 0")
            self.assertFalse(user.shown("#save-format"))
            self.assertEqual(user.hidden_but_shown(), [])

    def test_rescan_and_cancel(self):
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            user = self.session(SIZES[2])
            user.open(server.base + "/")
            user.choose("#resolution", "75")
            for n in (1, 2):
                user.click("#scan")
                user.wait("document.querySelectorAll('#tray li').length === %d &&"
                          " !document.querySelector('#scan').disabled" % n)
            ids = user.tray_ids()
            self.check_width(user)  # with thumbnails and their buttons
            user.click('[aria-label="Rescan page 1"]')
            user.wait("document.querySelector('#tray li').dataset.id != %d &&"
                      " !document.querySelector('#scan').disabled" % ids[0])
            self.assertEqual(len(user.tray_ids()), 2)
            self.assertEqual(user.tray_ids()[1], ids[1])

            # A long scan, cancelled: the tray is as it was, and no Save
            # link appears for nothing.
            user.click('[aria-label="Delete page 2"]')
            user.click('[aria-label="Delete page 1"]')
            user.wait("document.querySelectorAll('#tray li').length === 0")
            user.choose("#resolution", "1200")
            user.click("#scan")
            user.wait("document.querySelector('#message').textContent.startsWith('Page 1:')")
            # A reload in the middle finds the scan still running, and can
            # cancel it.
            user.open(server.base + "/")
            user.wait("document.querySelector('#message').textContent.startsWith('Page 1:')")
            self.assertTrue(user.read("return document.querySelector('#scan').disabled"))
            user.click("#cancel")
            user.wait("!document.querySelector('#scan').disabled")
            self.assertEqual(user.read("return document.querySelector('#message').textContent"),
                             "Scan cancelled.")
            self.assertEqual(user.tray_ids(), [])
            self.assertFalse(user.shown("#save"))
            self.assertEqual(user.hidden_but_shown(), [])
            user.shot("cancelled")
            self.assertTrue(server.wait_idle())


class SendTest(unittest.TestCase):
    """The tray's Send, clicked: the PDF lands on a destination the
    administrator named, and the page shows its name only."""

    def destinations(self, folder, mode=0o600):
        path = os.path.join(folder, "destinations")
        with open(path, "w") as f:
            f.write("destination office file://%s/\n" % os.path.join(folder, "out"))
            f.write("name tray-{n}.{ext}\n")
        os.chmod(path, mode)
        return path

    def test_send_the_tray_to_a_named_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            os.mkdir(out)
            with Server("--destinations", self.destinations(folder),
                        scanners=("feeder=sim:feeder,pages=2",)) as server:
                profile = tempfile.TemporaryDirectory()
                self.addCleanup(profile.cleanup)
                driver = browser(profile.name)
                self.addCleanup(driver.quit)
                user = User(driver, SIZES[0], profile.name)
                user.open(server.base + "/")
                self.assertFalse(user.shown("#send"), "nothing to send yet")
                self.assertTrue(user.shown("#send-to"))
                user.choose("#resolution", "75")
                user.choose("#source", "Feeder")
                user.click("#scan")
                user.wait("document.querySelector('#message').textContent"
                          ".endsWith('added to the tray.')", what="the batch")
                self.assertEqual(user.value("#send-to"), "office")
                user.click("#send")
                user.wait("document.querySelector('#send-state').textContent"
                          ".startsWith('Sent to office')", what="the send")
                user.shot("send-done")
                self.assertEqual(sorted(os.listdir(out)), ["tray-1.pdf"])
                self.assertNotIn(out, user.read("return document.body.innerText"))
                with open(os.path.join(out, "tray-1.pdf"), "rb") as f:
                    pdf = f.read()
                self.assertTrue(pdf.startswith(b"%PDF-"))
                self.assertIn(b"/Count 2", pdf)

    def test_stop_sending_cancels_a_stalled_transfer(self):
        # A server that takes the connection and never answers holds the send.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "destinations")
            with open(path, "w") as f:
                f.write("destination stall https://127.0.0.1:%d/dav/\n" % listener.getsockname()[1])
            os.chmod(path, 0o600)
            with Server("--destinations", path, scanners=("feeder=sim:feeder,pages=1",)) as server:
                profile = tempfile.TemporaryDirectory()
                self.addCleanup(profile.cleanup)
                driver = browser(profile.name)
                self.addCleanup(driver.quit)
                user = User(driver, SIZES[1], profile.name)
                user.open(server.base + "/")
                user.choose("#resolution", "75")
                user.choose("#source", "Feeder")
                user.click("#scan")
                user.wait("document.querySelector('#message').textContent"
                          ".endsWith('added to the tray.')", what="the scan")
                user.click("#send")
                listener.settimeout(30)
                held, _ = listener.accept()
                self.addCleanup(held.close)
                user.wait("document.querySelector('#send-state').textContent"
                          ".startsWith('Sending to stall')", what="the send to start")
                self.assertFalse(user.shown("#send"))
                user.click("#send-cancel")
                user.wait("document.querySelector('#send-state').textContent"
                          ".startsWith('Sending to stall stopped')", seconds=10,
                          what="the send to stop")
                self.assertTrue(user.shown("#send"), "the tray can be sent again")
                self.assertEqual(len(user.tray_ids()), 1)

    def test_a_destinations_file_others_may_read_stops_the_start(self):
        with tempfile.TemporaryDirectory() as folder:
            path = self.destinations(folder, 0o644)
            run = subprocess.run([os.environ.get("PMSCAN_SERVER", "pmscan-server"),
                                  "--port", "0", "--destinations", path],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 1)
            self.assertIn("chmod 600", run.stderr)


class TrayApiTest(unittest.TestCase):
    """The tray's HTTP side: one tray per browser, the demo feeder's refill."""

    def scan(self, server, cookie=None, source="Feeder", scanner="feeder", mode="Grayscale8",
             region=(0, 0, 600, 600), dpi=75):
        x, y, w, h = region
        body = json.dumps({"scanner": scanner, "source": source, "mode": mode,
                           "resolution": dpi, "area": {"x": x, "y": y, "w": w, "h": h}})
        headers = {"Content-Type": "application/json"}
        if cookie:
            headers["Cookie"] = cookie
        status, headers, body = server.request("POST", "/api/tray/scan", body, headers)
        self.assertEqual(status, 202, body)
        cookie = cookie or headers["Set-Cookie"].split(";")[0]
        for _ in range(400):
            state = self.state(server, cookie)
            if not state["scan"]["running"]:
                return cookie, state
            time.sleep(0.05)
        self.fail("the tray scan never ended")

    def state(self, server, cookie=None):
        status, _, body = server.request("GET", "/api/tray",
                                         headers={"Cookie": cookie} if cookie else {})
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_a_tray_is_seen_only_with_its_cookie(self):
        with Server(scanners=("feeder=sim:feeder,pages=2",)) as server:
            cookie, state = self.scan(server)
            self.assertRegex(cookie, r"^pmscan-tray=[0-9a-f]{32}$")
            self.assertEqual(len(state["pages"]), 2)
            page = state["pages"][0]["id"]
            guessed = "pmscan-tray=" + "0" * 32
            for other in (None, guessed, cookie[:-1] + "x"):
                self.assertEqual(self.state(server, other)["pages"], [], other)
                for method, path in (("GET", "/api/tray/pages/%d.jpg" % page),
                                     ("GET", "/api/tray/document.pdf"),
                                     ("DELETE", "/api/tray/pages/%d" % page)):
                    status, _, _ = server.request(method, path,
                                                  headers={"Cookie": other} if other else {})
                    self.assertEqual(status, 404, (method, path, other))
            self.assertEqual(len(self.state(server, cookie)["pages"]), 2)
            # Bad bodies are refused before anything is scanned.
            for body in ("", "[]", '{"scanner": "feeder"}',
                         '{"scanner": "../x", "resolution": 75, "area": {"x":0,"y":0,"w":9,"h":9}}',
                         '{"scanner": "feeder", "mode": "Sepia", "resolution": 75,'
                         ' "area": {"x":0,"y":0,"w":99,"h":99}}',
                         '{"scanner": "feeder", "resolution": 1e300,'
                         ' "area": {"x":0,"y":0,"w":99,"h":99}}',
                         '{"scanner": "feeder", "resolution": 75,'
                         ' "area": {"x":0,"y":0,"w":18446744073709551615,"h":99}}',
                         '{"scanner": "feeder", "resolution": 75,'
                         ' "area": {"x":-1,"y":0,"w":99,"h":99}}',
                         '{"scanner": "feeder", "resolution": 75, "replace": -1,'
                         ' "area": {"x":0,"y":0,"w":99,"h":99}}'):
                status, _, _ = server.request("POST", "/api/tray/scan", body,
                                              {"Content-Type": "application/json",
                                               "Cookie": cookie})
                self.assertIn(status, (400, 404), body)
            # What another site's page can send without a preflight (a
            # simple POST), or anything with its Origin, changes nothing.
            scan = json.dumps({"scanner": "feeder", "resolution": 75,
                               "area": {"x": 0, "y": 0, "w": 99, "h": 99}})
            evil = {"Content-Type": "application/json", "Origin": "http://evil.test"}
            ids = [p["id"] for p in state["pages"]]
            for method, path, body, headers in (
                    ("POST", "/api/tray/scan", scan, {"Content-Type": "text/plain"}),
                    ("POST", "/api/tray/scan", scan,
                     {"Content-Type": "application/x-www-form-urlencoded"}),
                    ("POST", "/api/tray/order", json.dumps({"order": ids[::-1]}),
                     {"Content-Type": "text/plain"}),
                    ("POST", "/api/tray/scan", scan, evil),
                    ("DELETE", "/api/tray/pages/%d" % page, None, evil),
                    ("DELETE", "/api/tray", None, evil)):
                status, _, _ = server.request(method, path, body, dict(headers, Cookie=cookie))
                self.assertGreaterEqual(status, 400, (method, path, headers))
            self.assertEqual([p["id"] for p in self.state(server, cookie)["pages"]], ids)
            for order in ([page], [page, page], [page, 99]):
                status, _, _ = server.request("POST", "/api/tray/order",
                                              json.dumps({"order": order}),
                                              {"Content-Type": "application/json",
                                               "Cookie": cookie})
                self.assertEqual(status, 400, order)

    def test_png_pages_go_into_the_pdf_without_loss(self):
        """What JPEG cannot hold (1 and 16 bits) is kept as PNG; the PDF's
        samples are the eSCL PNG document's, and a turn in the ZIP is an
        eXIf chunk with a right CRC."""
        region = (300, 300, 900, 600)
        with Server(scanners=("flatbed=sim:flatbed",)) as server:
            cookie = None
            modes = ("BlackAndWhite1", "Grayscale16", "RGB48")
            for mode in modes:
                cookie, state = self.scan(server, cookie, "Platen", "flatbed", mode, region)
                self.assertEqual(state["scan"]["error"], "")
            pages = state["pages"]
            self.assertEqual([p["image"][-4:] for p in pages], [".png"] * 3)
            status, _, _ = server.request("POST", "/api/tray/pages/%d" % pages[0]["id"],
                                          json.dumps({"rotate": -90}),
                                          {"Content-Type": "application/json",
                                           "Cookie": cookie})
            self.assertEqual(status, 200)
            status, _, pdf = server.request("GET", "/api/tray/document.pdf",
                                            headers={"Cookie": cookie})
            self.assertEqual(status, 200)
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "tray.pdf")
                with open(path, "wb") as f:
                    f.write(pdf)
                subprocess.run(["qpdf", "--check", path], check=True, capture_output=True)
                for k, mode in enumerate(modes):
                    status, location, _ = server.post_job(
                        settings(mode=mode, fmt="image/png", dpi=75, region=region))
                    status, _, png = server.request("GET", server.job_path(location) +
                                                    "/NextDocument")
                    self.assertEqual(status, 200)
                    _, samples = png_samples(png)
                    # Page k's image is object 5 + 3k.
                    decoded = subprocess.run(
                        ["qpdf", "--show-object=%d" % (5 + 3 * k), "--filtered-stream-data",
                         path], check=True, capture_output=True).stdout
                    self.assertEqual(decoded, samples, mode)
            status, _, body = server.request("GET", "/api/tray/pages.zip",
                                             headers={"Cookie": cookie})
            archive = zipfile.ZipFile(io.BytesIO(body))
            self.assertEqual(archive.namelist(), ["page-001.png", "page-002.png", "page-003.png"])
            chunks = png_chunks(archive.read("page-001.png"))
            self.assertEqual([c[0] for c in chunks[:2]], [b"IHDR", b"eXIf"])
            kind, data, crc = chunks[1]
            self.assertEqual(zlib.crc32(kind + data), crc)
            self.assertEqual(data[19], 8)  # the Orientation value: 270 degrees clockwise
            self.assertNotIn(b"eXIf", archive.read("page-002.png"))

    def test_only_a_refilling_feeder_refills(self):
        for refill, second in ((True, 2), (False, 0)):
            scanner = "feeder=sim:feeder,pages=2" + (",refill=1" if refill else "")
            with Server(scanners=(scanner,)) as server:
                cookie, state = self.scan(server)
                self.assertEqual(len(state["pages"]), 2)
                _, state = self.scan(server, cookie)
                self.assertEqual(state["scan"]["added"], second, refill)
                self.assertEqual(state["scan"]["error"] != "", not refill)


class SearchablePdfTest(unittest.TestCase):
    """The tray's searchable PDF from a server started with --ocr: the
    simulator's text page is read as it comes in, and its words are found
    in the saved PDF, and in the one Send puts in a folder, under a font of
    its own."""

    scan = TrayApiTest.scan
    state = TrayApiTest.state
    destinations = SendTest.destinations
    PHRASES = ("a searchable file holds the picture of each page",
               "the invoice dated the fourth of january lists twelve parcels")

    def check_text(self, pdf, headings):
        """qpdf's check, the layer's font embedded, and each page's heading
        and paragraph words in its text, page by page."""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "searchable.pdf")
            with open(path, "wb") as f:
                f.write(pdf)
            subprocess.run(["qpdf", "--check", path], check=True, capture_output=True)
            fonts = subprocess.run(["pdffonts", path], check=True, capture_output=True,
                                   text=True).stdout.splitlines()
            layer = [line.split() for line in fonts if "PmscanTextLayer" in line]
            self.assertEqual(len(layer), 1, fonts)
            self.assertEqual(layer[0][1:3], ["CID", "TrueType"])
            self.assertEqual(layer[0][4:6], ["yes", "no"])  # embedded, not a subset
            for n, heading in enumerate(headings, 1):
                text = subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), path, "-"],
                                      check=True, capture_output=True, text=True).stdout
                words = " ".join(re.sub(r"[^a-z ]", " ", text.lower()).split())
                for phrase in (heading,) + self.PHRASES:
                    self.assertIn(phrase, words, n)

    def test_save_and_send_a_searchable_pdf_of_the_text_page_from_the_page(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        out = os.path.join(folder.name, "out")
        os.mkdir(out)
        with Server("--ocr", "--ocr-threads", "2",
                    "--destinations", self.destinations(folder.name),
                    scanners=("feeder=sim:feeder,text=1,pages=2",)) as server:
            profile = tempfile.TemporaryDirectory()
            self.addCleanup(profile.cleanup)
            driver = browser(profile.name)
            self.addCleanup(driver.quit)
            user = User(driver, SIZES[0], profile.name)
            user.open(server.base + "/")
            user.choose("#resolution", "300")
            user.choose("#mode", "Grayscale8")
            user.choose("#source", "Feeder")
            user.click("#scan")
            user.wait("document.querySelector('#message').textContent"
                      ".endsWith('added to the tray.')", what="the batch")
            # A turned page keeps its words with its image.
            user.click('[aria-label="Turn page 1 a quarter clockwise"]')
            user.wait("document.querySelector('#tray li img').alt.includes('90')")
            user.choose("#save-format", "searchable")
            self.assertEqual(user.read("return document.querySelector('#save').textContent"),
                             "Save 2 pages as searchable PDF")
            user.shot("searchable")
            seen = set(os.listdir(user.downloads))
            user.click("#save")
            headings = ["page one of the text chart", "page two of the text chart"]
            self.check_text(user.wait_download("pdf", seen), headings)

            # Send follows the choice: the folder gets the searchable PDF...
            self.assertEqual(user.read("return document.querySelector('#send').textContent"),
                             "Send as searchable PDF")
            user.click("#send")
            user.wait("document.querySelector('#send-state').textContent"
                      ".startsWith('Sent to office: sent as tray-1.pdf')", what="the send")
            with open(os.path.join(out, "tray-1.pdf"), "rb") as f:
                self.check_text(f.read(), headings)
            # ...and with ZIP chosen the plain PDF, as the button says.
            user.choose("#save-format", "zip")
            self.assertEqual(user.read("return document.querySelector('#send').textContent"),
                             "Send as PDF")
            user.click("#send")
            user.wait("document.querySelector('#send-state').textContent"
                      ".startsWith('Sent to office: sent as tray-2.pdf')", what="the send")
            fonts = subprocess.run(["pdffonts", os.path.join(out, "tray-2.pdf")], check=True,
                                   capture_output=True, text=True).stdout
            self.assertNotIn("PmscanTextLayer", fonts)

    def test_black_and_white_pages_are_read_too(self):
        # Lineart goes into the tray as PNG: its own way to the recogniser.
        with Server("--ocr", "--ocr-threads", "1",
                    scanners=("feeder=sim:feeder,text=1,pages=1",)) as server:
            cookie, state = self.scan(server, mode="BlackAndWhite1", region=(0, 0, 2550, 1500),
                                      dpi=300)
            self.assertTrue(state["ocr"])
            self.assertEqual(len(state["pages"]), 1)
            status, _, pdf = server.request("GET", "/api/tray/document.pdf?ocr=1",
                                            headers={"Cookie": cookie}, timeout=120)
            self.assertEqual(status, 200)
            self.check_text(pdf, ["page one of the text chart"])


def png_chunks(png):
    """(type, data, crc) of every chunk."""
    out, at = [], 8
    while at < len(png):
        n = int.from_bytes(png[at:at + 4], "big")
        out.append((png[at + 4:at + 8], png[at + 8:at + 8 + n],
                    int.from_bytes(png[at + 8 + n:at + 12 + n], "big")))
        at += 12 + n
    return out


def png_samples(png):
    """(width, height) and the rows with PNG's filters undone."""
    chunks = png_chunks(png)
    ihdr = chunks[0][1]
    width, height = int.from_bytes(ihdr[0:4], "big"), int.from_bytes(ihdr[4:8], "big")
    depth, channels = ihdr[8], 3 if ihdr[9] == 2 else 1
    raw = zlib.decompress(b"".join(d for k, d, _ in chunks if k == b"IDAT"))
    stride = (width * channels * depth + 7) // 8
    bpp = max(1, channels * depth // 8)
    out, prev, at = bytearray(), bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return (width, height), bytes(out)


def exif_orientation(jpeg):
    m = re.search(rb"Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0(.)", jpeg,
                  re.S)
    return m.group(1)[0] if m else None


def without_exif(jpeg):
    at = jpeg.find(b"\xff\xe1")
    length = int.from_bytes(jpeg[at + 2:at + 4], "big")
    return jpeg[:at] + jpeg[at + 2 + length:]


if __name__ == "__main__":
    unittest.main(verbosity=2)
