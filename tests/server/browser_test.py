"""The web page in headless Chromium through WebDriver: load, preview, crop
on the preview, scan to PDF, download, and the downloaded file checked;
then every feeder page into one PDF. A screenshot of the page is kept in
the build directory (PMSCAN_ARTEFACTS)."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_support import NS, Server  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

ARTEFACTS = os.environ.get("PMSCAN_ARTEFACTS", tempfile.gettempdir())


def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,1000", "--no-first-run", "--disable-extensions",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-default-apps", "--no-pings",
                 "--disable-domain-reliability", "--disable-client-side-phishing-detection",
                 "--user-data-dir=" + os.path.join(downloads, "profile"),
                 # Nothing but the server on loopback resolves.
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
