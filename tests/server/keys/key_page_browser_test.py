#!/usr/bin/env python3
"""The key page in a real browser (headless Chromium through chromedriver)
against a real server: the page as a person sees it, in light and dark
colour schemes, the button, the key it shows, and that key at work; and the
same over the server's TLS port, with a certificate made by the test."""

import argparse
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tls_fixture  # noqa: E402

ARGS = None
TITLE = "Corvane IP 位置查询 · 访问密钥"
BUTTON = "免费领取访问密钥"
# The machine may have no network: background services would only fill the
# log with refused connections.
CHROMIUM_FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-first-run", "--disable-quic", "--disable-extensions", "--window-size=900,900"]


def luminance(css_colour):
    """Relative luminance of an "rgb(r, g, b)" colour, as WCAG defines it."""
    def linear(channel):
        channel /= 255
        return channel / 12.92 if channel <= 0.04045 else ((channel + 0.055) / 1.055) ** 2.4
    red, green, blue = (linear(int(part)) for part in re.findall(r"\d+", css_colour)[:3])
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue


def contrast(first, second):
    light, dark = sorted((luminance(first), luminance(second)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


class KeyPageBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="corvane-browser-test-")
        cls.certificates = tls_fixture.Certificates(cls.work)
        certificate, key = cls.certificates.server("server")
        cls.server = subprocess.Popen(
            [ARGS.server, "--address", "127.0.0.1", "--ports", "0", "--threads", "1", "--data", ARGS.data,
             "--keys-db", os.path.join(cls.work, "keys.sqlite"),
             "--tls-ports", "0", "--tls-cert", certificate, "--tls-key", key],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in cls.server.stdout:
            found = re.search(r"listening on (https?)(://127\.0\.0\.1:\d+)", line)
            if found:
                setattr(cls, "tls_base" if found.group(1) == "https" else "base", found.group(1) + found.group(2))
            if "ready" in line:
                break
        options = Options()
        options.binary_location = ARGS.chromium
        # The browser trusts the server's key alone (no CA store to change).
        trusted = "--ignore-certificate-errors-spki-list=" + tls_fixture.spki_sha256(certificate)
        for flag in CHROMIUM_FLAGS + [trusted, "--user-data-dir=" + os.path.join(cls.work, "profile")]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.send_signal(signal.SIGTERM)
        cls.server.wait(timeout=30)
        shutil.rmtree(cls.work, ignore_errors=True)

    def network_events(self, method):
        return [message["params"] for message in
                (json.loads(entry["message"])["message"] for entry in self.driver.get_log("performance"))
                if message["method"] == method]

    def requested_urls(self):
        return [event["request"]["url"] for event in self.network_events("Network.requestWillBeSent")]

    def style(self, selector, property_name):
        return self.driver.execute_script(
            "return getComputedStyle(document.querySelector(arguments[0]))[arguments[1]]", selector, property_name)

    def assert_readable(self):
        """Body text and the button's label stand out from what is behind them (WCAG AA: 4.5)."""
        self.assertGreaterEqual(contrast(self.style("h1", "color"), self.style(".card", "backgroundColor")), 4.5)
        self.assertGreaterEqual(contrast(self.style("button", "color"), self.style("button", "backgroundColor")), 4.5)

    def open_key_page(self, scheme, base=None):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        self.driver.get((base or self.base) + "/key")
        self.assertEqual(self.driver.title, TITLE)
        return self.driver.find_element(By.CSS_SELECTOR, "form button")

    def test_page_issues_a_key_that_works(self):
        self.driver.get_log("performance")  # only this page's requests from here on
        button = self.open_key_page("light")
        self.assertEqual(button.text, BUTTON)
        self.assertTrue(button.is_displayed() and button.is_enabled())
        self.assertGreater(luminance(self.style("body", "backgroundColor")), 0.8)
        self.assert_readable()
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "key-page.png"))

        button.click()
        key_box = WebDriverWait(self.driver, 10).until(
            expected_conditions.presence_of_element_located((By.CSS_SELECTOR, "code.key")))
        key = key_box.text.strip()
        self.assertRegex(key, r"^cvk_[A-Za-z0-9]{28}$")
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "key-issued.png"))

        outside = [url for url in self.requested_urls() if not url.startswith(self.base + "/")]
        self.assertEqual(outside, [], "the page asked for something beyond this server")

        with urllib.request.urlopen("%s/getip?ip=8.8.8.8&key=%s" % (self.base, key), timeout=10) as reply:
            self.assertEqual(reply.status, 200)
            self.assertIn("美国".encode("gbk"), reply.read())

    def test_page_over_tls(self):
        self.driver.get_log("performance")
        button = self.open_key_page("light", self.tls_base)
        self.assertEqual(button.text, BUTTON)
        self.assert_readable()
        button.click()
        key = WebDriverWait(self.driver, 10).until(
            expected_conditions.presence_of_element_located((By.CSS_SELECTOR, "code.key"))).text.strip()
        self.assertRegex(key, r"^cvk_[A-Za-z0-9]{28}$")

        # The page and the form's POST went over TLS, and both told the
        # browser to keep to it.
        events = self.network_events("Network.responseReceived")
        self.assertEqual([url for url in self.requested_urls() if not url.startswith(self.tls_base + "/")], [])
        documents = [event["response"] for event in events if event["type"] == "Document"]
        self.assertEqual([response["url"] for response in documents], [self.tls_base + "/key"] * 2)
        for response in documents:
            self.assertEqual(response["protocol"], "http/1.1")
            self.assertIn(response["securityDetails"]["protocol"], ("TLS 1.3", "TLS 1.2"))
            headers = {name.lower(): value for name, value in response["headers"].items()}
            self.assertIn("max-age=", headers.get("strict-transport-security", ""))

        trusted = ssl.create_default_context(cafile=self.certificates.ca)
        with urllib.request.urlopen("%s/getip?ip=8.8.8.8&key=%s" % (self.tls_base, key), timeout=10,
                                    context=trusted) as reply:
            self.assertEqual(reply.status, 200)

    def test_dark_colour_scheme(self):
        button = self.open_key_page("dark")
        self.assertLess(luminance(self.style("body", "backgroundColor")), 0.05)
        self.assert_readable()
        self.assertTrue(button.is_displayed())
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "key-page-dark.png"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.screenshots, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest])
