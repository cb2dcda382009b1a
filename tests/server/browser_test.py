"""The web page in headless Chromium through WebDriver: load, preview, crop
on the preview, scan to PDF, download, and the downloaded file checked;
then every feeder page into one PDF. A screenshot of the page is kept in
the build directory (PMSCAN_ARTEFACTS)."""

import http.server
import os
import re
import subprocess
import threading
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_support import NS, Server, settings  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

ARTEFACTS = os.environ.get("PMSCAN_ARTEFACTS", tempfile.gettempdir())


def browser(downloads, rules=""):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,1000", "--no-first-run", "--disable-extensions",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-default-apps", "--no-pings",
                 "--disable-domain-reliability", "--disable-client-side-phishing-detection",
                 "--user-data-dir=" + os.path.join(downloads, "profile"),
                 # Nothing but the server on loopback resolves (and the
                 # names a test maps there).
                 "--host-resolver-rules=" + rules + "MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    return webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)


def pdf_pages_and_size(path):
    pages = int(subprocess.run(["qpdf", "--show-npages", path], check=True,
                               capture_output=True, text=True).stdout)
    subprocess.run(["qpdf", "--check", path], check=True, capture_output=True)
    text = subprocess.run(["qpdf", "--qdf", "--object-streams=disable", path, "-"],
                          check=True, capture_output=True).stdout
    box = re.search(rb"/MediaBox\s*\[\s*0\s+0\s+([0-9.]+)\s+([0-9.]+)\s*\]", text)
    return pages, (float(box.group(1)), float(box.group(2)))


