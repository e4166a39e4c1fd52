#!/usr/bin/env python3
"""Round trip of a trivial page call in the program's own window, beside a bare WebKit
script-message round trip from the same page.

    bench/program_bridge_bench.py build/release [--rounds 3] [--batches 60] [--size 50]
                                                [--compare OTHER_BUILD]

Each round starts quorin-kestrow and bare-webview (serving the program's own web files, so the
page is the same) through WebKit's WebDriver, under a private Xvfb when there is no display, and
in each page makes, after 200 unmeasured calls, `batches` batches of `size` calls one after the
other:
- the program: the framework command "plugin:app|name" through __DESK__.invoke, the whole way
  (bridge scripts, web process, the permission check of the core, the command, the answer back);
- bare: webkit.messageHandlers.echo.postMessage({}), whose native handler answers null at once.
With --compare, the program of another build (the one before a change, say) is measured too, in
the same rounds.

A batch is timed as a whole with performance.now() and divided by its size: WebKit gives pages a
clock of 1 ms resolution, far coarser than one call. Prints, per contender, the mean over all
calls, the median and the 99th percentile of the batches' per-call times, and the ratios of the
program's mean and median to the bare ones.
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import ROOT, call, display, load_event, session  # noqa: E402

SCRIPT = """
const [kind, batches, size, done] = arguments;
const call = kind === 'bare' ? () => window.webkit.messageHandlers.echo.postMessage({})
                             : () => __DESK__.invoke('plugin:app|name', {});
(async () => {
  for (let n = 0; n < 200; ++n) await call();
  const per_call = [];
  const first = performance.now();
  for (let b = 0; b < batches; ++b) {
    const start = performance.now();
    for (let n = 0; n < size; ++n) await call();
    per_call.push((performance.now() - start) / size);
  }
  done({per_call, total: performance.now() - first});
})();"""


def measure(binary, args, kind, env, batches, size):
    with session(binary, args, env) as (base, sid, _):
        load_event(base, sid)
        return call(base, "POST", f"/session/{sid}/execute/async",
                    {"script": SCRIPT, "args": [kind, batches, size]})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--batches", type=int, default=60)
    parser.add_argument("--size", type=int, default=50)
    parser.add_argument("--compare", help="another build whose program is measured too")
    options = parser.parse_args()

    contenders = {
        "quorin-kestrow": (os.path.join(options.build, "apps/kestrow/quorin-kestrow"), [],
                           "program"),
        "bare-webview": (os.path.join(options.build, "tools/bare-webview/bare-webview"),
                         [os.path.join(ROOT, "apps/kestrow/web")], "bare"),
    }
    if options.compare:
        contenders["compared build"] = (
            os.path.join(options.compare, "apps/kestrow/quorin-kestrow"), [], "program")
    results = {name: {"per_call": [], "total": 0.0, "calls": 0} for name in contenders}
    with display(os.environ) as env, tempfile.TemporaryDirectory() as scratch:
        for name in contenders:
            os.makedirs(os.path.join(scratch, name, "run"), mode=0o700)
        for _ in range(options.rounds):
            for name, (binary, args, kind) in contenders.items():
                home = os.path.join(scratch, name)
                run_env = dict(env, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"))
                measured = measure(binary, args, kind, run_env, options.batches, options.size)
                results[name]["per_call"] += measured["per_call"]
                results[name]["total"] += measured["total"]
                results[name]["calls"] += options.batches * options.size

    figures = {}
    for name, r in results.items():
        times = sorted(r["per_call"])
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        figures[name] = (r["total"] / r["calls"], statistics.median(times), p99)
    print(f"page call round trip, {options.rounds} rounds of {options.batches} batches of "
          f"{options.size} calls each; per call, in ms:")
    for name, (mean, median, p99) in figures.items():
        print(f"  {name:15} mean {mean:6.3f}   median {median:6.3f}   99th percentile {p99:6.3f}")
    ours, bare = figures["quorin-kestrow"], figures["bare-webview"]
    print(f"quorin-kestrow / bare: mean {ours[0] / bare[0]:.2f}x, median {ours[1] / bare[1]:.2f}x "
          f"(goal <= 1.5x)")
    if options.compare:
        other = figures["compared build"]
        print(f"quorin-kestrow / compared build: mean {ours[0] / other[0]:.2f}x, median "
              f"{ours[1] / other[1]:.2f}x")


if __name__ == "__main__":
    main()
