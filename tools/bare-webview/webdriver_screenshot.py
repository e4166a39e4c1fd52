#!/usr/bin/env python3
"""Drives a page through WebKit's WebDriver and saves a screenshot: the way an end-to-end test
can act on the real window under Xvfb.

    xvfb-run -a tools/bare-webview/webdriver_screenshot.py build/release/tools/bare-webview/bare-webview shot.png

WebKitWebDriver starts the program with --automation (the only start in which it allows
automation), opens the page, runs a script that colours it and takes the screenshot.
"""
import base64
import json
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.load(response)["value"]


def main(binary, output):
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(200):
            try:
                call(base, "GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        session = call(base, "POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}})
        sid = session["sessionId"]
        call(base, "POST", f"/session/{sid}/url", {"url": "desk://localhost/index.html"})
        # Answers once two frames have been painted, so the screenshot shows the change.
        title = call(base, "POST", f"/session/{sid}/execute/async", {
            "script": "const done = arguments[arguments.length - 1];"
                      "document.body.style.background = 'rgb(0, 128, 0)';"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done(document.title)));",
            "args": []})
        png = base64.b64decode(call(base, "GET", f"/session/{sid}/screenshot"))
        with open(output, "wb") as f:
            f.write(png)
        try:
            call(base, "DELETE", f"/session/{sid}")
        except urllib.error.HTTPError as error:
            print("closing the session:", error.read().decode(errors="replace"), file=sys.stderr)
        print(f"page title {title!r}; screenshot {len(png)} bytes in {output}")
        return 0 if png.startswith(b"\x89PNG") else 1
    finally:
        driver.terminate()
        driver.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
