#!/usr/bin/env python3
"""Start-up of the program beside the bare WebKitGTK baseline (tools/bare-webview).

    bench/startup_bench.py build/release [runs]

Starts quorin-kestrow and bare-webview alternately, `runs` times each (default 15, after one
warm-up start of each), every start through WebKit's WebDriver so that both are measured the
same way, under a private Xvfb when there is no display. bare-webview serves the program's own
web files (apps/kestrow/web) from its custom scheme in a window of the same size.

For each start:
- wall time: from the kernel's start of the process (exec) to the entry page's load event
  (performance.timeOrigin + the navigation's loadEventStart);
- memory: the peak resident set (VmHWM) of the program and of every process it started (WebKit's
  web and network processes), summed, read once the load event has passed; and that of the
  program's own process alone.

Prints the medians, the ratio of wall times and the difference of peak memory.
"""
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "bare-webview"))
from webdriver_screenshot import call, free_port  # noqa: E402


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def tree(pid):
    out = [pid]
    for child in children(pid):
        out += tree(child)
    return out


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def exec_epoch_ms(pid):
    """The wall-clock time at which the kernel started `pid`, in ms since the epoch."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    started_s = int(fields[19]) / os.sysconf("SC_CLK_TCK")  # field 22: starttime
    offset_s = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return (offset_s + started_s) * 1000.0


@contextlib.contextmanager
def session(binary, args, env):
    """A WebDriver session on `binary` started with `args`: (driver address, session id, pid)."""
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(500):
            try:
                call(base, "GET", "/status")
                break
            except OSError:
                time.sleep(0.01)
        started = call(base, "POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"] + args}}}})
        sid = started["sessionId"]
        pid = children(driver.pid)[0]
        try:
            yield base, sid, pid
        finally:
            try:
                call(base, "DELETE", f"/session/{sid}")
            except urllib.error.HTTPError:
                pass
            # The next start must not find this one still running: the program would hand over
            # to it as a second launch and end.
            for _ in range(1000):
                if not os.path.exists(f"/proc/{pid}"):
                    break
                time.sleep(0.01)
    finally:
        driver.terminate()
        driver.wait()


@contextlib.contextmanager
def display(env):
    """`env` with a display (a private Xvfb when there is none) and the update checks off."""
    env = dict(env)
    env["QUORIN_NO_WEB_UPDATE"] = "1"
    env["QUORIN_NO_APP_UPDATE"] = "1"
    if env.get("DISPLAY"):
        yield env
        return
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    # Xvfb writes the number and the line break separately; the pipe stays open until it ends,
    # or a late write would kill it.
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 64)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    env["DISPLAY"] = ":" + number.decode().strip()
    try:
        yield env
    finally:
        xvfb.terminate()
        xvfb.wait()
        os.close(read)


def load_event(base, sid):
    """The wall-clock time of the entry page's load event, in ms since the epoch."""
    for _ in range(3000):
        try:
            load = call(base, "POST", f"/session/{sid}/execute/sync", {"script": """
                const [n] = performance.getEntriesByType('navigation');
                return n && n.loadEventStart > 0 ? performance.timeOrigin + n.loadEventStart
                                                 : null;""", "args": []})
        except urllib.error.HTTPError:
            load = None
        if load:
            return load
        time.sleep(0.01)
    raise RuntimeError("the page never reached its load event")


@contextlib.contextmanager
def driven(binary, args, extra_env):
    """A WebDriver session on `binary` whose page has loaded: (driver address, session id)."""
    with display(dict(os.environ, **extra_env)) as env:
        with session(binary, args, env) as (base, sid, _):
            load_event(base, sid)
            yield base, sid


def one_start(binary, args, env):
    with session(binary, args, env) as (base, sid, pid):
        load = load_event(base, sid)
        memory = sum(peak_kib(p) for p in tree(pid))
        return load - exec_epoch_ms(pid), memory, peak_kib(pid)


def main(build, runs):
    programs = {
        "quorin-kestrow": (os.path.join(build, "apps/kestrow/quorin-kestrow"), []),
        "bare-webview": (os.path.join(build, "tools/bare-webview/bare-webview"),
                         [os.path.join(ROOT, "apps/kestrow/web")]),
    }
    results = {name: ([], [], []) for name in programs}
    with display(os.environ) as env, tempfile.TemporaryDirectory() as scratch:
        for name in programs:
            home = os.path.join(scratch, name)
            os.makedirs(os.path.join(home, "run"), mode=0o700)
        for n in range(runs + 1):
            for name, (binary, args) in programs.items():
                home = os.path.join(scratch, name)
                run_env = dict(env, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"))
                measured = one_start(binary, args, run_env)
                if n > 0:  # the first start of each fills caches and folders
                    for values, value in zip(results[name], measured):
                        values.append(value)
    medians = {name: (statistics.median(w), statistics.median(m) / 1024,
                      statistics.median(own) / 1024)
               for name, (w, m, own) in results.items()}
    for name, (wall, mib, own) in medians.items():
        print(f"{name:15} exec -> load event median {wall:7.1f} ms   peak memory median "
              f"{mib:6.1f} MiB, its own process {own:6.1f} MiB   ({runs} starts)")
    ours, bare = medians["quorin-kestrow"], medians["bare-webview"]
    print(f"wall time ratio {ours[0] / bare[0]:.2f}x (goal <= 1.10x); peak memory "
          f"{ours[1] - bare[1]:+.1f} MiB (goal <= +15 MiB)")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 15)
