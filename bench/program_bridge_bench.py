#!/usr/bin/env python3
"""Round trip of a trivial page call in the program's own window.

    bench/program_bridge_bench.py build/release [calls]

Starts quorin-kestrow through WebKit's WebDriver (under a private Xvfb when there is no display),
waits for its page and makes `calls` calls (default 1,000, after 100 unmeasured ones) of the
framework command "plugin:app|name" from the page, one after the other, each timed from the call
to the settling of its promise with performance.now(). The call goes the whole way: bridge
script, web process, the permission check of the core, the command and the answer back.

Prints the median and the 99th percentile, and the mean over all calls: the page's clock has a
resolution of 1 ms, so single calls are timed to the millisecond and only the mean is exact.
"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import call, driven  # noqa: E402

SCRIPT = """
const [count, done] = arguments;
(async () => {
  for (let n = 0; n < 100; ++n) await __DESK__.invoke('plugin:app|name', {});
  const times = [];
  const first = performance.now();
  for (let n = 0; n < count; ++n) {
    const start = performance.now();
    await __DESK__.invoke('plugin:app|name', {});
    times.push(performance.now() - start);
  }
  done({times, total: performance.now() - first});
})();"""


def main(build, calls):
    binary = os.path.join(build, "apps/kestrow/quorin-kestrow")
    with tempfile.TemporaryDirectory() as home:
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        with driven(binary, [], {"HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "run")}) as (
                base, sid):
            measured = call(base, "POST", f"/session/{sid}/execute/async",
                            {"script": SCRIPT, "args": [calls]})
    times = sorted(measured["times"])
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"plugin:app|name round trip over {len(times)} calls: median "
          f"{statistics.median(times):.3f} ms, 99th percentile {p99:.3f} ms (goal median <= 1 ms); "
          f"mean {measured['total'] / len(times):.3f} ms")
    print("(WebKit gives pages a clock of 1 ms resolution: single calls are timed to the "
          "millisecond, the mean over all calls is exact)")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