class BrowserTest(unittest.TestCase):
    def test_preview_crop_scan_download(self):
        with Server(scanners=("flatbed=sim:flatbed", "feeder=sim:feeder,pages=3")) as server, \
                tempfile.TemporaryDirectory() as downloads:
            driver = browser(downloads)
            try:
                wait = WebDriverWait(driver, 60)
                driver.get(server.base + "/")
                wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
                self.assertEqual(driver.find_element(By.ID, "scanner-state").text, "ready")

                # Preview, then drag a crop on it.
                driver.find_element(By.ID, "preview").click()
                image = driver.find_element(By.ID, "preview-image")
                wait.until(lambda d: d.execute_script(
                    "const i = arguments[0]; return i.complete && i.naturalWidth > 0;", image))
                bed = driver.find_element(By.ID, "bed")
                w, h = bed.size["width"], bed.size["height"]
                ActionChains(driver).move_to_element_with_offset(bed, -w // 4, -h // 4) \
                    .click_and_hold().move_by_offset(w // 4, h // 5).release().perform()
                self.assertTrue(driver.find_element(By.ID, "crop").is_displayed())
                width_mm = float(driver.find_element(By.ID, "area-width").get_attribute("value"))
                height_mm = float(driver.find_element(By.ID, "area-height").get_attribute("value"))
                self.assertTrue(40 < width_mm < 70 and 40 < height_mm < 70, (width_mm, height_mm))

                # Scan the crop to PDF and download it.
                Select(driver.find_element(By.ID, "mode")).select_by_value("Grayscale8")
                Select(driver.find_element(By.ID, "resolution")).select_by_value("150")
                Select(driver.find_element(By.ID, "format")).select_by_value("application/pdf")
                driver.find_element(By.ID, "scan").click()
                link = driver.find_element(By.ID, "download")
                wait.until(lambda d: link.is_displayed())
                driver.save_screenshot(os.path.join(ARTEFACTS, "server-web-page.png"))
                seen = set(os.listdir(downloads))
                link.click()
                files = self.wait_for_download(downloads, seen)
                pages, (pw, ph) = pdf_pages_and_size(files[0])
                self.assertEqual(pages, 1)
                # The page is the crop: points are 1/72 in.
                self.assertAlmostEqual(pw / 72 * 25.4, width_mm, delta=0.5)
                self.assertAlmostEqual(ph / 72 * 25.4, height_mm, delta=0.5)
                wait.until(lambda d: d.find_element(By.ID, "scan").is_enabled() and
                           d.find_element(By.ID, "scanner-state").text == "ready")

                # Every page of the feeder into one PDF.
                Select(driver.find_element(By.ID, "scanner")).select_by_value("feeder")
                Select(driver.find_element(By.ID, "source")).select_by_value("Feeder")
                Select(driver.find_element(By.ID, "resolution")).select_by_value("75")
                driver.find_element(By.ID, "all-pages").click()
                self.assertTrue(driver.find_element(By.ID, "all-pages").is_selected())
                before = link.get_attribute("href")
                driver.find_element(By.ID, "scan").click()
                wait.until(lambda d: link.is_displayed() and link.get_attribute("href") != before)
                seen = set(os.listdir(downloads))
                link.click()
                files = self.wait_for_download(downloads, seen)
                self.assertEqual(pdf_pages_and_size(files[0])[0], 3)
                self.assertEqual(driver.find_element(By.ID, "message").text, "Done.")

                # A long scan shows its progress and is cancelled from the page.
                Select(driver.find_element(By.ID, "scanner")).select_by_value("flatbed")
                Select(driver.find_element(By.ID, "mode")).select_by_value("RGB24")
                Select(driver.find_element(By.ID, "resolution")).select_by_value("1200")
                Select(driver.find_element(By.ID, "format")).select_by_value("image/png")
                driver.find_element(By.ID, "scan").click()
                message = driver.find_element(By.ID, "message")
                wait.until(lambda d: message.text.startswith("Page 1:"))
                driver.find_element(By.ID, "cancel").click()
                wait.until(lambda d: message.text == "Scan cancelled.")
                self.assertTrue(server.wait_idle())
                _, root = server.status()
                states = [j.findtext("pwg:JobState", namespaces=NS)
                          for j in root.iterfind(".//scan:JobInfo", NS)]
                self.assertEqual(states[-1], "Canceled")
            finally:
                driver.quit()
            self.assertTrue(server.wait_idle("/scanners/feeder/eSCL"))

    def wait_for_download(self, directory, seen, seconds=60):
        """The PDF that appeared after `seen`, once Chrome has finished it."""
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            new = [n for n in os.listdir(directory) if n not in seen and n.endswith(".pdf")]
            busy = [n for n in os.listdir(directory) if n.endswith(".crdownload")]
            if new and not busy:
                path = os.path.join(directory, new[0])
                size = os.path.getsize(path)
                if size > 0 and size == last:
                    return [path]
                last = size
            time.sleep(0.1)
        self.fail("no download in %s" % directory)


ATTACK = """<!doctype html><meta charset="utf-8"><title>another site</title>
<form id="form" method="POST" enctype="text/plain" target="sink" action="TARGET/eSCL/ScanJobs">
<input type="hidden" name="&lt;x" value="SETTINGS"></form>
<iframe name="sink" id="sink"></iframe>
<button id="go">Win a prize</button>
<script>
const target = "TARGET/eSCL/ScanJobs";
const body = document.querySelector("input").value;
const sent = [];
document.getElementById("go").addEventListener("click", () => {
  document.getElementById("sink").addEventListener("load", () => sent.push("form"));
  document.getElementById("form").submit();
  const tries = [
    fetch(target, {method: "POST", mode: "no-cors", body}),
    fetch(target, {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"},
                   body}),
    // Preflighted: the server grants no CORS, so the POST is never sent.
    fetch(target, {method: "POST", mode: "cors", headers: {"Content-Type": "text/xml"}, body}),
  ];
  Promise.allSettled(tries).then((r) => {
    sent.push(...r.map((x) => x.status));
    const wait = () => sent.includes("form") ? document.body.dataset.done = sent.join(" ")
                                             : setTimeout(wait, 20);
    wait();
  });
});
document.body.dataset.ready = "1";
</script>"""


class Site:
    """Another site on loopback: one page, served on an ephemeral port."""

    def __init__(self, page):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class HostileSiteTest(unittest.TestCase):
    def jobs(self, server):
        _, root = server.status()
        return root.findall(".//scan:JobInfo", NS)

    def test_other_sites_and_rebound_names_start_no_job(self):
        with Server(scanners=("flatbed=sim:flatbed",)) as server, \
                tempfile.TemporaryDirectory() as profile:
            target = "http://127.0.0.1:%d" % server.port
            xml = settings(region=(0, 0, 300, 300)).decode().replace('"', "&quot;")
            page = ATTACK.replace("TARGET", target).replace("SETTINGS", xml)
            # evil.example stands for a name whose owner rebinds it to this
            # computer once a user has its page open.
            driver = browser(profile, "MAP evil.example 127.0.0.1 , ")
            try:
                wait = WebDriverWait(driver, 60)
                with Site(page) as site:
                    driver.get(site.url)
                    wait.until(lambda d: d.find_element(By.TAG_NAME, "body")
                               .get_attribute("data-ready"))
                    ActionChains(driver).move_to_element(driver.find_element(By.ID, "go")) \
                        .click().perform()
                    wait.until(lambda d: d.find_element(By.TAG_NAME, "body")
                               .get_attribute("data-done"))
                    # The no-cors posts were sent (their answers are opaque),
                    # the preflighted one was not.
                    self.assertEqual(sorted(driver.find_element(By.TAG_NAME, "body")
                                            .get_attribute("data-done").split()),
                                     ["form", "fulfilled", "fulfilled", "rejected"])
                self.assertEqual(self.jobs(server), [])
                self.assertEqual(server.status()[0], "Idle")

                # After the rebinding the page's own origin is the server's
                # address under another name.
                driver.get("http://evil.example:%d/" % server.port)
                self.assertIn("does not answer", driver.find_element(By.TAG_NAME, "body").text)
                statuses = driver.execute_async_script("""
                    const done = arguments[arguments.length - 1];
                    const body = arguments[0];
                    Promise.all([
                      fetch("/eSCL/ScannerStatus").then((r) => r.status),
                      fetch("/eSCL/ScanJobs", {method: "POST", body,
                                               headers: {"Content-Type": "text/xml"}})
                        .then((r) => r.status),
                    ]).then(done, (e) => done(String(e)));
                """, settings(region=(0, 0, 300, 300)).decode())
                self.assertEqual(statuses, [421, 421])
                self.assertEqual(self.jobs(server), [])
            finally:
                driver.quit()
            server.errors.seek(0)
            log = server.errors.read()
            self.assertIn(b'Host "evil.example:%d"' % server.port, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
