"""Another site's page and a rebound DNS name in headless Chromium: a page
on another origin posts jobs with a no-cors fetch, a text/plain fetch, a
text/plain form and a preflighted fetch when the user clicks (a real mouse
event through DevTools' Input.dispatchMouseEvent); then a page under a name
that now resolves to this computer tries to read the status and post a job.
No job may come of any of it, which the test checks on the server, since
such a page cannot read the answers."""

import http.server
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_support import NS, Server, settings  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def browser(profile, rules):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    flags = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
             "--window-size=1280,900", "--no-first-run", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-default-apps", "--no-pings",
             "--disable-domain-reliability", "--disable-client-side-phishing-detection",
             "--user-data-dir=" + os.path.join(profile, "profile"),
             # Nothing but loopback resolves, and the names a test maps there.
             "--host-resolver-rules=" + rules + "MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    for flag in flags:
        options.add_argument(flag)
    return webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)


def click(driver, element_id):
    """A user's click on the element's middle: pressed and released."""
    box = driver.execute_script(
        "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2];", element_id)
    for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
        driver.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": box[0], "y": box[1], "button": "left" if kind != "mouseMoved"
            else "none", "clickCount": 1})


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
                    wait.until(lambda d: d.execute_script(
                        "return document.body.dataset.ready"))
                    click(driver, "go")
                    wait.until(lambda d: d.execute_script("return document.body.dataset.done"))
                    # The no-cors posts were sent (their answers are opaque),
                    # the preflighted one was not.
                    self.assertEqual(sorted(driver.execute_script(
                                         "return document.body.dataset.done").split()),
                                     ["form", "fulfilled", "fulfilled", "rejected"])
                self.assertEqual(self.jobs(server), [])
                self.assertEqual(server.status()[0], "Idle")

                # After the rebinding the page's own origin is the server's
                # address under another name.
                driver.get("http://evil.example:%d/" % server.port)
                self.assertIn("does not answer",
                              driver.execute_script("return document.body.innerText"))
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
