#!/usr/bin/env python3
"""Times whole commands side by side: each pair of commands (A, B) runs in
turn, A B, B A, A B ..., so that a slow moment of the machine hits both; the
ratio A/B is taken pair by pair and its median reported, with each command's
median and fastest wall time and its peak resident memory (the largest of
three runs under /usr/bin/time, whose own small size is all a forked child
starts with).

    pairs.py RUNS NAME 'COMMAND A' 'COMMAND B' [NAME 'A' 'B' ...]

Prints one line per pair: NAME median-A-ms fastest-A-ms median-B-ms
fastest-B-ms ratio peak-A-KiB peak-B-KiB. Output of the commands is thrown
away; a command that exits non-zero is reported and stops the run.
"""
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv):
    """Wall time of one run in milliseconds."""
    start = time.perf_counter_ns()
    code = subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    wall = time.perf_counter_ns() - start
    if code not in (0, 11):
        sys.exit(f"pairs.py: {shlex.join(argv)} exited {code}")
    return wall / 1e6


def peak(argv):
    """Peak resident memory in KiB, the largest of three runs."""
    largest = 0
    for _ in range(3):
        with tempfile.NamedTemporaryFile("r") as out:
            subprocess.call(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
            largest = max(largest, int(out.read().split()[-1]))
    return largest


def main():
    if len(sys.argv) < 5 or (len(sys.argv) - 2) % 3:
        sys.exit(__doc__)
    runs = int(sys.argv[1])
    pairs = [(sys.argv[i], shlex.split(sys.argv[i + 1]), shlex.split(sys.argv[i + 2]))
             for i in range(2, len(sys.argv), 3)]
    results = {name: ([], []) for name, _, _ in pairs}
    for name, a, b in pairs:  # one run each, not counted: caches and page cache
        run(a)
        run(b)
    for r in range(runs):
        for name, a, b in pairs:
            wa, wb = results[name]
            order = [(a, wa), (b, wb)]
            for argv, walls in (order if r % 2 == 0 else reversed(order)):
                walls.append(run(argv))
    for name, a, b in pairs:
        wa, wb = results[name]
        ratio = statistics.median(x / y for x, y in zip(wa, wb))
        print(f"{name} {statistics.median(wa):.2f} {min(wa):.2f} {statistics.median(wb):.2f} "
              f"{min(wb):.2f} {ratio:.3f} {peak(a)} {peak(b)}", flush=True)


main()
