"""pmscan-server's DNS-SD announcements read back with avahi-browse from an
Avahi daemon of the test's own: a network namespace with a veth pair whose
one end carries test addresses, a private /run with a D-Bus system bus of its own,
all made, started and ended by this test. Nothing reaches the machine's own
network or daemons."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_support import Server  # noqa: E402

INSIDE = "PMSCAN_DNSSD_INSIDE"
# Unpacked into the test-bed tree, never installed: installing avahi-daemon
# would start the system's daemon.
BED_TREE = os.environ.get("PMSCAN_BED_TREE", "")
AVAHI_DAEMON = os.path.join(BED_TREE, "sbin", "avahi-daemon")
AVAHI_BROWSE = os.path.join(BED_TREE, "bin", "avahi-browse")
DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type>
<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
"""
AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=pm0
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=20)


class DnssdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A private /run: the bus socket and the daemon's pid file.
        run("mount", "-t", "tmpfs", "tmpfs", "/run")
        os.makedirs("/run/dbus")
        os.makedirs("/run/avahi-daemon")
        run("ip", "link", "set", "lo", "up")
        # avahi-daemon asks for its account by name, which only its package
        # adds: within this mount namespace alone, /etc/passwd and /etc/group
        # gain it (as nobody's ids; the daemon keeps root here anyway).
        cls.accounts = tempfile.mkdtemp()
        for name, line in (("passwd", "avahi:x:65534:65534::/run/avahi-daemon:/usr/sbin/nologin\n"),
                           ("group", "avahi:x:65534:\n")):
            with open("/etc/" + name) as f:
                text = f.read()
            if not any(entry.startswith("avahi:") for entry in text.splitlines()):
                copy = os.path.join(cls.accounts, name)
                with open(copy, "w") as f:
                    f.write(text + ("" if text.endswith("\n") else "\n") + line)
                run("mount", "--bind", copy, "/etc/" + name)
        # A veth pair, both ends inside: pm0 carries the test addresses.
        run("ip", "link", "add", "pm0", "type", "veth", "peer", "name", "pm1")
        run("ip", "link", "set", "pm1", "up")
        run("ip", "addr", "add", "192.0.2.2/24", "dev", "pm0")
        run("ip", "addr", "add", "fd00::2/64", "dev", "pm0", "nodad")
        run("ip", "link", "set", "pm0", "up")
        cls.dir = tempfile.mkdtemp()
        for name, text in (("bus.conf", DBUS_CONF), ("avahi.conf", AVAHI_CONF)):
            with open(os.path.join(cls.dir, name), "w") as f:
                f.write(text)
        cls.log = open(os.path.join(cls.dir, "daemons.log"), "w+")
        cls.bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file",
                                    os.path.join(cls.dir, "bus.conf")],
                                   stdout=cls.log, stderr=cls.log)
        for _ in range(100):
            if os.path.exists("/run/dbus/system_bus_socket"):
                break
            time.sleep(0.05)
        cls.avahi = None

    @classmethod
    def tearDownClass(cls):
        cls.stop_avahi()
        cls.bus.terminate()
        cls.bus.wait(timeout=20)
        cls.log.close()
        shutil.rmtree(cls.dir)
        shutil.rmtree(cls.accounts)

    @classmethod
    def start_avahi(cls):
        cls.avahi = subprocess.Popen(
            [AVAHI_DAEMON, "--no-drop-root", "--no-chroot", "--no-rlimits", "-f",
             os.path.join(cls.dir, "avahi.conf")], stdout=cls.log, stderr=cls.log)
        for _ in range(100):  # until it answers on the bus
            if subprocess.run([AVAHI_BROWSE, "-t", "-p", "-k", "_none._tcp"],
                              capture_output=True, timeout=20).returncode == 0:
                return
            time.sleep(0.1)
        raise AssertionError("avahi-daemon did not start")

    @classmethod
    def stop_avahi(cls):
        if cls.avahi:
            cls.avahi.terminate()
            cls.avahi.wait(timeout=20)
            cls.avahi = None

    def browse(self, count, service="_uscan._tcp"):
        """The resolved records of `service`, once there are `count` (bounded: a
        record that went stays in the daemon's cache for a moment)."""
        records = []
        for _ in range(100):
            out = subprocess.run([AVAHI_BROWSE, "-t", "-r", "-p", "-k", service],
                                 capture_output=True, text=True, timeout=20).stdout
            records = [line.split(";") for line in out.splitlines() if line.startswith("=")]
            if len(records) == count:
                break
            time.sleep(0.2)
        return records

    def announcement(self, server):
        for _ in range(100):
            line = server.process.stdout.readline().decode()
            if "DNS-SD" in line:
                return line
        return ""

    def test_announced_only_where_listened(self):
        self.start_avahi()
        try:
            with Server("--listen", "192.0.2.2", scanners=("flatbed=sim:flatbed",)) as server:
                self.assertIn("pm0 (IPv4 192.0.2.2)", self.announcement(server))
                records = self.browse(1)
                self.assertEqual(len(records), 1, records)
                # =;iface;proto;name;type;domain;host;address;port;txt
                r = records[0]
                self.assertEqual((r[1], r[2], r[3], r[7], r[8]),
                                 ("pm0", "IPv4", "pmscan\\032flatbed", "192.0.2.2",
                                  str(server.port)))
                self.assertTrue(r[6].endswith("-pmscan.local"), r)
                self.assertIn('"note=pmscan-server on ', r[9])
                self.assertIn('"adminurl=http://%s:%d/"' % (r[6], server.port), r[9])
                # The name it announces is one the server answers to.
                status, _, _ = server.request("GET", "/eSCL/ScannerCapabilities",
                                              headers={"Host": "%s:%d" % (r[6], server.port)})
                self.assertEqual(status, 200)
            # With TLS, the same scanner as _uscans._tcp with https URLs too.
            with Server("--listen", "192.0.2.2", "--tls", "--tls-port", "0", "--state-dir",
                        self.dir, scanners=("flatbed=sim:flatbed",)) as server:
                self.assertIn("_uscan._tcp and _uscans._tcp", self.announcement(server))
                plain, tls = self.browse(1), self.browse(1, "_uscans._tcp")
                self.assertEqual((len(plain), len(tls)), (1, 1), (plain, tls))
                self.assertEqual((tls[0][7], tls[0][8]), ("192.0.2.2", str(server.tls_port)))
                self.assertIn('"adminurl=https://%s:%d/"' % (tls[0][6], server.tls_port),
                              tls[0][9])
            # Loopback alone: nothing, and it says why, --announce or not.
            with Server("--announce", scanners=("flatbed=sim:flatbed",)) as server:
                line = self.announcement(server)
                self.assertIn("not announced", line)
                self.assertIn("loopback only", line)
                self.assertEqual(self.browse(0), [])
        finally:
            self.stop_avahi()

    def test_without_an_avahi_daemon_it_serves_and_says_so(self):
        with Server("--listen", "192.0.2.2", scanners=("flatbed=sim:flatbed",)) as server:
            line = self.announcement(server)
            self.assertIn("no Avahi daemon", line)
            self.assertIn("serving without an announcement", line)
            self.assertEqual(server.request("GET", "/eSCL/ScannerCapabilities")[0], 200)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        missing = [p for p in (AVAHI_DAEMON, AVAHI_BROWSE) if not os.access(p, os.X_OK)]
        missing += [p for p in ("dbus-daemon", "ip", "unshare") if not shutil.which(p)]
        if missing:
            print("*** SKIPPED: %s not there (scripts/setup)" % " ".join(missing))
            sys.exit(77)
        # Namespaces of its own: the network, and the mounts for /run.
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            print("*** SKIPPED: cannot make a network namespace here: %s" %
                  probe.stderr.decode().strip())
            sys.exit(77)
        env = dict(os.environ, **{INSIDE: "1"})
        sys.exit(subprocess.run(["unshare", "--net", "--mount", "--fork", sys.executable,
                                 os.path.abspath(__file__)] + sys.argv[1:], env=env,
                                timeout=280).returncode)
    unittest.main(verbosity=2)
